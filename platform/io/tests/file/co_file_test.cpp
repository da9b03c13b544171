// Coroutine files: O_DIRECT and buffered model tests for every file kind,
// slot waits, errors and the file calls.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"
#include "sysio.h"

namespace {

constexpr u64 file_size = 8 << 20;
constexpr int nr_cos = 64;

enum kind { AIO, POOLED, BUFFERED };

// Aligned heap buffer.
struct abuf {
	u8 *p = nullptr;
	explicit abuf(size_t n) { EXPECT_EQ(posix_memalign(reinterpret_cast<void **>(&p), 4096, n), 0); }
	~abuf() { free(p); }
};

// Opens the scratch file for kind k; false when O_DIRECT is refused here.
bool open_kind(kind k, const std::string &path, ruk_co_aio_ctx *ctx, ruk_co_file **f)
{
	if (k == BUFFERED)
		return ruk_co_file_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, f) == 0;
	int fd = ruk_sync_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
	if (fd < 0)
		return false;
	*f = ruk_co_file_alloc_aio(k == AIO ? ctx : nullptr, fd, RUK_CO_FILE_DIRECT);
	return true;
}

// 64 coroutines make random aligned reads and writes of 4 to 64 KiB, each in
// its own region of the file, checked against an in-memory model; then the
// file is read back with pread.
void model_test(kind k, const std::string &path, bool expect_no_aio = false)
{
	std::vector<u8> model(file_size, 0);
	bool skipped = false;
	int bad = 0;
	cotest::run_in_co([&] {
		ruk_co_aio_ctx *ctx = nullptr;
		if (k == AIO) {
			ASSERT_EQ(ruk_co_aio_ctx_alloc(16, &ctx), 0);
		}
		if (expect_no_aio) {
			EXPECT_EQ(ruk_co_aio_ctx_alloc(16, &ctx), -38);
		}
		ruk_co_file *f;
		if (!open_kind(k, path, ctx, &f)) {
			skipped = true;
			return;
		}
		ASSERT_EQ(ruk_co_file_ftruncate(f, file_size), 0);
		struct arg {
			ruk_co_file *f;
			u8 *model;
			int i;
			int *bad;
			std::atomic<int> *left;
		};
		std::atomic<int> left{nr_cos};
		std::vector<arg> args;
		for (int i = 0; i < nr_cos; i++)
			args.push_back({f, model.data(), i, &bad, &left});
		for (auto &a : args)
			ruk_co_create(nullptr, [](void *v) {
				auto *x = static_cast<arg *>(v);
				std::mt19937 rng(x->i);
				constexpr u64 region = file_size / nr_cos;
				abuf b(64 << 10);
				for (int op = 0; op < 24; op++) {
					u64 len = 4096 * (1 + rng() % 16);
					u64 off = x->i * region + 4096 * (rng() % ((region - len) / 4096 + 1));
					if (rng() % 2) {
						for (u64 j = 0; j < len; j++)
							b.p[j] = (u8)rng();
						s64 r = ruk_co_file_write(x->f, b.p, len, off);
						if (r != (s64)len)
							(*x->bad)++;
						memcpy(x->model + off, b.p, len);
					} else {
						struct iovec iov[2] = {{b.p, len / 2 & ~4095ull},
								       {b.p + (len / 2 & ~4095ull),
									len - (len / 2 & ~4095ull)}};
						int cnt = iov[0].iov_len ? 2 : 1;
						s64 r = ruk_co_file_readv(x->f, cnt == 2 ? iov : iov + 1, cnt, off);
						if (r != (s64)len || memcmp(b.p, x->model + off, len))
							(*x->bad)++;
					}
				}
				(*x->left)--;
			}, &a);
		while (left.load()) {
			int32_t ms = 1;
			ruk_co_wait_timeout(&ms);
		}
		EXPECT_EQ(ruk_co_file_sync(f), 0);
		EXPECT_EQ(ruk_co_file_getfsize(f), (s64)file_size);
		EXPECT_EQ(ruk_co_file_close(f), 0);
		ruk_co_aio_ctx_free(ctx);
	});
	if (skipped)
		GTEST_SKIP() << "O_DIRECT is refused under " << path;
	EXPECT_EQ(bad, 0);
	std::vector<u8> back(file_size);
	int fd = open(path.c_str(), O_RDONLY);
	EXPECT_EQ(pread(fd, back.data(), back.size(), 0), (ssize_t)file_size);
	close(fd);
	EXPECT_TRUE(back == model);
}

class FileModel : public testing::TestWithParam<kind> {};

TEST_P(FileModel, RandomReadsAndWritesMatchTheModel)
{
	model_test(GetParam(), ftest::scratch_dir() + "/model");
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileModel, testing::Values(AIO, POOLED, BUFFERED),
			 [](const auto &i) {
				 return std::string(i.param == AIO      ? "aio"
						    : i.param == POOLED ? "pooled"
									: "buffered");
			 });

// Buffered reads try the page cache with RWF_NOWAIT and fall back to a
// plain read on the pool: a miss, a partial hit, a file system or kernel
// that refuses the flag or the call (never asked again), a read too large
// to copy on the loop, and a read past the end of the file. The seam
// answers RWF_NOWAIT as told and counts both calls.
struct nowait_seam {
	static inline int mode = 0; // 0 pass through, else the errno, or -1 for half the bytes
	static inline int tries = 0, plain = 0;
	nowait_seam(int m)
	{
		mode = m;
		tries = plain = 0;
		ruk::sys.preadv2 = [](int fd, const struct iovec *v, int n, off_t o, int fl) -> ssize_t {
			tries++;
			if (mode > 0) {
				errno = mode;
				return -1;
			}
			if (mode < 0) {
				struct iovec half = {v[0].iov_base, v[0].iov_len / 2};
				return ::preadv2(fd, &half, 1, o, fl);
			}
			return ::preadv2(fd, v, n, o, fl);
		};
		ruk::sys.preadv = [](int fd, const struct iovec *v, int n, off_t o) -> ssize_t {
			plain++;
			return ::preadv(fd, v, n, o);
		};
	}
	~nowait_seam() { ruk::sys = ruk::sys_real; }
};

TEST(CoFile, BufferedReadsFallBackToThePool)
{
	const std::string path = ftest::scratch_dir() + "/nowait";
	constexpr u64 size = 1 << 20;
	std::vector<u8> data(size);
	for (u64 i = 0; i < size; i++)
		data[i] = u8(i * 13 + i / 4093);
	const struct {
		const char *what;
		int mode;
		u64 off, len;
		s64 want;
		int tries, plain; // calls of each kind over two reads
	} cases[] = {
		{"hit", 0, 4096, 8192, 8192, 2, 0},
		{"miss", EAGAIN, 4096, 8192, 8192, 2, 2},
		{"partial hit", -1, 0, 65536, 65536, 2, 2},
		{"flag refused", EOPNOTSUPP, 0, 4096, 4096, 1, 2},
		{"call unknown", ENOSYS, 0, 4096, 4096, 1, 2},
		{"too large", 0, 0, 512 << 10, 512 << 10, 0, 2},
		{"past the end", 0, size - 4096, 8192, 4096, 2, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		cotest::run_in_co([&] {
			ruk_co_file *f;
			ASSERT_EQ(ruk_co_file_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, &f), 0);
			ASSERT_EQ(ruk_co_file_write(f, data.data(), size, 0), (s64)size);
			nowait_seam seam(c.mode);
			std::vector<u8> back(c.len);
			for (int round = 0; round < 2; round++) {
				std::fill(back.begin(), back.end(), 0);
				ASSERT_EQ(ruk_co_file_read(f, back.data(), c.len, c.off), c.want);
				EXPECT_EQ(memcmp(back.data(), data.data() + c.off, size_t(c.want)), 0);
			}
			EXPECT_EQ(nowait_seam::tries, c.tries);
			EXPECT_EQ(nowait_seam::plain, c.plain);
			EXPECT_EQ(ruk_co_file_close(f), 0);
		});
	}
}

// A kernel without asynchronous I/O (io_setup gives ENOSYS through a seccomp
// filter in a child): no context, and a file without one works.
TEST(NoAio, PooledDirectFileWithoutContext)
{
	std::string path = ftest::scratch_dir() + "/noaio";
	auto r = cotest::fork_collect([&] {
		struct sock_filter filter[] = {
			BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
			BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_setup, 0, 1),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
			BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		};
		struct sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
		if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
			_exit(3);
		model_test(POOLED, path, true);
		bool shared_none = false;
		cotest::run_in_co([&] {
			ruk_co_file *f;
			if (ruk_co_file_open(path.c_str(), O_RDWR | O_DIRECT, 0, &f) == 0) {
				abuf b(4096);
				shared_none = ruk_co_file_read(f, b.p, 4096, 0) == 4096;
				ruk_co_file_close(f);
			}
		});
		_exit(testing::Test::HasFailure() ? 1 : shared_none ? 0 : 2);
	});
	EXPECT_TRUE(r.exited && r.code == 0) << r.code << r.out;
}

TEST(CoFile, ErrorsSlotsAndFileCalls)
{
	std::string dir = ftest::scratch_dir();
	cotest::run_in_co([&] {
		ruk_co_aio_ctx *ctx;
		ASSERT_EQ(ruk_co_aio_ctx_alloc(1000, &ctx), 0);
		ruk_co_file *f;
		int r = ruk_co_file_open_aio(ctx, (dir + "/calls").c_str(),
					     O_RDWR | O_CREAT | O_DIRECT, 0600, &f);
		if (r == -EINVAL) {
			ruk_co_aio_ctx_free(ctx);
			GTEST_SKIP() << "O_DIRECT is refused here";
		}
		ASSERT_EQ(r, 0);
		abuf b(2 << 20);
		memset(b.p, 0xab, 2 << 20);
		EXPECT_EQ(ruk_co_file_write(f, b.p, 1 << 20, 0), 1 << 20);
		// Misaligned buffer and length: the kernel's -22.
		EXPECT_EQ(ruk_co_file_write(f, b.p + 1, 4096, 0), -EINVAL);
		EXPECT_EQ(ruk_co_file_read(f, b.p, 100, 0), -EINVAL);
		// Short read at the end of the file is returned as it is.
		EXPECT_EQ(ruk_co_file_read(f, b.p, 8192, (1 << 20) - 4096), 4096);

		// 1000 requests in flight plus 100 waiting for slots.
		std::atomic<int> left{1100}, bad{0};
		struct arg {
			ruk_co_file *f;
			u8 *buf;
			std::atomic<int> *left, *bad;
		} a{f, b.p, &left, &bad};
		for (int i = 0; i < 1100; i++)
			ruk_co_create(nullptr, [](void *v) {
				auto *x = static_cast<arg *>(v);
				if (ruk_co_file_read(x->f, x->buf + 4096 * (rand() % 256), 4096,
						     4096 * (rand() % 256)) != 4096)
					(*x->bad)++;
				(*x->left)--;
			}, &a);
		while (left.load()) {
			int32_t ms = 1;
			ruk_co_wait_timeout(&ms);
		}
		EXPECT_EQ(bad.load(), 0);

		// Punch a hole: zeros read back, the size stays.
		EXPECT_EQ(ruk_co_file_punch_hole(f, 8192, 4096), 0);
		EXPECT_EQ(ruk_co_file_read(f, b.p, 16384, 0), 16384);
		EXPECT_EQ(b.p[0], 0xab);
		EXPECT_EQ(b.p[4096], 0);
		EXPECT_EQ(b.p[12287], 0);
		EXPECT_EQ(b.p[12288], 0xab);
		EXPECT_EQ(ruk_co_file_getfsize(f), 1 << 20);
		EXPECT_EQ(ruk_co_file_ftruncate(f, 12288), 0);
		EXPECT_EQ(ruk_co_file_getfsize(f), 12288);
		EXPECT_EQ(ruk_co_file_sync(f), 0);
		EXPECT_EQ(ruk_co_file_close(f), 0);

		// A read-only direct file refuses writes.
		int fd = ruk_sync_open((dir + "/calls").c_str(), O_RDONLY | O_DIRECT, 0);
		ruk_co_file *ro = ruk_co_file_alloc_aio(ctx, fd, 0x4002);
		EXPECT_EQ(ruk_co_file_write(ro, b.p, 4096, 0), -EBADF);
		EXPECT_EQ(ruk_co_file_read(ro, b.p, 4096, 0), 4096);
		EXPECT_EQ(ruk_co_file_close(ro), 0);
		EXPECT_EQ(ruk_co_file_unlink((dir + "/calls").c_str()), 0);
		EXPECT_EQ(ruk_co_file_unlink((dir + "/calls").c_str()), -ENOENT);
		ruk_co_aio_ctx_free(ctx);
	});
}

// A write past RLIMIT_FSIZE (SIGXFSZ ignored) fails with -27 through a
// coroutine file and through a synchronous-I/O group.
TEST(CoFile, FileSizeLimitGivesMinus27)
{
	std::string dir = ftest::scratch_dir();
	auto r = cotest::fork_collect([&] {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit rl{1 << 20, 1 << 20};
		setrlimit(RLIMIT_FSIZE, &rl);
		int codes[2] = {0, 0};
		cotest::run_in_co([&] {
			ruk_co_file *f;
			if (ruk_co_file_open((dir + "/big").c_str(), O_RDWR | O_CREAT, 0600, &f))
				return;
			abuf b(8192);
			codes[0] = (int)ruk_co_file_write(f, b.p, 4096, 1 << 20);
			ruk_co_file_close(f);
		});
		cotest::proc p(1);
		ruk_sync_io_ctx *ctx;
		ruk_sync_io_start(p.get(), &ctx, 1, 0);
		int fd = ruk_sync_open((dir + "/big2").c_str(), O_RDWR | O_CREAT, 0600);
		static std::atomic<int> done{0};
		static char page[4096];
		ruk_sync_ioreq req{};
		req.buf = page;
		req.len = 4096;
		req.off = (1 << 20) - 1024;
		req.fd = (u32)fd;
		req.op = 0x0A;
		req.done = [](ruk_sync_ioreq *) { done = 1; };
		ruk_sync_ioreq_submit(ctx, &req);
		cotest::wait_until([&] { return done.load() == 1; }, 5000);
		codes[1] = (int)req.result;
		ruk_sync_io_stop(ctx);
		printf("codes %d %d\n", codes[0], codes[1]);
		_exit(codes[0] == -27 && codes[1] == -27 ? 0 : 1);
	});
	EXPECT_TRUE(r.exited && r.code == 0) << r.out;
}

} // namespace
