// The volatile-cache disk against a reference model: after a crash every
// page holds its last durable content or content written to it since, and
// append-only zones hold a prefix whose length is their write pointer.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "engine_co.h"
#include "volatile_disk.h"

namespace {

using engine_test::VolatileDisk;
using EngineVolatileDisk = engine_test::CoFixture;

constexpr u32 zone_pages = 8;
constexpr u32 nzones = 4;

u32 page_id(VolatileDisk &v, u64 page)
{
	std::vector<u8> b(STOR_PAGE_SIZE);
	iovec io{b.data(), STOR_PAGE_SIZE};
	EXPECT_EQ(v.disk()->read(v.disk(), page, 1, &io), 0);
	u32 id;
	memcpy(&id, b.data(), 4);
	return id == 0xFFFFFFFF ? 0 : id; // 0: never written
}

TEST_F(EngineVolatileDisk, RandomOperationsAgainstModel)
{
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao);
		VolatileDisk v(zone_pages * nzones, zone_pages, ao);
		stor_disk *d = v.disk();
		std::mt19937 rng(ao ? 7 : 3);
		std::vector<u32> cur(zone_pages * nzones), dur(cur.size());
		std::vector<std::set<u32>> since(cur.size());
		std::vector<u32> wp(nzones, ao ? zone_pages : 0);
		u32 next_id = 1;
		for (u32 z = 0; z < nzones; z++)
			if (ao) {
				ASSERT_EQ(d->erase(d, z * zone_pages, zone_pages), 0);
				wp[z] = 0;
			}
		for (int step = 0; step < 600; step++) {
			const u32 z = rng() % nzones;
			const u64 zs = u64(z) * zone_pages;
			const u32 what = rng() % 10;
			if (what < 6) {
				u32 off = ao ? wp[z] : rng() % zone_pages;
				if (off >= zone_pages)
					continue;
				const u32 n = 1 + rng() % std::min<u32>(3, zone_pages - off);
				std::vector<u8> b(size_t(n) * STOR_PAGE_SIZE);
				for (u32 i = 0; i < n; i++) {
					const u32 id = next_id++;
					memcpy(b.data() + size_t(i) * STOR_PAGE_SIZE, &id, 4);
					cur[zs + off + i] = id;
					since[zs + off + i].insert(id);
				}
				iovec io{b.data(), b.size()};
				ASSERT_EQ(d->write(d, zs + off, 1, &io), 0);
				if (ao)
					wp[z] += n;
			} else if (what < 8) {
				if (what == 6)
					ASSERT_EQ(d->flush(d, zs, zone_pages), 0);
				else {
					ASSERT_EQ(d->finish(d, zs, zone_pages), 0);
					if (ao)
						wp[z] = zone_pages;
				}
				for (u32 i = 0; i < zone_pages; i++) {
					dur[zs + i] = cur[zs + i];
					since[zs + i].clear();
				}
			} else if (what == 8) {
				ASSERT_EQ(d->erase(d, zs, zone_pages), 0);
				wp[z] = 0;
				for (u32 i = 0; i < zone_pages; i++) {
					cur[zs + i] = dur[zs + i] = 0;
					since[zs + i].clear();
				}
			} else {
				std::vector<u32> old_wp = wp;
				v.crash(VolatileDisk::Plan::Random, rng());
				for (u32 q = 0; q < cur.size(); q++) {
					const u32 qz = q / zone_pages;
					if (ao) {
						u32 w = 0;
						ASSERT_EQ(d->get_write_ptr(d, qz * zone_pages, &w), 0);
						wp[qz] = w;
						ASSERT_LE(w, old_wp[qz]);
						if (q % zone_pages >= w) {
							cur[q] = dur[q] = 0;
							since[q].clear();
							continue;
						}
						EXPECT_EQ(page_id(v, q), cur[q]) << q; // a prefix survives
					} else {
						const u32 got = page_id(v, q);
						EXPECT_TRUE(got == dur[q] || since[q].count(got)) << q;
						cur[q] = got;
					}
					dur[q] = cur[q];
					since[q].clear();
				}
				EXPECT_EQ(v.pending(), 0u);
			}
			// Reads see the newest data.
			for (u32 q = 0; q < cur.size(); q++) {
				if (!ao || q % zone_pages < wp[q / zone_pages]) {
					ASSERT_EQ(page_id(v, q), cur[q]) << "step " << step << " page " << q;
				}
			}
		}
	}
}

// Plans and hooks: lose-all keeps exactly the flushed writes, a gated write
// can fail with no effect, and the n-th call fails.
TEST_F(EngineVolatileDisk, PlansAndHooks)
{
	VolatileDisk v(64, 16, false);
	stor_disk *d = v.disk();
	std::vector<u8> b(STOR_PAGE_SIZE, 1);
	iovec io{b.data(), STOR_PAGE_SIZE};
	ASSERT_EQ(d->write(d, 3, 1, &io), 0);
	ASSERT_EQ(d->flush(d, 0, 16), 0);
	b[0] = 2;
	ASSERT_EQ(d->write(d, 3, 1, &io), 0);
	ASSERT_EQ(d->write(d, 20, 1, &io), 0);
	ASSERT_EQ(d->flush(d, 16, 16), 0); // covers only the second zone
	v.crash(VolatileDisk::Plan::LoseAll);
	u8 out[STOR_PAGE_SIZE];
	ASSERT_TRUE(v.read_durable(3, out));
	EXPECT_EQ(out[0], 1);
	ASSERT_TRUE(v.read_durable(20, out));
	EXPECT_EQ(out[0], 2);

	bool done = false;
	int result = 0;
	v.gate(5);
	engine_test::spawn([&] { result = d->write(d, 5, 1, &io); done = true; });
	engine_test::yield(3);
	EXPECT_TRUE(v.gated());
	EXPECT_FALSE(done);
	v.release(-EIO);
	engine_test::yield(3);
	EXPECT_TRUE(done);
	EXPECT_EQ(result, -EIO);
	EXPECT_FALSE(v.read_durable(5, out));
	EXPECT_EQ(v.pending(), 0u);

	v.fail(VolatileDisk::Flush, 2, -RUK_ERR_IO);
	EXPECT_EQ(d->flush(d, 0, 16), 0);
	EXPECT_EQ(d->flush(d, 0, 16), -RUK_ERR_IO);
	EXPECT_EQ(d->flush(d, 0, 16), 0);
}

} // namespace

namespace {

// Writes `n` pages at `page`, each page holding `id` in its first bytes.
int write_ids(stor_disk *d, u64 page, u32 n, u32 id)
{
	std::vector<u8> b(size_t(n) * STOR_PAGE_SIZE);
	for (u32 i = 0; i < n; i++)
		memcpy(b.data() + size_t(i) * STOR_PAGE_SIZE, &id, 4);
	iovec io{b.data(), b.size()};
	return d->write(d, page, 1, &io);
}

u32 durable_id(const VolatileDisk &v, u64 page)
{
	u8 out[STOR_PAGE_SIZE];
	if (!v.read_durable(page, out))
		return 0;
	u32 id;
	memcpy(&id, out, 4);
	return id;
}

} // namespace

// Write-through: writers with seeded yields race a crash fired inside a
// random write. Every write that completed is durable; a write caught in
// flight lands, is lost or is torn per page as the plan says; the dead
// disk refuses all I/O, and its image moves into a working new disk.
TEST_F(EngineVolatileDisk, WriteThroughCrashResolvesOnlyInFlight)
{
	using Plan = VolatileDisk::Plan;
	const struct {
		Plan plan;
		u64 seed;
	} rows[] = {{Plan::LoseAll, 1}, {Plan::KeepAll, 2}, {Plan::Random, 3}, {Plan::Random, 4}, {Plan::Random, 5}};
	for (const auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "plan " << int(r.plan) << " seed " << r.seed);
		VolatileDisk v(zone_pages * nzones, zone_pages, VolatileDisk::Mode::WriteThrough);
		stor_disk *d = v.disk();
		EXPECT_EQ(d->append_only, 0);
		EXPECT_FALSE(d->is_append_only(d, 0));
		std::mt19937 rng(u32(r.seed));
		v.yield_writes(u32(r.seed) * 77 + 1);
		v.crash_at(VolatileDisk::Write, 20 + int(rng() % 40), r.plan, r.seed);
		std::vector<u32> done(zone_pages * nzones);	  // last completed id per page
		std::vector<std::set<u32>> caught(done.size()); // ids caught in flight
		u32 next_id = 1, finished = 0, flushes = 0;
		for (int w = 0; w < 3; w++)
			engine_test::spawn([&, w] {
				std::mt19937 wr(u32(r.seed * 10 + w));
				while (!v.dead()) {
					const u32 n = 1 + wr() % 3, page = wr() % nzones * zone_pages + wr() % (zone_pages - n + 1);
					const u32 id = next_id++;
					const int rc = write_ids(d, page, n, id);
					for (u32 i = 0; i < n; i++)
						if (rc == 0)
							done[page + i] = id;
						else
							caught[page + i].insert(id);
					EXPECT_TRUE(rc == 0 || rc == -RUK_ERR_IO) << rc;
					if (rc == 0 && wr() % 4 == 0 && d->flush(d, 0, zone_pages) == 0)
						flushes++;
				}
				finished++;
			});
		while (finished < 3)
			engine_test::yield();
		EXPECT_GT(flushes, 0u);
		bool any_caught = false;
		for (u32 q = 0; q < done.size(); q++) {
			const u32 got = durable_id(v, q);
			any_caught |= !caught[q].empty();
			if (r.plan == Plan::LoseAll || caught[q].empty())
				EXPECT_EQ(got, done[q]) << "page " << q;
			else if (r.plan == Plan::KeepAll)
				EXPECT_TRUE(caught[q].count(got)) << "page " << q;
			else
				EXPECT_TRUE(got == done[q] || caught[q].count(got)) << "page " << q;
		}
		EXPECT_TRUE(any_caught);
		EXPECT_EQ(v.in_flight(), 0u);

		// Dead: every I/O fails and changes nothing.
		std::vector<u8> b(STOR_PAGE_SIZE, 0x5A);
		iovec io{b.data(), b.size()};
		EXPECT_EQ(d->read(d, 0, 1, &io), -RUK_ERR_IO);
		EXPECT_EQ(d->write(d, 0, 1, &io), -RUK_ERR_IO);
		EXPECT_EQ(d->flush(d, 0, zone_pages), -RUK_ERR_IO);
		EXPECT_EQ(d->finish(d, 0, zone_pages), -RUK_ERR_IO);
		EXPECT_EQ(d->erase(d, 0, zone_pages), -RUK_ERR_IO);
		EXPECT_EQ(durable_id(v, 0), done[0]);

		std::unique_ptr<VolatileDisk> img = v.take_image();
		stor_disk *n = img->disk();
		EXPECT_EQ(img->mode(), VolatileDisk::Mode::WriteThrough);
		EXPECT_EQ(n->append_only, 0);
		for (u32 q = 0; q < done.size(); q++)
			EXPECT_EQ(page_id(*img, q), durable_id(v, q)) << q;
		ASSERT_EQ(write_ids(n, 5, 1, 999), 0);
		EXPECT_EQ(durable_id(*img, 5), 999u); // durable with no flush
	}
}

// The gate holds a write in flight: a crash then keeps or loses it, and the
// released write fails. The modes report their append_only byte; flush of a
// write-through disk makes nothing durable that was not already.
TEST_F(EngineVolatileDisk, WriteThroughGateAndModes)
{
	using Mode = VolatileDisk::Mode;
	for (auto [mode, byte] : {std::pair{Mode::Cached, 1}, {Mode::AppendOnly, 1}, {Mode::WriteThrough, 0}}) {
		VolatileDisk v(64, 16, mode);
		EXPECT_EQ(v.disk()->append_only, byte);
		EXPECT_EQ(v.take_image()->disk()->append_only, byte);
	}
	for (auto plan : {VolatileDisk::Plan::KeepAll, VolatileDisk::Plan::LoseAll}) {
		SCOPED_TRACE(int(plan));
		VolatileDisk v(64, 16, Mode::WriteThrough);
		stor_disk *d = v.disk();
		ASSERT_EQ(write_ids(d, 3, 2, 7), 0);
		EXPECT_EQ(durable_id(v, 4), 7u);
		EXPECT_EQ(v.pending(), 0u);
		int result = 1;
		v.gate(9);
		engine_test::spawn([&] { result = write_ids(d, 8, 2, 8); });
		engine_test::yield(3);
		ASSERT_TRUE(v.gated());
		EXPECT_EQ(v.in_flight(), 1u);
		v.crash(plan, 0);
		EXPECT_TRUE(v.dead());
		v.release();
		engine_test::yield(3);
		EXPECT_EQ(result, -RUK_ERR_IO);
		const u32 want = plan == VolatileDisk::Plan::KeepAll ? 8 : 0;
		EXPECT_EQ(durable_id(v, 8), want);
		EXPECT_EQ(durable_id(v, 9), want);
		EXPECT_EQ(durable_id(v, 3), 7u);
	}
	// A trigger fires at the first matching call; that write is in flight.
	VolatileDisk v(64, 16, Mode::WriteThrough);
	stor_disk *d = v.disk();
	v.crash_when([](VolatileDisk::Op op, u64 page, u64) { return op == VolatileDisk::Write && page >= 32; },
		     VolatileDisk::Plan::KeepAll, 0);
	ASSERT_EQ(write_ids(d, 10, 1, 1), 0);
	EXPECT_EQ(d->flush(d, 32, 16), 0);
	EXPECT_FALSE(v.dead());
	EXPECT_EQ(write_ids(d, 40, 2, 2), -RUK_ERR_IO);
	EXPECT_TRUE(v.dead());
	EXPECT_EQ(durable_id(v, 41), 2u);
}

namespace {

// Zone size 0: a disk without zones takes writes anywhere, and a flush or
// finish makes only the writes inside its range durable.
TEST_F(EngineVolatileDisk, WithoutZonesRangesAreDurableAlone)
{
	VolatileDisk v(64, 0, false);
	stor_disk *d = v.disk();
	EXPECT_EQ(d->zone_size, 0u);
	auto put = [&](u64 page, u32 n, u32 id) {
		std::vector<u8> b(size_t(n) * STOR_PAGE_SIZE);
		for (u32 i = 0; i < n; i++) {
			const u32 x = id + i;
			memcpy(b.data() + size_t(i) * STOR_PAGE_SIZE, &x, 4);
		}
		iovec io{b.data(), b.size()};
		ASSERT_EQ(d->write(d, page, 1, &io), 0);
	};
	put(0, 40, 100); // one write across any boundary
	put(50, 2, 200);
	put(60, 1, 300);
	ASSERT_EQ(d->flush(d, 50, 4), 0);   // covers the second write only
	ASSERT_EQ(d->finish(d, 58, 6), 0);  // and the third
	ASSERT_EQ(d->flush(d, 0, 20), 0);   // a part of the first: not durable
	v.crash(VolatileDisk::Plan::LoseAll);
	EXPECT_EQ(page_id(v, 5), 0u);
	EXPECT_EQ(page_id(v, 51), 201u);
	EXPECT_EQ(page_id(v, 60), 300u);
	ASSERT_EQ(d->erase(d, 48, 16), 0);
	EXPECT_EQ(page_id(v, 60), 0u);
}

} // namespace
