// The key space on a real tree: the edge cases of each operation, corrupt
// stored values, journal-supplied relocations and the fatal stops.
#include <gtest/gtest.h>

#include <vector>

#include "fs_env.h"
#include "ruk/log.h"
#include "stor_eng.h"

using namespace fstest;
using namespace fsdb;

namespace {

// Pages per zone; it matches the zone_pages default of fs_env, so the zone arithmetic below agrees
// with the store's geometry.
constexpr u64 ZP = 256;	// zone pages

// Physical page number of page idx inside a zone, e.g. zp(5, 7) = 5 * 256 + 7 = 1287.
u64 zp(u32 zone, u32 idx = 0) { return zone * ZP + idx; }

// Physical-segment record keys of the zone.
size_t phys_seg_keys(fs_env &e, u32 zone)
{
	size_t n = 0;
	// The map is keyed (hi, lo), so k.second is the record's lo, a physical page; dividing it by
	// ZP gives its zone.
	for (auto &[k, v] : e.dump(FS_KEY_PHYS_SEG, FS_KEY_PHYS_SEG))
		n += k.second / ZP == zone;
	return n;
}

TEST(FsDbEdges, ExtentAcrossSegmentsReplacesWholeSegment)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		ASSERT_EQ(e.write(1, {32, 16, zp(2)}), 0);
		ASSERT_EQ(e.write(1, {48, 16, zp(3)}), 0);
		ASSERT_EQ(e.usage_key(2), 16);
		// Logical pages 31..63 span page 31 of segment 0 and all 32 pages of segment 1, so the
		// second word starts at zp(5, 8) and the old words in zones 2 and 3 are replaced whole.
		ASSERT_EQ(e.write(1, {31, 33, zp(5, 7)}), 0);
		EXPECT_EQ(e.words(1, 0), std::vector<u64>{make_word(zp(5, 7), 31, 1)});
		EXPECT_EQ(e.words(1, 1), std::vector<u64>{make_word(zp(5, 8), 0, 32)});
		EXPECT_EQ(e.usage_key(5), 33);
		// Both old zones fall to 0 used pages, so their usage keys are deleted rather than stored
		// as 0.
		EXPECT_EQ(e.usage_key(2), -1);
		EXPECT_EQ(e.usage_key(3), -1);
		EXPECT_EQ(phys_seg_keys(e, 2), 0u);
		EXPECT_EQ(phys_seg_keys(e, 3), 0u);
		EXPECT_EQ(phys_seg_keys(e, 5), 1u);
	});
}

TEST(FsDbEdges, ZeroInsideSegmentAndZoneDrop)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		ASSERT_EQ(e.write(4, {0, 32, zp(1, 10)}), 0);
		// Zeroing pages 5..9 splits the word in two: pages 0..4 stay at zp(1, 10), and pages
		// 10..31 keep their physical offset, so they start at zp(1, 20); usage falls 32 - 5 = 27.
		ASSERT_EQ(e.zero(4, 5, 5), 0);
		EXPECT_EQ(e.words(4, 0),
			  (std::vector<u64>{make_word(zp(1, 10), 0, 5), make_word(zp(1, 20), 10, 22)}));
		EXPECT_EQ(e.usage_key(1), 27);
		// One physical-segment record per segment in the zone, not one per word, so the split
		// leaves the count at 1.
		EXPECT_EQ(phys_seg_keys(e, 1), 1u);
		EXPECT_EQ(e.rm.write_b.zone, 1u);
		// Zeroing the rest takes the zone to 0: usage key, records and
		// builder go.
		ASSERT_EQ(e.zero(4, 0, 64), 0);
		EXPECT_TRUE(e.words(4, 0).empty());
		EXPECT_EQ(e.usage_key(1), -1);
		EXPECT_EQ(phys_seg_keys(e, 1), 0u);
		EXPECT_EQ(e.rm.write_b.zone, FS_NO_ZONE);
		// Preset to a nonzero value so the check proves the call wrote 0.
		u32 used = 99;
		ASSERT_EQ(fs_db_get_zone_used_pages(&e.rm, &e.db, 1, &used), 0);
		EXPECT_EQ(used, 0u);
	});
}

// Physical page 0, first page 0, one page: the extent word is 0.
TEST(FsDbEdges, WordOfValueZero)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		ASSERT_EQ(e.write(6, {0, 32, zp(1)}), 0);
		// Physical page 0 is in zone 0, so the word make_word(0, 0, 1) is 0 and must still be read
		// as a live extent.
		ASSERT_EQ(e.write(6, {0, 1, 0}), 0);
		EXPECT_EQ(e.words(6, 0), (std::vector<u64>{0, make_word(zp(1, 1), 1, 31)}));
		EXPECT_EQ(e.usage_key(0), 1);
		EXPECT_EQ(e.usage_key(1), 31);
	});
}

TEST(FsDbEdges, LookupObject)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		for (u64 id : {3ull, 7ull, ~0ull})
			ASSERT_EQ(e.write(id, {u32(FS_MAX_SEGMENT) * 32, 1, zp(1, u32(id % 200))}), 0);
		ASSERT_EQ(e.write(7, {0, 1, zp(2)}), 0);
		struct {
			u64 from, max;
			int rc;
			u64 id;
		} table[] = {
			{0, ~0ull, 1, 3}, {3, ~0ull, 1, 3}, {4, ~0ull, 1, 7}, {8, ~0ull, 1, ~0ull},
			{~0ull, ~0ull, 1, ~0ull}, {4, 6, 0, 4}, {8, ~0ull - 1, 0, 8},
		};
		for (auto &t : table) {
			u64 id = t.from;
			// Each row gives the lookup's start and upper bound; with rc 1 id becomes the first
			// object in [from, max], with rc 0 it stays at from, e.g. {4, 6}: no object lies in
			// 4..6.
			EXPECT_EQ(fs_db_lookup_object(&e.db, &id, t.max), t.rc) << t.from;
			EXPECT_EQ(id, t.id) << t.from;
		}
	});
}

TEST(FsDbEdges, GetExtentsClipJoinAndMore)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		const u64 A = zp(1), B = zp(2), C = zp(3);
		ASSERT_EQ(e.write(9, {0, 10, A}), 0);
		// This extent continues A both logically and physically, so even without merge it comes
		// back joined with the first as {0, 20, A}.
		ASSERT_EQ(e.write(9, {10, 10, A + 10}), 0);
		ASSERT_EQ(e.write(9, {20, 10, B}), 0);
		ASSERT_EQ(e.write(9, {40, 10, C}), 0);
		struct {
			u32 first, pages, max;
			bool merge;
			std::vector<fs_extent> want;
			bool more;
		} table[] = {
			{0, 64, 8, false, {{0, 20, A}, {20, 10, B}, {40, 10, C}}, false},
			{0, 64, 8, true, {{0, 30, A}, {40, 10, C}}, false},
			{5, 40, 8, false, {{5, 15, A + 5}, {20, 10, B}, {40, 5, C}}, false},
			{12, 1, 8, false, {{12, 1, A + 12}}, false},
			{0, 64, 1, false, {{0, 20, A}}, true},
			{0, 64, 3, false, {{0, 20, A}, {20, 10, B}, {40, 10, C}}, false},
			{0, 64, 1, true, {{0, 30, A}}, true},
			{30, 10, 8, true, {}, false},
		};
		for (auto &t : table) {
			std::vector<fs_extent> out(t.max);
			// Preset to the opposite of the expected flag so the check proves the call set it.
			bool more = !t.more;
			int n = fs_db_get_extents(&e.db, 9, t.first, t.pages, out.data(), t.max, t.merge, &more);
			ASSERT_EQ(n, int(t.want.size())) << t.first << "+" << t.pages << " max " << t.max;
			for (int i = 0; i < n; i++) {
				EXPECT_EQ(out[i].logical, t.want[i].logical);
				EXPECT_EQ(out[i].pages, t.want[i].pages);
				EXPECT_EQ(out[i].phys, t.want[i].phys);
			}
			EXPECT_EQ(more, t.more);
		}
	});
}

TEST(FsDbEdges, Metadata)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		auto write_meta = [&](u32 key, const std::string &v) {
			fs_db_transaction tx;
			fs_db_transaction_init(&tx, &e.db, &e.info);
			int rc = fs_db_write_meta(key, v.data(), u32(v.size()), &tx);
			// A failed write_meta must leave the transaction empty, so it is only applied on
			// success.
			if (rc == 0)
				rc = e.apply(tx);
			else
				EXPECT_EQ(tx.nitems, 0u);
			fs_db_transaction_free(&tx);
			return rc;
		};
		char buf[8192];
		ASSERT_EQ(write_meta(5, "hello world"), 0);
		// The result is the number of bytes copied, capped by the buffer: 5 here, 11 with the full
		// buffer.
		EXPECT_EQ(fs_db_read_meta(&e.db, 5, buf, 5), 5);
		EXPECT_EQ(std::string(buf, 5), "hello");
		EXPECT_EQ(fs_db_read_meta(&e.db, 5, buf, sizeof buf), 11);
		// An absent key and an empty value both read back as 0 bytes.
		EXPECT_EQ(fs_db_read_meta(&e.db, 6, buf, sizeof buf), 0);
		ASSERT_EQ(write_meta(5, ""), 0);
		EXPECT_EQ(fs_db_read_meta(&e.db, 5, buf, sizeof buf), 0);
		// The largest value one page holds survives a flush; one more byte
		// is refused before it reaches the tree.
		const std::string big(FS_META_MAX, 'x');
		ASSERT_EQ(write_meta(7, big), 0);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		ASSERT_EQ(fs_db_read_meta(&e.db, 7, buf, sizeof buf), int(FS_META_MAX));
		EXPECT_EQ(std::string(buf, FS_META_MAX), big);
		EXPECT_EQ(write_meta(8, big + "y"), -RUK_ERR_INVAL);
	});
}

// Segment values that break the data model: every reader refuses them with
// -STOR_ERR_FS_CORRUPT and adds nothing to its transaction.
TEST(FsDbEdges, CorruptSegmentValues)
{
	std::vector<std::vector<u64>> bad;
	// 33 words exceed the 32 one segment can hold.
	bad.push_back(std::vector<u64>(33, make_word(zp(3), 0, 1)));	     // 264 bytes
	bad.push_back(std::vector<u64>(32, make_word(zp(3), 0, 32)));	     // overlapping
	// Pages 0..3 and 2..5 overlap.
	bad.push_back({make_word(zp(3), 0, 4), make_word(zp(3, 8), 2, 4)}); // overlapping pair
	// Pages 30..33 run past page 31.
	bad.push_back({make_word(zp(3), 30, 4)});			     // past the segment end
	lsmtest::run_in_loop([&] {
		// The last pass, b == bad.size(), stores a 12-byte value, not a whole number of 8-byte
		// words.
		for (size_t b = 0; b <= bad.size(); b++) {
			SCOPED_TRACE(b);
			fs_env e;
			const fs_db_key k = seg_key(20, 0);
			if (b < bad.size())
				ASSERT_EQ(e.put_raw(k.lo, k.hi, bad[b].data(), u32(bad[b].size() * 8)), 0);
			else
				ASSERT_EQ(e.put_raw(k.lo, k.hi, bad[0].data(), 12), 0);	// 12 bytes
			fs_db_transaction tx;
			fs_db_transaction_init(&tx, &e.db, &e.info);
			fs_extent ext{4, 2, zp(4)};
			EXPECT_EQ(fs_db_add_extent(20, &ext, &tx), -STOR_ERR_FS_CORRUPT);
			EXPECT_EQ(fs_db_add_zero_extent(20, 1, 3, &tx), -STOR_ERR_FS_CORRUPT);
			// Both a partial and a whole-segment zero are tried.
			EXPECT_EQ(fs_db_add_zero_extent(20, 0, 64, &tx), -STOR_ERR_FS_CORRUPT);
			fs_reloc_entry t{0, 256, zp(9)};
			u64 out[64];
			EXPECT_EQ(fs_db_relocate_segment(k.lo, k.hi, 3, &t, 1, &tx, out), -STOR_ERR_FS_CORRUPT);
			u64 w = make_word(zp(9), 0, 1);
			EXPECT_EQ(fs_db_replace_segment_extents(k.lo, k.hi, &w, 8, &tx), -STOR_ERR_FS_CORRUPT);
			EXPECT_EQ(tx.nitems, 0u);
			EXPECT_EQ(tx.ndeltas, 0u);
			fs_db_transaction_free(&tx);
			fs_extent x[4];
			bool more;
			EXPECT_EQ(fs_db_get_extents(&e.db, 20, 0, 32, x, 4, false, &more), -STOR_ERR_FS_CORRUPT);
		}
	});
}

TEST(FsDbEdges, ReplaceSegmentExtents)
{
	lsmtest::run_in_loop([] {
		fs_env e;
		ASSERT_EQ(e.write(1, {0, 8, zp(2)}), 0);
		const fs_db_key k = seg_key(1, 0);
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &e.db, &e.info);
		u64 w[33] = {make_word(zp(6), 0, 8)};
		// Arguments that no journal record of a sound store holds.
		struct {
			u64 hi;
			u32 len;
		} bad[] = {{k.hi, 0}, {k.hi, 12}, {k.hi, 264}, {FS_KEY_PHYS_SEG, 8}};
		for (auto &b : bad)
			EXPECT_EQ(fs_db_replace_segment_extents(k.lo, b.hi, w, b.len, &tx), -STOR_ERR_FS_CORRUPT) << b.len;
		const fs_db_key absent = seg_key(1, 1);
		EXPECT_EQ(fs_db_replace_segment_extents(absent.lo, absent.hi, w, 8, &tx), -RUK_ERR_NOTFOUND);
		// The same transaction is reused below, so each refusal must have left it empty.
		EXPECT_EQ(tx.nitems + tx.ndeltas, 0u);
		{
			lsmtest::log_capture log;
			const int old = __ruk_log_level;
			// Raised so that the error message is logged and captured; restored before the
			// asserts.
			__ruk_log_level = 7;
			u64 other = make_word(zp(6), 1, 7);
			// The stored word covers pages 0..7 and this one covers 1..7, so the replacement does
			// not match what is stored.
			EXPECT_EQ(fs_db_replace_segment_extents(k.lo, k.hi, &other, 8, &tx), -STOR_ERR_FS_CORRUPT);
			__ruk_log_level = old;
			EXPECT_NE(log.text().find("seg_replace_extents: some extents was not found"), std::string::npos)
				<< log.text();
		}
		EXPECT_EQ(tx.nitems + tx.ndeltas, 0u);
		// A matching replacement, then the reverse map moves all 8 pages of usage from zone 2 to
		// zone 6.
		ASSERT_EQ(fs_db_replace_segment_extents(k.lo, k.hi, w, 8, &tx), 0);
		ASSERT_EQ(fs_db_add_segment_reverse_map(&e.rm, k.lo, k.hi, &tx), 0);
		ASSERT_EQ(e.apply(tx), 0);
		fs_db_transaction_free(&tx);
		EXPECT_EQ(e.words(1, 0), std::vector<u64>{w[0]});
		EXPECT_EQ(e.usage_key(6), 8);
		EXPECT_EQ(e.usage_key(2), -1);
		EXPECT_EQ(phys_seg_keys(e, 6), 1u);
		EXPECT_EQ(phys_seg_keys(e, 2), 0u);
	});
}

// A failed range query while dropping a zone fails the transaction, and the
// usage cache forgets what that transaction computed.
TEST(FsDbEdges, FailedPhysSegQueryFailsTransaction)
{
	lsmtest::run_in_loop([] {
		lsm_options o = small_options();
		// With no cached levels, reads of the tree reach the fake store, where the failure is
		// injected.
		o.levels_all_cached = 0;
		o.levels_index_cached = 0;
		fs_env e(o, 0);
		const u32 A = 1, B = 2;
		ASSERT_EQ(e.write(1, {0, 10, zp(A)}), 0);
		ASSERT_EQ(e.write(2, {0, 10, zp(B)}), 0);
		// Filler between the segment keys and the records, so that the
		// range query reads a data page of its own.
		const std::string fill(4000, 'f');
		for (u64 i = 0; i < 4; i++)
			ASSERT_EQ(e.put_raw(i, 0x7F00000000000000ull, fill.data(), u32(fill.size())), 0);
		ASSERT_EQ(lsm_db_flush(&e.db), 0);
		u32 used;
		// Both calls run before the transactions, so they can fill the usage cache for A and B.
		ASSERT_EQ(fs_db_get_zone_used_pages(&e.rm, &e.db, A, &used), 0);
		ASSERT_EQ(fs_db_get_zone_used_pages(&e.rm, &e.db, B, &used), 0);
		auto discard = [&] {
			ruk_list_head *h;
			ruk_list_for_each(h, &e.db.l0)
				lsm_cache_discard(&e.cache, &ruk_list_entry(h, lsm_run, link.list)->pages);
		};
		auto build = [&](fs_db_transaction &tx, bool fail) {
			fs_extent ext{0, 5, zp(A, 10)};
			EXPECT_EQ(fs_db_add_extent(3, &ext, &tx), 0);
			// Object 2 held all 10 pages of zone B, so this drops B to 0 and needs the range query
			// over B's records.
			EXPECT_EQ(fs_db_add_zero_extent(2, 0, 10, &tx), 0);
			if (fail) {
				// Only the range query is left to read the store.
				discard();
				// Fails the next store read, which after the discard is the range query's.
				e.store.fail_read_at = e.store.read_calls + 1;
			}
			return fs_db_add_reverse_map(&e.rm, &ext, &tx);
		};
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &e.db, &e.info);
		const u32 reads = e.store.read_calls;
		EXPECT_EQ(build(tx, true), e.store.fail_err);
		// The added reads show the failure came from the store and not an earlier refusal.
		EXPECT_GT(e.store.read_calls, reads);
		fs_db_transaction_free(&tx);
		e.store.fail_read_at = 0;
		discard();	// a failed page stays failed until dropped
		// Nothing was applied, so B's usage and record are still there.
		EXPECT_EQ(e.usage_key(B), 10);
		EXPECT_EQ(phys_seg_keys(e, B), 1u);
		ASSERT_EQ(build(tx, false), 0);
		ASSERT_EQ(e.apply(tx), 0);
		fs_db_transaction_free(&tx);
		// Zone A goes from 10 to 10 + 5 pages; zone B's key and records are gone.
		EXPECT_EQ(e.usage_key(A), 15);
		EXPECT_EQ(e.usage_key(B), -1);
		EXPECT_EQ(phys_seg_keys(e, B), 0u);
	});
}

TEST(FsDbEdges, FatalStops)
{
	// The threadsafe style re-executes the test binary for each death test instead of forking the
	// running process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto in_env = [](void (*body)(fs_env &)) {
		lsmtest::run_in_loop([&] {
			fs_env e;
			ASSERT_EQ(e.write(1, {0, 8, zp(2, 16)}), 0);
			body(e);
		});
	};
	EXPECT_DEATH(in_env([](fs_env &e) {
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &e.db, &e.info);
		// A physical page at FS_PHYS_LIMIT.
		fs_extent x{0, 1, FS_PHYS_LIMIT};
		fs_db_add_extent(1, &x, &tx);
	}),
		     "");
	EXPECT_DEATH(in_env([](fs_env &e) {
		// Words that the zone's usage never counted.
		const fs_db_key k = seg_key(5, 0);
		u64 w = make_word(zp(7), 0, 4);
		e.put_raw(k.lo, k.hi, &w, 8);
		e.zero(5, 0, 32);
	}),
		     "");
	EXPECT_DEATH(in_env([](fs_env &e) {
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &e.db, &e.info);
		fs_reloc_entry t{0, 256, zp(9)};
		u64 out[32];
		// The hi names the zone-usage key space, not a segment key.
		fs_db_relocate_segment(1, FS_KEY_ZONE_USAGE, 2, &t, 1, &tx, out);
	}),
		     "");
	EXPECT_DEATH(in_env([](fs_env &e) {
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &e.db, &e.info);
		const fs_db_key k = seg_key(1, 0);
		// The word sits at offsets 16..23 of zone 2; the entry covers offsets 0..19, that is
		// 16..19 but not 20..23.
		fs_reloc_entry t{0, 20, zp(9)};	// covers the word's start, not its end
		u64 out[32];
		fs_db_relocate_segment(k.lo, k.hi, 2, &t, 1, &tx, out);
	}),
		     "");
	EXPECT_DEATH(in_env([](fs_env &e) {
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &e.db, &e.info);
		const fs_db_key k = seg_key(1, 0);
		// Offsets 100..119 miss 16..23 entirely.
		fs_reloc_entry t{100, 20, zp(9)};	// nothing covers the word
		u64 out[32];
		fs_db_relocate_segment(k.lo, k.hi, 2, &t, 1, &tx, out);
	}),
		     "");
}

} // namespace
