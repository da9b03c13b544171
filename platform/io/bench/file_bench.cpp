// 4 KiB O_DIRECT random reads and writes at queue depth 1 and 32: a raw
// libaio loop (io_submit of one iocb per operation, io_getevents) against as
// many coroutines as the depth calling ruk_co_file_read/_write through one
// asynchronous-I/O context. Rounds alternate between the two; each line gives
// the median cost per operation of each side and the ratio, which is the
// IOPS of the coroutine files over those of raw libaio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libaio.h>
#include <mutex>
#include <random>
#include <unistd.h>
#include <vector>

#include "ruk/ruk_io.h"
#include "ruk_bench.h"

namespace {

// The file is relative to the working directory. main creates it, fills it and unlinks it at the
// end.
constexpr const char *path = "file_bench.dat";
// main sets this before any round runs; rand_off divides by it.
u64 g_pages;

double now_ns()
{
	return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

// The result is a random page-aligned offset. For example, 256 MiB gives 65536 pages, so offsets
// run from 0 to 65535*4096.
u64 rand_off(std::mt19937_64 &r)
{
	return (r() % g_pages) * 4096;
}

// ns per operation of `ops` operations at `depth` with raw libaio.
double raw_round(int fd, bool write, unsigned depth, u64 ops)
{
	io_context_t ctx = nullptr;
	if (io_setup((int)depth, &ctx))
		abort();
	std::vector<struct iocb> cbs(depth);
	std::vector<void *> bufs(depth);
	for (auto &b : bufs) {
		if (posix_memalign(&b, 4096, 4096))
			abort();
		memset(b, 0x5a, 4096);
	}
	std::mt19937_64 rng(1);
	auto issue = [&](unsigned i) {
		struct iocb *cb = &cbs[i];
		if (write)
			io_prep_pwrite(cb, fd, bufs[i], 4096, (long long)rand_off(rng));
		else
			io_prep_pread(cb, fd, bufs[i], 4096, (long long)rand_off(rng));
		cb->data = reinterpret_cast<void *>((uintptr_t)i);
		if (io_submit(ctx, 1, &cb) != 1)
			abort();
	};
	double t0 = now_ns();
	u64 issued = 0, done = 0;
	// The initial fill submits min(depth, ops) operations.
	for (unsigned i = 0; i < depth && issued < ops; i++, issued++)
		issue(i);
	// Depth is at most 32 here, so 64 event slots cover every outstanding operation.
	struct io_event evs[64];
	while (done < ops) {
		int n = io_getevents(ctx, 1, 64, evs, nullptr);
		for (int k = 0; k < n; k++) {
			// Any short or failed transfer aborts the run.
			if (evs[k].res != 4096)
				abort();
			done++;
			if (issued < ops) {
				issue((unsigned)(uintptr_t)evs[k].data);
				issued++;
			}
		}
	}
	// Timing starts after io_setup and buffer allocation, so neither is counted.
	double t = (now_ns() - t0) / (double)ops;
	io_destroy(ctx);
	for (auto b : bufs)
		free(b);
	return t;
}

// The same with coroutines on a runtime process.
struct co_side {
	// This struct is shared between the main thread and the event loop. The main thread sets the
	// round's parameters, then waits on cv until the last worker sets done.
	ruk_process p{};
	std::mutex m;
	std::condition_variable cv;
	bool done = false;
	double ns = 0;
	bool write = false;
	unsigned depth = 1;
	u64 ops = 0;
	// next is a ticket counter: each worker claims an operation with fetch_add and stops once ops
	// have been claimed. At depth 32 and 80000 ops, that is about 2500 tickets per worker.
	std::atomic<u64> next{0};
	// left counts the running workers. The one that brings it to zero records the time and tears
	// down the file and context.
	std::atomic<unsigned> left{0};
	ruk_co_aio_ctx *ctx = nullptr;
	ruk_co_file *f = nullptr;
	double t0 = 0;
};

void co_worker(void *a)
{
	auto *s = static_cast<co_side *>(a);
	void *buf;
	if (posix_memalign(&buf, 4096, 4096))
		abort();
	memset(buf, 0x5a, 4096);
	std::mt19937_64 rng(s->left.load() * 7919 + 1);
	while (s->next.fetch_add(1) < s->ops) {
		u64 off = rand_off(rng);
		s64 r = s->write ? ruk_co_file_write(s->f, buf, 4096, off)
				 : ruk_co_file_read(s->f, buf, 4096, off);
		if (r != 4096)
			abort();
	}
	free(buf);
	if (--s->left == 0) {
		// t0 was taken before the workers were created, so coroutine creation is counted in the
		// time.
		s->ns = (now_ns() - s->t0) / (double)s->ops;
		ruk_co_file_close(s->f);
		ruk_co_aio_ctx_free(s->ctx);
		// done is set under the mutex so the main thread's predicate wait cannot miss the
		// notification.
		std::lock_guard g(s->m);
		s->done = true;
		s->cv.notify_all();
	}
}

void co_start(void *a)
{
	auto *s = static_cast<co_side *>(a);
	// Each round allocates a fresh aio context sized to depth and opens the file again. The last
	// worker releases both.
	ruk_co_create(nullptr, [](void *v) {
		auto *x = static_cast<co_side *>(v);
		if (ruk_co_aio_ctx_alloc(x->depth, &x->ctx))
			abort();
		int fd = ruk_sync_open(path, O_RDWR | O_DIRECT, 0);
		if (fd < 0)
			abort();
		x->f = ruk_co_file_alloc_aio(x->ctx, fd, RUK_CO_FILE_DIRECT);
		x->next = 0;
		x->left = x->depth;
		x->t0 = now_ns();
		for (unsigned i = 0; i < x->depth; i++)
			ruk_co_create(nullptr, co_worker, x);
	}, s);
}

// This blocks the calling thread until the round's last worker signals done, then returns its ns
// per operation.
double co_round(co_side &s, bool write, unsigned depth, u64 ops)
{
	s.write = write;
	s.depth = depth;
	s.ops = ops;
	s.done = false;
	ruk_call_in_job(&s.p, co_start, &s);
	std::unique_lock lk(s.m);
	s.cv.wait(lk, [&] { return s.done; });
	return s.ns;
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	const auto &cfg = ruk::bench::config();
	u64 size = cfg.quick ? 64ull << 20 : 256ull << 20;
	unsigned rounds = cfg.quick ? 3 : cfg.rounds;
	g_pages = size / 4096;
	// If O_DIRECT is refused, the program exits with 77, the status test runners read as skipped,
	// before anything is timed.
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_DIRECT, 0600);
	if (fd < 0) {
		printf("file_bench: O_DIRECT refused here; skipped\n");
		return 77;
	}
	{
		// The whole file is written once in 1 MiB aligned chunks before timing. This way reads hit
		// written blocks. It requires size to be a multiple of 1 MiB.
		void *buf;
		if (posix_memalign(&buf, 4096, 1 << 20))
			abort();
		memset(buf, 0x33, 1 << 20);
		for (u64 off = 0; off < size; off += 1 << 20)
			if (pwrite(fd, buf, 1 << 20, (off_t)off) != 1 << 20)
				abort();
		fsync(fd);
		free(buf);
	}
	// The variable is set before ruk_process_init, so it is already in the environment when the
	// process initialises.
	setenv("RUK_NR_EVLOOPS", "1", 1);
	co_side s;
	if (ruk_process_init(&s.p) || ruk_process_start(&s.p, "eventloop"))
		abort();
	for (bool write : {false, true})
		for (unsigned depth : {1u, 32u}) {
			// Depth 1 runs 20000 operations and depth 32 runs 80000; with --quick, these are 400
			// and 1600.
			u64 ops = (cfg.quick ? 400u : 20000u) * (depth == 1 ? 1 : 4);
			std::vector<double> a, b;
			// Raw and coroutine rounds alternate, so slow drift on the device affects both sides
			// alike.
			for (unsigned r = 0; r < rounds; r++) {
				a.push_back(raw_round(fd, write, depth, ops));
				b.push_back(co_round(s, write, depth, ops));
			}
			std::sort(a.begin(), a.end());
			std::sort(b.begin(), b.end());
			// The median is taken; with 3 rounds, it is sorted element 1.
			double ma = a[a.size() / 2], mb = b[b.size() / 2];
			char name[64];
			snprintf(name, sizeof(name), "4k random %s qd%u", write ? "write" : "read", depth);
			// IOPS is 1e9 / ns. Because ma/mb equals the coroutine IOPS over the libaio IOPS,
			// 10000 ns against 12500 ns prints 100000 and 80000 IOPS with a ratio of 0.8.
			printf("%s: libaio %.0f IOPS, coroutine files %.0f IOPS, ratio b/a %.3f\n", name,
			       1e9 / ma, 1e9 / mb, ma / mb);
			printf("%s (libaio vs coroutine files): %.0f ns/op vs %.0f ns/op, ratio %.3f\n",
			       name, ma, mb, ma / mb);
		}
	// The process is stopped, waited for and released only after every round has signalled done.
	ruk_process_terminate(&s.p);
	ruk_process_wait(&s.p);
	ruk_process_fini(&s.p);
	close(fd);
	unlink(path);
	return 0;
}
