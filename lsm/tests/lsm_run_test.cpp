// Runs: writer -> fake store -> reader round trips, cache modes, the one-page
// run, write errors, the page limit, and the write result contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lsm_ondisk.h"
#include "lsm_test_support.h"
#include "lsm_worker.h"

using namespace lsmtest;
using lsm::u128;

namespace {

// Page size in bytes, used for the cache, the CRC check and the half-page result of partial_write.
constexpr u32 PS = 4096;

// Values may be empty (min_len 0) and hold any byte, NULs included, so the length is the string's
// own.
struct item {
	lsm_key key;
	std::string val;
};

// Strictly increasing keys; gap 0 gives consecutive keys, else random gaps
// (full 128-bit keys when wide).
std::vector<item> make_items(u32 n, u32 min_len, u32 max_len, bool wide, u64 seed)
{
	// Seeded, so each seed gives the same items on every run.
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	std::vector<item> v;
	u128 k = wide ? 0 : u128(ruk_random(&rs)) << 32;
	// Wide keys get a step of the largest 128-bit value divided by n + 1, and each gap is step / 2
	// plus a random remainder below step / 2. Every gap is then under step, so the n gaps sum to
	// less than n * step and the key never wraps. For n = 3 the step is a quarter of the key space
	// and the last key stays below three quarters.
	u128 step = wide ? ~u128(0) / (n + 1) : 0;
	for (u32 i = 0; i < n; i++) {
		// Narrow keys grow by 1 plus a random amount from ruk_rand_range(0, 1000), so keys never
		// repeat.
		k += wide ? step / 2 + (u128(ruk_random(&rs)) << 64 | ruk_random(&rs)) % (step / 2) : 1 + ruk_rand_range(&rs, 0, 1000);
		std::string val(ruk_rand_range(&rs, min_len, max_len), '\0');
		for (auto &c : val)
			c = char(ruk_random(&rs));
		v.push_back({lsm::to_key(k), val});
	}
	return v;
}

struct env : cache_env {
	env() : cache_env(16 << 20) {}
};

// Appends until the writer refuses or the items run out; the count taken.
size_t append_all(lsm_writer *w, const std::vector<item> &items, ruk_file_job_pool *pool, int *err)
{
	// Entered before the appends so the writer runs as on a worker exactly when a pool is given;
	// the check below confirms it.
	lsm::enter_worker(pool);
	EXPECT_EQ(lsm::on_worker(), pool != nullptr);
	size_t i = 0;
	*err = 0;
	for (; i < items.size(); i++) {
		lsm_item it{items[i].key, items[i].val.data(), u32(items[i].val.size())};
		int rc = lsm_writer_append(w, &it);
		// A result of 0 means the writer takes no more items (for example at its page limit) and
		// leaves *err at 0. A negative one is a write error reported late.
		if (rc <= 0) {
			*err = rc;
			break;
		}
	}
	lsm::leave_worker();
	return i;
}

// Writes a level-0 run of at most max pages in writes of batch pages. taken reports how many items
// fit, which is fewer than items.size() once the limit applies.
lsm_run *write_run(env &e, const std::vector<item> &items, u32 batch, u32 max, int mode, u32 bits,
		   ruk_file_job_pool *pool, size_t *taken = nullptr)
{
	lsm_writer w;
	lsm_writer_init(&w, &e.cache, 0, batch, max, pool);
	int err;
	size_t n = append_all(&w, items, pool, &err);
	// Any write error during the appends fails the test here, before finalise is tried.
	EXPECT_EQ(err, 0);
	if (taken)
		*taken = n;
	lsm_run *run = nullptr;
	// Finalise also runs on the worker, since it writes the last batch and the remaining pages.
	lsm::enter_worker(pool);
	EXPECT_EQ(lsm_writer_finalize(&w, mode, bits, &run), 0);
	lsm::leave_worker();
	lsm_writer_fini(&w);
	return run;
}

// Reads the run back and compares it with items[0, n).
void check_read(env &e, lsm_run *run, const std::vector<item> &items, size_t n, u32 ra, ruk_file_job_pool *pool)
{
	lsm_reader r;
	lsm_reader_init(&r, &e.cache, run, ra);
	lsm::enter_worker(pool);
	size_t i = 0;
	int rc;
	// Compares each item's key, length and bytes in order. A trailing result of 0 means the run is
	// exhausted, so both extra and missing items fail.
	while ((rc = lsm_reader_next(&r, pool)) == 1) {
		ASSERT_LT(i, n);
		ASSERT_EQ(lsm_key_cmp(r.item.key, items[i].key), 0) << i;
		ASSERT_EQ(r.item.len, items[i].val.size()) << i;
		// Bytes are compared only when the value has any.
		if (r.item.len) {
			ASSERT_EQ(memcmp(r.item.val, items[i].val.data(), r.item.len), 0) << i;
		}
		i++;
	}
	lsm::leave_worker();
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(i, n);
	lsm_reader_fini(&r);
}

// The first and page fields of each extent, so that two maps compare by layout.
std::vector<std::pair<u32, u64>> extents_of(const lsm_ext_map *m)
{
	std::vector<std::pair<u32, u64>> v;
	for (u32 i = 0; i < m->n; i++)
		v.push_back({m->ext[i].first, m->ext[i].page});
	return v;
}

TEST(LsmRun, RoundTripThroughScatteredPlacements)
{
	run_in_loop([] {
		for (ruk_file_job_pool *pool : test_pools()) {
			SCOPED_TRACE(pool ? "worker pool" : "no pool");
			env e;
			// Scattered one-page writes place each page on its own, so the run's map must join
			// neighbours that happen to be adjacent.
			e.store.scatter = true;
			e.store.max_per_write = 1;
			auto items = make_items(20000, 0, 64, false, 5);
			lsm_run *run = write_run(e, items, 16, 0xFFFFFFFF, LSM_CACHE_EVICTABLE, 8000, pool);
			ASSERT_NE(run, nullptr);
			EXPECT_GT(run->nd, 100u);
			EXPECT_GT(run->nb, 0u);
			EXPECT_EQ(run->ext->total, run->nd + run->ni + run->nb);
			// One page per call; contiguous placements joined.
			EXPECT_EQ(e.store.write_calls, run->ext->total);
			// The expected map is rebuilt from the store's write log with the same add call.
			lsm_ext_map *want = nullptr;
			for (auto [at, n] : e.store.writes)
				lsm_ext_map_add(&want, at, n);
			EXPECT_EQ(extents_of(run->ext), extents_of(want));
			EXPECT_GT(run->ext->n, 10u);
			// Fewer extents than write calls shows that at least one join took place.
			EXPECT_LT(run->ext->n, e.store.write_calls);

			// Read from storage: one request per stretch of at most the
			// read-ahead within one extent, data pages only.
			lsm_cache_discard(&e.cache, &run->pages);
			e.store.reads.clear();
			const u32 ra = 8;
			check_read(e, run, items, items.size(), ra, pool);
			std::vector<std::pair<u64, u32>> stretches;
			lsm_ext_cursor c{want, 0, 0};
			u64 page;
			// Walks the map over the first nd pages in steps of at most ra. For example, 20 data
			// pages in one extent give reads of 8, 8 and 4; an extent boundary splits a step.
			for (u32 left = run->nd; left;) {
				u32 n = lsm_ext_map_next(&c, std::min(ra, left), &page);
				stretches.push_back({page, n});
				left -= n;
			}
			EXPECT_EQ(e.store.reads, stretches);
			lsm_ext_map_free(want);
			lsm_run_free(&e.cache, run);
		}
	});
}

TEST(LsmRun, CacheModesPinTheRightPages)
{
	run_in_loop([] {
		env e;
		auto items = make_items(3000, 10, 40, true, 6);
		// Every mode makes the run's map an array of slots; the modes differ
		// in the first pinned slot.
		struct row {
			int mode;
			bool data_pinned, index_pinned;
		} rows[] = {{LSM_CACHE_EVICTABLE, false, false},
			    {LSM_CACHE_PIN_INDEX, false, true},
			    {LSM_CACHE_PIN_ALL, true, true}};
		for (auto r : rows) {
			SCOPED_TRACE(r.mode);
			lsm_run *run = write_run(e, items, 8, 0xFFFFFFFF, r.mode, 8000, nullptr);
			ASSERT_GT(run->nb, 0u);
			const u32 total = run->nd + run->ni + run->nb;
			// A set low bit marks the word as a tagged pointer to a page vector; it is cleared on
			// the next line.
			ASSERT_NE(run->pages.word & 1, 0u);
			auto *a = reinterpret_cast<lsm_page_vec *>(run->pages.word & ~uintptr_t(1));
			EXPECT_EQ(a->count, total);
			EXPECT_EQ(a->skip, r.data_pinned ? 0 : r.index_pinned ? run->nd : total);
			for (u32 p = 0; p < total; p++) {
				bool pinned;
				lsm_page *pg = lsm_page_lookup(&e.cache, &run->pages, p, &pinned);
				ASSERT_NE(pg, nullptr) << p;
				EXPECT_EQ(pinned, p < run->nd ? r.data_pinned : r.index_pinned) << p;
				EXPECT_TRUE(lsm::page_crc_ok(pg->buf, PS));
				// Only unpinned lookups took a reference that has to be dropped; pinned pages stay
				// held by the run.
				if (!pinned)
					lsm_page_put(&e.cache, pg);
			}
			check_read(e, run, items, items.size(), 4, nullptr);
			lsm_run_free(&e.cache, run);
		}
	});
}

TEST(LsmRun, OneDataPageRun)
{
	run_in_loop([] {
		env e;
		auto items = make_items(10, 1, 20, false, 7);
		lsm_run *run = write_run(e, items, 4, 0xFFFFFFFF, LSM_CACHE_EVICTABLE, 8000, nullptr);
		EXPECT_EQ(run->nd, 1u);
		EXPECT_EQ(run->ni, 1u);
		EXPECT_EQ(run->nb, 0u);
		EXPECT_EQ(run->ext->total, 2u);
		bool pinned;
		lsm_page *idx = lsm_page_lookup(&e.cache, &run->pages, 1, &pinned);
		ASSERT_NE(idx, nullptr);
		EXPECT_EQ(lsm::page_count(idx->buf), 1u);
		EXPECT_EQ(lsm::index_first_data(idx->buf, PS), 0u);
		lsm_page_put(&e.cache, idx);
		EXPECT_EQ(lsm_key_cmp(run->min_key, items.front().key), 0);
		// The single index key is the last key of the only data page.
		EXPECT_EQ(lsm_key_cmp(run->index_keys[0], items.back().key), 0);
		EXPECT_EQ(lsm_run_cmp_min_key(run, items.front().key), 0);
		EXPECT_EQ(lsm_run_cmp_max_key(run, items.back().key), 0);
		EXPECT_EQ(lsm_run_cmp_min_key(run, {0, 0}), -1);
		EXPECT_EQ(lsm_run_cmp_max_key(run, {~0ull, ~0ull}), 1);
		check_read(e, run, items, items.size(), 256, nullptr);
		lsm_run_free(&e.cache, run);
		// Freeing a null run must be accepted.
		lsm_run_free(&e.cache, nullptr);
	});
}

TEST(LsmRun, WriteErrorSurfacesAtTheNextHandOver)
{
	run_in_loop([] {
		// Values of 2,100 bytes: one item per data page.
		auto items = make_items(100, 2100, 2100, true, 8);
		struct row {
			const char *what;
			size_t items;
			u32 fail_at;
			u32 nd_at_error; // 0: the error comes from finalise
		} rows[] = {
			{"first batch, found when the second completes", 100, 1, 8},
			{"first batch of a short run, found at finalise", 6, 1, 0},
			{"last batch, found at finalise", 6, 2, 0},
		};
		for (auto r : rows) {
			SCOPED_TRACE(r.what);
			env e;
			e.store.fail_write_at = r.fail_at;
			lsm_writer w;
			// Four pages per batch, one item per page, so the first batch fails while a later
			// batch is still being filled.
			lsm_writer_init(&w, &e.cache, 0, 4, 0xFFFFFFFF, nullptr);
			std::vector<item> some(items.begin(), items.begin() + r.items);
			int err;
			append_all(&w, some, nullptr, &err);
			// With 100 items the failure of the first batch is reported by append once eight data
			// pages exist. Short runs instead get the error from finalise, which yields no run.
			if (r.nd_at_error) {
				EXPECT_EQ(err, -RUK_ERR_IO);
				EXPECT_EQ(w.nd, r.nd_at_error);
			} else {
				EXPECT_EQ(err, 0);
				lsm_run *run = nullptr;
				EXPECT_EQ(lsm_writer_finalize(&w, LSM_CACHE_EVICTABLE, 8000, &run), -RUK_ERR_IO);
				EXPECT_EQ(run, nullptr);
			}
			lsm_writer_fini(&w);
		}
	});
}

// Random 128-bit keys (16-byte deltas, 255 keys per index page) and one
// item per data page: the run never exceeds its page limit, also where the
// last data page's key would need an index page of its own.
TEST(LsmRun, PageLimitSweep)
{
	run_in_loop([] {
		auto items = make_items(600, 2100, 2100, true, 9);
		std::vector<u32> limits;
		// The limits span small runs and the ranges around one and two full index pages, where an
		// extra index page would tip the run over its limit.
		for (u32 m = 3; m <= 40; m++)
			limits.push_back(m);
		for (u32 m = 250; m <= 270; m++)
			limits.push_back(m);
		for (u32 m = 505; m <= 525; m++)
			limits.push_back(m);
		env e;
		for (u32 m : limits) {
			SCOPED_TRACE(m);
			size_t taken;
			// Bloom bits of 0 are passed, so only data and index pages count against the limit.
			lsm_run *run = write_run(e, items, 64, m, LSM_CACHE_EVICTABLE, 0, nullptr, &taken);
			ASSERT_NE(run, nullptr);
			EXPECT_LE(run->nd + run->ni, m);
			EXPECT_GE(run->nd + run->ni + 2, m); // full up to the index-page margin
			// With one item per page, the data page count equals the number of items taken.
			EXPECT_EQ(run->nd, taken);
			lsm_cache_discard(&e.cache, &run->pages);
			check_read(e, run, items, taken, 32, nullptr);
			lsm_run_free(&e.cache, run);
			// Resetting the store starts every limit on an empty store.
			e.store.reset();
		}
	});
}

// A page store that claims zero bytes written.
s64 zero_write(u32, const struct iovec *, u64 *first, u32, void *)
{
	*first = 0;
	return 0;
}

// A page store that reports half a page.
s64 partial_write(u32, const struct iovec *, u64 *first, u32, void *)
{
	*first = 0;
	return PS / 2;
}

// A page store that reports one page more than was asked.
s64 over_write(u32 n, const struct iovec *, u64 *first, u32, void *)
{
	*first = 0;
	return s64(n + 1) * PS;
}

TEST(LsmRunDeathTest, BrokenPageStoreStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Each broken write result must end the process; the empty pattern accepts any message.
	for (auto fn : {zero_write, partial_write, over_write}) {
		EXPECT_DEATH(run_in_loop([fn] {
			// Only the write operation is supplied, since finalise of a one-item run needs nothing
			// else before it stops.
			lsm_ops ops{nullptr, fn, nullptr, nullptr, nullptr};
			lsm_cache c;
			lsm_cache_init(&c, &ops, PS, 1 << 20);
			lsm_writer w;
			lsm_writer_init(&w, &c, 0, 4, 0xFFFFFFFF, nullptr);
			lsm_item it{{1, 0}, "x", 1};
			lsm_writer_append(&w, &it);
			lsm_run *run;
			lsm_writer_finalize(&w, 0, 0, &run);
		}),
			     "");
	}
}

} // namespace
