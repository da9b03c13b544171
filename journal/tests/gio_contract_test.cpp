// One table of cases run against every file-manager implementation, from
// `main` (synchronous requests) or from a coroutine of a running loop
// (requests with completions through the shims).
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <filesystem>

#include "journal_test_util.h"
#include "mem_file_mgr.h"
#include "ruk_local_io.h"
#include "ruk/co.h"
#include "ruk/job.h"
#include "ruk/process.h"
#include "ruk_gio.h"

namespace {

using Bytes = std::vector<u8>;

// ---- implementations and how each is driven ----

struct Env {
	gio_file_mgr *mgr;
	std::string dir; // prefix of every name
	bool in_co;	 // inside a coroutine: the shims pass completions
	bool waits;	 // completions come after the slot returns
	mem_file_mgr *mem = nullptr;
	mem_file_mode mode = MEM_FILE_INLINE;
	// Set by a case to stop the manual-mode pump from releasing completions, so that only the case
	// decides when they run.
	bool pump_paused = false;
	std::string path(const std::string &name) const { return dir + name; }
};

using Body = std::function<void(Env &)>;

// run builds one implementation, wraps it in an Env, calls the body with it and then tears it
// down.
struct Impl {
	const char *name;
	std::function<void(const Body &)> run;
};

using jt::co_sleep_ms;
using jt::in_process;

void run_mem(mem_file_mode mode, bool in_co, const Body &body)
{
	auto go = [&](ruk_process *p) {
		mem_file_mgr *m = mem_file_mgr_create(mode, p);
		// Waits is true only in a coroutine and off inline mode, since inline completions run
		// before the slot returns.
		Env e{mem_file_mgr_gio(m), "", in_co, in_co && mode != MEM_FILE_INLINE, m, mode};
		// Stopped starts true, so that without a pump the final wait falls through at once.
		bool stop = false, stopped = true;
		if (mode == MEM_FILE_MANUAL && in_co) {
			// Releases completions in the background, as a device would.
			static struct Pump {
				Env *e;
				bool *stop, *stopped;
			} pump;
			pump = {&e, &stop, &stopped};
			stopped = false;
			ruk_co_create(nullptr, [](void *) {
				while (!*pump.stop) {
					if (!pump.e->pump_paused)
						mem_file_mgr_complete(pump.e->mem, SIZE_MAX);
					co_sleep_ms(1);
				}
				*pump.stopped = true;
			}, nullptr);
		}
		body(e);
		stop = true;
		// The pump must leave its loop before the manager is destroyed and e goes out of scope, or
		// it would call into freed state.
		while (!stopped)
			co_sleep_ms(1);
		mem_file_mgr_destroy(m);
	};
	if (in_co)
		in_process(go);
	else
		go(nullptr);
}

// A fresh directory of its own under TMPDIR (or /tmp), removed afterwards.
struct TempDir {
	std::string path;
	TempDir()
	{
		const char *base = getenv("TMPDIR");
		std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gio-contract-XXXXXX";
		// mkdtemp fills the XXXXXX of tmpl in place, so tmpl then names the new directory; the
		// trailing slash lets Env::path append names directly.
		char *d = mkdtemp(tmpl.data());
		EXPECT_NE(d, nullptr);
		path = tmpl + "/";
	}
	~TempDir() { std::filesystem::remove_all(path); }
};

void run_local(bool with_process, const Body &body)
{
	TempDir dir;
	auto go = [&](ruk_process *p) {
		ruk_local_file_mgr m;
		ASSERT_EQ(ruk_local_file_mgr_init(&m, p, 1), 0);
		// Completions are passed, and come after the slot returns, only when there is a process to
		// run them.
		Env e{&m.gio, dir.path, p != nullptr, p != nullptr};
		body(e);
		ruk_local_file_mgr_fini(&m);
	};
	if (with_process)
		in_process(go);
	else
		go(nullptr);
}

// One entry per implementation and way of driving it; each run gets its own directory or in-memory
// manager, so no case sees files from another implementation.
std::vector<Impl> impls()
{
	return {
		{"local, with a process, in a coroutine", [](const Body &b) { run_local(true, b); }},
		{"local, without a process, from main", [](const Body &b) { run_local(false, b); }},
		{"g_local_file_mgr_sync, from main",
		 [](const Body &b) {
			 TempDir dir;
			 Env e{g_local_file_mgr_sync, dir.path, false, false};
			 b(e);
		 }},
		{"in-memory, inline, from main",
		 [](const Body &b) { run_mem(MEM_FILE_INLINE, false, b); }},
		{"in-memory, inline, in a coroutine",
		 [](const Body &b) { run_mem(MEM_FILE_INLINE, true, b); }},
		{"in-memory, loop", [](const Body &b) { run_mem(MEM_FILE_LOOP, true, b); }},
		{"in-memory, manual", [](const Body &b) { run_mem(MEM_FILE_MANUAL, true, b); }},
	};
}

// ---- helpers over the shims ----

gio_file *create(Env &e, const std::string &name, s32 *res = nullptr)
{
	std::string path = e.path(name);
	gio_file_op *op = e.mgr->op_alloc(e.mgr, path.c_str());
	s32 r = ruk_gio_co_create(op);
	gio_file *f = op->file;
	// The file is taken out of the request before it is freed; the caller holds it and closes it
	// later.
	op->file = nullptr;
	e.mgr->op_free(op);
	if (res)
		*res = r;
	else
		EXPECT_EQ(r, 0) << name;
	return f;
}

gio_file *open(Env &e, const std::string &name, u32 ro, s32 *res, u32 *kind = nullptr)
{
	std::string path = e.path(name);
	gio_file_op *op = e.mgr->op_alloc(e.mgr, path.c_str());
	*res = ruk_gio_co_open(op, ro);
	if (kind)
		*kind = e.mgr->get_error(op);
	gio_file *f = op->file;
	op->file = nullptr;
	e.mgr->op_free(op);
	return f;
}

s32 remove(Env &e, const std::string &name)
{
	std::string path = e.path(name);
	gio_file_op *op = e.mgr->op_alloc(e.mgr, path.c_str());
	s32 r = ruk_gio_co_remove(op);
	e.mgr->op_free(op);
	return r;
}

s32 close(Env &e, gio_file *f, u32 *kind = nullptr)
{
	// Close requests carry no name; the file goes in op->file.
	gio_file_op *op = e.mgr->op_alloc(e.mgr, nullptr);
	op->file = f;
	s32 r = ruk_gio_co_close(op);
	if (kind)
		*kind = e.mgr->get_error(op);
	e.mgr->op_free(op);
	return r;
}

s64 write(gio_file *f, const Bytes &b, u64 off)
{
	gio_io_op *op = f->op_alloc(f);
	s64 r = ruk_gio_co_write(op, b.data(), b.size(), off);
	f->op_free(op);
	return r;
}

s64 read(gio_file *f, Bytes &b, u64 off)
{
	gio_io_op *op = f->op_alloc(f);
	s64 r = ruk_gio_co_read(op, b.data(), b.size(), off);
	f->op_free(op);
	return r;
}

s64 truncate(gio_file *f, u64 size)
{
	gio_io_op *op = f->op_alloc(f);
	s64 r = ruk_gio_co_truncate(op, size);
	f->op_free(op);
	return r;
}

Bytes pattern(size_t n, u8 seed)
{
	Bytes b(n);
	// 13 is odd, so the bytes repeat only every 256: seed 7 gives 7, 20, 33 and so on.
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<u8>(seed + i * 13);
	return b;
}

// Waits in a coroutine until cond holds, letting the loop run.
void co_wait_until(const std::function<bool()> &cond)
{
	// Each round sleeps 1 ms so that loop jobs and the pump can deliver completions.
	while (!cond())
		co_sleep_ms(1);
}

// ---- the saved-allocator slot, verified reads, names owned by the manager ----

// Wraps a file's allocator: the original goes to slot 6, requests carry 0x100.
gio_io_op *verified_op_alloc(gio_file *f)
{
	gio_io_op *op = f->saved_op_alloc(f);
	if (op)
		op->flags |= GIO_IO_VERIFIED_READ;
	return op;
}

// A copied table whose op_alloc turns a 12-byte identity into a name.
struct IdMgr {
	gio_file_mgr table;
	gio_file_mgr *real;
	std::string dir;
};

IdMgr *g_id_mgr;

gio_file_op *id_op_alloc(gio_file_mgr *, const void *name)
{
	// Close requests pass no name and go straight to the real manager.
	if (!name)
		return g_id_mgr->real->op_alloc(g_id_mgr->real, nullptr);
	u8 id[12];
	memcpy(id, name, 12);
	char text[64];
	u32 a, b, c;
	// Each 4-byte group is read in host byte order: bytes 1, 2, 3, 4 become a = 0x04030201 on a
	// little-endian host, which is what the check of get_name expects.
	memcpy(&a, id, 4);
	memcpy(&b, id + 4, 4);
	memcpy(&c, id + 8, 4);
	snprintf(text, sizeof(text), "id-%08x-%08x-%08x", a, b, c);
	std::string path = g_id_mgr->dir + text;
	return g_id_mgr->real->op_alloc(g_id_mgr->real, path.c_str());
}

// ---- the cases ----

struct Case {
	const char *name;
	bool async_only; // needs completions: runs only inside a coroutine
	std::function<void(Env &)> run;
};

// All cases run in order on one Env and one manager, so each uses its own file names.
const Case kCases[] = {
	{"create over an existing file truncates it", false,
	 [](Env &e) {
		 gio_file *f = create(e, "t");
		 ASSERT_EQ(write(f, pattern(100, 1), 0), 100);
		 ASSERT_EQ(close(e, f), 0);
		 f = create(e, "t");
		 Bytes b(10);
		 EXPECT_EQ(read(f, b, 0), 0);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"open of a missing name fails with kind 8", false,
	 [](Env &e) {
		 s32 r;
		 u32 kind;
		 EXPECT_EQ(open(e, "missing", 0, &r, &kind), nullptr);
		 EXPECT_EQ(r, -ENOENT);
		 EXPECT_EQ(kind, 8u);
	 }},
	{"write then read back; reads at and beyond the end give 0", false,
	 [](Env &e) {
		 gio_file *f = create(e, "rw");
		 Bytes w = pattern(5000, 7);
		 // The file is now 5300 bytes: 300 of zeros, then the pattern.
		 ASSERT_EQ(write(f, w, 300), 5000);
		 ASSERT_EQ(close(e, f), 0);
		 s32 r;
		 f = open(e, "rw", 1, &r);
		 ASSERT_EQ(r, 0);
		 Bytes b(5000);
		 EXPECT_EQ(read(f, b, 300), 5000);
		 EXPECT_EQ(b, w);
		 EXPECT_EQ(read(f, b, 5300), 0);
		 EXPECT_EQ(read(f, b, 1 << 20), 0);
		 // A read from 5000 gets only bytes 5000 to 5299, that is 300.
		 EXPECT_EQ(read(f, b, 5000), 300);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"truncate sets the size", false,
	 [](Env &e) {
		 gio_file *f = create(e, "tr");
		 ASSERT_EQ(write(f, pattern(1000, 3), 0), 1000);
		 EXPECT_EQ(truncate(f, 10), 0);
		 Bytes b(100);
		 EXPECT_EQ(read(f, b, 0), 10);
		 EXPECT_EQ(truncate(f, 4096), 0);
		 // Extending to 4096 leaves 96 bytes past 4000, zeros beyond the 10 kept bytes.
		 EXPECT_EQ(read(f, b, 4000), 96);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"remove", false,
	 [](Env &e) {
		 gio_file *f = create(e, "rm");
		 ASSERT_EQ(close(e, f), 0);
		 EXPECT_EQ(remove(e, "rm"), 0);
		 s32 r;
		 EXPECT_EQ(open(e, "rm", 0, &r), nullptr);
		 EXPECT_EQ(r, -ENOENT);
	 }},
	{"io requests submitted back to back complete in order", true,
	 [](Env &e) {
		 gio_file *f = create(e, "order");
		 // Static because the completions are captureless lambdas converted to plain function
		 // pointers; ctx carries each request's index.
		 static std::vector<int> order;
		 order.clear();
		 Bytes w = pattern(64 << 10, 9);
		 gio_io_op *ops[3];
		 for (int i = 0; i < 3; i++) {
			 ops[i] = f->op_alloc(f);
			 ops[i]->ctx = reinterpret_cast<void *>(static_cast<intptr_t>(i));
			 ops[i]->done = [](gio_io_op *op) {
				 order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(op->ctx)));
			 };
		 }
		 // Three different requests are submitted without waiting in between; the check is that
		 // completions follow submission order.
		 f->write(ops[0], w.data(), w.size(), 0);
		 f->truncate(ops[1], 100);
		 f->fdatasync(ops[2]);
		 co_wait_until([] { return order.size() == 3; });
		 EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
		 EXPECT_EQ(ops[0]->result, static_cast<s64>(w.size()));
		 EXPECT_EQ(ops[1]->result, 0);
		 EXPECT_EQ(ops[2]->result, 0);
		 for (gio_io_op *op : ops)
			 f->op_free(op);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"finalize runs at once when idle, else after the last op_free", false,
	 [](Env &e) {
		 gio_file *f = create(e, "fin");
		 static int calls;
		 calls = 0;
		 auto fn = [](gio_file *, void *arg) { *static_cast<int *>(arg) += 1; };
		 // No request is allocated yet, so the callback runs before finalize returns.
		 f->finalize(f, fn, &calls);
		 EXPECT_EQ(calls, 1);
		 gio_io_op *a = f->op_alloc(f);
		 gio_io_op *b = f->op_alloc(f);
		 // Two requests are outstanding, so this call must wait until the second op_free.
		 f->finalize(f, fn, &calls);
		 f->op_free(a);
		 EXPECT_EQ(calls, 1);
		 f->op_free(b);
		 EXPECT_EQ(calls, 2);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"a close with a completion waits for the outstanding requests", true,
	 [](Env &e) {
		 gio_file *f = create(e, "cl");
		 gio_io_op *io = f->op_alloc(f);
		 static bool closed;
		 closed = false;
		 gio_file_op *op = e.mgr->op_alloc(e.mgr, nullptr);
		 op->file = f;
		 op->done = [](gio_file_op *) { closed = true; };
		 e.mgr->close(op);
		 // The io request is allocated but never submitted; 20 ms gives the loop time to run the
		 // close if it did not wait.
		 co_sleep_ms(20);
		 EXPECT_FALSE(closed);
		 f->op_free(io);
		 co_wait_until([] { return closed; });
		 EXPECT_EQ(op->result, 0);
		 e.mgr->op_free(op);
	 }},
	{"a completion may free its request", true,
	 [](Env &e) {
		 static int done;
		 static gio_file *opened;
		 static gio_file_mgr *mgr;
		 done = 0;
		 mgr = e.mgr;
		 const std::string path = e.path("free");
		 gio_file_op *op = e.mgr->op_alloc(e.mgr, path.c_str());
		 // The completion frees its own request, so the manager must not touch it after done
		 // returns.
		 op->done = [](gio_file_op *o) {
			 opened = o->file;
			 o->file = nullptr;
			 mgr->op_free(o);
			 done++;
		 };
		 e.mgr->create(op);
		 co_wait_until([] { return done == 1; });
		 ASSERT_NE(opened, nullptr);
		 op = e.mgr->op_alloc(e.mgr, nullptr);
		 op->file = opened;
		 op->done = [](gio_file_op *o) {
			 mgr->op_free(o);
			 done++;
		 };
		 e.mgr->close(op);
		 co_wait_until([] { return done == 2; });
		 op = e.mgr->op_alloc(e.mgr, path.c_str());
		 op->done = [](gio_file_op *o) {
			 EXPECT_EQ(o->result, 0);
			 mgr->op_free(o);
			 done++;
		 };
		 e.mgr->remove(op);
		 co_wait_until([] { return done == 3; });
	 }},
	{"a shim leaves no completion or wait word behind", false,
	 [](Env &e) {
		 gio_file *f = create(e, "shim");
		 gio_io_op *op = f->op_alloc(f);
		 Bytes w = pattern(10, 1);
		 EXPECT_EQ(ruk_gio_co_write(op, w.data(), w.size(), 0), 10);
		 EXPECT_EQ(op->ctx, nullptr);
		 // Inside a coroutine the done slots are not checked, only ctx and wait.
		 if (!e.in_co) {
			 EXPECT_EQ(op->done, nullptr);
		 }
		 f->op_free(op);
		 gio_file_op *fo = e.mgr->op_alloc(e.mgr, nullptr);
		 fo->file = f;
		 EXPECT_EQ(ruk_gio_co_close(fo), 0);
		 EXPECT_EQ(fo->wait, nullptr);
		 if (!e.in_co) {
			 EXPECT_EQ(fo->done, nullptr);
		 }
		 e.mgr->op_free(fo);
	 }},
	{"a shim lets another coroutine run while it waits", true,
	 [](Env &e) {
		 // Only implementations that pass completions later can show a yield.
		 if (!e.waits)
			 return; // completions run inside the slot: nothing to wait for
		 gio_file *f = create(e, "other");
		 static bool ran;
		 static Env *env;
		 ran = false;
		 env = &e;
		 ruk_co_create(nullptr, [](void *) {
			 ran = true;
			 if (env->mem && env->mode == MEM_FILE_MANUAL)
				 mem_file_mgr_complete(env->mem, 1);
		 }, nullptr);
		 Bytes w = pattern(10, 1);
		 // With the pump paused, in manual mode only the other coroutine can release the write's
		 // completion; ran then shows that the shim yielded while it waited.
		 e.pump_paused = true;
		 EXPECT_EQ(write(f, w, 0), 10);
		 e.pump_paused = false;
		 EXPECT_TRUE(ran);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"a failed close is reported by the shim and get_error", false,
	 [](Env &e) {
		 if (!e.mem)
			 return; // injected on the in-memory manager
		 gio_file *f = create(e, "badclose");
		 // The close is the next counted operation, so the fault lands on it.
		 mem_file_mgr_fail_op(e.mem, mem_file_mgr_op_count(e.mem) + 1, EIO);
		 u32 kind = 0;
		 EXPECT_EQ(close(e, f, &kind), -EIO);
		 EXPECT_EQ(kind, 6u);
	 }},
	{"saved-allocator slot and the verified-read flag", false,
	 [](Env &e) {
		 gio_file *f = create(e, "wrap");
		 EXPECT_EQ(f->saved_op_alloc, nullptr);
		 // The manager leaves the slot empty; the test saves the real allocator there and installs
		 // the wrapper, then undoes both before closing.
		 f->saved_op_alloc = f->op_alloc;
		 f->op_alloc = verified_op_alloc;
		 gio_io_op *op = f->op_alloc(f);
		 EXPECT_EQ(op->flags, static_cast<u32>(GIO_IO_VERIFIED_READ));
		 Bytes w = pattern(700, 5), b(700);
		 EXPECT_EQ(ruk_gio_co_write(op, w.data(), w.size(), 0), 700);
		 EXPECT_EQ(ruk_gio_co_read(op, b.data(), b.size(), 0), 700);
		 // The flag survives a write and a read on the same request.
		 EXPECT_EQ(op->flags, static_cast<u32>(GIO_IO_VERIFIED_READ));
		 f->op_free(op);
		 EXPECT_EQ(b, w);
		 f->op_alloc = f->saved_op_alloc;
		 f->saved_op_alloc = nullptr;
		 op = f->op_alloc(f);
		 EXPECT_EQ(op->flags, 0u);
		 f->op_free(op);
		 EXPECT_EQ(close(e, f), 0);
	 }},
	{"a copied table translating 12-byte identities", false,
	 [](Env &e) {
		 // The table is copied by value with only op_alloc replaced; g_id_mgr is needed because
		 // id_op_alloc ignores the table pointer it gets.
		 IdMgr idm{*e.mgr, e.mgr, e.path("")};
		 idm.table.op_alloc = id_op_alloc;
		 g_id_mgr = &idm;
		 gio_file_mgr *t = &idm.table;
		 const u8 id[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
		 gio_file_op *op = t->op_alloc(t, id);
		 ASSERT_EQ(ruk_gio_co_create(op), 0);
		 gio_file *f = op->file;
		 op->file = nullptr;
		 t->op_free(op);
		 Bytes w = pattern(1000, 2), b(1000);
		 EXPECT_EQ(write(f, w, 0), 1000);
		 op = t->op_alloc(t, nullptr);
		 op->file = f;
		 EXPECT_EQ(ruk_gio_co_close(op), 0);
		 t->op_free(op);
		 op = t->op_alloc(t, id);
		 ASSERT_EQ(ruk_gio_co_open(op, 1), 0);
		 f = op->file;
		 op->file = nullptr;
		 t->op_free(op);
		 EXPECT_EQ(read(f, b, 0), 1000);
		 EXPECT_EQ(b, w);
		 EXPECT_STREQ(t->get_name(f), (e.path("") + "id-04030201-08070605-0c0b0a09").c_str());
		 op = t->op_alloc(t, nullptr);
		 op->file = f;
		 EXPECT_EQ(ruk_gio_co_close(op), 0);
		 t->op_free(op);
	 }},
};

void run_cases(Env &e)
{
	for (const Case &c : kCases) {
		// Cases that need completions are skipped when the body runs from main.
		if (c.async_only && !e.in_co)
			continue;
		SCOPED_TRACE(c.name);
		c.run(e);
	}
}

TEST(GioContract, EveryImplementation)
{
	for (const Impl &impl : impls()) {
		SCOPED_TRACE(impl.name);
		// Every implementation runs the whole table; SCOPED_TRACE names the implementation and
		// case in each failure.
		impl.run(run_cases);
	}
}

} // namespace
