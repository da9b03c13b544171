// The zone journal's crash-replay model: two writer coroutines add inline
// and large transactions, data writes and re-encryptions, commit, and free
// committed zones, which come back under new ids; the volatile disk crashes
// at random; every reopen must replay exactly what the model says.
//
// Model: every transaction since the last reopen (sequence -> bytes) and D,
// the highest sequence a successful commit covered. The quick and the long
// suite run the same model with different sizes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ruk/co.h>
#include <ruk/crc.h>

#include "engine_co.h"
#include "engine_test.h"
#include "journal_fixture.h"
#include "stor_int.h"
#include "volatile_disk.h"

namespace engine_test::model {

constexpr u32 jid = 0x400;
constexpr u32 zone_pages = 256;
constexpr u32 nr_zones = 100;

struct Setting {
	bool append_only, encrypted, cksums, ordered;
};

inline std::string name(const Setting &s)
{
	return std::string(s.append_only ? "ao" : "plain") + (s.encrypted ? "/enc" : "") +
	       (s.cksums ? "/ck" : "") + (s.ordered ? "/ordered" : "");
}

// Append-only x encrypted x page checksums, and ordered writes on the plain
// disk: twelve settings.
inline std::vector<Setting> settings()
{
	std::vector<Setting> v;
	for (bool ao : {false, true})
		for (bool enc : {false, true})
			for (bool ck : {false, true})
				for (bool ord : {false, true})
					if (!ao || !ord)
						v.push_back({ao, enc, ck, ord});
	return v;
}

// The seed of a run: ENGINE_REPLAY_SEED when set, else a fresh one.
inline u64 seed_from_env()
{
	if (const char *e = getenv("ENGINE_REPLAY_SEED"))
		return strtoull(e, nullptr, 0);
	return (u64(std::random_device{}()) << 32) | std::random_device{}();
}

// The owner's zones: a pool handed out in allocation order under fresh ids,
// a committed list (STOR_ZONE_OP_FINISHED) that the test frees at random,
// and STOR_ZONE_OP_RELEASE putting zones back at the front of the pool. A plain disk's zone is erased only at
// its first use, so reused zones keep stale blocks of their old ids.
struct ZonePool {
	enum State : u8 { Free, Journal, Committed, Freeing };
	stor_disk *disk = nullptr;
	bool append_only = false;
	std::deque<u32> pool;
	std::vector<State> state;
	std::vector<u64> ids;
	std::vector<bool> used;
	u64 next_id = 0x1000;
	std::vector<stor_journal_zone> order; // every STOR_ZONE_OP_ALLOC, in allocation order
	size_t first_uncommitted = 0;	      // index into `order`
	std::vector<stor_journal_zone> committed;
	std::vector<stor_journal_zone> desc; // per zone: its last descriptor
	u64 committed_last = 0; // the last sequence of the zones taken over
	int bad_op = 0;

	void init(stor_disk *d, bool ao)
	{
		*this = ZonePool{};
		disk = d;
		append_only = ao;
		state.assign(nr_zones, Free);
		ids.assign(nr_zones, 0);
		used.assign(nr_zones, false);
		desc.assign(nr_zones, {});
		for (u32 z = 0; z < nr_zones; z++)
			pool.push_back(z);
	}
	stor_journal_zone take()
	{
		stor_journal_zone d{};
		if (pool.empty())
			return d;
		const u32 z = pool.front();
		pool.pop_front();
		if (append_only || !used[z]) {
			EXPECT_EQ(disk->erase(disk, u64(z) * zone_pages, zone_pages), 0);
		}
		used[z] = true;
		state[z] = Journal;
		ids[z] = next_id++;
		d = {u64(z) * zone_pages, zone_pages, ids[z], 0};
		order.push_back(d);
		return d;
	}
	static int cb(int op, u32, stor_journal_zone *z, void *user)
	{
		auto *p = static_cast<ZonePool *>(user);
		const u32 k = u32(z->start / zone_pages);
		switch (op) {
		case STOR_ZONE_OP_ALLOC:
			if (p->pool.empty())
				return -RUK_ERR_NOSPACE;
			*z = p->take();
			return 0;
		case STOR_ZONE_OP_FINISHED:
			// The oldest zone of the journal, finished and durable.
			if (p->first_uncommitted >= p->order.size() ||
			    p->order[p->first_uncommitted].start != z->start || p->state[k] != Journal)
				p->bad_op = 1;
			p->first_uncommitted++;
			p->state[k] = Committed;
			p->committed.push_back(*z);
			p->desc[k] = *z;
			p->committed_last = std::max(p->committed_last, z->last_seq);
			return 0;
		case STOR_ZONE_OP_RELEASE:
			if (p->state[k] != Freeing || p->ids[k] != z->zone_id)
				p->bad_op = 2;
			// Reused first, so that stale blocks meet new ids soon.
			p->state[k] = Free;
			p->pool.push_front(k);
			return 0;
		}
		p->bad_op = op;
		return -RUK_ERR_INVAL;
	}
	bool owned_by_journal(u32 zone, u64 id) const { return state[zone] == Journal && ids[zone] == id; }
	std::vector<stor_journal_zone> to_analyze() const
	{
		return {order.begin() + long(first_uncommitted), order.end()};
	}
};

// A data write and the plain bytes it stored.
struct DataWrite {
	u64 page = 0;
	u32 zone = 0;
	u64 zone_id = 0;
	u64 after = 0; // the last assigned sequence when the write completed
	std::vector<u8> bytes;
};

struct Params {
	u32 txns = 2000;   // transactions per run
	u32 crashes = 10;  // reopen cycles per run, about
};

class JournalModel {
public:
	JournalModel(const Setting &s, u64 seed, const Params &p) : set_(s), rng_(seed), params_(p) {}

	void run()
	{
		start();
		if (testing::Test::HasFatalFailure())
			return;
		const u32 per_cycle = std::max<u32>(1, 2 * params_.txns / params_.crashes);
		while (txns_ < params_.txns && !failed()) {
			SCOPED_TRACE("transactions " + std::to_string(txns_));
			const u32 n = u32(rng_() % per_cycle);
			write_phase(n);
			if (failed())
				break;
			reopen();
			// Sometimes crash again at once, without a write.
			if (!failed() && rng_() % 4 == 0)
				reopen();
		}
		if (live_)
			stor_journal_fini(&j_);
		live_ = false;
	}

private:
	bool failed() const { return testing::Test::HasFailure() || pool_.bad_op; }

	void start()
	{
		vd_ = std::make_unique<VolatileDisk>(u64(zone_pages) * nr_zones, zone_pages, set_.append_only);
		vd_->yield_writes(u32(rng_()) | 1);
		crypto_ = make_crypto(u32(rng_() % 3) * 16);
		key_ = rng_();
		pool_.init(vd_->disk(), set_.append_only);
		init();
		stor_journal_zone first = pool_.take();
		ASSERT_EQ(stor_journal_format(&j_, &first), 0);
	}
	void init()
	{
		stor_journal_init(&j_, jid, key_, vd_->disk(), &crypto_, set_.encrypted, set_.cksums);
		j_.ordered_writes = set_.ordered;
		stor_journal_set_zone_alloc_cb(&j_, ZonePool::cb, &pool_);
		live_ = true;
	}

	// Two writers until `n` transactions were added between them.
	void write_phase(u32 n)
	{
		budget_ = n;
		bool second_done = false;
		const u64 seed2 = rng_();
		spawn([this, seed2, &second_done] {
			std::mt19937_64 r(seed2);
			writer(r);
			second_done = true;
		});
		writer(rng_);
		while (!second_done)
			yield();
	}

	void writer(std::mt19937_64 &r)
	{
		while (budget_ > 0 && !failed()) {
			const u32 c = u32(r() % 100);
			if (c < 75)
				transaction(r);
			else if (c < 85)
				data_write(r, false);
			else if (c < 89)
				data_write(r, true);
			else if (c < 94)
				commit();
			else if (c < 97)
				free_zone(r);
			else
				yield(int(r() % 3));
		}
	}

	// Lengths floor(1 - 1800 ln(2 - u)), u uniform in [1, 2): at least 1,
	// mean about 1800; the longer ones become large transactions.
	static u32 draw_length(std::mt19937_64 &r)
	{
		const double u = 1.0 + double(r() >> 12) * 0x1p-52;
		return u32(std::floor(1.0 - 1800.0 * std::log(2.0 - u)));
	}

	void transaction(std::mt19937_64 &r)
	{
		const u32 len = draw_length(r);
		std::vector<u8> t(len);
		fill_pattern(t.data(), len, r());
		budget_--;
		txns_++;
		u64 seq = 0;
		ASSERT_EQ(stor_journal_write_transaction(&j_, t.data(), len, 0, &seq), 0);
		ASSERT_GT(seq, floor_);
		ASSERT_EQ(model_.count(seq), 0u) << seq;
		model_[seq] = std::move(t);
		handed_out_ = std::max(handed_out_, seq);
	}

	// Sequences that analysis dropped are never handed out again; a commit
	// covers only the transactions that writers got.
	void commit()
	{
		const u64 m = std::min(j_.last_seq, handed_out_);
		ASSERT_EQ(stor_journal_commit(&j_, j_.last_seq), 0);
		D_ = std::max(D_, m);
	}

	// 1-16 pages with flags 0 or 2; or the previous data write moved to a
	// new place (re-encrypted from its old pages in an encrypted journal).
	void data_write(std::mt19937_64 &r, bool again)
	{
		const u32 flags = (r() % 2) * STOR_JW_PARTIAL;
		u32 pages = 1 + u32(r() % 16);
		std::vector<u64> old_pages;
		std::vector<u32> old_sums;
		DataWrite prev;
		if (again) {
			if (last_write_.bytes.empty() ||
			    !pool_.owned_by_journal(last_write_.zone, last_write_.zone_id))
				return;
			prev = last_write_;
			pages = u32(prev.bytes.size() / STOR_PAGE_SIZE);
		}
		void *buf = stor_page_alloc_nofail(size_t(pages) * STOR_PAGE_SIZE);
		std::unique_ptr<void, void (*)(void *)> own(buf, stor_page_free);
		std::vector<u8> plain(size_t(pages) * STOR_PAGE_SIZE);
		iovec v{buf, plain.size()};
		const u32 *sums = nullptr;
		int rc;
		u64 page = 0;
		if (again) {
			plain = prev.bytes;
			// The pages as stored: ciphertext in an encrypted journal.
			ASSERT_EQ(vd_->disk()->read(vd_->disk(), prev.page, 1, &v), 0);
			old_sums.resize(pages);
			if (stor_journal_get_cksums(&j_, prev.page, old_sums.data(), pages))
				sums = old_sums.data();
			old_pages.push_back(prev.page);
			rc = stor_journal_write_data_reencrypt(&j_, 1, &v, old_pages.data(), sums, flags,
							       &page);
		} else {
			fill_pattern(plain.data(), plain.size(), r());
			memcpy(buf, plain.data(), plain.size());
			rc = stor_journal_write_data(&j_, 1, &v, flags, &page);
		}
		ASSERT_GT(rc, 0);
		ASSERT_EQ(rc % STOR_PAGE_SIZE, 0);
		ASSERT_TRUE(flags || u32(rc) == plain.size());
		plain.resize(size_t(rc));
		DataWrite w;
		w.page = page;
		w.zone = u32(page / zone_pages);
		w.zone_id = pool_.ids[w.zone];
		w.after = j_.last_seq;
		w.bytes = std::move(plain);
		last_write_ = w;
		writes_.push_back(std::move(w));
	}

	void free_zone(std::mt19937_64 &r)
	{
		if (pool_.committed.empty())
			return;
		// Keep the pool from running dry: free whenever it is short.
		if (pool_.pool.size() > 8 && r() % 2)
			return;
		const size_t i = r() % pool_.committed.size();
		const stor_journal_zone z = pool_.committed[i];
		pool_.committed.erase(pool_.committed.begin() + long(i));
		pool_.state[z.start / zone_pages] = ZonePool::Freeing;
		stor_journal_free_zone(&j_, &z);
	}

	void reopen()
	{
		stor_journal_fini(&j_);
		live_ = false;
		vd_->crash(VolatileDisk::Plan::Random, rng_());
		// Zones queued for release died with the journal's free queue.
		for (u32 z = 0; z < nr_zones; z++)
			if (pool_.state[z] == ZonePool::Freeing) {
				pool_.state[z] = ZonePool::Committed;
				pool_.committed.push_back(pool_.desc[z]);
			}
		init();
		const auto zones = pool_.to_analyze();
		ASSERT_EQ(stor_journal_analyze(&j_, zones.data(), u32(zones.size())), 0)
			<< zones.size() << " zones from " << zones[0].start;
		const u64 zone_last = pool_.committed_last;
		Replayed r;
		ASSERT_EQ(stor_journal_replay(&j_, Replayed::cb, &r), 0);
		u64 prev = 0;
		std::map<u64, std::vector<u8>> kept;
		for (auto &[seq, data] : r.txns) {
			ASSERT_GT(seq, prev);
			prev = seq;
			auto it = model_.find(seq);
			ASSERT_TRUE(it != model_.end()) << "replayed " << seq << " was never written";
			ASSERT_TRUE(it->second == data) << "sequence " << seq << " differs";
			kept[seq] = std::move(data);
		}
		for (auto it = model_.upper_bound(zone_last); it != model_.end() && it->first <= D_; ++it)
			ASSERT_EQ(kept.count(it->first), 1u)
				<< "committed " << it->first << " lost (D " << D_ << ")";
		const u64 max = stor_journal_get_max_seq(&j_);
		ASSERT_GE(max, D_);
		// The chain ends at the last replayed transaction, except after a
		// reopen that dropped blocks: their sequences are skipped, and a
		// chain block may end past the last transaction it holds.
		if (!kept.empty()) {
			if (gap_)
				ASSERT_GE(max, kept.rbegin()->first);
			else
				ASSERT_EQ(max, kept.rbegin()->first);
		}
		gap_ = gap_ || j_.last_seq > max;
		model_ = std::move(kept);
		D_ = floor_ = handed_out_ = max;
		check_data_writes();
	}

	// Data writes that a committed transaction followed read back while
	// their zone still belongs to the journal.
	void check_data_writes()
	{
		std::vector<DataWrite> keep;
		for (DataWrite &w : writes_) {
			if (w.after >= D_ || !pool_.owned_by_journal(w.zone, w.zone_id))
				continue;
			const u32 pages = u32(w.bytes.size() / STOR_PAGE_SIZE);
			std::vector<u32> sums(pages);
			const bool have = stor_journal_get_cksums(&j_, w.page, sums.data(), pages);
			void *buf = stor_page_alloc_nofail(w.bytes.size());
			std::unique_ptr<void, void (*)(void *)> own(buf, stor_page_free);
			iovec v{buf, w.bytes.size()};
			ASSERT_EQ(stor_journal_read_data(&j_, w.page, 1, &v, have ? sums.data() : nullptr), 0)
				<< "data write at " << w.page << (have ? " with" : " without") << " checksums";
			ASSERT_EQ(memcmp(buf, w.bytes.data(), w.bytes.size()), 0) << "data write at " << w.page;
			keep.push_back(std::move(w));
		}
		writes_ = std::move(keep);
		last_write_ = {};
	}

	Setting set_;
	std::mt19937_64 rng_;
	Params params_;
	std::unique_ptr<VolatileDisk> vd_;
	crypto_ctx crypto_{};
	u64 key_ = 0;
	ZonePool pool_;
	stor_journal j_{};
	bool live_ = false;
	std::map<u64, std::vector<u8>> model_;
	u64 D_ = 0;	// highest sequence a successful commit covered
	u64 floor_ = 0; // sequences handed out lie above it
	u64 handed_out_ = 0; // the highest sequence a writer got
	bool gap_ = false;   // a reopen skipped the sequences of dropped blocks
	u32 txns_ = 0;
	u32 budget_ = 0;
	std::vector<DataWrite> writes_;
	DataWrite last_write_;
};

// Runs the model over every setting, `runs` times each, from one seed.
inline void run_all(u64 seed, u32 runs, const Params &p)
{
	SCOPED_TRACE("ENGINE_REPLAY_SEED=" + std::to_string(seed));
	std::mt19937_64 top(seed);
	for (u32 run = 0; run < runs; run++)
		for (const Setting &s : settings()) {
			SCOPED_TRACE(name(s) + " run " + std::to_string(run));
			JournalModel m(s, top(), p);
			m.run();
			if (testing::Test::HasFailure())
				return;
		}
}

} // namespace engine_test::model
