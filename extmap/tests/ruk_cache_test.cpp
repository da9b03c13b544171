// The block cache returns every block with the file's content, whatever the
// order of reads, completions, locks, detaches, init callbacks and limits;
// it shares reads, builds blocks from the buffers it holds, keeps what is
// unlocked within its limits, evicts cold data first, fails cleanly when it
// cannot build, and gives back every byte at fini.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ext_model.h"
#include "mem_file_mgr.h"
#include "ruk/co.h"
#include "ruk/crc.h"
#include "ruk/mem.h"
#include "ruk_cache.h"
#include "ruk_sync_io_file.h"
#include "ruk_cache_int.h"
#include "ruk_local_io.h"
#include "test_process.h"

namespace {

using ruk_test::in_process;

// The byte at `off` of the file with content key `key`.
u8 content_at(u64 key, u64 off)
{
	// The offset's 4-byte group and the key are mixed into one 64-bit word, so the content depends
	// on both the file's key and the place. Any byte can be recomputed from (key, offset) alone,
	// without keeping the file.
	u64 x = (off >> 2) * 0x9E3779B97F4A7C15ull ^ (key + 1) * 0xC2B2AE3D27D4EB4Full;
	x ^= x >> 29;
	// XORing the offset back in makes the four bytes of one group differ, since they share x but
	// not the low bits of off. The u8 cast keeps the low byte only.
	return u8(x ^ off);
}

// Built byte by byte from content_at, so any slice equals the same slice of the whole file:
// content(k, 0, n)[i] == content(k, i, 1)[0]. holds() and put() rely on this.
std::vector<u8> content(u64 key, u64 off, u64 len)
{
	std::vector<u8> v(len);
	for (u64 i = 0; i < len; i++)
		v[i] = content_at(key, off + i);
	return v;
}

// A waiter that counts its completions.
struct waiter {
	// Must stay the first member: cb casts the ruk_async pointer straight back to the waiter.
	ruk_async a;
	u32 calls = 0;
	// ~0u until the first completion, so a test can tell "never called" apart from "called with
	// error 0".
	u32 last = ~0u;

	// The record is zeroed before the callback and flags are set. The flags (readahead, cold) ride
	// with the request into ruk_cache_get_blk, and the empty link lets the record be queued.
	explicit waiter(u32 flags = 0)
	{
		memset(&a, 0, sizeof a);
		a.callback = cb;
		a.flags = flags;
		ruk_list_init(&a.link);
	}
	// Counts completions and keeps the last error. It runs for reads that end later; answers given
	// inside the get call leave calls unchanged, which several tests check.
	static void cb(ruk_async *r, u32 err)
	{
		waiter *w = reinterpret_cast<waiter *>(r);
		w->calls++;
		w->last = err;
	}
	bool pending() const { return a.state == RUK_ASYNC_PENDING; }
};

// 64 descriptors and 1 MiB for blocks and for buffers, a quarter of that for cold data. The edge
// rows reckon with a large readahead of 65536, which covers both requests of the first row.
ruk_cache_params default_params()
{
	return {.blocks = 64,
		.block_limit = 1 << 20,
		.buffer_limit = 1 << 20,
		.cold_block_limit = 1 << 18,
		.cold_buffer_limit = 1 << 18,
		.readahead = 4096,
		.large_readahead = 65536};
}

// The persistent id is a CRC-64 of the path, so the same real file gets the same id. The cast
// holds only for files of the local manager.
u64 name_id(gio_file *f)
{
	const char *name = reinterpret_cast<ruk_local_file *>(f)->name;
	return ruk_crc64(0, name, strlen(name));
}

// Installed as the open hook so every in-memory file carries a persistent_id function; a get on a
// file without one stops (see PreconditionsStop).
void install_mem_id(gio_file_mgr *, gio_file *f)
{
	f->persistent_id = mem_file_persistent_id;
}

// The real-file counterpart of install_mem_id, hooked into the local manager.
void install_name_id(gio_file_mgr *, gio_file *f)
{
	f->persistent_id = name_id;
}

// A cache over files whose content is content(key, ...): in-memory files
// whose completions the test releases, or real files in a temporary
// directory through the local manager of the test's process.
struct cache_env {
	ruk_process *proc;
	mem_file_mgr *mem = nullptr;
	ruk_local_file_mgr local{};
	std::string dir;
	// Either the memory manager's gio or the local one; all opens, closes and op allocations go
	// through it.
	gio_file_mgr *g;
	ruk_cache cache;
	std::vector<gio_file *> files;
	// Content key of each opened file, used by holds() and put() to recompute the expected bytes.
	std::map<gio_file *, u64> keys;

	// proc NULL: in-memory files, in manual mode unless another is given.
	explicit cache_env(ruk_process *p, const ruk_cache_params &params = default_params(),
			   mem_file_mode mode = MEM_FILE_MANUAL)
		: proc(p)
	{
		// Without a process the files live in memory, and their reads complete only when the test
		// releases them, in the default manual mode.
		if (!p) {
			mem = mem_file_mgr_create(mode, nullptr);
			mem_file_mgr_set_open_hook(mem, install_mem_id);
			g = mem_file_mgr_gio(mem);
		} else {
			// Real files go in a fresh directory under TMPDIR, or /tmp when it is unset or empty.
			// dir ends in a slash so names can be appended.
			const char *base = getenv("TMPDIR");
			std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ruk-cache-XXXXXX";
			EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
			dir = tmpl + "/";
			EXPECT_EQ(ruk_local_file_mgr_init(&local, p, 1), 0);
			local.open_hook = install_name_id;
			g = &local.gio;
		}
		ruk_cache_init(&cache, &params);
	}
	~cache_env()
	{
		// In-flight reads are completed before fini, so no completion arrives after the cache is
		// finished. Files are closed only after that.
		settle();
		ruk_cache_fini(&cache);
		for (gio_file *f : files) {
			gio_file_op *op = g->op_alloc(g, nullptr);
			op->file = f;
			g->close(op);
			g->op_free(op);
		}
		if (mem) {
			mem_file_mgr_destroy(mem);
		} else {
			ruk_local_file_mgr_fini(&local);
			// The temporary directory and every file in it are removed once the local manager is
			// finished.
			std::filesystem::remove_all(dir);
		}
	}

	gio_file *open(u64 key, u64 size)
	{
		// In-memory files are named by key alone; real files get the directory prefix.
		const std::string name = (mem ? "f" : dir + "f") + std::to_string(key);
		const std::vector<u8> bytes = content(key, 0, size);
		// The file is given content(key, 0, size) before it is opened, so every read sees the
		// known bytes.
		if (mem) {
			mem_file_mgr_put_file(mem, name, bytes);
		} else {
			const int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
			EXPECT_GE(fd, 0);
			EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
			::close(fd);
		}
		gio_file_op *op = g->op_alloc(g, name.c_str());
		g->open(op, 1);
		EXPECT_EQ(op->result, 0);
		gio_file *f = op->file;
		// The file is taken out of the op before the op is freed, and kept in files so the
		// destructor closes it.
		op->file = nullptr;
		g->op_free(op);
		files.push_back(f);
		keys[f] = key;
		return f;
	}

	// One call: either the block comes back at once, or nullptr comes back with the waiter pending
	// on a read or already failed.
	ruk_cache_blk *get(gio_file *f, u32 size, u64 off, waiter &w, ruk_cache_init_cb init = nullptr, u8 lock = 0)
	{
		return ruk_cache_get_blk(&cache, f, size, off, &w.a, init, lock);
	}

	// Asks until the block comes or the request fails, letting the reads
	// complete in between.
	ruk_cache_blk *fetch(gio_file *f, u32 size, u64 off, u32 flags = 0, u8 lock = 0)
	{
		// At most 16 rounds of asking and waiting. A request may need a read, then a restart or a
		// read of a part that was dropped meanwhile.
		waiter w(flags);
		for (int i = 0; i < 16; i++) {
			if (ruk_cache_blk *b = get(f, size, off, w, nullptr, lock))
				return b;
			// No block and not pending means the request failed inside the call (NOMEM, say), so
			// there is nothing to wait for.
			if (!w.pending())
				return nullptr;
			settle({&w});
			// A wake-up with an error ends the fetch; only a clean completion is asked again.
			if (w.a.state != RUK_ASYNC_IDLE)
				return nullptr;
		}
		ADD_FAILURE() << "no block after 16 reads";
		return nullptr;
	}

	// The block holds the file's bytes for its place.
	bool holds(const ruk_cache_blk *b, gio_file *f, u64 off, u32 size)
	{
		// Size and offset are checked first, so a null or misplaced block fails before any bytes
		// are compared.
		return b && b->size == size && b->offset == off && memcmp(b->data, content(keys[f], off, size).data(), size) == 0;
	}

	// A snapshot of the cache's buffers, taken through the for-each callback, with the vector
	// passed as its argument.
	std::vector<ruk_cache_buff_info> buffers() const
	{
		std::vector<ruk_cache_buff_info> v;
		ruk_cache_for_each_buff(
			&cache,
			[](void *arg, const ruk_cache_buff_info *i) {
				static_cast<std::vector<ruk_cache_buff_info> *>(arg)->push_back(*i);
			},
			&v);
		return v;
	}
	// Buffers with a read in flight; settle on real files waits until this is 0.
	size_t reading() const
	{
		size_t n = 0;
		for (const auto &b : buffers())
			n += b.reading;
		return n;
	}

	// Lets every read in flight complete (and the given waiters with them).
	void settle(std::initializer_list<waiter *> ws = {})
	{
		// Memory files: queued completions are released until none is left, and the waiters'
		// callbacks run inside.
		if (mem) {
			while (mem_file_mgr_complete(mem, SIZE_MAX))
				;
			return;
		}
		auto busy = [&] {
			for (waiter *w : ws)
				if (w->pending())
					return true;
			return reading() != 0;
		};
		// Real files complete on the process's own I/O. The loop keeps yielding through
		// ruk_co_wait_timeout until no given waiter is pending and no buffer is being read, and
		// fails after 20000 rounds.
		for (int ms = 0; busy(); ms++) {
			ASSERT_LT(ms, 20000) << "reads did not complete";
			int32_t one = 1;
			ruk_co_wait_timeout(&one);
		}
	}

	// Writes `size` bytes of the file's content at `off` into the cache as a
	// writer would.
	void put(gio_file *f, u64 off, u32 size)
	{
		// The filled raw buffer is handed to the cache as written data. The cache frees it later
		// (see DetachFreesManyOnAWorker), and ColdClass shows it becomes a cold buffer.
		void *data = ruk_cache_raw_buff_alloc(size);
		memcpy(data, content(keys[f], off, size).data(), size);
		ruk_cache_raw_buff_put(data, &cache, f, size, off);
	}
};

// A tag with no allocations yet counts as 0, so before-and-after comparisons work from the first
// use.
s64 live_blocks(const char *tag)
{
	const ruk_alloc_site *s = ruk_alloc_site_find(tag);
	return s ? ruk_alloc_site_live_blocks(s) : 0;
}

using row_body = std::function<void(cache_env &)>;
struct edge_row {
	const char *name;
	row_body body;
};

// Global because the init callbacks are captureless lambdas, turned into plain function pointers.
int init_calls;

// Shared by the memory and the real-file tests, so every row must hold however the reads complete.
std::vector<edge_row> edge_rows()
{
	return {
		{"two requests in one unread range share one read",
		 [](cache_env &e) {
			 // With large readahead the miss at 0 reads 65536 bytes, which covers [8192, 12288).
			 // The second request queues on the same buffer: one buffer, one read, two callbacks.
			 gio_file *f = e.open(1, 1 << 20);
			 waiter a(RUK_CACHE_LARGE_READAHEAD), b;
			 EXPECT_EQ(e.get(f, 4096, 0, a), nullptr);
			 EXPECT_EQ(e.get(f, 4096, 8192, b), nullptr);
			 EXPECT_TRUE(a.pending() && b.pending());
			 EXPECT_EQ(e.buffers().size(), 1u);
			 e.settle({&a, &b});
			 EXPECT_EQ(a.calls + b.calls, 2u);
			 // Both completions carry error 0.
			 EXPECT_EQ(a.last | b.last, 0u);
			 EXPECT_TRUE(e.holds(e.get(f, 4096, 0, a), f, 0, 4096));
			 EXPECT_TRUE(e.holds(e.get(f, 4096, 8192, b), f, 8192, 4096));
			 EXPECT_EQ(e.cache.reads, 1u);
		 }},
		{"an exact buffer is taken over without a copy",
		 [](cache_env &e) {
			 // NO_READAHEAD reads exactly [8192, 12288), the block's own range. The block takes
			 // over the buffer's memory, so the data pointers match and the buffer list and
			 // buff_bytes drop to empty.
			 gio_file *f = e.open(2, 1 << 16);
			 waiter w(RUK_CACHE_NO_READAHEAD);
			 EXPECT_EQ(e.get(f, 4096, 8192, w), nullptr);
			 e.settle({&w});
			 ASSERT_EQ(e.buffers().size(), 1u);
			 const ruk_cache_buff_info buf = e.buffers()[0];
			 EXPECT_EQ(buf.offset, 8192u);
			 EXPECT_EQ(buf.size, 4096u);
			 ruk_cache_blk *blk = e.get(f, 4096, 8192, w);
			 EXPECT_TRUE(e.holds(blk, f, 8192, 4096));
			 EXPECT_EQ(blk->data, buf.data) << "the block copied the buffer";
			 EXPECT_TRUE(e.buffers().empty());
			 EXPECT_EQ(e.cache.buff_bytes, 0u);
		 }},
		{"a block spanning two adjacent buffers is assembled from both",
		 [](cache_env &e) {
			 // Two exact reads leave the buffers [0, 4096) and [4096, 8192). A block at 2048 takes
			 // 2048 bytes from each, answered inside the call with no third read.
			 gio_file *f = e.open(3, 1 << 16);
			 waiter a(RUK_CACHE_NO_READAHEAD), b(RUK_CACHE_NO_READAHEAD), c;
			 EXPECT_EQ(e.get(f, 4096, 0, a), nullptr);
			 e.settle({&a});
			 EXPECT_EQ(e.get(f, 4096, 4096, b), nullptr);
			 e.settle({&b});
			 ASSERT_EQ(e.buffers().size(), 2u);
			 EXPECT_EQ(e.buffers()[1].offset, 4096u);
			 EXPECT_TRUE(e.holds(e.get(f, 4096, 2048, c), f, 2048, 4096));
			 EXPECT_EQ(c.calls, 0u);
			 EXPECT_EQ(e.cache.reads, 2u);
		 }},
		{"an init callback returning 9 restarts and reads again",
		 [](cache_env &e) {
			 gio_file *f = e.open(4, 1 << 16);
			 init_calls = 0;
			 // The first call returns 9, which restarts the request: the filled data is dropped
			 // and the block is read again. The second call returns 0, so there are two init calls
			 // and two reads.
			 auto init = [](ruk_cache_blk *, u32, u64, gio_file *) { return init_calls++ ? 0 : 9; };
			 waiter w;
			 EXPECT_EQ(e.get(f, 4096, 0, w, init), nullptr);
			 e.settle({&w});
			 EXPECT_EQ(e.get(f, 4096, 0, w, init), nullptr);
			 EXPECT_TRUE(w.pending()) << "the restart did not read again";
			 e.settle({&w});
			 EXPECT_TRUE(e.holds(e.get(f, 4096, 0, w, init), f, 0, 4096));
			 EXPECT_EQ(init_calls, 2);
			 EXPECT_EQ(e.cache.reads, 2u);
		 }},
		{"another init result fails the waiter and leaves nothing of the range",
		 [](cache_env &e) {
			 gio_file *f = e.open(5, 1 << 16);
			 // Any other result, 29 here, fails the request inside the call with that error and no
			 // callback. Nothing covering [1000, 7000) is left: no buffer, no taken block, no
			 // block bytes.
			 auto init = [](ruk_cache_blk *, u32, u64, gio_file *) { return 29; };
			 waiter w;
			 EXPECT_EQ(e.get(f, 6000, 1000, w, init), nullptr);
			 e.settle({&w});
			 const u32 calls = w.calls;
			 EXPECT_EQ(e.get(f, 6000, 1000, w, init), nullptr);
			 EXPECT_EQ(w.a.state, RUK_ASYNC_FAILED);
			 EXPECT_EQ(w.a.error, 29);
			 EXPECT_EQ(w.calls, calls) << "a failure at once called back";
			 for (const auto &b : e.buffers())
				 EXPECT_TRUE(b.offset + b.size <= 1000 || b.offset >= 7000) << "buffer left at " << b.offset;
			 EXPECT_EQ(e.cache.taken, 0u);
			 EXPECT_EQ(e.cache.blk_bytes, 0u);
		 }},
		{"a detach during a read completes the waiter with 0 and frees the buffer after",
		 [](cache_env &e) {
			 // The detach returns 1, the one buffer still being read; a detach with no read in
			 // flight returns 0. The buffer leaves the list at once, but its memory lives until
			 // the read ends, and then the waiter completes with 0.
			 gio_file *f = e.open(6, 1 << 16);
			 const s64 raw = live_blocks(RUK_CACHE_RAW_ALLOC_TAG);
			 waiter w;
			 EXPECT_EQ(e.get(f, 4096, 0, w), nullptr);
			 EXPECT_EQ(ruk_cache_file_detach_co(&e.cache, f), 1u);
			 EXPECT_TRUE(e.buffers().empty());
			 EXPECT_EQ(live_blocks(RUK_CACHE_RAW_ALLOC_TAG), raw + 1) << "freed while being read";
			 e.settle({&w});
			 EXPECT_EQ(w.calls, 1u);
			 EXPECT_EQ(w.last, 0u);
			 EXPECT_EQ(live_blocks(RUK_CACHE_RAW_ALLOC_TAG), raw);
		 }},
		{"a detach during a read that fails completes the waiter with 6",
		 [](cache_env &e) {
			 // A 4096-byte file read at 8192 fails. The detached buffer's waiter still gets the
			 // failure.
			 gio_file *f = e.open(7, 4096); // the read lies past the end
			 waiter w(RUK_CACHE_NO_READAHEAD);
			 EXPECT_EQ(e.get(f, 4096, 8192, w), nullptr);
			 EXPECT_EQ(ruk_cache_file_detach_co(&e.cache, f), 1u);
			 e.settle({&w});
			 EXPECT_EQ(w.last, u32(RUK_FILE_ERR_OTHER));
			 EXPECT_EQ(w.a.state, RUK_ASYNC_FAILED);
		 }},
	};
}

// In-memory files in manual mode: reads end only inside settle.
TEST(RukCache, EdgeCases)
{
	in_process([](ruk_process *) {
		for (const edge_row &r : edge_rows()) {
			SCOPED_TRACE(r.name);
			cache_env e(nullptr);
			r.body(e);
		}
	});
}

// The same rows on real files, with the test process doing the I/O.
TEST(RukCache, EdgeCasesOnRealFiles)
{
	in_process([](ruk_process *p) {
		for (const edge_row &r : edge_rows()) {
			SCOPED_TRACE(r.name);
			cache_env e(p);
			r.body(e);
		}
	});
}

// With readahead 8192 the read for [off, off+size) ends at off+8192. It starts at 0 when off <
// 8192, or at the end of a preceding buffer less than 8192 back. A following buffer caps the end,
// and the start moves back to keep 8192 bytes as far as preceding data allows. Example: buffer at
// 30000, request at 25000, so end 30000 and start 30000 - 8192 = 21808.
TEST(RukCache, Readahead)
{
	struct piece {
		u64 off;
		u32 len;
	};
	// Readahead 8192, large 65536.
	struct row {
		const char *name;
		std::vector<piece> buffers; // already cached
		u64 off;
		u32 size;
		// NO_READAHEAD reads just the request, capped by a next buffer: [3000, 3500) in its row. A
		// preceding buffer within reach still pulls the start back, as the last row shows.
		u32 flags;
		u64 want_start;
		u32 want_len;
	} rows[] = {
		{"no preceding buffer", {}, 100000, 4096, 0, 100000, 8192},
		{"no preceding buffer, near the start", {}, 3000, 1000, 0, 0, 11192},
		{"a gap back to the preceding buffer is filled", {{0, 4096}}, 6000, 1000, 0, 4096, 10096},
		{"a gap of the readahead or more is not", {{0, 4096}}, 20000, 1000, 0, 20000, 8192},
		{"bounded by the next buffer, start moved back from it", {{0, 4096}, {30000, 1000}}, 25000, 1000, 0,
		 21808, 8192},
		{"bounded by the next buffer, start back to the preceding one", {{0, 4096}, {10000, 1000}}, 8000, 1000,
		 0, 4096, 5904},
		{"bounded by the next buffer, none preceding", {{50000, 1000}}, 45000, 1000, 0, 41808, 8192},
		{"large readahead", {}, 200000, 4096, RUK_CACHE_LARGE_READAHEAD, 200000, 65536},
		{"large readahead wins over none", {}, 200000, 4096, RUK_CACHE_LARGE_READAHEAD | RUK_CACHE_NO_READAHEAD,
		 200000, 65536},
		{"no readahead without a preceding buffer", {}, 3000, 1000, RUK_CACHE_NO_READAHEAD, 3000, 1000},
		{"no readahead, bounded by the next buffer", {{3500, 100}}, 3000, 1000, RUK_CACHE_NO_READAHEAD, 3000,
		 500},
		{"no readahead asked, but a preceding buffer", {{0, 4096}}, 6000, 1000, RUK_CACHE_NO_READAHEAD, 4096,
		 10096},
	};
	in_process([&](ruk_process *) {
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			ruk_cache_params params = default_params();
			params.readahead = 8192;
			cache_env e(nullptr, params);
			gio_file *f = e.open(1, 1 << 20);
			for (const piece &b : r.buffers)
				e.put(f, b.off, b.len);
			waiter w(r.flags);
			EXPECT_EQ(e.get(f, r.size, r.off, w), nullptr);
			size_t n = 0;
			for (const auto &b : e.buffers()) {
				if (!b.reading)
					continue;
				n++;
				EXPECT_EQ(b.offset, r.want_start);
				EXPECT_EQ(b.size, r.want_len);
			}
			// Exactly one read is started by the miss.
			EXPECT_EQ(n, 1u);
			e.settle();
			// fetch may need further reads when the first covered only part of the request, as the
			// 500-byte row does.
			EXPECT_TRUE(e.holds(e.fetch(f, r.size, r.off), f, r.off, r.size));
		}
	});
}

// Sequential block reads of a file turn into reads of the readahead size.
TEST(RukCache, SequentialScanReadsInLargePieces)
{
	// 1 MiB read in 4096-byte blocks with a readahead of 65536: 256 blocks, but only 1 << 20 /
	// 65536 = 16 reads.
	in_process([](ruk_process *) {
		ruk_cache_params params = default_params();
		params.readahead = 65536;
		params.buffer_limit = 1 << 17;
		cache_env e(nullptr, params);
		gio_file *f = e.open(9, 1 << 20);
		for (u64 off = 0; off < (1 << 20); off += 4096)
			ASSERT_TRUE(e.holds(e.fetch(f, 4096, off), f, off, 4096)) << "offset " << off;
		EXPECT_EQ(mem_file_mgr_counters(e.mem).reads, 16u);
	});
}

TEST(RukCache, ColdClass)
{
	in_process([](ruk_process *) {
		ruk_cache_params params = default_params();
		// One byte under four 4096-byte blocks, so the block fetched at 131072 has to evict one.
		params.block_limit = 4 * 4096 - 1;
		params.cold_block_limit = 0;
		params.readahead = 4096;
		cache_env e(nullptr, params);
		gio_file *f = e.open(1, 1 << 20);
		const u64 reads_at_start = mem_file_mgr_counters(e.mem).reads;
		auto fetch = [&](u64 off, u32 flags) {
			ruk_cache_blk *b = e.fetch(f, 4096, off, flags);
			EXPECT_TRUE(e.holds(b, f, off, 4096));
			return b;
		};
		auto buffer_at = [&](u64 off) {
			for (const auto &b : e.buffers())
				if (b.offset <= off && off < b.offset + b.size)
					return b;
			ADD_FAILURE() << "no buffer at " << off;
			return ruk_cache_buff_info{};
		};
		// A cold request makes a cold buffer, and cold blocks from it.
		waiter cw(RUK_CACHE_COLD | RUK_CACHE_LARGE_READAHEAD);
		// A cold request with large readahead reads [0, 65536) as a cold buffer: 65536 cold buffer
		// bytes once settled.
		EXPECT_EQ(e.get(f, 4096, 0, cw), nullptr);
		EXPECT_TRUE(buffer_at(0).cold);
		e.settle();
		EXPECT_EQ(e.cache.cold_buff_bytes, 65536u);
		// h0 and h1 are hot blocks from a second, hot read at 65536.
		ruk_cache_blk *h0 = fetch(65536, 0);
		ruk_cache_blk *h1 = fetch(65536 + 4096, 0);
		ruk_cache_blk *c0 = fetch(0, RUK_CACHE_COLD);
		ruk_cache_blk *c1 = fetch(4096, RUK_CACHE_COLD);
		EXPECT_TRUE(c0->cold && c1->cold);
		EXPECT_TRUE(buffer_at(0).cold) << "a cold request made its buffer hot";
		EXPECT_EQ(e.cache.cold_blk_bytes, 2 * 4096u);
		// Cold hits promote nothing; a hot hit makes a cold block hot.
		EXPECT_EQ(fetch(65536, RUK_CACHE_COLD), h0);
		EXPECT_FALSE(h0->cold);
		EXPECT_EQ(fetch(0, RUK_CACHE_COLD), c0);
		EXPECT_TRUE(c0->cold);
		EXPECT_EQ(fetch(4096, 0), c1);
		EXPECT_FALSE(c1->cold);
		EXPECT_EQ(e.cache.cold_blk_bytes, 4096u);
		// Over the block limit the cold block goes first, though the oldest
		// block is h1.
		const u64 gen_c0 = c0->generation, gen_h1 = h1->generation;
		fetch(131072, 0);
		EXPECT_NE(c0->generation, gen_c0) << "the cold block stayed";
		EXPECT_EQ(h1->generation, gen_h1) << "a hot block went before the cold one";
		EXPECT_EQ(e.cache.cold_blk_bytes, 0u);
		EXPECT_EQ(e.cache.evicted_cold_bytes, 4096u);
		// A hot block built from the cold buffer makes it hot.
		fetch(8192, 0);
		EXPECT_FALSE(buffer_at(8192).cold);
		EXPECT_EQ(e.cache.cold_buff_bytes, 0u);
		// Written data becomes a cold buffer; blocks are built from it
		// without a read.
		const u64 reads = mem_file_mgr_counters(e.mem).reads;
		// The written [200000, 208192) is a cold buffer. A block at 201000 lies inside it and is
		// built with no read; being a hot request, it makes the buffer hot.
		e.put(f, 200000, 8192);
		EXPECT_TRUE(buffer_at(200000).cold);
		EXPECT_EQ(e.cache.cold_buff_bytes, 8192u);
		fetch(201000, 0);
		EXPECT_EQ(mem_file_mgr_counters(e.mem).reads, reads);
		EXPECT_FALSE(buffer_at(200000).cold);
		EXPECT_GT(reads, reads_at_start);
	});
}

TEST(RukCache, FailedAndEmptyReadsFailEveryWaiter)
{
	in_process([](ruk_process *) {
		for (bool empty : {false, true}) {
			SCOPED_TRACE(empty ? "empty read" : "failed read");
			cache_env e(nullptr);
			// Empty case: a 4096-byte file read at 1 MiB, wholly past the end, returns nothing.
			// Failed case: the read gets an injected EIO.
			gio_file *f = e.open(1, empty ? 4096 : 1 << 16);
			const u64 off = empty ? 1 << 20 : 0;
			if (!empty)
				mem_file_mgr_fail_op(e.mem, mem_file_mgr_op_count(e.mem) + 1, EIO);
			// With large readahead the second request, 4096 further on, queues on the same read.
			// Both fail with RUK_FILE_ERR_OTHER, and the buffer goes.
			waiter a(RUK_CACHE_LARGE_READAHEAD), b;
			EXPECT_EQ(e.get(f, 4096, off, a), nullptr);
			EXPECT_EQ(e.get(f, 4096, off + 4096, b), nullptr);
			e.settle();
			for (waiter *w : {&a, &b}) {
				EXPECT_EQ(w->calls, 1u);
				EXPECT_EQ(w->last, u32(RUK_FILE_ERR_OTHER));
				EXPECT_EQ(w->a.state, RUK_ASYNC_FAILED);
			}
			EXPECT_TRUE(e.buffers().empty()) << "the failed buffer stayed";
			EXPECT_EQ(e.cache.buff_bytes, 0u);
		}
	});
}

// A read that comes back short serves what it covers and fails the rest.
TEST(RukCache, ShortReadServesWhatItHolds)
{
	in_process([](ruk_process *) {
		cache_env e(nullptr);
		// A 6000-byte file: the large read from 0 returns only 6000 bytes. [0, 4096) is served,
		// but [4096, 8192) runs past the data and fails.
		gio_file *f = e.open(1, 6000);
		waiter a(RUK_CACHE_LARGE_READAHEAD), b;
		EXPECT_EQ(e.get(f, 4096, 0, a), nullptr);
		e.settle();
		EXPECT_TRUE(e.holds(e.get(f, 4096, 0, a), f, 0, 4096));
		EXPECT_EQ(e.get(f, 4096, 4096, b), nullptr);
		e.settle();
		EXPECT_EQ(b.last, u32(RUK_FILE_ERR_OTHER));
	});
}

// A file that completes a read inside the read call is served in the same
// request, and its failure fails the request at once.
TEST(RukCache, ReadCompletedInsideTheCall)
{
	in_process([](ruk_process *) {
		// INLINE mode completes each read inside the read call, so the block is returned by the
		// same get with no callback.
		cache_env e(nullptr, default_params(), MEM_FILE_INLINE);
		gio_file *f = e.open(1, 1 << 16);
		waiter w;
		EXPECT_TRUE(e.holds(e.get(f, 4096, 8192, w), f, 8192, 4096));
		EXPECT_EQ(w.calls, 0u);
		EXPECT_EQ(w.a.state, RUK_ASYNC_IDLE);
		// An injected failure also surfaces inside the call: the state is FAILED with no callback,
		// and no buffer bytes are left.
		mem_file_mgr_fail_op(e.mem, mem_file_mgr_op_count(e.mem) + 1, EIO);
		EXPECT_EQ(e.get(f, 4096, 32768, w), nullptr);
		EXPECT_EQ(w.a.state, RUK_ASYNC_FAILED);
		EXPECT_EQ(w.a.error, RUK_FILE_ERR_OTHER);
		EXPECT_EQ(w.calls, 0u) << "a failure at once called back";
		EXPECT_EQ(e.cache.buff_bytes, 0u);
	});
}

TEST(RukCache, PrimeTable)
{
	// The first twelve table entries, then a few known ones further up, the last being the largest
	// u32 prime.
	const u32 first[] = {11, 13, 17, 19, 29, 31, 41, 53, 67, 79, 101, 127};
	for (u32 k = 0; k < 12; k++)
		EXPECT_EQ(ruk_cache_prime(k), first[k]) << "entry " << k;
	EXPECT_EQ(ruk_cache_prime(30), 10007u);
	EXPECT_EQ(ruk_cache_prime(70), 100000007u);
	EXPECT_EQ(ruk_cache_prime(77), 501187243u);
	EXPECT_EQ(ruk_cache_prime(86), 3981071719u);
	EXPECT_EQ(ruk_cache_prime(87), 4294967291u);
	// Every entry is larger than the one before it.
	for (u32 k = 1; k < RUK_CACHE_PRIMES; k++)
		EXPECT_LT(ruk_cache_prime(k - 1), ruk_cache_prime(k));
	struct row {
		u32 blocks, hash, file;
	} rows[] = {{0, 11, 11},
		    {1, 11, 11},
		    {10, 11, 11},
		    {11, 13, 11},
		    {2048, 2521, 251},
		    {1000000000, 1000000007, 100000007},
		    {4294967295u, 4294967291u, 501187243}};
	for (const row &r : rows) {
		u32 hash, file;
		// The expected hash and file table sizes for descriptor counts from 0 to the u32 maximum.
		ruk_cache_table_sizes(r.blocks, &hash, &file);
		EXPECT_EQ(hash, r.hash) << r.blocks << " descriptors";
		EXPECT_EQ(file, r.file) << r.blocks << " descriptors";
	}
}

// With every resident block locked, a build takes a free descriptor over
// the limit, and with none left it fails at once; the buffers stay.
TEST(RukCache, LockedBlocksOverTheLimit)
{
	in_process([](ruk_process *) {
		ruk_cache_params params = default_params();
		// Four descriptors with a limit of two blocks: four locked blocks hold 16384 bytes over
		// the 8192 limit, because locked blocks are not evicted.
		params.blocks = 4;
		params.block_limit = 2 * 4096;
		cache_env e(nullptr, params);
		gio_file *f = e.open(1, 1 << 16);
		// Asks, waits for the read if one was queued, then asks again, locking the block each
		// time.
		auto locked_get = [&](u64 off, waiter &w) {
			ruk_cache_blk *b = e.get(f, 4096, off, w, nullptr, 1);
			if (!b && w.pending()) {
				e.settle({&w});
				b = e.get(f, 4096, off, w, nullptr, 1);
			}
			return b;
		};
		std::vector<ruk_cache_blk *> held;
		for (u64 i = 0; i < 4; i++) {
			waiter w;
			held.push_back(locked_get(4096 * i, w));
			ASSERT_TRUE(e.holds(held.back(), f, 4096 * i, 4096)) << "block " << i;
			EXPECT_TRUE(held.back()->locked);
		}
		EXPECT_EQ(e.cache.locked, 4u);
		EXPECT_EQ(e.cache.blk_bytes, 4 * 4096u);
		waiter w;
		// With every descriptor locked the fifth build has none to take, so it fails inside the
		// call with NOMEM. The buffers read for it stay.
		EXPECT_EQ(locked_get(4 * 4096, w), nullptr);
		EXPECT_EQ(w.a.state, RUK_ASYNC_FAILED);
		EXPECT_EQ(w.a.error, RUK_FILE_ERR_NOMEM);
		const size_t buffers = e.buffers().size();
		EXPECT_GE(buffers, 1u);
		// Unlocking one frees a descriptor; the retry builds from the buffers held, with no new
		// read.
		ruk_cache_unlock_blk(held[1]);
		const u64 reads = e.cache.reads;
		waiter w2;
		EXPECT_TRUE(e.holds(locked_get(4 * 4096, w2), f, 4 * 4096, 4096));
		EXPECT_EQ(e.cache.reads, reads) << "the buffers did not stay";
		// Every remaining lock is released before the env goes, since detaching a file with a
		// locked block stops (see PreconditionsStop).
		for (u32 i = 0; i < params.blocks; i++)
			if (e.cache.blks[i].locked)
				ruk_cache_unlock_blk(&e.cache.blks[i]);
	});
}

// A buffer being read stays out of the buffer LRU, so a purge never takes
// it; the request queued on it completes with the right data.
TEST(RukCache, PurgeSkipsABufferBeingRead)
{
	in_process([](ruk_process *) {
		ruk_cache_params params = default_params();
		// A limit under one 4096-byte buffer, so a purge drops every unlocked buffer it reaches.
		params.buffer_limit = 2048; // below what is being read
		params.cold_buffer_limit = 0;
		cache_env e(nullptr, params);
		gio_file *f = e.open(1, 1 << 16), *g = e.open(2, 1 << 16);
		e.put(f, 0, 4096);
		waiter b(RUK_CACHE_NO_READAHEAD), span;
		EXPECT_EQ(e.get(f, 4096, 4096, b), nullptr); // reads [4096, 8192)
		// [2048, 6144) needs f's written buffer and the one being read, so it queues on the read.
		EXPECT_EQ(e.get(f, 4096, 2048, span), nullptr);
		EXPECT_TRUE(span.pending()) << "the spanning request is not queued";
		for (u64 off = 0; off < 3 * 4096; off += 4096)
			e.put(g, off, 4096);
		waiter w;
		// Building g's block purges; only the buffer being read survives, f's buffer at 0 included
		// among those dropped.
		EXPECT_TRUE(e.holds(e.get(g, 4096, 0, w), g, 0, 4096)); // purges
		EXPECT_EQ(e.cache.buff_bytes, 4096u) << "only the buffer being read is left";
		ASSERT_EQ(e.reading(), 1u);
		// The spanning request lost the data before 4096, so after the wake-up it may need another
		// read; at most 10 rounds.
		for (int i = 0; span.pending() || i == 0; i++) {
			ASSERT_LT(i, 10);
			e.settle();
			if (span.a.state == RUK_ASYNC_IDLE) {
				ruk_cache_blk *blk = e.get(f, 4096, 2048, span);
				if (blk) {
					EXPECT_TRUE(e.holds(blk, f, 2048, 4096));
					break;
				}
			}
		}
		EXPECT_EQ(span.a.state, RUK_ASYNC_IDLE);
	});
}

TEST(RukCache, DetachFreesManyOnAWorker)
{
	in_process([](ruk_process *) {
		const s64 raw = live_blocks(RUK_CACHE_RAW_PUT_TAG);
		{
			cache_env e(nullptr);
			gio_file *f = e.open(1, 1 << 20), *other = e.open(2, 1 << 20);
			// 1500 written buffers of 512 bytes on f, and one on other, all counted under the put
			// tag.
			for (u64 i = 0; i < 1500; i++)
				e.put(f, 512 * i, 512);
			e.put(other, 0, 512);
			EXPECT_EQ(live_blocks(RUK_CACHE_RAW_PUT_TAG), raw + 1501);
			// None of them is being read, so the detach returns 0. When it returns, f's 1500 are
			// freed and only other's is left.
			EXPECT_EQ(ruk_cache_file_detach_co(&e.cache, f), 0u);
			EXPECT_EQ(e.buffers().size(), 1u) << "the other file's buffer went too";
			EXPECT_EQ(live_blocks(RUK_CACHE_RAW_PUT_TAG), raw + 1);
		}
		// Finishing the cache frees the last one.
		EXPECT_EQ(live_blocks(RUK_CACHE_RAW_PUT_TAG), raw);
	});
}

// Random requests, completions, locks, detaches, limits and init
// callbacks against the files' known content.
struct cache_model {
	using key = std::pair<u32, u64>; // file index, offset

	struct request {
		u32 file;
		u64 off;
		u32 size;
		u8 lock;
		// Each request sits behind a unique_ptr, so the waiter's address, which the cache keeps
		// while queued, stays fixed as the list changes.
		waiter w;
		request(u32 fi, u64 o, u32 sz, u32 flags, u8 l) : file(fi), off(o), size(sz), lock(l), w(flags) {}
	};

	cache_env &e;
	std::mt19937_64 &rng;
	std::vector<gio_file *> files;
	std::vector<std::vector<u8>> bytes;
	std::map<gio_file *, u32> index;
	// 24 offsets per file, multiples of 256; some lie up to 8 units past the end to produce
	// past-the-end requests.
	std::vector<std::vector<u64>> hot;
	std::list<std::unique_ptr<request>> waiting;
	std::map<key, ruk_cache_blk *> locked;
	// Places that an outstanding request wants locked; no second lock is asked for them, since
	// locking a locked block stops.
	std::set<key> lock_wanted;
	// Each place restarts at most once, so a request cannot restart forever.
	std::set<key> restarted;
	u64 served = 0, failed_eof = 0, failed_nomem = 0, checked_limits = 0;

	// init_cb is a plain function pointer with no user argument, so it reaches the model through
	// this.
	static inline cache_model *cur = nullptr;
	static constexpr u32 kMaxBlock = 65536;
	static constexpr size_t kMaxWaiting = 12;

	cache_model(cache_env &env, std::mt19937_64 &r) : e(env), rng(r)
	{
		cur = this;
		for (u32 i = 0; i < 4; i++) {
			// Files of 600000 to 1099999 bytes.
			const u64 size = 600000 + rng() % 500000;
			files.push_back(e.open(i, size));
			bytes.push_back(content(i, 0, size));
			index[files.back()] = i;
			hot.emplace_back();
			for (int j = 0; j < 24; j++)
				hot.back().push_back(256 * (rng() % (size / 256 + 8)));
		}
		// The last file was just written: its content is handed over in
		// pieces, as a writer does.
		for (u64 off = 0; off < bytes[3].size();) {
			const u32 n = u32(std::min<u64>(bytes[3].size() - off, 256 * (1 + rng() % 512)));
			e.put(files[3], off, n);
			off += n;
		}
	}
	~cache_model() { cur = nullptr; }

	// Block sizes are a function of the offset, as block ids make them.
	static u32 size_at(u32 file, u64 off)
	{
		// Derived from a CRC of the offset, so every request for a place asks the same size: 1 + h
		// % 256 units of 256, from 256 to 65536.
		const u64 h = ruk_crc64(file, &off, sizeof off);
		return 256 * u32(1 + h % (kMaxBlock / 256));
	}

	static int init_cb(ruk_cache_blk *blk, u32 size, u64 off, gio_file *f)
	{
		static ruk_alloc_site site;
		cache_model *m = cur;
		const key k = {m->index.at(f), off};
		EXPECT_EQ(blk->size, size);
		// One call in eight restarts (once per place); one in eight swaps in a copy of the data,
		// which raises the generation. Otherwise the block is accepted as it is.
		switch (m->rng() % 8) {
		case 0:
			if (m->restarted.insert(k).second)
				return RUK_CACHE_INIT_RESTART;
			break;
		case 1: {
			// Allocated under a test tag; the leak check at the end shows the cache frees it.
			void *copy = __ruk_malloc(&site, "ruk_cache_test:replace", 1, size);
			memcpy(copy, blk->data, size);
			const u64 gen = blk->generation;
			ruk_cache_blk_set_buff(blk, copy, size);
			EXPECT_GT(blk->generation, gen);
			EXPECT_EQ(blk->data, copy);
			break;
		}
		}
		return RUK_CACHE_INIT_OK;
	}

	bool past_eof(const request &r) const { return r.off + r.size > bytes[r.file].size(); }

	// One call of the request; false while it waits.
	bool ask(request &r)
	{
		const u64 built = e.cache.built;
		// A read that failed ends the request; otherwise it asks again.
		ruk_cache_blk *b = r.w.a.state == RUK_ASYNC_FAILED
					   ? nullptr
					   : e.get(files[r.file], r.size, r.off, r.w, init_cb, r.lock);
		if (!b && r.w.pending())
			return false;
		const key k = {r.file, r.off};
		if (r.lock)
			lock_wanted.erase(k);
		if (!b) {
			EXPECT_EQ(r.w.a.state, RUK_ASYNC_FAILED);
			if (r.w.a.error == RUK_FILE_ERR_OTHER) {
				EXPECT_TRUE(past_eof(r)) << "a read inside the file failed";
				failed_eof++;
			} else {
				EXPECT_EQ(r.w.a.error, RUK_FILE_ERR_NOMEM);
				// NOMEM is allowed only when every descriptor is locked.
				EXPECT_EQ(e.cache.locked, e.cache.params.blocks) << "no descriptor, but not all locked";
				failed_nomem++;
			}
			return true;
		}
		EXPECT_FALSE(past_eof(r));
		EXPECT_EQ(b->size, r.size);
		EXPECT_EQ(memcmp(b->data, bytes[r.file].data() + r.off, r.size), 0)
			<< "block " << r.file << "@" << r.off << " differs from the file";
		served++;
		if (r.lock) {
			EXPECT_TRUE(b->locked);
			locked[k] = b;
		}
		// Limits are checked only when this call built a block, nothing is locked and no read is
		// pending, since locked blocks and buffers being read may exceed them.
		if (e.cache.built != built && e.cache.locked == 0 && mem_file_mgr_pending(e.mem) == 0)
			check_limits(b, r.w.a.flags & RUK_CACHE_COLD);
		return true;
	}

	// What is unlocked stays within the limits: the block bytes by the block
	// just built (and for a cold request by one reused block more, since it
	// takes the oldest cold block, which may be smaller than the oldest).
	void check_limits(const ruk_cache_blk *b, bool cold)
	{
		const ruk_cache_params &p = e.cache.params;
		// A build may go over by the block just built, and a cold build by one more block of up to
		// kMaxBlock.
		EXPECT_LE(e.cache.blk_bytes, p.block_limit + b->alloc_size + (cold ? kMaxBlock : 0));
		EXPECT_LE(e.cache.buff_bytes, p.buffer_limit);
		checked_limits++;
	}

	void retry_ready()
	{
		// Only records no longer pending are asked again; finished ones are erased.
		for (auto it = waiting.begin(); it != waiting.end();) {
			if (!(*it)->w.pending() && ask(**it))
				it = waiting.erase(it);
			else
				++it;
		}
	}

	void new_request()
	{
		// Mostly a few hot places of each file, so blocks are found again.
		const u32 fi = rng() % files.size();
		// 7 in 10 requests go to a hot place.
		const u64 off = rng() % 10 < 7 ? hot[fi][rng() % hot[fi].size()]
					       : 256 * (rng() % (bytes[fi].size() / 256 + 8));
		u32 flags = 0;
		if (rng() % 4 == 0)
			flags |= RUK_CACHE_LARGE_READAHEAD;
		if (rng() % 4 == 0)
			flags |= RUK_CACHE_NO_READAHEAD;
		if (rng() % 3 == 0)
			flags |= RUK_CACHE_COLD;
		const key k = {fi, off};
		// Lock 1 in 8, and only where the place is neither locked nor waiting to be.
		const u8 lock = rng() % 8 == 0 && !locked.count(k) && !lock_wanted.count(k);
		if (lock)
			lock_wanted.insert(k);
		auto r = std::make_unique<request>(fi, off, size_at(fi, off), flags, lock);
		if (!ask(*r))
			waiting.push_back(std::move(r));
	}

	void unlock_one()
	{
		if (locked.empty())
			return;
		auto it = std::next(locked.begin(), rng() % locked.size());
		ruk_cache_unlock_blk(it->second);
		locked.erase(it);
	}

	void detach_one()
	{
		const u32 fi = rng() % files.size();
		// The file's locks go first, since a detach with a locked block stops.
		for (auto it = locked.begin(); it != locked.end();) {
			if (it->first.first == fi) {
				ruk_cache_unlock_blk(it->second);
				it = locked.erase(it);
			} else {
				++it;
			}
		}
		ruk_cache_file_detach_co(&e.cache, files[fi]);
	}

	void step()
	{
		// As many lookups at a time as a store runs; more only thrash the
		// buffers that the others wait for.
		const u32 op = rng() % 100;
		// 55 percent new requests while fewer than 12 wait, 25 percent release 1 to 3 completions,
		// 15 percent unlock, 2 percent detach, the rest nothing; ready requests are retried after
		// each step.
		if (op < 55 && waiting.size() < kMaxWaiting)
			new_request();
		else if (op < 80)
			mem_file_mgr_complete(e.mem, 1 + rng() % 3);
		else if (op < 95)
			unlock_one();
		else if (op < 97)
			detach_one();
		retry_ready();
	}

	// Unlocks everything and lets every request end.
	void drain()
	{
		// Locks are released again each round, since retried requests may lock new blocks.
		while (!locked.empty())
			unlock_one();
		for (int i = 0; !waiting.empty(); i++) {
			ASSERT_LT(i, 1000) << waiting.size() << " requests never ended";
			e.settle();
			retry_ready();
			while (!locked.empty())
				unlock_one();
		}
	}
};

TEST(RukCache, ModelOfRandomUse)
{
	const u64 seed = test_seed("RukCache.ModelOfRandomUse");
	in_process([seed](ruk_process *) {
		const char *tags[] = {RUK_CACHE_DESC_TAG,      RUK_CACHE_HASH_TAG,	  RUK_CACHE_FILE_TAG,
				      RUK_CACHE_BLK_DATA_TAG,  RUK_CACHE_RAW_ALLOC_TAG, RUK_CACHE_RAW_REALLOC_TAG,
				      RUK_CACHE_RAW_PUT_TAG,   "ruk_cache_test:replace"};
		// Three consecutive seeds, each with its own random limits.
		for (u64 s = seed; s < seed + 3; s++) {
			SCOPED_TRACE(testing::Message() << "seed " << s);
			std::vector<s64> before;
			for (const char *t : tags)
				before.push_back(live_blocks(t));
			std::mt19937_64 rng(s);
			const ruk_cache_params params = {
				.blocks = u32(4 + rng() % 60),
				.block_limit = 4096 * (1 + rng() % 64),
				.buffer_limit = 4096 * (1 + rng() % 128),
				.cold_block_limit = rng() % 2 ? 0 : 4096 * (rng() % 32),
				.cold_buffer_limit = rng() % 2 ? 0 : 4096 * (rng() % 64),
				.readahead = u32(256 * (1 + rng() % 64)),
				.large_readahead = u32(4096 * (1 + rng() % 32)),
			};
			{
				cache_env e(nullptr, params);
				cache_model m(e, rng);
				for (int i = 1; i <= 10000; i++) {
					m.step();
					if (i % 500 == 0)
						m.drain(); // a quiet moment: nothing locked, nothing read
				}
				m.drain();
				EXPECT_GT(m.served, 1000u);
				EXPECT_GT(m.checked_limits, 10u);
				EXPECT_GT(e.cache.hits, 100u);
			}
			// Every tag, the test's copies included, is back where it was: the cache returned
			// every allocation.
			for (size_t i = 0; i < std::size(tags); i++)
				EXPECT_EQ(live_blocks(tags[i]), before[i]) << "left allocated: " << tags[i];
		}
	});
}

TEST(RukCacheDeath, PreconditionsStop)
{
	// Threadsafe death tests re-run the test in the child, which suits a test that starts a
	// process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	ruk_cache c;
	ruk_cache_params p = default_params();
	// A zero readahead stops init, and so does a zero large readahead.
	p.readahead = 0;
	EXPECT_DEATH(ruk_cache_init(&c, &p), "readahead");
	p = default_params();
	p.large_readahead = 0;
	EXPECT_DEATH(ruk_cache_init(&c, &p), "large_readahead");
	EXPECT_DEATH(in_process([](ruk_process *) {
			     cache_env e(nullptr);
			     gio_file *f = e.open(1, 4096);
			     // A file without a persistent_id stops at its first get.
			     f->persistent_id = nullptr;
			     waiter w;
			     e.get(f, 4096, 0, w);
		     }),
		     "persistent_id");
	// A block of a fresh cache, locked; then `then` on it.
	auto with_locked_block = [](void (*then)(cache_env &, gio_file *)) {
		in_process([then](ruk_process *) {
			cache_env e(nullptr);
			gio_file *f = e.open(1, 4096);
			e.put(f, 0, 4096);
			e.fetch(f, 4096, 0, 0, 1);
			then(e, f);
		});
	};
	// Detaching a file that has a locked block stops; so does locking a block that is already
	// locked.
	EXPECT_DEATH(with_locked_block([](cache_env &e, gio_file *f) { ruk_cache_file_detach_co(&e.cache, f); }),
		     "!blk->locked");
	EXPECT_DEATH(with_locked_block([](cache_env &e, gio_file *f) { e.fetch(f, 4096, 0, 0, 1); }),
		     "!blk->locked");
}

} // namespace
