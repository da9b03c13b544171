// placement-bench [--quick]: the replica allocator against a brute-force
// scan making the same decisions, topo_upd_node throughput, and the usable-
// space table against 64 single calls. Prints figures; judges no speed, but
// exits non-zero when the two sides of a comparison disagree.
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "effective_space.h"
#include "ruk_bench.h"
#include "topo_allocator_mt.h"

namespace {

// Three location levels, then hosts, then storage nodes, which matches the 3-id paths built below.
constexpr u32 kLevels = 5;
constexpr u32 kTiers = 4;
constexpr u32 kReplicas = 3;
// The separation level is the third location level, so a separation domain is one (a, b, c)
// triple, which is what bench_node::domain indexes.
constexpr s32 kSepLevel = 2;
// 2^20 is more than any unpenalised cost, which is at most 0xFFFF + 400. refuse_penalised
// therefore refuses a candidate only once every domain holds a replica; at that point the
// brute-force scan also stops.
constexpr u32 kPenalty = 0x100000;
// Indexed by distance(): 0 when only the root is common costs 400; 3 for another host in the same
// (a, b, c) costs 100; 4 for the same host costs 0.
constexpr u32 kDist[kLevels] = {400, 300, 200, 100, 0};
// All tier costs are 0, and the tier parameter is -1, so tiers never change a decision.
constexpr u32 kTierCost[kTiers] = {0, 0, 0, 0};

struct bench_node {
	topo_leaf leaf;
	// Drawn from 0 to 0xFFFF.
	u32 cost;
	u32 tier;
	u32 host;   // index into hosts
	u32 domain; // index of the separation-level domain
};

struct bench_tree {
	topo_allocator topo;
	std::vector<topo_host *> hosts;
	// Flat storage: host h's path is at entries 3h to 3h + 2.
	std::vector<u32> host_path; // 3 location ids per host
	std::unique_ptr<bench_node[]> nodes;
	u32 nr_nodes = 0;

	bench_tree(std::mt19937 &rng, u32 a_n, u32 b_n, u32 c_n, u32 hosts_per, u32 nodes_per)
	{
		topo_allocator_init(&topo, kLevels);
		for (u32 a = 0; a < a_n; a++)
			for (u32 b = 0; b < b_n; b++)
				for (u32 c = 0; c < c_n; c++)
					for (u32 h = 0; h < hosts_per; h++) {
						const u32 path[3] = {a, b, c};
						// A host's id is its index, so hosts[i] has id i.
						hosts.push_back(topo_alloc_host(&topo, hosts.size(), path, 3));
						host_path.insert(host_path.end(), path, path + 3);
					}
		nr_nodes = (u32)hosts.size() * nodes_per;
		nodes = std::make_unique<bench_node[]>(nr_nodes);
		for (u32 i = 0; i < nr_nodes; i++) {
			bench_node &n = nodes[i];
			// Each host gets nodes_per consecutive nodes. With hosts_per 2, hosts 0 and 1 form
			// domain 0, hosts 2 and 3 form domain 1.
			n.host = i / nodes_per;
			n.domain = n.host / hosts_per;
			n.tier = rng() % kTiers;
			n.cost = rng() % 0x10000;
			topo_add_node(hosts[n.host], &n.leaf, n.tier);
			// Every node starts available, with its random cost.
			topo_upd_node(&topo, &n.leaf, n.cost, 1);
		}
	}
	~bench_tree() { topo_allocator_fini(&topo); }

	// The distance index of node `n` from host `h`, from the paths alone.
	u32 distance(const bench_node &n, u32 h) const
	{
		if (n.host == h)
			return 4;
		const u32 *a = &host_path[n.host * 3], *b = &host_path[h * 3];
		u32 d = 0;
		// Counts the leading path ids the two hosts share: 0 when a differs, 3 when the whole (a,
		// b, c) matches.
		while (d < 3 && a[d] == b[d])
			d++;
		return d;
	}
};

int refuse_penalised(topo_allocator *, topo_alloc_params *, topo_leaf *, const topo_alloc_info *info)
{
	// A nonzero result accepts the candidate; a candidate carries a penalty only when a replica
	// already sits in its domain.
	return info->cost < kPenalty;
}

// The same decision as the allocator: R times the cheapest available node
// outside the separation-level domains used so far.
u32 brute_force_sum(const bench_tree &t, u32 ref, std::vector<u32> &used)
{
	used.clear();
	u32 sum = 0;
	for (u32 r = 0; r < kReplicas; r++) {
		// ~0u marks that nothing has been found yet; if every domain is used, the scan stops early
		// with the sum so far.
		u32 best = ~0u, best_dom = ~0u;
		for (u32 i = 0; i < t.nr_nodes; i++) {
			const bench_node &n = t.nodes[i];
			bool clash = false;
			for (u32 d : used)
				clash |= d == n.domain;
			if (clash)
				continue;
			// The same sum the allocator side adds up. For example, a node of cost 500 on another
			// host in the reference's domain gives 0 + 100 + 500 = 600. Only sums are compared, so
			// ties broken differently still agree.
			const u32 v = kTierCost[n.tier] + kDist[t.distance(n, ref)] + n.cost;
			if (v < best) {
				best = v;
				best_dom = n.domain;
			}
		}
		if (best_dom == ~0u)
			break;
		used.push_back(best_dom);
		sum += best;
	}
	return sum;
}

struct alloc_side {
	bench_tree &t;
	// In order: separation level, penalty, distance costs, tier -1 (any), tier costs,
	// refuse_penalised, and no chain callback.
	topo_alloc_params p{kSepLevel, kPenalty, kDist, -1, kTierCost, refuse_penalised, nullptr};
	ruk_list_head chain;
	explicit alloc_side(bench_tree &tree) : t(tree) { ruk_list_init(&chain); }

	u32 sum(u32 ref)
	{
		// The count placed is not checked; the sum over the chain carries any difference.
		topo_alloc_multiple(&t.topo, &p, &t.hosts[ref]->node, kReplicas, &chain);
		u32 s = 0;
		while (!ruk_list_empty(&chain)) {
			// The chain links the nodes' leaf.chain fields, so container_of leads back to
			// bench_node. Each node is unlinked once counted, which leaves the chain empty for the
			// next call.
			const auto *n = ruk_container_of(chain.next, bench_node, leaf.chain);
			s += kTierCost[n->tier] + kDist[t.distance(*n, ref)] + n->cost;
			ruk_list_del(chain.next);
		}
		return s;
	}
};

bool bench_alloc(bench_tree &t, std::mt19937 &rng, u32 decisions)
{
	std::vector<u32> refs(decisions), expected(decisions);
	std::vector<u32> used;
	for (u32 i = 0; i < decisions; i++) {
		// The references and their expected sums are fixed before timing, so both timed sides are
		// checked against the same numbers.
		refs[i] = rng() % t.hosts.size();
		expected[i] = brute_force_sum(t, refs[i], used);
	}
	alloc_side a(t);
	bool ok = true;
	// One operation is one decision of R placements.
	ruk::bench::compare(
		"topo_alloc_multiple vs brute-force scan", decisions,
		[&](std::uint64_t i) {
			// The index wraps with i modulo decisions whenever compare runs more operations than
			// there are decisions.
			const u32 k = (u32)(i % decisions);
			ok &= a.sum(refs[k]) == expected[k];
		},
		[&](std::uint64_t i) {
			const u32 k = (u32)(i % decisions);
			ok &= brute_force_sum(t, refs[k], used) == expected[k];
		});

	const auto start = std::chrono::steady_clock::now();
	u32 rounds = 0;
	// At least one full round runs, and rounds repeat until 200 ms have passed.
	do {
		for (u32 i = 0; i < decisions; i++)
			ok &= a.sum(refs[i]) == expected[i];
		rounds++;
	} while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200));
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	// For example, 10 rounds of 200 decisions with 3 replicas in 0.2 s give 30000 placements/s.
	printf("topo_alloc_multiple: %.0f placements/s (%u nodes, R=%u)\n",
	       (double)rounds * decisions * kReplicas / secs, t.nr_nodes, kReplicas);
	if (!ok)
		fprintf(stderr, "topo_alloc_multiple and the brute-force scan disagree\n");
	return ok;
}

void bench_updates(bench_tree &t, std::mt19937 &rng, u32 updates)
{
	const auto start = std::chrono::steady_clock::now();
	for (u32 i = 0; i < updates; i++) {
		bench_node &n = t.nodes[rng() % t.nr_nodes];
		const bool avail = n.leaf.node.tiers[n.tier].avail != 0;
		// About one in four updates of an available node makes it unavailable; every other update
		// sets a new cost and makes the node available.
		if (avail && rng() % 4 == 0)
			topo_upd_node(&t.topo, &n.leaf, 0, 0);
		else
			topo_upd_node(&t.topo, &n.leaf, rng() % 0x10000, 1);
	}
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	printf("topo_upd_node: %.0f updates/s (%u nodes)\n", updates / secs, t.nr_nodes);
}

struct space_rec {
	ruk_list_head link;
	// The 32 bytes of scratch after the 16-byte link that effective_space.h requires the record to
	// have.
	u8 scratch[32];
	u64 capacity;
};

bool bench_space(std::mt19937 &rng, u32 n)
{
	std::vector<space_rec> recs(n);
	ruk_list_head head;
	ruk_list_init(&head);
	for (auto &r : recs) {
		// Capacities stay below 2^30, so even 10000 of them total far below 2^64.
		r.capacity = rng() % (1u << 30);
		ruk_list_add_tail(&r.link, &head);
	}
	constexpr u32 off = offsetof(space_rec, capacity);
	u64 table[CL_EFFECTIVE_SPACE_MAX_R], single[CL_EFFECTIVE_SPACE_MAX_R];
	ruk::bench::compare(
		"usable-space table vs 64 single calls", 1,
		[&] { cl_get_effective_space_table(&head, off, table); },
		[&] {
			// Each r is used with min_domains = r, matching the table's definition; with at least
			// 64 records, every entry is nonzero-defined.
			for (u32 r = 1; r <= CL_EFFECTIVE_SPACE_MAX_R; r++)
				single[r - 1] = cl_get_effective_space(&head, off, r, r);
		});
	// Compares all 64 entries of both sides.
	if (memcmp(table, single, sizeof(table))) {
		fprintf(stderr, "usable-space table and single calls disagree\n");
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	// Bad arguments exit with 2, apart from the 1 that reports a disagreement.
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	const bool quick = ruk::bench::config().quick;
	// The fixed seed gives the same tree, costs and references on every run.
	std::mt19937 rng(1);
	// 4 x 5 x 5 location domains, 2 hosts each, 50 nodes per host.
	bench_tree t(rng, quick ? 2 : 4, quick ? 2 : 5, 5, 2, quick ? 10 : 50);
	// In quick mode the tree has 2 x 2 x 5 domains and 40 hosts with 400 nodes; the full tree has
	// 200 hosts with 10000 nodes.
	bool ok = bench_alloc(t, rng, quick ? 20 : 200);
	bench_updates(t, rng, quick ? 10000 : 1000000);
	ok &= bench_space(rng, quick ? 1000 : 10000);
	// The update figures are only printed, so only the allocation and space comparisons decide the
	// exit status.
	return ok ? 0 : 1;
}
