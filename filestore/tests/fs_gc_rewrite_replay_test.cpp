// REWRITE replay keeps only the check values that match the pages on disk:
// a value whose page holds other content (reused, or never written) leaves
// its slot of the zone's CRC area as it was, and a record with no matching
// value writes nothing. Plain and encrypted, writable and read-only; and
// end to end, a rewrite zone reused by the data-GC journal whose old REWRITE
// records are replayed over the copies' check values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fs_gc_env.h"
#include "stor_gc_int.h"

using namespace fstest;

namespace {

struct FsGcRewriteReplay : engine_test::CoFixture {};

constexpr u32 N = 4;	 // pages of the record
constexpr u32 FIRST = 4; // their index in the zone

struct row {
	const char *name;
	std::vector<u32> wrong; // indexes of values that do not match
};

} // namespace

TEST_F(FsGcRewriteReplay, CopiesOnlyMatchingValues)
{
	const row rows[] = {
		{"all wrong", {0, 1, 2, 3}},
		{"one wrong", {1}},
		{"all matching", {}},
	};
	for (u32 key : {0u, 32u}) {
		SCOPED_TRACE(key);
		inst_config c;
		c.disk = disk_kind::mem_plain;
		c.key_len = key;
		c.gc_worker = false;
		instance_env env(c);
		stor_disk *raw = env.disk();
		FailPageDisk counting(raw);
		env.disk_override = &counting.d;
		ASSERT_EQ(env.create(), 0);
		fs_instance *fs = env.fs;
		const u32 z = fs->engine.info.zone_size;
		u64 zid;
		const u32 zone = stor_stream_allocate(&fs->engine.zones, fs->streams[FS_STREAM_DATA >> 8], &zid);
		ASSERT_NE(zone, STOR_NO_ZONE);
		ASSERT_EQ(storage_flush_dirty_sb(&fs->engine, 1), 0);
		const u64 first = u64(zone) * z, area_page = first + z - 1;
		std::vector<u32> value(N);
		for (u32 k = 0; k < N; k++)
			value[k] = write_page_raw(fs, first + FIRST + k, u8(0x31 + k));

		for (bool readonly : {false, true}) {
			SCOPED_TRACE(readonly ? "read-only" : "writable");
			// A known CRC area; the rows change it in turn.
			std::vector<u32> area(STOR_PAGE_SIZE / 4);
			for (u32 i = 0; i < area.size(); i++)
				area[i] = 0x5A000000u + i;
			iovec av{area.data(), STOR_PAGE_SIZE};
			ASSERT_EQ(raw->write(raw, area_page, 1, &av), 0);
			if (readonly) {
				ASSERT_EQ(env.shutdown(), 0);
				env.free_instance();
				ASSERT_EQ(env.open(true), 0);
				fs = env.fs;
			}
			bool any_copied = false;
			for (const row &r : rows) {
				SCOPED_TRACE(r.name);
				std::vector<u32> values = value;
				for (u32 k : r.wrong)
					values[k] ^= 0x10000u;
				std::vector<u8> rec(FS_REC_REWRITE_MIN + 4 * N);
				fs_encode_rewrite(rec.data(), first + FIRST, values.data(), N);
				counting.writes.clear();
				ASSERT_EQ(fs_replay_transaction(rec.data(), u32(rec.size()), fs->replay_start, fs), 0);
				ASSERT_EQ(fs_complete_replay(fs), 0);
				for (u32 k = 0; k < N; k++)
					if (values[k] == value[k])
						area[FIRST + k] = value[k];
				any_copied |= r.wrong.size() < N;
				const bool written = !readonly && r.wrong.size() < N;
				EXPECT_EQ(counting.writes[area_page], written ? 1u : 0u);
				if (readonly) {
					for (const auto &[page, n] : counting.writes)
						EXPECT_EQ(n, 0u) << "page " << page;
				}
				std::vector<u32> got(N);
				if (readonly) {
					ASSERT_EQ(fs_get_kept_cksums(fs, first + FIRST, got.data(), N), any_copied);
				} else {
					std::vector<u32> disk_area(STOR_PAGE_SIZE / 4);
					iovec dv{disk_area.data(), STOR_PAGE_SIZE};
					ASSERT_EQ(raw->read(raw, area_page, 1, &dv), 0);
					EXPECT_TRUE(disk_area == area);
					memcpy(got.data(), disk_area.data() + FIRST, 4 * N);
				}
				if (any_copied) {
					EXPECT_TRUE(std::equal(got.begin(), got.end(), area.begin() + FIRST));
				}
			}
			EXPECT_EQ(fs->kv.db.sticky_err, 0);
		}
		env.free_instance();
	}
}

namespace {

// Runs maintenance until `done` holds: syncs the data journal, flushes the
// tree, commits the LSM journal and waits.
template <class F>
bool settle(fs_instance *fs, F &&done)
{
	for (u32 round = 0; round < 200 && !done(); round++) {
		EXPECT_EQ(fs_sync_all(fs), 0);
		EXPECT_EQ(lsm_db_flush(&fs->kv.db), 0);
		EXPECT_EQ(stor_journal_commit(&fs->kv.journals[0].j, ~0ull), 0);
		s32 ms = 10;
		ruk_co_wait_timeout(&ms);
	}
	return done();
}

// Whether the data-GC journal holds the zone at `first` among its active
// zones (it keeps one zone ahead of the one it writes).
bool gc_journal_has(fs_instance *fs, u64 first)
{
	const stor_journal *j = &fs->gc.journal;
	for (u32 k = 0; k < j->nr_active; k++)
		if (j->zones[k].start == first)
			return true;
	return false;
}

} // namespace

// A zone serves as a rewrite zone, its data is zeroed, it is freed and the
// data-GC journal takes it for compaction copies, which are committed while
// the data-journal zone with the old REWRITE record is not. The reopen
// replays that record over the zone: its values belong to content that is
// gone, and the copies must still read back verified.
TEST_F(FsGcRewriteReplay, ReusedZoneKeepsCopiesValues)
{
	inst_config c;
	c.disk = disk_kind::mem_plain;
	c.gc_worker = false;
	c.small_lsm = false; // no flush takes a zone unless the test flushes
	instance_env env(c);
	paged_objects obj(4);
	ASSERT_EQ(env.create(), 0);
	obj.fs = env.fs;
	obj.create();
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	fs_instance *fs = obj.fs = env.fs;
	const u32 z = fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);

	// Object 100 fills a fresh rewrite zone: one REWRITE record in the
	// data journal's current zone. Zeroing it leaves the zone unused.
	const u32 zr = inject_rewrite_zone(fs);
	ASSERT_EQ(fs_sync_all(fs), 0);
	const u64 rec_zone = fs->data_journal->zones[fs->data_journal->cur].start;
	fs_file *f;
	ASSERT_EQ(fs_open(fs, 100, &f), 0);
	std::vector<u8> data(u64(usable) * PS, 0xC5);
	ASSERT_EQ(fs_write(f, 0, data.data(), data.size(), 0), 0);
	ASSERT_EQ(fs->gc.rewrite_records, 1u);
	ASSERT_EQ(fs->rw_pages, 0u);
	ASSERT_EQ(fs_write_zero(f, 0, data.size(), 0), 0);
	fs_close(f);
	ASSERT_TRUE(settle(fs, [&] { return fs_zone_type(fs, zr) == FS_ZONE_FREE; })) << "zone #" << zr << " not freed";

	// Every other free zone goes into a test stream, so that the data-GC
	// journal's next zone is this one; they come back once it is taken.
	stor_zones *zs = &fs->engine.zones;
	stor_zone_stream *hide = stor_zones_get_stream(zs, 0xE00);
	std::vector<u32> hidden;
	for (u64 id; ;) {
		const u32 k = stor_stream_allocate(zs, hide, &id);
		if (k == STOR_NO_ZONE)
			break;
		if (k != zr)
			hidden.push_back(k);
	}
	stor_zone_free(zs, hide, zr);
	std::vector<u32> full;
	for (u32 k = 0; k < fs->engine.info.zones; k++)
		if (k != zr && fs_zone_type(fs, k) == FS_ZONE_DATA && zone_used(fs, k) > 0)
			full.push_back(k);
	const u64 zr_first = u64(zr) * z;

	// The data-GC journal's zone callback gives them back as soon as it
	// has taken this zone (it keeps one zone ahead of the one it writes).
	// The wrapper's state is static: a call may still be suspended inside
	// it when the callback is restored.
	struct give_back {
		stor_journal_zone_cb cb;
		void *user;
		u64 first;
		stor_zones *zs;
		stor_zone_stream *hide;
		std::vector<u32> hidden;
	};
	static give_back gb;
	gb = {fs->gc.journal.zone_cb, fs->gc.journal.zone_cb_user, zr_first, zs, hide, hidden};
	struct restore {
		stor_journal *j;
		~restore()
		{
			j->zone_cb = gb.cb;
			j->zone_cb_user = gb.user;
		}
	};
	size_t next = 0;
	{
		restore r{&fs->gc.journal};
		fs->gc.journal.zone_cb_user = &gb;
		fs->gc.journal.zone_cb = [](int op, u32 id, stor_journal_zone *d, void *user) {
			auto *g = static_cast<give_back *>(user);
			const int rc = g->cb(op, id, d, g->user);
			if (op == STOR_ZONE_OP_ALLOC && rc == 0 && d->start == g->first) {
				for (u32 k : g->hidden)
					stor_zone_free(g->zs, g->hide, k);
				g->hidden.clear();
			}
			return rc;
		};
		while (!gc_journal_has(fs, zr_first) && next < full.size())
			ASSERT_EQ(gc_compact_zone(&fs->gc, full[next++]), 0);
		ASSERT_TRUE(gc_journal_has(fs, zr_first));
		ASSERT_TRUE(gb.hidden.empty());
	}
	// More copies fill it; the journal moves on and the zone is committed
	// as a data zone again.
	while (gc_journal_has(fs, zr_first) && next < full.size())
		ASSERT_EQ(gc_compact_zone(&fs->gc, full[next++]), 0);
	ASSERT_FALSE(gc_journal_has(fs, zr_first));
	ASSERT_TRUE(settle(fs, [&] { return fs_zone_type(fs, zr) == FS_ZONE_DATA; }));
	ASSERT_GT(zone_used(fs, zr), 0u);
	ASSERT_EQ(fs->data_journal->zones[fs->data_journal->cur].start, rec_zone)
		<< "the REWRITE record's zone must still be replayed";
	obj.verify("before the reopen");

	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(), 0);
	obj.fs = env.fs;
	obj.verify("after the reopen");
	ASSERT_EQ(env.shutdown(), 0);
	env.free_instance();
	ASSERT_EQ(env.open(true), 0);
	obj.fs = env.fs;
	obj.verify("read-only");
	EXPECT_EQ(fs_check_consistency(env.fs), 0);
	env.free_instance();
}
