// Writes eight runs per round and merges them with the previous round's
// outputs, ten rounds, then reads every output back in key order.
#include <cstdlib>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"

namespace {

constexpr u32 ROUNDS = 10;
constexpr u32 RUNS = 8;
constexpr u32 BATCH_PAGES = 256;
constexpr u32 MAX_OUTPUT_PAGES = 512;
constexpr u32 BLOOM_BITS = 8000;
constexpr u64 RUN_BYTES = 0xFFFFF;

// One run of generated items while the sum of (length + 16) stays within
// RUN_BYTES; the count written.
u64 write_run(lsm_cache *cache, lsm_kv_generator *gen, u32 cache_mode, u64 seq, lsm_run **out)
{
	lsm_writer w;
	// A page limit of 0xFFFFFFFF means append never refuses, which the == 1 check relies on.
	lsm_writer_init(&w, cache, 0, BATCH_PAGES, 0xFFFFFFFFu, nullptr);
	// Restarts keys from 0, so every run covers overlapping keys and the merge meets the same keys
	// in many sources.
	lsm_kv_generator_reset(gen);
	u64 bytes = 0, n = 0;
	for (;;) {
		const lsm_item *it = lsm_kv_generator_next(gen);
		// Each item costs its length plus 16; the item that crosses the budget is consumed but not
		// written.
		bytes += it->len + 16;
		if (bytes > RUN_BYTES)
			break;
		LSM_CHECK(lsm_writer_append(&w, it) == 1);
		n++;
	}
	LSM_CHECK(lsm_writer_finalize(&w, int(cache_mode), BLOOM_BITS, out) == 0);
	lsm_writer_fini(&w);
	(*out)->seq_min = (*out)->seq_max = seq;
	return n;
}

} // namespace

void run_test(lsm_cache *cache)
{
	lsm_kv_generator gen;
	lsm_kv_generator_init(&gen, true);
	std::vector<lsm_run *> outputs;
	u64 written = 0;

	for (u32 r = 0; r < ROUNDS; r++) {
		lsm_run *runs[RUNS];
		for (u32 j = 0; j < RUNS; j++)
			written += write_run(cache, &gen, j % 3, 8 * r + 1 + j, &runs[j]);

		lsm_merge_desc d{};
		d.cache = cache;
		d.sources = runs;
		d.nsources = RUNS;
		// The previous round's outputs are merged in as the bottom; in round 0 the vector is empty
		// and nbottom is 0.
		d.bottom = outputs.data();
		d.nbottom = u32(outputs.size());
		d.batch_pages = BATCH_PAGES;
		d.max_pages = MAX_OUTPUT_PAGES;
		d.bloom_bits = BLOOM_BITS;
		d.cache_mode = r % 3;
		d.src_level = 0;
		LSM_CHECK(lsm_merge(&d) == 0);

		// The old outputs are freed only after the merge has read them.
		for (lsm_run *o : outputs)
			lsm_run_free(cache, o);
		outputs.assign(d.outputs, d.outputs + d.noutputs);
		ruk_free(d.outputs);
		for (lsm_run *s : runs)
			lsm_run_free(cache, s);
	}

	u64 read = 0;
	lsm_key prev{};
	for (lsm_run *o : outputs) {
		lsm_reader rd;
		lsm_reader_init(&rd, cache, o, BATCH_PAGES);
		for (;;) {
			int rc = lsm_reader_next(&rd, nullptr);
			LSM_CHECK(rc >= 0);
			if (rc == 0)
				break;
			// Keys must rise strictly across all outputs in order, so duplicate keys from the runs
			// were collapsed; read can be smaller than written.
			LSM_CHECK(read == 0 || lsm_key_cmp(rd.item.key, prev) > 0);
			prev = rd.item.key;
			read++;
		}
		lsm_reader_fini(&rd);
		lsm_run_free(cache, o);
	}
	ruk_log(2, "%llu / %llu", (unsigned long long)written, (unsigned long long)read);
}
