// The block disk's data path against the bare coroutine-file calls on the
// same O_DIRECT file: 4 KiB and 1 MiB writes and reads at queue depth 1 and
// 32. The ratio shows what the back-end adds (expected close to 1).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ruk/co_file.h>
#include <ruk/co_sync.h>
#include <ruk/ruk_io.h>

#include "blk_disk.h"
#include "ruk_bench.h"
#include "stor_io.h"

namespace {

// With 32 coroutines moving 1 MiB each at disjoint offsets, 32 MiB are touched, within this image.
constexpr u64 disk_bytes = 64ull << 20;
constexpr int max_depth = 32;

struct Slot {
	u8 *buf;
	iovec vec;
};

// One operation: `depth` coroutines each move one piece at its own offset.
class Runner {
public:
	// disk must really be a blk_disk: the bare path reuses its file so both paths hit the same
	// file.
	Runner(stor_disk *disk, u64 piece_bytes) : disk_(disk), file_(reinterpret_cast<blk_disk *>(disk)->file)
	{
		for (Slot &s : slots_) {
			// Page-aligned buffers, as O_DIRECT requires, filled with a constant byte before
			// writes.
			s.buf = static_cast<u8 *>(stor_page_alloc_nofail(piece_bytes));
			memset(s.buf, 0x5A, piece_bytes);
			s.vec = {s.buf, piece_bytes};
		}
		// piece_bytes must be a whole number of pages, since the disk path addresses pages.
		pages_ = piece_bytes / STOR_PAGE_SIZE;
	}
	~Runner()
	{
		for (Slot &s : slots_)
			stor_page_free(s.buf);
	}

	void run(int depth, bool write, bool bare)
	{
		write_ = write;
		bare_ = bare;
		// Depth 1 runs inline in the calling coroutine, with no spawn or waitgroup.
		if (depth == 1) {
			one(0);
			return;
		}
		// The count equals depth; each coroutine calls done after its piece, and wait returns once
		// all have.
		ruk_co_waitgroup_init(&wg_, depth);
		for (int i = 0; i < depth; i++) {
			// The arguments live in members, so the pointers stay valid until each coroutine
			// finishes.
			args_[i] = {this, i};
			ruk_co_create(nullptr, [](void *a) {
				auto *arg = static_cast<Arg *>(a);
				arg->self->one(arg->i);
				ruk_co_waitgroup_done(&arg->self->wg_);
			}, &args_[i]);
		}
		ruk_co_waitgroup_wait(&wg_);
	}

private:
	struct Arg {
		Runner *self;
		int i;
	};

	void one(int i)
	{
		Slot &s = slots_[i];
		// Slot i starts i pieces into the file: with 1 MiB pieces, slot 3 starts 3 MiB in.
		const u64 page = u64(i) * pages_;
		int rc;
		if (bare_) {
			const u64 off = page * STOR_PAGE_SIZE;
			s64 n = write_ ? ruk_co_file_writev(file_, &s.vec, 1, off)
				       : ruk_co_file_readv(file_, &s.vec, 1, off);
			// A short transfer counts as a failure.
			rc = n == s64(s.vec.iov_len) ? 0 : -1;
		} else {
			// The disk path takes the first page and a single iovec.
			rc = write_ ? disk_->write(disk_, page, 1, &s.vec) : disk_->read(disk_, page, 1, &s.vec);
		}
		// Any failed I/O ends the process, since the timings would mean nothing.
		if (rc != 0) {
			fprintf(stderr, "I/O failed: %d\n", rc);
			exit(1);
		}
	}

	stor_disk *disk_;
	ruk_co_file *file_;
	u64 pages_ = 0;
	bool write_ = false, bare_ = false;
	Slot slots_[max_depth];
	Arg args_[max_depth];
	ruk_co_waitgroup wg_{};
};

void bench_disk(stor_disk *disk)
{
	struct Case {
		const char *size_name;
		u64 bytes;
		u64 ops; // per round
	};
	const Case sizes[] = {{"4KiB", 4096, 200}, {"1MiB", 1 << 20, 10}};
	for (const Case &c : sizes) {
		Runner r(disk, c.bytes);
		for (int depth : {1, max_depth}) {
			for (bool write : {true, false}) {
				std::string name = std::string(write ? "write " : "read ") + c.size_name +
						   " qd" + std::to_string(depth) +
						   ": blk_disk vs bare coroutine file";
				// At depth 32 each run moves 32 pieces, so fewer runs: 200 / 4 + 1 = 51 and 10 / 4
				// + 1 = 3.
				ruk::bench::compare(name.c_str(), depth == 1 ? c.ops : c.ops / 4 + 1,
						    [&] { r.run(depth, write, false); },
						    [&] { r.run(depth, write, true); });
			}
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	const std::string path = "blk_disk_bench." + std::to_string(getpid()) + ".img";
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || ftruncate(fd, off_t(disk_bytes)) < 0) {
		perror(path.c_str());
		return 1;
	}
	close(fd);

	ruk_process proc{};
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop")) {
		fprintf(stderr, "can't start the runtime process\n");
		return 1;
	}
	ruk_move_to_coroutine(&proc);
	ruk_co_aio_ctx *ctx = nullptr;
	// A failed allocation leaves ctx null, and blk_disk_create then gets null.
	if (int rc = ruk_co_aio_ctx_alloc(2 * max_depth, &ctx); rc < 0)
		ctx = nullptr; // no kernel AIO: the pooled kind
	stor_disk *disk = nullptr;
	int rc = blk_disk_create(path.c_str(), ctx, false, &disk);
	if (rc == 0) {
		bench_disk(disk);
		disk->close(disk);
	} else {
		fprintf(stderr, "blk_disk_create: %d\n", rc);
	}
	ruk_co_aio_ctx_free(ctx);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	// The scratch image is removed whatever the outcome.
	unlink(path.c_str());
	return rc == 0 ? 0 : 1;
}
