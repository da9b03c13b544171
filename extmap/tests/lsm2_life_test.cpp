// The LSM2's life cycle: every call is refused outside its statuses; stores
// reopened, switched between modes or cut off by a crash hold exactly their
// acknowledged commits; a failed file operation anywhere fails the store and
// fini still closes every file and frees everything; and the stale files an
// interrupted merge leaves are removed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "lsm2_test_env.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "test_process.h"

namespace {

using ruk_test::in_process;
using Bytes = std::vector<u8>;
using Files = std::map<std::string, Bytes>;

const std::vector<u32> kXdata = {16, 8, 1, 24, 16, 40};

Files files_of(const lsm2_test_env &env)
{
	Files f;
	for (const std::string &n : env.names())
		f[n] = env.read_file(n);
	return f;
}

void put_files(lsm2_test_env &env, const Files &files)
{
	for (const auto &[n, b] : files)
		env.write_file(n, b);
}

// Sorted extents of 10 bytes with 5-byte gaps.
std::vector<test_extent> spaced_extents(u32 n)
{
	std::vector<test_extent> v;
	for (u32 i = 0; i < n; i++)
		v.push_back({i * 15, 10, u8(1 + i % 250)});
	return v;
}

// Random extents of a few hundred bytes over [0, space).
test_extent random_extent(std::mt19937_64 &rng, u64 space)
{
	const u64 len = 1 + rng() % 400;
	return {rng() % (space - len), len, u8(1 + rng() % 255)};
}

// Every domain's "all" and "committed" against the model.
void check_store(lsm2_test_store &s, const lsm2_model &m, const char *when)
{
	SCOPED_TRACE(when);
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		SCOPED_TRACE(testing::Message() << "domain " << d);
		EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].all, m.all[d], kXdata[d]), "");
		EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].committed, m.committed[d], kXdata[d]), "");
	}
}

// Whether every domain's committed extents equal `want`.
bool store_equals(lsm2_test_store &s, const std::vector<byte_model> &want)
{
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		if (!lsm2_check_lookup(&s.lsm.domains[d].committed, want[d], kXdata[d]).empty())
			return false;
	return true;
}

// ---- statuses ----

enum lsm2_call { CREATE, OPEN, REOPEN, SAVE, CLOSE, FINI, COMMIT, CUSTOM, CALLS };
const char *const kCallNames[] = {"create", "open", "reopen", "save", "close", "fini", "commit", "custom"};

bool accepted(int c, u32 st)
{
	switch (c) {
	case CREATE:
	case OPEN:
		return st == EXT_LSM2_IDLE;
	case REOPEN:
	case SAVE:
	case CLOSE:
		return st == EXT_LSM2_OPEN;
	case FINI:
		return st == EXT_LSM2_IDLE || st == EXT_LSM2_CLOSED || st == EXT_LSM2_FAILED;
	default:
		return st == EXT_LSM2_OPEN || st == EXT_LSM2_MERGING || st == EXT_LSM2_SAVING;
	}
}

// An instance that stops before it would touch its (unusable) manager.
ext_lsm2_params status_table_params()
{
	ext_lsm2_params p{};
	p.mgr = reinterpret_cast<gio_file_mgr *>(8);
	p.cache = reinterpret_cast<ruk_cache *>(8);
	p.data_params_cb = [](ext_lsm2 *, const ext_lsm2_sb *) -> const ext_lsm2_data_params * { return nullptr; };
	p.custom_cb = [](ext_lsm2 *, u8, const void *, u32) { return 0; };
	return p;
}

class Lsm2StatusTable : public testing::TestWithParam<int> {};

// The call stops in every status that does not accept it.
TEST_P(Lsm2StatusTable, RefusedStatusesStop)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	const int c = GetParam();
	const ext_lsm2_params p = status_table_params();
	static ext_lsm2 lsm;
	for (u32 st = 0; st <= EXT_LSM2_FINISHED; st++) {
		if (accepted(c, st))
			continue;
		SCOPED_TRACE(testing::Message() << kCallNames[c] << " in " << ext_lsm2_status_name(st));
		ext_lsm2_init(&lsm, &p);
		lsm.status = st;
		lsm.mode = (c == CREATE || c == OPEN) ? EXT_LSM2_MODE_NONE : EXT_LSM2_MODE_RW;
		if (st == EXT_LSM2_FAILED)
			lsm.error = RUK_ERR_IO;
		EXPECT_DEATH(
			{
				switch (c) {
				case CREATE: ext_lsm2_create(&lsm); break;
				case OPEN: ext_lsm2_open(&lsm, EXT_LSM2_MODE_RO); break;
				case REOPEN: ext_lsm2_reopen(&lsm, EXT_LSM2_MODE_RO); break;
				case SAVE: ext_lsm2_save_super_block(&lsm); break;
				case CLOSE: ext_lsm2_close(&lsm); break;
				case FINI: ext_lsm2_fini(&lsm); break;
				case COMMIT: ext_lsm2_commit(&lsm, nullptr); break;
				default: ext_lsm2_add_custom_tag(&lsm, 1, "x", 1); break;
				}
			},
			"ext_lsm2");
	}
}

INSTANTIATE_TEST_SUITE_P(Calls, Lsm2StatusTable, testing::Range(0, int(CALLS)),
			 [](const testing::TestParamInfo<int> &i) { return std::string(kCallNames[i.param]); });

TEST(Lsm2Life, StatusNamesAndFiniAfterInit)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	const ext_lsm2_params p = status_table_params();
	static ext_lsm2 lsm;
	ext_lsm2_init(&lsm, &p);
	ext_lsm2_fini(&lsm);
	EXPECT_EQ(lsm.status, u32(EXT_LSM2_FINISHED));
	EXPECT_STREQ(ext_lsm2_status_name(EXT_LSM2_REOPENING), "reopening");
	EXPECT_STREQ(ext_lsm2_status_name(EXT_LSM2_FINISHED), "finished");
	EXPECT_DEATH(ext_lsm2_status_name(12), "ext_lsm2");
}

// ---- model round trips, with crashes ----

// Rounds of: open read-write or read-only (the first round creates), random
// adds and commits in every domain, then a close or a crash. After each open
// the store holds the model's acknowledged commits, and after a crash the
// one commit in flight is there whole or not at all.
TEST(Lsm2Life, ModelRoundTripsAndCrashes)
{
	const u64 seed = test_seed("Lsm2Life.ModelRoundTripsAndCrashes");
	constexpr u64 kSpace = 1 << 15;
	in_process([&](ruk_process *p) {
		std::mt19937_64 rng(seed);
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		lsm2_model model(kSpace);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		// Levels under everything the journal will hold.
		for (u32 d : {0u, 4u}) {
			const std::vector<test_extent> exts = random_extents(rng, kSpace, 300, false);
			lsm2_level_builder b(4096, false);
			const u64 root = b.add_tree(exts, kXdata[d]);
			env.put_level(d, 1, 2, b.image(), root);
			model.add_level(u8(d), exts);
		}
		u32 crashes = 0;
		for (int round = 0; round < 12; round++) {
			SCOPED_TRACE(testing::Message() << "round " << round);
			const bool rw = round % 3 != 1;
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(rw ? EXT_LSM2_MODE_RW : EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
			// What was never committed is gone.
			model.drop_uncommitted();
			check_store(s, model, "opened");
			if (!rw)
				continue;
			const int commits = 1 + int(rng() % 4);
			for (int c = 0; c < commits; c++) {
				for (int i = 0, n = int(rng() % 60); i < n; i++) {
					const u8 d = u8(rng() % EXT_LSM2_DOMAINS);
					const test_extent e = random_extent(rng, kSpace);
					s.add(d, e);
					model.add(d, e);
				}
				model.commit(s.commit());
			}
			ASSERT_TRUE(s.wait_acks(size_t(commits)));
			for (const lsm2_commit_ack &a : s.acks) {
				EXPECT_EQ(a.error, 0u);
				model.ack(a.id);
			}
			for (int i = 0; i < 20; i++) {
				const u8 d = u8(rng() % EXT_LSM2_DOMAINS);
				const test_extent e = random_extent(rng, kSpace);
				s.add(d, e);
				model.add(d, e);
			}
			check_store(s, model, "before the end of the round");
			// The last round crashes if no round did yet (1 seed in 256).
			const bool last_chance = round == 11 && crashes == 0;
			if (rng() % 2 && !last_chance) {
				ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
				continue;
			}
			// A crash while one more commit is being written: it is then
			// durable whole or not at all, and the store fails.
			const u64 last = s.commit();
			model.commit(last);
			mem_file_mgr_crash(env.mem, rng());
			crashes++;
			ASSERT_TRUE(s.wait_acks(size_t(commits) + 1));
			ASSERT_TRUE(s.wait_status({EXT_LSM2_FAILED, EXT_LSM2_OPEN}));
			if (s.lsm.status == EXT_LSM2_OPEN) {
				EXPECT_NE(s.close(), u32(EXT_LSM2_CLOSED));
			}
			ASSERT_TRUE(s.fini());
			lsm2_model with = model;
			with.ack(last);
			lsm2_test_store r(env, dp);
			ASSERT_EQ(r.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
			const bool without_last = store_equals(r, model.acked);
			const bool with_last = store_equals(r, with.acked);
			EXPECT_TRUE(without_last || with_last) << "a commit replayed in part";
			if (with_last)
				model = with;
			model.committed = model.acked;
			model.drop_uncommitted();
		}
		EXPECT_GT(crashes, 0u) << "seed without a crash round";
	});
}

// ---- reopen ----

u64 count_ops(const mem_file_mgr *m, size_t from, mem_file_kind kind, const std::string &file)
{
	const auto &log = mem_file_mgr_log(m);
	u64 n = 0;
	for (size_t i = from; i < log.size(); i++)
		if (log[i].kind == kind && log[i].file == file)
			n++;
	return n;
}

TEST(Lsm2Life, ReopenBothWays)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		const std::string sb = lsm2_test_env::name_of(lsm2_file_id_super());
		const std::string j1 = lsm2_test_env::journal_name(1);
		lsm2_model model;
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			s.add(2, {10, 10, 1});
			model.add(2, {10, 10, 1});
			model.commit(s.commit());
			ASSERT_TRUE(s.wait_acks(1));
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		lsm2_test_store s(env, dp);
		size_t mark = mem_file_mgr_log(env.mem).size();
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		// Read-only: the journal and the superblock file are closed already.
		EXPECT_EQ(s.lsm.sb_file, nullptr);
		EXPECT_EQ(journal_get_file(s.lsm.jcurr), nullptr);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_CLOSE, sb), 1u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_CLOSE, j1), 1u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_WRITE, sb), 0u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_WRITE, j1), 0u);

		mark = mem_file_mgr_log(env.mem).size();
		ASSERT_EQ(s.reopen(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		EXPECT_EQ(s.lsm.mode, u32(EXT_LSM2_MODE_RW));
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_OPEN, sb), 1u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_WRITE, sb), 1u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_FSYNC, sb), 1u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_OPEN, j1), 1u);
		EXPECT_NE(s.lsm.sb_file, nullptr);
		EXPECT_NE(journal_get_file(s.lsm.jcurr), nullptr);
		// Commits go on in the reopened journal.
		s.add(0, {100, 5, 2});
		model.add(0, {100, 5, 2});
		model.commit(s.commit());
		ASSERT_TRUE(s.wait_acks(1));
		EXPECT_EQ(s.acks[0].error, 0u);
		check_store(s, model, "read-write again");

		mark = mem_file_mgr_log(env.mem).size();
		ASSERT_EQ(s.reopen(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		EXPECT_EQ(s.lsm.mode, u32(EXT_LSM2_MODE_RO));
		EXPECT_EQ(s.lsm.sb_file, nullptr);
		EXPECT_EQ(journal_get_file(s.lsm.jcurr), nullptr);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_CLOSE, sb), 1u);
		EXPECT_EQ(count_ops(env.mem, mark, MEM_OP_CLOSE, j1), 1u);
		check_store(s, model, "read-only again");
		const std::vector<u32> want = {EXT_LSM2_OPENING, EXT_LSM2_OPEN, EXT_LSM2_REOPENING,
					       EXT_LSM2_OPEN,	 EXT_LSM2_REOPENING, EXT_LSM2_OPEN};
		EXPECT_EQ(s.statuses, want);
		ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		ASSERT_TRUE(s.fini());

		lsm2_test_store r(env, dp);
		ASSERT_EQ(r.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		model.drop_uncommitted();
		check_store(r, model, "opened again");
	});
}

// ---- stale files ----

TEST(Lsm2Life, StaleFileRemoval)
{
	in_process([](ruk_process *p) {
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		// A store whose journal is generation 2 (no snapshot), with level
		// files of generation 3 at level 0 of domains 0 and 5, and what
		// merges interrupted at any point leave around them.
		Files prepared;
		{
			lsm2_test_env env(p);
			{
				lsm2_test_store s(env, dp);
				ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
				ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
			}
			env.write_file(lsm2_test_env::journal_name(2), env.read_file(lsm2_test_env::journal_name(1)));
			env.patch_superblock([](ext_lsm2_sb &sb) { sb.journal_gen = 2; });
			for (u32 d : {0u, 5u}) {
				lsm2_level_builder b(4096, false);
				const u64 root = b.add_tree({{0, 10, 1}}, kXdata[d]);
				env.put_level(d, 0, 3, b.image(), root);
			}
			prepared = files_of(env);
		}
		const Bytes junk(4096, 0x77);
		const std::vector<std::string> stale = {
			lsm2_test_env::journal_name(1),	     lsm2_test_env::level_name(0, 0, 2),
			lsm2_test_env::level_name(0, 0, 4),  lsm2_test_env::level_name(0, 1, 1),
			lsm2_test_env::level_name(5, 0, 2),  lsm2_test_env::level_name(5, 0, 4),
			lsm2_test_env::level_name(3, 0, 1),  lsm2_test_env::level_name(5, 1, 1),
		};
		const std::vector<std::string> kept = {
			lsm2_test_env::journal_name(3),	    lsm2_test_env::level_name(0, 0, 5),
			lsm2_test_env::level_name(0, 1, 2), lsm2_test_env::level_name(0, 2, 1),
			lsm2_test_env::level_name(3, 1, 1),
		};
		std::vector<std::string> want;
		for (const auto &[n, b] : prepared)
			if (std::find(stale.begin(), stale.end(), n) == stale.end())
				want.push_back(n);
		want.insert(want.end(), kept.begin(), kept.end());
		std::sort(want.begin(), want.end());
		// Once cleanly, then with each removal failed in turn.
		std::vector<u64> removes;
		for (size_t k = 0; k <= removes.size(); k++) {
			SCOPED_TRACE(testing::Message() << "failed removal " << k);
			lsm2_test_env env(p);
			put_files(env, prepared);
			for (const std::string &n : stale)
				env.write_file(n, junk);
			for (const std::string &n : kept)
				env.write_file(n, junk);
			const u64 base = mem_file_mgr_op_count(env.mem);
			if (k > 0)
				mem_file_mgr_fail_op(env.mem, removes[k - 1], EIO);
			{
				lsm2_test_store s(env, dp);
				ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			}
			if (k == 0) {
				for (const mem_file_log_entry &e : mem_file_mgr_log(env.mem))
					if (e.number > base && e.kind == MEM_OP_REMOVE && e.result == 0)
						removes.push_back(e.number);
				EXPECT_EQ(removes.size(), stale.size());
				EXPECT_EQ(env.names(), want);
				continue;
			}
			std::vector<std::string> left = want;
			left.push_back(mem_file_mgr_log(env.mem)[removes[k - 1] - 1].file);
			std::sort(left.begin(), left.end());
			EXPECT_EQ(env.names(), left);
		}
	});
}

// ---- failure injection ----

// A store with a snapshot journal (generation 1) under the current one
// (generation 2), and level files in domains 0 and 4.
Files prepared_store(ruk_process *p, const ext_lsm2_data_params &dp)
{
	lsm2_test_env env(p);
	{
		lsm2_test_store s(env, dp);
		EXPECT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		for (u8 d = 0; d < EXT_LSM2_DOMAINS; d++)
			s.add(d, {u64(d) * 100, 50, u8(d + 1)});
		s.commit();
		EXPECT_TRUE(s.wait_acks(1));
		EXPECT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
	}
	env.write_file(lsm2_test_env::journal_name(2), env.read_file(lsm2_test_env::journal_name(1)));
	env.patch_superblock([](ext_lsm2_sb &sb) {
		sb.journal_gen = 2;
		sb.snapshot_gen = 1;
	});
	for (u32 d : {0u, 4u}) {
		lsm2_level_builder b(4096, false);
		const u64 root = b.add_tree(spaced_extents(300), kXdata[d]);
		env.put_level(d, d == 0 ? 0 : 1, 3, b.image(), root);
	}
	return files_of(env);
}

struct injection {
	const char *name;
	bool prepared; // on the prepared store, else on nothing
	// Runs the operation under test after `arm`, which sets the failure;
	// returns the status it ended in.
	std::function<u32(lsm2_test_store &, const std::function<void()> &arm)> run;
};

// Each manager operation of each life-cycle operation is failed in turn
// with EIO. The store fails, unless the operation was a removal; fini then
// ends in finished with every file closed and nothing left allocated.
TEST(Lsm2Life, FailureInjection)
{
	const injection cases[] = {
		{"create", false,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 arm();
			 return s.create();
		 }},
		{"open read-only", true,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 arm();
			 return s.open(EXT_LSM2_MODE_RO);
		 }},
		{"open read-write", true,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 arm();
			 return s.open(EXT_LSM2_MODE_RW);
		 }},
		{"reopen read-write", true,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 EXPECT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
			 arm();
			 return s.reopen(EXT_LSM2_MODE_RW);
		 }},
		{"reopen read-only", true,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			 arm();
			 return s.reopen(EXT_LSM2_MODE_RO);
		 }},
		{"save", true,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			 s.add(5, {1, 1, 1});
			 s.commit();
			 EXPECT_TRUE(s.wait_acks(1));
			 arm();
			 return s.save();
		 }},
		{"close", true,
		 [](lsm2_test_store &s, const std::function<void()> &arm) {
			 EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			 s.add(1, {1, 1, 1});
			 s.commit();
			 EXPECT_TRUE(s.wait_acks(1));
			 arm();
			 return s.close();
		 }},
	};
	in_process([&](ruk_process *p) {
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		const Files prepared = prepared_store(p, dp);
		const s64 live_before = lsm2_live_blocks();
		for (const injection &c : cases) {
			// The operations of a clean run, then each of them failed.
			u64 ops = 0;
			for (u64 k = 0; k <= ops; k++) {
				SCOPED_TRACE(testing::Message() << c.name << ", operation " << k << " of " << ops);
				lsm2_test_env env(p);
				if (c.prepared)
					put_files(env, prepared);
				u64 base = 0;
				auto arm = [&] {
					base = mem_file_mgr_op_count(env.mem);
					if (k)
						mem_file_mgr_fail_op(env.mem, base + k, EIO);
				};
				{
					lsm2_test_store s(env, dp);
					const u32 st = c.run(s, arm);
					if (k == 0) {
						ASSERT_EQ(st, u32(strcmp(c.name, "close") ? EXT_LSM2_OPEN : EXT_LSM2_CLOSED));
						ops = mem_file_mgr_op_count(env.mem) - base;
					} else {
						const auto &log = mem_file_mgr_log(env.mem);
						ASSERT_GE(log.size(), base + k);
						if (log[base + k - 1].kind == MEM_OP_REMOVE)
							EXPECT_EQ(st, u32(EXT_LSM2_OPEN));
						else
							EXPECT_EQ(st, u32(EXT_LSM2_FAILED));
					}
					if (s.lsm.status == EXT_LSM2_OPEN) {
						ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
					}
					ASSERT_TRUE(s.fini());
				}
				const lsm2_open_close oc = lsm2_count_open_close(env.mem);
				EXPECT_EQ(oc.closed, oc.opened);
				EXPECT_EQ(lsm2_live_blocks(), live_before);
			}
			EXPECT_GT(ops, 0u);
		}
	});
}

// ---- commits in flight and errors ----

TEST(Lsm2Life, CommitsInFlight)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		{
			// A close waits for the commit in flight.
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			s.add(0, {0, 10, 1});
			s.commit();
			ASSERT_EQ(s.lsm.writes_in_flight, 1u);
			log_capture log(7);
			ext_lsm2_close(&s.lsm);
			EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_CLOSING));
			EXPECT_TRUE(log.has("ext_lsm2_close: 0x")) << log.text();
			EXPECT_TRUE(log.has(" postponed due to 1 writes still in progress")) << log.text();
			ASSERT_TRUE(s.wait_status({EXT_LSM2_CLOSED}));
			ASSERT_EQ(s.acks.size(), 1u);
			EXPECT_EQ(s.acks[0].error, 0u);
			ASSERT_TRUE(s.fini());
		}
		{
			// A fini of a failed store waits for it too, then finishes.
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			s.add(1, {0, 10, 1});
			s.commit();
			ext_lsm2_set_error(&s.lsm, RUK_ERR_IO);
			ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_FAILED));
			log_capture log(7);
			ext_lsm2_fini(&s.lsm);
			EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_FINISHING));
			EXPECT_TRUE(log.has("ext_lsm2_fini: 0x")) << log.text();
			EXPECT_TRUE(log.has(" postponed due to 1 writes still in progress")) << log.text();
			ASSERT_TRUE(s.wait_status({EXT_LSM2_FINISHED}));
			ASSERT_EQ(s.acks.size(), 1u);
			EXPECT_EQ(s.acks[0].error, u32(RUK_ERR_IO)) << "reported with the store's error";
		}
		{
			// A failed write fails the commit queued behind it too, and
			// fini does not wait for it forever.
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			mem_file_mgr_fail_op(env.mem, mem_file_mgr_op_count(env.mem) + 1, EIO);
			for (u8 d = 0; d < 3; d++) {
				s.add(d, {0, 10, 1});
				s.commit();
			}
			EXPECT_EQ(s.lsm.writes_in_flight, 3u);
			ASSERT_TRUE(s.wait_acks(3));
			for (const lsm2_commit_ack &a : s.acks)
				EXPECT_EQ(a.error, u32(RUK_ERR_IO));
			EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_FAILED));
			EXPECT_EQ(s.lsm.writes_in_flight, 0u);
			ASSERT_TRUE(s.fini());
		}
		EXPECT_EQ(lsm2_count_open_close(env.mem).closed, lsm2_count_open_close(env.mem).opened);
	});
}

TEST(Lsm2Life, Errors)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			log_capture log(7);
			ext_lsm2_set_error(&s.lsm, RUK_ERR_IO);
			EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_FAILED));
			ext_lsm2_set_error(&s.lsm, RUK_ERR_BADDATA);
			EXPECT_EQ(s.lsm.error, u32(RUK_ERR_IO));
			EXPECT_TRUE(log.has("err 6 (I/O error) is already set")) << log.text();
			EXPECT_TRUE(log.has(" open -> failed")) << log.text();
			ASSERT_TRUE(s.fini());
		}
		struct row {
			const char *name;
			std::function<void(lsm2_test_store &)> setup;
			const char *trace;
		};
		const ext_lsm2_data_params four = lsm2_test_data_params(kXdata, 4);
		const row rows[] = {
			{"no data parameters for the stored version", [](lsm2_test_store &s) { s.answer = nullptr; },
			 " v.1.0 is not supported"},
			// A client counting another number of levels than the store
			// would merge into or read from levels the store does not count.
			{"another number of levels", [&four](lsm2_test_store &s) { s.answer = &four; },
			 " v.1.0 is not supported"},
			{"incompatible stored features",
			 [&env](lsm2_test_store &s) {
				 env.patch_superblock([](ext_lsm2_sb &sb) { sb.features = 0x200000001ull; });
				 s.lsm.params.features = 0x100000003ull;
			 },
			 " incompatible features - client supports #100000003"},
		};
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			lsm2_test_store s(env, dp);
			r.setup(s);
			log_capture log(1);
			EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_FAILED));
			EXPECT_EQ(s.lsm.error, u32(RUK_ERR_NOTSUP));
			EXPECT_TRUE(log.has(r.trace)) << log.text();
			EXPECT_TRUE(s.fini());
		}
		EXPECT_EQ(lsm2_count_open_close(env.mem).closed, lsm2_count_open_close(env.mem).opened);
	});
}

// ---- decisions on the life cycle ----

// The generation words become 1 when a store opens, but a save or reopen
// does not take back what a merge raised them to.
TEST(Lsm2Life, GenerationWordsSurviveSavesAndReopens)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		lsm2_test_store s(env, lsm2_test_data_params(kXdata));
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		for (ext_lsm2_domain &d : s.lsm.domains) {
			EXPECT_EQ(d.all.generation, 1u);
			EXPECT_EQ(d.committed.generation, 1u);
			d.all.generation = d.committed.generation = 7;
		}
		ASSERT_EQ(s.save(), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(s.reopen(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(s.reopen(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		for (const ext_lsm2_domain &d : s.lsm.domains) {
			EXPECT_EQ(d.all.generation, 7u);
			EXPECT_EQ(d.committed.generation, 7u);
		}
	});
}

// A read-only reopen right after a commit large enough to be compressed in
// a file job: the journal's close waits for it.
TEST(Lsm2Life, ReopenReadOnlyWithACompressedCommitInFlight)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		lsm2_model model;
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			for (u64 i = 0; i < 300; i++) {
				s.add(0, {i * 20, 10, u8(1 + i % 200)});
				model.add(0, {i * 20, 10, u8(1 + i % 200)});
			}
			model.commit(s.commit());
			ASSERT_GT(s.lsm.journaled_bytes, 4095u);
			ext_lsm2_reopen(&s.lsm, EXT_LSM2_MODE_RO);
			ASSERT_TRUE(s.wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED}));
			ASSERT_TRUE(s.wait_acks(1));
			EXPECT_EQ(s.acks[0].error, 0u);
			EXPECT_EQ(s.statuses.back(), u32(EXT_LSM2_OPEN));
			EXPECT_EQ(s.lsm.mode, u32(EXT_LSM2_MODE_RO));
		}
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		check_store(s, model, "replayed");
	});
}

std::set<std::string> open_descriptors()
{
	std::set<std::string> fds;
	for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
		std::error_code ec;
		fds.insert(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
	}
	return fds;
}

// On real files, a store whose journal replay fails, with level files open,
// leaves no descriptor behind once finished.
TEST(Lsm2Life, FailedOpenLeavesNoDescriptor)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p, lsm2_backend::local);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			for (int c = 0; c < 4; c++) {
				for (u64 i = 0; i < 40; i++)
					s.add(u8(c), {i * 20, 10, u8(1 + i)});
				s.commit();
				ASSERT_TRUE(s.wait_acks(size_t(c) + 1));
			}
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		for (u32 d : {0u, 1u}) {
			lsm2_level_builder b(4096, false);
			const u64 root = b.add_tree(spaced_extents(100), kXdata[d]);
			env.put_level(d, 0, 1, b.image(), root);
		}
		// A damaged sector inside the log, with transactions after it.
		const std::string jn = lsm2_test_env::journal_name(1);
		Bytes j = env.read_file(jn);
		ASSERT_GT(j.size(), 8192u);
		j[4096 + 700] ^= 0x10;
		env.write_file(jn, j);
		const std::set<std::string> before = open_descriptors();
		{
			lsm2_test_store s(env, dp);
			EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_FAILED));
			EXPECT_NE(s.lsm.error, 0u);
			EXPECT_NE(s.lsm.domains[0].files[0], nullptr) << "level files are opened after the replay";
			EXPECT_NE(s.lsm.domains[1].files[0], nullptr);
			EXPECT_NE(open_descriptors(), before);
			ASSERT_TRUE(s.fini());
		}
		EXPECT_EQ(open_descriptors(), before);
	});
}

// A block size no reader accepts is refused when the store is set up.
TEST(Lsm2Life, BlockSizes)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	struct row {
		u32 size;
		u8 flags;
		bool ok;
	};
	const row rows[] = {
		{4096, 0, true},	 {65536, EXT_LSM2_DP_COMPRESS, true}, {1 << 20, 0, true},
		{12288, 0, false},	 {2 << 20, 0, false},		      {131072, EXT_LSM2_DP_COMPRESS, false},
		{2048, 0, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.size << " flags " << int(r.flags));
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata, 3, r.size, r.flags);
		if (r.ok)
			lsm2_validate_data_params(&dp);
		else
			EXPECT_DEATH(lsm2_validate_data_params(&dp), "ext_lsm2");
	}
	// A block must hold 16 records of the largest xdata.
	EXPECT_DEATH(
		{
			const ext_lsm2_data_params dp = lsm2_test_data_params({16, 8, 1, 24, 16, 260}, 3, 4096);
			lsm2_validate_data_params(&dp);
		},
		"ext_lsm2");
}

// Under a shared level file only its domains take extents.
TEST(Lsm2Life, SharedLevelFileDomains)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	ext_lsm2_data_params shared = lsm2_test_data_params(kXdata, 3, 4096, EXT_LSM2_DP_SHARED_LEVEL);
	shared.shared_domains = 0;
	EXPECT_DEATH(lsm2_validate_data_params(&shared), "ext_lsm2");
	shared.shared_domains = 7;
	EXPECT_DEATH(lsm2_validate_data_params(&shared), "ext_lsm2");
	shared.shared_domains = 3;
	lsm2_validate_data_params(&shared);
	EXPECT_DEATH(in_process([&](ruk_process *p) {
			     lsm2_test_env env(p);
			     lsm2_test_store s(env, shared);
			     s.create();
			     s.add(3, {0, 1, 1});
		     }),
		     "ext_lsm2_add");
	in_process([&](ruk_process *p) {
		lsm2_test_env env(p);
		{
			lsm2_test_store s(env, lsm2_test_data_params(kXdata));
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			s.add(1, {0, 5, 1});
			s.add(4, {0, 5, 2});
			s.commit();
			ASSERT_TRUE(s.wait_acks(1));
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		lsm2_test_store s(env, shared);
		log_capture log(0);
		EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_FAILED));
		EXPECT_EQ(s.lsm.error, u32(RUK_ERR_NOTSUP));
		EXPECT_TRUE(log.has("domain 4 is not in the shared level file")) << log.text();
	});
}

// A level file's blocks leave the cache when the store closes: a new file
// of the same name, read through the same cache, is read afresh.
TEST(Lsm2Life, ClosedLevelFilesLeaveTheCache)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		for (u8 value : {1, 2}) {
			SCOPED_TRACE(int(value));
			std::vector<test_extent> exts = spaced_extents(400);
			byte_model want(1 << 16);
			for (test_extent &e : exts) {
				e.value = u8(e.value + value * 7);
				want.apply(e);
			}
			lsm2_level_builder b(4096, false);
			const u64 root = b.add_tree(exts, kXdata[0]);
			env.put_level(0, 0, 1, b.image(), root);
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
			EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[0].all, want, kXdata[0]), "");
			EXPECT_GT(env.cache.taken, 0u);
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
			ASSERT_TRUE(s.fini());
		}
	});
}

} // namespace
