// The persistent-memory write cache in one process: its area validation,
// write-out and reconciliation with the backing disk, against a model.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>

#include "engine_co.h"
#include "pmem_test_support.h"
#include "volatile_disk.h"

namespace {

using namespace engine_test;
using PmemCache = CoFixture;

constexpr u32 zone_pages = 8;
constexpr u32 nzones = 16;

// Pages [first, first + n) written through `d` in writes of at most `step`.
void write_run(stor_disk *d, u64 first, u64 n, u64 step)
{
	for (u64 p = first; p < first + n; p += step)
		ASSERT_EQ(write_pages(d, p, std::min(step, first + n - p)), 0);
}

// Waits (yielding) until the write-out coroutine has emptied the area.
void drain(CacheRig &r)
{
	for (int i = 0; i < 10000 && r.used_entries(); i++)
		yield();
	ASSERT_EQ(r.used_entries(), 0u);
}

// Writes through the cache land on the backing disk; reads of a range half
// cached, half on disk combine both; the write pointer counts cached pages;
// a reopen after write-out finds an empty, consistent area.
TEST_F(PmemCache, RoundTripThroughCache)
{
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao);
		stor_disk mem;
		mem_disk_create(&mem, u64(zone_pages) * nzones, zone_pages, ao);
		CacheRig r(&mem, zone_pages, nzones, zone_pages + 3);
		ASSERT_EQ(r.format(), 0);
		stor_disk *d = r.disk();
		for (u32 z = 0; z < 3; z++)
			ASSERT_EQ(d->erase(d, z * zone_pages, zone_pages), 0);
		ASSERT_EQ(write_pages(d, 0, 3), 0);
		ASSERT_EQ(write_pages(d, 3, 5), 0); // fills zone 0: the run closes
		drain(r);
		ASSERT_EQ(write_pages(d, zone_pages, 2), 0);
		ASSERT_EQ(r.used_entries(), 1u); // an open run below a full batch stays
		EXPECT_TRUE(holds(d, 0, zone_pages + 2));
		if (ao) {
			u32 wp = 0;
			ASSERT_EQ(d->get_write_ptr(d, zone_pages, &wp), 0);
			EXPECT_EQ(wp, 2u);
			ASSERT_EQ(mem.get_write_ptr(&mem, zone_pages, &wp), 0);
			EXPECT_EQ(wp, 0u);
		}
		ASSERT_EQ(pmem_cache_write_out(&r.cache), 0);
		EXPECT_EQ(r.used_entries(), 0u);
		EXPECT_TRUE(holds(&mem, 0, zone_pages + 2));
		if (ao) {
			u32 wp = 0;
			ASSERT_EQ(mem.get_write_ptr(&mem, zone_pages, &wp), 0);
			EXPECT_EQ(wp, 2u); // the newest zone stays open
		}
		// The writer resumes in that zone after the write-out.
		ASSERT_EQ(write_pages(d, zone_pages + 2, 6), 0);
		drain(r);
		EXPECT_TRUE(holds(&mem, 0, 2 * zone_pages));
		// After a reopen the write-out runs again: more than the ring holds
		// goes through.
		ASSERT_EQ(r.reopen(), 0);
		ASSERT_EQ(pmem_cache_write_out(&r.cache), 0);
		for (u32 z = 2; z < 5; z++) {
			ASSERT_EQ(d->erase(d, z * zone_pages, zone_pages), 0);
			write_run(d, z * zone_pages, zone_pages, 3);
		}
		// A source not aligned for vector loads.
		ASSERT_EQ(d->erase(d, 5 * zone_pages, zone_pages), 0);
		Pages src(5 * zone_pages, 3);
		std::vector<u8> odd(3 * page + 8);
		memcpy(odd.data() + 8, src.buf.data(), 3 * page);
		iovec io{odd.data() + 8, 3 * page};
		ASSERT_EQ(d->write(d, 5 * zone_pages, 1, &io), 0);
		ASSERT_EQ(d->finish(d, 5 * zone_pages, zone_pages), 0);
		drain(r);
		EXPECT_TRUE(holds(&mem, 0, 5 * zone_pages + 3));
		u32 wp;
		if (!ao) {
			EXPECT_EQ(d->get_write_ptr(d, 0, &wp), -RUK_ERR_NOTSUP);
		}
		pmem_cache_fini(&r.cache);
		mem.close(&mem);
	}
}

} // namespace

namespace {

// An area left by a stopped cache, with entries put in by hand: the first
// zones are erased on an append-only backing disk of 8-page zones.
struct Crafted {
	stor_disk mem;
	std::unique_ptr<CacheRig> rig;

	explicit Crafted(u64 area_pages = 64)
	{
		mem_disk_create(&mem, u64(zone_pages) * nzones, zone_pages, true);
		for (u32 z = 0; z < 4; z++)
			EXPECT_EQ(mem.erase(&mem, u64(z) * zone_pages, zone_pages), 0);
		rig = std::make_unique<CacheRig>(&mem, zone_pages, nzones, area_pages);
		EXPECT_EQ(rig->format(), 0);
		pmem_cache_fini(&rig->cache);
		pmem_cache_init(&rig->cache, &mem, &rig->info);
	}
	~Crafted()
	{
		pmem_cache_fini(&rig->cache);
		mem.close(&mem);
	}
	// Entry i caches disk pages page.. in ring pages ring.. (version v).
	void put(u32 i, u64 page, u32 ring, u32 pages, u32 v = 0)
	{
		*rig->entry(i) = {page, ring, pages};
		const u32 r = rig->cache.ring_pages ? rig->cache.ring_pages : u32(rig->area.size() / 4096 - 2);
		for (u32 k = 0; k < pages; k++)
			fill_page(rig->area.page_at(PMEM_RING_START + (ring + k) % r), page + k, v);
	}
	u64 *header() { return reinterpret_cast<u64 *>(rig->area.data()); }
	u32 write_ptr(u32 zone)
	{
		u32 wp = 0;
		EXPECT_EQ(mem.get_write_ptr(&mem, u64(zone) * zone_pages, &wp), 0);
		return wp;
	}
};

std::string log_path()
{
	return "pmem_cache_test." + std::to_string(getpid()) + ".log";
}

// Every way an area can be damaged or disagree with the backing disk, from
// a consistent base: the oldest entry caches 3 pages at the start of zone
// 1, the newest 4 pages from offset 2 of zone 2, whose first 2 pages are on
// the disk.
TEST_F(PmemCache, AnalysisValidatesArea)
{
	using Fn = std::function<void(Crafted &)>;
	struct Case {
		const char *name;
		Fn damage;
		int result;
		const char *message;
		Fn after; // checks after a successful analysis and write-out
	};
	const Fn nothing = [](Crafted &) {};
	const Case cases[] = {
		{"consistent", nothing, 0, nullptr,
		 [](Crafted &c) {
			 EXPECT_TRUE(holds(&c.mem, 8, 3));
			 EXPECT_TRUE(holds(&c.mem, 16, 6));
			 EXPECT_EQ(c.write_ptr(1), zone_pages);
			 EXPECT_EQ(c.write_ptr(2), 6u); // the newest zone stays open
		 }},
		{"oldest partly on disk", [](Crafted &c) { write_pages(&c.mem, 8, 2); }, 0, nullptr,
		 [](Crafted &c) { EXPECT_TRUE(holds(&c.mem, 8, 3)); }},
		{"oldest on disk, its zone finished",
		 [](Crafted &c) {
			 write_pages(&c.mem, 8, 3);
			 c.mem.finish(&c.mem, 8, zone_pages);
		 },
		 0, nullptr, [](Crafted &c) { EXPECT_TRUE(holds(&c.mem, 8, 3)); }},
		{"page on disk differs", [](Crafted &c) { write_pages(&c.mem, 8, 2, 1); }, -STOR_ERR_CORRUPT,
		 "zone 0x1 content does not match pmem", nullptr},
		{"oldest zone past its entry", [](Crafted &c) { write_pages(&c.mem, 8, 4); }, -STOR_ERR_CORRUPT,
		 "zone 0x1 write pointer does not match pmem", nullptr},
		{"newer zone advanced", [](Crafted &c) { write_pages(&c.mem, 18, 1); }, -STOR_ERR_CORRUPT,
		 "zone 0x2 write pointer does not match pmem", nullptr},
		{"magic", [](Crafted &c) { c.header()[0] ^= 1; }, -STOR_ERR_CORRUPT, "invalid pmem magic", nullptr},
		{"version", [](Crafted &c) { c.header()[1] = 2; }, -STOR_ERR_CORRUPT, "unknown pmem version 0x2",
		 nullptr},
		{"ring size", [](Crafted &c) { c.header()[4]--; }, -STOR_ERR_CORRUPT,
		 "stored pmem size does not match with actual one", nullptr},
		{"storage id", [](Crafted &c) { c.header()[3] ^= 1; }, -STOR_ERR_CORRUPT,
		 "stored storage ID does not match with actual one", nullptr},
		{"no free entry",
		 [](Crafted &c) {
			 for (u32 i = 2; i < PMEM_ENTRIES; i++)
				 c.put(i, 4 * zone_pages + i, 7 + i, 1);
		 },
		 -STOR_ERR_CORRUPT, "pmem entry list corrupted: no free entries found", nullptr},
		{"used entries apart", [](Crafted &c) { c.put(5, 3 * zone_pages, 7, 1); }, -STOR_ERR_CORRUPT,
		 "pmem entry list corrupted: used entries are not continuous", nullptr},
		{"ring gap", [](Crafted &c) { c.put(1, 18, 4, 4); }, -STOR_ERR_CORRUPT,
		 "pmem entry list corrupted: buffers are not continuous", nullptr},
		{"ring overfull", [](Crafted &c) { c.put(1, 18, 3, 59); }, -STOR_ERR_CORRUPT,
		 "pmem entry list corrupted: buffers are not continuous", nullptr},
		{"outside the zones", [](Crafted &c) { c.put(1, u64(nzones) * zone_pages + 2, 3, 4); },
		 -STOR_ERR_CORRUPT, "pmem entry list corrupted: invalid disk offset", nullptr},
		{"zone end crossed", [](Crafted &c) { c.put(1, 21, 3, 4); }, -STOR_ERR_CORRUPT,
		 "pmem entry list corrupted: zone boundary is crossed", nullptr},
		{"two entries in a zone", [](Crafted &c) { c.put(1, 11, 3, 4); }, -STOR_ERR_CORRUPT,
		 "pmem entry list corrupted: zone is present more than once", nullptr},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Crafted c;
		c.put(0, 8, 0, 3);
		c.put(1, 18, 3, 4);
		write_pages(&c.mem, 16, 2);
		k.damage(c);
		{
			LogCapture log(log_path());
			EXPECT_EQ(c.rig->analyze(), k.result);
			if (k.message) {
				EXPECT_TRUE(log.has(k.message)) << log.text();
			}
		}
		if (k.result)
			continue;
		EXPECT_TRUE(holds(c.rig->disk(), 8, 3)); // reads see the cached pages
		ASSERT_EQ(pmem_cache_write_out(&c.rig->cache), 0);
		EXPECT_EQ(c.rig->used_entries(), 0u);
		k.after(c);
	}
	unlink(log_path().c_str());
}

// The area's size limit, and areas that do not match the storage.
TEST_F(PmemCache, AnalysisRefusesForeignAreas)
{
	const char *too_small = "pmem area is too small, at least 1Mb is required";
	struct Case {
		const char *name;
		u64 area_pages;
		bool with_area;
		int id_delta; // added to the formatted id; -1: id 0
		int result;
		const char *message;
	} cases[] = {
		{"smallest area", zone_pages + 3, true, 0, 0, nullptr},
		{"a page less", zone_pages + 2, true, 0, -STOR_ERR_CORRUPT, too_small},
		{"no area", 64, false, 0, -STOR_ERR_CORRUPT, "storage was formatted with pmem cache, but pmem is absent"},
		{"no id", 64, true, -1, -STOR_ERR_CORRUPT,
		 "storage was formatted without pmem cache, but pmem is present"},
		{"other id", 64, true, 1, -STOR_ERR_CORRUPT, "stored storage ID does not match with actual one"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Crafted c(std::max<u64>(k.area_pages, zone_pages + 3));
		u64 len = k.area_pages * page;
		if (k.area_pages < zone_pages + 3) {
			LogCapture log(log_path());
			pmem_cache fresh;
			pmem_cache_init(&fresh, &c.mem, &c.rig->info);
			u64 id;
			EXPECT_EQ(pmem_cache_format(&fresh, c.rig->area.data(), len, &id), -RUK_ERR_NOSPACE);
			EXPECT_TRUE(log.has(too_small)) << log.text();
		}
		const u64 id = k.id_delta < 0 ? 0 : c.rig->id + k.id_delta;
		LogCapture log(log_path());
		EXPECT_EQ(pmem_cache_analyze(&c.rig->cache, k.with_area ? c.rig->area.data() : nullptr,
					     k.with_area ? len : 0, id),
			  k.result);
		if (k.message) {
			EXPECT_TRUE(log.has(k.message)) << log.text();
		}
	}
	unlink(log_path().c_str());
	pmem_cache none;
	stor_info info = pmem_info(zone_pages, nzones);
	pmem_cache_init(&none, nullptr, &info);
	EXPECT_EQ(pmem_cache_analyze(&none, nullptr, 0, 0), 0);
	EXPECT_EQ(pmem_cache_write_out(&none), 0);
	EXPECT_EQ(pmem_cache_wait_zone_finish(&none, 0, zone_pages), 0);
	pmem_cache_fini(&none);
}

} // namespace

namespace {

u32 backing_wp(stor_disk *d, u64 zone_start)
{
	u32 wp = 0;
	EXPECT_EQ(d->get_write_ptr(d, zone_start, &wp), 0);
	return wp;
}

// A stop in the middle of an open run: fini returns at once, and what the
// write-out had already written is reconciled, not written twice.
TEST_F(PmemCache, FiniMidRunThenReconcile)
{
	constexpr u32 big_zone = 4096;
	VolatileDisk v(2 * big_zone, big_zone, true);
	stor_disk *b = v.disk();
	ASSERT_EQ(b->erase(b, 0, big_zone), 0);
	ASSERT_EQ(b->erase(b, big_zone, big_zone), 0);
	CacheRig r(b, big_zone, 2, big_zone + 3);
	ASSERT_EQ(r.format(), 0);
	stor_disk *d = r.disk();

	write_run(d, 0, 1500, 100);
	for (int i = 0; i < 1000 && backing_wp(b, 0) < 1500; i++)
		yield();
	ASSERT_EQ(backing_wp(b, 0), 1500u); // one batch of an open run
	write_run(d, 1500, 200, 100);
	yield(10);
	ASSERT_EQ(backing_wp(b, 0), 1500u); // below a batch: stays in the ring

	alarm(60); // a hanging fini kills the test
	pmem_cache_fini(&r.cache);
	alarm(0);
	EXPECT_EQ(r.used_entries(), 1u);

	pmem_cache_init(&r.cache, b, &r.info);
	ASSERT_EQ(r.analyze(), 0);
	EXPECT_TRUE(holds(d, 0, 1700));
	v.log.clear();
	ASSERT_EQ(pmem_cache_write_out(&r.cache), 0);
	ASSERT_EQ(v.log.size(), 2u);
	EXPECT_EQ(v.log[0].op, VolatileDisk::Write);
	EXPECT_EQ(v.log[0].page, 1500u);
	EXPECT_EQ(v.log[0].pages, 200u);
	EXPECT_EQ(v.log[1].op, VolatileDisk::Flush); // the zone the writer resumes in
	EXPECT_EQ(backing_wp(b, 0), 1700u);
	EXPECT_EQ(r.used_entries(), 0u);

	// The writer continues in the same zone and closes it.
	write_run(d, 1700, 100, 100);
	ASSERT_EQ(d->finish(d, 0, big_zone), 0);
	ASSERT_EQ(pmem_cache_wait_zone_finish(&r.cache, 0, big_zone), 0);
	EXPECT_EQ(backing_wp(b, 0), big_zone);
	EXPECT_TRUE(holds(b, 0, 1800));

	// A zone never cached: no wait; finished through the cache: waits for it.
	EXPECT_EQ(pmem_cache_wait_zone_finish(&r.cache, big_zone, big_zone), 0);
	v.gate(big_zone);
	ASSERT_EQ(d->finish(d, big_zone, big_zone), 0);
	spawn([&] {
		yield(5);
		EXPECT_EQ(backing_wp(b, big_zone), 0u);
		v.release();
	});
	ASSERT_EQ(pmem_cache_wait_zone_finish(&r.cache, big_zone, big_zone), 0);
	EXPECT_EQ(backing_wp(b, big_zone), big_zone);
	pmem_cache_fini(&r.cache);
}

// A writer waiting for ring space while the write-out is held in a disk
// call: fini wakes it with -RUK_ERR_STOPPING, then waits for the write-out to leave.
TEST_F(PmemCache, FiniWakesWaitingWriter)
{
	VolatileDisk v(u64(zone_pages) * nzones, zone_pages, false);
	CacheRig r(v.disk(), zone_pages, nzones, zone_pages + 3);
	ASSERT_EQ(r.format(), 0);
	v.gate(0);
	ASSERT_EQ(write_pages(r.disk(), 0, zone_pages), 0); // fills the ring
	yield(3);
	ASSERT_TRUE(v.gated());
	int wrote = 1;
	bool finied = false;
	spawn([&] { wrote = write_pages(r.disk(), zone_pages, 1); });
	yield(3);
	EXPECT_EQ(wrote, 1); // still waiting for space
	spawn([&] {
		pmem_cache_fini(&r.cache);
		finied = true;
	});
	yield(3);
	EXPECT_EQ(wrote, -RUK_ERR_STOPPING);
	EXPECT_FALSE(finied);
	v.release();
	for (int i = 0; i < 100 && !finied; i++)
		yield();
	EXPECT_TRUE(finied);
	EXPECT_EQ(write_pages(r.disk(), zone_pages, 1), -RUK_ERR_STOPPING);
}

// An area left with a partly written oldest entry: a read-only mapping
// analyses without storing into it, a writable one is then written out.
TEST_F(PmemCache, ReadOnlyAnalysisStoresNothing)
{
	if (access("/dev/shm", W_OK) != 0)
		GTEST_SKIP() << "no /dev/shm";
	const std::string path = "/dev/shm/pmem_cache_test." + std::to_string(getpid());
	int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, 64 * page), 0);
	close(fd);
	auto map = [&](int flags, void **addr, u64 *len) {
		int fd = open(path.c_str(), flags);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(pmem_mmap(fd, addr, len), 0);
		close(fd);
	};
	stor_disk mem;
	mem_disk_create(&mem, u64(zone_pages) * nzones, zone_pages, true);
	ASSERT_EQ(mem.erase(&mem, zone_pages, zone_pages), 0);
	const stor_info info = pmem_info(zone_pages, nzones);
	pmem_cache c;
	void *addr;
	u64 len, id;

	map(O_RDWR, &addr, &len);
	pmem_cache_init(&c, &mem, &info);
	ASSERT_EQ(pmem_cache_format(&c, addr, len, &id), 0);
	pmem_cache_fini(&c);
	auto *area = static_cast<u8 *>(addr);
	*reinterpret_cast<pmem_entry *>(area + page) = {zone_pages, 0, 6};
	for (u32 k = 0; k < 6; k++)
		fill_page(area + (PMEM_RING_START + k) * page, zone_pages + k, 0);
	ASSERT_EQ(write_pages(&mem, zone_pages, 2), 0);
	std::vector<u8> before(area, area + len);
	ASSERT_EQ(pmem_munmap(addr, len), 0);

	map(O_RDONLY, &addr, &len);
	pmem_cache_init(&c, &mem, &info);
	ASSERT_EQ(pmem_cache_analyze(&c, addr, len, id), 0);
	EXPECT_TRUE(holds(pmem_cache_disk(&c), zone_pages, 6));
	EXPECT_EQ(backing_wp(pmem_cache_disk(&c), zone_pages), 6u);
	pmem_cache_fini(&c);
	EXPECT_EQ(memcmp(before.data(), addr, len), 0);
	ASSERT_EQ(pmem_munmap(addr, len), 0);

	map(O_RDWR, &addr, &len);
	pmem_cache_init(&c, &mem, &info);
	ASSERT_EQ(pmem_cache_analyze(&c, addr, len, id), 0);
	ASSERT_EQ(pmem_cache_write_out(&c), 0);
	pmem_cache_fini(&c);
	EXPECT_TRUE(holds(&mem, zone_pages, 6));
	EXPECT_EQ(backing_wp(&mem, zone_pages), 6u);
	const std::vector<u8> zero(page);
	EXPECT_EQ(memcmp(static_cast<u8 *>(addr) + page, zero.data(), page), 0);
	ASSERT_EQ(pmem_munmap(addr, len), 0);
	unlink(path.c_str());
	mem.close(&mem);
}

} // namespace

namespace {

// The model test: one writer fills zones in order with runs of random
// length, sometimes finishing a zone early, and reuses each zone after
// erasing it; write-out is held at random through the backing disk's gate,
// so the ring wraps, writers wait for space and the entry table fills.
class Model {
public:
	static constexpr u32 zones = 300;
	static constexpr u32 uses = 2 * zones;

	Model(bool append_only, u32 seed)
		: v_(u64(zones) * zone_pages, zone_pages, append_only),
		  rig_(v_.disk(), zone_pages, zones, 800), ao_(append_only), rng_(seed),
		  ver_(u64(zones) * zone_pages, -1)
	{
	}

	void run()
	{
		ASSERT_EQ(rig_.format(), 0);
		d_ = rig_.disk();
		spawn([this] { gater(); });
		for (u32 use = 0; use < uses && !::testing::Test::HasFatalFailure(); use++)
			fill_zone(use);
		stopping_ = true;
		v_.release();
		while (!gater_done_)
			yield();
		ASSERT_EQ(pmem_cache_write_out(&rig_.cache), 0);
		for (u64 p = 0; p < ver_.size(); p++) {
			if (ver_[p] >= 0) {
				ASSERT_TRUE(holds(v_.disk(), p, 1, u32(ver_[p]))) << p;
			}
		}
		pmem_cache_fini(&rig_.cache);
		EXPECT_TRUE(saw_full_table_);
		EXPECT_TRUE(saw_wrap_);
	}

private:
	u32 rand(u32 lo, u32 hi) { return std::uniform_int_distribution<u32>(lo, hi)(rng_); }

	void fill_zone(u32 use)
	{
		const u64 zs = u64(use % zones) * zone_pages;
		// Never cached before its first use: the wait returns at once.
		ASSERT_EQ(pmem_cache_wait_zone_finish(&rig_.cache, zs, zone_pages), 0);
		ASSERT_EQ(d_->erase(d_, zs, zone_pages), 0);
		std::fill_n(ver_.begin() + zs, zone_pages, -1);
		// Short zones keep many entries alive; some are finished early.
		const u32 kind = rand(0, 15);
		const u32 fill = kind == 0 ? 0 : kind < 3 ? zone_pages : rand(1, 2);
		for (u32 off = 0; off < fill;) {
			const u32 n = std::min(rand(1, 3), fill - off);
			const u32 head = rig_.cache.head;
			ASSERT_EQ(write_pages(d_, zs + off, n, use), 0);
			saw_wrap_ |= rig_.cache.head < head;
			std::fill_n(ver_.begin() + zs + off, n, int(use));
			off += n;
			saw_full_table_ |= (rig_.cache.newest + 1) % PMEM_ENTRIES == rig_.cache.oldest;
			if (ao_) {
				EXPECT_EQ(backing_wp(d_, zs), off);
			}
			check_reads(3);
		}
		if (fill < zone_pages && rand(0, 1)) {
			ASSERT_EQ(d_->finish(d_, zs, zone_pages), 0);
		}
	}

	// `count` random reads compared with the model: runs of written pages
	// within a zone (a backing read stays in one zone), in page-sized iovecs
	// now and then.
	void check_reads(int count)
	{
		for (int i = 0; i < count; i++) {
			u64 p = rand(0, u32(ver_.size() - 1));
			while (p < ver_.size() && ver_[p] < 0)
				p++;
			u64 n = 0;
			while (p + n < ver_.size() && ver_[p + n] >= 0 && n < zone_pages - p % zone_pages)
				n++;
			if (!n)
				continue;
			n = rand(1, u32(n));
			PageBuf got(n);
			std::vector<iovec> vecs;
			if (rand(0, 1))
				vecs.push_back(got.vec(0, n));
			else
				for (u64 k = 0; k < n; k++)
					vecs.push_back(got.vec(k, 1));
			ASSERT_EQ(d_->read(d_, p, int(vecs.size()), vecs.data()), 0);
			for (u64 k = 0; k < n; k++) {
				Pages want(p + k, 1, u32(ver_[p + k]));
				ASSERT_EQ(memcmp(got.page_at(k), want.buf.data(), page), 0) << p + k;
			}
		}
	}

	// Holds the write-out at the oldest cached zone for a random while.
	void gater()
	{
		while (!stopping_) {
			if (rig_.cache.oldest != rig_.cache.newest && rand(0, 3) == 0) {
				v_.gate(rig_.entry(rig_.cache.oldest)->page);
				yield(rand(1, 400));
				v_.release();
			}
			yield(rand(1, 20));
		}
		gater_done_ = true;
	}

	VolatileDisk v_;
	CacheRig rig_;
	bool ao_;
	std::mt19937 rng_;
	std::vector<int> ver_; // version of each page; -1: not written
	stor_disk *d_ = nullptr;
	bool stopping_ = false, gater_done_ = false;
	bool saw_full_table_ = false, saw_wrap_ = false;
};

TEST_F(PmemCache, WritesReadsAndWriteOutAgainstModel)
{
	for (bool ao : {true, false}) {
		SCOPED_TRACE(ao);
		Model m(ao, ao ? 11 : 12);
		m.run();
	}
}

} // namespace
