// The topology tree against brute-force recomputation and a plain model of
// its cost-ordered lists.
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "topo_test_util.h"

using namespace topo_test;

namespace {

// Tiers tracked by the brute-force views; random_tree and these tests use only tiers 0..3, and
// brute_counts indexes its arrays by tier directly.
constexpr u32 kTiers = 4;
using counts = std::map<const topo_node *, std::array<u32, kTiers>>;

// Counts available leaves per element and tier from the test's own record rather than the tree:
// each available leaf adds one on its own node and on every ancestor up to the root, so a count is
// the number of available leaves of that tier at or below the element.
counts brute_counts(tree &t)
{
	counts c;
	for (topo_node *x : t.elements())
		c[x] = {};
	for (size_t i = 0; i < t.leaves.size(); i++) {
		if (!t.state[i].avail)
			continue;
		const topo_leaf *l = t.leaves[i].get();
		for (const topo_node *x = &l->node; x; x = x->parent)
			c[x][l->tier]++;
	}
	return c;
}

// The tier lists as plain vectors, kept by the three placement rules: a newly
// available child goes after its equals, a cost drop before its new equals,
// a rise after them.
struct list_model {
	// Per element and tier, the children the model expects in that element's tier list, front
	// first.
	std::map<std::pair<const topo_node *, u32>, std::vector<const topo_node *>> lists;
	// Per element and tier, the cost the model expects; a key never set reads as 0 through
	// operator[].
	std::map<std::pair<const topo_node *, u32>, u32> cost;

	// Replays one update from the leaf upwards: at each element it records the new cost, places
	// the element in its parent's list by the rules, then carries the list head's cost up as the
	// parent's cost; before and after are the counts around the update and tell whether the
	// element entered, left or stayed in the list.
	void update(const topo_leaf *leaf, u32 new_cost, const counts &before, const counts &after)
	{
		const u32 t = leaf->tier;
		const topo_node *x = &leaf->node;
		u32 c = new_cost;
		for (;;) {
			const u32 old = cost[{x, t}];
			cost[{x, t}] = c;
			const topo_node *p = x->parent;
			if (!p)
				return;
			const bool was = before.at(x)[t] != 0, now = after.at(x)[t] != 0;
			auto &v = lists[{p, t}];
			auto cost_of = [&](const topo_node *n) { return cost[{n, t}]; };
			// Available neither before nor after: the element is in no list, so nothing above it
			// changes; a cost change of an unavailable leaf stops here after recording its cost.
			if (!was && !now)
				return;
			if (was && !now) {
				v.erase(std::find(v.begin(), v.end(), x));
				// Left the list: the parent takes the new head's cost, or keeps the cost it
				// already had if the list emptied.
				c = v.empty() ? cost[{p, t}] : cost_of(v[0]);
			} else if (!was) {
				// Entered: goes before the first strictly dearer child, so after its equals; costs
				// [1,3,3,5] with c = 3 give [1,3,3,x,5].
				auto it = std::find_if(v.begin(), v.end(),
						       [&](const topo_node *n) { return cost_of(n) > c; });
				v.insert(it, x);
				c = cost_of(v[0]);
			} else {
				size_t i = std::find(v.begin(), v.end(), x) - v.begin(), j = i;
				// Stayed: a drop moves left past children costing at least c, a rise moves right
				// past those costing at most c, an equal cost keeps its place; [a:3, b:3] with a
				// rising to 5 moves j past b and gives [b, a].
				if (c < old)
					while (j > 0 && cost_of(v[j - 1]) >= c)
						j--;
				else if (c > old)
					while (j + 1 < v.size() && cost_of(v[j + 1]) <= c)
						j++;
				// On a rise, erasing x first shifts later children left by one, so inserting at j
				// lands just after the child that was at j; on a drop j lies before i and is
				// unaffected.
				v.erase(v.begin() + i);
				v.insert(v.begin() + j, x);
				c = cost_of(v[0]);
			}
			x = p;
		}
	}
};

// Compares the tree with the brute-force counts and the model after one update; its ASSERTs return
// only from this function, which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE.
void check_tree(tree &t, const counts &bc, list_model &m)
{
	auto els = t.elements();
	const u32 levels = t.topo.levels;
	// Per level, the non-root elements with an available leaf of each tier; slot kTiers counts
	// those available in any tier, matching topo_avail_domains with tier -1.
	std::vector<std::array<u32, kTiers + 1>> per_level(levels);
	for (topo_node *x : els) {
		const bool leaf = x->id == TOPO_ID_NODE;
		bool any = false;
		for (u32 s = 0; s < kTiers; s++) {
			const topo_tier_slot &ts = x->tiers[s];
			const u32 want = bc.at(x)[s];
			ASSERT_EQ(ts.avail, want) << "level " << x->level << " tier " << s;
			if (x->parent) {
				// A non-root element is linked into its parent's tier list exactly when it has an
				// available leaf of that tier.
				ASSERT_EQ(ts.link.next != &ts.link, want != 0);
			}
			any |= want != 0;
			if (x->parent && want)
				per_level[x->level][s]++;
			auto list = tier_list(x, s);
			for (size_t i = 1; i < list.size(); i++)
				ASSERT_LE(list[i - 1]->tiers[s].cost, list[i]->tiers[s].cost);
			// A non-empty list's head gives the element its cost.
			if (!list.empty()) {
				ASSERT_EQ(ts.cost, list[0]->tiers[s].cost);
			}
			const auto &mv = m.lists[{x, s}];
			ASSERT_TRUE(std::equal(list.begin(), list.end(), mv.begin(), mv.end()))
				<< "list order at level " << x->level << " tier " << s;
			// A leaf's cost is modelled only on its own tier, so its other slots are not compared.
			if (!leaf || s == leaf_of(x)->tier) {
				ASSERT_EQ(ts.cost, (m.cost[{x, s}]));
			}
			// Allocation state at rest.
			ASSERT_EQ(ts.eff_cost, ts.cost);
			ASSERT_EQ(ts.allocatable, ts.avail);
			// At rest a slot's best points at the head child's slot, or is null for an empty list.
			ASSERT_EQ(ts.best, list.empty() ? nullptr : &list[0]->tiers[s]);
			if (leaf)
				continue;
			topo_leaf *best = topo_best_node(x, s);
			// topo_best_node finds a leaf exactly when x has an available leaf of tier s.
			ASSERT_EQ(best != nullptr, want != 0);
			if (!best)
				continue;
			// Cheapest cost among available tier-s leaves below x in the test's record; with equal
			// costs only the chosen leaf's cost is compared, not which leaf it is.
			u32 least = ~0u;
			for (size_t i = 0; i < t.leaves.size(); i++)
				if (t.state[i].avail && t.leaves[i]->tier == s && is_below(&t.leaves[i]->node, x))
					least = std::min(least, t.state[i].cost);
			ASSERT_TRUE(is_below(&best->node, x));
			ASSERT_EQ(best->tier, s);
			ASSERT_EQ(best->node.tiers[s].avail, 1u);
			ASSERT_EQ(best->node.tiers[s].cost, least);
		}
		if (x->parent && any)
			per_level[x->level][kTiers]++;
		// These per-element fields must stay zero across cost and availability updates.
		ASSERT_EQ(x->replicas | x->domains | x->load | x->marks, 0u);
	}
	for (u32 level = 0; level < levels; level++) {
		for (u32 s = 0; s < kTiers; s++)
			ASSERT_EQ(topo_avail_domains(&t.topo, (int)s, level), per_level[level][s]);
		ASSERT_EQ(topo_avail_domains(&t.topo, -1, level), per_level[level][kTiers]);
	}
}

TEST(TopoTree, RandomUpdatesMatchBruteForce)
{
	// Fixed seed, so a failure reproduces with the round and step it reports.
	std::mt19937 rng(7);
	for (int round = 0; round < 20; round++) {
		// 2 to 5 levels, 1 to 6 hosts and 1 to 40 leaves; every third round gives all hosts
		// full-depth paths, the others mix in shorter ones.
		const u32 levels = 2 + rng() % 4;
		auto t = random_tree(rng, levels, 1 + rng() % 6, 1 + rng() % 40, round % 3 == 0);
		list_model m;
		// All leaves start unavailable, so the first counts are all zero.
		counts before = brute_counts(*t);
		for (int step = 0; step < 100; step++) {
			const size_t i = rng() % t->leaves.size();
			const leaf_state st = t->state[i];
			// Costs 0..4 make equal costs common, so the tie rules of the lists are hit often.
			u32 cost = rng() % 5, avail = 1;
			switch (rng() % 4) {
			case 0: // disable, or a cost change of an unavailable node
				avail = 0;
				// Only an available leaf is disabled at cost 0; an unavailable one keeps the
				// random cost, which the model records without moving anything.
				if (st.avail)
					cost = 0;
				break;
			case 1: // unchanged cost (or enable at the old cost)
				cost = st.cost;
				break;
			default: // enable, cost up or down
				break;
			}
			t->upd(i, cost, avail);
			counts after = brute_counts(*t);
			m.update(t->leaves[i].get(), cost, before, after);
			ASSERT_NO_FATAL_FAILURE(check_tree(*t, after, m)) << "round " << round << " step " << step;
			before = std::move(after);
		}
	}
}

TEST(TopoTree, EdgeCases)
{
	// With five levels, hosts sit on level 3 and leaves on level 4 whatever their path length.
	tree t(5);
	topo_host *full = t.add_host({0, 1, 2});
	topo_host *shallow = t.add_host({0});
	topo_host *top = t.add_host({});
	ASSERT_EQ(shallow->node.level, 3);
	ASSERT_EQ(shallow->node.parent->level, 0);
	ASSERT_EQ(top->node.parent, &t.topo.root);
	// Hosts get ids 0, 1, 2 in the order they are added, so id 1 is the shallow host; id 9 was
	// never added.
	ASSERT_EQ(topo_find_host(&t.topo, 1), shallow);
	ASSERT_EQ(topo_find_host(&t.topo, 9), nullptr);
	topo_leaf *a = t.add_leaf(full, 1), *b = t.add_leaf(full, 1), *c = t.add_leaf(shallow, 1);
	ASSERT_EQ(topo_get_host(a), full);
	// The index follows the deepest shared element: 4 for two leaves of one host, 1 when only the
	// level-0 domain is shared, 0 when only the root is.
	ASSERT_EQ(topo_distance_index(&a->node, &b->node), 4u);
	ASSERT_EQ(topo_distance_index(&a->node, &c->node), 1u);
	ASSERT_EQ(topo_distance_index(&a->node, &top->node), 0u);
	ASSERT_EQ(topo_get_ancestor(&c->node, 0), shallow->node.parent);

	struct step {
		topo_leaf *leaf;
		u32 cost, avail;
		std::vector<topo_leaf *> host_list; // full's tier-1 list afterwards
		u32 nodes, hosts, level0;          // avail_domains(-1, 4 / 3 / 0)
	};
	// Rows apply in order, each checked against full's tier-1 list and the domain counts on levels
	// 4, 3 and 0.
	const step steps[] = {
		{a, 3, 1, {a}, 1, 1, 1},
		{b, 3, 1, {a, b}, 2, 1, 1},       // equal cost goes after
		{c, 1, 1, {a, b}, 3, 2, 1},
		{a, 5, 1, {b, a}, 3, 2, 1},       // a rise goes after its equals
		{a, 3, 1, {a, b}, 3, 2, 1},       // a drop goes before its new equals
		{b, 0, 0, {a}, 2, 2, 1},
		{a, 0, 0, {}, 1, 1, 1},           // last node of the host
		{c, 0, 0, {}, 0, 0, 0},
	};
	for (const auto &s : steps) {
		t.upd(t.index_of(s.leaf), s.cost, s.avail);
		auto l = tier_list(&full->node, 1);
		ASSERT_EQ(l.size(), s.host_list.size());
		for (size_t i = 0; i < l.size(); i++)
			ASSERT_EQ(l[i], &s.host_list[i]->node);
		ASSERT_EQ(topo_avail_domains(&t.topo, -1, 4), s.nodes);
		// All leaves use tier 1, so the any-tier and tier-1 counts on level 4 agree and tiers 0
		// and 5 count nothing.
		ASSERT_EQ(topo_avail_domains(&t.topo, 1, 4), s.nodes);
		ASSERT_EQ(topo_avail_domains(&t.topo, -1, 3), s.hosts);
		ASSERT_EQ(topo_avail_domains(&t.topo, -1, 0), s.level0);
		ASSERT_EQ(topo_avail_domains(&t.topo, 5, 4), 0u);
		ASSERT_EQ(topo_avail_domains(&t.topo, 0, 4), 0u);
		// A host without nodes leaves its domains' lists too.
		ASSERT_EQ(full->node.tiers[1].link.next != &full->node.tiers[1].link, !l.empty());
		// c sits under the other host, so full's parent counts exactly one available tier-1 leaf
		// per entry in full's list.
		ASSERT_EQ(full->node.parent->tiers[1].avail, (u32)l.size());
	}
	// The shallow host's domain has no elements on levels 1 and 2.
	ASSERT_EQ(topo_avail_domains(&t.topo, -1, 1), 0u);
}

using TopoTreeDeathTest = ::testing::Test;

TEST(TopoTreeDeathTest, FatalStops)
{
	// The threadsafe style runs each death statement in a freshly started copy of the test binary.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct stop {
		const char *name;
		void (*fn)();
		const char *where;
	};
	// Each entry must stop the process with stderr matching where, the name of the function that
	// reports the stop.
	static const stop stops[] = {
		{"levels below 2", [] { topo_allocator t; topo_allocator_init(&t, 1); },
		 "topo_allocator_init"},
		{"host id as a location", [] { tree t(5); t.add_host({0, TOPO_ID_HOST}); }, "get_inode"},
		{"path too deep", [] { tree t(4); t.add_host({0, 1, 2}); }, "topo_alloc_host"},
		{"node below a domain",
		 [] {
			 tree t(5);
			 t.add_host({0, 1, 2});
			 topo_leaf l;
			 // The root's first child is the level-0 domain of the host's path; passing it as a
			 // host must stop.
			 topo_node *dom = ruk_container_of(t.topo.root.children.next, topo_node, sibling);
			 topo_add_node(reinterpret_cast<topo_host *>(dom), &l, 0);
		 },
		 "topo_add_node"},
		{"best cost of an empty tier",
		 [] {
			 // Only tier 0 has an available leaf, so tier 1 has no best cost.
			 tree t(3);
			 t.add_leaf(t.add_host({0}), 0);
			 t.upd(0, 1, 1);
			 topo_best_cost(&t.topo, 1);
		 },
		 "topo_best_cost"},
		{"tier beyond the slots", [] { tree t(3); t.add_leaf(t.add_host({}), 64); }, "topo_add_node"},
		{"tier not in use",
		 [] {
			 tree t(3);
			 t.add_leaf(t.add_host({}), 5);
			 t.upd(0, 1, 1);
		 },
		 "upd_node"},
		{"available count 2",
		 [] {
			 // An available count of 2 must stop in upd_node.
			 tree t(3);
			 t.add_leaf(t.add_host({}), 0);
			 t.upd(0, 1, 2);
		 },
		 "upd_node"},
		{"no element on the level",
		 [] {
			 tree t(5);
			 topo_leaf *l = t.add_leaf(t.add_host({0}), 0);
			 // The shallow host's path skips level 2, so its leaf has no ancestor there.
			 topo_get_ancestor(&l->node, 2);
		 },
		 "topo_get_ancestor"},
	};
	for (const auto &s : stops)
		EXPECT_DEATH(s.fn(), s.where) << s.name;
}

} // namespace
