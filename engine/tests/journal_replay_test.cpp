// Zone journal reopening: analysis of journals written by the writer, replay
// round trips, corruption and replay errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "stor_int.h"
#include "volatile_disk.h"

namespace {

constexpr u32 jid = 0x400;
constexpr u64 jkey = 0x1122334455667788ull;
constexpr u32 zpages = 64;
constexpr u32 nzones = 24;

struct Setting {
	bool append_only, encrypted, cksums;
};

std::string name(const Setting &s)
{
	return std::string(s.append_only ? "ao" : "plain") + (s.encrypted ? "/enc" : "") +
	       (s.cksums ? "/ck" : "");
}

std::vector<Setting> all_settings()
{
	std::vector<Setting> v;
	for (bool ao : {false, true})
		for (bool enc : {false, true})
			for (bool ck : {false, true})
				v.push_back({ao, enc, ck});
	return v;
}

// What replay handed back.
struct Replayed {
	std::vector<std::pair<u64, std::vector<u8>>> txns;
	int stop_at = 0; // non-zero: return 77 at this call (1-based)

	static int cb(const void *data, u32 size, u64 seq, void *user)
	{
		auto *r = static_cast<Replayed *>(user);
		const auto *p = static_cast<const u8 *>(data);
		r->txns.push_back({seq, std::vector<u8>(p, p + size)});
		return r->stop_at && int(r->txns.size()) == r->stop_at ? 77 : 0;
	}
};

// A journal on the volatile disk with a model of every transaction written.
struct Reopen : engine_test::CoFixture {
	Setting set{};
	std::unique_ptr<engine_test::VolatileDisk> vd;
	crypto_ctx crypto{};
	engine_test::ZoneSource zones;
	stor_journal j{};
	bool live = false;
	std::map<u64, std::vector<u8>> model;
	u64 committed = 0;
	std::mt19937_64 rng{1};

	void create(const Setting &s, u64 seed)
	{
		set = s;
		rng.seed(seed);
		model.clear();
		committed = 0;
		vd = std::make_unique<engine_test::VolatileDisk>(u64(zpages) * nzones, zpages, s.append_only);
		crypto = engine_test::make_crypto(s.encrypted ? 32 : 0);
		zones = engine_test::ZoneSource{};
		zones.disk = vd->disk();
		zones.zone_pages = zpages;
		init();
		stor_journal_zone first = zones.take();
		ASSERT_EQ(stor_journal_format(&j, &first), 0);
	}
	void init()
	{
		stor_journal_init(&j, jid, jkey, vd->disk(), &crypto, set.encrypted, set.cksums);
		stor_journal_set_zone_alloc_cb(&j, engine_test::ZoneSource::cb, &zones);
		live = true;
	}
	void close()
	{
		if (live)
			stor_journal_fini(&j);
		live = false;
	}
	void TearDown() override
	{
		close();
		engine_test::CoFixture::TearDown();
	}

	// n transactions (inline and large) with data writes between them.
	void write(int n)
	{
		for (int i = 0; i < n; i++) {
			const double u = std::uniform_real_distribution<double>(0, 0.999)(rng);
			// Exponential lengths with mean 1800, inline ones capped.
			u32 len = std::min<u32>(1 + u32(-1800 * std::log(1 - u)), STOR_CB_MAX_INLINE);
			if (rng() % 16 == 0)
				len = 3963 + u32(rng() % 9000);
			std::vector<u8> t(len);
			for (auto &b : t)
				b = u8(rng());
			u64 s = 0;
			ASSERT_EQ(stor_journal_write_transaction(&j, t.data(), len, 0, &s), 0);
			ASSERT_EQ(model.count(s), 0u);
			model[s] = std::move(t);
			if (rng() % 8 == 0) {
				const u32 np = 1 + u32(rng() % 4);
				void *p = stor_page_alloc_nofail(size_t(np) * STOR_PAGE_SIZE);
				memset(p, int(rng()), size_t(np) * STOR_PAGE_SIZE);
				iovec v{p, size_t(np) * STOR_PAGE_SIZE};
				u64 page = 0;
				ASSERT_GE(stor_journal_write_data(&j, 1, &v, u32(rng() % 2) * 2, &page), 0);
				stor_page_free(p);
			}
		}
	}
	void commit()
	{
		ASSERT_EQ(stor_journal_commit(&j, ~0ull), 0);
		committed = j.last_seq;
	}
	std::vector<stor_journal_zone> listed(u32 from = 0)
	{
		std::vector<stor_journal_zone> v;
		for (u32 k = from; k < zones.next; k++)
			v.push_back({u64(k) * zpages, zpages, 0x100 + k, 0});
		return v;
	}
	int analyze(u32 from = 0)
	{
		auto l = listed(from);
		return stor_journal_analyze(&j, l.data(), u32(l.size()));
	}
	// Full reopen: replayed transactions strictly increase, match the model
	// and cover everything committed; the model becomes the replayed set.
	// The first zone not yet taken over by op 1, and the last sequence of
	// the zones taken over.
	u32 first_uncommitted(u64 *last = nullptr) const
	{
		u32 k = 0;
		for (auto &[op, z] : zones.ops)
			if (op == 1) {
				k = std::max(k, u32(z.start / zpages) + 1);
				if (last)
					*last = std::max(*last, z.last_seq);
			}
		return k;
	}
	void reopen_and_check(engine_test::VolatileDisk::Plan plan = engine_test::VolatileDisk::Plan::KeepAll,
			      u64 seed = 0)
	{
		close();
		vd->crash(plan, seed);
		init();
		u64 zone_last = 0;
		ASSERT_EQ(analyze(first_uncommitted(&zone_last)), 0);
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j, Replayed::cb, &r), 0);
		u64 prev = 0;
		for (auto &[seq, data] : r.txns) {
			ASSERT_GT(seq, prev);
			prev = seq;
			ASSERT_EQ(model.count(seq), 1u) << seq;
			ASSERT_EQ(model[seq], data) << seq;
		}
		const u64 max = stor_journal_get_max_seq(&j);
		EXPECT_GE(max, committed);
		if (!r.txns.empty()) {
			EXPECT_EQ(max, r.txns.back().first);
		}
		std::map<u64, std::vector<u8>> kept;
		for (auto &t : r.txns)
			kept[t.first] = t.second;
		for (auto &[seq, data] : model) {
			if (seq <= committed && seq > zone_last) {
				ASSERT_EQ(kept.count(seq), 1u) << "committed " << seq << " not replayed";
			}
		}
		model = std::move(kept);
		committed = max;
	}
	// The block at the k-th commit block page found in the zones.
	std::vector<engine_test::Block> all_blocks()
	{
		std::vector<engine_test::Block> v;
		for (auto &z : listed())
			for (auto &b : engine_test::walk_blocks(vd->disk(), &crypto, z, jid, jkey))
				v.push_back(b);
		return v;
	}
	// Decrypts the block at `page`, lets `edit` change it, seals it again.
	template <typename F>
	void reseal(u64 page, F edit)
	{
		u8 *b = static_cast<u8 *>(stor_page_alloc_nofail(STOR_PAGE_SIZE));
		ASSERT_TRUE(vd->read_durable(page, b));
		ASSERT_TRUE(crypto_ctx_decrypt_cb(&crypto, b, page));
		edit(b);
		crypto_ctx_encrypt_cb(&crypto, b, page);
		vd->overwrite(page, b);
		stor_page_free(b);
	}
};

using EngineJournalAnalysis = Reopen;

TEST_F(EngineJournalAnalysis, FreshFormat)
{
	for (const Setting &s : all_settings()) {
		SCOPED_TRACE(name(s));
		create(s, 1);
		close();
		vd->crash(engine_test::VolatileDisk::Plan::LoseAll);
		init();
		ASSERT_EQ(analyze(), 0);
		EXPECT_EQ(j.chain_len, 1u);
		EXPECT_EQ(j.chain[0].end_seq, 0u);
		EXPECT_EQ(stor_journal_get_max_seq(&j), 0u);
		EXPECT_EQ(stor_journal_get_write_offs(&j), 1u);
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j, Replayed::cb, &r), 0);
		EXPECT_TRUE(r.txns.empty());
		write(20);
		commit();
		reopen_and_check();
		close();
	}
}

// Write, reopen, write more in the resumed state, reopen again: every
// transaction comes back once, in order, across many zones.
TEST_F(EngineJournalAnalysis, RoundTripAcrossReopens)
{
	for (const Setting &s : all_settings()) {
		SCOPED_TRACE(name(s));
		create(s, 7);
		for (int round = 0; round < 3; round++) {
			SCOPED_TRACE(round);
			write(150);
			commit();
			write(int(rng() % 30)); // an unsealed tail, lost or kept
			reopen_and_check();
			const u64 max = stor_journal_get_max_seq(&j);
			u64 s1 = 0;
			const u8 one = 1;
			ASSERT_EQ(stor_journal_write_transaction(&j, &one, 1, 0, &s1), 0);
			EXPECT_GT(s1, max);
			model[s1] = {one};
			if (HasFatalFailure())
				return;
		}
		commit();
		reopen_and_check();
		close();
	}
}

// Corruption of committed data is reported, never replayed.
TEST_F(EngineJournalAnalysis, CorruptionIsReported)
{
	enum Row { DataFlip, WrongKey, Version, DecreasingBase, BadDiscard };
	for (const Setting &s : all_settings()) {
		for (Row row : {DataFlip, WrongKey, Version, DecreasingBase, BadDiscard}) {
			SCOPED_TRACE(name(s) + " row " + std::to_string(row));
			create(s, 11 + row);
			write(60);
			commit();
			write(60);
			commit();
			close();
			vd->crash(engine_test::VolatileDisk::Plan::KeepAll);
			auto blocks = all_blocks();
			ASSERT_GE(blocks.size(), 4u);
			// A block in the middle of the committed chain.
			const engine_test::Block &mid = blocks[blocks.size() / 2];
			switch (row) {
			case DataFlip: {
				// A data page sealed by a committed block that a later
				// block's durable sequence covers.
				u64 page = 0;
				for (size_t i = blocks.size() / 2; i > 0 && !page; i--)
					if (blocks[i].page > blocks[i - 1].page + 1 &&
					    blocks[i].base + blocks[i].count <= blocks.back().durable)
						page = blocks[i].page - 1;
				ASSERT_NE(page, 0u);
				vd->flip_bit(page, 100, 0);
				break;
			}
			case WrongKey:
				break;
			case Version:
				reseal(mid.page, [](u8 *b) { b[STOR_CB_OFF_VERSION] = 2; });
				break;
			case DecreasingBase:
				reseal(blocks.back().page, [&](u8 *b) {
					stor::store_le64(b + STOR_CB_OFF_BASE, blocks[blocks.size() - 2].base);
				});
				break;
			case BadDiscard:
			{
				// A durable sequence inside an earlier block ends no entry.
				u64 d = 0;
				for (size_t i = 1; i + 1 < blocks.size() && !d; i++)
					if (blocks[i].count >= 2)
						d = blocks[i].base + 1;
				ASSERT_NE(d, 0u);
				reseal(blocks.back().page, [&](u8 *b) {
					stor::store_le32(b + STOR_CB_OFF_FLAGS, STOR_CB_FLAG_DISCARD);
					stor::store_le64(b + STOR_CB_OFF_DURABLE, d);
				});
			}
				break;
			}
			stor_journal_init(&j, jid, row == WrongKey ? ~jkey : jkey, vd->disk(), &crypto,
					  s.encrypted, s.cksums);
			stor_journal_set_zone_alloc_cb(&j, engine_test::ZoneSource::cb, &zones);
			live = true;
			EXPECT_EQ(analyze(), -STOR_ERR_CORRUPT);
			EXPECT_EQ(j.error, -STOR_ERR_CORRUPT);
			close();
		}
	}
}

// A block whose digest fails ends the chain; the first new block restarts it
// at the chain's end and a second reopen replays everything committed.
TEST_F(EngineJournalAnalysis, DigestMismatchRestartsChain)
{
	for (const Setting &s : all_settings()) {
		SCOPED_TRACE(name(s));
		create(s, 3);
		write(80);
		commit();
		const u64 before = j.durable_seq;
		// One more sealed block with data after the last commit.
		void *p = stor_page_alloc_nofail(STOR_PAGE_SIZE);
		memset(p, 0x3c, STOR_PAGE_SIZE);
		iovec v{p, STOR_PAGE_SIZE};
		u64 page = 0;
		ASSERT_EQ(stor_journal_write_data(&j, 1, &v, 0, &page), STOR_PAGE_SIZE);
		stor_page_free(p);
		const u8 one = 9;
		u64 s1 = 0;
		ASSERT_EQ(stor_journal_write_transaction(&j, &one, 1, 0, &s1), 0);
		ASSERT_EQ(stor_journal_commit(&j, s1), 0);
		close();
		vd->crash(engine_test::VolatileDisk::Plan::KeepAll);
		vd->flip_bit(page, 7, 0);
		init();
		ASSERT_EQ(analyze(), 0);
		EXPECT_EQ(stor_journal_get_max_seq(&j), before);
		EXPECT_TRUE(j.discard_pending);
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j, Replayed::cb, &r), 0);
		ASSERT_FALSE(r.txns.empty());
		EXPECT_EQ(r.txns.back().first, before);
		model.erase(s1);
		for (auto it = model.begin(); it != model.end();)
			it = it->first > before ? model.erase(it) : std::next(it);
		committed = before;
		write(30);
		commit();
		reopen_and_check();
		close();
	}
}

// Replay errors end the replay and stay as the sticky error.
TEST_F(EngineJournalAnalysis, ReplayErrors)
{
	enum Row { CallbackStops, ListOverrun, LargeOffset, ChangedBlock };
	for (const Setting &s : all_settings()) {
		for (Row row : {CallbackStops, ListOverrun, LargeOffset, ChangedBlock}) {
			SCOPED_TRACE(name(s) + " row " + std::to_string(row));
			create(s, 21 + row);
			write(40);
			// One block with a large entry first.
			std::vector<u8> big(5000, 0x42);
			u64 sl = 0;
			ASSERT_EQ(stor_journal_write_transaction(&j, big.data(), u32(big.size()), 0, &sl), 0);
			model[sl] = big;
			commit();
			close();
			vd->crash(engine_test::VolatileDisk::Plan::KeepAll);
			auto blocks = all_blocks();
			const engine_test::Block *withlarge = nullptr;
			for (auto &b : blocks)
				if (!b.large.empty())
					withlarge = &b;
			ASSERT_TRUE(withlarge);
			init();
			Replayed r;
			if (row == ListOverrun) {
				reseal(blocks.back().page, [](u8 *b) {
					// The first entry's length runs past the list.
					const u16 l = htole16(4000);
					memcpy(b + STOR_CB_OFF_LIST, &l, 2);
				});
			} else if (row == LargeOffset) {
				const u64 pg = withlarge->page;
				reseal(pg, [&](u8 *b) {
					u32 pos = STOR_CB_OFF_LIST;
					for (;;) {
						u16 l;
						memcpy(&l, b + pos, 2);
						if (l == STOR_CB_LARGE)
							break;
						pos += 2 + l;
					}
					stor::store_le32(b + pos + 6, u32(pg % zpages));
				});
			}
			// Blocks re-sealed before analysis still take part in the chain
			// only when their digest holds, which editing the list keeps.
			ASSERT_EQ(analyze(), 0);
			int want = -STOR_ERR_CORRUPT;
			if (row == CallbackStops) {
				r.stop_at = 5;
				want = 77;
			} else if (row == ChangedBlock) {
				u8 *b = static_cast<u8 *>(stor_page_alloc_nofail(STOR_PAGE_SIZE));
				memset(b, 0x11, STOR_PAGE_SIZE);
				vd->overwrite(blocks.back().page, b);
				stor_page_free(b);
			}
			EXPECT_EQ(stor_journal_replay(&j, Replayed::cb, &r), want);
			EXPECT_EQ(j.error, want);
			if (row == CallbackStops) {
				EXPECT_EQ(r.txns.size(), 5u);
			}
			close();
		}
	}
}

} // namespace
