// The block disk on regular files and on the fake zoned device.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/mem.h>

#include "blk_disk.h"
#include "engine_co.h"
#include "engine_test.h"
#include "fake_zoned.h"

using engine_test::LogCapture;
using engine_test::page;
using engine_test::PageBuf;
using engine_test::stop_at;

namespace {

// A zone of 2048 sectors of 512 bytes is 1 Mb. The disk reports it as 256 pages, so a page here is
// 8 sectors, as ZonedLayouts checks through zone_size and the "zone size 1 Mb" log line.
constexpr u64 zone_sectors = 256 * 8;

using Slots = std::array<uintptr_t, 8>;

// Reads the disk's eight operation pointers as integers in a fixed order, so one EXPECT_EQ
// compares a whole table and a mismatch prints the differing slots. The order must stay the same
// as in the tables below.
Slots slots_of(const stor_disk *d)
{
	return {uintptr_t(d->read), uintptr_t(d->write), uintptr_t(d->is_append_only),
		uintptr_t(d->get_write_ptr), uintptr_t(d->flush), uintptr_t(d->finish),
		uintptr_t(d->erase), uintptr_t(d->close)};
}

template <class... F>
Slots slots(F... f)
{
	// Each function is converted in argument order: read, write, is_append_only, get_write_ptr,
	// flush, finish, erase, close.
	return {uintptr_t(f)...};
}

// Read-only regular file: writes go to blk_disk_fail_write, which RegularFile expects to return
// -RUK_ERR_ROFS, while flush, finish and erase do nothing.
const Slots read_only_slots = slots(blk_disk_read, blk_disk_fail_write, blk_disk_plain_is_append_only,
				    blk_disk_plain_get_write_ptr, blk_disk_nop_flush, blk_disk_nop_flush,
				    blk_disk_nop_erase, blk_disk_close);
// A writable regular file maps both flush and finish to blk_disk_flush, which is why RegularFile
// counts two syncs for one flush plus one finish.
const Slots file_slots = slots(blk_disk_read, blk_disk_write, blk_disk_plain_is_append_only,
			       blk_disk_plain_get_write_ptr, blk_disk_flush, blk_disk_flush,
			       blk_disk_nop_erase, blk_disk_close);
const Slots zoned_slots = slots(blk_disk_read, blk_disk_write, blk_disk_zoned_is_append_only,
				blk_disk_zoned_get_write_ptr, blk_disk_flush, blk_disk_zoned_finish,
				blk_disk_zoned_erase, blk_disk_close);
// A read-only zoned drive keeps the zoned is_append_only and get_write_ptr so zone layout stays
// queryable, but it loses write, flush, finish and erase.
const Slots zoned_ro_slots = slots(blk_disk_read, blk_disk_fail_write, blk_disk_zoned_is_append_only,
				   blk_disk_zoned_get_write_ptr, blk_disk_nop_flush, blk_disk_nop_flush,
				   blk_disk_nop_erase, blk_disk_close);

// Live blocks allocated by the block disk's source (every call site).
s64 blk_live_blocks()
{
	s64 n = 0;
	for (int line = 1; line < 1000; line++) {
		std::string tag = "blk_disk.cpp:" + std::to_string(line);
		if (ruk_alloc_site *s = ruk_alloc_site_find(tag.c_str()))
			n += ruk_alloc_site_live_blocks(s);
	}
	return n;
}

// Counts syncs of real files by wrapping the default table.
std::atomic<int> g_syncs{0};
// The table is built once by an immediately invoked lambda: a copy of the defaults whose file_sync
// bumps g_syncs before forwarding. g_syncs is a global because the inner lambda captures nothing.
const blk_sys_ops counting_ops = [] {
	blk_sys_ops o = blk_default_sys_ops;
	o.file_sync = [](ruk_co_file *f) {
		g_syncs++;
		return blk_default_sys_ops.file_sync(f);
	};
	return o;
}();

struct DiskCloser {
	// Closes through the disk's own close slot, so DiskPtr works for whichever operation table the
	// disk was given.
	void operator()(stor_disk *d) const { d->close(d); }
};
using DiskPtr = std::unique_ptr<stor_disk, DiskCloser>;

class BlkDisk : public engine_test::CoFixture {
protected:
	void SetUp() override
	{
		CoFixture::SetUp();
		// The log goes to a file in the test directory so tests can search it. TearDown drops it
		// before the base teardown, in the reverse order of SetUp.
		log_ = std::make_unique<LogCapture>(dir_.file("log"));
	}
	void TearDown() override
	{
		log_.reset();
		CoFixture::TearDown();
	}

	// The null argument is the asynchronous-I/O context (AsyncContext passes a real one). `out` is
	// set only on success, so a failed open leaves it as it was.
	int open(const std::string &path, bool ro, DiskPtr *out)
	{
		stor_disk *d = nullptr;
		int rc = blk_disk_create(path.c_str(), nullptr, ro, &d);
		if (rc == 0)
			out->reset(d);
		return rc;
	}
	DiskPtr must_open(const std::string &path, bool ro = false)
	{
		DiskPtr d;
		// On failure the captured log is printed to explain why, and an empty pointer is returned,
		// so callers follow with ASSERT_TRUE.
		EXPECT_EQ(open(path, ro, &d), 0) << log_->text();
		return d;
	}

	// `first` is a page number, and the iovecs are taken by value so callers can pass brace lists.
	static int rw(stor_disk *d, bool write, u64 first, std::vector<iovec> vecs)
	{
		return write ? d->write(d, first, int(vecs.size()), vecs.data())
			     : d->read(d, first, int(vecs.size()), vecs.data());
	}

	fake_zoned::TempDir dir_;
	std::unique_ptr<LogCapture> log_;
};

// --- regular files ---

TEST_F(BlkDisk, RegularFile)
{
	const std::string path = dir_.file("disk.img");
	// 16 pages plus 100 bytes: the size comes out as 16 pages with the trailing partial page
	// ignored, and the log rounds this small size down to 0 Mb.
	fake_zoned::make_sparse(path, 16 * page + 100);
	// The previous table is kept and restored before the final leak check.
	const blk_sys_ops *prev = blk_set_sys_ops(&counting_ops);

	DiskPtr d = must_open(path);
	ASSERT_TRUE(d);
	EXPECT_EQ(slots_of(d.get()), file_slots);
	EXPECT_EQ(d->size, 16u);
	EXPECT_EQ(d->zone_size, 0u);
	EXPECT_EQ(d->append_only, 1);
	EXPECT_TRUE(log_->has("disk.img': disk size 0 Mb, write cache present"));

	// Three iovecs out, two back, across the same five pages.
	PageBuf out(5), in(5);
	engine_test::fill_pattern(out.data(), out.size(), 7);
	// Pages 3 to 7 are written as 1+3+1 pages and read back as 2+3. The differing splits show that
	// iovec boundaries do not affect where data lands.
	ASSERT_EQ(rw(d.get(), true, 3, {out.vec(0, 1), out.vec(1, 3), out.vec(4, 1)}), 0);
	ASSERT_EQ(rw(d.get(), false, 3, {in.vec(0, 2), in.vec(2, 3)}), 0);
	EXPECT_EQ(in.bytes(), out.bytes());

	// flush and finish each sync once through counting_ops. On a regular file erase succeeds
	// without effect and no write pointer exists.
	int syncs = g_syncs;
	EXPECT_EQ(d->flush(d.get(), 0, 1), 0);
	EXPECT_EQ(d->finish(d.get(), 0, 1), 0);
	EXPECT_EQ(g_syncs, syncs + 2);
	EXPECT_EQ(d->erase(d.get(), 0, 16), 0);
	u32 wp = 99;
	EXPECT_EQ(d->get_write_ptr(d.get(), 0, &wp), -RUK_ERR_NOTSUP);
	// Per-page is_append_only is false even though the disk-level append_only flag above is 1.
	EXPECT_FALSE(d->is_append_only(d.get(), 0));

	// Shrunk behind the disk's back: the read comes back short.
	ASSERT_EQ(truncate(path.c_str(), 8 * page), 0);
	EXPECT_EQ(rw(d.get(), false, 6, {in.vec(0, 4)}), -RUK_ERR_IO);
	EXPECT_TRUE(log_->has("disk.img': incomplete read"));
	d.reset();

	DiskPtr ro = must_open(path, true);
	ASSERT_TRUE(ro);
	EXPECT_EQ(slots_of(ro.get()), read_only_slots);
	EXPECT_EQ(rw(ro.get(), true, 0, {out.vec(0, 1)}), -RUK_ERR_ROFS);
	ro.reset();
	blk_set_sys_ops(prev);
	EXPECT_EQ(blk_live_blocks(), 0);
}

TEST_F(BlkDisk, FileLocks)
{
	const std::string path = dir_.file("disk.img");
	fake_zoned::make_sparse(path, 16 * page);
	struct Case {
		bool first_ro, second_ro;
		int second_rc;
	};
	// Two read-only opens share the file. Any pairing with a writable open refuses the second with
	// -RUK_ERR_BUSY. Each iteration closes both disks at scope end, so the next case starts
	// unlocked.
	const Case cases[] = {
		{true, true, 0},
		{true, false, -RUK_ERR_BUSY},
		{false, true, -RUK_ERR_BUSY},
		{false, false, -RUK_ERR_BUSY},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.first_ro << c.second_ro);
		DiskPtr a = must_open(path, c.first_ro), b;
		EXPECT_EQ(open(path, c.second_ro, &b), c.second_rc);
		if (c.second_rc) {
			EXPECT_TRUE(log_->has("disk.img': file lock failed"));
		}
	}
	EXPECT_EQ(blk_live_blocks(), 0);
}

TEST_F(BlkDisk, OpenFailures)
{
	DiskPtr d;
	// A missing path fails at stat with NOTFOUND. The empty name gives a path that the disk
	// rejects as not a block device.
	EXPECT_EQ(open(dir_.file("missing"), false, &d), -RUK_ERR_NOTFOUND);
	EXPECT_TRUE(log_->has("missing': stat failed"));
	EXPECT_EQ(open(dir_.file(""), false, &d), -RUK_ERR_NOTSUP);
	EXPECT_TRUE(log_->has("': not a block device"));
	EXPECT_EQ(blk_live_blocks(), 0);
}

TEST_F(BlkDisk, FileMisuseStops)
{
	// The threadsafe style re-runs the test in a fresh process for each death assertion instead of
	// forking the current one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const std::string path = dir_.file("disk.img");
	fake_zoned::make_sparse(path, 16 * page);
	DiskPtr d = must_open(path);
	ASSERT_TRUE(d);
	PageBuf buf(2);
	// On a 16-page disk, a read of pages 15 and 16 and a write at page 16 both pass the end. They
	// stop the process inside the named function instead of returning an error.
	EXPECT_DEATH(rw(d.get(), false, 15, {buf.vec(0, 2)}), stop_at("blk_disk", "blk_disk_read"));
	EXPECT_DEATH(rw(d.get(), true, 16, {buf.vec(0, 1)}), stop_at("blk_disk", "blk_disk_write"));
}

// --- the fake zoned drive ---

fake_zoned::Config zoned(u32 conventional, u32 zones)
{
	// `zones` counts all zones, and the first `conventional` of them are conventional; zoned(4,
	// 12) gives 12 zones of which 8 are sequential.
	fake_zoned::Config c;
	c.zone_sectors = zone_sectors;
	c.conventional = conventional;
	c.zones = zones;
	return c;
}

// A raw zone record in sectors, sequential-write-required unless a type is given.
blk_zone rec(u64 start, u64 len, u8 type = BLK_ZONE_TYPE_SEQWRITE_REQ)
{
	blk_zone z{};
	z.start = start;
	z.len = len;
	z.type = type;
	return z;
}

// An explicit zone list. `bytes`, when set, gives the device a size that disagrees with the list.
fake_zoned::Config records(std::vector<blk_zone> r, u64 bytes = 0)
{
	fake_zoned::Config c;
	c.records = std::move(r);
	c.bytes = bytes;
	return c;
}

TEST_F(BlkDisk, ZonedLayouts)
{
	fake_zoned::Installed fake;
	struct Good {
		const char *name;
		fake_zoned::Config cfg;
		u64 size, first_seq;
		u32 reports;
		const char *line;
	};
	// first_seq is the conventional count times 256 pages; for example 4 zones give 1024. A
	// 100-zone drive needs two zone-report calls.
	const Good good[] = {
		{"no conventional zone", zoned(0, 8), 8 * 256, 0, 1, "zone size 1 Mb, 0 conventional zones, 8 zones total"},
		{"4 conventional zones", zoned(4, 12), 12 * 256, 4 * 256, 1, "zone size 1 Mb, 4 conventional zones, 12 zones total"},
		{"a single zone", zoned(0, 1), 256, 0, 1, "zone size 1 Mb, 0 conventional zones, 1 zones total"},
		{"two report calls", zoned(4, 100), 100 * 256, 4 * 256, 2, "zone size 1 Mb, 4 conventional zones, 100 zones total"},
	};
	for (const Good &g : good) {
		SCOPED_TRACE(g.name);
		fake_zoned::Device dev(dir_.file("zdev"), dir_.file("zdata"), g.cfg);
		DiskPtr d = must_open(dev.path());
		ASSERT_TRUE(d);
		EXPECT_EQ(slots_of(d.get()), zoned_slots);
		EXPECT_EQ(d->size, g.size);
		EXPECT_EQ(d->zone_size, 256u);
		EXPECT_EQ(d->append_only, 1);
		// The cast reaches the blk_disk behind the stor_disk pointer to read the first page of the
		// first sequential zone.
		EXPECT_EQ(reinterpret_cast<blk_disk *>(d.get())->first_seq_page, g.first_seq);
		EXPECT_EQ(dev.count().report, g.reports);
		EXPECT_TRUE(log_->has(std::string("zdev': ") + g.line));
	}

	const u64 z = zone_sectors;
	const u8 conv = BLK_ZONE_TYPE_CONVENTIONAL;
	struct Bad {
		const char *name;
		fake_zoned::Config cfg;
		int rc;
		const char *line;
	};
	fake_zoned::Config eio = zoned(0, 4);
	eio.report_errno = EIO;
	// Worked cases: the second record starts at 2*2048=4096 where 2048 was expected. A 4096-sector
	// zone follows a 2048 one, or a 1024-sector tail does. A device sized for 4 zones lists only 2
	// records, so the list is incomplete.
	const Bad bad[] = {
		{"zone start gap", records({rec(0, z), rec(2 * z, z)}), -RUK_ERR_NOTSUP, "unexpected zone start (4096 instead of 2048)"},
		{"unequal sizes", records({rec(0, z), rec(z, 2 * z)}), -RUK_ERR_NOTSUP, "drive has zones with different sizes (2048 and 4096)"},
		{"short last zone", records({rec(0, z), rec(z, z), rec(2 * z, z / 2)}), -RUK_ERR_NOTSUP, "drive has zones with different sizes (2048 and 1024)"},
		{"conventional after sequential", records({rec(0, z, conv), rec(z, z), rec(2 * z, z, conv)}), -RUK_ERR_NOTSUP, "drive has multiple regions with conventional zones"},
		{"zone of length 0", records({rec(0, z), rec(z, 0), rec(z, z)}, 2 * z * 512), -RUK_ERR_NOTSUP, "drive reports an empty zone at 2048"},
		{"incomplete list", records({rec(0, z), rec(z, z)}, 4 * z * 512), -RUK_ERR_NOTSUP, "zone list is incomplete"},
		{"report fails", eio, -RUK_ERR_IO, "BLKREPORTZONE failed: "},
	};
	for (const Bad &b : bad) {
		SCOPED_TRACE(b.name);
		fake_zoned::Device dev(dir_.file("zdev"), dir_.file("zdata"), b.cfg);
		DiskPtr d;
		EXPECT_EQ(open(dev.path(), false, &d), b.rc);
		EXPECT_TRUE(log_->has(std::string("zdev': ") + b.line)) << log_->text();
		// Every failed create must close the device it opened and free what it allocated.
		EXPECT_EQ(dev.opens(), 0u);
		EXPECT_EQ(blk_live_blocks(), 0);
	}
}

class BlkZoned : public BlkDisk {
protected:
	void SetUp() override
	{
		BlkDisk::SetUp();
		// 4 conventional zones followed by 12 sequential ones, 256 pages each: pages 0 to 1023 are
		// conventional and the drive has 4096 pages.
		dev_ = std::make_unique<fake_zoned::Device>(dir_.file("zdev"), dir_.file("zdata"),
							    zoned(4, 16));
		disk_ = must_open(dev_->path());
		ASSERT_TRUE(disk_);
	}
	void TearDown() override
	{
		disk_.reset();
		dev_.reset();
		BlkDisk::TearDown();
	}
	int write_at(u64 first, u32 pages, u64 seed = 1)
	{
		PageBuf b(pages);
		engine_test::fill_pattern(b.data(), b.size(), seed);
		return rw(disk_.get(), true, first, {b.vec(0, pages)});
	}
	std::pair<int, u32> wp(u64 first)
	{
		// ~0u shows whether get_write_ptr wrote a value at all, as in the conventional case below.
		u32 v = ~0u;
		int rc = disk_->get_write_ptr(disk_.get(), first, &v);
		return {rc, v};
	}

	fake_zoned::Installed fake_;
	std::unique_ptr<fake_zoned::Device> dev_;
	DiskPtr disk_;
};

TEST_F(BlkZoned, Operations)
{
	stor_disk *d = disk_.get();
	for (u32 z = 0; z < 16; z++)
		EXPECT_EQ(d->is_append_only(d, z * 256), z >= 4) << z;

	using WP = std::pair<int, u32>;
	EXPECT_EQ(wp(0), WP(-RUK_ERR_NOTSUP, ~0u));
	// In zone 4, a 3-page write moves the write pointer to 3, finish moves it to 256 and marks the
	// zone full, and erase resets it to 0.
	EXPECT_EQ(wp(4 * 256), WP(0, 0));
	ASSERT_EQ(write_at(4 * 256, 3), 0);
	EXPECT_EQ(wp(4 * 256), WP(0, 3));
	ASSERT_EQ(d->finish(d, 4 * 256, 256), 0);
	EXPECT_EQ(wp(4 * 256), WP(0, 256));
	EXPECT_EQ(dev_->zone(4).cond, BLK_ZONE_COND_FULL);
	ASSERT_EQ(d->erase(d, 4 * 256, 256), 0);
	EXPECT_EQ(wp(4 * 256), WP(0, 0));
	ASSERT_EQ(write_at(5 * 256, 256), 0);
	EXPECT_EQ(wp(5 * 256), WP(0, 256));

	// Data written at the write pointer read back; erase zeroes them.
	PageBuf out(4), in(4);
	engine_test::fill_pattern(out.data(), out.size(), 3);
	ASSERT_EQ(rw(d, true, 4 * 256, {out.vec(0, 1), out.vec(1, 3)}), 0);
	ASSERT_EQ(rw(d, false, 4 * 256, {in.vec(0, 4)}), 0);
	EXPECT_EQ(in.bytes(), out.bytes());
	ASSERT_EQ(d->erase(d, 4 * 256, 256), 0);
	ASSERT_EQ(rw(d, false, 4 * 256, {in.vec(0, 4)}), 0);
	EXPECT_EQ(in.bytes(), std::vector<u8>(in.size(), 0));

	// The drive's rules: only at the write pointer, never across the end.
	ASSERT_EQ(write_at(6 * 256, 255), 0);
	EXPECT_EQ(write_at(6 * 256 + 100, 1), -RUK_ERR_IO);
	EXPECT_EQ(write_at(6 * 256 + 255, 2), -RUK_ERR_IO);
	EXPECT_TRUE(log_->has("zdev': write failed: "));
	EXPECT_EQ(wp(6 * 256), WP(0, 255));

	// A conventional zone: finish syncs, erase issues nothing; writes anywhere.
	u32 syncs = dev_->count().sync, ioctls = dev_->count().ioctls();
	EXPECT_EQ(d->finish(d, 256, 256), 0);
	EXPECT_EQ(d->erase(d, 256, 256), 0);
	EXPECT_EQ(dev_->count().sync, syncs + 1);
	EXPECT_EQ(dev_->count().ioctls(), ioctls);
	EXPECT_EQ(write_at(300, 7), 0);
	EXPECT_EQ(write_at(100, 7), 0);

	// A report of an unexpected count.
	dev_->force_count = 0;
	EXPECT_EQ(wp(7 * 256).first, -RUK_ERR_IO);
	EXPECT_TRUE(log_->has("zdev': unexpect BLKREPORTZONE result (0)"));
	dev_->force_count = -1;

	// One-shot device errors come back mapped and logged.
	dev_->sync_error = EIO;
	EXPECT_EQ(d->flush(d, 0, 0), -RUK_ERR_IO);
	EXPECT_TRUE(log_->has("zdev': fsync failed: "));
	dev_->read_error = ENOSPC;
	EXPECT_EQ(rw(d, false, 0, {in.vec(0, 1)}), -RUK_ERR_NOSPACE);
	EXPECT_TRUE(log_->has("zdev': read failed: "));
}

TEST_F(BlkZoned, ReadOnlyOpen)
{
	// The writable disk is closed first, since opens of the block device are exclusive. The
	// identify count stays the same, so a read-only zoned open issues no identify.
	disk_.reset();
	const u32 identify = dev_->count().identify;
	DiskPtr ro = must_open(dev_->path(), true);
	ASSERT_TRUE(ro);
	EXPECT_EQ(slots_of(ro.get()), zoned_ro_slots);
	EXPECT_EQ(ro->zone_size, 256u);
	EXPECT_TRUE(ro->is_append_only(ro.get(), 4 * 256));
	PageBuf b(1);
	EXPECT_EQ(rw(ro.get(), true, 4 * 256, {b.vec(0, 1)}), -RUK_ERR_ROFS);
	EXPECT_EQ(dev_->count().identify, identify);
}

// The same data path on an asynchronous-I/O context, when the kernel has one.
TEST_F(BlkZoned, AsyncContext)
{
	disk_.reset();
	ruk_co_aio_ctx *ctx = nullptr;
	// An 8-entry context; the test is skipped where the kernel refuses one.
	if (ruk_co_aio_ctx_alloc(8, &ctx) < 0)
		GTEST_SKIP() << "no kernel asynchronous I/O";
	stor_disk *d = nullptr;
	ASSERT_EQ(blk_disk_create(dev_->path().c_str(), ctx, false, &d), 0);
	PageBuf out(8), in(8);
	engine_test::fill_pattern(out.data(), out.size(), 11);
	// Zone 8 takes 8 pages in two iovecs. A write at page 2 of that zone misses the write pointer
	// and fails, and the pointer ends at 8.
	EXPECT_EQ(rw(d, true, 8 * 256, {out.vec(0, 3), out.vec(3, 5)}), 0);
	EXPECT_EQ(rw(d, true, 8 * 256 + 2, {out.vec(0, 1)}), -RUK_ERR_IO);
	EXPECT_EQ(rw(d, false, 8 * 256, {in.vec(0, 8)}), 0);
	EXPECT_EQ(in.bytes(), out.bytes());
	u32 wp = 0;
	EXPECT_EQ(d->get_write_ptr(d, 8 * 256, &wp), 0);
	EXPECT_EQ(wp, 8u);
	// The disk is a raw pointer here, so it is closed by hand before the context it uses is freed.
	d->close(d);
	ruk_co_aio_ctx_free(ctx);
}

TEST_F(BlkZoned, MisuseStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	stor_disk *d = disk_.get();
	struct Case {
		const char *name, *func;
		std::function<void()> call;
	};
	u32 v;
	// 512 pages span two zones, 16*256 is one past the last zone, and the other cases start inside
	// a zone. Each must stop in the named function.
	const Case cases[] = {
		{"finish of two zones", "blk_disk_zoned_finish", [&] { d->finish(d, 4 * 256, 512); }},
		{"erase of two zones", "blk_disk_zoned_erase", [&] { d->erase(d, 4 * 256, 512); }},
		{"finish off a zone start", "blk_disk_zoned_finish", [&] { d->finish(d, 4 * 256 + 1, 256); }},
		{"erase off a zone start", "blk_disk_zoned_erase", [&] { d->erase(d, 1, 256); }},
		{"get_write_ptr off a zone start", "blk_disk_zoned_get_write_ptr", [&] { d->get_write_ptr(d, 1000, &v); }},
		{"get_write_ptr past the end", "blk_disk_zoned_get_write_ptr", [&] { d->get_write_ptr(d, 16 * 256, &v); }},
		{"is_append_only off a zone start", "blk_disk_zoned_is_append_only", [&] { d->is_append_only(d, 5); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_DEATH(c.call(), stop_at("blk_disk", c.func));
	}
}

// --- a plain block device: the fake answering ENOTTY to zone reports ---

TEST_F(BlkDisk, PlainBlockDevice)
{
	fake_zoned::Installed fake;
	struct Case {
		const char *name;
		int identify;
		bool cache;
	};
	// A failed identify (-1) is treated like a set cache bit: both give blk_disk_flush and an
	// append_only flag of 1.
	const Case cases[] = {
		{"identify fails", -1, true},
		{"cache bit set", 1, true},
		{"cache bit clear", 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fake_zoned::Config cfg = zoned(0, 64);
		cfg.report_errno = ENOTTY;
		cfg.identify = c.identify;
		fake_zoned::Device dev(dir_.file("bdev"), dir_.file("bdata"), cfg);
		DiskPtr d = must_open(dev.path());
		ASSERT_TRUE(d);
		auto flush = c.cache ? blk_disk_flush : blk_disk_nop_flush;
		EXPECT_EQ(slots_of(d.get()), slots(blk_disk_read, blk_disk_write, blk_disk_plain_is_append_only,
						   blk_disk_plain_get_write_ptr, flush, flush,
						   blk_disk_ssd_erase, blk_disk_close));
		EXPECT_EQ(d->append_only, c.cache);
		EXPECT_EQ(d->zone_size, 0u);
		// 64 zones of 256 pages are logged as 64 Mb even though zone reports fail with ENOTTY.
		// Identify runs exactly once per open.
		EXPECT_EQ(d->size, 64u * 256);
		EXPECT_EQ(dev.count().identify, 1u);
		EXPECT_TRUE(log_->has(std::string("bdev': disk size 64 Mb, write cache ") +
				      (c.cache ? "present" : "absent")));
	}
}

TEST_F(BlkDisk, Discard)
{
	fake_zoned::Installed fake;
	fake_zoned::Config cfg = zoned(0, 16);
	cfg.report_errno = ENOTTY;
	{
		fake_zoned::Device dev(dir_.file("bdev"), dir_.file("bdata"), cfg);
		DiskPtr d = must_open(dev.path());
		ASSERT_TRUE(d);
		PageBuf b(16);
		memset(b.data(), 'x', b.size());
		// A discard over pages 32 to 47 must read back as zeros.
		ASSERT_EQ(rw(d.get(), true, 32, {b.vec(0, 16)}), 0);
		ASSERT_EQ(d->erase(d.get(), 32, 16), 0);
		ASSERT_EQ(rw(d.get(), false, 32, {b.vec(0, 16)}), 0);
		EXPECT_EQ(b.bytes(), std::vector<u8>(b.size(), 0));
	}
	cfg.discard_errno = EOPNOTSUPP;
	{
		fake_zoned::Device dev(dir_.file("bdev"), dir_.file("bdata"), cfg);
		DiskPtr d = must_open(dev.path());
		ASSERT_TRUE(d);
		// With EOPNOTSUPP, the first erase reports success and swaps the slot to
		// blk_disk_nop_erase, so the second never reaches the device and only one discard is
		// counted.
		EXPECT_EQ(d->erase(d.get(), 0, 16), 0);
		EXPECT_EQ(d->erase(d.get(), 16, 16), 0);
		EXPECT_EQ(dev.count().discard, 1u);
		EXPECT_EQ(uintptr_t(d->erase), uintptr_t(blk_disk_nop_erase));
	}
	cfg.discard_errno = EIO;
	{
		fake_zoned::Device dev(dir_.file("bdev"), dir_.file("bdata"), cfg);
		DiskPtr d = must_open(dev.path());
		ASSERT_TRUE(d);
		// Unlike EOPNOTSUPP, EIO keeps the slot: each erase retries the discard, fails and is
		// logged, giving two discards.
		EXPECT_EQ(d->erase(d.get(), 0, 16), -RUK_ERR_IO);
		EXPECT_EQ(d->erase(d.get(), 0, 16), -RUK_ERR_IO);
		EXPECT_EQ(dev.count().discard, 2u);
		EXPECT_TRUE(log_->has("bdev': BLKDISCARD failed: "));
	}
}

TEST_F(BlkDisk, ExclusiveBlockDeviceOpen)
{
	fake_zoned::Installed fake;
	fake_zoned::Device dev(dir_.file("zdev"), dir_.file("zdata"), zoned(4, 8));
	DiskPtr a = must_open(dev.path()), b;
	// A second writable open of the same device fails with the mapped EBUSY while the first is
	// open, and succeeds once it is closed.
	EXPECT_EQ(open(dev.path(), false, &b), -ruk_errno_to_err(EBUSY));
	EXPECT_TRUE(log_->has("zdev': block device open failed: "));
	a.reset();
	EXPECT_EQ(open(dev.path(), false, &b), 0);
	b.reset();
	EXPECT_EQ(dev.opens(), 0u);
	EXPECT_EQ(blk_live_blocks(), 0);
}

} // namespace

namespace {

// A real loop device over a file of the test's directory. Setting one up
// changes the machine's state (it is detached at the end), so the test runs
// only as root with loop devices, and not with RUK_TEST_LOOP=0.
TEST_F(BlkDisk, LoopDevice)
{
	const char *on = getenv("RUK_TEST_LOOP");
	// The test is skipped unless running as root with /dev/loop-control present and RUK_TEST_LOOP
	// not set to 0.
	if ((on && strcmp(on, "0") == 0) || geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
		GTEST_SKIP() << "needs root and loop devices (RUK_TEST_LOOP=0 turns it off)";
	// losetup gets an absolute path. 64 MiB of file appear as 16384 pages below.
	const std::string file = std::filesystem::absolute(dir_.file("loop.img")).string();
	fake_zoned::make_sparse(file, 64 << 20);
	std::string dev;
	if (FILE *p = popen(("losetup --find --show " + file).c_str(), "r")) {
		char line[256] = "";
		// The device name is the first line of losetup's output, with its newline stripped.
		if (fgets(line, sizeof(line), p))
			dev = std::string(line, strcspn(line, "\n"));
		pclose(p);
	}
	if (dev.empty())
		GTEST_SKIP() << "no loop device could be set up";
	// The destructor detaches on every exit, including failed ASSERTs. Because `d` is declared
	// later, the disk is closed before the detach runs.
	struct Detach {
		std::string dev;
		~Detach() { [[maybe_unused]] int rc = system(("losetup -d " + dev).c_str()); }
	} detach{dev};

	DiskPtr d = must_open(dev);
	ASSERT_TRUE(d);
	EXPECT_EQ(d->size, 16384u);
	// A loop device is not zoned, so erase goes through blk_disk_ssd_erase and discards to zeros.
	EXPECT_EQ(uintptr_t(d->erase), uintptr_t(blk_disk_ssd_erase));
	PageBuf b(16);
	memset(b.data(), 'x', b.size());
	ASSERT_EQ(rw(d.get(), true, 32, {b.vec(0, 16)}), 0);
	ASSERT_EQ(d->flush(d.get(), 0, 0), 0);
	ASSERT_EQ(d->erase(d.get(), 32, 16), 0);
	ASSERT_EQ(rw(d.get(), false, 32, {b.vec(0, 16)}), 0);
	EXPECT_EQ(b.bytes(), std::vector<u8>(b.size(), 0));

	DiskPtr second;
	// A second open of the device is refused while the first holds it.
	EXPECT_LT(open(dev, false, &second), 0);
	EXPECT_TRUE(log_->has("': block device open failed: "));
}

} // namespace
