/* Replica placement allocator.
 *
 * A tree of failure domains: location domains on levels 0 .. levels - 3,
 * hosts on level levels - 2, storage nodes on level levels - 1 and the root on
 * level -1. A host with a short location path hangs below the last domain of
 * its path but keeps level levels - 2, so levels may be skipped on a path.
 *
 * Every element keeps, per storage tier, its available children sorted by cost
 * so that the cheapest node of a tier below any element is one pointer step
 * per level away. Replica chains are chosen over the tree by cost, tier cost,
 * distance from a reference element and a separation penalty.
 *
 * Single-threaded: the caller owns the tree and serialises every call.
 *
 * Arithmetic: costs, loads and totals are u32 and are not widened. They stay
 * exact while, along one path, node cost + tier cost + distance cost +
 * penalty x replicas x levels stays below 2^32 (e.g. costs below 2^16,
 * tier and distance costs below 2^16, penalty 2^20 with at most 64 replicas
 * over 5 levels); beyond that they wrap.
 */
#ifndef PLACEMENT_TOPO_ALLOCATOR_MT_H
#define PLACEMENT_TOPO_ALLOCATOR_MT_H

#include <assert.h>

#include "ruk/list.h"
#include "ruk/log.h"
#include "ruk/rbtree.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

#define TOPO_MAX_TIERS 64
#define TOPO_NR_TIERS 4
#define TOPO_ID_MAX_DOMAIN 0xFFFFFFFDu
#define TOPO_ID_HOST 0xFFFFFFFEu
#define TOPO_ID_NODE 0xFFFFFFFFu

/* Per-tier state of one element. */
typedef struct topo_tier_slot {
	u32 cost;                    /* own cost (node) or the first child's cost */
	u32 avail;                   /* available storage nodes of the tier below */
	u32 eff_cost;                /* allocation state: least load + effective cost */
	u32 allocatable;             /* allocation state: available and not taken */
	struct ruk_list_head list;   /* available children, cost ascending */
	struct ruk_list_head link;   /* own link in the parent's list, while avail != 0 */
	struct topo_tier_slot *best; /* tier slot of the best child, or NULL */
} topo_tier_slot;

typedef struct topo_node {
	topo_tier_slot tiers[TOPO_MAX_TIERS];
	u32 id;    /* domain location id, TOPO_ID_HOST or TOPO_ID_NODE; 0 for the root */
	s32 level; /* -1 for the root */
	struct topo_node *parent;
	struct ruk_list_head children; /* every child, newest first */
	struct ruk_list_head sibling;  /* own link in the parent's children */
	u32 avail_tiers;               /* tiers in which the element is linked */
	/* Allocation counters, zero outside an allocation call. */
	u32 replicas; /* replicas below, counted with parameters */
	u32 domains;  /* distinct separation-level domains holding replicas below */
	u32 load;     /* penalty x replicas below, at levels >= the separation level */
	u32 marks;    /* markings below */
} topo_node;

typedef struct topo_host {
	topo_node node;
	u64 host_id;
	struct rb_node rb; /* in the allocator's host tree, by host id */
	u32 path_count;
	u32 path[]; /* one location id per level from level 0 */
} topo_host;

/* A storage node, embedded by the caller in a record of its own. */
typedef struct topo_leaf {
	topo_node node;
	u32 tier;
	struct ruk_list_head chain; /* link in a replica chain (or a refused list) */
} topo_leaf;

/* Element memory is handed out 24 bytes into a 16-aligned block by callers. */
static_assert(alignof(topo_node) <= 8, "topo_node alignment");

typedef struct topo_allocator {
	topo_node root;
	struct rb_root hosts;
	u32 tiers;  /* tiers in use, 4 */
	u32 levels; /* number of levels, at least 2 */
	/* (TOPO_MAX_TIERS + 1) rows of `levels` counters: the elements of each
	 * level available in a tier, then the totals row (available in any). */
	u32 *avail_domains;
	/* Optional allocators; set them before the first host is created. */
	void *(*domain_alloc)(struct topo_allocator *topo);
	void *(*host_alloc)(struct topo_allocator *topo, size_t len);
} topo_allocator;

/* The caller's allocation parameters; callers may append fields of their own,
 * the callbacks receive the record itself. */
typedef struct topo_alloc_info topo_alloc_info;
typedef struct topo_alloc_params {
	s32 sep_level;        /* separation level L */
	u32 penalty;          /* P per replica at or below an element of level >= L */
	const u32 *dist_cost; /* by topo_distance_index(), levels entries */
	s32 tier;             /* tier to use, -1 for any */
	const u32 *tier_cost; /* by tier */
	/* 0 refuses the candidate and ends the allocation without a node. */
	int (*alloc_cb)(topo_allocator *topo, struct topo_alloc_params *params, topo_leaf *node,
			const topo_alloc_info *info);
	/* Called once the node is linked into the chain; 0 refuses this node,
	 * which is excluded for the rest of the request. */
	int (*chain_cb)(topo_allocator *topo, struct topo_alloc_params *params, topo_leaf *node,
			topo_leaf *prev, topo_leaf *next);
} topo_alloc_params;

struct topo_alloc_info {
	u32 cost;     /* total cost of the candidate */
	u32 reserved; /* always 0 */
	u32 replicas; /* replicas counted so far */
	u32 domains;  /* distinct separation domains counted so far */
};

typedef struct topo_chain_cost {
	u32 effective; /* sum of effective costs */
	u32 cost;      /* sum of plain costs */
	u32 replicas;
	u32 domains;
} topo_chain_cost;

/* One allocation request. */
typedef struct topo_alloc_req {
	topo_alloc_params *params;
	topo_node *ref;               /* where distances are measured from */
	struct ruk_list_head refused; /* nodes refused by the chain callback */
} topo_alloc_req;

/* Tree. */
/* An empty tree of `levels` levels (at least 2) and TOPO_NR_TIERS tiers, with
 * no hosts and no allocators. */
void topo_allocator_init(topo_allocator *topo, u32 levels);
/* Frees the table and the domains and hosts made by the default allocation. */
void topo_allocator_fini(topo_allocator *topo);
/* A new host below its location path of `count` domain ids (each at most
 * TOPO_ID_MAX_DOMAIN, count + 2 at most levels); missing domains are made.
 * Never NULL; a host id already present is not detected. */
topo_host *topo_alloc_host(topo_allocator *topo, u64 host_id, const u32 *path, u32 count);
/* The host of that id, or NULL. */
topo_host *topo_find_host(topo_allocator *topo, u64 host_id);
/* Sets up the caller's node below the host in `tier`; it starts unavailable,
 * with cost 0. */
void topo_add_node(topo_host *host, topo_leaf *node, u32 tier);
/* Sets the node's cost and availability (0 or 1) in its tier and brings its
 * ancestors' costs, sorted lists and availability counters up to date. */
void topo_upd_node(topo_allocator *topo, topo_leaf *node, u32 cost, u32 available);
/* The host a storage node hangs below. */
topo_host *topo_get_host(topo_leaf *node);
/* The storage node that the tier's best-child pointers lead to from
 * `element` (the element itself when it is a storage node); NULL when the
 * element has nothing allocatable in the tier. Outside an allocation: the
 * cheapest available node of the tier below it. */
topo_leaf *topo_best_node(topo_node *element, u32 tier);
/* Elements of `level` available in `tier`; tier < 0: in any tier; a tier
 * not in use: 0. */
u32 topo_avail_domains(topo_allocator *topo, int tier, u32 level);
/* Level of the lowest common ancestor of a and b, plus 1 (0 when only the
 * root is common): the index into dist_cost. */
u32 topo_distance_index(const topo_node *a, const topo_node *b);

/* Cost of the cheapest available node of the tier; the tier must have one. */
static inline u32 topo_best_cost(topo_allocator *topo, u32 tier)
{
	if (unlikely(topo->root.tiers[tier].avail == 0)) {
		static const ruk_bug_site site = {"topo_allocator_mt", "topo_best_cost", __LINE__};
		ruk_bug_cond_at(&site, "no available node in the tier");
	}
	return topo->root.tiers[tier].cost;
}

/* The ancestor at `level`, or the element itself at that level. Levels may be
 * skipped on a path, so this compares levels instead of counting steps. */
static inline topo_node *topo_get_ancestor(topo_node *element, int level)
{
	topo_node *x = element;
	while (x && x->level > level)
		x = x->parent;
	if (unlikely(!x || x->level != level)) {
		static const ruk_bug_site site = {"topo_allocator_mt", "topo_get_ancestor", __LINE__};
		ruk_bug_cond_at(&site, "no element at the level on the path");
	}
	return x;
}

/* Replica chains: list heads of topo_leaf chain links. Each call removes the
 * allocation state it built before it returns, except
 * topo_nodes_mark_allocated. */
/* One more node for the chain, linked by its distance from `ref`, or NULL.
 * The chain's nodes count as replicas; the nodes of `other` (may be NULL) are
 * never chosen and not counted. */
topo_leaf *topo_alloc_single(topo_allocator *topo, topo_alloc_params *params, topo_node *ref,
			     struct ruk_list_head *chain, struct ruk_list_head *other);
/* The same, with the node linked right after `at` and distances measured
 * from at's host; `at` NULL: linked at the front, distances from `ref`. */
topo_leaf *topo_alloc_singe_at(topo_allocator *topo, topo_alloc_params *params, topo_node *ref,
			       topo_leaf *at, struct ruk_list_head *chain,
			       struct ruk_list_head *other);
/* Empties the chain and fills it with up to `count` nodes, each counted as a
 * replica for the next; returns how many it placed (it stops at the first
 * failure). */
u32 topo_alloc_multiple(topo_allocator *topo, topo_alloc_params *params, topo_node *ref, u32 count,
			struct ruk_list_head *chain);
/* The chain's sums of effective and plain costs, its replicas and its
 * distinct separation domains. */
void topo_total_cost(topo_allocator *topo, topo_alloc_params *params, topo_node *ref,
		     struct ruk_list_head *chain, topo_chain_cost *out);
/* Distinct separation domains of the chain, `other` and `candidate` together
 * (the last two may be NULL). */
u32 topo_domains_count(topo_allocator *topo, topo_alloc_params *params, struct ruk_list_head *chain,
		       struct ruk_list_head *other, topo_leaf *candidate);
/* Marks the chain's nodes as counted replicas (still allocatable) and leaves
 * the marks for the caller's next calls; topo_cleanup_nodes removes them. */
void topo_nodes_mark_allocated(topo_allocator *topo, topo_alloc_params *params,
			       struct ruk_list_head *chain);
/* Removes the allocation state of the chain's nodes and their ancestors. */
void topo_cleanup_nodes(topo_allocator *topo, struct ruk_list_head *chain);
/* Effective cost of a node of a marked chain: its cost, the loads on its
 * path less its own penalty, its tier cost and its distance cost from ref. */
u32 topo_node_effective_cost(topo_alloc_params *params, topo_leaf *node, topo_node *ref);
/* Links the node into the chain before the first element that lies farther
 * from its predecessor (ref for the first) than the node does; at the end
 * when none does. */
void topo_extend_chain(topo_node *ref, struct ruk_list_head *chain, topo_leaf *node);
/* Marks `node` with parameters (counted, loaded) and/or taken (no longer
 * allocatable); params NULL requires taken. */
void a_upd_allocated(topo_allocator *topo, topo_leaf *node, topo_alloc_params *params, int taken);
/* One allocation; `at` is the insertion point (the node goes right after
 * it), NULL to insert by distance. */
topo_leaf *alloc_once(topo_allocator *topo, topo_alloc_req *req, struct ruk_list_head *chain,
		      struct ruk_list_head *at);

RUK_EXTERN_C_END

#endif
