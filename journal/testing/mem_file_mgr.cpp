// In-memory file manager with fault injection and a torn-write crash model.
#include "mem_file_mgr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "ruk/job.h"
#include "ruk/log.h"
#include "mem_image.h"
#include "ruk_sync_io_file.h"

namespace {

using Bytes = std::vector<u8>;
using mem_image::image;

// What a crash may keep or drop: a write (its bytes, none kept for zeros)
// or a truncate.
struct Unsynced {
	bool truncate;
	u64 off; // write offset, or the new size
	u64 len; // bytes written
	Bytes data; // empty when they are all zeros
};

// dur with the unsynced operations applied in order is vol, unless a test
// set or corrupted one image by hand (`diverged`): a sync then takes vol
// whole. Otherwise it takes, sharing them, vol's chunks written since the
// last sync (`dirty`) and drops those that a truncate cut off (at or past
// `low_chunks`), so that its cost follows what was written rather than the
// size of the file.
struct MemFile {
	image vol, dur;
	std::vector<Unsynced> unsynced;
	std::vector<u64> dirty; // chunk indexes, in no order, maybe repeated
	u64 low_chunks = ~0ull; // fewest chunks vol had since the last sync
	bool diverged = false;
};

void mark_dirty(MemFile &f, u64 off, u64 len)
{
	// Each chunk the range touches is appended. Only a repeat of the last entry is dropped, so
	// writes to chunks 3 to 5 and then 4 to 5 leave 3, 4, 5, 4, 5.
	for (u64 i = mem_image::first_chunk(off); i <= mem_image::last_chunk(off, len); i++)
		if (f.dirty.empty() || f.dirty.back() != i)
			f.dirty.push_back(i);
}

// The unsynced operations are forgotten: the file's images are as given.
void settle(MemFile &f)
{
	f.unsynced.clear();
	f.dirty.clear();
	f.low_chunks = ~0ull;
	f.diverged = false;
}

void make_durable(MemFile &f)
{
	// Once an image has been set by hand, the unsynced list no longer describes the difference
	// between the images, so the whole volatile image is copied.
	if (f.diverged) {
		f.dur = f.vol;
	} else {
		auto &dc = f.dur.chunks;
		// Durable chunks at or past the fewest chunks vol had are dropped before regrowing. For
		// example, with 10 durable chunks, a truncate to 4 chunks and a write to chunk 6, the
		// durable image keeps chunks 0 to 3, grows to 7, and takes chunk 6 from vol, so the
		// cut-off 4 and 5 do not come back.
		dc.resize(std::min<u64>(dc.size(), f.low_chunks));
		dc.resize(f.vol.chunks.size());
		for (u64 i : f.dirty)
			if (i < dc.size())
				dc[i] = f.vol.chunks[i];
		f.dur.size = f.vol.size;
	}
	settle(f);
}

struct OpenFile;

} // namespace

struct mem_file_mgr {
	gio_file_mgr gio; // first: the manager's slots
	mem_file_mode mode;
	ruk_process *proc = nullptr;
	ruk_job job;
	void (*open_hook)(gio_file_mgr *, gio_file *) = nullptr;
	void (*pending_hook)(void *) = nullptr;
	void *pending_arg = nullptr;

	// Files are shared. An open file keeps its contents after a remove, and a create resets the
	// same object in place, so handles already open see the reset.
	std::map<std::string, std::shared_ptr<MemFile>> files;
	// Name to persistent id, assigned at first open from 1 upward. It is never erased, so a name
	// keeps its id across remove and create.
	std::map<std::string, u64> ids;

	// Every operation, failed ones included, takes the next number from 1. fail, shorten and
	// cut_after are keyed by these numbers.
	u64 ops = 0;
	std::map<u64, int> fail;
	std::map<u64, u64> shorten;
	u64 cut_after = ~0ull;
	// An open file whose generation differs from crash_gen was opened before a crash, and each of
	// its operations fails with -EIO.
	u64 crash_gen = 0;
	bool effect_at_release = false;
	bool log_on = true;

	// Completions waiting to run in loop or manual mode, in first-in, first-out order.
	std::deque<std::function<void()>> pending;
	mem_file_counters counters{};
	std::vector<mem_file_log_entry> log;
	u64 live_files = 0;
};

namespace {

struct OpenFile {
	gio_file gio; // first: the file's slots
	mem_file_mgr *m;
	std::shared_ptr<MemFile> file;
	std::string name;
	u64 gen;
	u32 outstanding = 0;
	gio_finalize_fn parked = nullptr;
	void *parked_arg = nullptr;
	bool read_only;
	bool closed = false;
};

struct FileOp {
	gio_file_op gio; // first
	std::string name;
	bool named;
};

OpenFile *of(gio_file *f)
{
	return reinterpret_cast<OpenFile *>(f);
}

FileOp *fop(gio_file_op *op)
{
	return reinterpret_cast<FileOp *>(op);
}

mem_file_mgr *mgr_of(gio_file_op *op)
{
	return reinterpret_cast<mem_file_mgr *>(op->mgr);
}

void count(mem_file_mgr *m, mem_file_kind k)
{
	// The array is indexed by the kind, so its order must follow the mem_file_kind values.
	u64 *c[] = {&m->counters.creates,    &m->counters.opens,     &m->counters.removes,
		    &m->counters.closes,     &m->counters.reads,     &m->counters.writes,
		    &m->counters.truncates,  &m->counters.fdatasyncs, &m->counters.fsyncs};
	++*c[k];
}

// Numbers an operation and decides its fault: 0 to go ahead, else the
// negative errno it fails with.
struct Slot {
	u64 n;
	s64 fault;
	u64 limit; // bytes a shortened read or write moves
};

Slot begin_op(mem_file_mgr *m, mem_file_kind k, bool stale)
{
	// The number is taken before the fault is chosen. The precedence is a stale file or a power
	// cut, then an injected failure, then a shortened transfer. For example, with cut_after 5,
	// operation 6 fails with -EIO.
	Slot s{++m->ops, 0, ~0ull};
	count(m, k);
	if (stale || s.n > m->cut_after)
		s.fault = -EIO;
	else if (auto it = m->fail.find(s.n); it != m->fail.end())
		s.fault = -it->second;
	else if (auto sh = m->shorten.find(s.n); sh != m->shorten.end())
		s.limit = sh->second;
	return s;
}

void end_op(mem_file_mgr *m, const Slot &s, mem_file_kind k, const std::string &name, u64 off,
	    u64 len, s64 result)
{
	if (m->log_on)
		m->log.push_back({s.n, k, name, off, len, result});
}

// Runs a completion as the manager's mode says.
void deliver(mem_file_mgr *m, std::function<void()> fn)
{
	// Inline mode runs the completion inside the call that submitted it. Loop mode queues it and
	// wakes the drain job. Any other mode queues it and calls the hook, and the test then releases
	// it with mem_file_mgr_complete.
	if (m->mode == MEM_FILE_INLINE) {
		fn();
		return;
	}
	m->pending.push_back(std::move(fn));
	if (m->mode == MEM_FILE_LOOP)
		ruk_job_wakeup(&m->job);
	else if (m->pending_hook)
		m->pending_hook(m->pending_arg);
}

void drain_job(void *arg)
{
	auto *m = static_cast<mem_file_mgr *>(arg);
	while (!m->pending.empty()) {
		// The entry is popped before it runs, so a completion that queues more work, or drains
		// again, never sees it twice.
		auto fn = std::move(m->pending.front());
		m->pending.pop_front();
		fn();
	}
}

void finish_io(gio_io_op *op, s64 result)
{
	op->result = result;
	// The result is set at once, and only the completion follows the mode. A caller without a
	// completion reads the result as soon as the slot returns.
	if (op->done)
		deliver(of(op->file)->m, [op] { op->done(op); });
}

void finish_file_op(gio_file_op *op, s64 result)
{
	op->result = static_cast<s32>(result);
	if (op->done)
		deliver(mgr_of(op), [op] { op->done(op); });
}

// ---- opened files ----

gio_io_op *file_op_alloc(gio_file *f)
{
	auto *op = new gio_io_op{};
	op->file = f;
	of(f)->outstanding++;
	return op;
}

void file_op_free(gio_io_op *op)
{
	OpenFile *f = of(op->file);
	delete op;
	RUK_ASSERT(f->outstanding > 0);
	if (--f->outstanding == 0 && f->parked) {
		gio_finalize_fn fn = f->parked;
		f->parked = nullptr;
		fn(&f->gio, f->parked_arg);
	}
}

u32 file_get_error(gio_io_op *op)
{
	return ruk_sync_io_file_result_kind(op->result);
}

void file_finalize(gio_file *file, gio_finalize_fn fn, void *arg)
{
	OpenFile *f = of(file);
	RUK_ASSERT(!f->parked);
	if (f->outstanding) {
		f->parked = fn;
		f->parked_arg = arg;
	} else {
		fn(file, arg);
	}
}

bool stale(OpenFile *f)
{
	// Operations on a closed file, or on a file opened before the last crash, fail with -EIO
	// through begin_op.
	return f->closed || f->gen != f->m->crash_gen;
}

// A data operation: numbering, faults, the effect, the log, the completion.
// With effect_at_release (manual mode) all of it waits for the release of
// the completion, so a crash can fall between two submitted operations.
template <typename Effect>
void data_op(gio_io_op *op, mem_file_kind k, u64 off, u64 len, Effect effect)
{
	OpenFile *f = of(op->file);
	mem_file_mgr *m = f->m;
	auto run = [f, m, k, off, len, effect](gio_io_op *op) {
		Slot s = begin_op(m, k, stale(f));
		s64 res = s.fault ? s.fault : effect(s.limit);
		end_op(m, s, k, f->name, off, len, res);
		op->result = res;
	};
	// In manual mode without effect_at_release, the effect happens at submission and only the
	// completion waits. With it, numbering, fault and effect all wait for the release.
	if (m->mode == MEM_FILE_MANUAL && m->effect_at_release && op->done) {
		m->pending.push_back([op, run] {
			run(op);
			op->done(op);
		});
		if (m->pending_hook)
			m->pending_hook(m->pending_arg);
		return;
	}
	run(op);
	finish_io(op, op->result);
}

void file_read(gio_io_op *op, void *buf, u64 len, u64 off)
{
	MemFile *mf = of(op->file)->file.get();
	data_op(op, MEM_OP_READ, off, len, [=](u64 limit) -> s64 {
		// A read sees only the volatile image, cut to the shortened length when one is set.
		return static_cast<s64>(mf->vol.read(off, static_cast<u8 *>(buf), std::min(len, limit)));
	});
}

void file_write(gio_io_op *op, const void *buf, u64 len, u64 off)
{
	OpenFile *f = of(op->file);
	data_op(op, MEM_OP_WRITE, off, len, [=](u64 limit) -> s64 {
		if (f->read_only)
			return -EBADF;
		const u64 n = std::min(len, limit);
		// The check comes before the vol write and the unsynced record, so a zero-length write
		// leaves no trace for a crash to tear.
		if (!n)
			return 0; // a zero-length write only orders; its buffer may be NULL
		const u8 *p = static_cast<const u8 *>(buf);
		MemFile &mf = *f->file;
		mf.vol.write(off, p, n);
		mark_dirty(mf, off, n);
		mf.unsynced.push_back({false, off, n, mem_image::all_zero(p, n) ? Bytes() : Bytes(p, p + n)});
		f->m->counters.bytes_written += n;
		return static_cast<s64>(n);
	});
}

void file_truncate(gio_io_op *op, u64 size)
{
	OpenFile *f = of(op->file);
	data_op(op, MEM_OP_TRUNCATE, size, 0, [=](u64) -> s64 {
		if (f->read_only)
			return -EINVAL;
		MemFile &mf = *f->file;
		// A cut inside a chunk changes that chunk's tail, so the chunk must be copied to the
		// durable image at the next sync.
		if (size < mf.vol.size && size % mem_image::chunk_bytes)
			mark_dirty(mf, size, 1); // its tail becomes zeros
		mf.vol.truncate(size);
		// low_chunks only ever decreases until the next sync resets it, so make_durable drops
		// every chunk any truncate in between removed.
		mf.low_chunks = std::min<u64>(mf.low_chunks, mf.vol.chunks.size());
		mf.unsynced.push_back({true, size, 0, {}});
		return 0;
	});
}

void sync_op(gio_io_op *op, mem_file_kind k)
{
	OpenFile *f = of(op->file);
	data_op(op, k, 0, 0, [=](u64) -> s64 {
		// fdatasync and fsync both make the whole file durable. The kind only changes the counter
		// and the log entry.
		make_durable(*f->file);
		return 0;
	});
}

void file_fdatasync(gio_io_op *op)
{
	sync_op(op, MEM_OP_FDATASYNC);
}

void file_fsync(gio_io_op *op)
{
	sync_op(op, MEM_OP_FSYNC);
}

OpenFile *new_open_file(mem_file_mgr *m, const std::string &name, bool read_only)
{
	auto *f = new OpenFile{};
	f->gio.op_alloc = file_op_alloc;
	f->gio.read = file_read;
	f->gio.write = file_write;
	f->gio.truncate = file_truncate;
	f->gio.fdatasync = file_fdatasync;
	f->gio.fsync = file_fsync;
	f->gio.op_free = file_op_free;
	f->gio.get_error = file_get_error;
	f->gio.finalize = file_finalize;
	f->m = m;
	// m->files[name] would add an empty entry for an unknown name, but create and open call this
	// only for a name that is present.
	f->file = m->files[name];
	f->name = name;
	f->gen = m->crash_gen;
	f->read_only = read_only;
	// emplace keeps an existing id, and size + 1 gives each new name the next id.
	m->ids.emplace(name, m->ids.size() + 1);
	m->live_files++;
	if (m->open_hook)
		m->open_hook(&m->gio, &f->gio);
	return f;
}

void free_open_file(OpenFile *f)
{
	RUK_ASSERT(f->closed && f->outstanding == 0);
	f->m->live_files--;
	delete f;
}

// ---- the manager ----

gio_file_op *mgr_op_alloc(gio_file_mgr *mgr, const void *name)
{
	auto *op = new FileOp{};
	op->gio.mgr = mgr;
	op->named = name != nullptr;
	if (name)
		op->name = static_cast<const char *>(name);
	return &op->gio;
}

void mgr_create(gio_file_op *op)
{
	RUK_ASSERT(fop(op)->named);
	mem_file_mgr *m = mgr_of(op);
	const std::string &name = fop(op)->name;
	Slot s = begin_op(m, MEM_OP_CREATE, false);
	s64 res = s.fault;
	if (!res) {
		auto &slot = m->files[name];
		if (!slot)
			slot = std::make_shared<MemFile>();
		*slot = MemFile{};
		op->file = &new_open_file(m, name, false)->gio;
	}
	end_op(m, s, MEM_OP_CREATE, name, 0, 0, res);
	finish_file_op(op, res);
}

void mgr_open(gio_file_op *op, u32 read_only)
{
	RUK_ASSERT(fop(op)->named);
	mem_file_mgr *m = mgr_of(op);
	const std::string &name = fop(op)->name;
	Slot s = begin_op(m, MEM_OP_OPEN, false);
	s64 res = s.fault;
	if (!res && !m->files.count(name))
		res = -ENOENT;
	if (!res)
		op->file = &new_open_file(m, name, read_only != 0)->gio;
	end_op(m, s, MEM_OP_OPEN, name, 0, 0, res);
	finish_file_op(op, res);
}

void mgr_remove(gio_file_op *op)
{
	RUK_ASSERT(fop(op)->named);
	mem_file_mgr *m = mgr_of(op);
	const std::string &name = fop(op)->name;
	Slot s = begin_op(m, MEM_OP_REMOVE, false);
	s64 res = s.fault;
	if (!res)
		res = m->files.erase(name) ? 0 : -ENOENT;
	end_op(m, s, MEM_OP_REMOVE, name, 0, 0, res);
	finish_file_op(op, res);
}

// The close itself: the file object is closed whatever the result.
void close_now(gio_file_op *op)
{
	mem_file_mgr *m = mgr_of(op);
	OpenFile *f = of(op->file);
	RUK_ASSERT(f->outstanding == 0);
	// A close is stale only by generation, so a close after a crash fails with -EIO. The file is
	// still marked closed.
	Slot s = begin_op(m, MEM_OP_CLOSE, f->gen != m->crash_gen);
	f->closed = true;
	end_op(m, s, MEM_OP_CLOSE, f->name, 0, 0, s.fault);
	finish_file_op(op, s.fault);
}

void mgr_close(gio_file_op *op)
{
	RUK_ASSERT(op->file && !of(op->file)->closed);
	if (!op->done) {
		close_now(op);
		return;
	}
	// With a completion, the close waits through finalize until every I/O op on the file has been
	// freed.
	op->file->finalize(op->file, [](gio_file *, void *arg) { close_now(static_cast<gio_file_op *>(arg)); },
			   op);
}

void mgr_op_free(gio_file_op *op)
{
	if (op->file)
		free_open_file(of(op->file));
	delete fop(op);
}

u32 mgr_get_error(gio_file_op *op)
{
	return ruk_sync_io_file_result_kind(op->result);
}

const char *mgr_get_name(gio_file *f)
{
	return of(f)->name.c_str();
}

void mgr_release(gio_file *f)
{
	free_open_file(of(f));
}

MemFile *find(const mem_file_mgr *m, const std::string &name)
{
	auto it = m->files.find(name);
	RUK_ASSERT(it != m->files.end());
	return it->second.get();
}

} // namespace

mem_file_mgr *mem_file_mgr_create(mem_file_mode mode, ruk_process *p)
{
	auto *m = new mem_file_mgr{};
	m->gio = {mgr_op_alloc, mgr_create, mgr_open,	  mgr_remove, mgr_close,
		  mgr_op_free,	mgr_get_error, mgr_get_name, mgr_release};
	m->mode = mode;
	m->proc = p;
	if (mode == MEM_FILE_LOOP) {
		// Loop mode needs a process for the drain job.
		RUK_ASSERT(p);
		ruk_job_init(p, &m->job, drain_job, m);
	}
	return m;
}

void mem_file_mgr_destroy(mem_file_mgr *m)
{
	// Destroying the manager requires every queued completion to have run and every open file to
	// have been freed.
	RUK_ASSERT(m->pending.empty() && m->live_files == 0);
	delete m;
}

gio_file_mgr *mem_file_mgr_gio(mem_file_mgr *m)
{
	return &m->gio;
}

void mem_file_mgr_set_open_hook(mem_file_mgr *m, void (*hook)(gio_file_mgr *, gio_file *))
{
	m->open_hook = hook;
}

void mem_file_mgr_set_pending_hook(mem_file_mgr *m, void (*hook)(void *arg), void *arg)
{
	m->pending_hook = hook;
	m->pending_arg = arg;
}

size_t mem_file_mgr_pending(const mem_file_mgr *m)
{
	return m->pending.size();
}

size_t mem_file_mgr_complete(mem_file_mgr *m, size_t n)
{
	size_t ran = 0;
	// Up to n completions run in queue order, and the return value says how many ran. It is fewer
	// than n when the queue empties first.
	for (; ran < n && !m->pending.empty(); ran++) {
		auto fn = std::move(m->pending.front());
		m->pending.pop_front();
		fn();
	}
	return ran;
}

u64 mem_file_mgr_op_count(const mem_file_mgr *m)
{
	return m->ops;
}

void mem_file_mgr_fail_op(mem_file_mgr *m, u64 n, int err)
{
	// n is the operation number counted in ops, so the next operation is mem_file_mgr_op_count() +
	// 1.
	m->fail[n] = err;
}

void mem_file_mgr_short_op(mem_file_mgr *m, u64 n, u64 bytes)
{
	m->shorten[n] = bytes;
}

void mem_file_mgr_power_cut_after(mem_file_mgr *m, u64 n)
{
	// Every operation numbered after n fails with -EIO until mem_file_mgr_crash clears the cut.
	m->cut_after = n;
}

namespace {

// What power loss leaves of each file, in name order, from one generator.
template <typename Fn>
void torn_images(const mem_file_mgr *m, u64 seed, Fn fn)
{
	// A single generator runs over the files in name order, so the same seed and the same set of
	// files give the same images.
	std::mt19937_64 rng(seed);
	for (const auto &[name, f] : m->files) {
		image img = f->dur; // shares every chunk; the torn sectors copy theirs
		for (const Unsynced &u : f->unsynced) {
			if (u.truncate) {
				// Each truncate survives with probability one half, applied in its place among the
				// writes.
				if (rng() & 1)
					img.truncate(u.off);
				continue;
			}
			// Sector by sector of the file.
			for (u64 pos = 0; pos < u.len;) {
				u64 abs = u.off + pos;
				// A write is split at 512-byte boundaries of the file, and each piece survives on
				// its own. For example, a 30-byte write at offset 500 gives pieces of 12 and 18
				// bytes. A write recorded as zeros is replayed from a null source.
				u64 n = std::min<u64>(u.len - pos, 512 - abs % 512);
				if (rng() & 1)
					img.write(abs, u.data.empty() ? nullptr : u.data.data() + pos, n);
				pos += n;
			}
		}
		fn(name, std::move(img));
	}
}

} // namespace

void mem_file_mgr_crash(mem_file_mgr *m, u64 seed)
{
	torn_images(m, seed, [m](const std::string &name, image img) {
		MemFile &f = *m->files[name];
		// After a crash both images equal the torn image and the unsynced log is gone. Injected
		// failures and shortened ops are kept.
		f.vol = img;
		f.dur = std::move(img);
		settle(f);
	});
	// The generation bump makes every file opened before the crash stale.
	m->crash_gen++;
	m->cut_after = ~0ull;
}

mem_file_mgr *mem_file_mgr_crash_copy(const mem_file_mgr *m, u64 seed)
{
	// The copy takes the torn files, mode, process and switches. It takes no open files, ids,
	// counters, log or injected faults, and the source manager is left unchanged.
	mem_file_mgr *c = mem_file_mgr_create(m->mode, m->proc);
	c->effect_at_release = m->effect_at_release;
	c->log_on = m->log_on;
	torn_images(m, seed, [c](const std::string &name, image img) {
		auto f = std::make_shared<MemFile>();
		f->vol = img;
		f->dur = std::move(img);
		c->files[name] = std::move(f);
	});
	return c;
}

void mem_file_mgr_set_effect_at_release(mem_file_mgr *m, bool on)
{
	m->effect_at_release = on;
}

void mem_file_mgr_set_log(mem_file_mgr *m, bool on)
{
	m->log_on = on;
}

bool mem_file_mgr_exists(const mem_file_mgr *m, const std::string &name)
{
	return m->files.count(name) != 0;
}

std::vector<std::string> mem_file_mgr_names(const mem_file_mgr *m)
{
	std::vector<std::string> names;
	for (const auto &f : m->files)
		names.push_back(f.first);
	return names;
}

void mem_file_mgr_put_file(mem_file_mgr *m, const std::string &name, const std::vector<u8> &bytes)
{
	auto &slot = m->files[name];
	if (!slot)
		slot = std::make_shared<MemFile>();
	*slot = MemFile{};
	slot->vol = image::of(bytes);
	slot->dur = slot->vol;
}

std::vector<u8> mem_file_mgr_volatile(const mem_file_mgr *m, const std::string &name)
{
	return find(m, name)->vol.bytes();
}

std::vector<u8> mem_file_mgr_durable(const mem_file_mgr *m, const std::string &name)
{
	return find(m, name)->dur.bytes();
}

void mem_file_mgr_set_volatile(mem_file_mgr *m, const std::string &name, const std::vector<u8> &b)
{
	MemFile *f = find(m, name);
	f->vol = image::of(b);
	// This is marked diverged so the next sync copies the volatile image whole.
	f->diverged = true;
}

void mem_file_mgr_set_durable(mem_file_mgr *m, const std::string &name, const std::vector<u8> &b)
{
	MemFile *f = find(m, name);
	f->dur = image::of(b);
	f->diverged = true;
}

void mem_file_mgr_corrupt(mem_file_mgr *m, const std::string &name, u64 off, u8 mask,
			  bool volatile_image, bool durable_image)
{
	MemFile *f = find(m, name);
	if (volatile_image)
		f->vol.xor_byte(off, mask);
	if (durable_image)
		f->dur.xor_byte(off, mask);
	// The file counts as diverged even when neither image was changed.
	f->diverged = true;
}

mem_file_counters mem_file_mgr_counters(const mem_file_mgr *m)
{
	return m->counters;
}

const std::vector<mem_file_log_entry> &mem_file_mgr_log(const mem_file_mgr *m)
{
	return m->log;
}

u64 mem_file_persistent_id(gio_file *file)
{
	OpenFile *f = of(file);
	// at() requires the name to have an id, which every open file has from new_open_file.
	return f->m->ids.at(f->name);
}
