// Extent maps against the standard containers and plain copies: a range
// lookup in an extent tree against std::map::upper_bound plus one step back;
// the search inside one 4096-byte leaf (bisection, interpolation on evenly
// spread extents, the u32 index) against std::upper_bound over the record
// ends; the B-tree import against copying the same records into blocks; the
// merge iterator over two trees against std::merge of two sorted vectors;
// and a block-cache hit against std::unordered_map::find.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include <unordered_map>

#include "ext_btree.h"
#include "ext_btree_int.h"
#include "ext_merge.h"
#include "ext_tree.h"
#include "mem_blk_store.h"
#include "ruk_bench.h"
#include "ruk_cache.h"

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

constexpr u32 kBlockSize = 4096;
constexpr u32 kXdata16 = 16;
constexpr u32 kRec16 = sizeof(ext_extent) + kXdata16;

// Blocks for a build that never waits: a pool reused by every run, ids by
// position, nothing freed on put.
struct pool_store {
	std::vector<std::unique_ptr<u64[]>> blocks;
	size_t used = 0;

	static pool_store *of(ext_btree *t) { return static_cast<pool_store *>(t->user); }
	static ext_btree_blk *new_blk(ext_btree *t, u32 is_leaf)
	{
		pool_store *s = of(t);
		if (s->used == s->blocks.size())
			s->blocks.emplace_back(new u64[kBlockSize / 8]());
		auto *b = reinterpret_cast<ext_btree_blk *>(s->blocks[s->used++].get());
		b->size = kBlockSize;
		b->rec_size = ext_btree_rec_size(is_leaf, t->xdata_size);
		b->capacity = (kBlockSize - EXT_BTREE_HDR_SIZE) / b->rec_size;
		return b;
	}
	static int save_blk(ext_btree *, ext_btree_blk *b, ruk_async *)
	{
		b->id = reinterpret_cast<u64>(b);
		return 0;
	}
	static void put_blk(ext_btree *, ext_btree_blk *) {}
};
const ext_btree_cb pool_cb = {pool_store::new_blk, pool_store::save_blk, pool_store::put_blk, nullptr};

// A source over packed records.
struct array_src {
	ext_src_ops ops;
	const u8 *recs;
	size_t n, i;

	static array_src *of(ext_src_ops *s) { return reinterpret_cast<array_src *>(s); }
	static int start(ext_src_ops *s, ruk_async *)
	{
		s->state = of(s)->n ? EXT_SRC_POSITIONED : EXT_SRC_DONE;
		return 0;
	}
	static const ext_extent *get(ext_src_ops *s, ruk_async *)
	{
		return reinterpret_cast<const ext_extent *>(of(s)->recs + of(s)->i * kRec16);
	}
	static void next(ext_src_ops *s)
	{
		if (++of(s)->i == of(s)->n)
			s->state = EXT_SRC_DONE;
	}
};

// Sorted extents with 16 bytes of xdata, packed.
std::vector<u8> packed_extents(std::mt19937_64 &rng, u32 n)
{
	std::vector<u8> v(size_t(n) * kRec16);
	u64 off = 0;
	for (u32 i = 0; i < n; i++) {
		auto *e = reinterpret_cast<ext_extent *>(&v[size_t(i) * kRec16]);
		e->offset = off;
		e->length = 1 + rng() % 4096;
		memcpy(e->xdata, &i, sizeof i);
		off += e->length + rng() % 64;
	}
	return v;
}

void import(std::mt19937_64 &rng, u32 n)
{
	const std::vector<u8> recs = packed_extents(rng, n);
	pool_store store;
	ext_btree tree;
	tree.user = &store;
	const u32 per_leaf = (kBlockSize - EXT_BTREE_HDR_SIZE) / ext_btree_rec_size(1, kXdata16);
	std::vector<std::unique_ptr<u8[]>> copies;
	for (u32 i = 0; i < n; i += per_leaf)
		copies.emplace_back(new u8[kBlockSize]());
	ruk::bench::compare(
		"import", 1,
		[&] {
			store.used = 0;
			ext_btree_init(&tree, EXT_BTREE_NO_BLK, kXdata16, &pool_cb);
			array_src src = {{EXT_SRC_NEW, array_src::start, array_src::get, array_src::next}, recs.data(), n, 0};
			ext_btree_imp_cursor imp = {};
			imp.tree = &tree;
			imp.src = &src.ops;
			if (ext_btree_import(&imp, nullptr) != 0)
				abort();
			return tree.root;
		},
		[&] {
			for (u32 i = 0, b = 0; i < n; i += per_leaf, b++)
				memcpy(copies[b].get() + EXT_BTREE_HDR_SIZE, &recs[size_t(i) * kRec16],
				       size_t(std::min(per_leaf, n - i)) * kRec16);
			return copies[0][EXT_BTREE_HDR_SIZE];
		});
}

ext_node *node_alloc16(ext_tree *, const ext_extent *ext, uintptr_t)
{
	auto *n = static_cast<ext_node *>(malloc(sizeof(ext_node) + kXdata16));
	memcpy(&n->ext, ext, kRec16);
	return n;
}

const ext_tree_cb tree16_cb = {node_alloc16, ext_tree_trim, ext_tree_split, bench_del};

struct flat_extent {
	u64 offset, length;
	u8 xdata[kXdata16];
	bool operator<(const flat_extent &o) const { return offset < o.offset; }
};

void merge_iter(std::mt19937_64 &rng, u32 n)
{
	ext_tree trees[2];
	std::vector<flat_extent> flat[2];
	for (int t = 0; t < 2; t++) {
		ext_tree_init(&trees[t], &tree16_cb);
		const std::vector<u8> recs = packed_extents(rng, n);
		for (u32 i = 0; i < n; i++) {
			const auto *e = reinterpret_cast<const ext_extent *>(&recs[size_t(i) * kRec16]);
			ext_tree_add_new_ex(&trees[t], e, 0);
			flat_extent f{e->offset, e->length, {}};
			memcpy(f.xdata, e->xdata, kXdata16);
			flat[t].push_back(f);
		}
	}
	std::vector<flat_extent> out(2 * size_t(n));
	ruk::bench::compare(
		"merge_iter", 1,
		[&] {
			ext_tree_iter newer, older;
			ext_tree_iter_init(&newer, &trees[0]);
			ext_tree_iter_init(&older, &trees[1]);
			extent_merge_iter m;
			extent_merge_iter_init(&m, &newer.ops, &older.ops, kXdata16);
			u64 sum = 0;
			m.ops.start(&m.ops, nullptr);
			while (m.ops.state == EXT_SRC_POSITIONED) {
				const ext_extent *e = m.ops.get(&m.ops, nullptr);
				if (!e)
					break;
				sum += e->length;
				m.ops.next(&m.ops);
			}
			extent_merge_iter_fini(&m);
			return sum;
		},
		[&] {
			std::merge(flat[0].begin(), flat[0].end(), flat[1].begin(), flat[1].end(), out.begin());
			return out.back().length;
		});
	ext_tree_cleanup(&trees[0]);
	ext_tree_cleanup(&trees[1]);
}

u64 bench_file_id(gio_file *)
{
	return 0x5eed;
}

// Hits on resident blocks of one file, against a hash map of the same keys.
void cache_hit(std::mt19937_64 &rng)
{
	constexpr u32 n = 1024;
	ruk_cache cache;
	const ruk_cache_params params = {.blocks = 2 * n,
					 .block_limit = u64(4) * n * kBlockSize,
					 .buffer_limit = u64(4) * n * kBlockSize,
					 .cold_block_limit = u64(4) * n * kBlockSize,
					 .cold_buffer_limit = u64(4) * n * kBlockSize,
					 .readahead = 65536,
					 .large_readahead = 1 << 20};
	ruk_cache_init(&cache, &params);
	gio_file file = {};
	file.persistent_id = bench_file_id;
	ruk_async w = {};
	struct key_hash {
		size_t operator()(const std::pair<u64, u64> &k) const { return k.first * 0x9E3779B97F4A7C15ull ^ k.second; }
	};
	std::unordered_map<std::pair<u64, u64>, void *, key_hash> map;
	for (u32 i = 0; i < n; i++) {
		const u64 off = u64(i) * kBlockSize;
		void *data = ruk_cache_raw_buff_alloc(kBlockSize);
		memset(data, int(i), kBlockSize);
		ruk_cache_raw_buff_put(data, &cache, &file, kBlockSize, off);
		ruk_cache_blk *b = ruk_cache_get_blk(&cache, &file, kBlockSize, off, &w, nullptr, 0);
		if (!b)
			abort();
		map.emplace(std::make_pair(bench_file_id(&file), off), b->data);
	}
	std::vector<u64> probes(1 << 14);
	for (u64 &p : probes)
		p = (rng() % n) * kBlockSize;
	const size_t mask = probes.size() - 1;
	ruk::bench::compare(
		"cache_hit", 100000,
		[&](u64 i) { return ruk_cache_get_blk(&cache, &file, kBlockSize, probes[i & mask], &w, nullptr, 0); },
		[&](u64 i) { return map.find({bench_file_id(&file), probes[i & mask]})->second; });
	ruk_cache_fini(&cache);
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	std::mt19937_64 rng(42);
	tree_find(rng, ruk::bench::config().quick ? 100000 : 1000000);
	blk_search(rng);
	import(rng, ruk::bench::config().quick ? 100000 : 1000000);
	merge_iter(rng, ruk::bench::config().quick ? 50000 : 500000);
	cache_hit(rng);
	return 0;
}
