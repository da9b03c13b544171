// Replica chain allocation against a brute-force oracle and an exhaustive
// search, and the chain rules on a fixed tree.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "topo_test_util.h"

using namespace topo_test;

namespace {

constexpr u32 kTiers = 4;
constexpr u32 kBigPenalty = 0x100000;

// A chain as a list head plus the same nodes in a vector.
struct chain {
	ruk_list_head head;
	std::vector<topo_leaf *> nodes;
	chain() { ruk_list_init(&head); }
	~chain() { clear(); }
	void push(topo_leaf *l)
	{
		ruk_list_add_tail(&l->chain, &head);
		nodes.push_back(l);
	}
	void clear()
	{
		while (!ruk_list_empty(&head))
			ruk_list_del(head.next);
		nodes.clear();
	}
	std::vector<topo_leaf *> order() const
	{
		std::vector<topo_leaf *> out;
		ruk_list_head *pos;
		ruk_list_for_each(pos, &head)
			out.push_back(ruk_container_of(pos, topo_leaf, chain));
		return out;
	}
};

// The parameters with what the allocation callback saw.
struct test_params {
	topo_alloc_params p;
	u32 calls = 0;
	topo_alloc_info last{};
	u32 refuse_from = ~0u; // refuse totals at or above this
};

int recording_alloc_cb(topo_allocator *, topo_alloc_params *params, topo_leaf *,
		       const topo_alloc_info *info)
{
	auto *tp = reinterpret_cast<test_params *>(params);
	tp->calls++;
	tp->last = *info;
	return info->cost < tp->refuse_from;
}

// Brute-force view of an allocation: loads by counting replicas.
struct oracle {
	tree &t;
	const topo_alloc_params &p;
	std::vector<const topo_leaf *> replicas; // counted with parameters
	std::set<const topo_leaf *> taken;

	u32 load(const topo_node *x) const
	{
		if (x->level < p.sep_level)
			return 0;
		u32 n = 0;
		for (const topo_leaf *r : replicas)
			n += is_below(&r->node, x);
		return n * p.penalty;
	}
	u32 path_load(const topo_node *x) const
	{
		u32 sum = 0;
		for (; x; x = x->parent)
			sum += load(x);
		return sum;
	}
	u32 domains() const
	{
		std::set<const topo_node *> d;
		for (const topo_leaf *r : replicas)
			if (const topo_node *a = ancestor_at(&r->node, p.sep_level))
				d.insert(a);
		return (u32)d.size();
	}
	std::vector<u32> tiers() const
	{
		if (p.tier < 0)
			return {0, 1, 2, 3};
		if ((u32)p.tier < kTiers)
			return {(u32)p.tier};
		return {};
	}

	struct choice {
		const topo_node *x = nullptr;
		u32 tier = 0, total = 0, e = 0;
	};
	choice choose(const topo_node *ref) const
	{
		choice best;
		for (const topo_node *x = ref; x; x = x->parent)
			for (u32 s : tiers()) {
				bool any = false;
				u32 e = ~0u;
				for (size_t i = 0; i < t.leaves.size(); i++) {
					const topo_leaf *l = t.leaves[i].get();
					if (!t.state[i].avail || l->tier != s || taken.count(l) ||
					    !is_below(&l->node, x))
						continue;
					any = true;
					e = std::min(e, t.state[i].cost + path_load(&l->node));
				}
				if (!any)
					continue;
				const u32 total = p.tier_cost[s] + p.dist_cost[x->level + 1] + e;
				if (!best.x || total < best.total)
					best = {x, s, total, e};
			}
		return best;
	}
	u32 effective_cost(const topo_leaf *l, const topo_node *ref) const
	{
		u32 sum = l->node.tiers[l->tier].cost;
		for (const topo_node *x = &l->node; x; x = x->parent)
			sum += load(x) - (x->level >= p.sep_level ? p.penalty : 0);
		return sum + p.tier_cost[l->tier] + p.dist_cost[lca_level(&l->node, ref) + 1];
	}
};

std::vector<topo_leaf *> pick(std::mt19937 &rng, tree &t, size_t n, std::set<topo_leaf *> &used)
{
	std::vector<topo_leaf *> out;
	for (size_t tries = 0; out.size() < n && tries < 50; tries++) {
		topo_leaf *l = t.leaves[rng() % t.leaves.size()].get();
		if (used.insert(l).second)
			out.push_back(l);
	}
	return out;
}

topo_node *random_ref(std::mt19937 &rng, tree &t)
{
	std::vector<topo_node *> refs;
	for (topo_node *x : t.elements())
		if (x->parent && x->id != TOPO_ID_NODE)
			refs.push_back(x);
	return refs[rng() % refs.size()];
}

void random_costs(std::mt19937 &rng, tree &t, u32 max_cost)
{
	for (size_t i = 0; i < t.leaves.size(); i++)
		t.upd(i, rng() % (max_cost + 1), rng() % 4 != 0);
}

TEST(TopoAlloc, SingleMatchesOracle)
{
	std::mt19937 rng(11);
	u32 dist[5], tier_cost[kTiers];
	for (int round = 0; round < 400; round++) {
		const u32 levels = 2 + rng() % 4;
		auto t = random_tree(rng, levels, 1 + rng() % 5, 2 + rng() % 20, round % 2 == 0);
		random_costs(rng, *t, 8);
		const u32 penalties[] = {0, 1 + (u32)(rng() % 6), kBigPenalty};
		const int tiers[] = {-1, 0, 1, 2, 3, 5};
		for (u32 i = 0; i < levels; i++)
			dist[i] = rng() % 10;
		if (round % 2)
			std::sort(dist, dist + levels, std::greater<u32>());
		for (auto &c : tier_cost)
			c = rng() % 10;
		test_params tp{{(s32)(rng() % levels), penalties[rng() % 3], dist,
				tiers[rng() % 6], tier_cost, recording_alloc_cb, nullptr}};
		const topo_alloc_params &p = tp.p;

		std::set<topo_leaf *> used;
		chain ch, other, marked;
		for (topo_leaf *l : pick(rng, *t, rng() % 4, used))
			ch.push(l);
		for (topo_leaf *l : pick(rng, *t, rng() % 3, used))
			other.push(l);
		// Every few rounds some replicas are marked beforehand, in tiers the
		// request cannot take, so that only their loads matter.
		const bool premark = round % 4 == 3 && p.tier >= 0;
		if (premark)
			for (topo_leaf *l : pick(rng, *t, 2, used))
				if (l->tier != (u32)p.tier)
					marked.push(l);
		topo_node *ref = random_ref(rng, *t);

		oracle o{*t, p, {}, {}};
		for (topo_leaf *l : ch.nodes) {
			o.replicas.push_back(l);
			o.taken.insert(l);
		}
		for (topo_leaf *l : other.nodes)
			o.taken.insert(l);
		for (topo_leaf *l : marked.nodes)
			o.replicas.push_back(l);
		const auto want = o.choose(ref);
		const u32 want_domains = o.domains();

		const auto clean = dump(*t);
		if (!marked.nodes.empty())
			topo_nodes_mark_allocated(&t->topo, &tp.p, &marked.head);
		topo_leaf *got = topo_alloc_single(&t->topo, &tp.p, ref, &ch.head,
						   other.nodes.empty() ? nullptr : &other.head);
		SCOPED_TRACE(testing::Message() << "round " << round);
		if (!want.x) {
			ASSERT_EQ(got, nullptr);
			ASSERT_EQ(tp.calls, 0u);
		} else {
			ASSERT_NE(got, nullptr);
			ASSERT_TRUE(is_below(&got->node, want.x));
			ASSERT_EQ(got->tier, want.tier);
			ASSERT_EQ(t->state[t->index_of(got)].cost + o.path_load(&got->node), want.e);
			ASSERT_EQ(tp.calls, 1u);
			ASSERT_EQ(tp.last.cost, want.total);
			ASSERT_EQ(tp.last.reserved, 0u);
			ASSERT_EQ(tp.last.replicas, (u32)o.replicas.size());
			ASSERT_EQ(tp.last.domains, want_domains);
			ruk_list_del(&got->chain);
		}
		if (!marked.nodes.empty()) {
			ASSERT_NE(dump(*t), clean);
			topo_cleanup_nodes(&t->topo, &marked.head);
		}
		ASSERT_EQ(dump(*t), clean);

		// Chain evaluation by counting.
		o.replicas.assign(ch.nodes.begin(), ch.nodes.end());
		topo_chain_cost tc;
		topo_total_cost(&t->topo, &tp.p, ref, &ch.head, &tc);
		u32 eff = 0, cost = 0;
		for (topo_leaf *l : ch.nodes) {
			cost += l->node.tiers[l->tier].cost;
			eff += o.effective_cost(l, ref);
		}
		ASSERT_EQ(tc.cost, cost);
		ASSERT_EQ(tc.effective, eff);
		ASSERT_EQ(tc.replicas, (u32)ch.nodes.size());
		ASSERT_EQ(tc.domains, o.domains());
		ASSERT_EQ(dump(*t), clean);

		const auto extra = pick(rng, *t, 1, used);
		topo_leaf *cand = extra.empty() ? nullptr : extra[0];
		for (topo_leaf *l : other.nodes)
			o.replicas.push_back(l);
		if (cand)
			o.replicas.push_back(cand);
		ASSERT_EQ(topo_domains_count(&t->topo, &tp.p, &ch.head,
					     other.nodes.empty() ? nullptr : &other.head, cand),
			  o.domains());
		ASSERT_EQ(dump(*t), clean);
	}
}

// Cheapest total over `n` nodes in pairwise distinct level-L domains.
u32 exhaustive_min(tree &t, const topo_alloc_params &p, const topo_node *ref, size_t n)
{
	std::vector<size_t> cand;
	for (size_t i = 0; i < t.leaves.size(); i++)
		if (t.state[i].avail && (p.tier < 0 || t.leaves[i]->tier == (u32)p.tier))
			cand.push_back(i);
	u32 best = ~0u;
	std::vector<size_t> pickd;
	auto rec = [&](auto &self, size_t from, u32 sum) -> void {
		if (pickd.size() == n) {
			best = std::min(best, sum);
			return;
		}
		for (size_t k = from; k < cand.size(); k++) {
			const topo_leaf *l = t.leaves[cand[k]].get();
			const topo_node *d = ancestor_at(&l->node, p.sep_level);
			bool clash = false;
			for (size_t j : pickd)
				clash |= ancestor_at(&t.leaves[j]->node, p.sep_level) == d;
			if (clash)
				continue;
			pickd.push_back(cand[k]);
			self(self, k + 1,
			     sum + t.state[cand[k]].cost + p.tier_cost[l->tier] +
				     p.dist_cost[lca_level(&l->node, ref) + 1]);
			pickd.pop_back();
		}
	};
	rec(rec, 0, 0);
	return best;
}

TEST(TopoAlloc, GreedyMatchesExhaustiveSearch)
{
	std::mt19937 rng(23);
	const u32 dist[5] = {40, 30, 20, 10, 0};
	const u32 tier_cost[kTiers] = {0, 3, 6, 9};
	for (int round = 0; round < 150; round++) {
		const u32 levels = 3 + rng() % 3;
		auto t = random_tree(rng, levels, 1 + rng() % 5, 1 + rng() % 12, true);
		random_costs(rng, *t, 20);
		test_params tp{{(s32)(rng() % levels), kBigPenalty, dist + (5 - levels),
				(int)(rng() % 5) - 1, tier_cost, recording_alloc_cb, nullptr}};
		tp.refuse_from = kBigPenalty;
		topo_node *ref = random_ref(rng, *t);
		const u32 domains = topo_avail_domains(&t->topo, tp.p.tier, (u32)tp.p.sep_level);
		const auto clean = dump(*t);
		for (u32 r = 1; r <= 3; r++) {
			SCOPED_TRACE(testing::Message() << "round " << round << " R " << r);
			chain multi, single;
			const u32 n = topo_alloc_multiple(&t->topo, &tp.p, ref, r, &multi.head);
			ASSERT_EQ(n, std::min(r, domains));
			multi.nodes = multi.order();
			std::set<const topo_node *> seen;
			for (topo_leaf *l : multi.nodes)
				ASSERT_TRUE(seen.insert(ancestor_at(&l->node, tp.p.sep_level)).second);
			topo_chain_cost tc;
			topo_total_cost(&t->topo, &tp.p, ref, &multi.head, &tc);
			if (n) {
				ASSERT_EQ(tc.effective, exhaustive_min(*t, tp.p, ref, n));
			}
			ASSERT_EQ(dump(*t), clean);
			multi.clear(); // a node is in one chain at a time

			u32 n2 = 0;
			while (n2 < r && topo_alloc_single(&t->topo, &tp.p, ref, &single.head, nullptr))
				n2++;
			topo_chain_cost tc2;
			topo_total_cost(&t->topo, &tp.p, ref, &single.head, &tc2);
			ASSERT_EQ(n2, n);
			ASSERT_EQ(tc2.effective, tc.effective);
			ASSERT_EQ(dump(*t), clean);
		}
	}
}

// A fixed tree of five levels: hosts 0 and 1 share domain {0,0,0}, host 2 is
// in {0,0,1}, host 3 in {0,1,0}, host 4 in {1,0,0}. Node i sits on host i
// in tier 0.
struct fixed_tree {
	tree t{5};
	topo_leaf *n[5];
	const u32 dist[5] = {400, 300, 200, 100, 0};
	const u32 tier_cost[kTiers] = {7, 0, 0, 0};
	fixed_tree(std::vector<u32> costs = {50, 40, 30, 20, 10})
	{
		const std::vector<u32> paths[] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
		for (auto &p : paths)
			t.add_host(p);
		for (u32 i = 0; i < 5; i++) {
			n[i] = t.add_leaf(t.hosts[i], 0);
			t.upd(i, costs[i], 1);
		}
	}
	topo_node *host(u32 i) { return &t.hosts[i]->node; }
};

struct refuse_params {
	topo_alloc_params p;
	topo_leaf *refuse = nullptr; // nullptr: refuse every node
	u32 seen = 0;                // calls for `refuse`
	u32 calls = 0;
};

int refusing_chain_cb(topo_allocator *, topo_alloc_params *params, topo_leaf *node, topo_leaf *,
		      topo_leaf *)
{
	auto *rp = reinterpret_cast<refuse_params *>(params);
	rp->calls++;
	if (rp->refuse && node != rp->refuse)
		return 1;
	rp->seen++;
	return 0;
}

int refusing_alloc_cb(topo_allocator *, topo_alloc_params *params, topo_leaf *,
		      const topo_alloc_info *)
{
	reinterpret_cast<refuse_params *>(params)->calls++;
	return 0;
}

TEST(TopoChain, ExtendChainByDistance)
{
	fixed_tree f;
	chain c;
	struct step {
		u32 node;
		std::vector<u32> order;
	};
	// Reference host 0: each node goes before the first element farther from
	// its predecessor than the new node is.
	const step steps[] = {
		{0, {0}}, {4, {0, 4}}, {1, {0, 1, 4}}, {3, {0, 1, 3, 4}}, {2, {0, 1, 2, 3, 4}},
	};
	for (const auto &s : steps) {
		topo_extend_chain(f.host(0), &c.head, f.n[s.node]);
		std::vector<topo_leaf *> want;
		for (u32 i : s.order)
			want.push_back(f.n[i]);
		ASSERT_EQ(c.order(), want) << "after node " << s.node;
	}
}

TEST(TopoChain, Rules)
{
	// Distance example: from host 0 node 0 costs its cost + tier cost, node
	// 1 on a sibling host 100 more, node 4 only shares the root.
	{
		fixed_tree f;
		test_params tp{{0, 0, f.dist, 0, f.tier_cost, recording_alloc_cb, nullptr}};
		for (u32 i : {0u, 1u, 4u}) {
			chain c;
			c.push(f.n[i]);
			topo_chain_cost tc;
			topo_total_cost(&f.t.topo, &tp.p, f.host(0), &c.head, &tc);
			const u32 extra[] = {0, 100, 0, 0, 400};
			EXPECT_EQ(tc.effective, f.t.state[i].cost + 7 + extra[i]) << "node " << i;
			EXPECT_EQ(tc.cost, f.t.state[i].cost);
		}
	}
	// topo_alloc_singe_at: without `at` the node goes to the front, where
	// insertion by distance would have put it second; with `at` it goes
	// right after `at`, and distances are measured from `at`'s host.
	{
		fixed_tree f({50, 60, 500, 500, 10});
		test_params tp{{0, 0, f.dist, 0, f.tier_cost, nullptr, nullptr}};
		chain c;
		c.push(f.n[1]);
		c.push(f.n[3]);
		topo_leaf *got = topo_alloc_singe_at(&f.t.topo, &tp.p, f.host(1), nullptr, &c.head,
						     nullptr);
		ASSERT_EQ(got, f.n[0]);
		ASSERT_EQ(c.order(), (std::vector<topo_leaf *>{f.n[0], f.n[1], f.n[3]}));
		c.clear();
		c.push(f.n[1]);
		c.push(f.n[3]);
		ASSERT_EQ(topo_alloc_single(&f.t.topo, &tp.p, f.host(1), &c.head, nullptr), f.n[0]);
		ASSERT_EQ(c.order(), (std::vector<topo_leaf *>{f.n[1], f.n[0], f.n[3]}));

		c.clear();
		c.push(f.n[3]);
		c.push(f.n[2]);
		// From host 3, node 0 costs 7 + 300 + 50 and node 4 7 + 400 + 10;
		// from the reference host 4, node 4 would win.
		got = topo_alloc_singe_at(&f.t.topo, &tp.p, f.host(4), f.n[3], &c.head, nullptr);
		ASSERT_EQ(got, f.n[0]);
		ASSERT_EQ(c.order(), (std::vector<topo_leaf *>{f.n[3], f.n[0], f.n[2]}));
	}
	// A chain callback that refuses everything: nothing placed, every node
	// tried once, the tree unchanged. One that refuses a single node: that
	// node is tried once and excluded for the rest of the request.
	{
		fixed_tree f;
		const auto clean = dump(f.t);
		refuse_params rp{{0, 0, f.dist, -1, f.tier_cost, nullptr, refusing_chain_cb}};
		chain c;
		ASSERT_EQ(topo_alloc_multiple(&f.t.topo, &rp.p, f.host(0), 3, &c.head), 0u);
		ASSERT_EQ(rp.calls, 5u);
		ASSERT_EQ(dump(f.t), clean);
		for (auto *l : f.n)
			ASSERT_EQ(l->chain.next, &l->chain);

		rp.refuse = f.n[0];
		rp.calls = rp.seen = 0;
		ASSERT_EQ(topo_alloc_multiple(&f.t.topo, &rp.p, f.host(0), 4, &c.head), 4u);
		ASSERT_EQ(rp.seen, 1u);
		for (topo_leaf *l : c.order())
			ASSERT_NE(l, f.n[0]);
		ASSERT_EQ(dump(f.t), clean);
	}
	// An allocation callback that refuses ends the call at once.
	{
		fixed_tree f;
		refuse_params rp{{0, 0, f.dist, -1, f.tier_cost, refusing_alloc_cb, nullptr}};
		chain c;
		ASSERT_EQ(topo_alloc_single(&f.t.topo, &rp.p, f.host(0), &c.head, nullptr), nullptr);
		ASSERT_EQ(rp.calls, 1u);
		ASSERT_TRUE(ruk_list_empty(&c.head));
	}
}

// Effective-cost sums across rounds in which the chosen node's cost rises:
// with the same reference the sum cannot fall; with a new reference it may,
// by at most n x (distance cost[0] - distance cost[4]).
TEST(TopoChain, EffectiveSumBounds)
{
	fixed_tree f({100, 900, 900, 900, 200});
	test_params tp{{0, kBigPenalty, f.dist, 0, f.tier_cost, nullptr, nullptr}};
	const u32 spread = f.dist[0] - f.dist[4];
	auto round = [&](u32 ref, u32 raise) {
		chain c;
		EXPECT_EQ(topo_alloc_multiple(&f.t.topo, &tp.p, f.host(ref), 1, &c.head), 1u);
		topo_chain_cost tc;
		topo_total_cost(&f.t.topo, &tp.p, f.host(ref), &c.head, &tc);
		topo_leaf *l = c.order()[0];
		const size_t i = f.t.index_of(l);
		f.t.upd(i, f.t.state[i].cost + raise, 1);
		return tc.effective;
	};
	const u32 far = round(4, 50);   // node 4 at 200 + 7
	const u32 near = round(0, 50);  // node 0 at 100 + 7: fell
	const u32 again = round(0, 50); // node 0 at 150 + 7
	EXPECT_LT(near, far);
	EXPECT_GE(near + spread, far);
	EXPECT_GE(again, near);
}

} // namespace
