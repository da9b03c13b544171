// Local file manager: blocking path calls inline or on the manager's pool;
// opened files are synchronous-I/O files.
#include "ruk_local_io.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"

// lop, lfile and mgr_of cast between these types and their gio members, which is valid only while
// each member stays first.
static_assert(offsetof(ruk_local_file_mgr, gio) == 0);
static_assert(offsetof(ruk_local_file_op, gio) == 0);
static_assert(offsetof(ruk_local_file, f) == 0);

namespace {

ruk_local_file_op *lop(gio_file_op *op)
{
	return reinterpret_cast<ruk_local_file_op *>(op);
}

ruk_local_file *lfile(gio_file *f)
{
	return reinterpret_cast<ruk_local_file *>(f);
}

// The manager that allocated the request, whatever table was called.
ruk_local_file_mgr *mgr_of(gio_file_op *op)
{
	return reinterpret_cast<ruk_local_file_mgr *>(op->mgr);
}

void complete(gio_file_op *op)
{
	if (op->done)
		op->done(op);
}

// ---- finishing on the loop ----

// Create and open: a descriptor becomes an opened file.
void local_file_done_new(gio_file_op *op)
{
	ruk_local_file_op *r = lop(op);
	// On success, result holds the new descriptor. The file is allocated with its name stored
	// after the struct, and result is reset to 0, so a caller sees success as 0 rather than a
	// descriptor number.
	if (op->result >= 0) {
		ruk_local_file_mgr *m = mgr_of(op);
		static ruk_alloc_site site;
		auto *f = static_cast<ruk_local_file *>(
			__ruk_zmalloc(&site, "ruk_local_io:81", 1, sizeof(ruk_local_file) + r->name_len + 1));
		ruk_sync_io_file_init(&f->f, op->result, m->ctx);
		op->result = 0;
		memcpy(f->name, r->name, r->name_len + 1);
		if (m->open_hook)
			m->open_hook(&m->gio, &f->f.gio);
		// The op now carries the file. local_file_op_free or local_file_release frees it, and both
		// require the file to have been closed first.
		op->file = &f->f.gio;
	}
	complete(op);
}

void local_file_done(gio_file_op *op)
{
	complete(op);
}

void local_file_done_close(gio_file_op *op)
{
	// fini runs whatever the close returned, and it leaves fd at -1, which free_closed_file
	// requires before it frees the file.
	ruk_sync_io_file_fini(&lfile(op->file)->f);
	complete(op);
}

// ---- the blocking calls (pool worker or inline) ----

void create_call(gio_file_op *op)
{
	// Create truncates any existing file, and the permission bits come from the manager's mode.
	op->result = ruk_sync_open(lop(op)->name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
				   static_cast<int>(mgr_of(op)->mode));
}

void open_call(gio_file_op *op)
{
	int flags = (lop(op)->read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
	op->result = ruk_sync_open(lop(op)->name, flags, 0);
}

void remove_call(gio_file_op *op)
{
	// This follows the -errno convention of the other path calls, with 0 for success.
	op->result = ::remove(lop(op)->name) ? -errno : 0;
}

void local_file_close_job(gio_file_op *op)
{
	RUK_ASSERT(op->file);
	op->result = ruk_sync_close(lfile(op->file)->f.fd);
}

// Runs Call inline, or on the pool when the request has a completion and
// the manager a pool; then Finish on the loop. The completion may free the
// request, and with it the done job, which the loop still touches after the
// job's function returns; so the job only queues a coroutine that finishes.
template <void (*Call)(gio_file_op *), void (*Finish)(gio_file_op *)>
void run_path_op(gio_file_op *op)
{
	ruk_local_file_mgr *m = mgr_of(op);
	// A caller without a completion is waiting for the result, and a manager without a pool has
	// nowhere else to run, so both cases run the blocking call on this thread.
	if (!op->done || !m->pool) {
		Call(op);
		Finish(op);
		return;
	}
	ruk_local_file_op *r = lop(op);
	// job runs Call on a pool thread, and done_job then runs on the current process's loop once
	// the pool finishes.
	ruk_file_job_init(&r->job, [](void *a) { Call(static_cast<gio_file_op *>(a)); }, op);
	ruk_job_init(ruk_process_current(), &r->done_job, [](void *a) {
		ruk_co_create(nullptr, [](void *o) { Finish(static_cast<gio_file_op *>(o)); }, a);
	}, op);
	ruk_file_job_submit(m->pool, &r->job, &r->done_job);
}

void local_file_create(gio_file_op *op)
{
	RUK_ASSERT(lop(op)->name_len);
	run_path_op<create_call, local_file_done_new>(op);
}

void local_file_open(gio_file_op *op, u32 read_only)
{
	RUK_ASSERT(lop(op)->name_len);
	lop(op)->read_only = read_only;
	run_path_op<open_call, local_file_done_new>(op);
}

void local_file_remove(gio_file_op *op)
{
	RUK_ASSERT(lop(op)->name_len);
	run_path_op<remove_call, local_file_done>(op);
}

void local_file_close_start(gio_file *, void *arg)
{
	run_path_op<local_file_close_job, local_file_done_close>(static_cast<gio_file_op *>(arg));
}

void local_file_close(gio_file_op *op)
{
	RUK_ASSERT(op->file);
	// With a completion, finalize holds the close back until every I/O request allocated on the
	// file has been freed. Without one, the close runs now, and ruk_sync_io_file_fini asserts that
	// no requests remain.
	if (op->done)
		op->file->finalize(op->file, local_file_close_start, op);
	else
		run_path_op<local_file_close_job, local_file_done_close>(op);
}

void free_closed_file(gio_file *file)
{
	RUK_ASSERT(lfile(file)->f.fd == -1);
	ruk_free(file);
}

void local_file_op_free(gio_file_op *op)
{
	// Freeing a request also frees the file it carries, so the file must already be closed.
	if (op->file)
		free_closed_file(op->file);
	ruk_free(op);
}

u32 local_file_get_error(gio_file_op *op)
{
	return ruk_sync_io_file_result_kind(op->result);
}

const char *local_file_get_name(gio_file *file)
{
	return lfile(file)->name;
}

void local_file_release(gio_file *file)
{
	free_closed_file(file);
}

// The initialisers follow the slot order that ruk_gio.cpp asserts.
constexpr gio_file_mgr kSlots = {
	ruk_local_file_op_alloc, local_file_create,	local_file_open,     local_file_remove,
	local_file_close,	 local_file_op_free,	local_file_get_error, local_file_get_name,
	local_file_release,
};

} // namespace

// The static manager has no context and no pool, so run_path_op runs every path call inline. Its
// release slot is left null.
static ruk_local_file_mgr g_local_file_mgr_sync_impl = {
	{kSlots.op_alloc, kSlots.create, kSlots.open, kSlots.remove, kSlots.close, kSlots.op_free,
	 kSlots.get_error, kSlots.get_name, nullptr},
	nullptr,
	nullptr,
	0600,
	nullptr,
};

gio_file_mgr *g_local_file_mgr_sync = &g_local_file_mgr_sync_impl.gio;

gio_file_op *ruk_local_file_op_alloc(gio_file_mgr *mgr, const void *name)
{
	// A null name gives name_len 0, which create, open and remove reject by assertion.
	size_t len = name ? strlen(static_cast<const char *>(name)) : 0;
	static ruk_alloc_site site;
	auto *op = static_cast<ruk_local_file_op *>(
		__ruk_zmalloc(&site, "ruk_local_io:30", 1, sizeof(ruk_local_file_op) + len + 1));
	op->gio.mgr = mgr;
	op->name_len = static_cast<u32>(len);
	if (name)
		memcpy(op->name, name, len + 1);
	return &op->gio;
}

int ruk_local_file_mgr_init(ruk_local_file_mgr *m, ruk_process *p, u32 threads)
{
	*m = {};
	m->gio = kSlots;
	m->mode = 0600;
	if (!p)
		return 0;
	// The synchronous-I/O context starts first and the pool second. The pool is raised to at least
	// threads workers when it has fewer.
	int err = ruk_sync_io_start(p, &m->ctx, threads, 0);
	if (err) {
		// ctx is cleared so that fini does not stop a context that never started.
		m->ctx = nullptr;
		return err;
	}
	err = ruk_file_job_conn_start(p, "ruk-local-mgr-io", &m->pool);
	if (err)
		m->pool = nullptr;
	else if (ruk_file_job_nr_threads(m->pool) < threads)
		err = ruk_file_job_set_threads(m->pool, threads);
	// Any failure after the context started tears down whatever did start, and the error is
	// returned.
	if (err)
		ruk_local_file_mgr_fini(m);
	return err;
}

void ruk_local_file_mgr_fini(ruk_local_file_mgr *m)
{
	if (m->ctx)
		ruk_sync_io_stop(m->ctx);
	if (m->pool)
		ruk_file_job_conn_stop(m->pool);
	// Clearing both pointers makes a second fini a no-op.
	m->ctx = nullptr;
	m->pool = nullptr;
}
