// Test support for the LSM: an in-memory page store behind lsm_ops, and a
// runner that executes a body inside a coroutine of a runtime process.
#pragma once

#include <sys/uio.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lsm/lsm.h"
#include "lsm/lsm_db.h"
#include "ruk/random.h"

namespace lsmtest {

// Trees that flush and merge after a few hundred items: a 16 KiB arena,
// 4-page batches and merge outputs, an 8-page level 1.
inline lsm_options tiny_options(u32 trigger, u32 level_ratio = 2000, u32 max_merges = 2)
{
	lsm_options o = lsm_default_options;
	o.arena_bytes = 16 << 10;
	o.batch_bytes = 4 * 4096;
	o.merge_output_bytes = 4 * 4096;
	o.l0_trigger = trigger;
	o.l0_stall = 8;
	o.level1_bytes = 8 * 4096;
	o.level_ratio = level_ratio;
	o.max_merges = max_merges;
	return o;
}

// Trees of the store tests: a 64 KiB arena and merge outputs under a
// 256 KiB level 1; a cache size of 0 keeps the default.
inline lsm_options small_options(u64 cache_bytes = 0)
{
	lsm_options o = lsm_default_options;
	if (cache_bytes)
		o.cache_bytes = cache_bytes;
	o.arena_bytes = 64 << 10;
	o.batch_bytes = 16 << 10;
	o.merge_output_bytes = 64 << 10;
	o.level1_bytes = 256 << 10;
	o.l0_trigger = 2;
	o.l0_stall = 8;
	return o;
}

// The value of key {lo, hi}, "" when the tree holds none; a failed lookup
// fails the test.
std::string get_value(lsm_db *db, u64 lo, u64 hi = 0);

// Runs `body` in a coroutine on loop 0 of a fresh process and returns when
// the body has finished and the process is gone.
void run_in_loop(const std::function<void()> &body);

// The worker pools to run the writer and reader with: NULL, and the
// process's file-job pool.
std::vector<struct ruk_file_job_pool *> test_pools();

// Moves an idle run to the empty level `to` below the deepest one, as the
// merge scheduler moves a run that overlaps nothing below: page accounting
// through the move operation, then the merge record and the re-linking.
void move_run_down(lsm_db *db, lsm_run *run, u32 to);

// Pages live in a map of storage page -> bytes. Placement appends, or
// scatters writes with gaps of 0 to 2 pages; at most max_per_write pages
// (0: all) per write call. Errors are injected at a call number (1-based)
// of read or write; corrupt pages get one bit flipped after the read. A
// write gate, when set, holds every write until it is signalled.
class fake_store {
public:
	// poisoned: a stretch the garbage collector copied elsewhere; reading it
	// is a fault, punching it is due.
	enum class pstate { unwritten, live, punched, moved, poisoned };

	explicit fake_store(u32 ps);
	lsm_ops ops();
	// Forgets every page and counter; the knobs stay.
	void reset();

	// Stores a sealed page whose first 8 bytes hold `tag` at storage page p.
	void put_tagged(u64 p, u64 tag);
	pstate state(u64 p) const;
	// The garbage collector's copy of n pages to fresh storage (recorded as
	// a write); the first new page.
	u64 copy_pages(u64 from, u32 n);
	// Overwrites n pages with garbage that fails the page check.
	void poison(u64 first, u32 n);
	// Forgets n pages the collector wrote but did not use.
	void discard(u64 first, u32 n);
	const std::vector<u8> &page(u64 p) const { return pages_.at(p); }

	u32 ps;
	bool scatter = false;
	u32 max_per_write = 0;
	bool yield_in_read = true;
	u32 fail_read_at = 0;
	u32 fail_write_at = 0;
	int fail_err = -RUK_ERR_IO;
	std::set<u64> corrupt;
	ruk_co_event *gate = nullptr;

	u32 read_calls = 0;
	u64 read_pages = 0;
	u32 write_calls = 0;
	std::vector<std::pair<u64, u32>> reads;	 // (first, pages) per call
	std::vector<std::pair<u64, u32>> writes; // placements per call

private:
	static int read_cb(u32 n, const struct iovec *iov, u64 first, void *user);
	static s64 write_cb(u32 n, const struct iovec *iov, u64 *first, u32 level, void *user);
	static int punch_cb(u64 first, u32 n, u32 level, void *user);
	static void move_cb(u64 first, u32 n, u32 from, u32 to, void *user);

	std::map<u64, std::vector<u8>> pages_;
	std::map<u64, pstate> state_;
	u64 cursor_ = 0;
	ruk_rand_state rs_;
};

// A page cache of `bytes` over a fresh fake store of 4096-byte pages.
struct cache_env {
	fake_store store{4096};
	lsm_cache cache;
	explicit cache_env(u64 bytes)
	{
		lsm_ops ops = store.ops();
		lsm_cache_init(&cache, &ops, 4096, bytes);
	}
	~cache_env() { lsm_cache_fini(&cache); }
	cache_env(const cache_env &) = delete;
	cache_env &operator=(const cache_env &) = delete;
};

// Merge operations of the tests: values of odd keys are 16-bit counters
// that add up, even keys are not mergeable. A sum equal to `gone` returns
// -1 (the item disappears); an empty value on either side ends the fold.
inline u32 odd_keys_mergeable(u64 lo, u64) { return lo & 1 ? 2 : 0; }
template <u16 gone>
int add16(u64, u64, void *acc, int len, const void *older, u32 olen)
{
	if (len == 0 || olen == 0)
		return len;
	u16 a, b;
	memcpy(&a, acc, 2);
	memcpy(&b, older, 2);
	a = u16(a + b);
	if (a == gone)
		return -1;
	memcpy(acc, &a, 2);
	return 2;
}

// Tag written by put_tagged, read back from a cached page.
u64 page_tag(const lsm_page *pg);

// Captures the log into a string for the life of the object.
class log_capture {
public:
	log_capture();
	~log_capture();
	std::string text() const;

private:
	std::string path_;
};

} // namespace lsmtest
