// The in-memory file manager's crash model, fault injection, counters and log.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "mem_file_mgr.h"
#include "mem_image.h"
#include "ruk_sync_io_file.h"

namespace {

using Bytes = std::vector<u8>;

// Synchronous calls on an inline manager.
struct Fs {
	// The default members build a fresh inline manager. The second constructor adopts an existing
	// manager, such as a crash copy, which the destructor then destroys as well.
	mem_file_mgr *m = mem_file_mgr_create(MEM_FILE_INLINE, nullptr);
	gio_file_mgr *g = mem_file_mgr_gio(m);
	// Files opened through path_op; the destructor closes them before destroying the manager.
	std::vector<gio_file *> open_files;

	Fs() = default;
	explicit Fs(mem_file_mgr *mm) : m(mm), g(mem_file_mgr_gio(mm)) {}

	~Fs()
	{
		for (gio_file *f : open_files)
			close(f);
		mem_file_mgr_destroy(m);
	}

	// Runs one path operation through slot. Any file it opens is recorded in open_files, handed
	// out through `file` when asked, and cleared from the op before op_free. When `kind` is given,
	// it receives the manager's error kind for the result.
	s32 path_op(const char *name, const std::function<void(gio_file_op *)> &slot,
		    gio_file **file = nullptr, u32 *kind = nullptr)
	{
		gio_file_op *op = g->op_alloc(g, name);
		slot(op);
		s32 r = op->result;
		if (kind)
			*kind = g->get_error(op);
		if (op->file) {
			open_files.push_back(op->file);
			if (file)
				*file = op->file;
			op->file = nullptr;
		}
		g->op_free(op);
		return r;
	}
	gio_file *create(const char *name)
	{
		gio_file *f = nullptr;
		EXPECT_EQ(path_op(name, [&](gio_file_op *op) { g->create(op); }, &f), 0);
		return f;
	}
	s32 open(const char *name, gio_file **f = nullptr, u32 *kind = nullptr)
	{
		return path_op(name, [&](gio_file_op *op) { g->open(op, 0); }, f, kind);
	}
	s32 remove(const char *name)
	{
		return path_op(name, [&](gio_file_op *op) { g->remove(op); });
	}
	// Removes f from open_files first, so the destructor does not close it a second time.
	s32 close(gio_file *f)
	{
		std::erase(open_files, f);
		gio_file_op *op = g->op_alloc(g, nullptr);
		op->file = f;
		g->close(op);
		s32 r = op->result;
		g->op_free(op);
		return r;
	}
	// The same pattern for per-file operations. The result is s64, so byte counts above 32 bits
	// pass through unchanged.
	s64 io(gio_file *f, const std::function<void(gio_io_op *)> &slot, u32 *kind = nullptr)
	{
		gio_io_op *op = f->op_alloc(f);
		slot(op);
		s64 r = op->result;
		if (kind)
			*kind = f->get_error(op);
		f->op_free(op);
		return r;
	}
	s64 write(gio_file *f, const Bytes &b, u64 off, u32 *kind = nullptr)
	{
		return io(f, [&](gio_io_op *op) { f->write(op, b.data(), b.size(), off); }, kind);
	}
	s64 read(gio_file *f, Bytes &b, u64 off)
	{
		return io(f, [&](gio_io_op *op) { f->read(op, b.data(), b.size(), off); });
	}
	s64 fdatasync(gio_file *f)
	{
		return io(f, [&](gio_io_op *op) { f->fdatasync(op); });
	}
	s64 truncate(gio_file *f, u64 size)
	{
		return io(f, [&](gio_io_op *op) { f->truncate(op, size); });
	}
};

Bytes fill(size_t n, u8 v)
{
	return Bytes(n, v);
}

// Table runs the cases in order, each under its name as a trace. An ASSERT failure returns only
// from the case's lambda, so the later cases still run.
const std::vector<std::pair<const char *, std::function<void()>>> kCases = {
	{"synced writes survive every crash seed",
	 [] {
		 // A 3000-byte write at 100 (size 3100) is truncated to 2000 and synced. For every seed,
		 // both images after the crash must equal the volatile image from before it.
		 for (u64 seed = 0; seed < 64; seed++) {
			 Fs fs;
			 gio_file *f = fs.create("a");
			 ASSERT_EQ(fs.write(f, fill(3000, 'x'), 100), 3000);
			 ASSERT_EQ(fs.truncate(f, 2000), 0);
			 ASSERT_EQ(fs.fdatasync(f), 0);
			 Bytes want = mem_file_mgr_volatile(fs.m, "a");
			 mem_file_mgr_crash(fs.m, seed);
			 ASSERT_EQ(mem_file_mgr_durable(fs.m, "a"), want);
			 ASSERT_EQ(mem_file_mgr_volatile(fs.m, "a"), want);
		 }
	 }},
	{"unsynced writes survive as whole sectors, reproducibly",
	 [] {
		 // Durable 'a' x 2048; unsynced 'b' over [100, 1600): pieces
		 // [100,512) [512,1024) [1024,1536) [1536,1600).
		 const u64 bounds[] = {100, 512, 1024, 1536, 1600};
		 std::vector<int> kept_seen(4, 0);
		 // Each seed builds the same scenario twice in fresh managers; equal images show that the
		 // crash outcome depends on the seed alone.
		 for (u64 seed = 0; seed < 64; seed++) {
			 Bytes img[2];
			 for (Bytes &out : img) {
				 Fs fs;
				 gio_file *f = fs.create("a");
				 fs.write(f, fill(2048, 'a'), 0);
				 fs.fdatasync(f);
				 fs.write(f, fill(1500, 'b'), 100);
				 mem_file_mgr_crash(fs.m, seed);
				 out = mem_file_mgr_durable(fs.m, "a");
			 }
			 ASSERT_EQ(img[0], img[1]) << "seed " << seed;
			 // The unsynced write ends at 1600, inside the 2048 durable bytes, so the size never
			 // changes.
			 ASSERT_EQ(img[0].size(), 2048u);
			 // Within each piece every byte must equal the piece's first byte: the piece was
			 // written whole or not at all.
			 for (int p = 0; p < 4; p++) {
				 u8 first = img[0][bounds[p]];
				 for (u64 i = bounds[p]; i < bounds[p + 1]; i++)
					 ASSERT_EQ(img[0][i], first) << "torn inside a sector at " << i;
				 // Bit 1 marks a piece kept and bit 2 a piece dropped; 3 after all seeds means
				 // both outcomes occurred.
				 kept_seen[p] |= first == 'b' ? 1 : 2;
			 }
		 }
		 for (int k : kept_seen)
			 EXPECT_EQ(k, 3); // each piece both kept and dropped over the seeds
	 }},
	{"a crash copy holds what the crash leaves and spares the original",
	 [] {
		 // make builds the same state in two managers: 'a' has a synced base and an unsynced
		 // overwrite, and 'b' is truncated to 700, then written across its end out to 1500, all
		 // unsynced.
		 auto make = [](Fs &fs) {
			 gio_file *a = fs.create("a");
			 gio_file *b = fs.create("b");
			 fs.write(a, fill(2048, 'a'), 0);
			 fs.fdatasync(a);
			 fs.write(a, fill(1500, 'x'), 300);
			 fs.truncate(b, 700);
			 fs.write(b, fill(900, 'y'), 600);
			 return a;
		 };
		 for (u64 seed = 0; seed < 32; seed++) {
			 Fs orig, twin;
			 gio_file *a = make(orig);
			 make(twin);
			 Bytes vol_a = mem_file_mgr_volatile(orig.m, "a");
			 // The crash copy of orig must match twin crashed in place with the same seed, in
			 // names and in durable bytes. In the copy the volatile image equals the durable one,
			 // as after a crash.
			 mem_file_mgr *c = mem_file_mgr_crash_copy(orig.m, seed);
			 mem_file_mgr_crash(twin.m, seed);
			 ASSERT_EQ(mem_file_mgr_names(c), mem_file_mgr_names(twin.m));
			 for (const char *n : {"a", "b"}) {
				 EXPECT_EQ(mem_file_mgr_durable(c, n), mem_file_mgr_durable(twin.m, n));
				 EXPECT_EQ(mem_file_mgr_volatile(c, n), mem_file_mgr_durable(c, n));
			 }
			 // The original keeps its images and its open files.
			 EXPECT_EQ(mem_file_mgr_volatile(orig.m, "a"), vol_a);
			 EXPECT_EQ(orig.write(a, fill(4, 'z'), 0), 4);
			 mem_file_mgr_destroy(c);
		 }
	 }},
	{"with effect at release a crash falls between a write and its sync",
	 [] {
		 // Manual mode: a write and a sync submitted back to back, as the
		 // journal does. Without the switch both take effect at once.
		 int torn = 0, kept = 0;
		 // on = 0 runs without effect at release and on = 1 with it, over 16 seeds each.
		 for (int on = 0; on < 2; on++)
			 for (u64 seed = 0; seed < 16; seed++) {
				 mem_file_mgr *m = mem_file_mgr_create(MEM_FILE_MANUAL, nullptr);
				 mem_file_mgr_set_effect_at_release(m, on);
				 gio_file_mgr *g = mem_file_mgr_gio(m);
				 gio_file_op *fo = g->op_alloc(g, "j");
				 g->create(fo); // no completion: inline
				 gio_file *f = fo->file;
				 fo->file = nullptr;
				 g->op_free(fo);
				 Bytes data = fill(1024, 'w');
				 int done = 0;
				 auto cb = [](gio_io_op *op) { ++*static_cast<int *>(op->ctx); };
				 gio_io_op *w = f->op_alloc(f), *sy = f->op_alloc(f);
				 w->done = sy->done = cb;
				 w->ctx = sy->ctx = &done;
				 f->write(w, data.data(), data.size(), 0);
				 f->fdatasync(sy);
				 // With the switch on, the write has not reached the volatile image before its
				 // completion is released, so the size is 0. With it off, the 1024 bytes are there
				 // as soon as the write is submitted.
				 EXPECT_EQ(mem_file_mgr_volatile(m, "j").size(), on ? 0u : 1024u);
				 // The sync's completion is still held, so a crash copy taken now can lose the
				 // write when the switch is on.
				 ASSERT_EQ(mem_file_mgr_complete(m, 1), 1u); // the write only
				 EXPECT_EQ(done, 1);
				 EXPECT_EQ(w->result, 1024);
				 mem_file_mgr *c = mem_file_mgr_crash_copy(m, seed);
				 Bytes after = mem_file_mgr_durable(c, "j");
				 // With the switch off, the write and the sync took effect at submission, so the
				 // copy keeps the data. With it on, the tallies show that both outcomes occur
				 // across the seeds.
				 if (!on)
					 EXPECT_EQ(after, data);
				 else if (after == data)
					 kept++;
				 else
					 torn++;
				 mem_file_mgr_destroy(c);
				 // Releasing the sync's completion makes the write durable in the original.
				 ASSERT_EQ(mem_file_mgr_complete(m, 1), 1u);
				 EXPECT_EQ(mem_file_mgr_durable(m, "j"), data);
				 f->op_free(w);
				 f->op_free(sy);
				 fo = g->op_alloc(g, nullptr);
				 fo->file = f;
				 g->close(fo);
				 g->op_free(fo);
				 mem_file_mgr_destroy(m);
			 }
		 EXPECT_GT(torn, 0);
		 EXPECT_GT(kept, 0);
	 }},
	{"an injected failure leaves the images alone",
	 [] {
		 Fs fs;
		 gio_file *f = fs.create("a");	 // 1
		 fs.write(f, fill(10, 'x'), 0);	 // 2
		 fs.fdatasync(f);		 // 3
		 // fail_op(m, n, err) makes the n-th operation fail with -err: here the write after the
		 // sync (4) and the open after it (5). Both still use up their numbers, so operation 6
		 // runs normally.
		 mem_file_mgr_fail_op(fs.m, 4, ENOSPC);
		 mem_file_mgr_fail_op(fs.m, 5, ENOENT);
		 u32 kind = 0;
		 EXPECT_EQ(fs.write(f, fill(10, 'y'), 5, &kind), -ENOSPC);
		 // These are the same kinds the local manager's table gives: 5 for ENOSPC and 8 for
		 // ENOENT.
		 EXPECT_EQ(kind, 5u);
		 EXPECT_EQ(fs.open("a", nullptr, &kind), -ENOENT);
		 EXPECT_EQ(kind, 8u);
		 EXPECT_EQ(mem_file_mgr_volatile(fs.m, "a"), fill(10, 'x'));
		 EXPECT_EQ(mem_file_mgr_durable(fs.m, "a"), fill(10, 'x'));
		 EXPECT_EQ(fs.write(f, fill(10, 'y'), 5), 10); // 6 works
	 }},
	{"a shortened write reports its short count",
	 [] {
		 Fs fs;
		 gio_file *f = fs.create("a");
		 // short_op(m, n, len) caps the n-th operation at len bytes. Operation 2 is the 1000-byte
		 // write and operation 3 is the 50-byte read.
		 mem_file_mgr_short_op(fs.m, 2, 100);
		 mem_file_mgr_short_op(fs.m, 3, 7);
		 EXPECT_EQ(fs.write(f, fill(1000, 'x'), 0), 100);
		 EXPECT_EQ(mem_file_mgr_volatile(fs.m, "a"), fill(100, 'x'));
		 Bytes b(50);
		 EXPECT_EQ(fs.read(f, b, 0), 7);
	 }},
	{"after a power cut every operation fails with EIO",
	 [] {
		 Fs fs;
		 gio_file *f = fs.create("a");
		 fs.write(f, fill(600, 'x'), 0);
		 fs.fdatasync(f);
		 // The three operations so far (create, write, sync) have run; from the fourth on, every
		 // operation fails with -EIO until a crash.
		 mem_file_mgr_power_cut_after(fs.m, 3);
		 Bytes b(10);
		 EXPECT_EQ(fs.write(f, fill(10, 'y'), 0), -EIO);
		 EXPECT_EQ(fs.read(f, b, 0), -EIO);
		 EXPECT_EQ(fs.truncate(f, 0), -EIO);
		 EXPECT_EQ(fs.fdatasync(f), -EIO);
		 EXPECT_EQ(fs.open("a"), -EIO);
		 EXPECT_EQ(fs.remove("a"), -EIO);
		 EXPECT_EQ(fs.path_op("b", [&](gio_file_op *op) { fs.g->create(op); }), -EIO);
		 // The failed create leaves no file, and the failed write leaves a's bytes unchanged.
		 EXPECT_FALSE(mem_file_mgr_exists(fs.m, "b"));
		 EXPECT_EQ(mem_file_mgr_volatile(fs.m, "a"), fill(600, 'x'));
		 // The crash restores the power; files from before it stay dead.
		 mem_file_mgr_crash(fs.m, 1);
		 // f was opened before the cut and still fails after the crash. A new handle works, and
		 // its read returns 10 bytes of the 600 that were synced.
		 EXPECT_EQ(fs.write(f, fill(10, 'y'), 0), -EIO);
		 gio_file *g = nullptr;
		 ASSERT_EQ(fs.open("a", &g), 0);
		 EXPECT_EQ(fs.read(g, b, 0), 10);
		 // Closing a dead file returns -EIO too.
		 EXPECT_EQ(fs.close(f), -EIO);
	 }},
	{"an open hook installs a persistent id stable per name",
	 [] {
		 Fs fs;
		 // The hook runs for every file created or opened afterward. The id must be the same when
		 // a name is reopened and different for different names.
		 mem_file_mgr_set_open_hook(fs.m, [](gio_file_mgr *, gio_file *f) {
			 f->persistent_id = mem_file_persistent_id;
		 });
		 gio_file *a = fs.create("a");
		 gio_file *b = fs.create("b");
		 u64 ida = a->persistent_id(a);
		 EXPECT_NE(ida, b->persistent_id(b));
		 fs.close(a);
		 gio_file *a2 = nullptr;
		 ASSERT_EQ(fs.open("a", &a2), 0);
		 EXPECT_EQ(a2->persistent_id(a2), ida);
		 EXPECT_STREQ(fs.g->get_name(a2), "a");
	 }},
	{"the names of the files present, sorted",
	 [] {
		 Fs fs;
		 EXPECT_TRUE(mem_file_mgr_names(fs.m).empty());
		 // Each created file is closed at once. put_file adds "c" without an operation, and the
		 // names come back sorted whatever the creation order.
		 fs.close(fs.create("b"));
		 mem_file_mgr_put_file(fs.m, "c", fill(3, 'c'));
		 fs.close(fs.create("a"));
		 EXPECT_EQ(mem_file_mgr_names(fs.m), (std::vector<std::string>{"a", "b", "c"}));
		 fs.remove("b");
		 EXPECT_EQ(mem_file_mgr_names(fs.m), (std::vector<std::string>{"a", "c"}));
	 }},
	{"counters and log match the operations",
	 [] {
		 // One operation of each kind, including a failed open of a missing file. Each counter
		 // counts its kind once, and the log records number, kind, file, offset, length and
		 // result.
		 Fs fs;
		 gio_file *f = fs.create("a");
		 fs.write(f, fill(30, 'x'), 5);
		 Bytes b(8);
		 fs.read(f, b, 100);
		 fs.truncate(f, 20);
		 fs.fdatasync(f);
		 fs.io(f, [&](gio_io_op *op) { f->fsync(op); });
		 fs.open("missing");
		 fs.close(f);
		 fs.remove("a");
		 mem_file_counters c = mem_file_mgr_counters(fs.m);
		 EXPECT_EQ(c.creates, 1u);
		 EXPECT_EQ(c.opens, 1u);
		 EXPECT_EQ(c.removes, 1u);
		 EXPECT_EQ(c.closes, 1u);
		 EXPECT_EQ(c.reads, 1u);
		 EXPECT_EQ(c.writes, 1u);
		 EXPECT_EQ(c.bytes_written, 30u);
		 EXPECT_EQ(c.truncates, 1u);
		 EXPECT_EQ(c.fdatasyncs, 1u);
		 EXPECT_EQ(c.fsyncs, 1u);
		 // The read at 100 falls past the end of the 35-byte file, so its result is 0. The
		 // truncate logs its size in the offset field. The failed open is logged with -ENOENT and
		 // still counts as an open.
		 const std::vector<mem_file_log_entry> want = {
			 {1, MEM_OP_CREATE, "a", 0, 0, 0},	{2, MEM_OP_WRITE, "a", 5, 30, 30},
			 {3, MEM_OP_READ, "a", 100, 8, 0},	{4, MEM_OP_TRUNCATE, "a", 20, 0, 0},
			 {5, MEM_OP_FDATASYNC, "a", 0, 0, 0},	{6, MEM_OP_FSYNC, "a", 0, 0, 0},
			 {7, MEM_OP_OPEN, "missing", 0, 0, -ENOENT}, {8, MEM_OP_CLOSE, "a", 0, 0, 0},
			 {9, MEM_OP_REMOVE, "a", 0, 0, 0},
		 };
		 const auto &log = mem_file_mgr_log(fs.m);
		 ASSERT_EQ(log.size(), want.size());
		 for (size_t i = 0; i < want.size(); i++) {
			 EXPECT_EQ(log[i].number, want[i].number);
			 EXPECT_EQ(log[i].kind, want[i].kind);
			 EXPECT_EQ(log[i].file, want[i].file);
			 EXPECT_EQ(log[i].off, want[i].off);
			 EXPECT_EQ(log[i].len, want[i].len);
			 EXPECT_EQ(log[i].result, want[i].result);
		 }
		 // op_count equals the number of log entries: nine operations, numbered 1 to 9.
		 EXPECT_EQ(mem_file_mgr_op_count(fs.m), 9u);
	 }},
};

TEST(MemFileMgr, Table)
{
	for (const auto &[name, run] : kCases) {
		SCOPED_TRACE(name);
		run();
	}
}

// The images share chunks between the volatile and durable sides and with
// crash copies; a plain byte model (each image its own vector, a sync copies
// it whole, a crash applies the unsynced operations sector by sector with the
// same generator) must see exactly the same bytes after every operation.
struct Model {
	// One unsynced operation: a write of data at off, or a truncate to size off (data empty).
	struct op {
		bool truncate;
		u64 off;
		Bytes data;
	};
	Bytes vol, dur;
	std::vector<op> unsynced;

	// Grows img with zeros when the write reaches past its end.
	static void put(Bytes &img, u64 off, const u8 *p, u64 len)
	{
		if (img.size() < off + len)
			img.resize(off + len, 0);
		std::copy(p, p + len, img.begin() + off);
	}
	// Replays the unsynced operations in order over the durable image, drawing one coin for each
	// truncate and one for each sector-bounded piece of a write. For example, 600 bytes at 500
	// give pieces [500,512), [512,1024) and [1024,1100). The test expects these bytes to match the
	// manager's, so the draws must come in this order.
	Bytes torn(u64 seed) const
	{
		std::mt19937_64 rng(seed);
		Bytes img = dur;
		for (const op &u : unsynced) {
			if (u.truncate) {
				if (rng() & 1)
					img.resize(u.off, 0);
				continue;
			}
			for (u64 pos = 0; pos < u.data.size();) {
				const u64 abs = u.off + pos;
				const u64 n = std::min<u64>(u.data.size() - pos, 512 - abs % 512);
				if (rng() & 1)
					put(img, abs, u.data.data() + pos, n);
				pos += n;
			}
		}
		return img;
	}
};

TEST(MemFileMgr, SharedImagesMatchAPlainModel)
{
	// C is the image's chunk size. Offsets and lengths range over a few chunks, so writes cross
	// chunk edges and run past the end.
	constexpr u64 C = mem_image::chunk_bytes;
	std::mt19937_64 rng(42);
	auto pick = [&](u64 lo, u64 hi) { return lo + rng() % (hi - lo + 1); };
	Fs fs;
	Model md;
	gio_file *f = fs.create("a");
	auto same = [&](const char *after, int step) {
		ASSERT_EQ(mem_file_mgr_volatile(fs.m, "a"), md.vol) << "volatile image wrong after " << after << " at step " << step;
		ASSERT_EQ(mem_file_mgr_durable(fs.m, "a"), md.dur) << "durable image wrong after " << after << " at step " << step;
	};
	for (int step = 0; step < 3000; step++) {
		// The step mix is 45% writes, 15% truncates, 20% syncs, 10% crash copies, 5% crashes and
		// 5% corruptions.
		const u64 what = pick(0, 99);
		if (what < 45) {
			// Across chunk edges, past the end, sometimes all zeros.
			const u64 off = pick(0, md.vol.size() + 2 * C), len = pick(1, 3 * C);
			Bytes b(len, 0);
			// Three times in four the buffer holds random bytes with the low bit set, so never
			// zero; otherwise it is all zeros.
			if (pick(0, 3))
				for (u8 &x : b)
					x = static_cast<u8>(rng() | 1);
			ASSERT_EQ(fs.write(f, b, off), static_cast<s64>(len));
			Model::put(md.vol, off, b.data(), len);
			md.unsynced.push_back({false, off, b});
			same("write", step);
		} else if (what < 60) {
			const u64 size = pick(0, md.vol.size() + 2 * C);
			ASSERT_EQ(fs.truncate(f, size), 0);
			md.vol.resize(size, 0);
			md.unsynced.push_back({true, size, {}});
			same("truncate", step);
		} else if (what < 80) {
			ASSERT_EQ(fs.fdatasync(f), 0);
			md.dur = md.vol;
			md.unsynced.clear();
			same("sync", step);
		} else if (what < 90) {
			const u64 seed = rng();
			// copy adopts the crash copy and destroys it at the end of the scope.
			Fs copy(mem_file_mgr_crash_copy(fs.m, seed));
			const Bytes want = md.torn(seed);
			ASSERT_EQ(mem_file_mgr_durable(copy.m, "a"), want) << "crash copy wrong at step " << step;
			// Writes to the copy and to the original stay apart.
			gio_file *cf = nullptr;
			ASSERT_EQ(copy.open("a", &cf), 0);
			// The copy's write must leave the original's images unchanged. The original's write at
			// C - 50, across a chunk edge, must not show up in the copy.
			ASSERT_EQ(copy.write(cf, fill(3 * C, 'c'), 0), static_cast<s64>(3 * C));
			ASSERT_EQ(copy.fdatasync(cf), 0);
			same("a write to a crash copy", step);
			ASSERT_EQ(fs.write(f, fill(100, 'o'), C - 50), 100);
			Model::put(md.vol, C - 50, fill(100, 'o').data(), 100);
			md.unsynced.push_back({false, C - 50, fill(100, 'o')});
			Bytes cw = want;
			Model::put(cw, 0, fill(3 * C, 'c').data(), 3 * C);
			ASSERT_EQ(mem_file_mgr_volatile(copy.m, "a"), cw) << "crash copy changed by the original at step " << step;
		} else if (what < 95) {
			const u64 seed = rng();
			mem_file_mgr_crash(fs.m, seed);
			// After a crash, the model's durable image is its torn image and the volatile image
			// equals it. f is then closed and reopened, so later steps use a handle opened after
			// the crash.
			md.dur = md.torn(seed);
			md.vol = md.dur;
			md.unsynced.clear();
			same("crash", step);
			fs.close(f);
			ASSERT_EQ(fs.open("a", &f), 0);
		} else if (!md.vol.empty() || !md.dur.empty()) {
			const u64 off = pick(0, std::max(md.vol.size(), md.dur.size()));
			const bool v = pick(0, 1), d = pick(0, 1);
			mem_file_mgr_corrupt(fs.m, "a", off, 0x5a, v, d);
			if (v && off < md.vol.size())
				md.vol[off] ^= 0x5a;
			if (d && off < md.dur.size())
				md.dur[off] ^= 0x5a;
			same("corrupt", step);
		}
	}
}

} // namespace
