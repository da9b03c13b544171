// Power cuts over merges: whatever manager operation the power fails after,
// counted from the merge call, the reopened store holds every acknowledged
// commit followed by a prefix of the unacknowledged ones in commit order,
// its files are exactly those its superblock names, and it goes on working.
// One block cache serves every store of a scenario, so data of a file that
// a store failed to drop would be served to the next store of that name.
#include <gtest/gtest.h>
#include <stdio.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "lsm2_test_env.h"
#include "ruk/co.h"
#include "test_process.h"

#ifndef LSM2_POWERCUT_SEEDS
#define LSM2_POWERCUT_SEEDS 2 // crash seeds per cut point
#endif
#ifndef LSM2_POWERCUT_SCALE
#define LSM2_POWERCUT_SCALE 1 // extents per batch and offset space, times
#endif

namespace {

using ruk_test::in_process;

const std::vector<u32> kXdata = {16, 8, 1, 24, 16, 40};
constexpr u32 kDomains = 3; // the short superblock is one sector
constexpr u64 kSpace = u64(1 << 15) * LSM2_POWERCUT_SCALE;
constexpr u32 kPerBatch = 40 * LSM2_POWERCUT_SCALE;
constexpr u32 kBatches = 6; // the last one is committed after the reopen

enum class scenario { level0, level1 };

const char *name_of(scenario sc)
{
	return sc == scenario::level0 ? "level 0 with a snapshot switch" : "level 1";
}

using batch = std::vector<std::vector<test_extent>>; // per domain

std::vector<batch> make_batches(u64 seed)
{
	std::mt19937_64 rng(seed);
	std::vector<batch> v(kBatches, batch(kDomains));
	for (batch &b : v)
		for (auto &exts : b)
			for (u32 i = 0; i < kPerBatch; i++) {
				const u64 len = 1 + rng() % 300;
				exts.push_back({rng() % (kSpace - len), len, u8(1 + rng() % 255)});
			}
	return v;
}

std::vector<byte_model> apply(const std::vector<const batch *> &in_order)
{
	std::vector<byte_model> m(EXT_LSM2_DOMAINS, byte_model(kSpace));
	for (const batch *b : in_order)
		for (u32 d = 0; d < kDomains; d++)
			for (const test_extent &e : (*b)[d])
				m[d].apply(e);
	return m;
}

bool store_equals(lsm2_test_store &s, const std::vector<byte_model> &m)
{
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		if (!lsm2_check_lookup(&s.lsm.domains[d].committed, m[d], kXdata[d]).empty())
			return false;
	return true;
}

void expect_store(lsm2_test_store &s, const std::vector<byte_model> &m, const char *when)
{
	SCOPED_TRACE(when);
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].committed, m[d], kXdata[d]), "") << "domain " << d;
}

u32 merge(lsm2_test_store &s, u32 level)
{
	ext_lsm2_merge(&s.lsm, level);
	s.wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
	return s.lsm.status;
}

std::function<void()> g_on_snapshot;

void snapshot_hook(ext_lsm2 *)
{
	if (g_on_snapshot)
		g_on_snapshot();
}

// One scenario on one environment, run again and again.
class matrix {
public:
	matrix(lsm2_test_env &env, scenario sc, u8 flags)
		: env_(env), sc_(sc), dp_(lsm2_test_data_params(kXdata, 3, 4096, flags)),
		  batches_(make_batches(sc == scenario::level0 ? 101 : 202))
	{
	}

	// The operations from the merge call to quiescence, without a cut.
	u64 dry_run()
	{
		run(0, 1);
		return ops_;
	}

	// One run with the power cut after operation k from the merge call (0:
	// none), then a crash with `seed`, a reopen and the checks.
	void run(u64 k, u64 seed)
	{
		wipe();
		commit_ids_.assign(kBatches, 0);
		acked_.assign(kBatches, false);
		u64 mark;
		{
			lsm2_test_store s(env_, dp_);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			s.lsm.params.snapshot_cb = snapshot_hook;
			prepare(s);
			if (HasFatalFailure())
				return;
			mark = merge_with_cut(s, k);
			ops_ = mem_file_mgr_op_count(env_.mem) - mark;
			cut_ = k ? mark + k : mem_file_mgr_op_count(env_.mem);
			if (s.lsm.status == EXT_LSM2_OPEN)
				s.close();
			ASSERT_TRUE(s.fini());
		}
		mem_file_mgr_crash(env_.mem, seed);
		check_reopen(mark);
	}

private:
	void wipe()
	{
		for (const std::string &n : env_.names())
			env_.remove_file(n);
	}

	void add(lsm2_test_store &s, u32 i)
	{
		for (u32 d = 0; d < kDomains; d++)
			for (const test_extent &e : batches_[i][d])
				s.add(u8(d), e);
	}

	void commit(lsm2_test_store &s, u32 i)
	{
		add(s, i);
		commit_ids_[i] = s.commit();
	}

	void commit_acked(lsm2_test_store &s, u32 i)
	{
		commit(s, i);
		ASSERT_TRUE(s.wait_acks(s.acks.size() + 1));
		ASSERT_EQ(s.acks.back().error, 0u);
	}

	// Acknowledged commits, and for level 1 a level 0 made by an uncut
	// merge.
	void prepare(lsm2_test_store &s)
	{
		commit_acked(s, 0);
		commit_acked(s, 1);
		if (sc_ == scenario::level1) {
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		}
		commit_acked(s, 2);
	}

	// Batch 3 is committed right before the merge, batch 4 while it runs
	// (into level 0: from the snapshot callback, after the switch); returns
	// the operation count at the merge call.
	u64 merge_with_cut(lsm2_test_store &s, u64 k)
	{
		commit(s, 3);
		const u64 mark = mem_file_mgr_op_count(env_.mem);
		if (k)
			mem_file_mgr_power_cut_after(env_.mem, mark + k);
		auto concurrent = [&] {
			if (lsm2_status_usable(s.lsm.status) && !commit_ids_[4])
				commit(s, 4);
		};
		g_on_snapshot = concurrent;
		ext_lsm2_merge(&s.lsm, sc_ == scenario::level0 ? 0 : 1);
		if (sc_ == scenario::level1) {
			for (int i = 0; i < 3; i++)
				ruk_co_schedule();
			concurrent();
		}
		s.wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
		g_on_snapshot = nullptr;
		size_t commits = 0;
		for (u64 id : commit_ids_)
			commits += id != 0;
		s.wait_acks(commits);
		for (const lsm2_commit_ack &a : s.acks)
			for (u32 i = 0; i < kBatches; i++)
				if (commit_ids_[i] == a.id)
					acked_[i] = a.error == 0;
		return mark;
	}

	// Acknowledged batches plus the first j unacknowledged ones, in commit
	// order.
	std::vector<byte_model> candidate(size_t j) const
	{
		std::vector<const batch *> in;
		for (u32 i = 0; i < kBatches; i++) {
			if (!commit_ids_[i])
				continue;
			if (acked_[i]) {
				in.push_back(&batches_[i]);
			} else if (j) {
				in.push_back(&batches_[i]);
				j--;
			}
		}
		return apply(in);
	}

	size_t unacked() const
	{
		size_t n = 0;
		for (u32 i = 0; i < kBatches; i++)
			n += commit_ids_[i] && !acked_[i];
		return n;
	}

	// Whether the snapshot switch's superblock reached the disk before the
	// cut: its fsync succeeded.
	bool switch_durable(u64 mark) const
	{
		for (const mem_file_log_entry &e : mem_file_mgr_log(env_.mem))
			if (e.number > mark && e.number <= cut_ && e.kind == MEM_OP_FSYNC && e.file == "lsm.super" &&
			    e.result == 0)
				return true;
		return false;
	}

	void check_files(lsm2_test_store &s, u64 mark)
	{
		std::vector<std::string> want = {"lsm.super", lsm2_test_env::journal_name(s.lsm.sb.journal_gen)};
		if (s.lsm.sb.snapshot_gen)
			want.push_back(lsm2_test_env::journal_name(s.lsm.sb.snapshot_gen));
		for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
			for (u32 l = 0; l < dp_.levels; l++) {
				const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&s.lsm.sb, d);
				if (ds->size[l])
					want.push_back(lsm2_test_env::level_name(d, l, ds->generation[l]));
			}
		std::sort(want.begin(), want.end());
		const std::vector<std::string> got = env_.names();
		if (got == want)
			return;
		// A snapshot switch cut before its superblock write leaves the next
		// journal, which the next switch recreates.
		std::vector<std::string> with_next = want;
		with_next.push_back(lsm2_test_env::journal_name(lsm2_gen_next(s.lsm.sb.journal_gen)));
		std::sort(with_next.begin(), with_next.end());
		if (sc_ == scenario::level0 && !switch_durable(mark) && got == with_next)
			return;
		ADD_FAILURE() << "files left: " << testing::PrintToString(got)
			      << ", named: " << testing::PrintToString(want);
	}

	void check_reopen(u64 mark)
	{
		lsm2_test_store s(env_, dp_);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN)) << "the store does not open";
		size_t matched = 0, match = 0;
		for (size_t j = 0; j <= unacked(); j++)
			if (store_equals(s, candidate(j))) {
				matched++;
				match = j;
			}
		ASSERT_EQ(matched, 1u) << "the content is not the acknowledged commits and a prefix of the others ("
				       << unacked() << " unacknowledged)";
		check_files(s, mark);
		// Usable: a commit and merges into levels 0 and 1.
		std::vector<byte_model> want = candidate(match);
		for (u32 d = 0; d < kDomains; d++)
			for (const test_extent &e : batches_[kBatches - 1][d])
				want[d].apply(e);
		add(s, kBatches - 1);
		s.commit();
		ASSERT_TRUE(s.wait_acks(1));
		EXPECT_EQ(s.acks[0].error, 0u);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
		expect_store(s, want, "after a commit and two merges");
	}

	static bool HasFatalFailure() { return testing::Test::HasFatalFailure(); }

	lsm2_test_env &env_;
	scenario sc_;
	ext_lsm2_data_params dp_;
	std::vector<batch> batches_;
	std::vector<u64> commit_ids_;
	std::vector<bool> acked_;
	u64 ops_ = 0;
	u64 cut_ = 0;
};

void run_matrix(scenario sc, u8 flags)
{
	in_process([&](ruk_process *p) {
		lsm2_test_env env(p);
		matrix mx(env, sc, flags);
		u64 n;
		{
			SCOPED_TRACE("dry run");
			n = mx.dry_run();
			ASSERT_FALSE(testing::Test::HasFailure());
		}
		ASSERT_GT(n, 0u);
		u64 runs = 0;
		for (u64 k = 1; k <= n + 3; k++)
			for (u64 seed = 1; seed <= LSM2_POWERCUT_SEEDS; seed++) {
				SCOPED_TRACE(testing::Message() << name_of(sc) << ", cut after operation " << k << ", seed "
								<< seed);
				mx.run(k, seed * 7919 + k);
				runs++;
				if (testing::Test::HasFailure())
					return;
			}
		printf("%s: %llu cut points, %d seeds each, %llu runs\n", name_of(sc), (unsigned long long)(n + 3),
		       LSM2_POWERCUT_SEEDS, (unsigned long long)runs);
	});
}

TEST(Lsm2Powercut, LevelZeroWithSnapshotSwitch)
{
	run_matrix(scenario::level0, 0);
}

TEST(Lsm2Powercut, LevelOneCompressed)
{
	run_matrix(scenario::level1, EXT_LSM2_DP_COMPRESS);
}

} // namespace
