// Synchronous-I/O groups: per-file order, operation codes, stop, and a small
// write-queue stress with requests freed in their completions.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"
#include "sysio.h"

namespace {

// cotest::proc with one loop plus a synchronous-I/O group with the given thread count. The
// destructor stops the group only if start produced a ctx.
struct group {
	cotest::proc p{1};
	ruk_sync_io_ctx *ctx = nullptr;
	explicit group(u32 threads) { EXPECT_EQ(ruk_sync_io_start(p.get(), &ctx, threads, 0), 0); }
	~group()
	{
		if (ctx)
			ruk_sync_io_stop(ctx);
	}
};

// Write-queue stress in small: 4096 writes of 4 KiB, at most 1024 in flight,
// every 32nd with op 10, each request freed with free() in its completion.
struct wq_state {
	ruk_sync_io_ctx *ctx;
	int fd;
	ruk_job job;
	u8 *buf;
	// Loop-side counters. Only the job and the completions touch them, and the checks expect every
	// completion on loop 0.
	u32 sent = 0, in_flight = 0, done = 0, max_in_flight = 0;
	u32 wrong_loop = 0;
	std::atomic<bool> finished{false};
};
constexpr u32 wq_total = 4096, wq_depth = 1024;

TEST(SyncIoGroups, WriteQueueStress)
{
	std::string path = ftest::scratch_dir() + "/wq";
	int fd = ruk_sync_open(path.c_str(), O_RDWR | O_CREAT, 0666);
	ASSERT_GE(fd, 0);
	group g(1);
	// The callbacks are capture-less lambdas converted to function pointers and get no useful
	// argument, so they reach the state through this static pointer.
	static wq_state *st;
	wq_state s;
	st = &s;
	s.ctx = g.ctx;
	s.fd = fd;
	std::vector<u8> bufs(wq_total * 4096);
	for (u32 i = 0; i < wq_total; i++)
		memset(&bufs[i * 4096], (int)(i % 251) + 1, 4096);
	s.buf = bufs.data();
	cotest::on_loop(g.p.get(), 0, [&] {
		ruk_job_init(g.p.get(), &s.job, [](void *) {
			wq_state *x = st;
			// At wq_depth requests in flight the job returns without waking itself. Only a
			// completion restarts it.
			if (x->sent >= wq_total || x->in_flight >= wq_depth)
				return;
			ruk_sync_ioreq *r = ruk_sync_ioreq_alloc();
			ASSERT_NE(r, nullptr);
			r->buf = x->buf + (u64)x->sent * 4096;
			r->len = 4096;
			r->off = (u64)x->sent * 4096;
			r->fd = (u32)x->fd;
			// Every 32nd request (sent = 31, 63, ...) uses op 10 and the rest use op 2. The
			// completion expects a full 4096 result from both.
			r->op = x->sent % 32 == 31 ? 10 : 2;
			r->done = [](ruk_sync_ioreq *req) {
				wq_state *y = st;
				if (req->result != 4096 || ruk_evloop_index() != 0)
					y->wrong_loop++;
				free(req);
				y->in_flight--;
				if (++y->done == wq_total)
					y->finished = true;
				// The job is woken only on the drop from 1024 to 1023 in flight, the one moment
				// when the job may have stopped at the limit.
				if (y->in_flight == wq_depth - 1)
					ruk_job_wakeup(&y->job);
			};
			x->in_flight++;
			x->max_in_flight = std::max(x->max_in_flight, x->in_flight);
			x->sent++;
			ruk_sync_ioreq_submit(x->ctx, r);
			// The job submits one request per run and wakes itself for the next, so the queue
			// fills step by step.
			ruk_job_wakeup(&x->job);
		}, nullptr);
		ruk_job_wakeup(&s.job);
	});
	ASSERT_TRUE(cotest::wait_until([&] { return s.finished.load(); }, 20000));
	EXPECT_EQ(s.wrong_loop, 0u);
	EXPECT_LE(s.max_in_flight, wq_depth);
	struct stat sb;
	ASSERT_EQ(fstat(fd, &sb), 0);
	// 4096 writes of 4096 bytes cover 16 MiB, which is 16 << 20.
	EXPECT_EQ(sb.st_size, 16 << 20);
	std::vector<u8> back(bufs.size());
	EXPECT_EQ(ruk_sync_nread(fd, 0, back.data(), back.size()), (s64)back.size());
	EXPECT_TRUE(back == bufs);
	close(fd);
}

// Three files, four threads: each file's completions arrive in submission
// order, and the last write of each file is what it holds.
TEST(SyncIoGroups, PerFileOrder)
{
	std::string dir = ftest::scratch_dir();
	constexpr int files = 3, per_file = 300;
	int fds[files];
	for (int i = 0; i < files; i++)
		fds[i] = ruk_sync_open((dir + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
	group g(4);
	struct req {
		ruk_sync_ioreq r;
		u32 seq;
		std::vector<u32> *order;
		std::atomic<int> *done;
	};
	std::vector<u32> order[files];
	std::atomic<int> done{0};
	std::vector<req> reqs(files * per_file);
	cotest::on_loop(g.p.get(), 0, [&] {
		for (int k = 0; k < per_file; k++)
			for (int f = 0; f < files; f++) {
				// The index k * files + f interleaves the files in submission order: f0, f1, f2
				// for k = 0, then for k = 1, and so on.
				req &q = reqs[k * files + f];
				q.seq = (u32)k;
				q.order = &order[f];
				q.done = &done;
				q.r = {};
				q.r.buf = &q.seq;
				q.r.len = sizeof(q.seq);
				// Every write goes to offset 0, so each file ends holding the seq of its last
				// write, 299.
				q.r.off = 0;
				q.r.fd = (u32)fds[f];
				q.r.op = RUK_SYNC_IO_WRITE;
				q.r.done = [](ruk_sync_ioreq *r) {
					// The completion gets back its enclosing req from the embedded ruk_sync_ioreq.
					auto *x = ruk_container_of(r, req, r);
					x->order->push_back(x->seq);
					(*x->done)++;
				};
				ruk_sync_ioreq_submit(g.ctx, &q.r);
			}
	});
	ASSERT_TRUE(cotest::wait_until([&] { return done.load() == files * per_file; }, 10000));
	for (int f = 0; f < files; f++) {
		ASSERT_EQ(order[f].size(), (size_t)per_file);
		for (int k = 0; k < per_file; k++)
			ASSERT_EQ(order[f][k], (u32)k);
		u32 last = 0;
		EXPECT_EQ(pread(fds[f], &last, sizeof(last), 0), (ssize_t)sizeof(last));
		EXPECT_EQ(last, (u32)per_file - 1);
		close(fds[f]);
	}
}

// Operation codes are bit sets: counted through the seam.
struct op_counts {
	// Static counters, because the ruk::sys hooks below are capture-less lambdas.
	static inline std::atomic<int> writes{0}, fsyncs{0}, fdatasyncs{0};
};

TEST(SyncIoGroups, OperationCodeTable)
{
	std::string dir = ftest::scratch_dir();
	// The pwrite, fsync and fdatasync hooks count each call and then forward to the real call, so
	// every case can check how many of each its op code caused.
	ruk::sys.pwrite = [](int fd, const void *b, size_t n, off_t o) {
		op_counts::writes++;
		return ::pwrite(fd, b, n, o);
	};
	ruk::sys.fsync = [](int fd) {
		op_counts::fsyncs++;
		return ::fsync(fd);
	};
	ruk::sys.fdatasync = [](int fd) {
		op_counts::fdatasyncs++;
		return ::fdatasync(fd);
	};
	const struct {
		u32 op;
		u64 len, off;
		s64 result;
		int writes, fsyncs, fdatasyncs;
		// Worked numbers: a 4096 write at offset 8192 grows the file to 12288. A request for 4096
		// at offset 6000 returns 2192, which is 8192 - 6000. The row with offset 100 leaves a size
		// of 100.
		s64 size; // file size afterwards (it starts with 8192 bytes)
	} cases[] = {
		{0x2, 4096, 8192, 4096, 1, 0, 0, 12288},
		{0x22, 4096, 8192, 4096, 1, 0, 0, 12288},
		{0x0A, 0, 0, 0, 0, 1, 0, 8192},
		{0x0A, 4096, 8192, 4096, 1, 1, 0, 12288},
		{0x12, 0, 0, 0, 0, 0, 1, 8192},
		{0x12, 4096, 0, 4096, 1, 0, 1, 8192},
		{0x2A, 4096, 8192, 4096, 1, 1, 0, 12288},
		{0x40, 0, 100, 0, 0, 0, 0, 100},
		{0x10001, 4096, 4096, 4096, 0, 0, 0, 8192},
		{0x10001, 4096, 6000, 2192, 0, 0, 0, 8192},
		{0x1A, 4096, 0, -EINVAL, 0, 0, 0, 8192},
		{0x8, 0, 0, -EINVAL, 0, 0, 0, 8192},
		{0x4, 4096, 0, -EINVAL, 0, 0, 0, 8192},
		{0x42, 4096, 0, -EINVAL, 0, 0, 0, 8192},
	};
	group g(2);
	std::vector<u8> page(4096, 0x5a), init(8192, 0x11);
	for (const auto &c : cases) {
		std::string path = dir + "/op";
		int fd = ruk_sync_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		ASSERT_EQ(pwrite(fd, init.data(), init.size(), 0), 8192);
		// The counters are reset after the 8192-byte setup write, so that write is not counted
		// against the case.
		op_counts::writes = op_counts::fsyncs = op_counts::fdatasyncs = 0;
		struct {
			ruk_sync_ioreq r;
			std::atomic<bool> done{false};
		} q;
		q.r.buf = page.data();
		q.r.len = c.len;
		q.r.off = c.off;
		q.r.fd = (u32)fd;
		q.r.op = c.op;
		q.r.done = [](ruk_sync_ioreq *r) {
			// This cast recovers q from its request, which relies on r being q's first member.
			reinterpret_cast<decltype(q) *>(r)->done = true;
		};
		ruk_sync_ioreq_submit(g.ctx, &q.r);
		ASSERT_TRUE(cotest::wait_until([&] { return q.done.load(); }, 5000));
		EXPECT_EQ(q.r.result, c.result) << std::hex << c.op;
		EXPECT_EQ(op_counts::writes.load(), c.writes) << std::hex << c.op;
		EXPECT_EQ(op_counts::fsyncs.load(), c.fsyncs) << std::hex << c.op;
		EXPECT_EQ(op_counts::fdatasyncs.load(), c.fdatasyncs) << std::hex << c.op;
		struct stat sb;
		fstat(fd, &sb);
		EXPECT_EQ(sb.st_size, c.size) << std::hex << c.op;
		// Read-back runs only for rows whose op has bit 2 set and that moved bytes. It checks that
		// those bytes are the 0x5a page.
		if (c.op & 2 && c.len && c.result > 0) {
			std::vector<u8> back(4096);
			EXPECT_EQ(pread(fd, back.data(), 4096, (off_t)c.off), 4096);
			EXPECT_EQ(back, page) << std::hex << c.op;
		}
		close(fd);
	}
	// The real system calls are restored, so later tests do not run through the counting hooks.
	ruk::sys = ruk::sys_real;
}

TEST(SyncIoGroups, StopCompletesQueuedRequests)
{
	std::string path = ftest::scratch_dir() + "/stop";
	int fd = ruk_sync_open(path.c_str(), O_RDWR | O_CREAT, 0600);
	cotest::proc p(1);
	ruk_sync_io_ctx *ctx;
	ASSERT_EQ(ruk_sync_io_start(p.get(), &ctx, 0, 0), 0);
	static std::atomic<int> done;
	done = 0;
	std::vector<ruk_sync_ioreq> reqs(500);
	u64 v = 7;
	for (auto &r : reqs) {
		r = {};
		r.buf = &v;
		r.len = sizeof(v);
		// Request k writes 8 bytes at offset 8k, so the 500 writes tile exactly 4000 bytes.
		r.off = (u64)(&r - reqs.data()) * 8;
		r.fd = (u32)fd;
		r.op = RUK_SYNC_IO_WRITE;
		r.done = [](ruk_sync_ioreq *q) {
			if (q->result == 8)
				done++;
		};
		ruk_sync_ioreq_submit(ctx, &r); // from a plain thread: done runs on loop 0
	}
	// All 500 completions must arrive after stop, each with a result of 8.
	ruk_sync_io_stop(ctx);
	EXPECT_TRUE(cotest::wait_until([&] { return done.load() == 500; }, 5000));
	struct stat sb;
	fstat(fd, &sb);
	EXPECT_EQ(sb.st_size, 500 * 8);
	close(fd);
}

} // namespace
