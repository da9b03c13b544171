// Zone journal reopening: analysis of journals written by the writer, replay
// round trips, corruption and replay errors.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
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

using engine_test::Replayed;

// Sends the log to a file for the lifetime of the object; text() reads it.
struct LogCapture {
	std::string path = testing::TempDir() + "journal_logXXXXXX";

	LogCapture()
	{
		const int fd = mkstemp(path.data());
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			::close(fd);
		EXPECT_EQ(ruk_set_logfile(path.c_str()), 0);
	}
	~LogCapture()
	{
		ruk_set_logfile("-");
		unlink(path.c_str());
	}
	std::string text() const
	{
		std::ifstream in(path);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}
	bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
};

// A journal on the volatile disk with a model of every transaction written.
struct Reopen : engine_test::CoFixture {
	Setting set{};
	std::unique_ptr<engine_test::VolatileDisk> vd;
	crypto_ctx crypto{};
	engine_test::ZoneSource zones;
	stor_journal j{};
	stor_journal_zone first_zone{};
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
		first_zone = zones.take();
		ASSERT_EQ(stor_journal_format(&j, &first_zone), 0);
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
			txn(len);
			if (HasFatalFailure())
				return;
			if (rng() % 8 == 0) {
				const u32 np = 1 + u32(rng() % 4);
				ASSERT_GT(data_write(np, u32(rng() % 2) * 2), 0);
			}
		}
	}
	void commit()
	{
		ASSERT_EQ(stor_journal_commit(&j, ~0ull), 0);
		committed = j.last_seq;
	}
	// The journal's zones in the order it got them, from the from-th on,
	// `count` of them (all by default).
	std::vector<stor_journal_zone> listed(u32 from = 0, u32 count = ~0u) const
	{
		std::vector<stor_journal_zone> v{first_zone};
		for (auto &[op, z] : zones.ops)
			if (op == STOR_ZONE_OP_ALLOC)
				v.push_back({z.start, z.pages, z.zone_id, 0});
		v.erase(v.begin(), v.begin() + std::min<size_t>(from, v.size()));
		v.resize(std::min<size_t>(count, v.size()));
		return v;
	}
	int analyze(u32 from = 0, u32 count = ~0u)
	{
		auto l = listed(from, count);
		return stor_journal_analyze(&j, l.data(), u32(l.size()));
	}
	// The index in listed() of the zone holding `page`.
	u32 index_of(u64 page) const
	{
		auto l = listed();
		for (u32 i = 0; i < l.size(); i++)
			if (page >= l[i].start && page < l[i].start + l[i].pages)
				return i;
		ADD_FAILURE() << "page " << page << " in no zone";
		return 0;
	}
	// The first zone not yet handed over (STOR_ZONE_OP_FINISHED), and the
	// last sequence of the zones handed over.
	u32 first_uncommitted(u64 *last = nullptr) const
	{
		u32 k = 0;
		for (auto &[op, z] : zones.ops)
			if (op == STOR_ZONE_OP_FINISHED) {
				k = std::max(k, index_of(z.start) + 1);
				if (last)
					*last = std::max(*last, z.last_seq);
			}
		return k;
	}
	void crash(engine_test::VolatileDisk::Plan plan = engine_test::VolatileDisk::Plan::KeepAll,
		   u64 seed = 0, const std::map<u32, u32> &cuts = {})
	{
		close();
		vd->crash(plan, seed, cuts);
		init();
	}
	void reopen_and_check(engine_test::VolatileDisk::Plan plan = engine_test::VolatileDisk::Plan::KeepAll,
			      u64 seed = 0)
	{
		crash(plan, seed);
		check_reopen(first_uncommitted());
	}
	// Full reopen of the crashed journal: analysis and replay succeed,
	// replayed transactions strictly increase, match the model and cover
	// everything committed; the model becomes the replayed set.
	// `after_analysis` looks at the journal between the two steps.
	void check_reopen(u32 from, u32 count = ~0u, const std::function<void()> &after_analysis = {})
	{
		u64 zone_last = 0;
		first_uncommitted(&zone_last);
		ASSERT_EQ(analyze(from, count), 0);
		if (after_analysis)
			after_analysis();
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
	// The commit blocks found in the listed zones, in page order.
	std::vector<engine_test::Block> all_blocks(u32 from = 0)
	{
		std::vector<engine_test::Block> v;
		for (auto &z : listed(from))
			for (auto &b : blocks_in(z))
				v.push_back(b);
		return v;
	}
	std::vector<engine_test::Block> blocks_in(const stor_journal_zone &z)
	{
		return engine_test::walk_blocks(vd->disk(), &crypto, z, jid, jkey);
	}
	// Decrypts the block at `page`, lets `edit` change it, seals it again
	// at `to` (by default where it was).
	template <typename F>
	void reseal(u64 page, F edit, u64 to = ~0ull)
	{
		to = to == ~0ull ? page : to;
		u8 *b = static_cast<u8 *>(stor_page_alloc_nofail(STOR_PAGE_SIZE));
		ASSERT_TRUE(vd->read_durable(page, b));
		ASSERT_TRUE(crypto_ctx_decrypt_cb(&crypto, b, page));
		edit(b);
		crypto_ctx_encrypt_cb(&crypto, b, to);
		vd->overwrite(to, b);
		stor_page_free(b);
	}

	// The first block written at or after `resume` restarts the chain at
	// the end of the chain that the analysis found.
	void check_first_new_block(u64 resume, u64 chain_end)
	{
		for (const engine_test::Block &b : all_blocks())
			if (b.page >= resume) {
				EXPECT_TRUE(b.flags & STOR_CB_FLAG_DISCARD) << "block at " << b.page;
				EXPECT_EQ(b.durable, chain_end);
				return;
			}
		ADD_FAILURE() << "no block at or after page " << resume;
	}
	u32 cksum_area() const { return set.cksums ? stor_cksum_area_pages(zpages) : 0; }
	static u32 disk_zone(const stor_journal_zone &z) { return u32(z.start / zpages); }
	// The start of the current zone, or ~0 while none is ready.
	u64 cur_zone_start() const { return j.cur < j.nr_active ? j.zones[j.cur].start : ~0ull; }
	// np pages of one random byte value; the result of the write, its first
	// page in *page.
	int data_write(u32 np, u32 flags = 0, u64 *page = nullptr)
	{
		void *p = stor_page_alloc_nofail(size_t(np) * STOR_PAGE_SIZE);
		memset(p, int(rng()), size_t(np) * STOR_PAGE_SIZE);
		iovec v{p, size_t(np) * STOR_PAGE_SIZE};
		u64 at = 0;
		const int r = stor_journal_write_data(&j, 1, &v, flags, &at);
		stor_page_free(p);
		if (page)
			*page = at;
		return r;
	}
	void txn(u32 len)
	{
		std::vector<u8> t(len);
		for (auto &b : t)
			b = u8(rng());
		u64 seq = 0;
		ASSERT_EQ(stor_journal_write_transaction(&j, t.data(), len, 0, &seq), 0);
		ASSERT_EQ(model.count(seq), 0u);
		model[seq] = std::move(t);
	}
	// Ends the current zone early: a write that does not fit leaves the
	// rest of the zone unused.
	void end_zone_early()
	{
		for (;;) {
			const u32 left = zpages - j.cur_off - 1 - cksum_area();
			if (left >= 1 && left < 20) {
				ASSERT_GT(data_write(20), 0);
				return;
			}
			ASSERT_GT(data_write(1), 0);
		}
	}
	// Lets the zone manager ready the zone after the current one.
	void await_spare()
	{
		engine_test::yield_until([&] { return j.cur + 1 < j.nr_active; });
		ASSERT_LT(j.cur + 1, j.nr_active);
	}
	// Adds transactions until the current zone is closed by its last
	// block; returns that zone.
	stor_journal_zone fill_zone()
	{
		await_spare();
		const stor_journal_zone z = j.zones[j.cur];
		while (cur_zone_start() == z.start && !HasFatalFailure())
			txn(300);
		return z;
	}
	// Holds the zone manager's first write or finish of zone z, both of
	// which touch its last page, until fail_gate() fails it.
	void gate_zone_end(const stor_journal_zone &z) { vd->gate(z.start + z.pages - 1); }
	void await_gate()
	{
		engine_test::yield_until([&] { return vd->gated(); });
		ASSERT_TRUE(vd->gated());
	}
	void fail_gate()
	{
		vd->release(-EIO);
		engine_test::yield(5);
	}
};

// Targeted reopens: each row sets a crash up, reopens, then writes more,
// commits and reopens again, which must replay everything committed.
struct Targeted : Reopen {
	// What the first reopen found, for the checks after more writes.
	bool restarts = false; // the first new block must carry the discard flag
	u64 resume = 0, chain_end = 0;
	std::function<void()> after_writes;

	void note_resume()
	{
		resume = stor_journal_get_write_offs(&j);
		chain_end = stor_journal_get_max_seq(&j);
	}
	void expect_restart()
	{
		EXPECT_TRUE(j.discard_pending);
		note_resume();
		restarts = true;
	}

	// Holds the zone manager at zone z, just closed, and writes a data
	// prefix of 3 pages at the start of the zone after it (*page).
	void stall_after(const stor_journal_zone &z, u64 *page)
	{
		gate_zone_end(z);
		ASSERT_EQ(data_write(3, 0, page), 3 * STOR_PAGE_SIZE);
		ASSERT_EQ(index_of(*page), index_of(z.start) + 1);
		await_gate();
	}

	// The tag of the last block, sealed after the last commit, is destroyed:
	// writing resumes after the block before it, or at the write pointer of
	// an append-only zone.
	void torn_last_block()
	{
		write(60);
		commit();
		for (int i = 0; i < 400 && !HasFatalFailure(); i++) {
			txn(200);
			if (i % 8 == 7 && data_write(1) > 0 && all_blocks().back().base >= committed)
				break;
		}
		crash();
		const auto blocks = all_blocks();
		ASSERT_GE(blocks.size(), 2u);
		const engine_test::Block &torn = blocks.back(), &prev = blocks[blocks.size() - 2];
		ASSERT_GE(torn.base, committed);
		vd->flip_bit(torn.page, STOR_CB_OFF_TAG + 3, 0);
		const auto zs = listed();
		u64 want = prev.page + 1;
		if (set.append_only) {
			// The last zone written to; one written up to its checksum
			// area leaves no room.
			u32 k = index_of(torn.page);
			while (k + 1 < zs.size() && vd->write_ptr(disk_zone(zs[k + 1])) > 0)
				k++;
			const u32 wp = vd->write_ptr(disk_zone(zs[k]));
			want = wp < zpages - cksum_area() ? zs[k].start + wp : zs[k + 1].start;
		} else if (prev.flags & STOR_CB_FLAG_ZONE_END) {
			want = zs[index_of(prev.page) + 1].start;
		}
		check_reopen(first_uncommitted(), ~0u,
			     [&] { EXPECT_EQ(stor_journal_get_write_offs(&j), want); });
	}

	// The closing block of zone k and the zone's finish are lost; zone k+1
	// kept the data written after it. Writing resumes in zone k+1 after a
	// zone that no flag-1 block closed, so it must restart the chain.
	void closing_block_lost()
	{
		write(40);
		commit();
		const stor_journal_zone zk = fill_zone();
		u64 page = 0;
		stall_after(zk, &page);
		if (HasFatalFailure())
			return;
		const auto kb = blocks_in(zk);
		ASSERT_TRUE(kb.back().flags & STOR_CB_FLAG_ZONE_END);
		fail_gate();
		crash(engine_test::VolatileDisk::Plan::Cuts, 0,
		      {{disk_zone(zk), kb.back().offset}, {u32(page / zpages), u32(page % zpages) + 3}});
		check_reopen(first_uncommitted(), ~0u, [&] { expect_restart(); });
	}

	// Zone k was closed, zone k+1 lost everything from its first block on,
	// zone k+2 kept a data prefix: a zone that no block closed lies between
	// the last block and the resume point.
	void two_zones_later()
	{
		write(40);
		commit();
		fill_zone();
		ASSERT_EQ(data_write(3), 3 * STOR_PAGE_SIZE);
		const stor_journal_zone k1 = fill_zone();
		u64 page = 0;
		stall_after(k1, &page);
		if (HasFatalFailure())
			return;
		const u32 first_block = blocks_in(k1).front().offset;
		ASSERT_GE(first_block, 3u);
		fail_gate();
		crash(engine_test::VolatileDisk::Plan::Cuts, 0,
		      {{disk_zone(k1), first_block}, {u32(page / zpages), u32(page % zpages) + 3}});
		check_reopen(first_uncommitted(), ~0u, [&] {
			expect_restart();
			EXPECT_EQ(index_of(resume), index_of(page));
		});
	}

	// An append-only zone closed and padded up to its checksum area loses
	// its closing block and its finish; the zone list ends with it. Writing
	// must move on: nothing but the checksum area goes at or after pages - c.
	void padded_zone()
	{
		write(40);
		commit();
		const stor_journal_zone zk = fill_zone();
		const u32 area = zpages - cksum_area();
		ASSERT_EQ(vd->write_ptr(disk_zone(zk)), area);
		gate_zone_end(zk);
		await_gate();
		const engine_test::Block closing = blocks_in(zk).back();
		ASSERT_TRUE(closing.flags & STOR_CB_FLAG_ZONE_END);
		fail_gate();
		crash(engine_test::VolatileDisk::Plan::Cuts, 0, {{disk_zone(zk), area}});
		vd->flip_bit(closing.page, STOR_CB_OFF_TAG, 0);
		const size_t mark = vd->log.size();
		const u32 from = first_uncommitted();
		check_reopen(from, index_of(zk.start) + 1 - from);
		after_writes = [this, zk, area, mark] {
			for (size_t i = mark; i < vd->log.size(); i++) {
				const auto &e = vd->log[i];
				if (e.op != engine_test::VolatileDisk::Write || e.page + e.pages <= zk.start + area ||
				    e.page >= zk.start + zk.pages)
					continue;
				EXPECT_EQ(e.page, zk.start + area);
				EXPECT_EQ(e.pages, zpages - area);
			}
		};
	}

	// Written as the LSM journal writes: runs of pages with flags 7 and 6,
	// a state dump whenever a write meets a fresh zone, large transactions
	// and commits. Every block must be in the chain at every reopen.
	void written_like_lsm()
	{
		for (int round = 0; round < 3 && !HasFatalFailure(); round++) {
			for (int i = 0; i < 30 && !HasFatalFailure(); i++) {
				const u32 flags = rng() % 2 ? 7 : 6;
				for (u32 left = 1 + u32(rng() % 16); left > 0 && !HasFatalFailure();) {
					const int r = data_write(left, flags);
					if (r == -STOR_ERR_NEW_ZONE) {
						txn(4); // the state dump
						continue;
					}
					ASSERT_GT(r, 0);
					left -= u32(r) / STOR_PAGE_SIZE;
				}
				write(1);
				if (rng() % 4 == 0)
					commit();
			}
			commit();
			crash();
			const u32 from = first_uncommitted();
			check_reopen(from, ~0u, [&] { EXPECT_EQ(j.chain_len, all_blocks(from).size()); });
		}
	}

	// Pages written with flag 4 (no checksum asked for) fill an append-only
	// zone, which is finished with 0xFFFFFFFF in their slots.
	void flag4_pages()
	{
		await_spare();
		const stor_journal_zone zk = j.zones[j.cur];
		while (cur_zone_start() == zk.start && !HasFatalFailure()) {
			ASSERT_GT(data_write(1 + u32(rng() % 8), STOR_JW_NO_CKSUM), 0);
			txn(100);
		}
		engine_test::yield_until([&] { return vd->durable_write_ptr(disk_zone(zk)) == zpages; });
		ASSERT_EQ(vd->durable_write_ptr(disk_zone(zk)), zpages);
		commit();
		crash();
		std::vector<u8> area(STOR_PAGE_SIZE);
		vd->read_durable(zk.start + zpages - cksum_area(), area.data());
		u32 none = 0;
		for (u32 i = 0; i < zpages; i++)
			none += ruk_load_le32(&area[size_t(i) * 4]) == 0xFFFFFFFFu;
		ASSERT_GT(none, 0u);
		LogCapture log;
		check_reopen(index_of(zk.start));
		EXPECT_FALSE(log.has("checksum do not match"));
	}

	// A new journal takes zone 0 again under a new id without an erase: the
	// old journal's blocks there must not be recognised.
	void stale_blocks()
	{
		write(150);
		commit();
		crash();
		close();
		const u64 old_id = first_zone.zone_id;
		zones.ops.clear();
		model.clear();
		committed = 0;
		first_zone = {0, zpages, zones.next_id++, 0};
		init();
		ASSERT_EQ(stor_journal_format(&j, &first_zone), 0);
		write(10);
		commit();
		const u64 end = stor_journal_get_write_offs(&j);
		ASSERT_LT(end, zpages);
		stor_journal_zone old = first_zone;
		old.zone_id = old_id;
		const auto stale = blocks_in(old);
		ASSERT_TRUE(std::any_of(stale.begin(), stale.end(), [&](auto &b) { return b.page > end; }));
		crash();
		check_reopen(0, ~0u, [&] { EXPECT_EQ(j.chain_len, all_blocks().size()); });
	}
};

using EngineJournalAnalysis = Targeted;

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

// A read-only journal replays without touching the disk: the unfinished
// zone is neither padded nor finished, its checksum buffer stays for checked
// reads, nothing starts in the background and every write gives -36.
TEST_F(EngineJournalAnalysis, ReadOnlyReplay)
{
	for (const Setting &s : all_settings()) {
		if (!s.cksums)
			continue;
		SCOPED_TRACE(name(s));
		create(s, 11);
		write(40);
		struct Placed {
			u64 page;
			u32 np;
			std::vector<u8> bytes;
		};
		std::vector<Placed> placed;
		for (u32 np : {1u, 3u, 2u}) {
			std::vector<u8> b(size_t(np) * STOR_PAGE_SIZE, u8(np * 17));
			iovec v{b.data(), b.size()};
			u64 at = 0;
			ASSERT_EQ(stor_journal_write_data(&j, 1, &v, 0, &at), int(b.size()));
			placed.push_back({at, np, std::vector<u8>(size_t(np) * STOR_PAGE_SIZE, u8(np * 17))});
		}
		txn(10);
		commit();
		crash();
		j.readonly = 1;
		vd->log.clear();
		ASSERT_EQ(analyze(first_uncommitted()), 0);
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j, Replayed::cb, &r), 0);
		EXPECT_FALSE(r.txns.empty());
		EXPECT_EQ(j.zm_running, 0);
		for (const Placed &p : placed) {
			std::vector<u32> ck(p.np);
			ASSERT_TRUE(stor_journal_get_cksums(&j, p.page, ck.data(), p.np)) << p.page;
			std::vector<u8> back(p.bytes.size());
			iovec v{back.data(), back.size()};
			ASSERT_EQ(stor_journal_read_data(&j, p.page, 1, &v, ck.data()), 0);
			EXPECT_EQ(back, p.bytes);
		}
		u64 seq = 0;
		const u8 one = 1;
		EXPECT_EQ(stor_journal_write_transaction(&j, &one, 1, 0, &seq), -RUK_ERR_ROFS);
		EXPECT_EQ(data_write(1), -RUK_ERR_ROFS);
		stor_journal_free_zone(&j, &first_zone);
		EXPECT_EQ(j.free_queue.count, 0u);
		EXPECT_EQ(j.free_running, 0);
		for (const auto &e : vd->log)
			ADD_FAILURE() << "operation " << e.op << " at page " << e.page;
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

// Freeing a committed append-only zone erases it before its owner stops
// listing it: a crash in between lists the erased zone first, and the chain
// still starts in the zone after it.
TEST_F(EngineJournalAnalysis, ErasedHeadZoneKeepsChain)
{
	for (const Setting &s : all_settings()) {
		if (!s.append_only)
			continue;
		SCOPED_TRACE(name(s));
		create(s, 13);
		write(150);
		commit();
		write(10);
		commit();
		crash();
		const u32 from = first_uncommitted();
		ASSERT_GT(from, 0u);
		const stor_journal_zone head = listed(from - 1, 1)[0];
		ASSERT_EQ(vd->disk()->erase(vd->disk(), head.start, head.pages), 0);
		check_reopen(from - 1);
		if (HasFatalFailure())
			return;
		close();
	}
}

// Corruption of committed data is reported, never replayed; damage after
// the last durable point only shortens the chain. The journal is written
// without crashes: random commits, E the write offset after the last of
// them, more transactions, a final commit at F. The analysis starts at most
// one zone before E's zone.
TEST_F(EngineJournalAnalysis, CorruptionIsReported)
{
	enum Kind { Tolerated, Detected, WrongJournalKey, WrongPageKey, AfterEndMarker, Version,
		    DecreasingBase, BadDiscard, CksumArea };
	using Applies = bool (*)(const Setting &);
	struct Row {
		Kind kind;
		const char *name;
		const char *message; // a level-0 line the analysis must log, or null
		Applies applies;
	};
	const Applies any = [](const Setting &) { return true; };
	const Row rows[] = {
		{Tolerated, "tolerated", nullptr, any},
		{Detected, "detected", nullptr, any},
		{WrongJournalKey, "wrong journal key", "no commit blocks found", any},
		// A written checksum area may disagree before any block is missed.
		{WrongPageKey, "wrong page key", nullptr, any},
		{AfterEndMarker, "after end marker", "commit block after end marker",
		 [](const Setting &s) { return !s.append_only; }},
		{Version, "version", "unknown commit block version 0x2", any},
		{DecreasingBase, "decreasing base", "is smaller than", any},
		{BadDiscard, "bad discard", "does not match any previous commit block", any},
		{CksumArea, "checksum area", "checksum do not match",
		 [](const Setting &s) { return s.append_only && s.cksums; }},
	};
	for (const Setting &s : all_settings()) {
		for (const Row &row : rows) {
			if (!row.applies(s))
				continue;
			SCOPED_TRACE(name(s) + " " + row.name);
			create(s, 11 + row.kind);
			for (int i = 0; i < 4; i++) {
				write(15);
				if (rng() % 2)
					commit();
			}
			end_zone_early();
			// E and F: the pages after the blocks that the commits wrote.
			write(5);
			commit();
			const u64 E = all_blocks().back().page + 1, DE = j.durable_seq;
			write(40);
			commit();
			const u64 F = all_blocks().back().page + 1, last = j.last_seq;
			close();
			vd->crash(engine_test::VolatileDisk::Plan::KeepAll);
			const auto zs = listed();
			const u32 ez = index_of(E - 1), fz = index_of(F - 1);
			ASSERT_GE(ez, 1u);
			const u32 from = ez - 1;
			const auto blocks = all_blocks(from);
			ASSERT_GE(blocks.size(), 4u);
			// Flips bit 0 of a random byte in pages [a, b); undo() flips
			// it back.
			u64 flipped_page = 0;
			u32 flipped_byte = 0;
			auto flip_in = [&](u64 a, u64 b) {
				const u64 at = rng() % ((b - a) * STOR_PAGE_SIZE);
				flipped_page = a + at / STOR_PAGE_SIZE;
				flipped_byte = u32(at % STOR_PAGE_SIZE);
				vd->flip_bit(flipped_page, flipped_byte, 0);
			};
			// Bit flips are tried at several places, one at a time.
			const int trials = row.kind == Tolerated || row.kind == Detected ? 8 : 1;
			for (int trial = 0; trial < trials; trial++) {
				SCOPED_TRACE(trial);
				u64 key = jkey;
				crypto_ctx other = crypto;
				switch (row.kind) {
				case Tolerated: {
					const u64 G = ez < fz ? zs[fz].start : E;
					ASSERT_LT(G, F);
					flip_in(G, F);
					break;
				}
				case Detected:
					ASSERT_LT(zs[ez].start, E);
					flip_in(zs[ez].start, E);
					break;
				case WrongJournalKey:
					key = ~jkey;
					break;
				case WrongPageKey:
					other = engine_test::make_crypto(s.encrypted ? 16 : 0);
					break;
				case AfterEndMarker: {
					// A copy of a block that ended its zone early, sealed at
					// the page after it.
					auto b = std::find_if(blocks.begin(), blocks.end(), [](auto &b) {
						return (b.flags & STOR_CB_FLAG_ZONE_END) && b.offset + 1 < zpages;
					});
					ASSERT_NE(b, blocks.end());
					const u32 off = b->offset + 1;
					reseal(b->page, [&](u8 *p) { ruk_store_le32(p + STOR_CB_OFF_OFFSET, off); },
					       b->page + 1);
					break;
				}
				case Version:
					reseal(blocks[blocks.size() / 2].page, [](u8 *b) { b[STOR_CB_OFF_VERSION] = 2; });
					break;
				case DecreasingBase:
					ASSERT_GT(blocks.back().base, 0u);
					reseal(blocks.back().page, [&](u8 *b) {
						ruk_store_le64(b + STOR_CB_OFF_BASE, blocks.back().base - 1);
					});
					break;
				case BadDiscard: {
					// A durable sequence inside an earlier block ends no entry.
					u64 d = 0;
					for (size_t i = 1; i + 1 < blocks.size() && !d; i++)
						if (blocks[i].count >= 2)
							d = blocks[i].base + 1;
					ASSERT_NE(d, 0u);
					reseal(blocks.back().page, [&](u8 *b) {
						ruk_store_le32(b + STOR_CB_OFF_FLAGS, STOR_CB_FLAG_DISCARD);
						ruk_store_le64(b + STOR_CB_OFF_DURABLE, d);
					});
					break;
				}
				case CksumArea: {
					// The finished zone before E's: one slot of a data page.
					const stor_journal_zone &z = zs[from];
					const u64 area = z.start + zpages - cksum_area();
					std::vector<u8> slots(STOR_PAGE_SIZE);
					ASSERT_TRUE(vd->read_durable(area, slots.data()));
					u32 i = 0;
					while (i < zpages - cksum_area() &&
					       (ruk_load_le32(&slots[i * 4]) == 0 || ruk_load_le32(&slots[i * 4]) == ~0u))
						i++;
					ASSERT_LT(i, zpages - cksum_area());
					vd->flip_bit(area, i * 4, 0);
					break;
				}
				}
				stor_journal_init(&j, jid, key, vd->disk(), &other, s.encrypted, s.cksums);
				stor_journal_set_zone_alloc_cb(&j, engine_test::ZoneSource::cb, &zones);
				live = true;
				LogCapture log;
				if (row.kind == Tolerated) {
					ASSERT_EQ(analyze(from), 0);
					const u64 max = stor_journal_get_max_seq(&j);
					EXPECT_LE(DE, max);
					EXPECT_LT(max, last);
				} else {
					EXPECT_EQ(analyze(from), -STOR_ERR_CORRUPT);
					EXPECT_EQ(j.error, -STOR_ERR_CORRUPT);
				}
				if (row.message) {
					EXPECT_TRUE(log.has(row.message)) << row.message;
				}
				close();
				if (trials > 1)
					vd->flip_bit(flipped_page, flipped_byte, 0);
			}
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
		const u64 resume = stor_journal_get_write_offs(&j);
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j, Replayed::cb, &r), 0);
		ASSERT_FALSE(r.txns.empty());
		EXPECT_EQ(r.txns.back().first, before);
		model.erase(s1);
		for (auto it = model.begin(); it != model.end();)
			it = it->first > before ? model.erase(it) : std::next(it);
		committed = before;
		// Zones released now wait for sequences that only a new block can
		// make durable (commits reach no further than the chain's end until
		// then): the free worker must wait for it, not spin on the loop.
		const size_t ops_before = zones.ops.size();
		const u64 last = zones.zone_pages * u64(nzones - 1);
		const stor_journal_zone z{last, zones.zone_pages, 0, j.last_seq};
		for (int i = 0; i < 2; i++)
			stor_journal_free_zone(&j, &z);
		engine_test::yield(10);
		write(30);
		commit();
		engine_test::yield(30);
		u32 freed = 0;
		for (size_t i = ops_before; i < zones.ops.size(); i++)
			freed += zones.ops[i].first == STOR_ZONE_OP_RELEASE && zones.ops[i].second.start == last;
		EXPECT_EQ(freed, 2u);
		check_first_new_block(resume, before);
		reopen_and_check();
		close();
	}
}

TEST_F(EngineJournalAnalysis, TargetedReopens)
{
	using Applies = bool (*)(const Setting &);
	struct Row {
		const char *name;
		Applies applies;
		void (EngineJournalAnalysis::*run)();
	};
	const Row rows[] = {
		{"torn last block", [](const Setting &) { return true; }, &Targeted::torn_last_block},
		{"closing block lost", [](const Setting &s) { return s.append_only; },
		 &Targeted::closing_block_lost},
		{"two zones later", [](const Setting &s) { return s.append_only; }, &Targeted::two_zones_later},
		{"padded zone", [](const Setting &s) { return s.append_only && s.cksums; },
		 &Targeted::padded_zone},
		{"written like the LSM journal", [](const Setting &s) { return !s.encrypted && !s.cksums; },
		 &Targeted::written_like_lsm},
		{"flag-4 pages", [](const Setting &s) { return s.append_only && !s.encrypted && s.cksums; },
		 &Targeted::flag4_pages},
		{"stale blocks", [](const Setting &s) { return !s.append_only; }, &Targeted::stale_blocks},
	};
	for (const Row &row : rows)
		for (const Setting &s : all_settings()) {
			if (!row.applies(s))
				continue;
			SCOPED_TRACE(std::string(row.name) + " " + name(s));
			restarts = false;
			after_writes = nullptr;
			create(s, 31);
			(this->*row.run)();
			if (HasFatalFailure())
				return;
			write(30);
			commit();
			if (restarts)
				check_first_new_block(resume, chain_end);
			if (after_writes)
				after_writes();
			reopen_and_check();
			close();
			if (HasFatalFailure())
				return;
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
					ruk_store_le16(b + STOR_CB_OFF_LIST, 4000);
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
					ruk_store_le32(b + pos + 6, u32(pg % zpages));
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
			LogCapture log;
			EXPECT_EQ(stor_journal_replay(&j, Replayed::cb, &r), want);
			EXPECT_EQ(j.error, want);
			if (row == CallbackStops) {
				EXPECT_EQ(r.txns.size(), 5u);
			}
			const char *message[] = {nullptr, "transaction list inside commit block is corrupted",
						 "invalid large transaction offset",
						 "commit block changed since analysis"};
			if (message[row]) {
				EXPECT_TRUE(log.has(message[row])) << message[row];
			}
			close();
		}
	}
}

} // namespace
