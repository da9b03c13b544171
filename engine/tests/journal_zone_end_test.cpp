// Zone ends of a journal with ordered writes and page checksums: each zone is
// written as one run to its end (the closing block, padding and checksum
// area in one write), never touched again once the writer has left it, and
// crash and reopen replay every committed transaction exactly once. The same
// crash model runs the journal behind the persistent-memory write cache,
// which stops the program on any write into a zone the writer has left.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <ruk/crc.h>

#include "journal_fixture.h"
#include "pmem_cache.h"
#include "volatile_disk.h"

namespace {

using engine_test::VolatileDisk;

constexpr u32 jid = 0x400;
constexpr u64 jkey = 0x5566778899aabbccull;
constexpr u32 zpages = 64;
constexpr u32 nzones = 40;
constexpr u32 cpages = 1;		// checksum-area pages of a 64-page zone
constexpr u64 area_len = 256 * STOR_PAGE_SIZE; // a ring of 254 pages: it wraps

// Page checksums come with ordered writes, as for the journal behind the
// cache in the file store.
struct Setting {
	bool append_only, encrypted, cksums, cache;
};

std::string name(const Setting &s)
{
	return std::string(s.append_only ? "ao" : "plain") + (s.encrypted ? "/enc" : "") +
	       (s.cksums ? "/ck" : "") + (s.cache ? "/cache" : "");
}

using engine_test::Replayed;

struct ZoneEnds : engine_test::CoFixture {
	Setting set{};
	std::unique_ptr<VolatileDisk> vd;
	pmem_cache cache{};
	u8 *area = nullptr; // ordinary memory: it keeps everything across a crash
	u64 pmem_id = 0;
	stor_info info{};
	crypto_ctx crypto{};
	engine_test::ZoneSource zones;
	stor_journal j{};
	bool live = false;
	std::map<u64, std::vector<u8>> model;
	u64 committed = 0;
	std::mt19937_64 rng{1};

	// STOR_ZONE_OP_FINISHED of a zone is held until the writer has written
	// into the next zone (or waits for a zone, or stops), so the zone manager
	// reaches the zones it must finish late. Behind the cache, the hand-over
	// then waits for the cache to finish the zone on the backing disk, as the
	// file store does.
	static int zone_cb(int op, u32 id, stor_journal_zone *z, void *user)
	{
		auto *t = static_cast<ZoneEnds *>(user);
		if (op == STOR_ZONE_OP_FINISHED) {
			while (!t->j.error && t->j.cur < t->j.nr_active &&
			       stor_journal_get_write_offs(&t->j) <= z->start + z->pages)
				engine_test::yield();
			if (t->set.cache && !t->j.error) {
				EXPECT_EQ(pmem_cache_wait_zone_finish(&t->cache, z->start, z->pages), 0);
			}
		}
		return engine_test::ZoneSource::cb(op, id, z, &t->zones);
	}

	stor_disk *jdisk() { return set.cache ? pmem_cache_disk(&cache) : vd->disk(); }

	void create(const Setting &s, u64 seed)
	{
		set = s;
		rng.seed(seed);
		model.clear();
		committed = 0;
		vd = std::make_unique<VolatileDisk>(u64(zpages) * nzones, zpages, s.append_only);
		vd->yield_writes(u32(seed) | 1);
		crypto = engine_test::make_crypto(s.encrypted ? 32 : 0);
		info.zone_size = zpages;
		info.zones = nzones;
		memcpy(info.sid, &jkey, sizeof(jkey));
		zones = engine_test::ZoneSource{};
		zones.disk = jdisk();
		zones.zone_pages = zpages;
		init();
		if (s.cache) {
			if (!area)
				area = static_cast<u8 *>(stor_page_alloc_nofail(area_len));
			ASSERT_EQ(pmem_cache_format(&cache, area, area_len, &pmem_id), 0);
		}
		stor_journal_zone first = zones.take();
		ASSERT_EQ(stor_journal_format(&j, &first), 0);
	}
	void init()
	{
		if (set.cache)
			pmem_cache_init(&cache, vd->disk(), &info);
		stor_journal_init(&j, jid, jkey, jdisk(), &crypto, set.encrypted, set.cksums);
		j.ordered_writes = set.cksums;
		stor_journal_set_zone_alloc_cb(&j, zone_cb, this);
		live = true;
	}
	void close()
	{
		if (live) {
			stor_journal_fini(&j);
			if (set.cache)
				pmem_cache_fini(&cache);
		}
		live = false;
	}
	void TearDown() override
	{
		close();
		stor_page_free(area);
		engine_test::CoFixture::TearDown();
	}

	// Transactions (inline and large) with data writes between them and
	// random commits, until `ends` more zones have been left.
	void write_zones(u32 ends)
	{
		const u32 until = zones.next + ends;
		while (zones.next < until && !HasFatalFailure())
			write_one(true);
	}
	// Until the writer has left a zone that the zone manager has not
	// finished yet, then more transactions into the new zone: a crash then
	// may lose or tear the closing write of the zone left.
	void leave_zone_unfinished()
	{
		vd->yield_writes(0); // the manager runs only when the writer waits
		while (j.nr_finished >= j.cur && !HasFatalFailure())
			write_one(false);
		for (int i = 0; i < 12 && !HasFatalFailure(); i++)
			write_one(false);
		vd->yield_writes(u32(rng()) | 1);
	}
	void write_one(bool commits)
	{
		std::vector<u8> t = engine_test::random_txn(rng);
		u64 s = 0;
		ASSERT_EQ(stor_journal_write_transaction(&j, t.data(), u32(t.size()), 0, &s), 0);
		model[s] = std::move(t);
		ASSERT_GT(engine_test::maybe_write_data(&j, rng), 0);
		if (commits && rng() % 40 == 0)
			commit();
	}
	void commit()
	{
		ASSERT_EQ(stor_journal_commit(&j, ~0ull), 0);
		committed = j.last_seq;
	}

	// Since the log was last cleared: the writes into each zone follow one
	// another without a gap, no write goes into a zone the writer has left,
	// and every zone left ends with a write that reaches its last page.
	void check_runs()
	{
		std::map<u32, u32> next; // zone -> page offset after its last write
		u32 highest = 0;
		for (const auto &e : vd->log) {
			if (e.op != VolatileDisk::Write)
				continue;
			const u32 z = u32(e.page / zpages), off = u32(e.page % zpages);
			ASSERT_GE(z, highest) << "write into zone " << z << " after zone " << highest;
			highest = z;
			if (next.count(z)) {
				ASSERT_EQ(off, next[z]) << "gap in zone " << z;
			}
			next[z] = off + u32(e.pages);
		}
		for (const auto &[z, end] : next)
			if (z < highest) {
				EXPECT_EQ(end, zpages) << "zone " << z << " left before its end";
			}
	}

	// The checksum area of zone k, read through the journal's disk: it was
	// written (no slot reads as unwritten), every commit block has slot 0
	// and every other non-zero slot verifies its page. `whole`: every page
	// that is not a block (data and padding) has a slot. After a reopen the
	// pages outside the valid chain have none.
	void check_area(u32 k, bool whole)
	{
		stor_disk *d = jdisk();
		const stor_journal_zone z{u64(k) * zpages, zpages, 0x100 + k, 0};
		std::set<u64> blocks;
		for (const auto &b : engine_test::walk_blocks(d, &crypto, z, jid, jkey))
			blocks.insert(b.page);
		ASSERT_FALSE(blocks.empty());
		std::vector<u8> area(size_t(cpages) * STOR_PAGE_SIZE), page(STOR_PAGE_SIZE);
		iovec av{area.data(), area.size()};
		ASSERT_EQ(d->read(d, z.start + zpages - cpages, 1, &av), 0);
		for (u32 i = 0; i < zpages - cpages; i++) {
			const u32 slot = ruk_load_le32(area.data() + 4 * i);
			ASSERT_NE(slot, 0xFFFFFFFFu) << "zone " << k << " page " << i;
			if (blocks.count(z.start + i)) {
				EXPECT_EQ(slot, 0u) << "zone " << k << " block " << i;
				continue;
			}
			if (whole) {
				ASSERT_NE(slot, 0u) << "zone " << k << " page " << i;
			} else if (slot == 0) {
				continue;
			}
			iovec v{page.data(), STOR_PAGE_SIZE};
			ASSERT_EQ(d->read(d, z.start + i, 1, &v), 0);
			if (set.encrypted) {
				EXPECT_TRUE(crypto_ctx_decrypt(&crypto, 1, &v, &slot, z.start + i))
					<< "zone " << k << " page " << i;
			} else {
				EXPECT_EQ(ruk_crc32(page.data(), STOR_PAGE_SIZE), slot)
					<< "zone " << k << " page " << i;
			}
		}
	}

	// The first zone not yet taken over by STOR_ZONE_OP_FINISHED, and the last
	// sequence of the zones taken over.
	u32 first_uncommitted(u64 *last) const
	{
		u32 k = 0;
		for (auto &[op, z] : zones.ops)
			if (op == STOR_ZONE_OP_FINISHED) {
				k = std::max(k, u32(z.start / zpages) + 1);
				*last = std::max(*last, z.last_seq);
			}
		return k;
	}

	// The zone the writer is in; the zones before it are left.
	u32 current_zone() const
	{
		return j.cur < j.nr_active ? u32(j.zones[j.cur].start / zpages) : zones.next;
	}

	// Crash (the backing disk loses or tears what was not durable; the
	// cache's area keeps everything), reopen in the owner's order (cache
	// analysis, journal analysis, write-out, replay): each transaction of the
	// zones not yet taken over comes back once, in order, equal to what was
	// written, up to the last commit at least.
	void crash_and_reopen(VolatileDisk::Plan plan, u64 seed)
	{
		close();
		vd->crash(plan, seed);
		init();
		u64 handed = 0;
		std::vector<stor_journal_zone> l;
		for (u32 k = first_uncommitted(&handed); k < zones.next; k++)
			l.push_back({u64(k) * zpages, zpages, 0x100 + k, 0});
		if (set.cache) {
			ASSERT_EQ(pmem_cache_analyze(&cache, area, area_len, pmem_id), 0);
		}
		ASSERT_EQ(stor_journal_analyze(&j, l.data(), u32(l.size())), 0);
		if (set.cache) {
			ASSERT_EQ(pmem_cache_write_out(&cache), 0);
		}
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j, Replayed::cb, &r), 0);
		const u64 max = stor_journal_get_max_seq(&j);
		ASSERT_GE(max, committed);
		// The chain starts at the first zone listed: at or before the end
		// of the zones taken over.
		auto want = model.upper_bound(handed);
		if (!r.txns.empty()) {
			ASSERT_LE(r.txns[0].first, handed + 1);
			want = model.find(r.txns[0].first);
		}
		for (auto &[seq, data] : r.txns) {
			ASSERT_TRUE(want != model.end() && want->first == seq) << "replayed " << seq;
			ASSERT_EQ(want->second, data) << seq;
			++want;
		}
		ASSERT_TRUE(want == model.end() || want->first > max) << "missing " << want->first;
		model.erase(model.upper_bound(max), model.end());
		committed = max;
		vd->log.clear();
	}

	// At least four zone ends, a crash mid-zone, reopen, more zones, a
	// crash, reopen, a last zone and a clean reopen. Without the cache the
	// backing disk's log and checksum areas are checked as well.
	void crash_model(const Setting &s, u64 seed)
	{
		SCOPED_TRACE(name(s));
		create(s, seed);
		vd->log.clear();
		write_zones(5);
		commit();
		if (!s.cache) {
			check_runs();
			for (u32 k = 0; k < current_zone(); k++)
				check_area(k, true);
		}
		leave_zone_unfinished();
		crash_and_reopen(VolatileDisk::Plan::Random, rng());
		write_zones(4);
		commit();
		if (!s.cache)
			check_runs();
		crash_and_reopen(VolatileDisk::Plan::Random, rng());
		write_zones(1);
		commit();
		crash_and_reopen(VolatileDisk::Plan::KeepAll, 0);
		// Every zone left, also one torn by a crash, has its checksum area.
		if (s.cksums)
			for (u32 k = 0; k < current_zone(); k++)
				check_area(k, false);
		close();
	}
};

TEST_F(ZoneEnds, OneRunPerZoneAndReplayAfterCrashes)
{
	for (bool ao : {false, true})
		for (bool enc : {false, true}) {
			crash_model({ao, enc, true, false}, 17 + 2 * ao + enc);
			if (HasFatalFailure())
				return;
		}
}

// The journal behind the cache, with and without page checksums; with them
// the late zone manager must not write into a zone the writer has left.
TEST_F(ZoneEnds, JournalBehindCacheSurvivesCrashes)
{
	for (bool ao : {false, true})
		for (bool ck : {false, true})
			for (bool enc : {false, true}) {
				crash_model({ao, enc, ck, true}, 31 + 4 * ao + 2 * ck + enc);
				if (HasFatalFailure())
					return;
			}
}

} // namespace
