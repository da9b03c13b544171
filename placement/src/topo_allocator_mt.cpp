// Topology tree of failure domains and the replica chain allocator.
#include "topo_allocator_mt.h"

#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

inline bool is_node(const topo_node *x)
{
	// Storage nodes carry TOPO_ID_NODE and hosts TOPO_ID_HOST; every other element is a domain
	// that carries its location id.
	return x->id == TOPO_ID_NODE;
}

inline bool is_host(const topo_node *x)
{
	return x->id == TOPO_ID_HOST;
}

inline topo_leaf *as_leaf(topo_node *x)
{
	return ruk_container_of(x, topo_leaf, node);
}

// The element owning `slot`, which is its tier slot number `tier`.
inline topo_node *slot_owner(topo_tier_slot *slot, u32 tier)
{
	// The slot is tiers[tier] of its owner, so stepping back tier slots reaches tiers[0], from
	// which the owner is recovered.
	return ruk_container_of(slot - tier, topo_node, tiers);
}

inline topo_tier_slot *link_slot(ruk_list_head *link)
{
	return ruk_container_of(link, topo_tier_slot, link);
}

inline topo_tier_slot *first_slot(topo_tier_slot *s)
{
	// The head of the cost-sorted child list, that is, the cheapest child; NULL when the list is
	// empty.
	return s->list.next == &s->list ? nullptr : link_slot(s->list.next);
}

inline topo_leaf *chain_leaf(ruk_list_head *link)
{
	return ruk_container_of(link, topo_leaf, chain);
}

inline u32 &table_at(topo_allocator *topo, u32 row, s32 level)
{
	// avail_domains holds TOPO_MAX_TIERS + 1 rows of levels entries: one row per tier and a final
	// totals row for any tier. The level must not be negative, and the root's level of -1 is never
	// recorded.
	return topo->avail_domains[row * topo->levels + (u32)level];
}

inline u32 &totals_at(topo_allocator *topo, s32 level)
{
	return table_at(topo, TOPO_MAX_TIERS, level);
}

// Zeroes `x` and hangs it at the front of `parent`'s children.
void init_inode(topo_node *x, topo_node *parent, u32 id, s32 level)
{
	// Level must be deeper than the parent's. The memset wipes the list heads, so every list is
	// initialised again afterwards.
	RUK_BUG_ON(is_node(parent));
	RUK_BUG_ON(level <= parent->level);
	memset(x, 0, sizeof(*x));
	for (auto &s : x->tiers) {
		ruk_list_init(&s.list);
		ruk_list_init(&s.link);
	}
	x->id = id;
	x->level = level;
	x->parent = parent;
	ruk_list_init(&x->children);
	ruk_list_add(&x->sibling, &parent->children);
}

// The domain child of `cur` with location id `id` on level `level`, made
// when missing.
topo_node *get_inode(topo_allocator *topo, topo_node *cur, u32 id, s32 level)
{
	// A linear scan of the children that skips hosts; every domain child of one element must share
	// a level. A missing domain is made through the domain_alloc hook when one is set.
	RUK_BUG_ON(id > TOPO_ID_MAX_DOMAIN);
	RUK_BUG_ON(is_host(cur) || is_node(cur));
	ruk_list_head *pos;
	ruk_list_for_each(pos, &cur->children) {
		topo_node *c = ruk_container_of(pos, topo_node, sibling);
		RUK_BUG_ON(c->parent != cur);
		RUK_BUG_ON(is_node(c));
		if (is_host(c))
			continue;
		RUK_BUG_ON(c->level != level);
		if (c->id == id)
			return c;
	}
	void *mem = topo->domain_alloc ? topo->domain_alloc(topo)
				       : ruk_malloc_nofail(sizeof(topo_node));
	topo_node *x = static_cast<topo_node *>(mem);
	init_inode(x, cur, id, level);
	return x;
}

void safe_decr(u32 *v, u32 n)
{
	RUK_BUG_ON(*v < n);
	*v -= n;
}

// Links `x` (slot `xs`) into `ps`'s list after every child of cost <= its own.
void link_sorted(topo_tier_slot *ps, topo_tier_slot *xs)
{
	// Children of equal cost keep insertion order: costs 5, 7, 7, 9 with a new 7 puts it before 9.
	// The scan also asserts the list is sorted.
	ruk_list_head *pos = ps->list.next;
	u32 prev = 0;
	for (; pos != &ps->list; pos = pos->next) {
		u32 c = link_slot(pos)->cost;
		RUK_BUG_ON(c < prev);
		prev = c;
		if (c > xs->cost)
			break;
	}
	ruk_list_add_tail(&xs->link, pos);
}

// Moves a linked `xs` whose cost changed from `old` to its place: a drop goes
// before the children of equal cost, a rise after them.
void move_sorted(topo_tier_slot *ps, topo_tier_slot *xs, u32 old)
{
	// Example: list 3, 5, 8 where 8 drops to 5; the walk back passes the 5 (not below 5), stops at
	// 3, and the slot is relinked after 3, giving 3, 5(moved), 5.
	if (xs->cost < old) {
		ruk_list_head *p = xs->link.prev;
		while (p != &ps->list && link_slot(p)->cost >= xs->cost)
			p = p->prev;
		if (p == xs->link.prev)
			return;
		ruk_list_del(&xs->link);
		ruk_list_add(&xs->link, p);
	} else if (xs->cost > old) {
		ruk_list_head *n = xs->link.next;
		while (n != &ps->list && link_slot(n)->cost <= xs->cost)
			n = n->next;
		if (n == xs->link.next)
			return;
		ruk_list_del(&xs->link);
		ruk_list_add_tail(&xs->link, n);
	}
}

// The walk of topo_upd_node from the node to the root: each element's
// available count and cost in the node's tier, and its place in its parent's
// cost-sorted list and in the availability tables.
void upd_node(topo_allocator *topo, topo_leaf *node, u32 cost, u32 available)
{
	const u32 t = node->tier;
	RUK_BUG_ON(t >= topo->tiers);
	RUK_BUG_ON(available > 1);
	topo_node *x = &node->node;
	// The leaf's avail is 0 or 1, so delta is -1, 0 or +1, and every ancestor's avail stays the
	// count of available nodes below it.
	const s64 delta = (s64)available - (s64)x->tiers[t].avail;
	// The cost carried upward: the given cost at the leaf, then each parent's cheapest child cost.
	u32 c = cost;
	for (;;) {
		topo_tier_slot *xs = &x->tiers[t];
		const bool was = xs->avail != 0;
		const u32 old = xs->cost;
		if (delta < 0)
			safe_decr(&xs->avail, 1);
		else
			xs->avail += (u32)delta;
		if (!is_node(x)) {
			topo_tier_slot *first = first_slot(xs);
			// A domain's propagated cost must equal its cheapest child's, which holds only while
			// the child lists stay sorted.
			RUK_BUG_ON(first && first->cost != c);
		}
		xs->cost = c;
		if (!x->parent)
			break;
		const bool now = xs->avail != 0;
		topo_node *p = x->parent;
		topo_tier_slot *ps = &p->tiers[t];
		// An element that is still unavailable is in no parent list, so nothing above it changes.
		if (!was && !now)
			break;
		if (was && !now) {
			RUK_BUG_ON(xs->link.next == &xs->link);
			ruk_list_del(&xs->link);
			// avail_tiers counts the tiers in which x is available; the totals row changes only
			// when it goes from 1 to 0 or from 0 to 1.
			safe_decr(&x->avail_tiers, 1);
			safe_decr(&table_at(topo, t, x->level), 1);
			if (!x->avail_tiers)
				safe_decr(&totals_at(topo, x->level), 1);
			topo_tier_slot *f = first_slot(ps);
			// With no child left, the parent keeps its old cost; its avail then reaches 0 on the
			// next pass and it leaves its own parent's list.
			c = f ? f->cost : ps->cost;
		} else {
			if (!was) {
				link_sorted(ps, xs);
				if (!x->avail_tiers++)
					totals_at(topo, x->level)++;
				table_at(topo, t, x->level)++;
			} else {
				move_sorted(ps, xs, old);
			}
			c = first_slot(ps)->cost;
		}
		x = p;
	}
}

// Rebuilds the allocation view from the stored state: effective cost back to cost, allocatable
// back to avail, best back to the cheapest child, and loads and marks cleared.
void reset_alloc_state(topo_allocator *topo, topo_node *x)
{
	for (u32 s = 0; s < topo->tiers; s++) {
		topo_tier_slot *ts = &x->tiers[s];
		ts->eff_cost = ts->cost;
		ts->allocatable = ts->avail;
		ts->best = first_slot(ts);
	}
	x->replicas = 0;
	x->domains = 0;
	x->load = 0;
	x->marks = 0;
}

// Undoes the markings of one node: every marked element on its path.
void cleanup_node(topo_allocator *topo, topo_leaf *node)
{
	// A marked node has its whole path marked up to the root, so the walk can stop at the first
	// unmarked element; a second node that shares ancestors stops where the first one already
	// reset them.
	for (topo_node *x = &node->node; x && x->marks; x = x->parent)
		reset_alloc_state(topo, x);
}

// Chooses `p`'s best child in tier `t` again. Children are in cost order and
// an unmarked child's value is its cost, so the scan ends at the first
// unmarked child that wins.
void rechoose_best(topo_node *p, u32 t)
{
	topo_tier_slot *ps = &p->tiers[t];
	topo_tier_slot *best = nullptr;
	u32 best_val = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &ps->list) {
		topo_tier_slot *cs = link_slot(pos);
		if (!cs->allocatable)
			continue;
		topo_node *c = slot_owner(cs, t);
		// Relies on eff_cost never falling below cost, which a_upd_allocated asserts, so a later
		// child never beats the first unmarked winner; ties keep the earlier child.
		const u32 val = c->load + cs->eff_cost;
		if (!best || val < best_val) {
			best = cs;
			best_val = val;
			if (!c->marks)
				break;
		}
	}
	ps->best = best;
	ps->eff_cost = best ? best_val : 0;
}

u32 path_load(const topo_node *x)
{
	u32 sum = 0;
	// Counts x itself and every ancestor up to the root.
	for (; x; x = x->parent)
		sum += x->load;
	return sum;
}

void unlink_all(ruk_list_head *list)
{
	while (!ruk_list_empty(list))
		ruk_list_del(list->next);
}

void mark_list(topo_allocator *topo, ruk_list_head *list, topo_alloc_params *params, int taken)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, list)
		a_upd_allocated(topo, chain_leaf(pos), params, taken);
}

void release_refused(topo_allocator *topo, topo_alloc_req *req)
{
	// Refused nodes were marked as taken, so they are reset before being detached.
	topo_cleanup_nodes(topo, &req->refused);
	unlink_all(&req->refused);
}

topo_leaf *chain_neighbour(ruk_list_head *chain, ruk_list_head *link)
{
	return link == chain ? nullptr : chain_leaf(link);
}

// x is the winning element and then the chosen storage node; e is its effective cost without tier
// and distance costs.
struct candidate {
	topo_node *x = nullptr;
	u32 tier = 0;
	u32 total = 0;
	u32 e = 0;
};

// The candidate of alloc_once: over the reference element and its ancestors
// and the tiers the parameters allow, the (element, tier) pair with the
// lowest total cost (ties go to the lower element, then the lower tier), then
// the storage node its best-child pointers lead to; x NULL when none.
candidate choose_node(topo_allocator *topo, topo_alloc_req *req)
{
	candidate best;
	const topo_alloc_params *pa = req->params;
	u32 t_lo = 0, t_hi = topo->tiers;
	if (pa->tier >= 0) {
		t_lo = (u32)pa->tier;
		// A tier not below topo->tiers leaves an empty range, so no candidate is found.
		t_hi = t_lo < topo->tiers ? t_lo + 1 : t_lo;
	}
	if (!req->ref)
		return best;
	u32 loads = path_load(req->ref);
	// loads is path_load of the current element; eff_cost already includes the loads below it
	// along the best path, so e covers the node's whole path. Using element x means x is the
	// common ancestor with ref: a reference host sees dist_cost[4] for its own nodes and
	// dist_cost[0] at the root.
	for (topo_node *x = req->ref; x; x = x->parent) {
		RUK_BUG_ON(is_node(x));
		for (u32 s = t_lo; s < t_hi; s++) {
			const topo_tier_slot *xs = &x->tiers[s];
			if (!xs->allocatable)
				continue;
			const u32 e = xs->eff_cost + loads;
			const u32 total = pa->tier_cost[s] + pa->dist_cost[x->level + 1] + e;
			if (!best.x || total < best.total)
				best = {x, s, total, e};
		}
		loads -= x->load;
	}
	if (!best.x)
		return best;
	topo_leaf *n = topo_best_node(best.x, best.tier);
	RUK_BUG_ON(!n);
	RUK_BUG_ON(n->tier != best.tier);
	RUK_BUG_ON(n->node.tiers[best.tier].cost + path_load(&n->node) != best.e);
	best.x = &n->node;
	return best;
}

// The effective cost of a marked chain node, less its own load contribution.
u32 allocated_inode_effective_cost(topo_alloc_params *params, topo_leaf *node, topo_node *ref)
{
	// Requires the node to be marked with the same params, or the penalty subtraction trips the
	// assertion.
	u32 sum = node->node.tiers[node->tier].cost;
	for (topo_node *x = &node->node; x; x = x->parent) {
		u32 load = x->load;
		// Levels grow downward, so this removes the node's own penalty at its separation domain
		// and below. Example: two replicas under one level-2 domain on different hosts, where each
		// pays the penalty once, at that domain.
		if (x->level >= params->sep_level) {
			RUK_BUG_ON(load < params->penalty);
			load -= params->penalty;
		}
		sum += load;
	}
	return sum + params->tier_cost[node->tier] +
	       params->dist_cost[topo_distance_index(&node->node, ref)];
}

// Frees the default-allocated domains and hosts below `x`, children first.
void free_subtree(topo_allocator *topo, topo_node *x)
{
	ruk_list_head *pos, *tmp;
	// The safe iteration is needed because freeing c frees the link that pos points into. Storage
	// nodes belong to the caller and memory from the allocation hooks is left to its owner.
	ruk_list_for_each_safe(pos, tmp, &x->children) {
		topo_node *c = ruk_container_of(pos, topo_node, sibling);
		if (is_node(c))
			continue;
		free_subtree(topo, c);
		if (is_host(c) ? !topo->host_alloc : !topo->domain_alloc)
			ruk_free(c);
	}
}

} // namespace

void topo_allocator_init(topo_allocator *topo, u32 levels)
{
	// At least two levels are needed, for the storage nodes and the hosts above them.
	RUK_BUG_ON(levels < 2);
	memset(topo, 0, sizeof(*topo));
	topo_node *r = &topo->root;
	for (auto &s : r->tiers) {
		ruk_list_init(&s.list);
		ruk_list_init(&s.link);
	}
	// Level -1 lets level-0 domains pass init_inode's level check.
	r->level = -1;
	ruk_list_init(&r->children);
	ruk_list_init(&r->sibling);
	topo->hosts = RB_ROOT_INIT;
	topo->tiers = TOPO_NR_TIERS;
	topo->levels = levels;
	topo->avail_domains =
		static_cast<u32 *>(ruk_zmalloc_nofail((TOPO_MAX_TIERS + 1) * levels * sizeof(u32)));
}

void topo_allocator_fini(topo_allocator *topo)
{
	free_subtree(topo, &topo->root);
	ruk_list_init(&topo->root.children);
	topo->hosts = RB_ROOT_INIT;
	ruk_free(topo->avail_domains);
	topo->avail_domains = nullptr;
}

topo_host *topo_alloc_host(topo_allocator *topo, u64 host_id, const u32 *path, u32 count)
{
	// Path element i becomes a level-i domain; the host always sits on level levels - 2, so at
	// most levels - 2 path entries fit.
	RUK_BUG_ON((u64)count + 2 > topo->levels);
	topo_node *cur = &topo->root;
	for (u32 i = 0; i < count; i++)
		cur = get_inode(topo, cur, path[i], (s32)i);
	const size_t len = sizeof(topo_host) + count * sizeof(u32);
	void *mem = topo->host_alloc ? topo->host_alloc(topo, len) : ruk_malloc_nofail(len);
	topo_host *h = static_cast<topo_host *>(mem);
	memset(h, 0, len);
	init_inode(&h->node, cur, TOPO_ID_HOST, (s32)topo->levels - 2);
	h->host_id = host_id;
	h->path_count = count;
	if (count)
		memcpy(h->path, path, count * sizeof(u32));

	rb_node **link = &topo->hosts.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		const topo_host *o = rb_entry(parent, topo_host, rb);
		// An equal id goes to the left, so duplicate ids are accepted and topo_find_host returns
		// one of them.
		link = host_id > o->host_id ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&h->rb, parent, link);
	rb_insert_fixup(&topo->hosts, &h->rb);
	return h;
}

topo_host *topo_find_host(topo_allocator *topo, u64 host_id)
{
	rb_node *n = topo->hosts.rb_node;
	while (n) {
		topo_host *h = rb_entry(n, topo_host, rb);
		if (host_id == h->host_id)
			return h;
		n = host_id > h->host_id ? n->rb_right : n->rb_left;
	}
	return nullptr;
}

// The leaf is zeroed, so it stays unavailable until topo_upd_node is called; the tier is checked
// against TOPO_MAX_TIERS here and against topo->tiers in upd_node.
void topo_add_node(topo_host *host, topo_leaf *node, u32 tier)
{
	RUK_BUG_ON(host->node.id != TOPO_ID_HOST);
	RUK_BUG_ON(tier >= TOPO_MAX_TIERS);
	memset(node, 0, sizeof(*node));
	init_inode(&node->node, &host->node, TOPO_ID_NODE, host->node.level + 1);
	node->tier = tier;
	ruk_list_init(&node->chain);
}

void topo_upd_node(topo_allocator *topo, topo_leaf *node, u32 cost, u32 available)
{
	upd_node(topo, node, cost, available);
	// Resetting the whole path makes the best pointers follow the new costs; it also clears any
	// marks and loads on that path.
	for (topo_node *x = &node->node; x; x = x->parent)
		reset_alloc_state(topo, x);
}

topo_host *topo_get_host(topo_leaf *node)
{
	topo_node *p = node->node.parent;
	RUK_BUG_ON(!p);
	RUK_BUG_ON(!is_node(&node->node));
	RUK_BUG_ON(!is_host(p));
	return ruk_container_of(p, topo_host, node);
}

// Follows best pointers down; NULL when nothing under element is allocatable in the tier, and a
// leaf passed in is returned as it is.
topo_leaf *topo_best_node(topo_node *element, u32 tier)
{
	topo_node *x = element;
	while (!is_node(x)) {
		topo_tier_slot *b = x->tiers[tier].best;
		if (!b) {
			RUK_BUG_ON(element->tiers[tier].allocatable != 0);
			return nullptr;
		}
		x = slot_owner(b, tier);
	}
	RUK_BUG_ON(x != element && element->tiers[tier].allocatable == 0);
	return as_leaf(x);
}

u32 topo_avail_domains(topo_allocator *topo, int tier, u32 level)
{
	RUK_BUG_ON(level >= topo->levels);
	// A negative tier reads the any-tier totals row; a tier out of range gives 0.
	if (tier < 0)
		return totals_at(topo, (s32)level);
	if ((u32)tier < topo->tiers)
		return table_at(topo, (u32)tier, (s32)level);
	return 0;
}

u32 topo_distance_index(const topo_node *a, const topo_node *b)
{
	// The deeper side steps up until both meet. Example: two nodes on one host (level 3) give
	// index 4.
	while (a != b) {
		if (a->level >= b->level)
			a = a->parent;
		else
			b = b->parent;
	}
	return (u32)(a->level + 1);
}

void a_upd_allocated(topo_allocator *topo, topo_leaf *node, topo_alloc_params *params, int taken)
{
	const u32 t = node->tier;
	const u32 a = node->node.tiers[t].avail;
	RUK_BUG_ON(a > 1);
	RUK_BUG_ON(!params && !taken);
	// Taking an unavailable node without params changes nothing.
	if (!a && !params)
		return;
	bool new_domain = false;
	for (topo_node *x = &node->node; x; x = x->parent) {
		x->marks++;
		if (params) {
			// new_domain is set at the separation-level element on its first replica and counts on
			// it and every ancestor, so root.domains is the number of distinct separation domains
			// in use.
			if (x->level == params->sep_level && x->replicas == 0)
				new_domain = true;
			x->replicas++;
			if (x->level >= params->sep_level)
				x->load += params->penalty;
			if (new_domain)
				x->domains++;
		}
		if (taken) {
			topo_tier_slot *xs = &x->tiers[t];
			// Lowering allocatable by the node's avail in its own tier on the whole path keeps a
			// taken node from being chosen again.
			safe_decr(&xs->allocatable, a);
			RUK_BUG_ON(xs->allocatable && xs->eff_cost < xs->cost);
		}
		// Loads change in every tier, so the best child is chosen again on
		// every marking, not only on taking ones.
		topo_node *p = x->parent;
		for (u32 s = 0; s < topo->tiers; s++) {
			topo_tier_slot *xs = &x->tiers[s];
			if (!is_node(x))
				RUK_BUG_ON((xs->best != nullptr) != (xs->allocatable != 0));
			// A marking only raises values, so only a parent's current best can lose its place;
			// this runs bottom-up so each parent sees its child already updated.
			if (p && p->tiers[s].best == xs)
				rechoose_best(p, s);
		}
	}
}

topo_leaf *alloc_once(topo_allocator *topo, topo_alloc_req *req, ruk_list_head *chain,
		      ruk_list_head *at)
{
	topo_alloc_params *pa = req->params;
	for (;;) {
		candidate c = choose_node(topo, req);
		if (!c.x)
			return nullptr;
		topo_leaf *n = as_leaf(c.x);
		// An allocation refusal ends the attempt with nothing linked; a chain refusal below
		// instead marks the node as taken without penalty, parks it on req->refused and tries the
		// next candidate. The returned node is linked but not marked.
		if (pa->alloc_cb) {
			const topo_alloc_info info = {c.total, 0, topo->root.replicas,
						      topo->root.domains};
			if (!pa->alloc_cb(topo, pa, n, &info))
				return nullptr;
		}
		if (at)
			ruk_list_add(&n->chain, at);
		else
			topo_extend_chain(req->ref, chain, n);
		if (!pa->chain_cb ||
		    pa->chain_cb(topo, pa, n, chain_neighbour(chain, n->chain.prev),
				 chain_neighbour(chain, n->chain.next)))
			return n;
		ruk_list_del(&n->chain);
		a_upd_allocated(topo, n, nullptr, 1);
		ruk_list_add_tail(&n->chain, &req->refused);
	}
}

void topo_extend_chain(topo_node *ref, ruk_list_head *chain, topo_leaf *node)
{
	const topo_node *pred = ref;
	ruk_list_head *cur;
	ruk_list_for_each(cur, chain) {
		topo_leaf *c = chain_leaf(cur);
		// Inserts before the first member whose distance index from its predecessor is below the
		// new node's. Example: pred is the reference host, the chain holds a node under another
		// level-0 domain (index 0) and the new node is under that host (index 4), so it goes
		// first.
		if (topo_distance_index(pred, &c->node) < topo_distance_index(pred, &node->node)) {
			ruk_list_add_tail(&node->chain, cur);
			return;
		}
		pred = &c->node;
	}
	ruk_list_add_tail(&node->chain, chain);
}

topo_leaf *topo_alloc_singe_at(topo_allocator *topo, topo_alloc_params *params, topo_node *ref,
			       topo_leaf *at, ruk_list_head *chain, ruk_list_head *other)
{
	// The chain is marked with penalties and other only as taken, so nodes in other cannot be
	// chosen but add no domains. All marks are undone before returning.
	mark_list(topo, chain, params, 1);
	if (other)
		mark_list(topo, other, nullptr, 1);
	// The reference becomes at's host and the node is linked right after at.
	topo_alloc_req req = {params, at ? &topo_get_host(at)->node : ref, {}};
	ruk_list_init(&req.refused);
	topo_leaf *n = alloc_once(topo, &req, chain, at ? &at->chain : chain);
	topo_cleanup_nodes(topo, chain);
	if (other)
		topo_cleanup_nodes(topo, other);
	release_refused(topo, &req);
	return n;
}

topo_leaf *topo_alloc_single(topo_allocator *topo, topo_alloc_params *params, topo_node *ref,
			     ruk_list_head *chain, ruk_list_head *other)
{
	mark_list(topo, chain, params, 1);
	if (other)
		mark_list(topo, other, nullptr, 1);
	topo_alloc_req req = {params, ref, {}};
	ruk_list_init(&req.refused);
	topo_leaf *n = alloc_once(topo, &req, chain, nullptr);
	topo_cleanup_nodes(topo, chain);
	if (other)
		topo_cleanup_nodes(topo, other);
	release_refused(topo, &req);
	return n;
}

u32 topo_alloc_multiple(topo_allocator *topo, topo_alloc_params *params, topo_node *ref, u32 count,
			ruk_list_head *chain)
{
	// Detaches whatever chain held, then marks each placed node with params so later choices pay
	// its penalties.
	unlink_all(chain);
	topo_alloc_req req = {params, ref, {}};
	ruk_list_init(&req.refused);
	u32 n = 0;
	for (; n < count; n++) {
		topo_leaf *node = alloc_once(topo, &req, chain, nullptr);
		if (!node)
			break;
		a_upd_allocated(topo, node, params, 1);
	}
	topo_cleanup_nodes(topo, chain);
	release_refused(topo, &req);
	return n;
}

void topo_total_cost(topo_allocator *topo, topo_alloc_params *params, topo_node *ref,
		     ruk_list_head *chain, topo_chain_cost *out)
{
	// Marking without taking adds the penalties the effective costs subtract; the counts come from
	// the root before cleanup.
	mark_list(topo, chain, params, 0);
	u32 eff = 0, cost = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, chain) {
		topo_leaf *n = chain_leaf(pos);
		cost += n->node.tiers[n->tier].cost;
		eff += topo_node_effective_cost(params, n, ref);
	}
	*out = {eff, cost, topo->root.replicas, topo->root.domains};
	topo_cleanup_nodes(topo, chain);
}

u32 topo_domains_count(topo_allocator *topo, topo_alloc_params *params, ruk_list_head *chain,
		       ruk_list_head *other, topo_leaf *candidate)
{
	mark_list(topo, chain, params, 0);
	if (other)
		mark_list(topo, other, params, 0);
	// The candidate is counted with the chain and then unmarked by itself, as it need not be on
	// either list.
	if (candidate)
		a_upd_allocated(topo, candidate, params, 0);
	const u32 domains = topo->root.domains;
	topo_cleanup_nodes(topo, chain);
	if (other)
		topo_cleanup_nodes(topo, other);
	if (candidate)
		cleanup_node(topo, candidate);
	return domains;
}

void topo_nodes_mark_allocated(topo_allocator *topo, topo_alloc_params *params,
			       ruk_list_head *chain)
{
	// The marks stay until topo_cleanup_nodes undoes them.
	mark_list(topo, chain, params, 0);
}

void topo_cleanup_nodes(topo_allocator *topo, ruk_list_head *chain)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, chain)
		cleanup_node(topo, chain_leaf(pos));
}

u32 topo_node_effective_cost(topo_alloc_params *params, topo_leaf *node, topo_node *ref)
{
	// The chain must be marked with the same params first.
	return allocated_inode_effective_cost(params, node, ref);
}
