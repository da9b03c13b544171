// The instance's zone callback, driven directly: allocation into the right
// stream and known-zone table, commits into the data streams, release with
// an erase, its stops, and a power cut right after a release.
#include <gtest/gtest.h>

#include "cuttable_disk.h"
#include "fs_instance_env.h"
#include "stor_fs_io.h"

namespace {

using engine_test::VolatileDisk;
using fstest::cuttable_disk;
using fstest::disk_kind;
using fstest::inst_config;
using fstest::instance_env;

struct FsZoneCallback : engine_test::CoFixture {};

int call(fs_instance *fs, int op, u32 id, stor_journal_zone *d)
{
	return fs->kv.zone_cb(op, id, d, fs->kv.zone_cb_user);
}

// The entry of `page` in a journal's known-zone table, or null.
const kv_known_zone *known(stor_journal *j, u64 page)
{
	const kv_journal *kj = ruk_container_of(j, kv_journal, j);
	for (rb_node *n = rb_first(&kj->known); n; n = rb_next(n)) {
		const kv_known_zone *z = rb_entry(n, kv_known_zone, node);
		if (z->page == page)
			return z;
	}
	return nullptr;
}

// The zone's content type as a freshly opened engine reads it from disk.
u32 durable_type(stor_disk *disk, u32 zone)
{
	stor_engine eng{};
	EXPECT_EQ(storage_open(&eng, disk, nullptr), 0);
	const u32 t = eng.zones.image->tags[zone] >> 28;
	storage_abort(&eng);
	return t;
}

TEST_F(FsZoneCallback, Ops)
{
	inst_config c;
	c.disk = disk_kind::mem_ao;
	instance_env env(c);
	ASSERT_EQ(env.create(), 0);
	fs_instance *fs = env.fs;
	const u32 z = fs->engine.info.zone_size;
	stor_journal *lsm = &fs->kv.journals[0].j;

	struct Row {
		u32 id;
		stor_journal *table;
		u32 committed_type; // after STOR_ZONE_OP_FINISHED
	};
	const Row rows[] = {
		{0x100, lsm, FS_ZONE_LSM_DATA},
		{0x200, lsm, FS_ZONE_LSM_DATA},
		{0x400, fs->data_journal, FS_ZONE_DATA},
		{0x500, fs->data_journal, FS_ZONE_DATA},
	};
	std::vector<stor_journal_zone> committed;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.id);
		stor_journal_zone d{};
		ASSERT_EQ(call(fs, 0, r.id, &d), 0);
		const u32 zone = u32(d.start / z);
		EXPECT_EQ(d.pages, z);
		EXPECT_EQ(fs_zone_type(fs, zone), r.id >> 8);
		const kv_known_zone *k = known(r.table, d.start);
		ASSERT_TRUE(k);
		EXPECT_TRUE(k->locked);
		EXPECT_EQ(durable_type(fs->disk, zone), r.id >> 8);
		// Commits come oldest first: the stream's head zone.
		stor_zone_stream *st = fs->streams[r.id >> 8];
		stor_journal_zone h{u64(st->list.head) * z, z, 0, 0};
		ASSERT_EQ(call(fs, 1, r.id, &h), 0);
		EXPECT_EQ(fs_zone_type(fs, u32(h.start / z)), r.committed_type);
		committed.push_back(h);
	}

	// Release erases the zone and frees it.
	for (const stor_journal_zone &d : committed) {
		const u32 zone = u32(d.start / z);
		SCOPED_TRACE(zone);
		u32 wp = ~0u;
		ASSERT_EQ(fs->disk->get_write_ptr(fs->disk, d.start, &wp), 0);
		if (wp == 0) {
			u8 page[4096] = {};
			iovec v{page, sizeof(page)};
			ASSERT_EQ(fs->disk->write(fs->disk, d.start, 1, &v), 0);
		}
		ASSERT_EQ(call(fs, 2, 0x400, const_cast<stor_journal_zone *>(&d)), 0);
		ASSERT_EQ(fs->disk->get_write_ptr(fs->disk, d.start, &wp), 0);
		EXPECT_EQ(wp, 0u);
		EXPECT_EQ(fs_zone_type(fs, zone), u32(FS_ZONE_FREE));
	}

	// No free zone: -RUK_ERR_NOSPACE.
	u64 zid;
	while (stor_stream_allocate(&fs->engine.zones, fs->streams[FS_ZONE_DATA], &zid) != STOR_NO_ZONE) {
	}
	stor_journal_zone d{};
	EXPECT_EQ(call(fs, 0, 0x400, &d), -RUK_ERR_NOSPACE);
}

TEST_F(FsZoneCallback, EraseFailureIsSticky)
{
	inst_config c;
	c.disk = disk_kind::mem_ao;
	instance_env env(c);
	ASSERT_EQ(env.create(), 0);
	fs_instance *fs = env.fs;
	const u32 z = fs->engine.info.zone_size;
	stor_journal_zone d{u64(fs->streams[FS_ZONE_DATA_GC_JOURNAL]->list.head) * z, z, 0, 0};
	ASSERT_EQ(call(fs, 1, 0x500, &d), 0);
	auto erase = fs->disk->erase;
	fs->disk->erase = [](stor_disk *, u64, u32) { return -EIO; };
	EXPECT_EQ(call(fs, 2, 0x400, &d), -EIO);
	fs->disk->erase = erase;
	EXPECT_EQ(fs->kv.db.sticky_err, -EIO);
	EXPECT_EQ(fs_zone_type(fs, u32(d.start / fs->engine.info.zone_size)), u32(FS_ZONE_DATA));
}


// Cuts the disk once a release of a zone of `type` returns: nothing the
// store writes after that erase reaches the disk.
struct cut_after_release {
	static inline stor_journal_zone_cb inner;
	static inline fs_instance *fs;
	static inline cuttable_disk *cut;
	static inline u32 type;

	static int cb(int op, u32 id, stor_journal_zone *d, void *user)
	{
		const u32 t = op == STOR_ZONE_OP_RELEASE ? fs_zone_type(fs, u32(d->start / fs->engine.info.zone_size)) : 0;
		const int rc = inner(op, id, d, user);
		if (op == STOR_ZONE_OP_RELEASE && rc == 0 && t == type)
			cut->dead = true;
		return rc;
	}
};

// A committed journal zone is released (erased) while the journal writes
// on in its successor. Power goes right after the erase, on a plain disk
// with a write cache: the reopen must not find the erased zone still
// listed ahead of the journal's chain.
TEST_F(FsZoneCallback, PowerCutAfterRelease)
{
	struct Row {
		u32 type; // of the released zone: a committed LSM zone, or a data zone
			  // that was a data-journal zone holding only metadata
		VolatileDisk::Plan plan;
	};
	const Row rows[] = {
		{FS_ZONE_LSM_DATA, VolatileDisk::Plan::KeepAll},
		{FS_ZONE_LSM_DATA, VolatileDisk::Plan::LoseAll},
		{FS_ZONE_DATA, VolatileDisk::Plan::KeepAll},
		{FS_ZONE_DATA, VolatileDisk::Plan::LoseAll},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(testing::Message() << "type " << r.type << " plan " << int(r.plan));
		inst_config c;
		c.disk = disk_kind::volatile_plain;
		instance_env env(c);
		cuttable_disk cut(env.vd->disk());
		env.disk_override = &cut.d;
		ASSERT_EQ(env.create(), 0);
		cut_after_release::inner = env.fs->kv.zone_cb;
		cut_after_release::fs = env.fs;
		cut_after_release::cut = &cut;
		cut_after_release::type = r.type;
		env.fs->kv.zone_cb = cut_after_release::cb;
		std::string v(200, 'v');
		for (u32 i = 0; i < 200000 && !cut.dead; i++) {
			memcpy(v.data(), &i, sizeof(i));
			if (fs_write_meta(env.fs, i % 3000, v.data(), u32(v.size()), false))
				break;
		}
		ASSERT_TRUE(cut.dead);
		env.crash(r.plan);
		cut.in = env.vd->disk();
		cut.dead = false;
		EXPECT_EQ(env.open(), 0);
		EXPECT_EQ(env.shutdown(), 0);
		env.free_instance();
	}
}

TEST_F(FsZoneCallback, Stops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	inst_config c;
	c.disk = disk_kind::mem_plain;
	instance_env env(c);
	ASSERT_EQ(env.create(), 0);
	stor_journal_zone d{0, env.fs->engine.info.zone_size, 0, 0};
	const u32 z = env.fs->engine.info.zone_size;
	stor_journal_zone dj{u64(env.fs->streams[FS_ZONE_DATA_JOURNAL]->list.head) * z, z, 0, 0};
	EXPECT_DEATH(call(env.fs, 3, 0x400, &dj), "unknown op");
	EXPECT_DEATH(call(env.fs, 0, 0xF00, &d), "out of range");
	EXPECT_DEATH(call(env.fs, 1, 0x400, &d), "superblock zone");
}

} // namespace
