// Side by side, in one run:
//  - a run of N pages written with the run writer and read back with the run
//    reader, against the same pages written and read with plain coroutine
//    file calls in the same batch sizes: the cost of building, checking and
//    caching pages;
//  - page_lower_bound on finalised pages against std::lower_bound over the
//    same keys decoded into an array.
#include <fcntl.h>
#include <sys/uio.h>

#include <algorithm>
#include <vector>

#include "lsm_ondisk.h"
#include "lsm_test_io.h"
#include "ruk/co.h"
#include "ruk/co_file.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk_bench.h"

namespace {

constexpr u32 PS = LSM_TEST_PAGE;
constexpr u32 BATCH = 256;
const char RAW_FILE[] = "test_lsm_raw.tmp";

struct item {
	lsm_key key;
	u32 len;
};

// Sequential keys with small gaps and values of 1 to 64 bytes.
std::vector<item> make_items(size_t n, ruk_rand_state *rs)
{
	std::vector<item> v(n);
	unsigned __int128 k = 1;
	for (auto &it : v) {
		k += 1 + ruk_rand_range(rs, 0, 1000);
		it = {lsm::to_key(k), u32(ruk_rand_range(rs, 1, 64))};
	}
	return v;
}

// Writes a run of at most `pages` pages and reads every item back.
u64 lsm_round_trip(lsm_cache *cache, const std::vector<item> &items, u32 pages)
{
	static const u8 value[64] = {};
	lsm_writer w;
	lsm_writer_init(&w, cache, 0, BATCH, pages, nullptr);
	for (const item &it : items) {
		lsm_item li{it.key, value, it.len};
		if (lsm_writer_append(&w, &li) != 1)
			break;
	}
	lsm_run *run = nullptr;
	LSM_CHECK(lsm_writer_finalize(&w, LSM_CACHE_EVICTABLE, 8000, &run) == 0);
	lsm_writer_fini(&w);
	lsm_cache_discard(cache, &run->pages); // read back from the file
	lsm_reader r;
	lsm_reader_init(&r, cache, run, BATCH);
	u64 n = 0;
	while (lsm_reader_next(&r, nullptr) == 1)
		n += r.item.len;
	lsm_reader_fini(&r);
	lsm_run_free(cache, run);
	return n;
}

// The same number of pages written and read in batches with plain calls.
struct raw_file {
	ruk_co_file *f = nullptr;
	u8 *buf = nullptr;
	u64 cursor = 0;
	std::vector<iovec> iov;

	raw_file()
	{
		int r = ruk_co_file_open(RAW_FILE, O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600, &f);
		if (r < 0)
			ruk_fatal("failed to create %s (errno=%d)", RAW_FILE, -r);
		buf = static_cast<u8 *>(aligned_alloc(PS, size_t(BATCH) * PS));
		for (u32 i = 0; i < BATCH; i++)
			iov.push_back({buf + size_t(i) * PS, PS});
	}
	~raw_file()
	{
		ruk_co_file_close(f);
		ruk_co_file_unlink(RAW_FILE);
		free(buf);
	}
	u64 round_trip(u32 pages)
	{
		u64 first = cursor;
		for (u32 done = 0; done < pages; done += BATCH) {
			u32 n = std::min(BATCH, pages - done);
			LSM_CHECK(ruk_co_file_writev(f, iov.data(), int(n), (cursor + done) * PS) == s64(n) * PS);
		}
		cursor += pages;
		u64 sum = 0;
		for (u32 done = 0; done < pages; done += BATCH) {
			u32 n = std::min(BATCH, pages - done);
			LSM_CHECK(ruk_co_file_readv(f, iov.data(), int(n), (first + done) * PS) == s64(n) * PS);
			sum += buf[0];
		}
		return sum;
	}
};

void bench_runs(lsm_cache *cache, ruk_rand_state *rs)
{
	const u32 pages = ruk::bench::config().quick ? 256 : 2048;
	auto items = make_items(size_t(pages) * 120, rs);
	raw_file raw;
	ruk::bench::compare("run write+read vs plain file I/O", 1,
			    [&] { return lsm_round_trip(cache, items, pages); },
			    [&] { return raw.round_trip(pages); });
}

void bench_search(ruk_rand_state *rs)
{
	constexpr u32 NPAGES = 64;
	std::vector<std::vector<u8>> pages;
	std::vector<std::vector<lsm_key>> keys;
	std::vector<u16> lens(PS);
	unsigned __int128 k = 0;
	for (u32 p = 0; p < NPAGES; p++) {
		std::vector<u8> page(PS);
		lsm_page_builder b{};
		b.ps = PS;
		b.lens = lens.data();
		lsm::page_builder_start(&b, page.data(), PS - 4);
		std::vector<lsm_key> ks;
		for (;;) {
			k += 1 + ruk_rand_range(rs, 0, 1u << 20);
			lsm_item it{lsm::to_key(k), nullptr, 0};
			if (!lsm::page_builder_append(&b, &it))
				break;
			ks.push_back(it.key);
		}
		lsm::page_builder_finalize(&b);
		pages.push_back(std::move(page));
		keys.push_back(std::move(ks));
	}
	std::vector<lsm_key> probes(4096);
	for (u32 i = 0; i < probes.size(); i++) {
		const auto &ks = keys[i % NPAGES];
		unsigned __int128 lo = lsm::to_u128(ks.front()), hi = lsm::to_u128(ks.back());
		probes[i] = lsm::to_key(lo + (unsigned __int128)(ruk_random(rs)) % (hi - lo + 1));
	}
	auto less = [](const lsm_key &a, const lsm_key &b) { return lsm_key_cmp(a, b) < 0; };
	ruk::bench::compare("page_lower_bound vs std::lower_bound", 100000,
			    [&](u64 i) {
				    const u8 *p = pages[i % NPAGES].data();
				    return lsm::page_lower_bound(p, lsm::page_count(p), probes[i % probes.size()]);
			    },
			    [&](u64 i) {
				    const auto &ks = keys[i % NPAGES];
				    return u32(std::lower_bound(ks.begin(), ks.end(), probes[i % probes.size()], less) -
					       ks.begin());
			    });
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	static ruk_process proc;
	if (ruk_process_init(&proc))
		ruk_fatal("can't spawn ruk process");
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("failed to start eventloop");
	ruk_move_to_coroutine(&proc);

	ruk_rand_state rs;
	ruk_srandom(&rs, 2024);
	lsm_test_file_open();
	static lsm_cache cache;
	lsm_cache_init(&cache, &lsm_test_ops, PS, 16777216);
	bench_runs(&cache, &rs);
	lsm_test_file_close();
	lsm_cache_fini(&cache);
	lsm_test_file_unlink();
	bench_search(&rs);

	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	return 0;
}
