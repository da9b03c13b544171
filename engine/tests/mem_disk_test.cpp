// The memory disk, unaligned writes and page buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine_test.h"
#include "stor_eng.h"

using engine_test::page;
using engine_test::PageBuf;
using engine_test::stop_at;

namespace {

constexpr u32 zone_pages = 128;
constexpr u32 zones = 8;

// The memory disk next to a model of its write pointers and of the seed of
// the pattern each page was last written with (0: never written).
class ModelDisk {
public:
	ModelDisk(u64 pages, u32 zone, bool append_only)
		: wp_(append_only ? pages / zone : 0, zone), seeds_(pages, 0)
	{
		// The model's pointers start at the zone size, so every zone of a new append-only disk
		// counts as full. A plain disk keeps no model pointers at all. Every page starts with seed
		// 0, which means never written.
		mem_disk_create(&disk_, pages, zone, append_only);
	}
	// The model owns the disk and closes it exactly once, when it goes out of scope.
	~ModelDisk() { disk_.close(&disk_); }

	// Gives the disk's function table, so d->erase(d.get(), ...) calls through the table with the
	// disk itself as first argument.
	stor_disk *operator->() { return &disk_; }
	stor_disk *get() { return &disk_; }

	// Only for append-only disks: on a plain disk the model has no pointer entries.
	u32 model_wp(u32 zone) const { return wp_[zone]; }
	void set_model_wp(u32 zone, u32 wp) { wp_[zone] = wp; }

	// Writes `pages` pages at `first` as iovecs of 1, 2, 1, 2, ... pages.
	void write(u64 first, u32 pages)
	{
		PageBuf buf(pages);
		std::vector<iovec> vecs;
		for (u32 i = 0; i < pages; i++) {
			// Each page gets a fresh generation, starting at 1, so 0 stays free for never written.
			// Writing a page again, as PlainDisk does, changes the pattern it must read back.
			seeds_[first + i] = ++generation_;
			engine_test::fill_pattern(buf.page_at(i), page, generation_);
		}
		// Splits the write into iovecs of 1, 2, 1, 2, ... pages, the last one cut to what is left.
		// For 8 pages that gives 1, 2, 1, 2, 1, 1, so both single-page and multi-page vectors
		// reach the disk in one call.
		for (u32 i = 0, n; i < pages; i += n) {
			n = std::min<u32>(vecs.size() % 2 + 1, pages - i);
			vecs.push_back(buf.vec(i, n));
		}
		// An ASSERT here ends only this helper; the caller's loop still sees the recorded fatal
		// failure.
		ASSERT_EQ(disk_.write(&disk_, first, int(vecs.size()), vecs.data()), 0);
	}

	// Reads and checks pages against the model, as one iovec per page.
	void check_read(u64 first, u32 pages)
	{
		PageBuf buf(pages);
		std::vector<iovec> vecs;
		// One iovec per page, so the read must scatter into many vectors whatever the write's
		// layout was.
		for (u32 i = 0; i < pages; i++)
			vecs.push_back(buf.vec(i, 1));
		ASSERT_EQ(disk_.read(&disk_, first, int(vecs.size()), vecs.data()), 0);
		std::vector<u8> want(page);
		for (u32 i = 0; i < pages; i++) {
			// A page never written through the model must read as 0xFF: a new zone, a finished
			// zone past its data, or an untouched page of the plain disk. Erase leaves seeds
			// alone, so data an erase keeps is still expected.
			if (seeds_[first + i])
				engine_test::fill_pattern(want.data(), page, seeds_[first + i]);
			else
				memset(want.data(), 0xFF, page);
			ASSERT_EQ(memcmp(buf.page_at(i), want.data(), page), 0) << "page " << first + i;
		}
	}

private:
	stor_disk disk_;
	std::vector<u32> wp_;
	std::vector<u64> seeds_;
	u64 generation_ = 0;
};

enum class Op { Erase, Write, Finish, Read };

struct Step {
	Op op;
	u32 zone;
	u32 pages; // Write: pages at the write pointer; Read: pages from the zone start
	// The model's pointer that the step must leave in its zone; the loop also compares the disk's
	// pointers with the model.
	u32 want_wp;
};

} // namespace

TEST(EngineMemDisk, WritePointerLifeCycle)
{
	ModelDisk d(u64(zones) * zone_pages, zone_pages, true);
	EXPECT_EQ(d->size, u64(zones) * zone_pages);
	EXPECT_EQ(d->zone_size, zone_pages);
	EXPECT_EQ(d->append_only, 1);

	// Each step runs against the zone's start. A Write goes at the model's pointer and moves it by
	// its page count. Finish sets the pointer to the zone size and Erase sets it to 0. Reads of
	// two zones check that a read may cross a zone end when the first zone is full.
	const Step steps[] = {
		{Op::Read, 0, 4, zone_pages}, // a new zone is full and reads 0xFF
		{Op::Erase, 2, 0, 0},
		{Op::Write, 2, 1, 1},
		{Op::Write, 2, 7, 8},
		{Op::Read, 2, 8, 8},
		{Op::Write, 2, zone_pages - 8, zone_pages}, // filling the zone
		{Op::Read, 1, zone_pages * 2, zone_pages}, // from a full zone into another
		{Op::Erase, 3, 0, 0},
		{Op::Write, 3, 10, 10},
		{Op::Finish, 3, 0, zone_pages},
		{Op::Read, 3, zone_pages, zone_pages}, // finished: unwritten pages read as they were
		{Op::Erase, zones - 1, 0, 0},
		{Op::Write, zones - 1, zone_pages, zone_pages},
		{Op::Read, zones - 1, zone_pages, zone_pages}, // ends exactly at the disk's end
		{Op::Read, zones - 2, zone_pages * 2, zone_pages},
		{Op::Erase, 2, 0, 0},
		{Op::Write, 2, 3, 3},
		{Op::Read, 1, zone_pages + 3, zone_pages}, // ends inside a zone at its write pointer
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(testing::Message() << "op " << int(s.op) << " zone " << s.zone);
		const u64 start = u64(s.zone) * zone_pages;
		switch (s.op) {
		case Op::Erase:
			ASSERT_EQ(d->erase(d.get(), start, zone_pages), 0);
			d.set_model_wp(s.zone, 0);
			break;
		case Op::Finish:
			ASSERT_EQ(d->finish(d.get(), start, zone_pages), 0);
			d.set_model_wp(s.zone, zone_pages);
			break;
		case Op::Write:
			// The write lands at the model's pointer, so a disk whose pointer disagrees with the
			// model stops in mem_write.
			d.write(start + d.model_wp(s.zone), s.pages);
			d.set_model_wp(s.zone, d.model_wp(s.zone) + s.pages);
			break;
		case Op::Read:
			d.check_read(start, s.pages);
			break;
		}
		ASSERT_EQ(d.model_wp(s.zone), s.want_wp);
		// After every step every zone is checked, not just the one touched: its pointer equals the
		// model, it reports append-only, and a flush of the whole zone succeeds.
		for (u32 z = 0; z < zones; z++) {
			u32 wp = ~0u;
			ASSERT_EQ(d->get_write_ptr(d.get(), u64(z) * zone_pages, &wp), 0);
			ASSERT_EQ(wp, d.model_wp(z)) << "zone " << z;
			ASSERT_TRUE(d->is_append_only(d.get(), u64(z) * zone_pages));
			ASSERT_EQ(d->flush(d.get(), u64(z) * zone_pages, zone_pages), 0);
		}
	}
}

TEST(EngineMemDisk, PlainDisk)
{
	ModelDisk d(64, 16, false);
	EXPECT_EQ(d->zone_size, 16u); // stored as given
	EXPECT_EQ(d->append_only, 0);
	EXPECT_FALSE(d->is_append_only(d.get(), 0));
	EXPECT_FALSE(d->is_append_only(d.get(), 5));
	u32 wp = 7;
	// Asking a plain disk for a write pointer fails with -RUK_ERR_NOTSUP and leaves the output as
	// it was.
	EXPECT_EQ(d->get_write_ptr(d.get(), 0, &wp), -RUK_ERR_NOTSUP);
	EXPECT_EQ(wp, 7u);

	d.write(10, 20); // across zones, anywhere
	d.write(12, 3);	 // over written pages
	d.write(63, 1);	 // the last page
	// Pages 0–9 and 30–62 were never written and read 0xFF; pages 12–14 carry the second write's
	// patterns.
	d.check_read(0, 64);
	EXPECT_EQ(d->flush(d.get(), 3, 61), 0);
	EXPECT_EQ(d->finish(d.get(), 3, 5), 0);
	EXPECT_EQ(d->erase(d.get(), 0, 64), 0);
	d.check_read(0, 64); // erase leaves the data
}

namespace {

// func is the function that must appear in the stop message; stop_at builds the pattern from it
// and "mem_disk".
struct Misuse {
	const char *name;
	bool append_only;
	const char *func;
	std::function<void(stor_disk *)> call;
};

// A single iovec of len bytes from a static 40-page buffer, large enough for every case's length.
// Results are ignored because each call is expected to stop the process.
void rw(stor_disk *d, bool write, u64 first, size_t len)
{
	static PageBuf buf(40);
	iovec v = {buf.data(), len};
	if (write)
		d->write(d, first, 1, &v);
	else
		d->read(d, first, 1, &v);
}

} // namespace

// Disk of 4 zones of 16 pages: zone 0 full, zone 1 written up to 4, zone 2
// empty, zone 3 full; the plain disk has 64 pages.
TEST(EngineMemDisk, MisuseStops)
{
	// The threadsafe style runs each death check in a freshly started copy of the test binary.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const Misuse cases[] = {
		{"write not at the write pointer", true, "mem_write", [](stor_disk *d) { rw(d, true, 18, page); }},
		{"write into a full zone", true, "mem_write", [](stor_disk *d) { rw(d, true, 3, page); }},
		{"write across the zone end", true, "mem_write", [](stor_disk *d) { rw(d, true, 20, 13 * page); }},
		{"read one page past the write pointer", true, "mem_read", [](stor_disk *d) { rw(d, false, 20, page); }},
		{"read into a zone not full", true, "mem_read", [](stor_disk *d) { rw(d, false, 18, 16 * page); }},
		{"read of an empty zone", true, "mem_read", [](stor_disk *d) { rw(d, false, 32, page); }},
		{"is_append_only off a zone start", true, "mem_is_append_only", [](stor_disk *d) { d->is_append_only(d, 1); }},
		{"get_write_ptr off a zone start", true, "mem_get_write_ptr", [](stor_disk *d) { u32 wp; d->get_write_ptr(d, 17, &wp); }},
		{"flush off a zone start", true, "mem_flush", [](stor_disk *d) { d->flush(d, 1, 16); }},
		{"finish off a zone start", true, "mem_finish", [](stor_disk *d) { d->finish(d, 1, 16); }},
		{"erase off a zone start", true, "mem_erase", [](stor_disk *d) { d->erase(d, 1, 16); }},
		{"flush of part of a zone", true, "mem_flush", [](stor_disk *d) { d->flush(d, 0, 8); }},
		{"finish of two zones", true, "mem_finish", [](stor_disk *d) { d->finish(d, 0, 32); }},
		{"erase of part of a zone", true, "mem_erase", [](stor_disk *d) { d->erase(d, 16, 15); }},
		{"write of an empty iovec", true, "mem_write", [](stor_disk *d) { rw(d, true, 20, 0); }},
		{"read of an empty iovec", false, "mem_read", [](stor_disk *d) { rw(d, false, 0, 0); }},
		{"read of a partial page", false, "mem_read", [](stor_disk *d) { rw(d, false, 0, 100); }},
		{"write of a partial page", false, "mem_write", [](stor_disk *d) { rw(d, true, 0, page + 512); }},
		{"read past the disk end", true, "mem_read", [](stor_disk *d) { rw(d, false, 63, 2 * page); }},
		{"read starting at the disk end", false, "mem_read", [](stor_disk *d) { rw(d, false, 64, page); }},
		{"write past the disk end", false, "mem_write", [](stor_disk *d) { rw(d, true, 60, 5 * page); }},
		{"write at the disk end", false, "mem_write", [](stor_disk *d) { rw(d, true, 64, page); }},
		{"get_write_ptr past the disk end", true, "mem_get_write_ptr", [](stor_disk *d) { u32 wp; d->get_write_ptr(d, 64, &wp); }},
		{"flush past the disk end", false, "mem_flush", [](stor_disk *d) { d->flush(d, 60, 5); }},
		{"append-only create, pages not whole zones", false, "mem_disk_create", [](stor_disk *) { stor_disk x; mem_disk_create(&x, 100, 16, true); }},
		{"append-only create, zone size 0", false, "mem_disk_create", [](stor_disk *) { stor_disk x; mem_disk_create(&x, 100, 0, true); }},
	};
	for (const Misuse &c : cases) {
		SCOPED_TRACE(c.name);
		stor_disk d;
		// The setup gives the layout described above the test. Zone 0 and zone 3 stay full as new
		// zones are. Zone 1 is erased and gets 4 pages, so its pointer is page 20. Zone 2 is
		// erased and stays empty. So page 18 is behind the pointer and page 20 is the first
		// unwritten page.
		mem_disk_create(&d, 64, 16, c.append_only);
		if (c.append_only) {
			ASSERT_EQ(d.erase(&d, 16, 16), 0);
			rw(&d, true, 16, 4 * page);
			ASSERT_EQ(d.erase(&d, 32, 16), 0);
		}
		// The disk is created in the parent and closed there after each check.
		EXPECT_DEATH(c.call(&d), stop_at("mem_disk", c.func));
		d.close(&d);
	}
}

TEST(EngineMemDisk, CloseZeroesTheObject)
{
	for (bool append_only : {false, true}) {
		stor_disk d;
		// Filling the object with 0xA5 first makes any byte that create sets and close leaves
		// alone show up as non-zero.
		memset(static_cast<void *>(&d), 0xA5, sizeof(d));
		mem_disk_create(&d, 32, 8, append_only);
		d.close(&d);
		std::vector<u8> zero(sizeof(d), 0);
		EXPECT_EQ(memcmp(&d, zero.data(), sizeof(d)), 0) << "append_only " << append_only;
	}
}

namespace {

// A disk that records every write and answers with a set result.
struct RecordingDisk {
	// One recorded write: its first page, the caller's iovecs and a copy of their bytes.
	struct Write {
		u64 page;
		std::vector<iovec> vecs;
		std::vector<u8> bytes;
	};

	stor_disk disk{};
	int result = 0;
	std::vector<Write> writes;

	RecordingDisk() { disk.write = record; }

	// The cast relies on disk being the first member, so the disk's address is the RecordingDisk's
	// address.
	static int record(stor_disk *d, u64 page, int nvec, struct iovec *vec)
	{
		auto *self = reinterpret_cast<RecordingDisk *>(d);
		// The iovecs keep the caller's base pointers, so the test can check whether buffers were
		// passed through unchanged. The bytes are copied at call time.
		Write w{page, {vec, vec + nvec}, {}};
		for (const iovec &v : w.vecs) {
			auto *p = static_cast<const u8 *>(v.iov_base);
			w.bytes.insert(w.bytes.end(), p, p + v.iov_len);
		}
		self->writes.push_back(std::move(w));
		// Every write returns the preset result, so callers can be checked for passing errors
		// through.
		return self->result;
	}
};

} // namespace

TEST(EngineMemDisk, WriteUnaligned)
{
	PageBuf aligned(6);
	std::vector<u8> unaligned(2 * page + 1);
	engine_test::fill_pattern(aligned.data(), aligned.size(), 1);
	engine_test::fill_pattern(unaligned.data(), unaligned.size(), 2);
	// The pointer moves on by one byte only when the buffer happens to be page-aligned, so odd is
	// never page-aligned. The vector's extra byte keeps the two-page window inside it.
	u8 *odd = unaligned.data() + (reinterpret_cast<uintptr_t>(unaligned.data()) % page == 0);
	ASSERT_NE(reinterpret_cast<uintptr_t>(odd) % page, 0u);

	// Both success and an I/O error must come back from stor_write_unaligned unchanged.
	for (int result : {0, -RUK_ERR_IO}) {
		RecordingDisk fake;
		fake.result = result;

		// When every iovec is page-aligned, the write reaches the disk as one call with the
		// caller's own three vectors.
		iovec all_aligned[] = {aligned.vec(0, 1), aligned.vec(1, 3), aligned.vec(4, 2)};
		EXPECT_EQ(stor_write_unaligned(&fake.disk, 77, 3, all_aligned), result);
		ASSERT_EQ(fake.writes.size(), 1u);
		EXPECT_EQ(fake.writes[0].page, 77u);
		ASSERT_EQ(fake.writes[0].vecs.size(), 3u);
		for (int i = 0; i < 3; i++) {
			EXPECT_EQ(fake.writes[0].vecs[i].iov_base, all_aligned[i].iov_base);
			EXPECT_EQ(fake.writes[0].vecs[i].iov_len, all_aligned[i].iov_len);
		}

		// A single unaligned vector turns the whole write into one page-aligned buffer of 1 + 2 +
		// 3 = 6 pages. Its bytes must equal the three vectors joined in order.
		iovec mixed[] = {aligned.vec(0, 1), {odd, 2 * page}, aligned.vec(3, 3)};
		EXPECT_EQ(stor_write_unaligned(&fake.disk, 99, 3, mixed), result);
		ASSERT_EQ(fake.writes.size(), 2u);
		const auto &w = fake.writes[1];
		EXPECT_EQ(w.page, 99u);
		ASSERT_EQ(w.vecs.size(), 1u);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(w.vecs[0].iov_base) % page, 0u);
		EXPECT_EQ(w.vecs[0].iov_len, 6 * page);
		std::vector<u8> want;
		for (const iovec &v : mixed)
			want.insert(want.end(), static_cast<u8 *>(v.iov_base),
				    static_cast<u8 *>(v.iov_base) + v.iov_len);
		EXPECT_EQ(w.bytes, want);
	}
}

TEST(EngineMemDisk, WriteUnalignedOnTheMemoryDisk)
{
	ModelDisk d(32, 16, true);
	// Erasing zone 1 puts its pointer at 0, so the write at page 16 sits at the write pointer.
	ASSERT_EQ(d->erase(d.get(), 16, 16), 0);
	std::vector<u8> src(3 * page + 1);
	engine_test::fill_pattern(src.data(), src.size(), 3);
	u8 *odd = src.data() + (reinterpret_cast<uintptr_t>(src.data()) % page == 0);
	iovec v = {odd, 3 * page};
	ASSERT_EQ(stor_write_unaligned(d.get(), 16, 1, &v), 0);
	PageBuf back(3);
	iovec r = back.vec(0, 3);
	ASSERT_EQ(d->read(d.get(), 16, 1, &r), 0);
	EXPECT_EQ(memcmp(back.data(), odd, 3 * page), 0);
}

TEST(EngineMemDisk, PageBuffers)
{
	// The lengths include 0 and ones that are not page multiples. Each buffer must be non-null,
	// page-aligned and writable over its length.
	for (size_t len : {size_t(0), size_t(1), page - 8, page, 3 * page + 5}) {
		auto *p = static_cast<u8 *>(stor_page_alloc_nofail(len));
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u) << len;
		memset(p, 0x5A, len);
		stor_page_free(p);
	}
	// Freeing a null pointer is accepted.
	stor_page_free(nullptr);
}

// Sizes of the same structures as computed in C code.
extern "C" size_t engine_c_sizeof_stor_disk(void);
extern "C" size_t engine_c_sizeof_crypto_ctx(void);

// The public structures have one layout in C and C++.
TEST(EngineMemDisk, SameLayoutInC)
{
	EXPECT_EQ(engine_c_sizeof_stor_disk(), sizeof(stor_disk));
	EXPECT_EQ(engine_c_sizeof_crypto_ctx(), sizeof(crypto_ctx));
}
