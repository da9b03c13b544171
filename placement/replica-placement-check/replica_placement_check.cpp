// replica-placement-check [seed]: drives the topology tree and the replica
// allocator through a seeded random scenario and checks every availability
// counter against a shadow model of its own. A failed check stops the program.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "topo_allocator_mt.h"
#include "ruk/args.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

// Passed to topo_allocator_init as the level count: domains sit on levels 0..2, hosts on level 3
// and storage nodes on level 4.
constexpr u32 kLevels = 5;
// create_hosts builds 3 * 3 * 3 level-2 domains with three hosts each.
constexpr u32 kHosts = 81;
constexpr u32 kNodes = 20736;
constexpr u32 kTiers = 4;
// The fifth column of shadow and of each prefix counts an element once if it has an available node
// in any tier.
constexpr u32 kAnyTier = 4; // shadow column: available in any tier
// Room for five u32 counters, one per tier plus the any-tier column.
constexpr size_t kPrefix = 24;
// Large enough that a total below it cannot include any separation penalty, since node costs stay
// below 0x10000 and distance costs at most 400.
constexpr u32 kPenalty = 0x100000;
// update_chunks disables a node whose raised cost reaches this value, so repeated allocations
// eventually empty a tier.
constexpr u32 kMaxCost = 0x10000;

struct node_rec {
	// The cost test_enable_all restores when it makes the node available again.
	u32 initial_cost;
	topo_leaf leaf;
};

// The parameters followed by the number of distinct domains required.
struct check_params {
	// Must stay the first member: chk_domains_alloc_cb casts the topo_alloc_params pointer it
	// receives back to check_params.
	topo_alloc_params p;
	u32 required;
};

topo_allocator topo;
topo_host *hosts[kHosts];
node_rec nodes[kNodes];
// shadow[level][k] counts the elements on that level with at least one available node in tier k,
// or in any tier for column kAnyTier; the leaf level therefore counts available nodes.
u32 shadow[kLevels][kTiers + 1];

// Indexed by distance index, the common ancestor's level plus one: 0 when only the root is shared
// (400), 4 when the node is below the reference host (0).
const u32 kDistCost[kLevels] = {400, 300, 200, 100, 0};
const u32 kZeroCost[kLevels] = {};

// Messages longer than 512 bytes are cut by vsnprintf before ruk_fatal stops the program.
__attribute__((format(printf, 2, 3))) void check(bool ok, const char *fmt, ...)
{
	if (likely(ok))
		return;
	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	ruk_fatal("%s", msg);
}

// The five per-k counters in front of every domain and host we allocate.
u32 *prefix_of(topo_node *x)
{
	// Valid only for elements the two test allocators made, which leave kPrefix zeroed bytes in
	// front of what they return.
	return reinterpret_cast<u32 *>(reinterpret_cast<char *>(x) - kPrefix);
}

void *test_inode_allocator(topo_allocator *)
{
	// Only the prefix is cleared here; init_inode zeroes the element itself.
	char *mem = static_cast<char *>(ruk_malloc_nofail(sizeof(topo_node) + kPrefix));
	memset(mem, 0, kPrefix);
	return mem + kPrefix;
}

void *test_host_allocator(topo_allocator *, size_t len)
{
	char *mem = static_cast<char *>(ruk_malloc_nofail(len + kPrefix));
	memset(mem, 0, kPrefix);
	return mem + kPrefix;
}

// A refusal makes alloc_once return NULL at once, so nothing is placed.
int bad_alloc_alloc_cb(topo_allocator *, topo_alloc_params *, topo_leaf *, const topo_alloc_info *)
{
	return 0;
}

// A refusal parks each candidate on the refused list and moves on, so every allocatable node is
// tried and refused.
int bad_alloc_chain_cb(topo_allocator *, topo_alloc_params *, topo_leaf *, topo_leaf *, topo_leaf *)
{
	return 0;
}

int chk_domains_alloc_cb(topo_allocator *, topo_alloc_params *params, topo_leaf *,
			 const topo_alloc_info *info)
{
	const auto *cp = reinterpret_cast<const check_params *>(params);
	// Accepts a candidate outside any domain already used, or any candidate once the marked
	// replicas already span cp->required domains.
	return info->cost < kPenalty || info->domains >= cp->required;
}

// Keeps the chain in node-array order.
int ordered_chain_cb(topo_allocator *, topo_alloc_params *, topo_leaf *node, topo_leaf *prev,
		     topo_leaf *next)
{
	// Accepts the node only if its address lies strictly between its chain neighbours, which is
	// the order of the nodes array.
	if (prev) {
		check(node != prev, "ordered_chain_cb: node equals its predecessor");
		if (node < prev)
			return 0;
	}
	if (!next)
		return 1;
	check(node != next, "ordered_chain_cb: node equals its successor");
	if (node > next)
		return 0;
	check(!prev || prev < next, "ordered_chain_cb: predecessor not before successor");
	return 1;
}

u32 node_index(const topo_leaf *leaf)
{
	// The node's position in the nodes array, found from the node_rec that holds the leaf.
	return (u32)(ruk_container_of(leaf, node_rec, leaf) - nodes);
}

bool node_available(const topo_leaf *leaf)
{
	return leaf->node.tiers[leaf->tier].avail != 0;
}

u32 node_cost(const topo_leaf *leaf)
{
	return leaf->node.tiers[leaf->tier].cost;
}

// Called only when the node turns available. A prefix counter going from 0 to 1 means its domain
// just became available on that level; a counter already nonzero means every higher ancestor is
// counted too, so the walk stops. The root, which has no parent, is never counted.
void account_node_enable(topo_leaf *node, u32 k)
{
	shadow[node->node.level][k]++;
	for (topo_node *x = node->node.parent; x->parent; x = x->parent)
		if (prefix_of(x)[k]++)
			break;
		else
			shadow[x->level][k]++;
}

// Mirror of account_node_enable: the walk stops at the first ancestor that still has an available
// node after the decrement.
void account_node_disable(topo_leaf *node, u32 k)
{
	check(shadow[node->node.level][k] != 0, "account_node_disable: node %u: level count 0 in %u",
	      node_index(node), k);
	shadow[node->node.level][k]--;
	for (topo_node *x = node->node.parent; x->parent; x = x->parent) {
		u32 &c = prefix_of(x)[k];
		check(c != 0, "account_node_disable: node %u: level %d counter 0 in %u",
		      node_index(node), x->level, k);
		if (--c)
			break;
		check(shadow[x->level][k] != 0, "account_node_disable: level %d count 0 in %u",
		      x->level, k);
		shadow[x->level][k]--;
	}
}

// Counts the node in its own tier and in the any-tier column; calling it on an already available
// node would count it twice.
void shadow_enable(topo_leaf *node)
{
	account_node_enable(node, node->tier);
	account_node_enable(node, kAnyTier);
}

void shadow_disable(topo_leaf *node)
{
	account_node_disable(node, node->tier);
	account_node_disable(node, kAnyTier);
}

// Each root tier slot counts the available nodes below it, so the sum is the number of available
// nodes.
u32 root_avail_sum()
{
	u32 sum = 0;
	for (const auto &s : topo.root.tiers)
		sum += s.avail;
	return sum;
}

// Compares every level in every tier, and the any-tier totals, against the tree. Each available
// node is its own leaf-level element, so the root sum must match the leaf-level any-tier count.
void chk_avail_domains()
{
	for (u32 level = 0; level < kLevels; level++) {
		for (u32 t = 0; t < kTiers; t++) {
			const u32 tree = topo_avail_domains(&topo, (int)t, level);
			check(shadow[level][t] == tree, "chk_avail_domains: level %u tier %u: shadow %u tree %u",
			      level, t, shadow[level][t], tree);
		}
		const u32 tree = topo_avail_domains(&topo, -1, level);
		check(shadow[level][kAnyTier] == tree,
		      "chk_avail_domains: level %u any tier: shadow %u tree %u", level,
		      shadow[level][kAnyTier], tree);
	}
	const u32 sum = root_avail_sum();
	check(sum == shadow[kLevels - 1][kAnyTier], "chk_avail_domains: root available %u shadow %u",
	      sum, shadow[kLevels - 1][kAnyTier]);
}

// Precondition: the node is available; the shadow check would fail otherwise.
void disable_node(topo_leaf *node)
{
	topo_upd_node(&topo, node, 0, 0);
	shadow_disable(node);
}

// Raises the cost of every chain node; past 0xFFFF the node goes away.
void update_chunks(ruk_list_head *chain)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, chain) {
		topo_leaf *n = ruk_container_of(pos, topo_leaf, chain);
		check(node_available(n), "update_chunks: node %u unavailable", node_index(n));
		check(node_cost(n) <= 0xFFFF, "update_chunks: node %u cost %u", node_index(n),
		      node_cost(n));
		const u32 cost = (u32)(random() % 8192) + node_cost(n);
		if (cost < kMaxCost)
			topo_upd_node(&topo, n, cost, 1);
		else
			disable_node(n);
	}
}

// Restores every unavailable node at its initial cost and checks the counters after each one.
void test_enable_all()
{
	for (auto &r : nodes) {
		if (node_available(&r.leaf))
			continue;
		topo_upd_node(&topo, &r.leaf, r.initial_cost, 1);
		shadow_enable(&r.leaf);
		check(node_available(&r.leaf), "test_enable_all: node %u unavailable",
		      node_index(&r.leaf));
		chk_avail_domains();
	}
	check(shadow[kLevels - 1][kAnyTier] == kNodes, "test_enable_all: %u nodes available",
	      shadow[kLevels - 1][kAnyTier]);
}

// A coin flip per available node: a new random cost below 65536, or removal.
void random_update()
{
	for (auto &r : nodes) {
		if (!node_available(&r.leaf))
			continue;
		if (random() & 1)
			topo_upd_node(&topo, &r.leaf, (u32)(random() % 65536), 1);
		else
			disable_node(&r.leaf);
		chk_avail_domains();
	}
}

// Host id equals the index in hosts; the three hosts that share a path (a, b, c) share all three
// domains, and a path of three puts hosts on level kLevels - 2.
void create_hosts()
{
	u32 id = 0;
	for (u32 a = 0; a < 3; a++)
		for (u32 b = 0; b < 3; b++)
			for (u32 c = 0; c < 3; c++)
				for (u32 i = 0; i < 3; i++, id++) {
					const u32 path[3] = {a, b, c};
					hosts[id] = topo_alloc_host(&topo, id, path, 3);
				}
	check(id == kHosts, "create_hosts: %u hosts", id);
	for (u32 i = 0; i < kHosts; i++)
		check(topo_find_host(&topo, i) == hosts[i], "create_hosts: host %u not found", i);
}

// Draws host, tier and cost in that order for every node, so one seed always builds the same tree.
// topo_add_node zeroes the leaf, so it must come before topo_upd_node.
void add_nodes()
{
	for (auto &r : nodes) {
		const u32 host = (u32)(random() % kHosts);
		const u32 tier = (u32)(random() % kTiers);
		const u32 cost = (u32)(random() % 65536);
		topo_add_node(hosts[host], &r.leaf, tier);
		r.initial_cost = cost;
		topo_upd_node(&topo, &r.leaf, cost, 1);
		shadow_enable(&r.leaf);
	}
	check(root_avail_sum() == kNodes, "add_nodes: root available %u", root_avail_sum());
	check(shadow[kLevels - 1][kAnyTier] == kNodes, "add_nodes: shadow available %u",
	      shadow[kLevels - 1][kAnyTier]);
	chk_avail_domains();
	printf("Initialized. Domains available:\n");
	for (u32 level = 0; level < kLevels; level++)
		printf("[%d] %u\n", (int)level, shadow[level][kAnyTier]);
	fflush(stdout);
}

void test_disable_all()
{
	for (auto &r : nodes) {
		if (!node_available(&r.leaf))
			continue;
		disable_node(&r.leaf);
		chk_avail_domains();
	}
	check(shadow[kLevels - 1][kAnyTier] == 0, "test_disable_all: %u nodes left",
	      shadow[kLevels - 1][kAnyTier]);
}

// Takes the nodes of each tier away cheapest first.
void test_disable_tiers()
{
	for (u32 t = 0; t < kTiers; t++) {
		u32 prev = 0;
		while (topo_leaf *n = topo_best_node(&topo.root, t)) {
			check(n->tier == t, "test_disable_tiers: tier %u gave node of tier %u", t, n->tier);
			check(node_available(n), "test_disable_tiers: node %u unavailable", node_index(n));
			check(node_cost(n) >= prev, "test_disable_tiers: tier %u cost %u after %u", t,
			      node_cost(n), prev);
			check(topo.root.tiers[t].avail != 0, "test_disable_tiers: tier %u root count 0", t);
			check(topo_best_cost(&topo, t) == node_cost(n),
			      "test_disable_tiers: tier %u best cost %u node cost %u", t,
			      topo_best_cost(&topo, t), node_cost(n));
			prev = node_cost(n);
			disable_node(n);
			chk_avail_domains();
		}
		check(topo.root.tiers[t].avail == 0, "test_disable_tiers: tier %u root count %u", t,
		      topo.root.tiers[t].avail);
	}
	check(shadow[kLevels - 1][kAnyTier] == 0, "test_disable_tiers: %u nodes left",
	      shadow[kLevels - 1][kAnyTier]);
}

// With zero costs and no penalty, refusing callbacks on every separation level must place nothing
// and leave availability and each tier's best node as they were, proving that refused candidates
// are fully unmarked.
void test_bad_alloc()
{
	check_params cp = {{0, 0, kZeroCost, -1, kZeroCost, nullptr, nullptr}, 0};
	topo_leaf *best[kTiers];
	for (u32 t = 0; t < kTiers; t++)
		best[t] = topo_best_node(&topo.root, t);
	ruk_list_head chain;
	ruk_list_init(&chain);
	for (s32 level = 0; level < (s32)kLevels; level++) {
		cp.p.sep_level = level;
		cp.p.alloc_cb = bad_alloc_alloc_cb;
		cp.p.chain_cb = nullptr;
		u32 n = topo_alloc_multiple(&topo, &cp.p, &hosts[0]->node, 1, &chain);
		check(n == 0, "test_bad_alloc: L %d: allocation callback refusal placed %u", level, n);
		cp.p.alloc_cb = nullptr;
		cp.p.chain_cb = bad_alloc_chain_cb;
		n = topo_alloc_multiple(&topo, &cp.p, &hosts[0]->node, 1, &chain);
		check(n == 0, "test_bad_alloc: L %d: chain callback refusal placed %u", level, n);
	}
	check(root_avail_sum() == kNodes, "test_bad_alloc: root available %u", root_avail_sum());
	for (u32 t = 0; t < kTiers; t++)
		check(topo_best_node(&topo.root, t) == best[t], "test_bad_alloc: tier %u best node moved",
		      t);
}

// Only detaches the links; a node's chain link must be free before another chain can take it.
void unlink_chain(ruk_list_head *chain)
{
	while (!ruk_list_empty(chain))
		ruk_list_del(chain->next);
}

void check_exhausted(const char *what, int tier)
{
	// A negative tier means every tier must be empty.
	if (tier < 0)
		check(root_avail_sum() == 0, "%s: any tier: %u nodes left", what, root_avail_sum());
	else
		check(topo.root.tiers[tier].avail == 0, "%s: tier %d: %u nodes left", what, tier,
		      topo.root.tiers[tier].avail);
}

// The chain's separation-level ancestors must be pairwise distinct.
void check_distinct(ruk_list_head *chain, s32 level, const char *what)
{
	topo_node *seen[8];
	u32 n = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, chain) {
		topo_node *a = topo_get_ancestor(&ruk_container_of(pos, topo_leaf, chain)->node, level);
		for (u32 i = 0; i < n; i++)
			check(seen[i] != a, "%s: two replicas below one level-%d domain", what, level);
		if (n < 8)
			seen[n++] = a;
	}
}

// Repeats allocations from random host references until nothing is placed. With required equal to
// replicas the allocation callback refuses repeat-domain candidates, so a short placement must
// match the available domain count exactly. The same placement is then made one call at a time and
// must agree in count and effective sum; update_chunks then raises or removes the chosen nodes so
// the tier drains.
void exhaust_one(check_params *cp, u32 replicas)
{
	const int tier = cp->p.tier;
	const s32 level = cp->p.sep_level;
	// Here 400 - 0 = 400: the most a change of reference can lower one replica's distance cost.
	const u32 spread = kDistCost[0] - kDistCost[kLevels - 1];
	ruk_list_head chain, chain2;
	ruk_list_init(&chain);
	ruk_list_init(&chain2);
	bool first = true;
	u32 prev_n = 0, prev_sum = 0;
	topo_node *prev_ref = nullptr;
	for (;;) {
		topo_node *ref = &hosts[random() % kHosts]->node;
		const u32 n = topo_alloc_multiple(&topo, &cp->p, ref, replicas, &chain);
		const u32 avail = topo_avail_domains(&topo, tier, (u32)level);
		check(n <= replicas, "do_test_exhaust: placed %u of %u", n, replicas);
		if (n < replicas)
			check(n == avail, "do_test_exhaust: tier %d L %d R %u: placed %u, domains %u", tier,
			      level, replicas, n, avail);
		else
			check(n <= avail, "do_test_exhaust: tier %d L %d R %u: placed %u, domains %u",
			      tier, level, replicas, n, avail);
		if (n == 0)
			break;
		check(first || n <= prev_n, "do_test_exhaust: placed %u after %u", n, prev_n);
		check_distinct(&chain, level, "do_test_exhaust");
		topo_chain_cost tc;
		// Every replica must lie in its own separation-level domain, so the replica and domain
		// counts both equal n.
		topo_total_cost(&topo, &cp->p, ref, &chain, &tc);
		check(tc.replicas == n && tc.domains == n,
		      "do_test_exhaust: total cost counts %u replicas %u domains for %u", tc.replicas,
		      tc.domains, n);
		// A new reference may be nearer to cheap nodes: the sum may fall by
		// the distance spread per replica, and not at all for the same one.
		if (!first && n == prev_n) {
			// Widened to u64 so n * spread added to the sum cannot wrap.
			check((u64)tc.effective + (u64)n * spread >= prev_sum,
			      "do_test_exhaust: effective sum %u fell below %u", tc.effective, prev_sum);
			check(ref != prev_ref || tc.effective >= prev_sum,
			      "do_test_exhaust: same reference, effective sum %u below %u", tc.effective,
			      prev_sum);
		}
		unlink_chain(&chain);

		u32 n2 = 0;
		// Each topo_alloc_single call marks the nodes already in chain2 so the next choice pays
		// their penalties, as topo_alloc_multiple does internally.
		while (n2 < replicas && topo_alloc_single(&topo, &cp->p, ref, &chain2, nullptr))
			n2++;
		topo_chain_cost tc2;
		topo_total_cost(&topo, &cp->p, ref, &chain2, &tc2);
		check(n2 == n, "do_test_exhaust: single calls placed %u, multiple %u", n2, n);
		check(tc2.effective == tc.effective,
		      "do_test_exhaust: single calls sum %u, multiple %u", tc2.effective, tc.effective);
		// Only chain2 is updated; chain was already unlinked, and both held the same cost sum.
		update_chunks(&chain2);
		unlink_chain(&chain2);
		first = false;
		prev_n = n;
		prev_sum = tc.effective;
		prev_ref = ref;
	}
	check_exhausted("do_test_exhaust", tier);
}

void do_test_exhaust()
{
	// 5 tier choices (any and 0..3) times 5 levels times 1..8 replicas gives 200 runs, each
	// exhausted and then fully restored.
	check_params cp = {{0, kPenalty, kDistCost, -1, kZeroCost, chk_domains_alloc_cb, nullptr}, 0};
	for (int tier = -1; tier < (int)kTiers; tier++)
		for (s32 level = 0; level < (s32)kLevels; level++)
			for (u32 r = 1; r <= 8; r++) {
				cp.p.tier = tier;
				cp.p.sep_level = level;
				cp.required = r;
				exhaust_one(&cp, r);
				test_enable_all();
				fputc('*', stderr);
			}
	fputc('\n', stderr);
}

void do_test_ordered_chains()
{
	// Without an allocation callback repeated domains only cost more, so allocations continue
	// until the tier is empty.
	check_params cp = {{0, kPenalty, kDistCost, -1, kZeroCost, nullptr, ordered_chain_cb}, 0};
	ruk_list_head chain;
	ruk_list_init(&chain);
	for (int tier = -1; tier < (int)kTiers; tier++)
		for (s32 level = 0; level < (s32)kLevels; level++) {
			cp.p.tier = tier;
			cp.p.sep_level = level;
			for (;;) {
				topo_node *ref = &hosts[random() % kHosts]->node;
				if (!topo_alloc_multiple(&topo, &cp.p, ref, 8, &chain))
					break;
				const topo_leaf *prev = nullptr;
				ruk_list_head *pos;
				ruk_list_for_each(pos, &chain) {
					const topo_leaf *n = ruk_container_of(pos, topo_leaf, chain);
					check(!prev || prev < n,
					      "do_test_ordered_chains: node %u after node %u", node_index(n),
					      prev ? node_index(prev) : 0);
					prev = n;
				}
				update_chunks(&chain);
				unlink_chain(&chain);
			}
			check_exhausted("do_test_ordered_chains", tier);
			test_enable_all();
			fputc('*', stderr);
		}
	fputc('\n', stderr);
}

u32 default_seed()
{
	struct timeval tv;
	gettimeofday(&tv, nullptr);
	// Seconds XOR microseconds, truncated to 32 bits.
	return (u32)((u64)tv.tv_sec ^ (u64)tv.tv_usec);
}

} // namespace

int main(int argc, char **argv)
{
	u32 seed = 0;
	// Returns 2 when there is more than one argument or the seed does not parse as a number.
	if (argc > 2 || (argc == 2 && !arg_number(argv[1], &seed))) {
		fprintf(stderr, "usage: replica-placement-check [seed]: the seed is a decimal 0..4294967295\n");
		return 2;
	}
	if (argc < 2)
		seed = default_seed();
	fprintf(stderr, "Using seed %u\n", seed);
	srandom(seed);

	topo_allocator_init(&topo, kLevels);
	// Set before create_hosts so every domain and host gets the counter prefix that prefix_of
	// reads.
	topo.domain_alloc = test_inode_allocator;
	topo.host_alloc = test_host_allocator;
	// Each step starts from the state the previous one left; test_enable_all comes before steps
	// that need every node available, such as test_bad_alloc, which checks for kNodes.
	create_hosts();
	add_nodes();
	random_update();
	test_disable_all();
	test_enable_all();
	random_update();
	test_disable_tiers();
	test_enable_all();
	test_bad_alloc();
	do_test_exhaust();
	do_test_ordered_chains();
	fprintf(stderr, "done\n");
	return 0;
}
