// Small random topology trees and brute-force views of them for the tests.
#pragma once

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "topo_allocator_mt.h"

namespace topo_test {

struct leaf_state {
	u32 cost = 0;
	u32 avail = 0;
};

// A tree owned by the test: hosts made by the default allocation, storage
// nodes in test-owned memory.
struct tree {
	topo_allocator topo;
	std::vector<topo_host *> hosts;
	std::vector<std::unique_ptr<topo_leaf>> leaves;
	std::vector<leaf_state> state; // what the test last set, per leaf

	explicit tree(u32 levels) { topo_allocator_init(&topo, levels); }
	~tree() { topo_allocator_fini(&topo); }
	tree(const tree &) = delete;
	tree &operator=(const tree &) = delete;

	topo_host *add_host(const std::vector<u32> &path)
	{
		hosts.push_back(topo_alloc_host(&topo, hosts.size(), path.data(), (u32)path.size()));
		return hosts.back();
	}
	topo_leaf *add_leaf(topo_host *h, u32 tier)
	{
		leaves.push_back(std::make_unique<topo_leaf>());
		state.emplace_back();
		topo_add_node(h, leaves.back().get(), tier);
		return leaves.back().get();
	}
	size_t index_of(const topo_leaf *l) const
	{
		for (size_t i = 0; i < leaves.size(); i++)
			if (leaves[i].get() == l)
				return i;
		return SIZE_MAX;
	}
	void upd(size_t i, u32 cost, u32 avail)
	{
		topo_upd_node(&topo, leaves[i].get(), cost, avail);
		state[i] = {cost, avail};
	}
	// Every element below the root, parents before children.
	std::vector<topo_node *> elements()
	{
		std::vector<topo_node *> out{&topo.root};
		for (size_t i = 0; i < out.size(); i++) {
			ruk_list_head *pos;
			ruk_list_for_each(pos, &out[i]->children)
				out.push_back(ruk_container_of(pos, topo_node, sibling));
		}
		return out;
	}
};

inline topo_leaf *leaf_of(topo_node *x)
{
	return ruk_container_of(x, topo_leaf, node);
}

inline topo_node *slot_owner(topo_tier_slot *s, u32 tier)
{
	return ruk_container_of(s - tier, topo_node, tiers);
}

// Children of `x` linked in its tier list, in list order.
inline std::vector<topo_node *> tier_list(topo_node *x, u32 tier)
{
	std::vector<topo_node *> out;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &x->tiers[tier].list)
		out.push_back(slot_owner(ruk_container_of(pos, topo_tier_slot, link), tier));
	return out;
}

inline bool is_below(const topo_node *n, const topo_node *x)
{
	for (; n; n = n->parent)
		if (n == x)
			return true;
	return false;
}

inline int lca_level(const topo_node *a, const topo_node *b)
{
	for (const topo_node *x = a; x; x = x->parent)
		if (is_below(b, x))
			return x->level;
	return -2;
}

inline const topo_node *ancestor_at(const topo_node *n, int level)
{
	for (; n; n = n->parent)
		if (n->level == level)
			return n;
	return nullptr;
}

// A random tree: hosts with full and short paths over location ids {0, 1},
// nodes spread over random hosts and tiers 0..3, all unavailable.
inline std::unique_ptr<tree> random_tree(std::mt19937 &rng, u32 levels, u32 nhosts, u32 nnodes,
					 bool full_paths)
{
	auto t = std::make_unique<tree>(levels);
	for (u32 h = 0; h < nhosts; h++) {
		const u32 depth = levels - 2;
		const u32 len = full_paths || depth == 0 ? depth : (u32)(rng() % (depth + 1));
		std::vector<u32> path(len);
		for (auto &p : path)
			p = rng() % 2;
		t->add_host(path);
	}
	for (u32 i = 0; i < nnodes; i++)
		t->add_leaf(t->hosts[rng() % nhosts], rng() % 4);
	return t;
}

// Everything a call may change, for before/after comparisons.
inline std::vector<u64> dump(tree &t)
{
	auto els = t.elements();
	std::map<const topo_node *, u64> idx;
	for (size_t i = 0; i < els.size(); i++)
		idx[els[i]] = i;
	std::vector<u64> d;
	for (topo_node *x : els) {
		d.insert(d.end(), {x->id, (u64)(s64)x->level, x->avail_tiers, x->replicas, x->domains,
				   x->load, x->marks});
		for (u32 s = 0; s < t.topo.tiers; s++) {
			const topo_tier_slot &ts = x->tiers[s];
			d.insert(d.end(), {ts.cost, ts.avail, ts.eff_cost, ts.allocatable,
					   ts.best ? idx[slot_owner(ts.best, s)] : ~0ull});
			for (topo_node *c : tier_list(x, s))
				d.push_back(idx[c]);
			d.push_back(~1ull);
		}
	}
	return d;
}

} // namespace topo_test
