// Page cache over the fake store: shared reads, vector grouping, read-ahead,
// eviction, checksum failures, discarding and moving runs, pinned arrays.
// Every test ends with lsm_cache_fini, whose assertions are the leak check.
#include <gtest/gtest.h>

#include "lsm_ondisk.h"
#include "lsm_test_support.h"
#include "ruk/co.h"

using namespace lsmtest;

namespace {

constexpr u32 PS = 4096;

// A cache over a store holding tagged pages 0 .. n-1 (tag = page + 1000).
struct cache_env {
	fake_store store{PS};
	lsm_cache cache;
	lsm_page_map map{};

	// By default the cache holds 1 MiB and the store holds 256 tagged pages.
	explicit cache_env(u64 capacity = 1 << 20, u32 pages = 256)
	{
		for (u32 p = 0; p < pages; p++)
			store.put_tagged(p, p + 1000);
		lsm_ops ops = store.ops();
		lsm_cache_init(&cache, &ops, PS, capacity);
	}
	~cache_env()
	{
		// The map is discarded first so that lsm_cache_fini finds no page still owned.
		lsm_cache_discard(&cache, &map);
		lsm_cache_fini(&cache);
	}
	// Reads file page p into slot p, checks its tag, and hands the reference to the caller, who
	// must put it.
	lsm_page *read(u32 p, int ra = 0)
	{
		lsm_page *pg = nullptr;
		EXPECT_EQ(lsm_page_read(&cache, &map, p, p, ra, &pg), 0) << p;
		if (pg) {
			EXPECT_EQ(page_tag(pg), p + 1000u);
		}
		return pg;
	}
	// Releases the page at once and keeps only the status; on failure pg stays null, and put
	// accepts null.
	int read_err(u32 p, int ra = 0)
	{
		lsm_page *pg = nullptr;
		int rc = lsm_page_read(&cache, &map, p, p, ra, &pg);
		lsm_page_put(&cache, pg);
		return rc;
	}
	// Only an unpinned lookup result is put back; a pinned page is returned without that release.
	bool cached(u32 p)
	{
		bool pinned;
		lsm_page *pg = lsm_page_lookup(&cache, &map, p, &pinned);
		if (pg && !pinned)
			lsm_page_put(&cache, pg);
		return pg != nullptr;
	}
};

// Two coroutines miss on page 7 together: one store read serves both, and each gets its own
// reference to the same page.
TEST(LsmCache, SharedReadOfOneMissingPage)
{
	run_in_loop([] {
		cache_env env;
		struct reader {
			cache_env *env;
			lsm_page *pg = nullptr;
			ruk_co_event done = RUK_CO_EVENT_INIT;
		} a{&env}, b{&env};
		auto body = [](void *arg) {
			auto *r = static_cast<reader *>(arg);
			r->pg = r->env->read(7);
			ruk_co_event_signal(&r->done);
		};
		ruk_co_create(nullptr, body, &a);
		ruk_co_create(nullptr, body, &b);
		ruk_co_event_wait(&a.done);
		ruk_co_event_wait(&b.done);
		EXPECT_EQ(env.store.read_calls, 1u);
		EXPECT_EQ(a.pg, b.pg);
		lsm_page_put(&env.cache, a.pg);
		lsm_page_put(&env.cache, b.pg);
	});
}

TEST(LsmCache, VectorReadGroupsMissingPages)
{
	run_in_loop([] {
		cache_env env;
		lsm_page_put(&env.cache, env.read(4));
		env.store.reads.clear();
		lsm_page_vec *v = nullptr;
		// Page 4 is already cached, so the ten pages are fetched as runs 0 .. 3 and 5 .. 9; the
		// reads are sorted because their issue order is not fixed.
		ASSERT_EQ(lsm_page_vec_read(&env.cache, &env.map, 0, 0, 10, &v), 0);
		ASSERT_EQ(v->count, 10u);
		for (u32 i = 0; i < 10; i++)
			EXPECT_EQ(page_tag(v->pages[i]), 1000u + i);
		std::vector<std::pair<u64, u32>> want{{0, 4}, {5, 5}};
		auto got = env.store.reads;
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, want);
		lsm_page_vec_free(&env.cache, v);

		// Overlapping vector reads in parallel wait for each other's pages.
		struct job {
			cache_env *env;
			u32 first, n;
			ruk_co_event done = RUK_CO_EVENT_INIT;
		} jobs[] = {{&env, 20, 30}, {&env, 30, 30}, {&env, 15, 50}};
		env.store.read_pages = 0;
		for (auto &j : jobs)
			ruk_co_create(nullptr, [](void *arg) {
				auto *j = static_cast<job *>(arg);
				lsm_page_vec *v = nullptr;
				EXPECT_EQ(lsm_page_vec_read(&j->env->cache, &j->env->map, j->first, j->first, j->n, &v), 0);
				for (u32 i = 0; v && i < j->n; i++)
					EXPECT_EQ(page_tag(v->pages[i]), 1000u + j->first + i);
				lsm_page_vec_free(&j->env->cache, v);
				ruk_co_event_signal(&j->done);
			}, &j);
		for (auto &j : jobs)
			ruk_co_event_wait(&j.done);
		EXPECT_EQ(env.store.read_pages, 50u); // pages 15 .. 64, each read once
	});
}

TEST(LsmCache, ReadAheadStopsAtCachedNeighbour)
{
	run_in_loop([] {
		cache_env env;
		lsm_page_put(&env.cache, env.read(15));
		lsm_page_put(&env.cache, env.read(5));
		env.store.reads.clear();
		// Read-ahead of +8 from 10 would reach 18 but stops before the cached page 15; -8 from 8
		// stops after the cached page 5; 100 with 63 covers 100 .. 163, 64 pages.
		lsm_page_put(&env.cache, env.read(10, 8)); // forward: 10 .. 14
		lsm_page_put(&env.cache, env.read(30, -8)); // backward: 22 .. 30
		lsm_page_put(&env.cache, env.read(8, -8)); // backward: 6 .. 8
		lsm_page_put(&env.cache, env.read(100, 63)); // the largest request
		std::vector<std::pair<u64, u32>> want{{10, 5}, {22, 9}, {6, 3}, {100, 64}};
		EXPECT_EQ(env.store.reads, want);
		for (u32 p : {11u, 14u, 22u, 29u, 6u, 163u})
			EXPECT_TRUE(env.cached(p)) << p;
		EXPECT_FALSE(env.cached(16));
		// Two reads of the set-up plus the four read-ahead requests give 6.
		EXPECT_EQ(env.cache.reads, 6u);
	});
}

TEST(LsmCacheDeathTest, ReadAheadOf64Stops)
{
	// The threadsafe style re-runs the test binary for the death check, the gtest style for
	// processes with threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(run_in_loop([] {
		cache_env env;
		// Read-ahead 64 asks for 65 pages, one past the 64-page request above, and the process
		// must abort.
		env.read_err(0, 64);
	}),
		     "");
}

// Counts the buffers on the cache's free list.
u32 free_pages(lsm_cache *c)
{
	u32 n = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &c->free_list)
		n++;
	return n;
}

TEST(LsmCache, CapacityZeroStillServesReads)
{
	run_in_loop([] {
		// With capacity zero, 1200 pages do not fit the 512 buffers, so both rounds miss on each
		// page: 2 × 1200 = 2400 store reads.
		cache_env env(0, 1200);
		// Once the first pool's buffers are used up, every allocation
		// evicts the oldest released page instead of mapping more.
		for (int round = 0; round < 2; round++)
			for (u32 p = 0; p < 1200; p++)
				lsm_page_put(&env.cache, env.read(p));
		EXPECT_EQ(env.cache.nr_pages, 512u);
		EXPECT_EQ(free_pages(&env.cache), 0u);
		EXPECT_EQ(env.store.read_calls, 2400u);
		lsm_page *a = env.read(50), *b = env.read(51);
		// Two pages held at once still need separate buffers.
		EXPECT_NE(a->buf, b->buf);
		lsm_page_put(&env.cache, a);
		lsm_page_put(&env.cache, b);
	});
}

TEST(LsmCache, ChecksumFailureIsRemembered)
{
	run_in_loop([] {
		cache_env env;
		env.store.corrupt.insert(9);
		log_capture log;
		// The mismatch is logged with the page in hex, and the error is kept: the second read
		// fails the same way without a store call.
		EXPECT_EQ(env.read_err(9), -STOR_ERR_LSM_CHECKSUM);
		EXPECT_NE(log.text().find("LSM page checksum mismatch at 0x9"), std::string::npos) << log.text();
		EXPECT_EQ(env.read_err(9), -STOR_ERR_LSM_CHECKSUM);
		EXPECT_EQ(env.store.read_calls, 1u);
		// A failed read operation fails every page of its request.
		env.store.fail_read_at = 2;
		EXPECT_EQ(env.read_err(40, 3), -RUK_ERR_IO);
		EXPECT_EQ(env.read_err(42), -RUK_ERR_IO);
		EXPECT_EQ(env.store.read_calls, 2u);
	});
}

// A corrupt read-ahead neighbour fails only itself.
TEST(LsmCache, BadNeighbourLeavesGoodPagesValid)
{
	run_in_loop([] {
		// p + 2 is page 62, logged as 0x3e; one read-ahead call covers 60 .. 64, and only 62
		// carries the error.
		const u32 p = 60;
		cache_env env;
		env.store.corrupt.insert(p + 2);
		log_capture log;
		struct step {
			const char *what;
			u32 page;
			int read_ahead;
			int rc;
			u32 read_calls;
		} steps[] = {
			{"read of p with read-ahead 4", p, 4, 0, 1},
			{"neighbour p + 1 from the cache", p + 1, 0, 0, 1},
			{"bad neighbour p + 2 remembered", p + 2, 0, -STOR_ERR_LSM_CHECKSUM, 1},
			{"neighbour p + 4 from the cache", p + 4, 0, 0, 1},
		};
		for (const step &s : steps) {
			EXPECT_EQ(env.read_err(s.page, s.read_ahead), s.rc) << s.what;
			EXPECT_EQ(env.store.read_calls, s.read_calls) << s.what;
		}
		std::string text = log.text();
		size_t at = text.find("LSM page checksum mismatch at 0x3e");
		EXPECT_NE(at, std::string::npos) << text;
		EXPECT_EQ(text.find("LSM page checksum mismatch", at + 1), std::string::npos) << text;
		lsm_page_vec *v = nullptr;
		// A vector read over 60 .. 63 includes the bad page, so the whole vector fails and stays
		// null, with no new store read.
		EXPECT_EQ(lsm_page_vec_read(&env.cache, &env.map, p, p, 4, &v), -STOR_ERR_LSM_CHECKSUM);
		EXPECT_EQ(v, nullptr);
		EXPECT_EQ(env.store.read_calls, 1u);
	});
}

TEST(LsmCache, DiscardAndMoveWithReferencedPages)
{
	run_in_loop([] {
		cache_env env;
		lsm_page *held = env.read(3, 5); // 3 .. 8 cached, 3 referenced
		lsm_page_map other{};
		// Moving hands the pages to other and leaves the source map empty.
		lsm_cache_move(&env.cache, &other, &env.map);
		EXPECT_EQ(env.map.word, 0u);
		bool pinned;
		lsm_page *pg = lsm_page_lookup(&env.cache, &other, 5, &pinned);
		ASSERT_NE(pg, nullptr);
		EXPECT_EQ(page_tag(pg), 1005u);
		// Discarding empties the LRU, yet the referenced pages keep their data until they are put.
		lsm_cache_discard(&env.cache, &other);
		EXPECT_EQ(env.cache.lru_count, 0u);
		EXPECT_EQ(page_tag(held), 1003u); // still usable
		lsm_page_put(&env.cache, pg);
		lsm_page_put(&env.cache, held);

		// A pinned run discarded while one pinned page is in use.
		lsm_page_vec *v = lsm_page_vec_alloc(&env.cache, 4);
		for (u32 i = 0; i < 4; i++)
			memset(v->pages[i]->buf, int(i), PS);
		// Slots from skip on, here 2 and 3, are pinned; the read of slot 3 returns that pinned
		// page without the store.
		v->skip = 2;
		lsm_page *keep = v->pages[3];
		lsm_page_map run{};
		lsm_page_vec_cache_and_free(&env.cache, &run, v, true);
		lsm_page *ref = nullptr;
		ASSERT_EQ(lsm_page_read(&env.cache, &run, 0, 3, 0, &ref), 0);
		EXPECT_EQ(ref, keep);
		lsm_cache_discard(&env.cache, &run);
		// The pinned page keeps the byte 3 written above after its run is discarded, as long as
		// ref holds it.
		EXPECT_EQ(ref->buf[0], 3);
		lsm_page_put(&env.cache, ref);
	});
}

TEST(LsmCache, PinnedArrays)
{
	run_in_loop([] {
		cache_env env;
		const u32 n = 6;
		struct row {
			u32 m;
		} rows[] = {{0}, {n}, {3}};
		for (auto r : rows) {
			SCOPED_TRACE(r.m);
			lsm_page_map run{};
			// Per the checks below, slots below m go to the LRU and slots from m on are pinned: m
			// = 0 pins all, m = n none, m = 3 half.
			lsm_cache_pin_index(&run, n, r.m);
			env.store.read_calls = 0;
			for (u32 i = 0; i < n; i++) {
				lsm_page *pg = nullptr;
				ASSERT_EQ(lsm_page_read(&env.cache, &run, 10 + i, i, 0, &pg), 0);
				EXPECT_EQ(page_tag(pg), 1010u + i);
				lsm_page_put(&env.cache, pg);
			}
			EXPECT_EQ(env.cache.lru_count, std::min(r.m, n));
			for (u32 i = 0; i < n; i++) {
				bool pinned;
				lsm_page *pg = lsm_page_lookup(&env.cache, &run, i, &pinned);
				ASSERT_NE(pg, nullptr);
				EXPECT_EQ(pinned, i >= r.m);
				if (!pinned)
					lsm_page_put(&env.cache, pg);
			}
			// Pages below m are evictable: with the free buffers taken and no
			// capacity, reading other pages evicts them.
			lsm_cache_set_size(&env.cache, 0);
			lsm_page_vec *hog = lsm_page_vec_alloc(&env.cache, free_pages(&env.cache));
			for (u32 p = 100; p < 110; p++)
				lsm_page_put(&env.cache, env.read(p));
			lsm_page_vec_free(&env.cache, hog);
			lsm_cache_set_size(&env.cache, 1 << 20);
			u32 still = 0;
			for (u32 i = 0; i < n; i++) {
				bool pinned;
				lsm_page *pg = lsm_page_lookup(&env.cache, &run, i, &pinned);
				still += pg != nullptr;
				if (pg && !pinned)
					lsm_page_put(&env.cache, pg);
			}
			EXPECT_EQ(still, n - std::min(r.m, n));
			// The n slot reads plus the 10 eviction reads; looking pages up adds no store call.
			EXPECT_EQ(env.store.read_calls, n + 10);
			// Both maps are emptied so each row starts from an empty cache and the final leak
			// check holds.
			lsm_cache_discard(&env.cache, &env.map);
			lsm_cache_discard(&env.cache, &run);
		}
	});
}

TEST(LsmCache, VectorsAndStats)
{
	run_in_loop([] {
		cache_env env;
		lsm_page_vec *a = lsm_page_vec_alloc(&env.cache, 3);
		lsm_page_vec_resize(&env.cache, &a, 5);
		// 3 grows to 5, shrinks to 2, then merging 4 more pages gives 6.
		lsm_page_vec_resize(&env.cache, &a, 2);
		lsm_page_vec *b = lsm_page_vec_alloc(&env.cache, 4);
		lsm_page_vec_merge(&a, b);
		EXPECT_EQ(a->count, 6u);
		lsm_page_vec *none = nullptr;
		// Merging into a null vector takes the other vector as it is.
		lsm_page_vec_merge(&none, a);
		EXPECT_EQ(none, a);
		lsm_page_vec_free(&env.cache, a);
		// Freeing or putting null is accepted.
		lsm_page_vec_free(&env.cache, nullptr);
		lsm_page_put(&env.cache, nullptr);
		lsm_page_put(&env.cache, env.read(1));
		log_capture log;
		lsm_cache_dump_stats(0, &env.cache);
		std::string t = log.text();
		EXPECT_NE(t.find("------ LSM CACHE STATISTICS -------"), std::string::npos);
		// Only the one store read of page 1 is counted.
		EXPECT_NE(t.find("Pages read: 1\n"), std::string::npos) << t;
		EXPECT_NE(t.find("-----------------------------------"), std::string::npos);
	});
}

} // namespace
