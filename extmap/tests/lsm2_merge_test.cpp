// LSM2 merges: after any merge, and after a reopen, every domain answers
// exactly what the model holds; merges replace the files they consume and
// name new ones in one superblock write; commits and lookups go on during a
// merge; and a failed merge leaves the store failed with nothing lost.
#include <gtest/gtest.h>
#include <string.h>

#include <errno.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "lsm2_test_env.h"
#include "ruk/co.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk_async_co.h"
#include "test_process.h"

namespace {

using ruk_test::in_process;

const std::vector<u32> kXdata = {16, 8, 1, 24, 16, 40};
constexpr u64 kSpace = 1 << 16;

test_extent random_extent(std::mt19937_64 &rng, u64 space = kSpace)
{
	const u64 len = 1 + rng() % 300;
	return {rng() % (space - len), len, u8(1 + rng() % 255)};
}

// Adds n random extents to each listed domain, in the store and the model.
void add_random(lsm2_test_store &s, lsm2_model &m, std::mt19937_64 &rng, u32 n, std::vector<u8> domains)
{
	for (u8 d : domains)
		for (u32 i = 0; i < n; i++) {
			const test_extent e = random_extent(rng);
			s.add(d, e);
			m.add(d, e);
		}
}

// Commits, waits for the acknowledgement and marks it in the model.
void commit_acked(lsm2_test_store &s, lsm2_model &m)
{
	const size_t before = s.acks.size();
	const u64 id = s.commit();
	m.commit(id);
	ASSERT_TRUE(s.wait_acks(before + 1));
	ASSERT_EQ(s.acks.back().error, 0u);
	m.ack(id);
}

void check_store(lsm2_test_store &s, const lsm2_model &m, const char *when)
{
	SCOPED_TRACE(when);
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		SCOPED_TRACE(testing::Message() << "domain " << d);
		EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].all, m.all[d], s.dp.domains[d].xdata_size), "");
		EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].committed, m.committed[d], s.dp.domains[d].xdata_size),
			  "");
	}
}

u32 merge(lsm2_test_store &s, u32 level)
{
	ext_lsm2_merge(&s.lsm, level);
	s.wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
	return s.lsm.status;
}

const ext_lsm2_domain_sb &dsb(lsm2_test_store &s, u32 d)
{
	return *ext_lsm2_sb_domain(&s.lsm.sb, d);
}

// The superblock as stored.
ext_lsm2_sb stored_sb(lsm2_test_env &env)
{
	const std::vector<u8> b = env.read_file("lsm.super");
	ext_lsm2_sb sb{};
	memcpy(&sb, b.data(), std::min(b.size(), sizeof sb));
	lsm2_superblock_clear_ext(&sb);
	return sb;
}

// What a superblock names: the superblock, its journals and its level files
// of non-zero size.
std::vector<std::string> named_files(const ext_lsm2_sb &sb, u32 levels)
{
	std::vector<std::string> v = {"lsm.super", lsm2_test_env::journal_name(sb.journal_gen)};
	if (sb.snapshot_gen)
		v.push_back(lsm2_test_env::journal_name(sb.snapshot_gen));
	ext_lsm2_sb copy = sb;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		for (u32 l = 0; l < levels; l++) {
			const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&copy, d);
			if (ds->size[l])
				v.push_back(lsm2_test_env::level_name(d, l, ds->generation[l]));
		}
	std::sort(v.begin(), v.end());
	return v;
}


// Hooks a test sets for the store it drives.
struct hooks {
	std::function<void()> on_snapshot; // from the merge's snapshot callback
	bool fail_level_create = false;	   // the next level file creation fails with EIO
	mem_file_mgr *mem = nullptr;
	gio_file_op *(*real_op_alloc)(gio_file_mgr *, const void *) = nullptr;
};
hooks g_hooks;

void hooked_snapshot(ext_lsm2 *)
{
	if (g_hooks.on_snapshot)
		g_hooks.on_snapshot();
}

// A request for a level file, armed to fail its operation (the next one
// the manager counts).
gio_file_op *hooked_op_alloc(gio_file_mgr *mgr, const void *name)
{
	gio_file_op *op = g_hooks.real_op_alloc(mgr, name);
	if (g_hooks.fail_level_create && name && static_cast<const lsm2_file_id *>(name)->type == LSM2_FILE_LEVEL) {
		g_hooks.fail_level_create = false;
		mem_file_mgr_fail_op(g_hooks.mem, mem_file_mgr_op_count(g_hooks.mem) + 1, EIO);
	}
	return op;
}

// Routes the store's requests and snapshot callback through the hooks,
// which start empty.
void install_hooks(lsm2_test_env &env, lsm2_test_store &s)
{
	auto *saved = g_hooks.real_op_alloc;
	g_hooks = {};
	g_hooks.mem = env.mem;
	g_hooks.real_op_alloc = env.mgr.gio.op_alloc == hooked_op_alloc ? saved : env.mgr.gio.op_alloc;
	env.mgr.gio.op_alloc = hooked_op_alloc;
	s.lsm.params.snapshot_cb = hooked_snapshot;
}

// The extents of a level as stored, walked with a B-tree iterator.
std::vector<test_extent> level_extents(lsm2_test_store &s, u32 d, u32 l, std::string *err)
{
	ext_btree_iter it{};
	ext_btree_iter_init(&it, &s.lsm.domains[d].levels[l]);
	ruk_async_co w;
	ruk_async_co_init(&w);
	std::vector<test_extent> v;
	auto wait = [&] { ruk_async_co_wait(&w); };
	if (drive_with(w.waiter, wait, [&] { return it.ops.start(&it.ops, &w.waiter); }) != 0) {
		*err = "start failed";
		return v;
	}
	while (it.ops.state == EXT_SRC_POSITIONED) {
		const ext_extent *e = drive_with(w.waiter, wait, [&] { return it.ops.get(&it.ops, &w.waiter); });
		if (!e) {
			*err = "read failed";
			return v;
		}
		bool ok;
		v.push_back(to_test_extent(e, s.dp.domains[d].xdata_size, &ok));
		it.ops.next(&it.ops);
	}
	return v;
}

// ---- the main paths ----

// Merges into every level in turn, with reopens in between: the answers
// equal the model, the files are exactly those the superblock names, and
// each merge's level records and generations follow the rules.
TEST(Lsm2Merge, LevelsAndReopen)
{
	for (u8 flags : {u8(0), u8(EXT_LSM2_DP_COMPRESS)}) {
		SCOPED_TRACE(testing::Message() << "flags " << int(flags));
		in_process([&](ruk_process *p) {
			std::mt19937_64 rng(flags + 1);
			lsm2_test_env env(p);
			const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata, 3, 4096, flags);
			lsm2_model m(kSpace);
			{
				lsm2_test_store s(env, dp);
				ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
				add_random(s, m, rng, 300, {0, 1, 2, 3, 4, 5});
				commit_acked(s, m);
				{
					log_capture log(7);
					ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
					u64 size = 0;
					for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
						size += dsb(s, d).size[0];
					const std::string line = "level #0 1-th merge, size " + std::to_string(size) +
								 ", mean " + std::to_string(size);
					EXPECT_TRUE(log.has(line)) << line;
					EXPECT_EQ(s.lsm.sb.stats[0].size_sum, size);
				}
				check_store(s, m, "after a merge into level 0");
				EXPECT_EQ(s.lsm.sb.snapshot_gen, 0u);
				EXPECT_EQ(s.lsm.sb.journal_gen, 2u);
				for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
					EXPECT_EQ(dsb(s, d).generation[0], 1u);
					EXPECT_NE(dsb(s, d).root[0], EXT_BTREE_NO_BLK);
					EXPECT_EQ(s.lsm.domains[d].all.generation, 2u);
				}
				EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
				EXPECT_EQ(s.lsm.sb.stats[0].merges, 1u);

				add_random(s, m, rng, 200, {0, 2, 4});
				commit_acked(s, m);
				ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
				check_store(s, m, "after a merge into level 1");
				for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
					SCOPED_TRACE(testing::Message() << "domain " << d);
					// Level 0 emptied: next generation, size 0, no root.
					EXPECT_EQ(dsb(s, d).generation[0], 2u);
					EXPECT_EQ(dsb(s, d).size[0], 0u);
					EXPECT_EQ(dsb(s, d).root[0], EXT_BTREE_NO_BLK);
					EXPECT_EQ(dsb(s, d).generation[1], 1u);
					EXPECT_EQ(s.lsm.domains[d].files[0], nullptr);
				}
				EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
				EXPECT_EQ(s.lsm.sb.stats[0].merges, 0u);
				EXPECT_EQ(s.lsm.sb.stats[1].merges, 1u);

				ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
				add_random(s, m, rng, 100, {1, 3, 5});
				commit_acked(s, m);
				ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
				ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
				ASSERT_EQ(merge(s, 2), u32(EXT_LSM2_OPEN));
				check_store(s, m, "after a merge into the last level");
				add_random(s, m, rng, 50, {0, 5});
				commit_acked(s, m);
				EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
			}
			lsm2_test_store r(env, dp);
			ASSERT_EQ(r.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			m.drop_uncommitted();
			check_store(r, m, "reopened");
			ASSERT_EQ(merge(r, 0), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(merge(r, 1), u32(EXT_LSM2_OPEN));
			check_store(r, m, "merged after the reopen");
			EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
		});
	}
}

// ---- which merges may run together ----

// A merge is refused while the other context works on a neighbouring level
// or has failed; merges two levels apart run together (Concurrency below).
TEST(Lsm2Merge, NeighbourTable)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct row {
		const char *name;
		u32 level;     // the merge asked for
		u32 other;     // the other context's state
		u32 other_lvl; // and level
	};
	const row rows[] = {
		{"1 during 0", 1, LSM2_MERGE_RUNNING, 0}, {"3 during 2", 3, LSM2_MERGE_RUNNING, 2},
		{"1 during 2", 1, LSM2_MERGE_RUNNING, 2}, {"2 during 1", 2, LSM2_MERGE_RUNNING, 1},
		{"0 after a failed 2", 0, LSM2_MERGE_FAILED, 2}, {"3 after a failed 0", 3, LSM2_MERGE_FAILED, 0},
	};
	static ext_lsm2 lsm;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		memset(static_cast<void *>(&lsm), 0, sizeof lsm);
		lsm.status = EXT_LSM2_MERGING;
		lsm.mode = EXT_LSM2_MODE_RW;
		lsm.dp.levels = 4;
		ext_lsm2_merge_ctx *other = get_merge_ctx(&lsm, r.other_lvl);
		other->state = r.other;
		other->level = r.other_lvl;
		EXPECT_DEATH(ext_lsm2_merge(&lsm, r.level), "BUG at ext_lsm2:[0-9]+ in ext_lsm2_merge");
	}
	memset(static_cast<void *>(&lsm), 0, sizeof lsm);
	lsm.status = EXT_LSM2_OPEN;
	lsm.mode = EXT_LSM2_MODE_RW;
	lsm.dp.levels = 3;
	EXPECT_DEATH(ext_lsm2_merge(&lsm, 3), "BUG at ext_lsm2:[0-9]+ in ext_lsm2_merge");
	lsm.mode = EXT_LSM2_MODE_RO;
	EXPECT_DEATH(ext_lsm2_merge(&lsm, 0), "BUG at ext_lsm2:[0-9]+ in ext_lsm2_merge");
}

// Merges into levels 0 and 2 at once: both complete, the status stays
// merging until the second ends, and the answers hold.
TEST(Lsm2Merge, Concurrency)
{
	in_process([](ruk_process *p) {
		std::mt19937_64 rng(11);
		lsm2_test_env env(p);
		lsm2_model m(kSpace);
		lsm2_test_store s(env, lsm2_test_data_params(kXdata, 3));
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		add_random(s, m, rng, 400, {0, 1, 2, 3, 4, 5});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
		add_random(s, m, rng, 400, {0, 1, 2, 3, 4, 5});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		add_random(s, m, rng, 400, {0, 1, 2, 3, 4, 5});
		commit_acked(s, m);
		log_capture log(7);
		const size_t n = s.statuses.size();
		ext_lsm2_merge(&s.lsm, 2);
		ext_lsm2_merge(&s.lsm, 0);
		s.wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
		ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
		EXPECT_EQ(std::vector<u32>(s.statuses.begin() + long(n), s.statuses.end()),
			  (std::vector<u32>{EXT_LSM2_MERGING, EXT_LSM2_OPEN}));
		EXPECT_EQ(log.count("still merging"), 1u);
		check_store(s, m, "after both merges");
		for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
			EXPECT_EQ(dsb(s, d).root[1], EXT_BTREE_NO_BLK);
			EXPECT_NE(dsb(s, d).root[2], EXT_BTREE_NO_BLK);
		}
		EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
	});
}

// ---- level 0 and the snapshot journal ----

// Nothing to merge: the journals still switch, the superblock says no
// snapshot, and the old journal goes.
TEST(Lsm2Merge, LevelZeroWithNothingToMerge)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		lsm2_test_store s(env, lsm2_test_data_params(kXdata));
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		s.add(0, {10, 10, 1}); // in tree 0: not merged
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		const ext_lsm2_sb sb = stored_sb(env);
		EXPECT_EQ(sb.journal_gen, 2u);
		EXPECT_EQ(sb.snapshot_gen, 0u);
		EXPECT_EQ(env.names(), (std::vector<std::string>{"lsm.j.2", "lsm.super"}));
		for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
			EXPECT_EQ(sb.domains_ext[0].root[0], EXT_BTREE_NO_BLK);
	});
}

// A merge that fails after its snapshot switch leaves a snapshot journal;
// after a reopen the next merge into level 0 merges it ("using old
// snapshot") and removes the journal the snapshot generation names.
TEST(Lsm2Merge, OldSnapshot)
{
	in_process([](ruk_process *p) {
		std::mt19937_64 rng(5);
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		lsm2_model m(kSpace);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			install_hooks(env, s);
			add_random(s, m, rng, 200, {0, 3});
			commit_acked(s, m);
			g_hooks.on_snapshot = [] { g_hooks.fail_level_create = true; };
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_FAILED));
			EXPECT_EQ(s.lsm.error, u32(RUK_ERR_IO));
			ASSERT_TRUE(s.fini());
		}
		EXPECT_EQ(stored_sb(env).snapshot_gen, 1u);
		EXPECT_EQ(stored_sb(env).journal_gen, 2u);
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		install_hooks(env, s);
		int snapshots = 0;
		g_hooks.on_snapshot = [&] { snapshots++; };
		check_store(s, m, "reopened with the snapshot");
		log_capture log(7);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		EXPECT_TRUE(log.has("using old snapshot"));
		EXPECT_EQ(snapshots, 1);
		EXPECT_EQ(s.lsm.sb.journal_gen, 2u);
		EXPECT_EQ(s.lsm.sb.snapshot_gen, 0u);
		EXPECT_FALSE(env.exists("lsm.j.1"));
		EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
		check_store(s, m, "merged");
	});
}

// Commits go on during a merge into level 0: one made before the switch is
// merged; one made after it goes into the new journal, whose writes wait
// until the superblock naming it is durable. Lookups during the merge see
// the old levels and afterwards the new ones.
TEST(Lsm2Merge, CommitsAndLookupsDuringAMerge)
{
	in_process([](ruk_process *p) {
		std::mt19937_64 rng(9);
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		lsm2_model m(kSpace);
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		install_hooks(env, s);
		add_random(s, m, rng, 300, {0, 1, 2, 3, 4, 5});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		add_random(s, m, rng, 300, {0, 2, 4});
		commit_acked(s, m);

		u64 mark = 0;
		u64 during = 0;
		g_hooks.on_snapshot = [&] {
			check_store(s, m, "at the switch");
			add_random(s, m, rng, 100, {0, 5});
			during = s.commit();
			m.commit(during);
			mark = mem_file_mgr_op_count(env.mem);
		};
		add_random(s, m, rng, 100, {1, 2});
		const u64 before = s.commit();
		m.commit(before);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		ASSERT_TRUE(s.wait_acks(4));
		for (const lsm2_commit_ack &a : s.acks)
			EXPECT_EQ(a.error, 0u);
		m.ack(before);
		m.ack(during);
		check_store(s, m, "after the merge");
		// In the manager's log: the new journal's writes after the mark come
		// after the first superblock fsync after it.
		u64 sb_fsync = 0, first_write = 0;
		for (const mem_file_log_entry &e : mem_file_mgr_log(env.mem)) {
			if (e.number <= mark)
				continue;
			if (!sb_fsync && e.kind == MEM_OP_FSYNC && e.file == "lsm.super")
				sb_fsync = e.number;
			if (!first_write && e.kind == MEM_OP_WRITE && e.file == "lsm.j.3")
				first_write = e.number;
		}
		ASSERT_NE(first_write, 0u);
		ASSERT_NE(sb_fsync, 0u);
		EXPECT_LT(sb_fsync, first_write) << "a held commit was written before the superblock named its journal";
		// The commit before the switch is in level 0, the one after in tree 1.
		std::string err;
		EXPECT_FALSE(level_extents(s, 1, 0, &err).empty());
		EXPECT_FALSE(rb_empty_root(&s.lsm.domains[5].trees[1].root));
		EXPECT_TRUE(rb_empty_root(&s.lsm.domains[1].trees[1].root));
		ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		ASSERT_TRUE(s.fini());
		lsm2_test_store r(env, dp);
		ASSERT_EQ(r.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		check_store(r, m, "reopened");
	});
}

// A lookup context positioned before a merge into level 1, carried across a
// save and two reopens: its next lookup notices the new levels.
TEST(Lsm2Merge, StaleLookupContextAfterMergeSaveAndReopen)
{
	in_process([](ruk_process *p) {
		std::mt19937_64 rng(13);
		lsm2_test_env env(p);
		lsm2_model m(kSpace);
		lsm2_test_store s(env, lsm2_test_data_params(kXdata));
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		add_random(s, m, rng, 500, {0});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		struct {
			ext_mtree_ctx ctx;
			ext_btree_cursor cursors[EXT_LSM2_MAX_LEVELS];
			ruk_async_co w;
		} c{};
		ruk_async_co_init(&c.w);
		c.ctx.cursors = c.cursors;
		c.ctx.waiter.callback = [](ruk_async *, u32) {};
		ruk_list_init(&c.ctx.waiter.link);
		auto walk = [&](const char *when) {
			SCOPED_TRACE(when);
			// Wait by yielding until the waiter completes.
			auto wait = [&] {
				while (c.ctx.waiter.state == RUK_ASYNC_PENDING)
					ruk_co_schedule();
			};
			EXPECT_EQ(model_walk_mtree_with(&s.lsm.domains[0].committed, &c.ctx, wait, m.committed[0], 0,
							kSpace / 2, kXdata[0]),
				  "");
		};
		walk("before the merge");
		add_random(s, m, rng, 300, {0});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(s.save(), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(s.reopen(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(s.reopen(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		c.ctx.stale = 1;
		walk("after the merge, save and reopens");
	});
}

// ---- shared level files, the last level, combining ----

// The first three domains share domain 0's level files: domains 1 and 2
// record size 0 and domain 0's generation, and only domain 0's files are
// created and removed. With nothing in any of them, the merge leaves empty
// levels without stopping.
TEST(Lsm2Merge, SharedLevelFile)
{
	in_process([](ruk_process *p) {
		std::mt19937_64 rng(17);
		lsm2_test_env env(p);
		ext_lsm2_data_params dp = lsm2_test_data_params(kXdata, 3, 4096, EXT_LSM2_DP_SHARED_LEVEL);
		dp.shared_domains = 3;
		lsm2_model m(kSpace);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
			for (u32 d = 0; d < 3; d++) {
				EXPECT_EQ(dsb(s, d).root[0], EXT_BTREE_NO_BLK);
				EXPECT_EQ(dsb(s, d).size[0], 0u);
				EXPECT_EQ(dsb(s, d).generation[0], 1u);
			}
			add_random(s, m, rng, 300, {0, 1, 2});
			commit_acked(s, m);
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
			for (u32 d = 1; d < 3; d++) {
				EXPECT_EQ(dsb(s, d).size[0], 0u);
				EXPECT_NE(dsb(s, d).root[0], EXT_BTREE_NO_BLK);
				EXPECT_EQ(dsb(s, d).generation[0], dsb(s, 0).generation[0]);
				EXPECT_EQ(s.lsm.domains[d].files[0], s.lsm.domains[0].files[0]);
				EXPECT_EQ(s.lsm.domains[d].borrowed[0], 1u);
			}
			EXPECT_EQ(dsb(s, 0).generation[0], 2u);
			EXPECT_GT(dsb(s, 0).size[0], 0u);
			check_store(s, m, "merged into level 0");
			add_random(s, m, rng, 300, {1});
			commit_acked(s, m);
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
			check_store(s, m, "merged into level 1");
			EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
			for (const std::string &n : env.names())
				EXPECT_TRUE(n.rfind("lsm_1", 0) != 0 && n.rfind("lsm_2", 0) != 0) << n;
		}
		lsm2_test_store r(env, dp);
		ASSERT_EQ(r.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		m.drop_uncommitted();
		check_store(r, m, "reopened");
	});
}

// Per-domain filter state of the last-level test, reached from the static
// callbacks.
struct filter_log {
	std::set<u64> told;	 // offsets the merge-extent callback saw
	std::set<u64> filtered;	 // offsets the filter saw
	u64 stop_at = ~u64(0);	 // the filter stops at the first extent at or above
	int dropped = 0;
};
filter_log g_filter[EXT_LSM2_DOMAINS];

// A merge into the last level offers every extent to the domain's filter;
// those it drops are gone, and the merge-extent callback sees every extent
// until the filter stops. A filter that drops everything leaves an empty
// level.
TEST(Lsm2Merge, LastLevelFilter)
{
	in_process([](ruk_process *p) {
		std::mt19937_64 rng(19);
		lsm2_test_env env(p);
		ext_lsm2_data_params dp = lsm2_test_data_params(kXdata, 2);
		for (u32 d = 0; d < 3; d++) {
			g_filter[d] = {};
			dp.domains[d].merge_ext = [](ext_lsm2 *, u8 dom, const ext_extent *e) {
				g_filter[dom].told.insert(e->offset);
			};
			dp.domains[d].last_level_filter = [](ext_lsm2 *, u8 dom, const ext_extent *e) {
				filter_log &f = g_filter[dom];
				f.filtered.insert(e->offset);
				if (e->offset >= f.stop_at)
					return -1;
				// Domain 2 drops everything, the others every third value.
				if (dom == 2 || e->xdata[0] % 3 == 0) {
					f.dropped++;
					return 1;
				}
				return 0;
			};
		}
		g_filter[1].stop_at = kSpace / 2;
		lsm2_model m(kSpace);
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		add_random(s, m, rng, 300, {0, 1, 2, 3});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		EXPECT_TRUE(g_filter[0].filtered.empty()) << "a filter ran below the last level";
		add_random(s, m, rng, 100, {0, 1, 2});
		commit_acked(s, m);
		ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		for (filter_log &f : g_filter)
			f.told.clear();
		ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
		// The expected content: pieces the filter dropped are holes.
		for (u32 d = 0; d < 3; d++) {
			byte_model want(kSpace);
			for (u64 off = 0; off < kSpace; off++) {
				const int v = m.committed[d].at(off);
				if (v < 0)
					continue;
				const bool kept = d != 2 && (v % 3 != 0 || (d == 1 && off >= g_filter[1].stop_at));
				if (kept)
					want.apply({off, 1, u8(v)});
			}
			m.committed[d] = m.all[d] = want;
		}
		EXPECT_GT(g_filter[0].dropped, 0);
		EXPECT_EQ(g_filter[0].told, g_filter[0].filtered);
		EXPECT_EQ(*g_filter[1].told.rbegin(), *g_filter[1].filtered.rbegin());
		EXPECT_GE(*g_filter[1].told.rbegin(), g_filter[1].stop_at);
		EXPECT_EQ(dsb(s, 2).root[1], EXT_BTREE_NO_BLK);
		EXPECT_EQ(dsb(s, 2).size[1], 0u);
		EXPECT_EQ(dsb(s, 2).generation[1], 1u);
		EXPECT_EQ(dsb(s, 2).generation[0], 3u);
		check_store(s, m, "after the last-level merge");
	});
}

// A client combine callback fuses touching extents of equal payload while
// the merge reads level 0 from the file (block reads that wait).
TEST(Lsm2Merge, CombineOverWaitingReads)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		dp.domains[0].combine = [](ext_lsm2 *, u8, u32 level, const ext_extent *e, ext_extent *buf,
					   int buf_full) {
			const u32 n = sizeof(ext_extent) + kXdata[0];
			if (level != 1)
				return -1;
			if (!buf_full) {
				memcpy(buf, e, n);
				return 1;
			}
			if (buf->offset + buf->length != e->offset || memcmp(buf->xdata, e->xdata, kXdata[0]))
				return 0;
			buf->length += e->length;
			return 1;
		};
		lsm2_model m(kSpace);
		constexpr u32 kRuns = 1500;
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			// Runs of three touching extents of one value.
			for (u32 i = 0; i < 3 * kRuns; i++) {
				const test_extent e = {u64(i) * 10, 10, u8(1 + (i / 3) % 250)};
				s.add(0, e);
				m.add(0, e);
			}
			commit_acked(s, m);
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
			std::string err;
			EXPECT_EQ(level_extents(s, 0, 0, &err).size(), 3u * kRuns);
		}
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		const u64 reads = mem_file_mgr_counters(env.mem).reads;
		ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
		EXPECT_GT(mem_file_mgr_counters(env.mem).reads, reads);
		std::string err;
		const std::vector<test_extent> got = level_extents(s, 0, 1, &err);
		EXPECT_EQ(err, "");
		EXPECT_LT(got.size(), 3u * kRuns);
		EXPECT_GE(got.size(), kRuns);
		check_store(s, m, "combined");
	});
}

// ---- failures ----

// Spaced extents: n of length 10, 20 apart, with one value per round.
void add_spaced(lsm2_test_store &s, lsm2_model &m, u32 n, u8 value, std::vector<u8> domains)
{
	for (u8 d : domains)
		for (u32 i = 0; i < n; i++) {
			const test_extent e = {u64(i) * 20 + value % 7, 10, u8(value + i % 3)};
			s.add(d, e);
			m.add(d, e);
		}
}

// A store with levels 0 and 1 in every domain and acknowledged commits
// above them; then a merge into level 1 with `fault` applied to the n-th
// level-file write the merge makes (0: none). Returns the manager operation
// number of that write (or of the first one without a fault).
u64 merge_with_write_fault(lsm2_test_env &env, lsm2_model &m, u32 n,
			   const std::function<void(u64 op)> &fault)
{
	const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
	lsm2_test_store s(env, dp);
	EXPECT_EQ(s.create(), u32(EXT_LSM2_OPEN));
	add_spaced(s, m, 2000, 1, {0, 1, 2, 3, 4, 5});
	commit_acked(s, m);
	EXPECT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
	EXPECT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
	add_spaced(s, m, 1500, 2, {0, 1, 2, 3, 4, 5});
	commit_acked(s, m);
	EXPECT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
	const u64 mark = mem_file_mgr_op_count(env.mem);
	u64 at = 0;
	if (n) {
		at = mark + n;
		fault(at);
	}
	const u32 status = merge(s, 1);
	if (!n) {
		for (const mem_file_log_entry &e : mem_file_mgr_log(env.mem))
			if (e.number > mark && e.kind == MEM_OP_WRITE && e.file.rfind("lsm_", 0) == 0)
				return e.number - mark;
		ADD_FAILURE() << "the merge wrote no level file";
		return 0;
	}
	EXPECT_EQ(status, u32(EXT_LSM2_FAILED));
	EXPECT_EQ(s.lsm.error, u32(RUK_ERR_IO));
	EXPECT_EQ(get_merge_ctx(&s.lsm, 1)->state, u32(LSM2_MERGE_FAILED));
	EXPECT_TRUE(s.fini());
	// Fini closed every file it opened or created, and left nothing of
	// them in the cache.
	const lsm2_open_close oc = lsm2_count_open_close(env.mem);
	EXPECT_EQ(oc.closed, oc.opened);
	EXPECT_EQ(env.cache.buffers, 0u);
	EXPECT_EQ(env.cache.locked, 0u);
	return at;
}

// A buffer write that fails, or moves fewer bytes than the buffer holds,
// fails the merge with 6; the store ends failed, fini closes and drops the
// new files, and the next open finds the old levels and every acknowledged
// extent.
TEST(Lsm2Merge, FailedBufferWrite)
{
	struct row {
		const char *name;
		bool short_write;
	};
	for (const row &r : {row{"EIO", false}, row{"short", true}}) {
		SCOPED_TRACE(r.name);
		in_process([&](ruk_process *p) {
			u64 n;
			{
				lsm2_test_env dry(p);
				lsm2_model m(kSpace);
				n = merge_with_write_fault(dry, m, 0, nullptr);
			}
			ASSERT_NE(n, 0u);
			lsm2_test_env env(p);
			lsm2_model m(kSpace);
			merge_with_write_fault(env, m, u32(n), [&](u64 op) {
				if (r.short_write)
					mem_file_mgr_short_op(env.mem, op, 4096);
				else
					mem_file_mgr_fail_op(env.mem, op, EIO);
			});
			const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
			for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
				EXPECT_NE(dsb(s, d).root[0], EXT_BTREE_NO_BLK);
				EXPECT_EQ(dsb(s, d).generation[1], 1u);
			}
			m.drop_uncommitted();
			check_store(s, m, "reopened");
			ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
			check_store(s, m, "merged again");
			EXPECT_EQ(env.names(), named_files(stored_sb(env), 3));
		});
	}
}

// ---- a save and a merge that overlap ----

struct held_fsync {
	void (*real)(gio_io_op *) = nullptr;
	gio_io_op *op = nullptr;
	bool hold = false;
};
held_fsync g_held;

void hold_fsync(gio_io_op *op)
{
	if (g_held.hold && !g_held.op) {
		g_held.op = op;
		return;
	}
	g_held.real(op);
}

void release_fsync()
{
	g_held.hold = false;
	if (gio_io_op *op = std::exchange(g_held.op, nullptr))
		g_held.real(op);
}

// A save followed by a merge in the same job: whichever ends first, the
// status ends open through the other, nothing stops, the superblock on disk
// is the merged one and the answers hold.
TEST(Lsm2Merge, SaveAndMergeOverlap)
{
	for (bool save_first : {true, false}) {
		SCOPED_TRACE(save_first ? "the save ends first" : "the merge ends first");
		in_process([&](ruk_process *p) {
			std::mt19937_64 rng(23);
			lsm2_test_env env(p);
			lsm2_model m(kSpace);
			lsm2_test_store s(env, lsm2_test_data_params(kXdata));
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			install_hooks(env, s);
			add_random(s, m, rng, 300, {0, 1, 2, 3, 4, 5});
			commit_acked(s, m);
			// The save's fsync is held until the snapshot switch (the merge
			// is still building) or until the merge has ended.
			g_held = {};
			g_held.real = s.lsm.sb_file->fsync;
			g_held.hold = true;
			s.lsm.sb_file->fsync = hold_fsync;
			if (save_first)
				g_hooks.on_snapshot = [] { release_fsync(); };
			const size_t n = s.statuses.size();
			ext_lsm2_save_super_block(&s.lsm);
			ext_lsm2_merge(&s.lsm, 0);
			if (!save_first) {
				s.wait_until([&] { return s.lsm.status != EXT_LSM2_MERGING; });
				EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_SAVING));
				EXPECT_NE(g_held.op, nullptr);
				release_fsync();
			}
			s.wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
			s.lsm.sb_file->fsync = g_held.real;
			const std::vector<u32> want =
				save_first ? std::vector<u32>{EXT_LSM2_SAVING, EXT_LSM2_MERGING, EXT_LSM2_OPEN}
					   : std::vector<u32>{EXT_LSM2_SAVING, EXT_LSM2_MERGING, EXT_LSM2_SAVING,
							      EXT_LSM2_OPEN};
			EXPECT_EQ(std::vector<u32>(s.statuses.begin() + long(n), s.statuses.end()), want);
			EXPECT_EQ(s.lsm.save_running, 0u);
			const ext_lsm2_sb sb = stored_sb(env);
			EXPECT_EQ(sb.journal_gen, 2u);
			EXPECT_EQ(sb.snapshot_gen, 0u);
			for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
				EXPECT_EQ(memcmp(ext_lsm2_sb_domain(const_cast<ext_lsm2_sb *>(&sb), d),
						 ext_lsm2_sb_domain(&s.lsm.sb, d), sizeof(ext_lsm2_domain_sb)),
					  0)
					<< "domain " << d;
			check_store(s, m, "after both");
		});
	}
}

// ---- the random check program's cache ----

// With the block cache the random check program uses, merges of levels
// with more than 16 leaves in each of the six domains complete, also when
// the levels are read from the files.
TEST(Lsm2Merge, SmallCacheManyLeaves)
{
	in_process([](ruk_process *p) {
		const ruk_cache_params cp = {.blocks = 2048,
					     .block_limit = 65536,
					     .buffer_limit = 65536,
					     .cold_block_limit = 0,
					     .cold_buffer_limit = 0,
					     .readahead = 8192,
					     .large_readahead = 131072};
		lsm2_test_env env(p, lsm2_backend::mem, cp);
		const ext_lsm2_data_params dp = lsm2_test_data_params(kXdata);
		lsm2_model m(kSpace);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			add_spaced(s, m, 3000, 1, {0, 1, 2, 3, 4, 5});
			commit_acked(s, m);
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
			std::string err;
			for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
				const size_t per_leaf = (4096 - 64) / ext_btree_rec_size(1, kXdata[d]);
				EXPECT_GT(level_extents(s, d, 0, &err).size(), 16 * per_leaf) << "domain " << d;
			}
			add_spaced(s, m, 3000, 2, {0, 1, 2, 3, 4, 5});
			commit_acked(s, m);
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
			check_store(s, m, "merged");
			add_spaced(s, m, 3000, 3, {0, 1, 2, 3, 4, 5});
			commit_acked(s, m);
			ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
		}
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(merge(s, 1), u32(EXT_LSM2_OPEN));
		ASSERT_EQ(merge(s, 2), u32(EXT_LSM2_OPEN));
		m.drop_uncommitted();
		check_store(s, m, "merged from the files");
		EXPECT_EQ(env.cache.locked, 0u);
	});
}

} // namespace
