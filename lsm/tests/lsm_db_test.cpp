// The database: configuration, the put rules, arenas, flush records and the
// hook, the sticky error, memory-tree-only mode, statistics; and the
// lookup cases that need a database in a given state.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_state_env.h"
#include "lsm_test_support.h"
#include "ruk/co.h"
#include "ruk/errors.h"
#include "ruk/co_sync.h"
#include "ruk/mem.h"

using namespace lsmtest;

namespace {

constexpr u32 PS = 4096;

// Sums 16-bit values for odd keys; a sum of 0 drops the item.
const lsm_merge_ops adder = {odd_keys_mergeable, add16<0>};

std::string u16s(u16 v) { return std::string(reinterpret_cast<char *>(&v), 2); }

struct env {
	fake_store store{PS};
	lsm_cache cache;
	lsm_db db;
	std::vector<std::vector<u8>> records;
	int hook_result = 0;

	explicit env(const lsm_merge_ops *ops = nullptr, lsm_options opt = lsm_default_options, bool read_only = false)
	{
		lsm_ops o = store.ops();
		if (read_only)
			o.write = nullptr;
		lsm_cache_init(&cache, &o, PS, 8 << 20);
		opt.l0_stall = 8;
		lsm_db_init(&db, &cache, ops, &opt);
	}
	~env()
	{
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
	}

	int put(u64 k, const std::string &v)
	{
		lsm_item it{{k, 0}, v.data(), u32(v.size())};
		return lsm_db_put_item(&db, &it);
	}

	// 1 and the value, 0, or an error, by an exact lookup folding versions.
	std::pair<int, std::string> get(u64 k)
	{
		lsm_iter it;
		lsm_iter_init(&it, &db);
		int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, k, 0, 0, 0);
		std::string v;
		if (rc == 1) {
			v.assign(static_cast<const char *>(it.item.val), it.item.len);
			if (db.mops.merge && odd_keys_mergeable(k, 0)) {
				int len = int(it.item.len);
				v.resize(2);
				while (lsm_iter_lookup_next_level(&it) == 1)
					len = add16<0>(k, 0, v.data(), len, it.item.val, it.item.len);
				v.resize(len < 0 ? 0 : len);
			}
		}
		lsm_iter_fini(&it);
		return {rc, v};
	}

	static inline env *hooked = nullptr;
	static int hook(lsm_db *, bufqueue *q)
	{
		env *e = hooked;
		std::vector<u8> rec(q->total);
		bufqueue_get_copy(q, rec.data(), u32(rec.size()));
		e->records.push_back(rec);
		return e->hook_result;
	}
};

TEST(LsmDb, DefaultConfiguration)
{
	run_in_loop([] {
		env e;
		EXPECT_EQ(e.db.batch_pages, 1024u);
		EXPECT_EQ(e.db.merge_output_pages, 2048u);
		EXPECT_EQ(e.db.read_ahead_pages, 31u);
		const u64 want[] = {0, 8192, 32768, 131072, 524288, 2097152, 8388608, 33554432, ~0ull};
		for (u32 k = 1; k < LSM_LEVELS; k++)
			EXPECT_EQ(e.db.level_budget[k], want[k]) << k;
		// A large read-ahead option is clamped to what a page read takes.
		lsm_options opt = lsm_default_options;
		opt.lookup_read_ahead_bytes = 1 << 20;
		env big(nullptr, opt);
		EXPECT_EQ(big.db.read_ahead_pages, 63u);
	});
}

TEST(LsmDb, PutRules)
{
	run_in_loop([] {
		env plain;
		ASSERT_EQ(plain.put(4, "long value"), 0);
		ASSERT_EQ(plain.put(4, "short"), 0);
		ASSERT_EQ(plain.put(6, "a"), 0);
		ASSERT_EQ(plain.put(6, "longer value"), 0);
		EXPECT_EQ(plain.get(4).second, "short");
		EXPECT_EQ(plain.get(6).second, "longer value");

		env m(&adder);
		ASSERT_EQ(m.put(5, u16s(3)), 0);
		ASSERT_EQ(m.put(5, u16s(4)), 0);
		EXPECT_EQ(m.get(5).second, u16s(7));
		// A fold to -1 removes the key from the memory tree.
		ASSERT_EQ(m.put(9, u16s(1)), 0);
		ASSERT_EQ(m.put(9, u16s(0xFFFF)), 0);
		EXPECT_EQ(m.get(9).first, 0);

		// One batch with a mergeable update and a plain replacement: each
		// key follows its own rule.
		ASSERT_EQ(m.put(8, "old"), 0);
		std::string a = u16s(10), b = "new even value";
		lsm_item batch[2] = {{{5, 0}, a.data(), 2}, {{8, 0}, b.data(), u32(b.size())}};
		u64 seq = 0;
		ASSERT_EQ(lsm_db_put_items(&m.db, batch, 2, &seq), 0);
		EXPECT_EQ(seq, 1u);
		EXPECT_EQ(m.get(8).second, b);
		EXPECT_EQ(m.get(5).second, u16s(17));
	});
}

TEST(LsmDb, FlushRecordsAndArenas)
{
	run_in_loop([] {
		lsm_options opt = lsm_default_options;
		opt.arena_bytes = 64 << 10;
		opt.l0_trigger = 8; // no merge among the flushes counted here
		env e(nullptr, opt);
		e.db.completion = env::hook;
		env::hooked = &e;
		EXPECT_EQ(lsm_db_flush(&e.db), 0); // empty: at once
		EXPECT_EQ(e.store.write_calls, 0u);

		// A batch costing more than the arena gets an arena of its cost.
		std::string v(1000, 'v');
		std::vector<lsm_item> items;
		for (u64 k = 0; k < 200; k++)
			items.push_back({{k, 0}, v.data(), u32(v.size())});
		ASSERT_EQ(lsm_db_put_items(&e.db, items.data(), u32(items.size()), nullptr), 0);
		EXPECT_EQ(e.db.active_size, 200u * ((1000 + 79) & ~15u));
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		EXPECT_EQ(e.db.spare_arena, nullptr); // freed after its flush
		EXPECT_EQ(e.db.active_size, opt.arena_bytes);

		for (int f = 0; f < 3; f++) {
			ASSERT_EQ(e.put(1000 + f, "x"), 0);
			ASSERT_EQ(lsm_db_flush(&e.db), 0);
		}
		ASSERT_EQ(e.records.size(), 4u);
		for (u64 i = 0; i < 4; i++) {
			const auto &r = e.records[i];
			ASSERT_GE(r.size(), 1u + 45 + 16 + 12);
			EXPECT_EQ(r[0], 3);
			EXPECT_EQ(ruk_load_le64(&r[1]), i + 1);
			EXPECT_EQ(ruk_load_le64(&r[9]), i + 1);
			u32 ni = ruk_load_le32(&r[17]);
			u32 ne = ruk_load_le32(&r[1 + 41 + 16 * ni]);
			EXPECT_EQ(r.size(), 1 + 45 + 16 * ni + 12 * ne);
		}
		EXPECT_EQ(e.db.seq, 4u);

		// Statistics and extents agree with the runs.
		lsm_db_stats st[LSM_LEVELS];
		lsm_db_get_stats(&e.db, st);
		EXPECT_EQ(st[0].runs, 4u);
		u64 pages = 0, total = 0;
		lsm_db_enum_extents(&e.db, [](u64, u32 n, lsm_run *, void *u) { *static_cast<u64 *>(u) += n; }, &pages);
		ruk_list_head *p;
		ruk_list_for_each(p, &e.db.l0) total += ruk_list_entry(p, lsm_run, link.list)->ext->total;
		EXPECT_EQ(pages, total);
		EXPECT_EQ(st[0].data + st[0].index + st[0].bloom, total);
		log_capture log;
		lsm_db_dump_stats(0, &e.db);
		EXPECT_NE(log.text().find("Level 0: 4 runs"), std::string::npos);

		// A failing hook becomes the sticky error.
		e.hook_result = -77;
		ASSERT_EQ(e.put(2000, "y"), 0);
		EXPECT_EQ(lsm_db_flush(&e.db), -77);
	});
}

// A writer that keeps putting items while another coroutine flushes. It
// stops on its own once the tree has flushed three generations past the
// one the flush was called in, so a flush that chased it would return only
// after it stopped; a flush bounded by its call returns while it still runs.
// The records handed out by then rebuild every item put before the call;
// with the writer gone, a flush leaves nothing in memory and the records
// rebuild the whole tree.
TEST(LsmDb, FlushCoversItemsPutBeforeIt)
{
	run_in_loop([] {
		fake_store store{STATE_PS};
		const lsm_options opt = flush_only_options();
		state_db live(store, opt, true);
		std::map<u64, std::string> before;
		for (u64 k = 0; k < 300; k++) {
			before[k] = value_of(k, 1, 1 + k % 90);
			lsm_item it{{k, 0}, before[k].data(), u32(before[k].size())};
			ASSERT_EQ(lsm_db_put_item(&live.db, &it), 0);
		}
		struct writer_state {
			lsm_db *db;
			u64 stop_seq;
			std::map<u64, std::string> put;
			bool flushed = false, done = false;
			int rc = 0;
			ruk_co_event finished{};
		} w{&live.db, live.db.next_seq + 3, {}};
		ruk_co_event_init(&w.finished);
		ruk_co_create(nullptr, [](void *a) {
			auto *w = static_cast<writer_state *>(a);
			for (u64 k = 1'000'000; !w->flushed && w->db->seq < w->stop_seq && w->rc == 0; k++) {
				std::string v = value_of(k, 2, 1 + k % 90);
				lsm_item it{{k, 0}, v.data(), u32(v.size())};
				w->rc = lsm_db_put_item(w->db, &it);
				w->put[k] = v;
				ruk_co_schedule();
			}
			w->done = true;
			ruk_co_event_signal(&w->finished);
		}, &w);
		while (w.put.size() < 20)
			ruk_co_schedule();
		for (const auto &kv : w.put)
			before.insert(kv);

		ASSERT_EQ(lsm_db_flush(&live.db), 0);
		EXPECT_FALSE(w.done) << "the flush waited for the writer to stop";
		const std::vector<record> at_return = live.records;
		w.flushed = true;
		if (!w.done)
			ruk_co_event_wait(&w.finished);
		ASSERT_EQ(w.rc, 0);
		{
			state_db replay(store, opt, false);
			for (const record &r : at_return)
				ASSERT_TRUE(replay.apply(r));
			for (const auto &[k, v] : before)
				ASSERT_EQ(replay.get(k), v) << k;
		}

		ASSERT_EQ(lsm_db_flush(&live.db), 0);
		EXPECT_TRUE(rb_empty_root(&live.db.active));
		EXPECT_FALSE(live.db.flush_running);
		for (const auto &kv : w.put)
			before.insert(kv);
		state_db replay(store, opt, false);
		for (const record &r : live.records)
			ASSERT_TRUE(replay.apply(r));
		EXPECT_EQ(replay.scan(), before);
	});
}

TEST(LsmDb, StickyErrorAndReadOnly)
{
	run_in_loop([] {
		lsm_options opt = lsm_default_options;
		opt.arena_bytes = 16 << 10;
		env e(nullptr, opt);
		ASSERT_EQ(e.put(1, "a"), 0);
		lsm_db_set_error(&e.db, -EIO);
		std::string v(100, 'z');
		int rc = 0;
		u64 k = 2;
		while ((rc = e.put(k, v)) == 0)
			k++;
		EXPECT_EQ(rc, -EIO);
		EXPECT_GT(k, 10u); // puts that fit went in
		EXPECT_EQ(e.get(k - 1).second, v);

		env ro(nullptr, lsm_default_options, true);
		EXPECT_EQ(lsm_db_flush(&ro.db), -RUK_ERR_ROFS);
		ASSERT_EQ(ro.put(3, "first"), 0);
		ASSERT_EQ(ro.put(3, "second"), 0);
		ASSERT_EQ(ro.put(1, "one"), 0);
		EXPECT_EQ(ro.get(3).second, "second");
		lsm_iter it;
		lsm_iter_init(&it, &ro.db);
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_LAST_LE, 10, 0, 0, 0), 1);
		EXPECT_EQ(it.item.key.lo, 3u);
		ASSERT_EQ(lsm_iter_lookup_next(&it), 1);
		EXPECT_EQ(it.item.key.lo, 1u);
		EXPECT_EQ(lsm_iter_lookup_next(&it), 0);
		lsm_iter_fini(&it);
	});
}

// Places a run at `level` holding the given keys and values.
void place(env &e, u32 level, const std::map<u64, std::string> &kv, int cache_mode = 0)
{
	lsm_writer w;
	lsm_writer_init(&w, &e.cache, level, 4, 0xFFFFFFFF, nullptr);
	for (auto &[k, v] : kv) {
		lsm_item it{{k, 0}, v.data(), u32(v.size())};
		ASSERT_EQ(lsm_writer_append(&w, &it), 1);
	}
	lsm_run *r;
	ASSERT_EQ(lsm_writer_finalize(&w, cache_mode, 8000, &r), 0);
	lsm_writer_fini(&w);
	lsm_db_insert_run(&e.db, r);
}

// Starts a flush whose writes wait at the gate.
void hold_flush(env &e, ruk_co_event *gate)
{
	e.store.gate = gate;
	ruk_co_create(nullptr, [](void *a) { lsm_db_flush(static_cast<lsm_db *>(a)); }, &e.db);
	ruk_co_schedule();
	ASSERT_TRUE(e.db.flush_running);
}

// Deeper runs as the model sees them: level, smallest and largest key.
struct span {
	u32 level;
	u64 lo, hi;
};

// The state and bound the callback must give for K when the merge's source
// level is src: keep up to the covering run of the shallowest level that
// covers K, else drop below the nearest deeper run above K, else drop all.
std::pair<u32, u64> marker_model(const std::vector<span> &runs, u32 src, u64 k)
{
	const span *cover = nullptr;
	u64 above = ~0ull;
	for (const span &r : runs) {
		if (r.level < src + 2)
			continue;
		if (r.lo <= k && k <= r.hi && (!cover || r.level < cover->level))
			cover = &r;
		if (r.lo > k)
			above = std::min(above, r.lo);
	}
	if (cover)
		return {LSM_DEL_KEEP_UPTO, cover->hi};
	return above == ~0ull ? std::pair<u32, u64>{LSM_DEL_DROP, 0} : std::pair<u32, u64>{LSM_DEL_DROP_BELOW, above};
}

int marker_calls = 0;
void counting_marker_cb(lsm_merge_desc *d, u64 lo, u64 hi)
{
	marker_calls++;
	lsm_db_del_marker_cb(d, lo, hi);
}

lsm_run *write_run(env &e, u32 level, const std::map<u64, std::string> &kv)
{
	lsm_writer w;
	lsm_writer_init(&w, &e.cache, level, 4, 0xFFFFFFFF, nullptr);
	for (auto &[k, v] : kv) {
		lsm_item it{{k, 0}, v.data(), u32(v.size())};
		EXPECT_EQ(lsm_writer_append(&w, &it), 1);
	}
	lsm_run *r = nullptr;
	EXPECT_EQ(lsm_writer_finalize(&w, 0, 8000, &r), 0);
	lsm_writer_fini(&w);
	return r;
}

TEST(LsmDb, DeletionMarkerCallback)
{
	run_in_loop([] {
		env e;
		std::vector<span> runs;
		ruk_rand_state rs;
		ruk_srandom(&rs, 11);
		// Runs at levels 1 to 6 with gaps; level 1 is the merge's target and
		// never counts.
		for (u32 l = 1; l <= 6; l++) {
			for (u64 x = ruk_random(&rs) % 100;;) {
				u64 lo = x, hi = lo + ruk_random(&rs) % 60;
				if (hi >= 1000)
					break;
				place(e, l, {{lo, "a"}, {hi, "b"}});
				runs.push_back({l, lo, hi});
				x = hi + 1 + ruk_random(&rs) % 120;
			}
		}
		for (u32 src = 0; src < 3; src++) {
			for (u64 k = 0; k < 1100; k++) {
				lsm_merge_desc d{};
				d.db = &e.db;
				d.src_level = src;
				lsm_db_del_marker_cb(&d, k, 0);
				auto [state, bound] = marker_model(runs, src, k);
				ASSERT_EQ(d.del_state, state) << src << " " << k;
				EXPECT_EQ(d.bound.lo, bound) << src << " " << k;
				EXPECT_EQ(d.bound.hi, 0u);
			}
		}

		// A level-0 merge of markers at every key: a marker stays exactly when
		// a run of level 2 or deeper covers its key, and the database is
		// asked once per covering run or gap at most.
		std::map<u64, std::string> even, odd, want;
		for (u64 k = 0; k < 1100; k++) {
			(k & 1 ? odd : even)[k] = "";
			if (marker_model(runs, 0, k).first == LSM_DEL_KEEP_UPTO)
				want[k] = "";
		}
		even[5000] = want[5000] = "v";
		lsm_run *src[2] = {write_run(e, 0, even), write_run(e, 0, odd)};
		lsm_merge_desc d{};
		d.db = &e.db;
		d.cache = &e.cache;
		d.sources = src;
		d.nsources = 2;
		d.batch_pages = 4;
		d.max_pages = 0xFFFFFFFF;
		d.bloom_bits = 8000;
		d.del_marker_cb = counting_marker_cb;
		marker_calls = 0;
		ASSERT_EQ(lsm_merge(&d), 0);
		ASSERT_EQ(d.noutputs, 1u);
		std::map<u64, std::string> got;
		lsm_reader rd;
		lsm_reader_init(&rd, &e.cache, d.outputs[0], 4);
		while (lsm_reader_next(&rd, nullptr) == 1)
			got[rd.item.key.lo] = std::string(static_cast<const char *>(rd.item.val), rd.item.len);
		lsm_reader_fini(&rd);
		EXPECT_EQ(got, want);
		u32 deeper = 0;
		for (const span &r : runs)
			deeper += r.level >= 2;
		EXPECT_GT(want.size(), 1u);
		EXPECT_LT(want.size(), 1000u);
		EXPECT_LE(marker_calls, int(2 * deeper + 1));
		lsm_run_free(&e.cache, d.outputs[0]);
		ruk_free(d.outputs);
		for (lsm_run *r : src)
			lsm_run_free(&e.cache, r);
	});
}

TEST(LsmIter, VersionsInOrder)
{
	run_in_loop([] {
		env e(&adder);
		for (u32 k = 8; k >= 1; k--)
			place(e, k, {{7, u16s(u16(k))}});
		ASSERT_EQ(e.put(7, u16s(100)), 0);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		ASSERT_EQ(e.put(7, u16s(200)), 0);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		ASSERT_EQ(e.put(7, u16s(300)), 0);
		ruk_co_event gate;
		ruk_co_event_init(&gate);
		hold_flush(e, &gate);
		ASSERT_EQ(e.put(7, u16s(400)), 0);

		lsm_iter it;
		lsm_iter_init(&it, &e.db);
		std::vector<u16> got;
		for (int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, 7, 0, 0, 0); rc == 1;
		     rc = lsm_iter_lookup_next_level(&it)) {
			u16 v;
			memcpy(&v, it.item.val, 2);
			got.push_back(v);
		}
		EXPECT_EQ(got, (std::vector<u16>{400, 300, 200, 100, 1, 2, 3, 4, 5, 6, 7, 8}));
		lsm_iter_fini(&it);
		ruk_co_event_signal(&gate);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
	});
}

// A flush completing between the memory lookup and the level lock must not
// hide the active tree's version.
TEST(LsmIter, FlushCompletingDuringLookup)
{
	run_in_loop([] {
		env e(&adder);
		place(e, 1, {{7, u16s(10)}, {8, "base"}});
		ASSERT_EQ(e.put(7, u16s(1)), 0);
		ASSERT_EQ(e.put(8, "flushing"), 0);
		ruk_co_event gate;
		ruk_co_event_init(&gate);
		hold_flush(e, &gate);
		ASSERT_EQ(e.put(7, u16s(2)), 0);
		ASSERT_EQ(e.put(8, "active"), 0);

		ruk_co_rwlock_rdlock(&e.db.level_lock);
		ruk_co_event_signal(&gate);
		// The flush finishes its run (partly on a worker) and queues for the
		// level write lock behind this test's read lock.
		ruk_co_event never;
		ruk_co_event_init(&never);
		for (int i = 0; i < 5000 && ruk_list_empty(&e.db.level_lock.writers); i++) {
			int32_t ms = 1;
			ruk_co_event_wait_timeout(&never, &ms);
		}
		ASSERT_FALSE(ruk_list_empty(&e.db.level_lock.writers));

		struct probe {
			env *e;
			std::string scan, fold;
			ruk_co_event done;
		} pr{&e, {}, {}, {}};
		ruk_co_event_init(&pr.done);
		ruk_co_create(nullptr, [](void *a) {
			auto *p = static_cast<probe *>(a);
			lsm_iter it;
			lsm_iter_init(&it, &p->e->db);
			if (lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 8, 0, 8, 0) == 1)
				p->scan.assign(static_cast<const char *>(it.item.val), it.item.len);
			lsm_iter_fini(&it);
			p->fold = p->e->get(7).second;
			ruk_co_event_signal(&p->done);
		}, &pr);
		ruk_co_schedule();
		ruk_co_rwlock_rdunlock(&e.db.level_lock);
		ruk_co_event_wait(&pr.done);
		EXPECT_EQ(pr.scan, "active");
		EXPECT_EQ(pr.fold, u16s(13));
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
	});
}

TEST(LsmIter, EdgeCases)
{
	run_in_loop([] {
		lsm_options opt = lsm_default_options;
		opt.levels_all_cached = 9;
		env e(nullptr, opt);
		std::map<u64, std::string> deep;
		for (u64 k = 100; k < 3000; k += 2)
			deep[k] = std::string(40, 'd');
		place(e, 3, deep, LSM_CACHE_PIN_ALL);
		ASSERT_EQ(e.put(200, ""), 0); // a marker in memory hides the run
		lsm_iter it;
		lsm_iter_init(&it, &e.db);
		EXPECT_EQ(lsm_iter_lookup(&it, LSM_ITER_EXACT, 200, 0, 0, 0), 0);
		EXPECT_EQ(lsm_iter_lookup(&it, LSM_ITER_LAST_LE, 50, 0, 0, 0), 0);
		EXPECT_EQ(lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 5000, 0, ~0ull, 0), 0);
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 102, 0, 102, 0), 1);
		EXPECT_EQ(it.item.key.lo, 102u);
		EXPECT_EQ(lsm_iter_lookup_next(&it), 0);
		// A kept pinned page carries a real reference.
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_EXACT, 104, 0, 0, 0), 1);
		EXPECT_EQ(it.levels[10].page->refs, 2);
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 104, 0, ~0ull, 0), 1);
		ASSERT_EQ(lsm_iter_lookup_next(&it), 1);
		EXPECT_EQ(it.levels[10].page->refs, 2);
		// Backward across data pages: from one below each page's first key.
		for (u64 k = 101; k < 3000; k += 2) {
			ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_LAST_LE, k, 0, 0, 0), 1);
			ASSERT_EQ(it.item.key.lo, k == 201 ? 198u : k - 1);
		}
		lsm_iter_fini(&it);
	});
}

TEST(LsmIter, ReadErrorThenUsable)
{
	run_in_loop([] {
		env e;
		std::map<u64, std::string> kv;
		for (u64 k = 0; k < 4000; k++)
			kv[k] = std::string(30, 'r');
		place(e, 2, kv);
		lsm_run *r = rb_entry(rb_first(&e.db.levels[2].keys), lsm_run, link.tree);
		lsm_cache_discard(&e.cache, &r->pages);
		e.store.fail_read_at = e.store.read_calls + 1;
		e.store.fail_err = -STOR_ERR_LSM_CHECKSUM;
		lsm_iter it;
		lsm_iter_init(&it, &e.db);
		EXPECT_EQ(lsm_iter_lookup(&it, LSM_ITER_EXACT, 1234, 0, 0, 0), -STOR_ERR_LSM_CHECKSUM);
		e.store.fail_read_at = 0;
		// The failed page stays failed in the cache until its pages are dropped.
		lsm_cache_discard(&e.cache, &r->pages);
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_EXACT, 1234, 0, 0, 0), 1);
		int n = 1;
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_FIRST_GT, 0, 0, ~0ull, 0), 1);
		while (lsm_iter_lookup_next(&it) == 1)
			n++;
		EXPECT_EQ(n, 3999);
		lsm_iter_fini(&it);
	});
}

} // namespace

namespace {

// Every key of a full scan in the given direction.
std::vector<u64> scan_all(lsm_db *db, int mode)
{
	std::vector<u64> got;
	lsm_iter it;
	lsm_iter_init(&it, db);
	const u64 start = mode > 0 ? 0 : ~0ull, end = mode > 0 ? ~0ull : 0;
	for (int rc = lsm_iter_lookup(&it, mode, start, 0, end, 0); rc == 1; rc = lsm_iter_lookup_next(&it))
		got.push_back(it.item.key.lo);
	lsm_iter_fini(&it);
	return got;
}

// A read-ahead option beyond what a page read takes still answers scans,
// whose pages are read with the clamped read-ahead.
TEST(LsmIter, LargeReadAheadScans)
{
	run_in_loop([] {
		lsm_options opt = lsm_default_options;
		opt.lookup_read_ahead_bytes = 1 << 20;
		env e(nullptr, opt);
		std::map<u64, std::string> kv;
		std::vector<u64> want;
		for (u64 k = 0; k < 20000; k++) {
			kv[k * 3] = std::string(40, char('a' + k % 26));
			want.push_back(k * 3);
		}
		place(e, 4, kv);
		lsm_run *r = rb_entry(rb_first(&e.db.levels[4].keys), lsm_run, link.tree);
		ASSERT_GT(r->nd, 130u);
		for (int mode : {LSM_ITER_FIRST_GE, LSM_ITER_LAST_LE}) {
			lsm_cache_discard(&e.cache, &r->pages);
			e.store.reads.clear();
			std::vector<u64> got = scan_all(&e.db, mode);
			if (mode < 0)
				std::reverse(got.begin(), got.end());
			EXPECT_EQ(got, want) << mode;
			u32 widest = 0;
			for (auto [first, n] : e.store.reads)
				widest = std::max(widest, n);
			EXPECT_EQ(widest, 64u) << mode;
		}
	});
}

// A flush that completes between two steps of a scan moves keys from the
// memory tree into a run; the scan still returns every key once, in order.
TEST(LsmIter, ScanAcrossCompletedFlush)
{
	run_in_loop([] {
		env e;
		std::map<u64, std::string> deep;
		for (u64 k = 0; k < 3000; k += 3)
			deep[k] = "deep";
		place(e, 2, deep);
		for (u64 k = 1; k < 3000; k += 3)
			ASSERT_EQ(e.put(k, "flushed"), 0);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		for (u64 k = 2; k < 3000; k += 3)
			ASSERT_EQ(e.put(k, "memory"), 0);
		for (int mode : {LSM_ITER_FIRST_GE, LSM_ITER_LAST_LE}) {
			lsm_iter it;
			lsm_iter_init(&it, &e.db);
			std::vector<u64> got;
			const u64 start = mode > 0 ? 0 : ~0ull, end = mode > 0 ? ~0ull : 0;
			int rc = lsm_iter_lookup(&it, mode, start, 0, end, 0);
			for (; rc == 1; rc = lsm_iter_lookup_next(&it)) {
				got.push_back(it.item.key.lo);
				if (got.size() == 1000) {
					ASSERT_EQ(lsm_db_flush(&e.db), 0);
				}
			}
			EXPECT_EQ(rc, 0);
			lsm_iter_fini(&it);
			ASSERT_EQ(got.size(), 3000u) << mode;
			for (u64 i = 0; i < got.size(); i++)
				ASSERT_EQ(got[i], mode > 0 ? i : 2999 - i) << mode;
			// The next round flushes a fresh memory tree again.
			for (u64 k = 2; k < 3000; k += 3)
				ASSERT_EQ(e.put(k, "again"), 0);
		}
		EXPECT_EQ(e.db.l0_count, 3u);
	});
}

} // namespace
