// Crash runs of the LSM-zone collector: metadata churn with collector passes
// on the volatile-cache fake disk, crashed at random moments and at two
// points of a pass, then the prefix check of the recovered values, the
// usage recount, and the collector journal's zones after two more passes.
#pragma once

#include <set>

#include "cuttable_disk.h"
#include "fs_cache_env.h"
#include "fs_lsm_gc_env.h"

namespace fstest {

enum class crash_point { random, before_relocation, after_relocation };

// The main disk's kind, and a volatile cache disk of that many zones
// (0: none) that crashes with it.
struct lsm_crash_mode {
	disk_kind disk;
	u32 cache_zones = 0;
};

class lsm_gc_crash_run {
public:
	lsm_gc_crash_run(const lsm_crash_mode &m, u64 seed) : env_(config(m)), cut_(env_.vd->disk()), w_(nullptr, seed, 3000)
	{
		ruk_srandom(&rs_, seed ^ 0x5bd1e995);
		env_.disk_override = &cut_.d;
		env_.opts = deep_lsm_options();
		w_.stride = 1000;
		w_.value_min = 100;
		w_.value_span = 200;
	}
	~lsm_gc_crash_run() { gc_lsm_test_between_copy_and_relocate = nullptr; }

	void run(u32 rounds)
	{
		ASSERT_EQ(env_.create(), 0);
		w_.fs = env_.fs;
		fill_to(env_.fs, 40);
		ASSERT_EQ(fs_sync_all(env_.fs), 0);
		for (u32 r = 0; r < rounds; r++) {
			SCOPED_TRACE(testing::Message() << "round " << r);
			round(crash_point(r % 3));
			if (testing::Test::HasFatalFailure())
				return;
		}
		ASSERT_EQ(env_.shutdown(), 0);
		env_.free_instance();
		ASSERT_EQ(env_.open(true), 0);
		EXPECT_EQ(fs_check_consistency(env_.fs), 0);
		check_values(durable_);
		env_.free_instance();
	}

	u64 passes() const { return passes_; }
	u32 gated() const { return gated_; }

private:
	static inst_config config(const lsm_crash_mode &m)
	{
		inst_config c;
		c.disk = m.disk;
		c.zones = 136;
		c.cache_zones = m.cache_zones;
		return c;
	}

	void settle()
	{
		ASSERT_EQ(lsm_db_flush(&env_.fs->kv.db), 0);
		ASSERT_EQ(lsm_db_wait_merge(&env_.fs->kv.db), 0);
	}

	// Ops with collector passes until the crash point, then the crash and
	// the checks.
	void round(crash_point at)
	{
		ops_.clear();
		const u32 ops = 2000 + u32(rnd(&rs_, 4000));
		bool cut = false;
		if (at == crash_point::before_relocation)
			arm_cut_in_hook();
		for (u32 i = 0; i < ops && !cut; i++) {
			const u32 k = u32(rnd(&rs_, w_.keys)) * w_.stride;
			std::string v(w_.value_min + rnd(&rs_, w_.value_span), char('a' + rnd(&rs_, 26)));
			memcpy(v.data(), &i, sizeof(i));
			const bool sync = rnd(&rs_, 50) == 0;
			ASSERT_EQ(fs_write_meta(env_.fs, k, v.data(), u32(v.size()), sync), 0) << "op " << i;
			ops_.push_back({k, v});
			if (sync)
				checkpoint();
			if (i % 500 != 499)
				continue;
			settle();
			const int rc = gc_lsm_run_pass(&env_.fs->gc_lsm);
			passes_ += rc > 0;
			if (cut_.dead) {
				cut = true; // cut in the hook: the pass failed on the dead disk
				break;
			}
			ASSERT_GE(rc, 0);
			if (rc > 0 && at == crash_point::after_relocation) {
				cut_.dead = true; // relocation done, its record not yet committed
				cut = true;
			}
		}
		gc_lsm_test_between_copy_and_relocate = nullptr;
		gated_ += cut;
		cut_.dead = true;
		env_.crash(engine_test::VolatileDisk::Plan::Random, ruk_random(&rs_));
		cut_.in = env_.vd->disk(); // a dead disk's image comes back in a new object
		cut_.dead = false;
		ASSERT_EQ(env_.open(), 0);
		w_.fs = env_.fs;
		recover_check();
		if (testing::Test::HasFatalFailure())
			return;
		EXPECT_EQ(usage_mismatch(env_.fs), "");
		EXPECT_EQ(mirror_mismatches(env_.fs), 0u);
		for (u32 n = 0; n < 2; n++) {
			settle();
			ASSERT_GE(gc_lsm_run_pass(&env_.fs->gc_lsm), 0);
		}
		settle();
		// A pass's commit only queues the hand-over of a zone its journal
		// left (the journal's zone manager, then the store's commit of it):
		// let the queued coroutines run.
		engine_test::yield_until([&] { return idle_gc_zones().empty(); });
		EXPECT_EQ(idle_gc_zones(), "");
		EXPECT_EQ(usage_mismatch(env_.fs), "");
	}

	static lsm_gc_crash_run *armed_;
	void arm_cut_in_hook()
	{
		armed_ = this;
		gc_lsm_test_between_copy_and_relocate = [](stor_gc_lsm *) {
			armed_->cut_.dead = true;
			gc_lsm_test_between_copy_and_relocate = nullptr;
		};
	}

	void checkpoint()
	{
		for (auto &[k, v] : ops_)
			durable_[k] = v;
		ops_.clear();
	}

	std::map<u32, std::string> read_values()
	{
		std::map<u32, std::string> out;
		std::string buf(FS_META_MAX, '\0');
		for (u32 k = 0; k < w_.keys * w_.stride; k += w_.stride) {
			const int n = fs_read_meta(env_.fs, k, buf.data(), u32(buf.size()));
			EXPECT_GE(n, 0);
			if (n > 0)
				out[k] = buf.substr(0, size_t(n));
		}
		return out;
	}

	void check_values(const std::map<u32, std::string> &want) { EXPECT_TRUE(read_values() == want); }

	// The recovered values equal the checkpoint with some prefix of the
	// later ops applied.
	void recover_check()
	{
		const std::map<u32, std::string> got = read_values();
		std::map<u32, std::string> s = durable_;
		std::set<u32> diff;
		const auto note = [&](u32 k) {
			const auto a = s.find(k);
			const auto b = got.find(k);
			const bool same = (a == s.end()) == (b == got.end()) && (a == s.end() || a->second == b->second);
			if (same)
				diff.erase(k);
			else
				diff.insert(k);
		};
		for (auto &[k, v] : got)
			note(k);
		for (auto &[k, v] : s)
			note(k);
		size_t applied = 0;
		while (!diff.empty() && applied < ops_.size()) {
			s[ops_[applied].first] = ops_[applied].second;
			note(ops_[applied].first);
			applied++;
		}
		ASSERT_TRUE(diff.empty()) << diff.size() << " values match no prefix of the " << ops_.size()
					  << " ops after the last sync";
		for (size_t i = 0; i < applied; i++)
			durable_[ops_[i].first] = ops_[i].second;
		ops_.clear();
	}

	// "" when every zone of the collector's journal, other than the one it
	// writes into and the one it holds ready behind it, holds used pages.
	std::string idle_gc_zones()
	{
		fs_instance *fs = env_.fs;
		const stor_journal &j = fs->gc_lsm.journal;
		const u32 z = fs->engine.info.zone_size;
		std::set<u64> open;
		for (u32 i = j.cur; i < j.nr_active; i++)
			open.insert(j.zones[i].start / z);
		stor_zone_iter it;
		for (int rc = stor_zone_first(&fs->engine.zones, fs->streams[FS_STREAM_LSM_GC_JOURNAL >> 8], &it); rc == 0;
		     rc = stor_zone_next(&fs->engine.zones, &it)) {
			if (open.count(it.zone))
				continue;
			const kv_known_zone *k = lsm_known_zone(fs, u64(it.zone) * z);
			if (!k || k->used == 0)
				return "zone " + std::to_string(it.zone) + " allocated with 0 used pages";
		}
		return "";
	}

	instance_env env_;
	cuttable_disk cut_;
	meta_workload w_;
	ruk_rand_state rs_;
	std::map<u32, std::string> durable_;
	std::vector<std::pair<u32, std::string>> ops_;
	u64 passes_ = 0;
	u32 gated_ = 0; // rounds crashed at a point of a pass
};

inline lsm_gc_crash_run *lsm_gc_crash_run::armed_;

// Every seed in the given modes.
inline void lsm_gc_crash_seeds(u64 first, u32 seeds, u32 rounds, std::initializer_list<lsm_crash_mode> modes)
{
	for (u64 s = first; s < first + seeds; s++)
		for (const lsm_crash_mode &m : modes) {
			const std::string name = std::string(disk_name(m.disk)) + (m.cache_zones ? " with cache" : "");
			SCOPED_TRACE(testing::Message() << "seed " << s << " " << name);
			lsm_gc_worker_off off;
			lsm_gc_crash_run r(m, s);
			r.run(rounds);
			printf("seed %llu %s: %llu zones collected, %u rounds crashed inside a pass\n", (unsigned long long)s,
			       name.c_str(), (unsigned long long)r.passes(), r.gated());
			if (testing::Test::HasFatalFailure())
				return;
		}
}

} // namespace fstest
