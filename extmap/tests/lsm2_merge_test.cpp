// LSM2 merges: after any merge, and after a reopen, every domain answers
// exactly what the model holds; merges replace the files they consume and
// name new ones in one superblock write; commits and lookups go on during a
// merge; and a failed merge leaves the store failed with nothing lost.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "lsm2_test_env.h"
#include "ruk/co.h"
#include "ruk/errors.h"
#include "ruk/log.h"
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
				ASSERT_EQ(merge(s, 0), u32(EXT_LSM2_OPEN));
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

} // namespace
