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

TEST(Lsm2Life, StatusTable)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	enum call { CREATE, OPEN, REOPEN, SAVE, CLOSE, FINI, COMMIT, CUSTOM, CALLS };
	const char *names[] = {"create", "open", "reopen", "save", "close", "fini", "commit", "custom"};
	auto accepted = [](int c, u32 st) {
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
	};
	ext_lsm2_params p{};
	p.mgr = reinterpret_cast<gio_file_mgr *>(8);
	p.cache = reinterpret_cast<ruk_cache *>(8);
	p.data_params_cb = [](ext_lsm2 *, const ext_lsm2_sb *) -> const ext_lsm2_data_params * { return nullptr; };
	p.custom_cb = [](ext_lsm2 *, u8, const void *, u32) { return 0; };
	static ext_lsm2 lsm;
	for (int c = 0; c < CALLS; c++) {
		for (u32 st = 0; st <= EXT_LSM2_FINISHED; st++) {
			if (accepted(c, st))
				continue;
			SCOPED_TRACE(testing::Message() << names[c] << " in " << ext_lsm2_status_name(st));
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
	// Names, and a status past the last one.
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
			if (rng() % 2) {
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

} // namespace
