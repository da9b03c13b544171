// Opening a crashed file store: journal zones with live data stay in use,
// teardown stops the store before the collectors, and a read-only open
// writes nothing and starts nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fs_instance_env.h"

namespace {

using engine_test::VolatileDisk;
using fstest::disk_kind;
using fstest::inst_config;
using fstest::instance_env;
using fstest::record_driver;

struct FsOpenSequence : engine_test::CoFixture {};
struct FsTeardown : engine_test::CoFixture {};
struct FsReadOnlyOpen : engine_test::CoFixture {};

// Object pages written so far: (id, page) -> fill byte, 0 when zeroed.
using page_model = std::map<std::pair<u64, u32>, u8>;

void check_reads(record_driver &drv, const page_model &m)
{
	for (const auto &[at, fill] : m) {
		std::vector<u8> out;
		ASSERT_EQ(drv.read(at.first, at.second, 1, &out), 0) << at.first << "/" << at.second;
		ASSERT_EQ(out, std::vector<u8>(STOR_PAGE_SIZE, fill)) << at.first << "/" << at.second;
	}
}

void write(record_driver &drv, page_model &m, u64 id, u32 page, u32 pages, u8 fill)
{
	ASSERT_EQ(drv.write_data(id, page, pages, fill), 0);
	for (u32 i = 0; i < pages; i++)
		m[{id, page + i}] = fill;
}

// Commits the data journal and lets maintenance, flushes and merges run.
void settle(fs_instance *fs)
{
	ASSERT_EQ(fs_sync_all(fs), 0);
	engine_test::yield(4);
}

// Flushes and merges run on worker threads: yields for up to `ms`
// milliseconds until `done` holds.
bool wait_until(const std::function<bool()> &done, int ms = 5000)
{
	return engine_test::yield_until(done, ms / 1000.0);
}

// A journal zone that still holds live data when the store is reopened is
// marked used as of the journal's last sequence: committing it later keeps
// it as a data zone instead of releasing it.
TEST_F(FsOpenSequence, LiveJournalZoneSurvivesCommit)
{
	inst_config c;
	c.disk = disk_kind::volatile_ao;
	instance_env env(c);
	ASSERT_EQ(env.create(), 0);
	page_model m;
	record_driver drv{env.fs};
	write(drv, m, 1, 0, 8, 0x31);
	const u32 z = env.fs->engine.info.zone_size;
	const u32 first_zone = u32(env.fs->data_journal->zones[env.fs->data_journal->cur].start / z);
	ASSERT_EQ(fs_sync_all(env.fs), 0);
	env.crash();

	ASSERT_EQ(env.open(), 0);
	drv.fs = env.fs;
	for (u32 i = 0; i < 400; i++) {
		write(drv, m, 2 + i % 7, (i * 3) % 200, 3, u8(i));
		if (i % 16 == 0)
			settle(env.fs);
	}
	ASSERT_EQ(fs_sync_all(env.fs), 0);
	ASSERT_TRUE(wait_until([&] { return fs_zone_type(env.fs, first_zone) == FS_ZONE_DATA; }));
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();

	ASSERT_EQ(env.open(), 0);
	drv.fs = env.fs;
	engine_test::yield(20);
	EXPECT_EQ(fs_zone_type(env.fs, first_zone), u32(FS_ZONE_DATA));
	page_model first;
	for (u32 i = 0; i < 8; i++)
		first[{1, i}] = 0x31;
	check_reads(drv, first);
	EXPECT_EQ(env.shutdown(), 0);
}

// Freeing while maintenance waits to commit a data-journal zone: nothing
// enters a collector after its fini, and free returns. Also after a
// shutdown and after a failed fs_init.
TEST_F(FsTeardown, FreeWhileMaintenanceWaits)
{
	enum Mode { Crash, AfterShutdown, FailedInit };
	for (Mode mode : {Crash, AfterShutdown, FailedInit}) {
		SCOPED_TRACE(mode);
		inst_config c;
		c.disk = disk_kind::volatile_plain;
		instance_env env(c);
		ASSERT_EQ(env.create(), 0);
		page_model m;
		record_driver drv{env.fs};
		if (mode == FailedInit) {
			ASSERT_EQ(env.shutdown(), 0);
			env.free_instance();
			env.owner[0] ^= 1;
			EXPECT_EQ(env.open(), -RUK_ERR_MISMATCH);
			env.free_instance();
			continue;
		}
		stor_journal *dj = env.fs->data_journal;
		stor_barrier_node *pin = stor_barrier_lock(&dj->barrier);
		const u32 zones0 = dj->nr_active + dj->nr_finished;
		for (u32 i = 0; i < 600; i++) {
			write(drv, m, 1 + i % 5, (i * 5) % 150, 4, u8(i));
			if (i % 16 == 0)
				settle(env.fs);
		}
		// Maintenance commits zones once a flush made them safe; the
		// first commit then waits at the pinned barrier.
		kv_journal *kj = ruk_container_of(dj, kv_journal, j);
		const u32 queued = kj->commits.count;
		ASSERT_GT(zones0 + queued, zones0);
		wait_until([&] { return kj->commits.count < queued; }, 1000);
		if (mode == AfterShutdown) {
			stor_barrier_unlock(pin);
			ASSERT_EQ(env.shutdown(), 0);
			env.free_instance();
			continue;
		}
		bool freed = false;
		fs_instance *fs = env.fs;
		env.fs = nullptr;
		engine_test::spawn([&] {
			fs_instance_free(fs);
			freed = true;
		});
		engine_test::yield(10);
		EXPECT_FALSE(freed); // the store waits for maintenance
		stor_barrier_unlock(pin);
		// Free waits for merges and flushes that run on worker threads:
		// give it real time, not a number of yields.
		EXPECT_TRUE(wait_until([&] { return freed; }, 10000));
	}
}

// Hashes of every durable page.
std::vector<u64> image(VolatileDisk &vd, u64 pages)
{
	std::vector<u64> h(pages);
	std::vector<u8> b(STOR_PAGE_SIZE);
	for (u64 p = 0; p < pages; p++) {
		vd.read_durable(p, b.data());
		u64 x = 1469598103934665603ull;
		for (u8 c : b)
			x = (x ^ c) * 1099511628211ull;
		h[p] = x;
	}
	return h;
}

std::string file_bytes(const std::string &path)
{
	if (path.empty())
		return {};
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

std::array<stor_journal *, 4> journals(fs_instance *fs)
{
	return {&fs->kv.journals[0].j, fs->data_journal, &fs->gc.journal, &fs->gc_lsm.journal};
}

bool journals_idle(fs_instance *fs)
{
	for (stor_journal *j : journals(fs))
		if (j->zm_running || j->free_running)
			return false;
	return true;
}

// Zones that the analysis found before the journals' current zones: a
// read-only open leaves them unfinished.
u32 zones_behind(fs_instance *fs)
{
	u32 n = 0;
	for (stor_journal *j : journals(fs))
		n += j->nr_reopened;
	return n;
}

TEST_F(FsReadOnlyOpen, WritesNothing)
{
	for (bool pmem : {false, true}) {
		SCOPED_TRACE(pmem ? "pmem" : "disk");
		inst_config c;
		c.disk = disk_kind::volatile_ao;
		c.pmem = pmem;
		instance_env env(c);
		if (pmem && env.pmem_path.empty())
			GTEST_SKIP() << "no /dev/shm";
		ASSERT_EQ(env.create(), 0);
		page_model m;
		record_driver drv{env.fs};
		// Zones committed and emptied again, LSM zones merged away, and an
		// unfinished journal zone at the crash.
		for (u32 i = 0; i < 1500; i++) {
			write(drv, m, 1 + i % 6, (i * 7) % 180, 4, u8(i | 1));
			if (i % 16 == 0)
				settle(env.fs);
		}
		ASSERT_EQ(fs_sync_all(env.fs), 0);
		wait_until([&] { return env.fs->streams[6]->list.count > 2; });
		ASSERT_EQ(drv.write_zero(1, 0, 200), 0);
		for (u32 i = 0; i < 200; i++)
			if (m.count({1, i}))
				m[{1, i}] = 0;
		write(drv, m, 7, 0, 5, 0x77);
		ASSERT_EQ(fs_sync_all(env.fs), 0);
		env.crash();

		const u64 pages = env.vd->disk()->size;
		const std::vector<u64> before = image(*env.vd, pages);
		const std::string area = file_bytes(env.pmem_path);
		env.vd->log.clear();
		ASSERT_EQ(env.open(true), 0);
		drv.fs = env.fs;
		// Whether a zone is left behind depends on how far maintenance
		// got before the crash.
		const u32 behind = zones_behind(env.fs);
		engine_test::yield(20);
		check_reads(drv, m);
		EXPECT_EQ(env.fs->kv.maint_state, KV_MAINT_NOT_STARTED);
		EXPECT_TRUE(journals_idle(env.fs));
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
		for (const auto &e : env.vd->log)
			ADD_FAILURE() << "operation " << e.op << " at page " << e.page;
		EXPECT_TRUE(image(*env.vd, pages) == before);
		EXPECT_TRUE(file_bytes(env.pmem_path) == area);

		// A writable open afterwards finishes the zones left unfinished.
		ASSERT_EQ(env.open(), 0);
		drv.fs = env.fs;
		engine_test::yield(20);
		check_reads(drv, m);
		bool finished = false;
		for (const auto &e : env.vd->log)
			finished |= e.op == VolatileDisk::Finish;
		EXPECT_TRUE(finished || behind == 0) << behind << " zones behind";
		EXPECT_EQ(env.shutdown(), 0);
	}
}

} // namespace
