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
	v.release(-5);
	engine_test::yield(3);
	EXPECT_TRUE(done);
	EXPECT_EQ(result, -5);
	EXPECT_FALSE(v.read_durable(5, out));
	EXPECT_EQ(v.pending(), 0u);

	v.fail(VolatileDisk::Flush, 2, -6);
	EXPECT_EQ(d->flush(d, 0, 16), 0);
	EXPECT_EQ(d->flush(d, 0, 16), -6);
	EXPECT_EQ(d->flush(d, 0, 16), 0);
}

} // namespace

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
