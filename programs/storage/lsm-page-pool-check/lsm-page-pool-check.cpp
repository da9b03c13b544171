// Hammers the page cache with concurrent vector reads of synthetic 8-byte
// pages: each page holds its number and the checksum trailer.
#include <atomic>
#include <cstring>

#include <ruk/args.h>
#include "lsm/lsm.h"
#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/crc.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/random.h"
#include "ruk/version.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

#define CHECK(cond) RUK_CHECK(cond)

namespace {

constexpr int COROUTINES = 100;
constexpr int ROUNDS = 10000;

// Counts pages the coroutines asked for; pages_read counts pages read_func actually produced, so
// the two totals logged at the end show how many requests the cache served without a read.
std::atomic<u64> pages_requested{0};
std::atomic<u64> pages_read{0};
// Indexed by ruk_evloop_index(); main allocates and seeds it before any coroutine starts, so
// loop_state must not run earlier.
ruk_rand_state *states; // one per event loop

ruk_rand_state *loop_state() { return &states[ruk_evloop_index()]; }

// Fills n consecutive pages from page number first: each 8-byte page is its 4-byte number followed
// by the inverted CRC32 of those 4 bytes (first=10, n=2 gives pages 10 and 11).
int read_func(u32 n, const struct iovec *iov, u64 first, void *)
{
	for (u32 i = 0; i < n; i++) {
		u8 *p = static_cast<u8 *>(iov[i].iov_base);
		u32 v = u32(first + i);
		memcpy(p, &v, 4);
		u32 trailer = ~ruk_crc32(p, 4);
		memcpy(p + 4, &trailer, 4);
	}
	pages_read += n;
	// Yields 0 to 15 times so that other coroutines run while this read is still unfinished.
	for (u64 y = ruk_rand_range(loop_state(), 0, 15); y; y--)
		ruk_co_schedule();
	return 0;
}

struct shared {
	lsm_cache cache;
	lsm_page_map map;
	ruk_co_waitgroup wg;
};

void test_co(void *arg)
{
	auto *s = static_cast<shared *>(arg);
	for (int r = 0; r < ROUNDS; r++) {
		// first is 1..0x8000 and n is 1..256, so page numbers reach 0x8000+255.
		u32 first = u32(ruk_rand_range(loop_state(), 1, 0x8000));
		u32 n = u32(ruk_rand_range(loop_state(), 1, 256));
		lsm_page_vec *v = nullptr;
		CHECK(lsm_page_vec_read(&s->cache, &s->map, first, first, n, &v) == 0);
		CHECK(v->count == n);
		for (u32 i = 0; i < n; i++) {
			u32 got;
			memcpy(&got, v->pages[i]->buf, 4);
			// Page i of the vector must hold number first+i, whether it came from the cache or
			// from read_func.
			CHECK(got == first + i);
		}
		lsm_page_vec_free(&s->cache, v);
		pages_requested += n;
	}
	ruk_co_waitgroup_done(&s->wg);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 2;
	ruk_malloc_debug_enable();
	ruk_check_build_version(RUK_BUILD_VERSION);
	static ruk_process proc;
	if (ruk_process_init(&proc))
		ruk_fatal("can't spawn ruk process");
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("failed to start eventloop");
	ruk_move_to_coroutine(&proc);

	u32 loops = ruk_process_nr_evloops(&proc);
	states = static_cast<ruk_rand_state *>(ruk_malloc_nofail(loops * sizeof(ruk_rand_state)));
	for (u32 i = 0; i < loops; i++)
		ruk_srandomdev(&states[i]);

	static shared s;
	const lsm_ops ops = {read_func, nullptr, nullptr, nullptr, nullptr};
	// 131072 bytes of 8-byte pages is 16384 pages, fewer than the page numbers in use, so pages
	// get evicted and read again.
	lsm_cache_init(&s.cache, &ops, 8, 131072);
	// The count equals COROUTINES, so the wait below returns only after every test_co has called
	// done.
	ruk_co_waitgroup_init(&s.wg, COROUTINES);
	for (int i = 0; i < COROUTINES; i++)
		ruk_co_create(nullptr, test_co, &s);
	ruk_co_waitgroup_wait(&s.wg);

	ruk_log(2, "%llu / %llu", static_cast<unsigned long long>(pages_requested.load()),
		static_cast<unsigned long long>(pages_read.load()));
	lsm_cache_discard(&s.cache, &s.map);
	lsm_cache_fini(&s.cache);
	ruk_free(states);

	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	ruk_malloc_dump(0);
	return 0;
}
