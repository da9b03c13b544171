// Ten million random transactions over a file that stands in for a zoned
// disk, the store dropped without an orderly shutdown, a reopen with replay
// and a count of the keys.
#define _GNU_SOURCE 1
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <ruk/args.h>
#include "kv_crash_replay.h"
#include "ruk/co_file.h"
#include "ruk/cpu.h"
#include "ruk/filejob.h"
#include "ruk/log.h"
#include "ruk/random.h"
#include "ruk/ruk_io.h"
#include "ruk/version.h"
#include "stor_io.h"

namespace {

#define MAIN_CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site main_site_ = {"keyvalue-crash-replay", __func__, __LINE__}; \
			ruk_bug_at(&main_site_); \
		} \
	} while (0)

constexpr u32 zone_pages = 4096;

// The stor_disk must stay the first field: file_of turns the disk pointer back into the whole
// test_disk by a cast.
struct test_disk {
	stor_disk d;
	ruk_co_file *f;
};

ruk_co_file *file_of(stor_disk *d) { return reinterpret_cast<test_disk *>(d)->f; }

// Sum of the iovec lengths in bytes; zero when nvec is 0.
u64 total(int nvec, const iovec *vec)
{
	u64 n = 0;
	for (int i = 0; i < nvec; i++)
		n += vec[i].iov_len;
	return n;
}

bool aligned(int nvec, const iovec *vec)
{
	for (int i = 0; i < nvec; i++)
		if (reinterpret_cast<uintptr_t>(vec[i].iov_base) % 4096 || vec[i].iov_len % 4096)
			return false;
	return true;
}

// Direct I/O needs page-aligned buffers: others go through a bounce buffer.
struct bounce {
	u8 *buf = nullptr;
	iovec v{};
	// One page-allocated buffer as long as all the iovecs together, and v, a single iovec that
	// covers it all. gather copies the iovecs into it in order and scatter copies it back out in
	// the same order.
	bounce(int nvec, const iovec *vec) : buf(static_cast<u8 *>(stor_page_alloc_nofail(total(nvec, vec))))
	{
		v = {buf, total(nvec, vec)};
	}
	~bounce() { stor_page_free(buf); }
	void gather(int nvec, const iovec *vec)
	{
		u8 *p = buf;
		for (int i = 0; i < nvec; p += vec[i].iov_len, i++)
			memcpy(p, vec[i].iov_base, vec[i].iov_len);
	}
	void scatter(int nvec, iovec *vec)
	{
		const u8 *p = buf;
		for (int i = 0; i < nvec; p += vec[i].iov_len, i++)
			memcpy(vec[i].iov_base, p, vec[i].iov_len);
	}
};

// Declared ahead because test_read calls it before its definition.
int read_aligned(stor_disk *d, u64 page, int nvec, iovec *vec);

// A short read (past the end of the file) reads zeros.
int test_read(stor_disk *d, u64 page, int nvec, iovec *vec)
{
	if (aligned(nvec, vec))
		return read_aligned(d, page, nvec, vec);
	bounce b(nvec, vec);
	read_aligned(d, page, 1, &b.v);
	b.scatter(nvec, vec);
	return 0;
}

// More than 1024 iovecs are split in two, and the rest starts after the bytes of the first 1024
// counted in whole pages. For example, 1500 iovecs of 4096 bytes each read the last 476 at page +
// 1024. This holds only because aligned lengths are multiples of 4096.
int read_aligned(stor_disk *d, u64 page, int nvec, iovec *vec)
{
	if (nvec > 1024) {
		read_aligned(d, page, 1024, vec);
		return read_aligned(d, page + total(1024, vec) / 4096, nvec - 1024, vec + 1024);
	}
	const s64 got = ruk_co_file_readv(file_of(d), vec, nvec, page * 4096);
	MAIN_CHECK(got >= 0);
	// Bytes past what was read are zeroed. With two 4096-byte iovecs and got = 6000, the first is
	// skipped and skip drops to 1904. The second is zeroed from byte 1904 on, and any later iovec
	// is zeroed whole.
	u64 skip = u64(got);
	for (int i = 0; i < nvec; i++) {
		if (skip >= vec[i].iov_len) {
			skip -= vec[i].iov_len;
			continue;
		}
		memset(static_cast<u8 *>(vec[i].iov_base) + skip, 0, vec[i].iov_len - skip);
		skip = 0;
	}
	return 0;
}

int test_write(stor_disk *d, u64 page, int nvec, iovec *vec)
{
	if (aligned(nvec, vec)) {
		// At most IOV_MAX iovecs per call.
		u64 off = page * 4096;
		// Each chunk must be written in full, and the offset moves on by that chunk's bytes.
		for (int i = 0; i < nvec; i += 1024) {
			const int n = std::min(nvec - i, 1024);
			MAIN_CHECK(ruk_co_file_writev(file_of(d), vec + i, n, off) == s64(total(n, vec + i)));
			off += total(n, vec + i);
		}
		return 0;
	}
	// Unaligned iovecs are gathered into one bounce buffer and written in a single call.
	bounce b(nvec, vec);
	b.gather(nvec, vec);
	MAIN_CHECK(ruk_co_file_writev(file_of(d), &b.v, 1, page * 4096) == s64(b.v.iov_len));
	return 0;
}

// The disk is never append-only, and asking for a zone's write pointer always fails with NOTSUP.
bool test_is_append_only(stor_disk *, u64) { return false; }
int test_get_write_ptr(stor_disk *, u64, u32 *) { return -RUK_ERR_NOTSUP; }

struct sync_args {
	int fd;
	u64 page;
	u32 pages;
};

// Writes out the page range and waits for it, both before and after starting the writeback.
int sync_range(void *arg)
{
	auto *a = static_cast<sync_args *>(arg);
	return sync_file_range(a->fd, off64_t(a->page * 4096), off64_t(u64(a->pages) * 4096),
			       SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

int test_flush(stor_disk *d, u64 page, u32 pages)
{
	sync_args a{ruk_co_file_fd(file_of(d)), page, pages};
	// The same function serves as both flush and finish, so finishing a zone just syncs its pages.
	MAIN_CHECK(ruk_co_filejob_cancelable(sync_range, &a) == 0);
	return 0;
}

// Erasing does nothing, so an erased zone keeps its old bytes.
int test_erase(stor_disk *, u64, u32) { return 0; }
void test_close(stor_disk *) {}

void run_test(u64 seed)
{
	test_disk td{};
	// O_TRUNC makes each run start from an empty file, and O_DIRECT is the reason the bounce
	// buffers are needed.
	MAIN_CHECK(ruk_co_file_open("keyvalue-crash-replay.tmp", O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600,
				    &td.f) == 0);
	td.d.read = test_read;
	td.d.write = test_write;
	td.d.is_append_only = test_is_append_only;
	td.d.get_write_ptr = test_get_write_ptr;
	td.d.flush = test_flush;
	td.d.finish = test_flush;
	td.d.erase = test_erase;
	td.d.close = test_close;
	td.d.size = 1ull << 32;
	td.d.zone_size = zone_pages;
	kv_crash_params p{};
	p.disk = &td.d;
	p.zone_pages = zone_pages;
	p.txns = 10000000;
	p.branch = -1;
	p.seed = seed;
	kv_crash_result r;
	kv_crash_replay_run(&p, &r);
	ruk_co_file_close(td.f);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_profile_enable(0);
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	// The seed is logged before the run, so it is on record even if a check stops the program.
	const u64 seed = ruk_random(&rs);
	ruk_log(0, "seed %#llx", (unsigned long long)seed);
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_process proc;
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop"))
		return 1;
	// run_test runs on a coroutine of the started process. Afterwards the process is terminated,
	// waited for and finalized, in that order.
	ruk_move_to_coroutine(&proc);
	run_test(seed);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	return 0;
}
