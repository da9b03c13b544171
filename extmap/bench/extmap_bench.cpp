// Extent lookups against the standard containers: a range lookup in an
// extent tree against std::map::upper_bound plus one step back, and the
// search inside one 4096-byte leaf (bisection, interpolation on evenly
// spread extents, the u32 index) against std::upper_bound over the record
// ends.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "ext_btree.h"
#include "ext_btree_int.h"
#include "ext_tree.h"
#include "mem_blk_store.h"
#include "ruk_bench.h"

namespace {

ext_node *bench_alloc(ext_tree *, const ext_extent *ext, uintptr_t)
{
	auto *n = static_cast<ext_node *>(malloc(sizeof(ext_node) + 8));
	memcpy(&n->ext, ext, sizeof(ext_extent) + 8);
	return n;
}

void bench_del(ext_tree *, ext_node *n)
{
	free(n);
}

const ext_tree_cb bench_cb = {bench_alloc, ext_tree_trim, ext_tree_split, bench_del};

struct map_value {
	u64 length;
	u64 xdata;
};

// Disjoint extents at random points, and lookups of random single bytes.
void tree_find(std::mt19937_64 &rng, u32 n)
{
	std::vector<u64> starts(n);
	for (u64 &s : starts)
		s = rng() >> 8;
	std::sort(starts.begin(), starts.end());
	starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

	ext_tree tree;
	ext_tree_init(&tree, &bench_cb);
	std::map<u64, map_value> map;
	alignas(8) u8 buf[sizeof(ext_extent) + 8] = {};
	auto *e = reinterpret_cast<ext_extent *>(buf);
	for (size_t i = 0; i < starts.size(); i++) {
		const u64 room = i + 1 < starts.size() ? starts[i + 1] - starts[i] : 1 << 20;
		e->offset = starts[i];
		e->length = 1 + rng() % room;
		memcpy(e->xdata, &i, 8);
		ext_tree_add_new_ex(&tree, e, 0);
		map.emplace(e->offset, map_value{e->length, i});
	}
	std::vector<u64> probes(1 << 16);
	for (u64 &p : probes)
		p = rng() >> 8;
	const size_t mask = probes.size() - 1;

	ruk::bench::compare(
		"tree_find", 100000,
		[&](u64 i) {
			const ext_range r = {probes[i & mask], 1};
			return ext_tree_find_range(&tree, &r);
		},
		[&](u64 i) -> const map_value * {
			const u64 p = probes[i & mask];
			auto it = map.upper_bound(p);
			if (it == map.begin())
				return nullptr;
			--it;
			return it->first + it->second.length > p ? &it->second : nullptr;
		});
	ext_tree_cleanup(&tree);
}

// One sealed 4096-byte leaf of evenly spread extents with 16 bytes of
// xdata (126 records), and the plain array of their ends.
void blk_search(std::mt19937_64 &rng)
{
	mem_blk_store store(mem_blk_store_params::for_block_size(4096, 16, 1));
	ext_btree tree;
	store.init_tree(&tree, EXT_BTREE_NO_BLK);
	ext_btree_blk *blk = ext_btree_alloc_blk(&tree, 1);
	std::vector<u64> ends;
	for (u32 i = 0; i < blk->capacity; i++) {
		auto *e = reinterpret_cast<ext_extent *>(ext_btree_blk_rec(blk, i));
		e->offset = 1000 * u64(i);
		e->length = 600;
		ends.push_back(e->offset + e->length);
	}
	blk->count = blk->capacity;
	blk->flags |= EXT_BTREE_SEALED;
	std::vector<u64> keys(1 << 12);
	for (u64 &k : keys)
		k = rng() % ends.back();
	const size_t mask = keys.size() - 1;

	auto plain = [&](u64 i) -> s32 {
		const u64 k = keys[i & mask];
		const size_t j = std::upper_bound(ends.begin(), ends.end(), k) - ends.begin();
		if (j == ends.size())
			return -1;
		return ext_btree_blk_extent(blk, u32(j))->offset <= k ? s32(j) : -1;
	};
	auto ours = [&](u64 i) {
		const ext_range r = {keys[i & mask], 1};
		return ext_btree_lookup_range(blk, &r);
	};
	ruk::bench::compare("blk_search bisection", 200000, ours, plain);
	ext_btree_blk_enable_ad_hoc_search(blk);
	ruk::bench::compare("blk_search ad hoc", 200000, ours, plain);
	blk->flags &= ~u32(EXT_BTREE_AD_HOC);
	ext_btree_blk_mk_index(blk);
	ruk::bench::compare("blk_search index", 200000, ours, plain);
	tree.cb->put_blk(&tree, blk);
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	std::mt19937_64 rng(42);
	tree_find(rng, ruk::bench::config().quick ? 100000 : 1000000);
	blk_search(rng);
	return 0;
}
