// A commit journals exactly the extents added since the last one, in a fixed
// order, and reports once per commit; replaying the journal rebuilds the
// same memory tree, and a record the client or this code cannot take fails
// the open instead of being dropped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "journal_on_disk.h"
#include "lsm2_test_env.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "test_process.h"

namespace {

using ruk_test::in_process;
using Bytes = std::vector<u8>;

// Journals here are created uncompressed and unpacked, so that the test
// reads their records with the sector routines alone.
const int g_plain_journals = setenv("RUK_JOURNAL_LZ4", "0", 1);

// The records of a journal file, in log order, empty ones included.
std::vector<Bytes> journal_records(const Bytes &file)
{
	std::vector<Bytes> out;
	// This relies on RUK_JOURNAL_LZ4 being set to 0 before any journal is created.
	EXPECT_EQ(journal_hdr_flags(file.data()) & (JOURNAL_FLAG_COMPRESSED | JOURNAL_FLAG_PACKED), 0u);
	// Transactions start after one unit at the head of the file.
	const u32 unit = journal_unit(journal_hdr_version(file.data()));
	for (u64 off = unit; off + JOURNAL_SECTOR <= file.size();) {
		const u8 *tx = file.data() + off;
		// A zero first byte, a zero length or a transaction running past the file ends the log.
		const u32 dl = tx[0] ? journal_tx_disk_len_get(tx) : 0;
		if (dl == 0 || off + dl > file.size())
			break;
		Bytes stream(journal_tx_capacity(dl));
		sector_get(tx, dl, 4, stream.data(), u32(stream.size()));
		// Each record begins with a 4-byte length that counts those 4 bytes. A record with 2 data
		// bytes has length 6, and a length of 4 gives an empty record, which is kept. A length of
		// 0 ends the stream.
		for (u32 p = 0; p + 4 <= stream.size();) {
			u32 len;
			memcpy(&len, &stream[p], 4);
			if (len == 0)
				break;
			out.emplace_back(stream.begin() + p + 4, stream.begin() + p + len);
			p += len;
		}
		off += dl;
	}
	return out;
}

// A type byte and a domain byte, then the 16 bytes of offset and length and the xdata, as the
// journal is expected to hold them.
Bytes extent_record(u8 domain, const test_extent &e, u32 xdata_size)
{
	extent_buf b(e, xdata_size);
	Bytes rec(LSM2_REC_HDR + 16 + xdata_size);
	rec[0] = LSM2_REC_EXTENT;
	rec[1] = domain;
	memcpy(rec.data() + LSM2_REC_HDR, b.get(), 16 + xdata_size);
	return rec;
}

Bytes custom_record(u8 tag, const std::string &data)
{
	Bytes rec(LSM2_REC_HDR + data.size());
	rec[0] = LSM2_REC_CUSTOM;
	rec[1] = tag;
	memcpy(rec.data() + LSM2_REC_HDR, data.data(), data.size());
	return rec;
}

// A tree's extents with their xdata bytes.
std::vector<Bytes> tree_bytes(const ext_tree *t, u32 xdata_size)
{
	// The raw extent bytes of each node in tree order, so that trees can be compared byte for
	// byte.
	std::vector<Bytes> v;
	for (const ext_node *n = ext_tree_get_first(t); n; n = ext_tree_get_next(n)) {
		const u8 *p = reinterpret_cast<const u8 *>(&n->ext);
		v.emplace_back(p, p + 16 + xdata_size);
	}
	return v;
}

size_t tree_size(const ext_tree *t)
{
	size_t n = 0;
	for (const ext_node *x = ext_tree_get_first(t); x; x = ext_tree_get_next(x))
		n++;
	return n;
}

TEST(Lsm2Commit, GoldenRecordSequence)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		ext_lsm2_add_custom_tag(&s.lsm, 7, "ab", 2);
		ext_lsm2_add_custom_tag(&s.lsm, 9, "", 0);
		// The domains are added out of order, and within domain 0 the offsets are too, so the
		// expected sequence shows the order the commit imposes.
		const std::vector<std::pair<u8, test_extent>> adds = {
			{2, {300, 10, 1}}, {0, {100, 10, 2}}, {2, {100, 50, 3}},
			{0, {500, 1, 4}},  {5, {7, 7, 5}},    {0, {20, 5, 6}},
		};
		for (const auto &[d, e] : adds)
			s.add(d, e);
		// A client that now stores another feature set.
		s.lsm.params.features = 0x10000000aull;
		const u64 id = s.commit();
		// The commit never reports from within itself; the ack comes later with inline_call false.
		EXPECT_TRUE(s.acks.empty());
		ASSERT_TRUE(s.wait_acks(1));
		EXPECT_EQ(s.acks[0].id, id);
		EXPECT_EQ(s.acks[0].error, 0u);
		EXPECT_FALSE(s.acks[0].inline_call);

		u8 features[LSM2_REC_FEATURES_LEN];
		lsm2_rec_features_encode(features, 0x10000000aull);
		// Custom records come first in the order they were added. Extents follow, grouped by
		// ascending domain and by descending offset within a domain, each padded to its domain's
		// xdata size (16, 1, 40). Then come the features record and an empty record.
		const std::vector<Bytes> want = {
			custom_record(7, "ab"),
			custom_record(9, ""),
			extent_record(0, {500, 1, 4}, 16),
			extent_record(0, {100, 10, 2}, 16),
			extent_record(0, {20, 5, 6}, 16),
			extent_record(2, {300, 10, 1}, 1),
			extent_record(2, {100, 50, 3}, 1),
			extent_record(5, {7, 7, 5}, 40),
			Bytes(features, features + sizeof features),
			Bytes(),
		};
		const std::vector<Bytes> got = journal_records(env.read_file(lsm2_test_env::journal_name(1)));
		ASSERT_EQ(got.size(), want.size());
		for (size_t i = 0; i < want.size(); i++)
			EXPECT_EQ(got[i], want[i]) << "record " << i;
		u64 bytes = 0;
		for (const Bytes &r : want)
			bytes += r.size();
		// journaled_bytes counts record contents only, not their 4-byte length headers.
		EXPECT_EQ(s.lsm.journaled_bytes, bytes);
		EXPECT_EQ(s.lsm.sb.features, 0x10000000aull);
		EXPECT_TRUE(s.lsm.sb.flags & EXT_LSM2_SB_EXTENDED);
		EXPECT_EQ(s.lsm.writes_in_flight, 0u);
	});
}

TEST(Lsm2Commit, ReplayRebuildsTree1)
{
	const u64 seed = test_seed("Lsm2Commit.ReplayRebuildsTree1");
	in_process([seed](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		// Each commit moves the added extents into trees[1]; the bytes are captured before closing
		// and compared after the replay.
		std::vector<std::vector<Bytes>> before(EXT_LSM2_DOMAINS);
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			std::mt19937_64 rng(seed);
			for (int c = 0; c < 20; c++) {
				for (int i = 0; i < 50; i++) {
					const u8 d = u8(rng() % EXT_LSM2_DOMAINS);
					s.add(d, {rng() % 4000, 1 + rng() % 300, u8(1 + rng() % 255)});
				}
				s.commit();
			}
			ASSERT_TRUE(s.wait_acks(20));
			for (const lsm2_commit_ack &a : s.acks)
				EXPECT_EQ(a.error, 0u);
			for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
				before[d] = tree_bytes(&s.lsm.domains[d].trees[1], dp.domains[d].xdata_size);
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
			SCOPED_TRACE(d);
			// The replay must rebuild trees[1] exactly and leave trees[0] and trees[2] empty.
			EXPECT_EQ(tree_bytes(&s.lsm.domains[d].trees[1], dp.domains[d].xdata_size), before[d]);
			EXPECT_EQ(tree_size(&s.lsm.domains[d].trees[0]), 0u);
			EXPECT_EQ(tree_size(&s.lsm.domains[d].trees[2]), 0u);
		}
	});
}

// An extent of domain 5 makes the next superblock write the long form,
// whether it was committed or replayed.
TEST(Lsm2Commit, Domain5MakesTheSuperblockLong)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		const std::string sb = lsm2_test_env::name_of(lsm2_file_id_super());
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			// A fresh store writes the 512-byte superblock.
			EXPECT_EQ(env.read_file(sb).size(), 512u);
			s.add(5, {10, 10, 1});
			s.commit();
			ASSERT_TRUE(s.wait_acks(1));
			EXPECT_TRUE(s.lsm.sb.flags & EXT_LSM2_SB_EXTENDED);
			ASSERT_EQ(s.save(), u32(EXT_LSM2_OPEN));
			EXPECT_EQ(env.read_file(sb).size(), 1024u);
		}
		// A store whose superblock never recorded it: the replay does.
		env.remove_file(sb);
		env.remove_file(lsm2_test_env::journal_name(1));
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			s.add(5, {10, 10, 1});
			s.commit();
			ASSERT_TRUE(s.wait_acks(1));
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		// Closing leaves the short superblock on disk, so only the journal carries the domain-5
		// extent to the next open.
		EXPECT_EQ(env.read_file(sb).size(), 512u);
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
		EXPECT_TRUE(s.lsm.sb.flags & EXT_LSM2_SB_EXTENDED);
		ASSERT_EQ(s.save(), u32(EXT_LSM2_OPEN));
		EXPECT_EQ(env.read_file(sb).size(), 1024u);
	});
}

TEST(Lsm2Commit, IgnoredCommits)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		lsm2_test_store s(env, lsm2_test_data_params());
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		// The log is captured here so the ignored commit's message can be counted below.
		log_capture log(7);
		// Nothing was added, so this commit writes nothing but is still acked later with no error.
		s.commit();
		EXPECT_TRUE(s.acks.empty()) << "reported from within the commit";
		EXPECT_EQ(s.lsm.writes_in_flight, 0u);
		ASSERT_TRUE(s.wait_acks(1));
		EXPECT_FALSE(s.acks[0].inline_call);
		EXPECT_EQ(s.acks[0].error, 0u);
		EXPECT_TRUE(log.has("ext_lsm2_commit_: 0x")) << log.text();
		EXPECT_EQ(log.count(" ignored"), 1u);

		// A partial commit that keeps everything is an ignored commit.
		for (u64 off = 0; off < 10; off++)
			s.add(1, {off * 100, 50, u8(off + 1)});
		// The callback returns 0 to keep a node in trees[0], so keeping every node is an ignored
		// commit.
		ext_lsm2_commit_partial(&s.lsm, nullptr, [](ext_lsm2 *, u32, ext_node *) { return 0; });
		EXPECT_EQ(s.lsm.writes_in_flight, 0u);
		ASSERT_TRUE(s.wait_acks(2));
		EXPECT_EQ(log.count(" ignored"), 2u);
		EXPECT_EQ(tree_size(&s.lsm.domains[1].trees[0]), 10u);
		EXPECT_EQ(tree_size(&s.lsm.domains[1].trees[1]), 0u);

		// One that keeps the odd hundreds journals only the even ones.
		ext_lsm2_commit_partial(&s.lsm, nullptr,
					[](ext_lsm2 *, u32, ext_node *n) { return int(n->ext.offset / 100 % 2 == 0); });
		ASSERT_TRUE(s.wait_acks(3));
		EXPECT_EQ(tree_size(&s.lsm.domains[1].trees[0]), 5u);
		EXPECT_EQ(tree_size(&s.lsm.domains[1].trees[1]), 5u);
		for (const ext_node *n = ext_tree_get_first(&s.lsm.domains[1].trees[0]); n; n = ext_tree_get_next(n))
			EXPECT_EQ(n->ext.offset / 100 % 2, 1u);
		const std::vector<Bytes> recs = journal_records(env.read_file(lsm2_test_env::journal_name(1)));
		// The two ignored commits wrote nothing, so only the partial commit's records are present.
		ASSERT_EQ(recs.size(), 6u);
		for (u64 i = 0; i < 5; i++)
			EXPECT_EQ(recs[i], extent_record(1, {(8 - 2 * i) * 100, 50, u8(9 - 2 * i)}, 8));
	});
}

TEST(Lsm2Commit, OverlapsJournalWhatRemains)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		lsm2_test_store s(env, lsm2_test_data_params());
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		s.add(0, {0, 100, 1});
		s.add(0, {50, 100, 2});
		s.add(0, {400, 100, 3});
		s.add(0, {420, 10, 4});
		// Overlaps are resolved in trees[0] before journaling. {0, 100, 1} is cut to {0, 50, 1},
		// and {400, 100, 3} is split around {420, 10, 4}, so the journal holds only what remains.
		s.commit();
		ASSERT_TRUE(s.wait_acks(1));
		const std::vector<Bytes> recs = journal_records(env.read_file(lsm2_test_env::journal_name(1)));
		const std::vector<Bytes> want = {
			extent_record(0, {430, 70, 3}, 16), extent_record(0, {420, 10, 4}, 16),
			extent_record(0, {400, 20, 3}, 16), extent_record(0, {50, 100, 2}, 16),
			extent_record(0, {0, 50, 1}, 16),   Bytes(),
		};
		EXPECT_EQ(recs, want);
	});
}

// Domain 1 keeps 5 bytes beyond its 8-byte xdata in its nodes and journals
// them as extra payload.
constexpr u32 kExtra = 5;

ext_node *extra_alloc(ext_lsm2 *, u8 domain, u32 tree, const ext_extent *ext, u32 length)
{
	// Fresh adds pass length 0; other calls must carry the 8 xdata bytes plus the extra ones.
	EXPECT_TRUE(length == 0 || length == 8 + kExtra) << length;
	EXPECT_LT(tree, 3u);
	auto *n = static_cast<ext_node *>(malloc(sizeof(ext_node) + 8 + kExtra));
	// Only the offset, the length and the 8 xdata bytes are copied here; the extra bytes are set
	// below.
	memcpy(&n->ext, ext, 16 + 8);
	// A fresh extent gets its extra bytes from its value; replayed ones and
	// split tails carry theirs.
	if (length == 0 && tree == 0 && ext->xdata[8] == 0xEE)
		for (u32 i = 0; i < kExtra; i++)
			n->ext.xdata[8 + i] = u8(ext->xdata[0] * 3 + i);
	else
		memcpy(n->ext.xdata + 8, ext->xdata + 8, kExtra);
	(void)domain;
	return n;
}

void extra_free(ext_lsm2 *, u8, u32, ext_node *n)
{
	// Pairs with the malloc in extra_alloc.
	free(n);
}

u32 extra_payload(ext_lsm2 *, u8, u32, const ext_node *n, const void **extra)
{
	*extra = n->ext.xdata + 8;
	// The same length that extra_alloc accepts when the payload comes back.
	return 8 + kExtra;
}

TEST(Lsm2Commit, ExtraPayloadRoundTrips)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto write_store = [](lsm2_test_env &env, ext_lsm2_data_params dp) {
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		for (u8 v = 1; v <= 4; v++) {
			// 32 bytes: offset, length and 16 xdata bytes, leaving room for the marker at
			// xdata[8].
			std::vector<u64> words(2 + 2);
			auto *e = reinterpret_cast<ext_extent *>(words.data());
			e->offset = v * 1000;
			e->length = 100;
			fill_xdata(e->xdata, 8, v);
			e->xdata[8] = 0xEE; // ask for fresh extra bytes
			ext_lsm2_add(&s.lsm, 1, e);
		}
		s.commit();
		ASSERT_TRUE(s.wait_acks(1));
		ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
	};
	ext_lsm2_data_params custom = lsm2_test_data_params();
	custom.domains[1].alloc = extra_alloc;
	custom.domains[1].free = extra_free;
	custom.domains[1].payload = extra_payload;
	in_process([&](ruk_process *p) {
		lsm2_test_env env(p);
		write_store(env, custom);
		lsm2_test_store s(env, custom);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		u32 seen = 0;
		// After the round trip every committed node must carry the extra bytes computed from its
		// value, and all 4 must be there.
		for (const ext_node *n = ext_tree_get_first(&s.lsm.domains[1].trees[1]); n; n = ext_tree_get_next(n)) {
			const u8 v = n->ext.xdata[0];
			for (u32 i = 0; i < kExtra; i++)
				EXPECT_EQ(n->ext.xdata[8 + i], u8(v * 3 + i)) << "value " << int(v);
			seen++;
		}
		EXPECT_EQ(seen, 4u);
	});
	// The default alloc takes only records of exactly the xdata size.
	EXPECT_DEATH(in_process([&](ruk_process *p) {
			     lsm2_test_env env(p);
			     write_store(env, custom);
			     // The store is reopened without the custom callbacks, so the replayed records are
			     // longer than the default alloc takes.
			     lsm2_test_store s(env, lsm2_test_data_params());
			     s.open(EXT_LSM2_MODE_RO);
		     }),
		     "lsm2_ext_alloc_cb");
}

TEST(Lsm2Commit, CustomRecords)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
			ext_lsm2_add_custom_tag(&s.lsm, 3, "xyz", 3);
			s.commit();
			ASSERT_TRUE(s.wait_acks(1));
			EXPECT_EQ(s.acks[0].error, 0u);
			ASSERT_EQ(s.customs_seen.size(), 1u);
			// The callback sees the tag byte followed by the data.
			EXPECT_EQ(s.customs_seen[0], (Bytes{3, 'x', 'y', 'z'}));
			ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
		}
		{
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
			ASSERT_EQ(s.customs_seen.size(), 1u) << "replayed once";
			EXPECT_EQ(s.customs_seen[0], (Bytes{3, 'x', 'y', 'z'}));
		}
		// At replay, a refusal or a missing callback fails the open.
		for (bool missing : {false, true}) {
			SCOPED_TRACE(missing ? "missing" : "refused");
			lsm2_test_store s(env, dp);
			// Returning nonzero refuses the record.
			s.custom = [](u8, const void *, u32) { return 1; };
			if (missing)
				s.lsm.params.custom_cb = nullptr;
			EXPECT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_FAILED));
			EXPECT_EQ(s.lsm.error, u32(RUK_ERR_NOTSUP));
		}
		// At commit, a refusal fails the store with 29.
		env.remove_file(lsm2_test_env::journal_name(1));
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
		s.custom = [](u8, const void *, u32) { return 1; };
		ext_lsm2_add_custom_tag(&s.lsm, 1, "q", 1);
		s.commit();
		ASSERT_TRUE(s.wait_acks(1));
		EXPECT_EQ(s.acks[0].error, u32(RUK_ERR_BADDATA));
		EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_FAILED));
	});
	// With debug stops on, the refusal stops the program.
	EXPECT_DEATH(in_process([](ruk_process *p) {
			     lsm2_test_env env(p);
			     lsm2_test_store s(env, lsm2_test_data_params());
			     s.create();
			     s.custom = [](u8, const void *, u32) { return 1; };
			     // With debug stops on, the same refusal stops the program instead of only failing
			     // the store.
			     ruk_dbg_bugon_enable = 1;
			     ext_lsm2_add_custom_tag(&s.lsm, 1, "q", 1);
			     s.commit();
			     s.wait_acks(1);
		     }),
		     "lsm2_custom_commit_cb");
}

// Appends a raw record to the current journal and commits it.
void commit_raw(lsm2_test_store &s, const Bytes &rec)
{
	// The bytes go into the journal as a record with no encoding by this code, so the next open
	// must replay exactly them.
	journal_add(s.lsm.jcurr, rec.data(), int(rec.size()), nullptr, nullptr);
	const size_t n = s.acks.size();
	s.commit();
	ASSERT_TRUE(s.wait_acks(n + 1));
	// Closing here makes the next open replay the raw record.
	ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
}

TEST(Lsm2Commit, ReplayErrors)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	in_process([](ruk_process *p) {
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		{
			// Features the opening client does not support.
			lsm2_test_env env(p);
			{
				// The third argument is the feature set this client supports. The commit then
				// journals 0x700000000, which reopening with the same support must reject.
				lsm2_test_store s(env, dp, 0x300000000ull);
				ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
				s.lsm.params.features = 0x700000000ull;
				s.add(0, {1, 1, 1});
				s.commit();
				ASSERT_TRUE(s.wait_acks(1));
				ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
			}
			lsm2_test_store s(env, dp, 0x300000000ull);
			log_capture log(1);
			EXPECT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_FAILED));
			EXPECT_EQ(s.lsm.error, u32(RUK_ERR_NOTSUP));
			EXPECT_TRUE(log.has("#700000000 rejected, client supports #300000000")) << log.text();
		}
		{
			lsm2_test_env env(p);
			{
				lsm2_test_store s(env, dp);
				ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
				// The first byte is the record type, here 5, which the replay does not take and
				// reports as NOTSUP.
				commit_raw(s, {5, 0, 0, 0, 1, 2});
			}
			lsm2_test_store s(env, dp);
			log_capture log(0);
			EXPECT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_FAILED));
			EXPECT_EQ(s.lsm.error, u32(RUK_ERR_NOTSUP));
			EXPECT_TRUE(log.has("lsm2_j_replay_cb: unsupported record type 0x5")) << log.text();
		}
	});
	EXPECT_DEATH(in_process([](ruk_process *p) {
			     lsm2_test_env env(p);
			     const ext_lsm2_data_params dp = lsm2_test_data_params();
			     {
				     lsm2_test_store s(env, dp);
				     s.create();
				     // A two-byte record of type 16 stops the open rather than failing it.
				     commit_raw(s, {16, 0});
			     }
			     lsm2_test_store s(env, dp);
			     s.open(EXT_LSM2_MODE_RO);
		     }),
		     "LSM2_REC_TRUNCATED");
}

} // namespace
