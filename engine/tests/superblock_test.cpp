// The storage information block and the superblock: digests, layouts on the
// three kinds of disk, damaged blocks, saves torn by a failing disk call,
// and concurrent zone moves with saves.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <ruk/ruk_io.h>

#include "engine_co.h"
#include "engine_test.h"
#include "stor_eng.h"
#include "test_disks.h"

using engine_test::FaultDisk;
using engine_test::SparseDisk;
using engine_test::spawn;
using engine_test::yield;

namespace {

constexpr u64 disk_pages = 0x8400;
constexpr u32 zone_pages = 256;
constexpr u32 data_offset = 8192;

// A memory disk that lives for one scope.
struct MemDisk {
	stor_disk d{};
	MemDisk(u64 pages, u32 zone, bool append_only) { mem_disk_create(&d, pages, zone, append_only); }
	~MemDisk() { d.close(&d); }
	u8 *page(u64 p) { return d.backend.mem.data + p * STOR_PAGE_SIZE; }
};

// Reads pages through the disk's own read.
std::vector<u8> read_pages(stor_disk *d, u64 page, u64 n)
{
	engine_test::PageBuf buf(n);
	iovec v = buf.vec(0, n);
	EXPECT_EQ(d->read(d, page, 1, &v), 0);
	return buf.bytes();
}

const stor_meta_header *hdr(const std::vector<u8> &v)
{
	return reinterpret_cast<const stor_meta_header *>(v.data());
}

std::vector<u8> image_of(const stor_zones &zs)
{
	auto *p = reinterpret_cast<const u8 *>(zs.image);
	return {p, p + STOR_ZONE_IMAGE_SIZE(zs.info.zones)};
}

// Moves a few zones so that the table is not the empty one; fewer changes
// than the flush threshold, so that no save starts on its own.
void populate(stor_engine *e)
{
	stor_zones *zs = &e->zones;
	stor_zone_stream *a = stor_zones_get_stream(zs, 0x100);
	stor_zone_stream *b = stor_zones_get_stream(zs, 0x400);
	for (int i = 0; i < 4; i++)
		stor_stream_allocate(zs, a, nullptr);
	for (int i = 0; i < 2; i++)
		stor_stream_allocate(zs, b, nullptr);
	stor_zone_reassign(zs, b, a, a->list.head);
	stor_zone_free(zs, b, b->list.tail);
	stor_zone_set_cache_id(zs, a, 42);
}

class EngineSuperblock : public engine_test::CoFixture {};

TEST_F(EngineSuperblock, DigestCoversHeaderAndBody)
{
	std::vector<u8> block(4096 + 64);
	engine_test::fill_pattern(block.data(), block.size(), 3);
	auto *h = reinterpret_cast<stor_meta_header *>(block.data());
	h->size = 4096;
	stor_chksum_update(h);
	EXPECT_EQ(stor_chksum_validate(h), 0);

	u8 want[64];
	unsigned len = 0;
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
	std::vector<u8> covered(block.begin(), block.begin() + 32);
	covered.insert(covered.end(), block.begin() + 96, block.begin() + 4096);
	EVP_DigestUpdate(ctx, covered.data(), covered.size());
	EVP_DigestFinal_ex(ctx, want, &len);
	EVP_MD_CTX_free(ctx);
	EXPECT_EQ(memcmp(h->digest, want, 64), 0);

	block[4096 + 10] ^= 1; // beyond the size: not covered
	EXPECT_EQ(stor_chksum_validate(h), 0);
	for (size_t at : {size_t(5), size_t(20), size_t(96), size_t(4095)}) {
		block[at] ^= 0x40;
		EXPECT_EQ(stor_chksum_validate(h), -1) << at;
		block[at] ^= 0x40;
	}
}

TEST_F(EngineSuperblock, InformationTable)
{
	struct Row {
		u32 zone_size, zones, sb_zones;
		int want;
	};
	const Row rows[] = {
		{64, 200, 1, -1},	  {384, 200, 1, -1},	 {128, 128, 1, 0},
		{256, 0x10000000, 1, -1}, {256, 0x0FFFFFFF, 2, 0}, {256, 127, 1, -1},
		{256, 128, 2, -1},	  {256, 129, 2, 0},	 {256, 200, 0, -1},
		{256, 200, 3, -1},
	};
	for (const Row &r : rows) {
		stor_info info{};
		info.zone_size = r.zone_size;
		info.zones = r.zones;
		info.sb_zones = r.sb_zones;
		EXPECT_EQ(stor_info_validate(&info), r.want) << r.zone_size << " " << r.zones << " " << r.sb_zones;
	}

	{
		MemDisk small(128 * zone_pages, zone_pages, true); // needs 129 zones
		stor_info out;
		EXPECT_EQ(stor_create(&small.d, nullptr, 0, nullptr, &out), -RUK_ERR_INVAL);
		MemDisk tiny(100, zone_pages, false);
		EXPECT_EQ(stor_create(&tiny.d, nullptr, 0, nullptr, &out), -RUK_ERR_INVAL);
	}

	MemDisk disk(disk_pages, zone_pages, false);
	u8 owner[32], kek[36];
	engine_test::fill_pattern(owner, sizeof(owner), 1);
	engine_test::fill_pattern(kek, sizeof(kek), 2);
	stor_info made, opened;
	ASSERT_EQ(stor_create(&disk.d, owner, 0x1234, kek, &made), 0);
	EXPECT_EQ(memcmp(made.owner_id, owner, 32), 0);
	EXPECT_EQ(memcmp(made.kek_record, kek, 36), 0);
	EXPECT_EQ(made.flags, 0x1234u);
	EXPECT_EQ(made.sb_zones, 1u);
	EXPECT_EQ(made.zones, disk_pages / zone_pages);
	ASSERT_EQ(stor_open(&disk.d, &opened), 0);
	EXPECT_EQ(memcmp(&made, &opened, sizeof(made)), 0);
}

// ---- layouts ----

struct Layout {
	const char *name;
	std::function<std::unique_ptr<void, void (*)(void *)>(stor_disk **)> make;
	u32 sb_zones;
	u64 slot_page[2];
	u64 info_pages[2];
};

std::unique_ptr<void, void (*)(void *)> make_mem(stor_disk **d, bool ao)
{
	auto *m = new MemDisk(disk_pages, zone_pages, ao);
	*d = &m->d;
	return {m, [](void *p) { delete static_cast<MemDisk *>(p); }};
}

const Layout layouts[] = {
	{"append-only", [](stor_disk **d) { return make_mem(d, true); }, 2, {16, 256 + 16}, {0, 256}},
	{"plain", [](stor_disk **d) { return make_mem(d, false); }, 1, {16, 128}, {0, 0}},
	{"zone-less",
	 [](stor_disk **d) {
		 auto *s = new SparseDisk(128ull * 0x10000);
		 *d = &s->d;
		 return std::unique_ptr<void, void (*)(void *)>(
			 s, [](void *p) { delete static_cast<SparseDisk *>(p); });
	 },
	 1,
	 {16, 32768},
	 {0, 0}},
};

TEST_F(EngineSuperblock, RoundTripsAlternateSlots)
{
	for (const Layout &l : layouts) {
		SCOPED_TRACE(l.name);
		stor_disk *d;
		auto owner = l.make(&d);
		for (int n : {0, 1, 2, 5}) {
			SCOPED_TRACE(n);
			stor_engine e;
			ASSERT_EQ(storage_create(&e, d, nullptr, 0, nullptr), 0);
			EXPECT_EQ(e.cur_slot, 0);
			EXPECT_EQ(e.cur_seq, 1u);
			EXPECT_EQ(e.info.sb_zones, l.sb_zones);
			const std::vector<u8> info0 = read_pages(d, l.info_pages[0], 1);
			EXPECT_EQ(memcmp(info0.data(), STOR_INFO_MAGIC, 8), 0);
			EXPECT_EQ(memcmp(info0.data() + 96, &e.info, sizeof(stor_info)), 0);
			populate(&e);
			for (int i = 0; i < n; i++) {
				ASSERT_EQ(storage_flush_sb(&e, 1), 0);
				if (l.sb_zones == 2) {
					for (u64 p : l.info_pages)
						EXPECT_EQ(read_pages(d, p, 1), info0);
				}
			}
			EXPECT_EQ(e.cur_slot, n % 2);
			EXPECT_EQ(e.cur_seq, u64(n + 1));
			std::vector<u8> body = read_pages(d, l.slot_page[n % 2], 1);
			EXPECT_EQ(memcmp(body.data(), STOR_SB_MAGIC, 8), 0);
			EXPECT_EQ(hdr(body)->sequence, u64(n + 1));

			bool dirty = stor_zones_flush_needed(&e.zones);
			const std::vector<u8> live = image_of(e.zones);
			ASSERT_EQ(storage_close(&e), 0);
			int slot = (n + dirty) % 2;
			u64 seq = n + 1 + dirty;
			ASSERT_EQ(storage_open(&e, d, nullptr), 0);
			EXPECT_EQ(e.cur_slot, slot);
			EXPECT_EQ(e.cur_seq, seq);
			EXPECT_EQ(image_of(e.zones), live);
			ASSERT_EQ(storage_flush_sb(&e, 1), 0);
			EXPECT_EQ(e.cur_slot, (slot + 1) % 2);
			EXPECT_EQ(e.cur_seq, seq + 1);
			ASSERT_EQ(storage_close(&e), 0);
		}
	}
}

// ---- damaged blocks ----

TEST_F(EngineSuperblock, CorruptionTable)
{
	MemDisk disk(disk_pages, zone_pages, true);
	u8 owner[32] = {7};
	u8 other[32] = {8};
	// After setup: slot 0 holds sequence 3 (current), slot 1 sequence 2.
	auto setup = [&] {
		stor_engine e;
		ASSERT_EQ(storage_create(&e, &disk.d, owner, 0, nullptr), 0);
		populate(&e);
		ASSERT_EQ(storage_flush_sb(&e, 1), 0);
		ASSERT_EQ(storage_flush_sb(&e, 1), 0);
		ASSERT_EQ(storage_close(&e), 0);
	};
	const u64 body0 = 16, body1 = zone_pages + 16;
	auto body = [&](u64 p) { return disk.page(p); };
	auto redigest = [](u8 *p) { stor_chksum_update(reinterpret_cast<stor_meta_header *>(p)); };
	auto entry = [&](u32 i) { return reinterpret_cast<u32 *>(body(body0) + 4096 + 16 * i); };

	struct Row {
		const char *name;
		std::function<void()> change;
		const void *owner;
		int want;
	};
	const Row rows[] = {
		{"one information copy with a bad digest", [&] { disk.page(0)[40] ^= 1; }, owner, 0},
		{"the information copies differ",
		 [&] {
			 disk.page(zone_pages)[96 + 16] ^= 1; // flags
			 redigest(disk.page(zone_pages));
		 },
		 owner, -29},
		{"bad magic in an information copy", [&] { disk.page(0)[0] = 'X'; }, owner, -29},
		{"bad version in an information copy",
		 [&] {
			 disk.page(0)[24] = 2;
			 redigest(disk.page(0));
		 },
		 owner, -29},
		{"bad size in an information copy",
		 [&] {
			 disk.page(0)[28] = 0x10;
			 disk.page(0)[29] = 0;
		 },
		 owner, -29},
		{"damaged current body, trailer at the best sequence", [&] { body(body0)[9000] ^= 1; }, owner,
		 -29},
		{"storage version 2",
		 [&] {
			 body(body0)[96] = 2;
			 redigest(body(body0));
		 },
		 owner, -RUK_ERR_NOTSUP},
		{"overlapping objects",
		 [&] {
			 entry(1)[2] = 100;
			 redigest(body(body0));
		 },
		 owner, -29},
		{"wrong size of object 0",
		 [&] {
			 entry(0)[3] = 100;
			 redigest(body(body0));
		 },
		 owner, -29},
		{"wrong size of object 1",
		 [&] {
			 entry(1)[3] -= 4;
			 redigest(body(body0));
		 },
		 owner, -29},
		{"wrong storage id in object 0",
		 [&] {
			 body(body0)[data_offset] ^= 1;
			 redigest(body(body0));
		 },
		 owner, -29},
		{"invalid zone table image",
		 [&] {
			 body(body0)[data_offset + 136 + 20480] = 0; // superblock zone 0's tag
			 redigest(body(body0));
		 },
		 owner, -1},
		{"another owner", [] {}, other, -RUK_ERR_MISMATCH},
		{"no owner given", [] {}, nullptr, 0},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		setup();
		r.change();
		stor_engine e;
		int got = storage_open(&e, &disk.d, r.owner);
		EXPECT_EQ(got, r.want);
		if (got == 0) {
			EXPECT_EQ(e.cur_slot, 0);
			EXPECT_EQ(e.cur_seq, 3u);
			EXPECT_EQ(storage_close(&e), 0);
		}
	}

	// A damaged body with a lower trailer sequence is passed over.
	setup();
	body(body1)[9000] ^= 1;
	stor_engine e;
	ASSERT_EQ(storage_open(&e, &disk.d, owner), 0);
	EXPECT_EQ(e.cur_slot, 0);
	EXPECT_EQ(e.cur_seq, 3u);
	EXPECT_EQ(storage_close(&e), 0);
	// The same with the current slot damaged opens from the other one when
	// its trailer is gone too (the save never completed).
	setup();
	body(body0)[9000] ^= 1;
	memset(body(body0) + 8 * 4096, 0, 4096);
	ASSERT_EQ(storage_open(&e, &disk.d, owner), 0);
	EXPECT_EQ(e.cur_slot, 1);
	EXPECT_EQ(e.cur_seq, 2u);
	EXPECT_EQ(storage_close(&e), 0);

	// Created but never saved by an engine: no superblock.
	stor_info info;
	ASSERT_EQ(stor_create(&disk.d, nullptr, 0, nullptr, &info), 0);
	EXPECT_EQ(storage_open(&e, &disk.d, nullptr), -RUK_ERR_NOTFOUND);
}

// ---- torn saves ----

struct TornStep {
	const char *name;
	FaultDisk::Op op;
	int k_ao, k_plain; // k-th call of op in the save; 0: not on that layout
	bool half;
	bool body_reached; // the whole body is on disk
};

const TornStep torn_steps[] = {
	{"erase", FaultDisk::Erase, 1, 0, false, false},
	{"information area write", FaultDisk::Write, 1, 0, false, false},
	{"body write", FaultDisk::Write, 2, 1, false, false},
	{"half body write", FaultDisk::Write, 2, 1, true, false},
	{"flush", FaultDisk::Flush, 1, 1, false, true},
	{"trailer write", FaultDisk::Write, 3, 2, false, true},
	{"finish", FaultDisk::Finish, 1, 1, false, true},
};

TEST_F(EngineSuperblock, TornSaveReopens)
{
	for (bool ao : {true, false}) {
		MemDisk disk(disk_pages, zone_pages, ao);
		for (const TornStep &s : torn_steps) {
			int k = ao ? s.k_ao : s.k_plain;
			if (!k)
				continue;
			SCOPED_TRACE(std::string(ao ? "append-only " : "plain ") + s.name);
			FaultDisk fd(&disk.d);
			stor_engine e;
			ASSERT_EQ(storage_create(&e, &fd.d, nullptr, 0, nullptr), 0);
			populate(&e);
			ASSERT_EQ(storage_flush_sb(&e, 1), 0); // sequence 2 in slot 1
			fd.arm(s.op, k, s.half);
			stor_zone_stream *st = stor_zones_get_stream(&e.zones, 0x200);
			stor_stream_allocate(&e.zones, st, nullptr);
			EXPECT_EQ(storage_flush_sb(&e, 1), -EIO);
			int writes = fd.calls[FaultDisk::Write];
			EXPECT_EQ(storage_flush_sb(&e, 1), -EIO);
			EXPECT_EQ(storage_flush_sb(&e, 0), -EIO);
			EXPECT_EQ(fd.calls[FaultDisk::Write], writes) << "no writes after the failure";
			EXPECT_EQ(storage_close(&e), -EIO);

			stor_engine again;
			ASSERT_EQ(storage_open(&again, &disk.d, nullptr), 0);
			EXPECT_EQ(again.cur_seq, s.body_reached ? 3u : 2u);
			EXPECT_EQ(again.cur_slot, s.body_reached ? 0 : 1);
			EXPECT_EQ(storage_close(&again), 0);
		}
	}
}

// Through the engine: the save that carries a new zone fails.
TEST_F(EngineSuperblock, WaitPersistentReportsFailedSave)
{
	MemDisk disk(disk_pages, zone_pages, true);
	FaultDisk fd(&disk.d);
	stor_engine e;
	ASSERT_EQ(storage_create(&e, &fd.d, nullptr, 0, nullptr), 0);
	stor_zone_stream *st = stor_zones_get_stream(&e.zones, 0x100);
	u32 z = stor_stream_allocate(&e.zones, st, nullptr);
	ASSERT_EQ(stor_zone_wait_persistent(&e.zones, z), 0);
	fd.arm(FaultDisk::Write, 1);
	z = stor_stream_allocate(&e.zones, st, nullptr);
	EXPECT_EQ(stor_zone_wait_persistent(&e.zones, z), -EIO);
	EXPECT_EQ(storage_close(&e), -EIO);
}

// ---- concurrency ----

struct Shared {
	stor_engine *e;
	ruk_co_waitgroup wg;
	int steps;
	int fail_err; // the error waits must give once the save failed
	int errors = 0;
};

void mover(Shared *sh, int me, u64 seed)
{
	stor_zones *zs = &sh->e->zones;
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	stor_zone_stream *mine = stor_zones_get_stream(zs, u16(0x100 + me));
	for (int i = 0; i < sh->steps; i++) {
		u64 r = ruk_rand_range(&rs, 0, 99);
		u32 z = STOR_NO_ZONE;
		if (r < 40) {
			z = stor_stream_allocate(zs, mine, nullptr);
		} else if (r < 60 && mine->list.count) {
			stor_zone_iter it;
			stor_zone_first(zs, mine, &it);
			for (u64 k = ruk_rand_range(&rs, 0, mine->list.count - 1); k; k--)
				stor_zone_next(zs, &it);
			stor_zone_free(zs, mine, it.zone);
		} else if (r < 80 && mine->list.count) {
			stor_zone_stream *to = stor_zones_get_stream(zs, u16(0x100 + ruk_rand_range(&rs, 0, 7)));
			if (to != mine) {
				z = mine->list.head;
				stor_zone_reassign(zs, to, mine, z);
			}
		} else if (r < 90) {
			int res = storage_flush_sb(sh->e, int(r & 1));
			if (res) {
				EXPECT_EQ(res, sh->fail_err);
			}
		} else if (r < 95) {
			int res = storage_flush_dirty_sb(sh->e, int(r & 1));
			if (res) {
				EXPECT_EQ(res, sh->fail_err);
			}
		} else {
			ruk_co_schedule();
		}
		if (z != STOR_NO_ZONE && ruk_rand_range(&rs, 0, 3) == 0) {
			bool failed_before = sh->e->zones.flush_error != 0;
			int res = stor_zone_wait_persistent(zs, z);
			if (res) {
				EXPECT_EQ(res, sh->fail_err);
				sh->errors++;
			} else {
				EXPECT_FALSE(failed_before) << "a wait after the failure must fail";
			}
		}
	}
	ruk_co_waitgroup_done(&sh->wg);
}

void run_movers(stor_engine *e, int fail_err)
{
	Shared sh{e, {}, 400, fail_err};
	ruk_co_waitgroup_init(&sh.wg, 8);
	for (int i = 0; i < 8; i++)
		spawn([&sh, i] { mover(&sh, i, 1000 + u64(i)); });
	ruk_co_waitgroup_wait(&sh.wg);
	if (fail_err) {
		EXPECT_GT(sh.errors, 0);
	}
}

// A deadlock kills the binary through SIGALRM instead of hanging the run.
struct Watchdog {
	explicit Watchdog(unsigned seconds) { alarm(seconds); }
	~Watchdog() { alarm(0); }
};

TEST_F(EngineSuperblock, ConcurrentMovesAndSaves)
{
	Watchdog dog(120);
	MemDisk disk(disk_pages, zone_pages, true);
	{
		stor_engine e;
		ASSERT_EQ(storage_create(&e, &disk.d, nullptr, 0, nullptr), 0);
		run_movers(&e, 0);
		EXPECT_GT(e.cur_seq, 3u);
		// Close saves what is dirty; the table reopens as it was.
		const std::vector<u8> live = image_of(e.zones);
		ASSERT_EQ(storage_close(&e), 0);
		ASSERT_EQ(storage_open(&e, &disk.d, nullptr), 0);
		EXPECT_EQ(image_of(e.zones), live);
		ASSERT_EQ(storage_close(&e), 0);
	}
	FaultDisk fd(&disk.d);
	stor_engine e;
	ASSERT_EQ(storage_create(&e, &fd.d, nullptr, 0, nullptr), 0);
	fd.arm(FaultDisk::Write, 40);
	run_movers(&e, -EIO);
	EXPECT_EQ(e.error, -EIO);
	stor_zone_stream *st = stor_zones_get_stream(&e.zones, 0x100);
	u32 z = stor_stream_allocate(&e.zones, st, nullptr);
	if (z != STOR_NO_ZONE) {
		EXPECT_EQ(stor_zone_wait_persistent(&e.zones, z), -EIO);
	}
	EXPECT_EQ(storage_close(&e), -EIO);
	ASSERT_EQ(storage_open(&e, &disk.d, nullptr), 0);
	EXPECT_EQ(storage_close(&e), 0);
}

} // namespace

namespace {

// A body above 0x3FFFF bytes is hashed on a worker thread, at save and open.
TEST_F(EngineSuperblock, LargeSuperblockRoundTrip)
{
	SparseDisk disk(70000ull * 0x10000);
	stor_engine e;
	ASSERT_EQ(storage_create(&e, &disk.d, nullptr, 0, nullptr), 0);
	EXPECT_GT(e.sb_size, 0x3FFFFu);
	populate(&e);
	ASSERT_EQ(storage_flush_sb(&e, 1), 0);
	const std::vector<u8> live = image_of(e.zones);
	ASSERT_EQ(storage_close(&e), 0);
	ASSERT_EQ(storage_open(&e, &disk.d, nullptr), 0);
	EXPECT_EQ(e.cur_slot, 1);
	EXPECT_EQ(e.cur_seq, 2u);
	EXPECT_EQ(image_of(e.zones), live);
	ASSERT_EQ(storage_close(&e), 0);
}

} // namespace
