// Helpers of the journal tests: a journal on the in-memory manager, record
// collection and a coroutine in a fresh process.
#ifndef JOURNAL_TESTS_JOURNAL_TEST_UTIL_H
#define JOURNAL_TESTS_JOURNAL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_on_disk.h"
#include "mem_file_mgr.h"
#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/process.h"
#include "test_process.h"

namespace jt {

using Bytes = std::vector<u8>;
using Recs = std::vector<std::string>;

// RUK_JOURNAL_LZ4 for the lifetime of the object (nullptr: unset).
struct Lz4Env {
	explicit Lz4Env(const char *v)
	{
		if (v)
			setenv("RUK_JOURNAL_LZ4", v, 1);
		else
			unsetenv("RUK_JOURNAL_LZ4");
	}
	~Lz4Env() { unsetenv("RUK_JOURNAL_LZ4"); }
};

// The runtime log silenced for the lifetime of the object.
struct QuietLog {
	int saved = __ruk_log_level;
	QuietLog() { __ruk_log_level = -1; }
	~QuietLog() { __ruk_log_level = saved; }
};

inline void collect(journal *, void *arg, const void *data, u32 len)
{
	static_cast<Recs *>(arg)->emplace_back(static_cast<const char *>(data), len);
}

// Record callbacks: the kinds reported, in order.
struct Acks {
	std::vector<std::pair<std::string, u32>> got;
	static void cb(journal *, void *arg, u32 kind, const void *data, u32 len)
	{
		static_cast<Acks *>(arg)->got.emplace_back(
			std::string(static_cast<const char *>(data), len), kind);
	}
};

using ruk_test::in_process;

inline void co_sleep_ms(int32_t ms)
{
	ruk_co_wait_timeout(&ms);
}

// A journal file on a manager; calls without completions (inline, or
// waiting inside a coroutine).
struct Env {
	mem_file_mgr *m;
	gio_file_mgr *g;
	ruk_process *p;
	journal j{};
	std::string name = "j0";

	explicit Env(mem_file_mode mode = MEM_FILE_INLINE, ruk_process *proc = nullptr)
		: m(mem_file_mgr_create(mode, proc)), g(mem_file_mgr_gio(m)), p(proc)
	{
		journal_init(&j, p);
	}
	~Env()
	{
		if (j.file)
			journal_close(&j, nullptr);
		journal_deinit(&j);
		mem_file_mgr_destroy(m);
	}

	int create(int version)
	{
		journal_set_default_version(version);
		int r = journal_create(g, name.c_str(), nullptr, nullptr);
		journal_set_default_version(JOURNAL_VERSION_DEFAULT);
		return r;
	}
	int open(bool ro, u32 debug = 0)
	{
		return journal_open(&j, g, name.c_str(), ro, debug, nullptr);
	}
	int replay(Recs &out)
	{
		return journal_replay(&j, collect, &out, nullptr);
	}
	int close()
	{
		return journal_close(&j, nullptr);
	}
	// A fresh journal object (deinit and init) for the next open.
	void reset()
	{
		if (j.file)
			close();
		journal_deinit(&j);
		journal_init(&j, p);
	}
	// Opens and replays; the records in `out`.
	int open_replay(bool ro, Recs &out)
	{
		int r = open(ro);
		return r ? r : replay(out);
	}
	// Reopens read-only in a fresh object and replays everything.
	Recs replay_all()
	{
		reset();
		Recs out;
		EXPECT_EQ(open_replay(true, out), 0);
		return out;
	}
	Bytes image() const { return mem_file_mgr_volatile(m, name); }
	void set_image(const Bytes &b) { mem_file_mgr_put_file(m, name, b); }
};

} // namespace jt

#endif
