// The storage engine and a zone journal on the fake zoned drive: the block
// disk back-end under the engine's own users, with the drive's write rules
// enforced.
#include <map>
#include <string>
#include <vector>

#include <ruk/mem.h>

#include "blk_disk.h"
#include "engine_test.h"
#include "fake_zoned.h"
#include "journal_fixture.h"

namespace {

constexpr u32 zone_pages = 256;
constexpr u32 nr_zones = 160;
constexpr u32 jid = 0x400;
constexpr u64 jkey = 0x5a5a00001234abcdull;

class ZonedEngine : public engine_test::CoFixture {
protected:
	void open_device(u32 conventional)
	{
		fake_zoned::Config cfg;
		cfg.zone_sectors = u64(zone_pages) * 8;
		cfg.conventional = conventional;
		cfg.zones = nr_zones;
		dev_ = std::make_unique<fake_zoned::Device>(dir_.file("zdev"), dir_.file("zdata"), cfg);
		ASSERT_EQ(blk_disk_create(dev_->path().c_str(), nullptr, false, &disk_), 0);
	}
	void TearDown() override
	{
		if (disk_)
			disk_->close(disk_);
		disk_ = nullptr;
		dev_.reset();
		CoFixture::TearDown();
	}

	fake_zoned::TempDir dir_;
	fake_zoned::Installed fake_;
	std::unique_ptr<fake_zoned::Device> dev_;
	stor_disk *disk_ = nullptr;
};

// Create, reopen and re-save a storage: one superblock zone in conventional
// zone 0 (finished by a sync), or two sequential ones reset at every save.
TEST_F(ZonedEngine, StorageCreateAndOpen)
{
	for (u32 conventional : {4u, 0u}) {
		SCOPED_TRACE(conventional);
		open_device(conventional);
		stor_engine e{};
		ASSERT_EQ(storage_create(&e, disk_, nullptr, 0, nullptr), 0);
		EXPECT_EQ(e.info.sb_zones, conventional ? 1u : 2u);
		EXPECT_EQ(e.info.zone_size, zone_pages);
		ASSERT_EQ(storage_close(&e), 0);

		ASSERT_EQ(storage_open(&e, disk_, nullptr), 0);
		const u32 syncs = dev_->count().sync, resets = dev_->count().reset;
		const u64 seq = e.cur_seq;
		ASSERT_EQ(storage_flush_sb(&e, 1), 0);
		EXPECT_EQ(e.cur_seq, seq + 1);
		if (conventional) {
			EXPECT_GT(dev_->count().sync, syncs);
			EXPECT_EQ(dev_->count().reset, resets);
		} else {
			EXPECT_EQ(dev_->count().reset, resets + 1);
		}
		ASSERT_EQ(storage_close(&e), 0);
		ASSERT_EQ(storage_open(&e, disk_, nullptr), 0);
		EXPECT_EQ(e.cur_seq, seq + 1);
		ASSERT_EQ(storage_close(&e), 0);
		disk_->close(disk_);
		disk_ = nullptr;
		dev_.reset();
	}
}

// A journal in sequential zones of a storage writes across three zones,
// commits and is dropped; analysis (write pointers from the drive's zone
// report) and replay give back every committed transaction once, in order.
TEST_F(ZonedEngine, JournalRoundTrip)
{
	for (u32 conventional : {4u, 0u}) {
		for (bool encrypted : {false, true}) {
			SCOPED_TRACE(std::to_string(conventional) + (encrypted ? " encrypted" : ""));
			open_device(conventional);
			stor_engine e{};
			ASSERT_EQ(storage_create(&e, disk_, nullptr, 0, nullptr), 0);
			ASSERT_EQ(storage_close(&e), 0);
			ASSERT_EQ(storage_open(&e, disk_, nullptr), 0);

			crypto_ctx crypto = engine_test::make_crypto(encrypted ? 32 : 0);
			engine_test::ZoneSource zones;
			zones.disk = disk_;
			zones.zone_pages = zone_pages;
			zones.next = 20; // sequential in both layouts, away from the superblock
			const u32 first_zone = zones.next;
			stor_journal j{};
			stor_journal_init(&j, jid, jkey, disk_, &crypto, encrypted, true);
			stor_journal_set_zone_alloc_cb(&j, engine_test::ZoneSource::cb, &zones);
			stor_journal_zone first = zones.take();
			ASSERT_EQ(stor_journal_format(&j, &first), 0);
			EXPECT_TRUE(disk_->is_append_only(disk_, first.start));

			std::map<u64, std::vector<u8>> model;
			const u64 end = u64(first_zone + 2) * zone_pages + 10;
			for (u32 i = 0; stor_journal_get_write_offs(&j) < end; i++) {
				// Inline entries between large ones of 1-24 pages.
				const u32 len = i % 5 == 4 ? 3963 + (i * 7919) % (24 * 4096) : 1 + (i * 131) % 3000;
				std::vector<u8> t(len);
				engine_test::fill_pattern(t.data(), len, i + 1);
				u64 seq = 0;
				ASSERT_EQ(stor_journal_write_transaction(&j, t.data(), len, 0, &seq), 0);
				model[seq] = std::move(t);
				if (i % 37 == 0) {
					ASSERT_EQ(stor_journal_commit(&j, seq), 0);
				}
			}
			ASSERT_EQ(stor_journal_commit(&j, ~0ull), 0);
			const u64 last = j.last_seq;
			// Dropping the journal writes nothing more.
			std::vector<u64> wps;
			for (u32 k = first_zone; k < zones.next; k++)
				wps.push_back(dev_->wp_pages(k));
			stor_journal_fini(&j);
			for (u32 k = first_zone; k < zones.next; k++)
				EXPECT_EQ(dev_->wp_pages(k), wps[k - first_zone]) << "zone " << k;

			std::vector<stor_journal_zone> listed;
			for (u32 k = first_zone; k < zones.next; k++)
				listed.push_back({u64(k) * zone_pages, zone_pages, 0x100 + k - first_zone, 0});
			ASSERT_GE(listed.size(), 3u);
			const u32 reports = dev_->count().report;
			stor_journal_init(&j, jid, jkey, disk_, &crypto, encrypted, true);
			stor_journal_set_zone_alloc_cb(&j, engine_test::ZoneSource::cb, &zones);
			ASSERT_EQ(stor_journal_analyze(&j, listed.data(), u32(listed.size())), 0);
			EXPECT_GE(dev_->count().report, reports + listed.size());
			EXPECT_EQ(stor_journal_get_max_seq(&j), last);
			engine_test::Replayed r;
			ASSERT_EQ(stor_journal_replay(&j, engine_test::Replayed::cb, &r), 0);
			const auto &got = r.txns;
			ASSERT_EQ(got.size(), model.size());
			u64 want = 1;
			for (auto &[seq, data] : got) {
				ASSERT_EQ(seq, want++);
				ASSERT_TRUE(data == model[seq]) << seq;
			}
			stor_journal_fini(&j);
			ASSERT_EQ(storage_close(&e), 0);
			disk_->close(disk_);
			disk_ = nullptr;
			dev_.reset();
		}
	}
}

} // namespace
