// Fills four runs to their page limit with generated items and reads them
// back item by item, replaying the generator from its saved state.
#include <cstring>

#include "lsm_test_frame.h"

namespace {

constexpr int RUNS = 4;
constexpr u32 BATCH_PAGES = 256;
constexpr u32 MAX_RUN_PAGES = 0x4000;

// Appends generated items until the writer refuses one (that item is
// consumed but not written); returns the count written.
u32 fill_run(lsm_cache *cache, lsm_kv_generator *gen, lsm_run **run)
{
	lsm_writer w;
	lsm_writer_init(&w, cache, 0, BATCH_PAGES, MAX_RUN_PAGES, nullptr);
	lsm_key first{}, last{};
	u32 n = 0;
	for (;;) {
		const lsm_item *it = lsm_kv_generator_next(gen);
		int rc = lsm_writer_append(&w, it);
		LSM_CHECK(rc >= 0);
		if (rc == 0)
			break;
		if (n++ == 0)
			first = it->key;
		last = it->key;
	}
	LSM_CHECK(n > 0);
	LSM_CHECK(lsm_writer_finalize(&w, LSM_CACHE_EVICTABLE, 8000, run) == 0);
	lsm_writer_fini(&w);
	LSM_CHECK(lsm_run_cmp_min_key(*run, first) == 0);
	LSM_CHECK(lsm_run_cmp_max_key(*run, last) == 0);
	return n;
}

// Reads a run back against the generator; the generator item taken at the
// end is the one the writer refused.
u32 check_run(lsm_cache *cache, lsm_kv_generator *gen, lsm_run *run)
{
	lsm_reader r;
	lsm_reader_init(&r, cache, run, BATCH_PAGES);
	u32 n = 0;
	for (;;) {
		const lsm_item *want = lsm_kv_generator_next(gen);
		int rc = lsm_reader_next(&r, nullptr);
		LSM_CHECK(rc >= 0);
		if (rc == 0)
			break;
		LSM_CHECK(lsm_key_cmp(r.item.key, want->key) == 0);
		LSM_CHECK(r.item.len == want->len);
		LSM_CHECK(memcmp(r.item.val, want->val, want->len) == 0);
		n++;
	}
	lsm_reader_fini(&r);
	return n;
}

} // namespace

void run_test(lsm_cache *cache)
{
	lsm_kv_generator gen;
	lsm_kv_generator_init(&gen, true);
	const ruk_rand_state saved = gen.rs;

	lsm_run *runs[RUNS];
	u32 written = 0;
	for (lsm_run *&run : runs)
		written += fill_run(cache, &gen, &run);

	lsm_kv_generator_reset(&gen);
	gen.rs = saved;
	u32 read = 0;
	for (lsm_run *run : runs)
		read += check_run(cache, &gen, run);
	LSM_CHECK(read == written);

	for (lsm_run *run : runs)
		lsm_run_free(cache, run);
	ruk_log(2, "%u items written", written);
}
