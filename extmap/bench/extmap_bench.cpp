// Extent maps against the standard containers and plain copies: a range
// lookup in an extent tree against std::map::upper_bound plus one step back;
// the search inside one 4096-byte leaf (bisection, interpolation on evenly
// spread extents, the u32 index) against std::upper_bound over the record
// ends; the B-tree import against copying the same records into blocks; the
// merge iterator over two trees against std::merge of two sorted vectors;
// a block-cache hit against std::unordered_map::find; and the LSM of extent
// B-trees on the in-memory file manager: a commit against journaling the
// same records on a bare journal, an open that replays a journal against
// the bare replay of that file, a lookup over a cached level against the
// same B-tree in memory, a merge into level 1 against the bare import of its
// extents (and, in a directory given with --dir, against writing as many
// bytes with pwrite and one fsync), and the compressed level-block save
// against a bare LZ4 compression and CRC of the block.
//
//	extmap_bench [--dir DIR] [--quick] [--rounds N] [NAME-FILTER]
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include <unordered_map>

#include "ext_btree.h"
#include "ext_btree_int.h"
#include "ext_lsm2_int.h"
#include "ext_merge.h"
#include "ext_tree.h"
#include "journal.h"
#include "lsm2_test_env.h"
#include "mem_blk_store.h"
#include "ruk/co_sync.h"
#include "ruk/crc.h"
#include "ruk/lz4t.h"
#include "ruk_bench.h"
#include "ruk_cache.h"
#include "test_process.h"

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

// Builds the empty `tree` from n packed records, without waiting.
void import_packed(ext_btree *tree, const std::vector<u8> &recs, u32 n)
{
	array_src src = {{EXT_SRC_NEW, array_src::start, array_src::get, array_src::next}, recs.data(), n, 0};
	ext_btree_imp_cursor imp = {};
	imp.tree = tree;
	imp.src = &src.ops;
	if (ext_btree_import(&imp, nullptr) != 0)
		abort();
	ext_btree_imp_cursor_fini(&imp);
}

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
			import_packed(&tree, recs, n);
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


// ---- the LSM of extent B-trees ----

// Extent records of domain 0 (xdata 16) as a commit journals them.
std::vector<u8> extent_records(const std::vector<u8> &packed)
{
	const size_t n = packed.size() / kRec16;
	std::vector<u8> recs(n * (LSM2_REC_HDR + kRec16));
	for (size_t i = 0; i < n; i++) {
		u8 *r = &recs[i * (LSM2_REC_HDR + kRec16)];
		r[0] = LSM2_REC_EXTENT;
		memcpy(r + LSM2_REC_HDR, &packed[i * kRec16], kRec16);
	}
	return recs;
}

void signal_rec(journal *, void *ev, u32, const void *, u32)
{
	ruk_co_event_signal(static_cast<ruk_co_event *>(ev));
}

// Adding 1000 extents and committing them, against journal_addv of the same
// records and journal_commit on a bare journal; both wait until durable.
void lsm2_commit(ruk_process *p, std::mt19937_64 &rng)
{
	constexpr u32 n = 1000;
	const std::vector<u8> packed = packed_extents(rng, n);
	const std::vector<u8> recs = extent_records(packed);
	lsm2_test_env env(p);
	lsm2_test_store s(env, lsm2_test_data_params({16, 16, 16, 16, 16, 16}));
	if (s.create() != EXT_LSM2_OPEN)
		abort();
	journal *j = journal_allocate(p);
	const char *bare = "bare.j";
	if (journal_create_co(env.real, bare, p) || journal_open(j, env.real, bare, 0, 0, nullptr))
		abort();
	ruk_co_event ev;
	ruk_co_event_init(&ev);
	ruk::bench::compare(
		"lsm2_commit", 4,
		[&] {
			for (u32 i = 0; i < n; i++)
				ext_lsm2_add(&s.lsm, 0, reinterpret_cast<const ext_extent *>(&packed[size_t(i) * kRec16]));
			s.commit();
			s.wait_acks(s.acks.size() + 1);
			return s.acks.size();
		},
		[&] {
			for (u32 i = 0; i < n; i++) {
				const journal_iovec iov = {&recs[size_t(i) * (LSM2_REC_HDR + kRec16)], LSM2_REC_HDR + kRec16};
				journal_addv(j, &iov, 1, nullptr, nullptr);
			}
			ruk_co_event_reset(&ev);
			journal_addv(j, nullptr, 0, signal_rec, &ev);
			journal_commit(j);
			ruk_co_event_wait(&ev);
			return journal_get_error(j);
		});
	journal_close(j, nullptr);
	journal_release(j);
}

void ignore_rec(journal *, void *, const void *, u32) {}

// Opening a store whose journal holds `n` extent records, against
// journal_replay of the same file with an empty callback.
void lsm2_replay(ruk_process *p, std::mt19937_64 &rng, u32 n)
{
	lsm2_test_env env(p);
	const ext_lsm2_data_params dp = lsm2_test_data_params({16, 16, 16, 16, 16, 16});
	{
		lsm2_test_store s(env, dp);
		if (s.create() != EXT_LSM2_OPEN)
			abort();
		const std::vector<u8> packed = packed_extents(rng, n);
		for (u32 i = 0; i < n; i++) {
			ext_lsm2_add(&s.lsm, 0, reinterpret_cast<const ext_extent *>(&packed[size_t(i) * kRec16]));
			if ((i + 1) % 10000 == 0 || i + 1 == n)
				s.commit();
		}
		s.wait_acks((n + 9999) / 10000);
		if (s.close() != EXT_LSM2_CLOSED)
			abort();
	}
	const lsm2_file_id jid = lsm2_file_id_journal(1);
	std::unique_ptr<lsm2_test_store> opened;
	ruk::bench::compare_prepared(
		"lsm2_replay", 1,
		[&](u64) {
			opened.reset();
			return true;
		},
		[&] {
			opened = std::make_unique<lsm2_test_store>(env, dp);
			return opened->open(EXT_LSM2_MODE_RO);
		},
		[&] {
			journal *j = journal_allocate(p);
			int r = journal_open(j, &env.mgr.gio, &jid, 1, 0, nullptr);
			r |= journal_replay(j, ignore_rec, nullptr, nullptr);
			r |= journal_close(j, nullptr);
			journal_release(j);
			return r;
		});
}

// A lookup of a random byte through a domain whose only data is a cached
// level 0 of `n` extents, against ext_btree_find_range on the same tree in
// memory.
void lsm2_lookup(ruk_process *p, std::mt19937_64 &rng, u32 n)
{
	const std::vector<u8> packed = packed_extents(rng, n);
	mem_blk_store store(mem_blk_store_params::for_block_size(kBlockSize, kXdata16, 1));
	ext_btree mem_tree;
	store.init_tree(&mem_tree, EXT_BTREE_NO_BLK);
	import_packed(&mem_tree, packed, n);

	// The same extents as level 0, stamped as the level writer stamps them,
	// with a cache that holds all of it.
	std::vector<test_extent> exts(n);
	for (u32 i = 0; i < n; i++) {
		const auto *e = reinterpret_cast<const ext_extent *>(&packed[size_t(i) * kRec16]);
		exts[i] = {e->offset, e->length, 1};
	}
	lsm2_level_builder b(kBlockSize, false);
	const u64 root = b.add_tree(exts, kXdata16);
	ruk_cache_params cp = lsm2_test_cache_params();
	cp.blocks = n / 64 + 1024;
	cp.block_limit = cp.buffer_limit = u64(b.image().size()) * 2 + (16 << 20);
	lsm2_test_env env(p, lsm2_backend::mem, cp);
	const ext_lsm2_data_params dp = lsm2_test_data_params({16, 16, 16, 16, 16, 16});
	{
		lsm2_test_store s(env, dp);
		if (s.create() != EXT_LSM2_OPEN || s.close() != EXT_LSM2_CLOSED)
			abort();
	}
	env.put_level(0, 0, 1, b.image(), root);
	lsm2_test_store s(env, dp);
	if (s.open(EXT_LSM2_MODE_RO) != EXT_LSM2_OPEN)
		abort();
	ext_mtree *m = &s.lsm.domains[0].committed;

	const u64 end = exts.back().offset + exts.back().length;
	std::vector<u64> keys(1 << 14);
	for (u64 &k : keys)
		k = rng() % end;
	const size_t mask = keys.size() - 1;
	struct co_ctx {
		ext_mtree_ctx ctx; // first: its waiter is the context's
		ruk_co_event ev;
	} c = {};
	ext_btree_cursor cursors[EXT_LSM2_MAX_LEVELS];
	c.ctx.cursors = cursors;
	c.ctx.waiter.callback = [](ruk_async *w, u32) { ruk_co_event_signal(&reinterpret_cast<co_ctx *>(w)->ev); };
	ruk_list_init(&c.ctx.waiter.link);
	ruk_co_event_init(&c.ev);
	auto find = [&](u64 i) {
		const ext_range r = {keys[i & mask], 1};
		ext_range out;
		c.ctx.generation = 0;
		return ext_mtree_find_range(m, &c.ctx, &r, &out);
	};
	// Every block the keys reach into the cache.
	for (u64 i = 0; i < keys.size(); i++) {
		while (!find(i) && c.ctx.waiter.state == RUK_ASYNC_PENDING) {
			ruk_co_event_wait(&c.ev);
			ruk_co_event_reset(&c.ev);
		}
		if (c.ctx.waiter.state != RUK_ASYNC_IDLE)
			abort();
	}
	ruk_async w;
	test_waiter_init(&w);
	ruk::bench::compare("lsm2_lookup", 100000, find, [&](u64 i) {
		const ext_range r = {keys[i & mask], 1};
		ext_btree_cursor cur = {};
		cur.tree = &mem_tree;
		ext_btree_find_range(&cur, &r, &w);
		return ext_btree_get(&cur, &w);
	});
	if (c.ctx.waiter.state != RUK_ASYNC_IDLE)
		abort();
}


// ---- merges ----

// Six domains whose level 0 holds n extents in all, level 1 empty; each
// round restores the files and opens the store, so that a merge into level
// 1 has the same work to do.
class merge_fixture {
public:
	merge_fixture(lsm2_test_env &env, std::mt19937_64 &rng, u32 n)
		: env_(env), dp_(lsm2_test_data_params({16, 16, 16, 16, 16, 16}))
	{
		{
			lsm2_test_store s(env, dp_);
			if (s.create() != EXT_LSM2_OPEN || s.close() != EXT_LSM2_CLOSED)
				abort();
		}
		for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
			const u32 per = n / EXT_LSM2_DOMAINS;
			packed_.push_back(packed_extents(rng, per));
			std::vector<test_extent> exts(per);
			for (u32 i = 0; i < per; i++) {
				const auto *e = reinterpret_cast<const ext_extent *>(&packed_[d][size_t(i) * kRec16]);
				exts[i] = {e->offset, e->length, u8(1 + i % 250)};
			}
			lsm2_level_builder b(kBlockSize, false);
			const u64 root = b.add_tree(exts, kXdata16);
			env.put_level(d, 0, 1, b.image(), root);
			bytes += b.image().size();
		}
		for (const std::string &name : env.names())
			files_.emplace_back(name, env.read_file(name));
	}

	// Restores the files and opens the store read-write.
	bool prepare()
	{
		store.reset();
		for (const std::string &name : env_.names())
			env_.remove_file(name);
		for (const auto &[name, bytes] : files_)
			env_.write_file(name, bytes);
		store = std::make_unique<lsm2_test_store>(env_, dp_);
		return store->open(EXT_LSM2_MODE_RW) == EXT_LSM2_OPEN;
	}

	u32 merge()
	{
		ext_lsm2_merge(&store->lsm, 1);
		store->wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
		if (store->lsm.status != EXT_LSM2_OPEN)
			abort();
		return store->lsm.status;
	}

	// The same extents imported into a block store in memory.
	u64 bare_import() const
	{
		mem_blk_store mem(mem_blk_store_params::for_block_size(kBlockSize, kXdata16, 1));
		u64 roots = 0;
		for (const std::vector<u8> &recs : packed_) {
			ext_btree tree;
			mem.init_tree(&tree, EXT_BTREE_NO_BLK);
			import_packed(&tree, recs, u32(recs.size() / kRec16));
			roots ^= tree.root;
		}
		return roots;
	}

	std::unique_ptr<lsm2_test_store> store;
	u64 bytes = 0; // of the level-0 files: what a merge writes again

private:
	lsm2_test_env &env_;
	ext_lsm2_data_params dp_;
	std::vector<std::vector<u8>> packed_;
	std::vector<std::pair<std::string, std::vector<u8>>> files_;
};

// A merge into level 1 of n extents over six domains on the in-memory
// manager, against ext_btree_import of the same extents into a block store
// in memory: the cost of files, buffers, cache and status around the build.
void lsm2_merge(ruk_process *p, std::mt19937_64 &rng, u32 n)
{
	ruk_cache_params cp = lsm2_test_cache_params();
	cp.blocks = 4096;
	lsm2_test_env env(p, lsm2_backend::mem, cp);
	merge_fixture f(env, rng, n);
	ruk::bench::compare_prepared(
		"lsm2_merge", 1, [&](u64) { return f.prepare(); }, [&] { return f.merge(); },
		[&] { return f.bare_import(); });
	f.store.reset();
}

// The same merge on the local manager in `dir`, against writing as many
// bytes there with pwrite in 512 KiB pieces and one fsync.
void lsm2_merge_disk(ruk_process *p, std::mt19937_64 &rng, u32 n, const char *dir)
{
	ruk_cache_params cp = lsm2_test_cache_params();
	cp.blocks = 4096;
	lsm2_test_env env(p, lsm2_backend::local, cp, dir);
	merge_fixture f(env, rng, n);
	const std::string path = env.dir + "bench-pwrite";
	std::vector<u8> piece(512 << 10, 0x5a);
	ruk::bench::compare_prepared(
		"lsm2_merge_disk", 1, [&](u64) { return f.prepare(); }, [&] { return f.merge(); },
		[&] {
			const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
			if (fd < 0)
				abort();
			for (u64 off = 0; off < f.bytes; off += piece.size())
				if (pwrite(fd, piece.data(), std::min<u64>(piece.size(), f.bytes - off), off) < 0)
					abort();
			const int r = fsync(fd);
			close(fd);
			return r;
		});
	f.store.reset();
	unlink(path.c_str());
}

// The compressed save of a 4096-byte leaf (stamp, LZ4 at acceleration 17
// straight into the write buffer, CRC) against a bare LZ4_compress_fast and
// ruk_crc32 of the same block.
void lsm2_compress(ruk_process *p, std::mt19937_64 &rng)
{
	lsm2_test_env env(p);
	lsm2_test_store s(env, lsm2_test_data_params({16, 16, 16, 16, 16, 16}, 3, kBlockSize, EXT_LSM2_DP_COMPRESS));
	if (s.create() != EXT_LSM2_OPEN)
		abort();
	ext_lsm2_merge_ctx *ctx = lsm2_merge_ctx(&s.lsm, 0);
	ctx->state = LSM2_MERGE_RUNNING;
	ctx->buf.capacity = 128 * kBlockSize;
	lsm2_merge_domain *md = &ctx->domains[0];
	md->active = 1;
	md->tree.user = &s.lsm.domains[0];
	ext_btree_init(&md->tree, EXT_BTREE_NO_BLK, kXdata16, &lsm2_merge_blk_compressed_cb);
	ext_btree_blk *leaf = md->tree.cb->new_blk(&md->tree, 1);
	const std::vector<u8> recs = packed_extents(rng, leaf->capacity);
	memcpy(leaf->records, recs.data(), recs.size());
	leaf->magic = EXT_BTREE_MAGIC;
	leaf->version = EXT_BTREE_VERSION;
	leaf->flags = EXT_BTREE_LEAF | EXT_BTREE_SEALED;
	leaf->count = leaf->capacity;
	const int body = int(kBlockSize - EXT_BTREE_HDR_SIZE);
	std::vector<char> out(size_t(LZ4_compressBound(body)));
	ruk::bench::compare(
		"lsm2_compress", 1000,
		[&] {
			md->tree.cb->save_blk(&md->tree, leaf, nullptr);
			const u32 used = ctx->buf.used;
			ctx->buf.used = ctx->buf.count = 0;
			return used;
		},
		[&] {
			const int n = LZ4_compress_fast(reinterpret_cast<const char *>(leaf) + EXT_BTREE_HDR_SIZE,
							out.data(), body, int(out.size()), 17);
			return ruk_crc32(leaf, kBlockSize) + u32(n);
		});
	md->tree.cb->put_blk(&md->tree, leaf);
	if (ctx->buf.data)
		ruk_cache_raw_buff_free(ctx->buf.data);
	memset(static_cast<void *>(ctx), 0, sizeof *ctx);
}

} // namespace

int main(int argc, char **argv)
{
	// --dir DIR is taken out before the common options are parsed.
	const char *dir = ".";
	std::vector<char *> args{argv[0]};
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--dir") && i + 1 < argc)
			dir = argv[++i];
		else
			args.push_back(argv[i]);
	}
	if (ruk::bench::parse_args(int(args.size()), args.data()))
		return 2;
	const char *filter = ruk::bench::config().filter;
	const bool disk = !filter || strstr("lsm2_merge_disk", filter);
	if (disk && (!ruk::bench::usable_dir("extmap_bench", dir) || !ruk::bench::print_fs_type("extmap_bench", dir)))
		return 2;
	std::mt19937_64 rng(42);
	tree_find(rng, ruk::bench::config().quick ? 100000 : 1000000);
	blk_search(rng);
	import(rng, ruk::bench::config().quick ? 100000 : 1000000);
	merge_iter(rng, ruk::bench::config().quick ? 50000 : 500000);
	cache_hit(rng);
	ruk_test::in_process([&](ruk_process *p) {
		const bool quick = ruk::bench::config().quick;
		lsm2_commit(p, rng);
		lsm2_replay(p, rng, quick ? 100000 : 1000000);
		lsm2_lookup(p, rng, quick ? 100000 : 1000000);
		lsm2_merge(p, rng, quick ? 60000 : 1000000);
		lsm2_compress(p, rng);
		if (disk)
			lsm2_merge_disk(p, rng, quick ? 60000 : 1000000, dir);
	});
	return 0;
}
