// Merge scheduling cases held at chosen points, failures of merges, hooks
// and punches, and runs kept alive by lookups and scans across the merges
// that drop them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_test_support.h"
#include "ruk/co.h"
#include "ruk/random.h"

using namespace lsmtest;

namespace {

constexpr u32 PS = 4096;

// Sleeps 1 ms at a time, up to limit_ms, until pred holds; its last answer.
bool wait_until(const std::function<bool()> &pred, int limit_ms = 10000)
{
	ruk_co_event never;
	ruk_co_event_init(&never);
	for (int i = 0; i < limit_ms && !pred(); i++) {
		int32_t ms = 1;
		ruk_co_event_wait_timeout(&never, &ms);
	}
	return pred();
}

std::string value_of(u64 k, u32 tag) { return std::string(1 + (k * 13 + tag) % 150, char('a' + (k + tag) % 26)); }

struct extent {
	u64 first;
	u32 pages;
	bool operator==(const extent &) const = default;
};

struct move_call {
	u64 first;
	u32 pages, from, to;
};

// A database over the fake store, with the store's operations wrapped so
// that a test can hold writes of a level and deeper, or reads touching
// chosen storage pages, at a gate; fail a punch; and log moves.
struct env {
	fake_store store{PS};
	lsm_cache cache;
	lsm_db db;
	std::map<u64, std::string> model; // "" = deleted
	std::vector<std::vector<u8>> records;

	ruk_co_event gate;
	u32 hold_writes_from = ~0u;
	std::set<u64> hold_reads;
	int punch_error = 0;
	u32 punch_calls = 0;
	std::vector<move_call> moves;
	int hook_error = 0;

	explicit env(const lsm_options &opt, u64 cache_bytes = 8 << 20)
	{
		ruk_co_event_init(&gate);
		const lsm_ops o{read_w, write_w, punch_w, move_w, this};
		lsm_cache_init(&cache, &o, PS, cache_bytes);
		lsm_db_init(&db, &cache, nullptr, &opt);
		db.completion = hook;
		hooked = this;
	}
	~env()
	{
		ruk_co_event_signal(&gate);
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
	}

	static lsm_ops inner(void *u) { return static_cast<env *>(u)->store.ops(); }
	static int read_w(u32 n, const struct iovec *iov, u64 first, void *u)
	{
		auto *e = static_cast<env *>(u);
		auto h = e->hold_reads.lower_bound(first);
		if (h != e->hold_reads.end() && *h < first + n)
			ruk_co_event_wait(&e->gate);
		lsm_ops o = inner(u);
		return o.read(n, iov, first, o.user);
	}
	static s64 write_w(u32 n, const struct iovec *iov, u64 *first, u32 level, void *u)
	{
		auto *e = static_cast<env *>(u);
		if (level >= e->hold_writes_from)
			ruk_co_event_wait(&e->gate);
		lsm_ops o = inner(u);
		return o.write(n, iov, first, level, o.user);
	}
	static int punch_w(u64 first, u32 n, u32 level, void *u)
	{
		auto *e = static_cast<env *>(u);
		e->punch_calls++;
		if (e->punch_error)
			return e->punch_error;
		lsm_ops o = inner(u);
		return o.punch_hole(first, n, level, o.user);
	}
	static void move_w(u64 first, u32 n, u32 from, u32 to, void *u)
	{
		auto *e = static_cast<env *>(u);
		e->moves.push_back({first, n, from, to});
		lsm_ops o = inner(u);
		o.move(first, n, from, to, o.user);
	}

	static inline env *hooked = nullptr;
	static int hook(lsm_db *, bufqueue *q)
	{
		std::vector<u8> rec(q->total);
		bufqueue_get_copy(q, rec.data(), u32(rec.size()));
		hooked->records.push_back(rec);
		return rec[0] == 2 ? hooked->hook_error : 0;
	}

	void put(u64 k, u32 tag)
	{
		model[k] = value_of(k, tag);
		lsm_item it{{k, 0}, model[k].data(), u32(model[k].size())};
		ASSERT_EQ(lsm_db_put_item(&db, &it), 0);
	}

	// Puts keys lo, lo + step, ... below hi and flushes them into a level-0 run.
	void flush_keys(u64 lo, u64 hi, u64 step, u32 tag)
	{
		for (u64 k = lo; k < hi; k += step)
			put(k, tag);
		ASSERT_EQ(lsm_db_flush(&db), sticky());
	}

	// Writes keys lo, lo + step, ... below hi as a run of `level` and inserts it.
	lsm_run *level_run(u32 level, u64 lo, u64 hi, u64 step, u32 tag, u64 seq = 0)
	{
		lsm_writer w;
		lsm_writer_init(&w, &cache, level, 4, 0xFFFFFFFF, nullptr);
		for (u64 k = lo; k < hi; k += step) {
			model[k] = value_of(k, tag);
			lsm_item it{{k, 0}, model[k].data(), u32(model[k].size())};
			EXPECT_EQ(lsm_writer_append(&w, &it), 1);
		}
		lsm_run *r = nullptr;
		EXPECT_EQ(lsm_writer_finalize(&w, level < 2 ? 1 : 0, 8000, &r), 0);
		lsm_writer_fini(&w);
		r->seq_min = r->seq_max = seq;
		lsm_db_insert_run(&db, r);
		return r;
	}

	// Pushes every unreferenced page out of a cache of capacity 0, so that
	// the next reads go to the store.
	void evict()
	{
		lsm_page_vec_free(&cache, lsm_page_vec_alloc(&cache, cache.nr_pages));
	}

	int sticky() const { return __atomic_load_n(&db.sticky_err, __ATOMIC_ACQUIRE); }

	std::string get(u64 k) { return get_value(&db, k); }

	void expect_model()
	{
		for (auto &[k, v] : model)
			ASSERT_EQ(get(k), v) << "key " << k;
	}

	std::vector<lsm_run *> l0_runs() // newest first
	{
		std::vector<lsm_run *> out;
		ruk_list_head *p;
		ruk_list_for_each(p, &db.l0) out.push_back(ruk_list_entry(p, lsm_run, link.list));
		return out;
	}

	std::vector<lsm_run *> level_runs(u32 k)
	{
		std::vector<lsm_run *> out;
		for (rb_node *n = rb_first(&db.levels[k].keys); n; n = rb_next(n))
			out.push_back(rb_entry(n, lsm_run, link.tree));
		return out;
	}

	u32 busy_runs()
	{
		u32 n = 0;
		for (lsm_run *r : l0_runs())
			n += r->busy;
		for (u32 k = 1; k < LSM_LEVELS; k++)
			for (lsm_run *r : level_runs(k))
				n += r->busy;
		return n;
	}

	u32 count_records(u8 type) const
	{
		u32 n = 0;
		for (const auto &r : records)
			n += r[0] == type;
		return n;
	}
};

lsm_options opts(u32 trigger, u32 stall, u32 max_merges)
{
	lsm_options o = lsm_default_options;
	o.arena_bytes = 1 << 20;
	o.batch_bytes = 4 * PS;
	o.merge_output_bytes = 8 * PS;
	o.l0_trigger = trigger;
	o.l0_stall = stall;
	o.max_merges = max_merges;
	return o;
}

std::vector<extent> extents_of(const lsm_run *r)
{
	std::vector<extent> out;
	lsm_ext_cursor c{r->ext, 0, 0};
	u64 page;
	while (u32 n = lsm_ext_map_next(&c, ~0u, &page))
		out.push_back({page, n});
	return out;
}

std::vector<u64> pages_of(const lsm_run *r)
{
	std::vector<u64> out;
	for (const extent &x : extents_of(r))
		for (u32 i = 0; i < x.pages; i++)
			out.push_back(x.first + i);
	return out;
}

// Runs in a level's idle tree.
u64 idle_tree_size(const lsm_level &lv)
{
	u64 n = 0;
	for (rb_node *p = rb_first(&lv.idle); p; p = rb_next(p))
		n++;
	return n;
}

} // namespace

// The fourth flush with trigger 4 starts the level-0 merge of all four
// runs; a fifth flush while they are busy starts no second one although a
// second merge may run.
TEST(LsmSchedCases, Level0TriggerAndBusyRuns)
{
	run_in_loop([] {
		env e(opts(4, 8, 2));
		e.hold_writes_from = 1;
		for (u32 f = 0; f < 3; f++)
			e.flush_keys(f, 3000, 4, f);
		EXPECT_EQ(e.db.merges_running, 0u);
		EXPECT_EQ(e.busy_runs(), 0u);
		e.flush_keys(3, 3000, 4, 3);
		EXPECT_EQ(e.db.merges_running, 1u);
		for (lsm_run *r : e.l0_runs())
			EXPECT_TRUE(r->busy);

		e.flush_keys(1, 3000, 2, 4);
		EXPECT_EQ(e.db.l0_count, 5u);
		EXPECT_EQ(e.db.merges_running, 1u);
		EXPECT_FALSE(e.l0_runs().front()->busy);
		ASSERT_EQ(e.busy_runs(), 4u);

		ruk_co_event_signal(&e.gate);
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		EXPECT_EQ(e.db.l0_count, 1u);
		EXPECT_EQ(e.count_records(LSM_RECORD_FLUSH), 5u);
		ASSERT_EQ(e.count_records(LSM_RECORD_MERGE), 1u);
		const std::vector<u8> &m = e.records.back();
		EXPECT_EQ(m[1], 1);		       // target level
		EXPECT_EQ(ruk_load_le32(m.data() + 2), 4u); // sources
		e.expect_model();
	});
}

// Level 0 at its trigger scores 1024: a level 1 at 1.5 times its budget
// (1536) goes first when only one merge may run.
TEST(LsmSchedCases, Level0ScoreYieldsToFullerLevel)
{
	run_in_loop([] {
		env e(opts(4, 8, 1));
		for (u32 f = 0; f < 3; f++)
			e.flush_keys(f, 3000, 4, f);
		for (u64 j = 0; j < 3; j++) {
			e.level_run(2, 10000 + j * 1000 + 300, 10000 + j * 1000 + 900, 1, 20);
			e.level_run(1, 10000 + j * 1000, 10000 + j * 1000 + 600, 1, 10, j);
		}
		e.hold_writes_from = 2;
		const u64 pages = e.db.levels[1].idle_pages;
		e.db.level_budget[1] = pages * 2 / 3;
		e.flush_keys(3, 3000, 4, 3);
		ASSERT_EQ(e.db.merges_running, 1u);
		for (lsm_run *r : e.l0_runs())
			EXPECT_FALSE(r->busy);
		EXPECT_TRUE(e.level_runs(1).front()->busy); // the oldest
		ruk_co_event_signal(&e.gate);
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		EXPECT_LT(e.db.l0_count, 4u);
		EXPECT_LT(e.db.levels[1].idle_pages, e.db.level_budget[1]);
		e.expect_model();
	});
}

// A run overlapping nothing below moves: move per extent with the levels,
// the record in its move form (counts 1, 0, 1 and the run unchanged), and
// nothing punched. A lone level-0 run with trigger 1 moves too.
TEST(LsmSchedCases, MovesReportEveryExtent)
{
	struct row {
		u32 level, trigger;
	};
	for (row c : {row{0, 1}, row{2, 4}, row{5, 4}}) {
		run_in_loop([c] {
			SCOPED_TRACE(c.level);
			env e(opts(c.trigger, 8, 2));
			e.store.scatter = true;
			e.store.max_per_write = 2;
			lsm_run *r = nullptr;
			if (c.level == 0) {
				e.flush_keys(0, 4000, 1, 1); // moves at once
			} else {
				r = e.level_run(c.level, 0, 4000, 1, 1);
				e.db.level_budget[c.level] = 1;
				e.put(5000, 2); // the first put runs the scheduler
			}
			ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);

			const u32 t = c.level + 1;
			ASSERT_EQ(e.level_runs(t).size(), 1u);
			EXPECT_TRUE(!r || e.level_runs(t)[0] == r);
			r = e.level_runs(t)[0];
			EXPECT_EQ(r->level, t);
			const std::vector<extent> before = extents_of(r);
			ASSERT_GT(before.size(), 1u);
			ASSERT_EQ(e.moves.size(), before.size());
			for (size_t i = 0; i < before.size(); i++) {
				EXPECT_EQ(e.moves[i].first, before[i].first);
				EXPECT_EQ(e.moves[i].pages, before[i].pages);
				EXPECT_EQ(e.moves[i].from, c.level);
				EXPECT_EQ(e.moves[i].to, t);
			}
			EXPECT_EQ(e.punch_calls, 0u);

			bufqueue q;
			bufqueue_init(&q, 0);
			lsm_serialize_run(&q, r);
			std::vector<u8> want = {2, u8(t), 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
			if (t > 1) {
				for (u64 w : {r->min_key.lo, r->min_key.hi})
					for (int b = 0; b < 8; b++)
						want.push_back(u8(w >> (8 * b)));
			}
			size_t head = want.size();
			want.resize(head + q.total);
			bufqueue_get_copy(&q, want.data() + head, u32(q.total));
			bufqueue_clear(&q);
			ASSERT_EQ(e.count_records(LSM_RECORD_MERGE), 1u);
			// The flush record carried the same run: nothing was rewritten.
			const std::vector<u8> run_rec(want.begin() + long(head), want.end());
			for (const auto &rec : e.records) {
				EXPECT_TRUE(rec[0] != 2 || rec == want);
				EXPECT_TRUE(rec[0] != 3 || std::vector<u8>(rec.begin() + 1, rec.end()) == run_rec);
			}
			e.expect_model();
		});
	}
}

// A level still at or over its budget after one pick is picked again in
// the same pass, oldest run first, until the maximum of running merges or
// until it falls under its budget.
TEST(LsmSchedCases, OverBudgetLevelRescheduledInOnePass)
{
	struct row {
		u32 max_merges, started;
	};
	for (row c : {row{3, 3}, row{8, 5}}) {
		run_in_loop([c] {
			SCOPED_TRACE(c.max_merges);
			env e(opts(4, 8, c.max_merges));
			std::vector<lsm_run *> l1;
			for (u64 j = 0; j < 6; j++) {
				// Newer runs at lower keys, so age and key order differ.
				const u64 base = (6 - j) * 1000;
				e.level_run(2, base + 200, base + 800, 1, 2);
				l1.push_back(e.level_run(1, base, base + 500, 1, 1, j + 1));
			}
			for (lsm_run *r : l1)
				ASSERT_EQ(r->nd + r->ni + r->nb, l1[0]->nd + l1[0]->ni + l1[0]->nb);
			const u64 run_pages = l1[0]->nd + l1[0]->ni + l1[0]->nb;
			e.db.level_budget[1] = 2 * run_pages;
			e.hold_writes_from = 2;
			e.put(100000, 3);
			EXPECT_EQ(e.db.merges_running, c.started);
			for (u32 j = 0; j < 6; j++)
				EXPECT_EQ(l1[j]->busy != 0, j < c.started) << "run " << j;
			EXPECT_EQ(e.db.levels[1].idle_pages, (6 - c.started) * run_pages);
			ruk_co_event_signal(&e.gate);
			ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
			EXPECT_LT(e.db.levels[1].idle_pages, e.db.level_budget[1]);
			e.expect_model();
		});
	}
}

// A flush waiting at the stall resumes once a level-0 merge completes.
TEST(LsmSchedCases, StalledFlushResumesAfterLevel0Merge)
{
	run_in_loop([] {
		env e(opts(2, 3, 1));
		e.hold_writes_from = 1;
		for (u32 f = 0; f < 3; f++)
			e.flush_keys(f, 2000, 3, f);
		ASSERT_EQ(e.db.l0_count, 3u);
		ASSERT_EQ(e.db.merges_running, 1u);

		struct flusher {
			env *e;
			int rc = 1;
			ruk_co_event done;
		} fl{&e, 1, {}};
		ruk_co_event_init(&fl.done);
		for (u64 k = 5000; k < 5500; k++)
			e.put(k, 4);
		ruk_co_create(nullptr, [](void *a) {
			auto *f = static_cast<flusher *>(a);
			f->rc = lsm_db_flush(&f->e->db);
			ruk_co_event_signal(&f->done);
		}, &fl);
		// Still waiting after a while: the flush is parked at the stall.
		EXPECT_FALSE(wait_until([&] { return fl.rc != 1 || e.db.l0_count != 3; }, 50));
		EXPECT_TRUE(e.db.flush_running);
		EXPECT_EQ(e.db.l0_count, 3u);

		ruk_co_event_signal(&e.gate);
		ruk_co_event_wait(&fl.done);
		EXPECT_EQ(fl.rc, 0);
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		EXPECT_EQ(e.count_records(LSM_RECORD_FLUSH), 4u);
		e.expect_model();
	});
}

// A read error inside a merge: the error sticks, every run is idle again in
// its level with its pages counted, lookups still see every item, no
// record is produced and nothing is punched. Sources of level 0 and 1.
TEST(LsmRetireFailures, ReadErrorRestoresRuns)
{
	for (u32 src : {0u, 1u}) {
		run_in_loop([src] {
			SCOPED_TRACE(src);
			// No cache room: the merge reads its pages from the store.
			env e(opts(2, 8, 2), 0);
			e.level_run(src + 1, 0, 3000, 3, 1);
			if (src == 0) {
				e.flush_keys(1, 3000, 3, 2);
				e.evict();
				e.store.fail_read_at = e.store.read_calls + 1;
				e.flush_keys(2, 3000, 3, 3);
			} else {
				e.level_run(1, 1, 3000, 3, 2);
				e.db.level_budget[1] = 1;
				e.evict();
				e.store.fail_read_at = e.store.read_calls + 1;
				e.put(99999, 3);
			}
			const u32 l0 = e.db.l0_count;
			EXPECT_EQ(lsm_db_wait_merge(&e.db), e.store.fail_err);
			EXPECT_EQ(e.db.merges_running, 0u);
			EXPECT_EQ(e.count_records(LSM_RECORD_MERGE), 0u);
			EXPECT_EQ(e.busy_runs(), 0u);
			EXPECT_EQ(e.db.l0_count, l0);
			for (u32 k = 1; k < LSM_LEVELS; k++)
				EXPECT_EQ(idle_tree_size(e.db.levels[k]), e.db.levels[k].nruns) << "level " << k;
			lsm_db_stats st[LSM_LEVELS];
			lsm_db_get_stats(&e.db, st); // asserts every level's page count
			EXPECT_EQ(e.punch_calls, 0u);
			// The cache answers with the read error until the failed page
			// leaves it; then every item reads back from the restored runs.
			e.evict();
			e.expect_model();
		});
	}
}

// A failing hook becomes the sticky error after the merge changed the levels.
TEST(LsmRetireFailures, HookErrorAfterStateChange)
{
	run_in_loop([] {
		env e(opts(2, 8, 2));
		e.hook_error = -EIO;
		e.flush_keys(0, 3000, 2, 1);
		e.flush_keys(1, 3000, 2, 2);
		EXPECT_EQ(lsm_db_wait_merge(&e.db), -EIO);
		EXPECT_EQ(e.db.l0_count, 0u);
		EXPECT_GT(e.db.levels[1].nruns, 0u);
		EXPECT_EQ(e.count_records(LSM_RECORD_MERGE), 1u);
		e.expect_model();
	});
}

// A failing punch becomes the sticky error and ends that run's punching;
// the run is still freed and later dropped runs are not punched at all.
TEST(LsmRetireFailures, PunchErrorStillFreesRun)
{
	run_in_loop([] {
		env e(opts(2, 8, 2));
		e.store.scatter = true;
		e.store.max_per_write = 1;
		e.punch_error = -7;
		e.flush_keys(0, 3000, 2, 1);
		e.flush_keys(1, 3000, 2, 2);
		EXPECT_EQ(lsm_db_wait_merge(&e.db), -7);
		EXPECT_EQ(e.punch_calls, 1u);
		EXPECT_TRUE(ruk_list_empty(&e.db.dropped));
		EXPECT_EQ(e.db.l0_count, 0u);
		e.expect_model();
		// The cache's fini stops on pages of runs that were never freed.
	});
}

// A run dropped by a merge while a lookup coroutine holds it (its index
// page read held at the gate) keeps its storage until that lookup ends;
// the lookup then still answers from it.
TEST(LsmRetireRefs, LookupHoldsDroppedRun)
{
	run_in_loop([] {
		lsm_options o = opts(2, 8, 2);
		o.levels_index_cached = 0;
		o.bloom_bits = 0;
		o.lookup_read_ahead_bytes = 0;
		env e(o, 0);
		e.flush_keys(0, 3000, 2, 1);
		lsm_run *a = e.l0_runs().at(0);
		const std::vector<u64> a_pages = pages_of(a);
		e.hold_reads.insert(lsm_ext_map_lookup(a->ext, a->nd, nullptr, nullptr));
		e.evict();

		struct lookup {
			env *e;
			std::string got;
			bool done = false;
		} lk{&e, {}, false};
		ruk_co_create(nullptr, [](void *arg) {
			auto *l = static_cast<lookup *>(arg);
			l->got = l->e->get(1000);
			l->done = true;
		}, &lk);
		ruk_co_schedule();
		ASSERT_EQ(a->extra_refs, 1);

		e.flush_keys(1, 3000, 2, 2);
		ASSERT_TRUE(wait_until([&] { return e.count_records(LSM_RECORD_MERGE) == 1 && e.db.merges_running == 0; }));
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		EXPECT_FALSE(lk.done);
		EXPECT_GT(e.punch_calls, 0u); // the other source is gone already
		for (u64 p : a_pages)
			ASSERT_EQ(e.store.state(p), fake_store::pstate::live) << "page " << p;

		ruk_co_event_signal(&e.gate);
		ASSERT_TRUE(wait_until([&] { return lk.done; }));
		EXPECT_EQ(lk.got, e.model[1000]);
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		for (u64 p : a_pages)
			EXPECT_EQ(e.store.state(p), fake_store::pstate::punched) << "page " << p;
	});
}

// With every level cached, a scan positioned on a pinned data page of a
// run keeps its value bytes across a merge that drops and frees the run,
// and its next step answers from the merged tree.
TEST(LsmRetireRefs, PinnedScanAcrossDroppingMerge)
{
	run_in_loop([] {
		lsm_options o = opts(2, 8, 2);
		o.levels_all_cached = LSM_LEVELS;
		env e(o);
		e.flush_keys(0, 3000, 2, 1);
		lsm_iter it;
		lsm_iter_init(&it, &e.db);
		ASSERT_EQ(lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 1000, 0, ~0ull, ~0ull), 1);
		ASSERT_EQ(it.item.key.lo, 1000u);
		const std::string want = e.model[1000];
		ASSERT_EQ(std::string(static_cast<const char *>(it.item.val), it.item.len), want);

		e.flush_keys(1, 3000, 2, 2); // 1001 now sits between 1000 and 1002
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		ASSERT_EQ(e.db.l0_count, 0u);
		ASSERT_TRUE(ruk_list_empty(&e.db.dropped));
		EXPECT_EQ(std::string(static_cast<const char *>(it.item.val), it.item.len), want);

		ASSERT_EQ(lsm_iter_lookup_next(&it), 1);
		EXPECT_EQ(it.item.key.lo, 1001u);
		EXPECT_EQ(std::string(static_cast<const char *>(it.item.val), it.item.len), e.model[1001]);
		lsm_iter_fini(&it);
	});
}

// The idle page counts stay exact through a long random workload of puts,
// overwrites and deletions: statistics after every wait (their assertion
// compares each level's pages with its count) and against the runs.
TEST(LsmRetire, PageCountsAfterEveryWait)
{
	run_in_loop([] {
		env e(tiny_options(2, 3000, 3));
		ruk_rand_state rs;
		ruk_srandom(&rs, 77);
		u32 waits = 0;
		for (u32 op = 0; op < 12000; op++) {
			const u64 k = ruk_random(&rs) % 2000;
			if (ruk_random(&rs) % 4 == 0) {
				e.model[k] = "";
				lsm_item it{{k, 0}, nullptr, 0};
				ASSERT_EQ(lsm_db_put_item(&e.db, &it), 0);
			} else {
				e.put(k, op);
			}
			if (ruk_random(&rs) % 400 == 0) {
				ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
				waits++;
				lsm_db_stats st[LSM_LEVELS];
				lsm_db_get_stats(&e.db, st);
				for (u32 k = 1; k < LSM_LEVELS; k++) {
					u64 pages = 0;
					for (lsm_run *r : e.level_runs(k))
						pages += r->nd + r->ni + r->nb;
					ASSERT_EQ(pages, e.db.levels[k].idle_pages) << "level " << k;
					ASSERT_EQ(st[k].data + st[k].index + st[k].bloom, pages);
				}
			}
		}
		ASSERT_EQ(lsm_db_wait_merge(&e.db), 0);
		EXPECT_GT(waits, 10u);
		EXPECT_GE(e.db.deepest, 3u);
		e.expect_model();
	});
}

// Dropping every run while a merge holds some of them is a fatal stop.
TEST(LsmRetireDeathTest, ResetWithBusyRunStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(run_in_loop([] {
		env e(opts(2, 8, 2));
		e.hold_writes_from = 1;
		e.flush_keys(0, 2000, 2, 1);
		e.flush_keys(1, 2000, 2, 2);
		ASSERT_EQ(e.busy_runs(), 2u);
		lsm_db_reset(&e.db);
	}),
		     "lsm_run_destroy");
}
