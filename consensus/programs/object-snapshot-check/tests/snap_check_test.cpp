// The snapshot-pool hammer: seeded runs end with an empty pool, and a
// snapshot whose contents differ from its recorded sum is caught.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "snap_check.h"
#include "snap_int.h"

namespace {

// Records of one snapshot, as deserialize reads them.
void keep_record(const snap_rec_hdr *rec, u32 size, void *arg)
{
	auto *v = static_cast<std::vector<std::vector<u8>> *>(arg);
	auto *p = reinterpret_cast<const u8 *>(rec);
	v->emplace_back(p, p + size);
}

TEST(SnapCheck, SeededRunsEndEmpty)
{
	const s64 baseline = snap_alloc_live_blocks();
	for (unsigned seed : {1u, 2u, 3u}) {
		SCOPED_TRACE(seed);
		srandom(seed);
		snap_check c;
		snap_check_init(&c);
		for (int i = 0; i < 40000; i++)
			snap_check_step(&c);
		EXPECT_GT(c.nr_objects, 0u);
		EXPECT_GT(c.pool->nr_snapshots, 0);
		snap_check_finish(&c);
		EXPECT_EQ(snap_alloc_live_blocks(), baseline);
	}
	// A single step, as `object-snapshot-check 1` runs it.
	snap_check c;
	snap_check_init(&c);
	snap_check_step(&c);
	snap_check_finish(&c);
	EXPECT_EQ(snap_alloc_live_blocks(), baseline);
}

// A snapshot's records load into a fresh pool as the same objects.
TEST(SnapCheck, RecordsLoadBack)
{
	srandom(7);
	snap_check a;
	snap_check_init(&a);
	for (int i = 0; i < 3000; i++)
		snap_check_step(&a);
	snap_snapshot *s = snap_pool_snapshot_create(a.pool);
	std::vector<std::vector<u8>> recs;
	snap_pool_snapshot_walk(s, keep_record, &recs);
	snap_pool_snapshot_release(s);

	snap_check b;
	snap_check_init(&b);
	for (auto &r : recs)
		EXPECT_EQ(snap_pool_deserialize_one(b.pool, r.data(), u32(r.size())), 0);
	EXPECT_EQ(b.nr_objects, a.nr_objects);
	EXPECT_EQ(b.sum, a.sum);
	s = snap_pool_snapshot_create(b.pool);
	std::vector<std::vector<u8>> again;
	snap_pool_snapshot_walk(s, keep_record, &again);
	snap_pool_snapshot_release(s);
	EXPECT_EQ(again, recs);
	snap_check_finish(&a);
	snap_check_finish(&b);
}

// Changes a snapshot's recorded sum once (bit 32 marks it done), as a pool
// that yields wrong states would look.
void tamper(snap_snapshot *s)
{
	if (s && !(s->user >> 32))
		s->user = (u32(s->user) ^ 1) | (u64(1) << 32);
}

TEST(SnapCheckDeathTest, InconsistencyIsFatal)
{
	struct row {
		const char *name;
		bool background;
		const char *stop;
	} rows[] = {
		{"walked slot", false, "\\*\\*\\* snapshot inconsistency detected"},
		{"background", true, "\\*\\*\\* async snapshot inconsistency detected"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_DEATH(
			{
				srandom(11);
				snap_check c;
				snap_check_init(&c);
				for (long i = 0; i < 100000000; i++) {
					snap_check_step(&c);
					if (r.background)
						tamper(c.bg);
					else
						for (snap_snapshot *s : c.slots)
							tamper(s);
				}
			},
			r.stop);
	}
}

} // namespace
