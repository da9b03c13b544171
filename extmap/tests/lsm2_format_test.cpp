// Every byte of the LSM2's superblock, block ids, stored blocks and journal
// records reads back as written, and a superblock or record that breaks a
// rule is refused with its trace and error 29, never taken as valid.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "ext_model.h"
#include "lsm2_test_env.h"
#include "ruk/crc.h"
#include "ruk/errors.h"
#include "ruk/lz4t.h"

namespace {

// Root value for a level that holds no tree; valid_sb puts it in every root of every domain before
// giving domain 0 its one level file.
constexpr u64 kNoBlk = EXT_BTREE_NO_BLK;

// A valid superblock of three levels with one level file in domain 0.
ext_lsm2_sb valid_sb()
{
	// Value-initialised, so flags and every field not set below are zero; with no EXTENDED flag
	// this is the 512-byte short form.
	ext_lsm2_sb sb{};
	memcpy(sb.magic, EXT_LSM2_SB_MAGIC, 8);
	sb.major = 3;
	sb.minor = 2;
	sb.levels = 3;
	sb.stat_version = 1;
	sb.journal_gen = 7;
	sb.features = 0x500000003ull;
	// Goes through ext_lsm2_sb_domain rather than sb.domains so that domains 3 to 5, which the
	// short form does not store, are emptied too.
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		for (u64 &r : ext_lsm2_sb_domain(&sb, d)->root)
			r = kNoBlk;
	// Only level 0 of domain 0 is in use: root 0x1000, size 8192, generation 4; the validation
	// rows treat this as the accepted baseline and build on these numbers.
	sb.domains[0] = {{4, 0, 0, 0}, {0x1000, kNoBlk, kNoBlk, kNoBlk}, {8192, 0, 0, 0}};
	// Nonzero statistics, so the stat-version upgrade check at the end of SuperblockValidation can
	// see them zeroed.
	sb.stats[0] = {5, 0, 40960};
	// Stamped last; any later change to the struct needs a new checksum, which is why the
	// validation loop stamps again unless a row sets keep_crc.
	ext_lsm2_sb_set_chksum(&sb);
	return sb;
}

std::vector<u8> bytes_of(const ext_lsm2_sb &sb)
{
	const u8 *p = reinterpret_cast<const u8 *>(&sb);
	// The length follows the flags: 512 bytes for the short form and 1024 with
	// EXT_LSM2_SB_EXTENDED, as SuperblockRoundTrips asserts.
	return std::vector<u8>(p, p + ext_lsm2_sb_size(&sb));
}

// What a reader takes from `bytes`: the short form gets domains 3 to 5 empty.
ext_lsm2_sb read_back(const std::vector<u8> &bytes)
{
	ext_lsm2_sb sb;
	// Filled with 0x5A, so any byte past a 512-byte input that lsm2_superblock_clear_ext does not
	// set would show up in the comparisons.
	memset(&sb, 0x5A, sizeof sb);
	memcpy(&sb, bytes.data(), bytes.size());
	lsm2_superblock_clear_ext(&sb);
	return sb;
}

TEST(Lsm2Format, SuperblockRoundTrips)
{
	for (bool extended : {false, true}) {
		SCOPED_TRACE(extended ? "extended" : "short");
		ext_lsm2_sb sb = valid_sb();
		if (extended) {
			sb.flags |= EXT_LSM2_SB_EXTENDED;
			*ext_lsm2_sb_domain(&sb, 5) = {{9, 3, 0, 0}, {0x2000, 0x3100, kNoBlk, kNoBlk}, {4096, 512, 0, 0}};
			// Stamped again because both the flag and domain 5 changed, and the checksum also
			// covers the extended part.
			ext_lsm2_sb_set_chksum(&sb);
		}
		const std::vector<u8> bytes = bytes_of(sb);
		ASSERT_EQ(bytes.size(), extended ? 1024u : 512u);
		// The checksum, computed independently over the covered bytes.
		std::vector<u8> covered = bytes;
		// Bytes 508..511 hold the CRC itself. The CRC is taken over all the other bytes: 508 in
		// the short form, 1020 in the extended one.
		covered.erase(covered.begin() + 508, covered.begin() + 512);
		EXPECT_EQ(sb.crc, ruk_crc32(covered.data(), covered.size()));
		ext_lsm2_sb back = read_back(bytes);
		EXPECT_EQ(lsm2_superblock_validate(&back), 0u);
		// Only the stored length is compared; in the short form the rest of `back` holds what
		// clear_ext wrote, checked by the loop below.
		EXPECT_EQ(memcmp(&back, &sb, extended ? 1024 : 512), 0);
		for (u32 d = 3; d < EXT_LSM2_DOMAINS; d++) {
			const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&back, d);
			const ext_lsm2_domain_sb *want = ext_lsm2_sb_domain(&sb, d);
			for (u32 l = 0; l < EXT_LSM2_MAX_LEVELS; l++) {
				EXPECT_EQ(ds->root[l], extended ? want->root[l] : kNoBlk);
				EXPECT_EQ(ds->size[l], extended ? want->size[l] : 0u);
			}
		}
	}
	// The short form covers bytes 0..507 only, whatever follows them.
	ext_lsm2_sb sb = valid_sb();
	std::vector<u8> bytes = bytes_of(sb);
	// The tail is padded with 0xEE up to 1024 bytes. Without the EXTENDED flag neither the
	// checksum nor validation reads those bytes.
	bytes.resize(1024, 0xEE);
	ext_lsm2_sb back = read_back(bytes);
	EXPECT_EQ(lsm2_superblock_validate(&back), 0u);
}

// One case: a change applied to valid_sb(), then the expected return value and trace of
// lsm2_superblock_validate.
struct validate_row {
	const char *name;
	std::function<void(ext_lsm2_sb &)> mutate;
	const char *trace; // expected text, "" for none
	u32 result;
	bool keep_crc = false; // the mutation is not checksummed again
};

TEST(Lsm2Format, SuperblockValidation)
{
	const validate_row rows[] = {
		{"valid", [](ext_lsm2_sb &) {}, "", 0},
		{"magic", [](ext_lsm2_sb &sb) { sb.magic[7] = '3'; }, "lsm2_superblock_validate: magic is invalid",
		 RUK_ERR_BADDATA},
		{"checksum", [](ext_lsm2_sb &sb) { sb.domains[1].size[3] ^= 1; },
		 "ext_lsm2_sb_chksum_valid: invalid checksum: ", RUK_ERR_BADDATA, true},
		{"checksum of the extended part",
		 [](ext_lsm2_sb &sb) {
			 // The extended part is stamped first and then a reserved byte in it is changed;
			 // keep_crc leaves the stale checksum in place, so the refusal shows those bytes are
			 // covered.
			 sb.flags |= EXT_LSM2_SB_EXTENDED;
			 ext_lsm2_sb_set_chksum(&sb);
			 sb.reserved3[100] = 1;
		 },
		 "invalid checksum: ", RUK_ERR_BADDATA, true},
		{"statistics version 2", [](ext_lsm2_sb &sb) { sb.stat_version = 2; },
		 "lsm2_superblock_validate: unsupported LSM stat version: 2", RUK_ERR_BADDATA},
		{"statistics version 0 is upgraded", [](ext_lsm2_sb &sb) { sb.stat_version = 0; },
		 "lsm2_superblock_validate: resetting LSM stat", 0},
		{"no levels", [](ext_lsm2_sb &sb) { sb.levels = 0; }, "invalid number of levels: 0", RUK_ERR_BADDATA},
		{"five levels", [](ext_lsm2_sb &sb) { sb.levels = 5; }, "invalid number of levels: 5", RUK_ERR_BADDATA},
		{"no journal", [](ext_lsm2_sb &sb) { sb.journal_gen = 0; }, "journal generation is invalid",
		 RUK_ERR_BADDATA},
		{"size without a generation",
		 [](ext_lsm2_sb &sb) {
			 // Root and size are set but generation stays 0, so the generation rule is the one
			 // that refuses it.
			 sb.domains[1].root[2] = 0x5000;
			 sb.domains[1].size[2] = 4096;
		 },
		 "domain {1} level 2 generation is invalid", RUK_ERR_BADDATA},
		{"empty root with a size",
		 [](ext_lsm2_sb &sb) {
			 // A generation and size with an empty root: the size must be 0 when there is no tree.
			 sb.domains[1].generation[0] = 2;
			 sb.domains[1].size[0] = 4096;
		 },
		 "domain {1} level 0 has invalid size 4096", RUK_ERR_BADDATA},
		{"root without a size, nothing shared",
		 [](ext_lsm2_sb &sb) { sb.domains[2].root[1] = 0x3000; }, "domain {2} level 1 has invalid size 0",
		 RUK_ERR_BADDATA},
		{"domain 0 root without a size", [](ext_lsm2_sb &sb) { sb.domains[0].size[0] = 0; },
		 "domain {0} level 0 has invalid size 0", RUK_ERR_BADDATA},
		{"domain 4 in domain 0's shared file",
		 [](ext_lsm2_sb &sb) {
			 sb.flags |= EXT_LSM2_SB_EXTENDED;
			 // Same generation 4 as domain 0's level 0 and a root inside 0x1000..0x2FFF, with no
			 // size of its own; it is accepted with no trace, unlike domain 2's root at 0x3000
			 // above.
			 ext_lsm2_sb_domain(&sb, 4)->root[0] = 0x1100;
			 ext_lsm2_sb_domain(&sb, 4)->generation[0] = 4;
		 },
		 "", 0},
		{"domain 0 empty in its own shared file",
		 [](ext_lsm2_sb &sb) {
			 // Domain 0 keeps size 8192 and generation 4 with an empty root, which the "empty root
			 // with a size" row refuses for domain 1; domain 1's sizeless root at 0x1000 is
			 // accepted.
			 sb.domains[0].root[0] = kNoBlk;
			 sb.domains[1].root[0] = 0x1000;
		 },
		 "", 0},
		{"levels at or above the number of levels are not looked at",
		 [](ext_lsm2_sb &sb) {
			 // levels is 3, so index 3 is past the last level and any values there pass.
			 sb.domains[1].root[3] = 0x7000;
			 sb.domains[1].size[3] = 12345;
		 },
		 "", 0},
	};
	for (const validate_row &row : rows) {
		SCOPED_TRACE(row.name);
		ext_lsm2_sb sb = valid_sb();
		row.mutate(sb);
		// Stamped again, so only the changed rule can fail; the keep_crc rows exist to test the
		// checksum itself.
		if (!row.keep_crc)
			ext_lsm2_sb_set_chksum(&sb);
		log_capture log(7);
		EXPECT_EQ(lsm2_superblock_validate(&sb), row.result);
		// Rows with an empty trace also require that nothing at all is logged, so a valid
		// superblock is accepted silently.
		if (*row.trace)
			EXPECT_TRUE(log.has(row.trace)) << log.text();
		else
			EXPECT_EQ(log.text(), "");
	}
	// The upgrade zeroes the statistics; a save writes them back as 1.
	ext_lsm2_sb sb = valid_sb();
	sb.stat_version = 0;
	ext_lsm2_sb_set_chksum(&sb);
	ASSERT_EQ(lsm2_superblock_validate(&sb), 0u);
	// Validation itself writes version 1 into the superblock it was given.
	EXPECT_EQ(sb.stat_version, 1);
	EXPECT_EQ(sb.stats[0].merges, 0u);
	EXPECT_EQ(sb.stats[0].size_sum, 0u);
}

TEST(Lsm2Format, BlockIds)
{
	struct row {
		u64 id;
		u64 off;
		u32 size;
	};
	// From these rows, the offset is (id >> 12) * 256 for both kinds. The low byte plus one counts
	// 4096-byte units, or 256-byte units when 0x100 is set. For example, 0x1FF is segmented, 256 *
	// 256 = 65536 bytes at offset 0.
	const row rows[] = {
		{0x1000 | 0x100 | 0x0F, 256, 4096}, {0x1000, 256, 4096},
		{0x0, 0, 4096},			    {0xFF, 0, 1 << 20},
		{0x1FF, 0, 65536},		    {0x100, 0, 256},
		{((u64(1) << 52) - 1) << 12 | 0x1FE, ((u64(1) << 52) - 1) << 8, 65280},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.id);
		EXPECT_EQ(ext_lsm2_blk_off(r.id), r.off);
		EXPECT_EQ(ext_lsm2_blk_sz(r.id), r.size);
		// Bit 0x100 picks the builder that must give back the same id from the decoded offset and
		// size.
		const u64 built = (r.id & EXT_LSM2_BLK_SEGMENTED) ? ext_lsm2_blk_id_segmented(r.off, r.size)
								   : ext_lsm2_blk_id(r.off, r.size);
		EXPECT_EQ(built, r.id);
	}
	// Each case must abort: an empty id, an offset that is not a multiple of 256, a size of zero,
	// a size that is not a whole unit, or a size above 1 MiB (plain) or 65536 (segmented).
	const std::function<void()> stops[] = {
		[] { ext_lsm2_blk_off(kNoBlk); },
		[] { ext_lsm2_blk_sz(kNoBlk); },
		[] { ext_lsm2_blk_id(100, 4096); },
		[] { ext_lsm2_blk_id(0, 0); },
		[] { ext_lsm2_blk_id(0, 4096 + 256); },
		[] { ext_lsm2_blk_id(0, (1 << 20) + 4096); },
		[] { ext_lsm2_blk_id_segmented(128, 256); },
		[] { ext_lsm2_blk_id_segmented(0, 0); },
		[] { ext_lsm2_blk_id_segmented(0, 300); },
		[] { ext_lsm2_blk_id_segmented(0, 65536 + 256); },
	};
	for (size_t i = 0; i < std::size(stops); i++) {
		SCOPED_TRACE(i);
		EXPECT_DEATH(stops[i](), "ext_lsm2");
	}
}

TEST(Lsm2Format, Generations)
{
	// Generations wrap from 0xFFFFFFFF to 1 and back again, skipping 0 in both directions.
	EXPECT_EQ(lsm2_gen_next(0xFFFFFFFFu), 1u);
	EXPECT_EQ(lsm2_gen_prev(1), 0xFFFFFFFFu);
	EXPECT_EQ(lsm2_gen_next(1), 2u);
	EXPECT_EQ(lsm2_gen_prev(2), 1u);
	EXPECT_EQ(lsm2_gen_next(0), 1u);
}

// A sealed leaf of 4096 bytes; the first `random_bytes` bytes of its records
// area are random, the rest zero.
std::vector<u64> leaf_4k(u32 random_bytes, u64 seed)
{
	// Held as 512 u64 words (4096 bytes), so the ext_btree_blk cast is 8-aligned.
	std::vector<u64> words(512, 0);
	auto *b = reinterpret_cast<ext_btree_blk *>(words.data());
	b->magic = EXT_BTREE_MAGIC;
	b->size = 4096;
	b->rec_size = 32;
	// 126 records of 32 bytes fit after the 64-byte header.
	b->capacity = (4096 - 64) / 32;
	b->count = 1;
	b->version = EXT_BTREE_VERSION;
	b->flags = EXT_BTREE_LEAF | EXT_BTREE_SEALED;
	std::mt19937_64 rng(seed);
	for (u32 i = 0; i < random_bytes; i++)
		b->records[i] = u8(rng());
	return words;
}

int lz4_len(const std::vector<u64> &blk)
{
	// Only the 4032 bytes after the header are compressed, which is what lsm2_blk_stamp is
	// expected to do.
	std::vector<char> out(LZ4t_compressBound(4096 - 64));
	return LZ4t_compress_fast(reinterpret_cast<const char *>(blk.data()) + 64, out.data(), 4096 - 64,
				  int(out.size()), 17);
}

TEST(Lsm2Format, StoredBlocks)
{
	// Find a block whose records compress to exactly 3000 bytes.
	std::vector<u64> blk;
	// The search tries 200 random lengths with 4 seeds each. An exact 3000-byte result plus the
	// 64-byte header gives 3064 bytes, rounded up to 12 units of 256 = 3072.
	for (u32 r = 2900; r < 3100 && blk.empty(); r++)
		for (u64 seed = 0; seed < 4 && blk.empty(); seed++)
			if (lz4_len(leaf_4k(r, seed)) == 3000)
				blk = leaf_4k(r, seed);
	ASSERT_FALSE(blk.empty());
	const std::vector<u64> plain = blk;
	auto *b = reinterpret_cast<ext_btree_blk *>(blk.data());
	// Filled with 0xAA, so zeros in bytes 3064..3071 must have been written by the stamp.
	std::vector<u8> out(lsm2_blk_stamp_room(4096), 0xAA);
	ASSERT_EQ(lsm2_blk_stamp(b, 8192, true, out.data()), 3072u);
	EXPECT_EQ(b->id, ext_lsm2_blk_id_segmented(8192, 3072));
	EXPECT_EQ(b->compressed_size, 3000u);
	EXPECT_TRUE(b->flags & EXT_BTREE_LZ4);
	// The header stays uncompressed in the first 64 bytes and carries the new id, compressed size,
	// LZ4 flag and checksum.
	EXPECT_EQ(memcmp(out.data(), b, 64), 0);
	for (u32 i = 3064; i < 3072; i++)
		EXPECT_EQ(out[i], 0) << "padding at " << i;
	// The CRC covers the uncompressed block with the stored header.
	std::vector<u8> whole(4096);
	memcpy(whole.data(), out.data(), 64);
	ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char *>(out.data()) + 64,
				      reinterpret_cast<char *>(whole.data()) + 64, 3000, 4096 - 64),
		  4096 - 64);
	EXPECT_EQ(memcmp(whole.data() + 64, reinterpret_cast<const u8 *>(plain.data()) + 64, 4096 - 64), 0);
	const u32 crc = reinterpret_cast<ext_btree_blk *>(whole.data())->checksum;
	// The checksum is computed with its own field zeroed, over all 4096 uncompressed bytes.
	reinterpret_cast<ext_btree_blk *>(whole.data())->checksum = 0;
	EXPECT_EQ(ruk_crc32(whole.data(), 4096), crc);

	// Random records do not shrink: stored raw, still with a 256-unit id.
	std::vector<u64> noisy = leaf_4k(4096 - 64, 9);
	b = reinterpret_cast<ext_btree_blk *>(noisy.data());
	ASSERT_EQ(lsm2_blk_stamp(b, 4096, true, out.data()), 4096u);
	// Random records do not compress, so the block is stored raw; it still gets a segmented id
	// with code 0x0F, which is 16 units of 256 at offset 4096.
	EXPECT_EQ(b->id, u64(4096 >> 8) << 12 | 0x100 | 0x0F);
	EXPECT_EQ(b->compressed_size, 0u);
	EXPECT_FALSE(b->flags & EXT_BTREE_LZ4);
	EXPECT_EQ(memcmp(out.data(), noisy.data(), 4096), 0);

	// Uncompressed, in place: a 4096-unit id.
	std::vector<u64> flat = leaf_4k(100, 1);
	b = reinterpret_cast<ext_btree_blk *>(flat.data());
	// Compression off and the output is the block itself: a plain 4096-unit id at offset 1 MiB.
	ASSERT_EQ(lsm2_blk_stamp(b, 1 << 20, false, b), 4096u);
	EXPECT_EQ(b->id, ext_lsm2_blk_id(1 << 20, 4096));
	const u32 c = b->checksum;
	b->checksum = 0;
	EXPECT_EQ(ruk_crc32(b, 4096), c);
}

// Joins the iovecs into one record, as the journal would store it, and returns its length.
u32 flatten(const journal_iovec *iov, int n, std::vector<u8> &rec)
{
	rec.clear();
	for (int i = 0; i < n; i++) {
		const u8 *p = static_cast<const u8 *>(iov[i].base);
		rec.insert(rec.end(), p, p + iov[i].len);
	}
	return u32(rec.size());
}

TEST(Lsm2Format, JournalRecords)
{
	// Xdata size per domain; domain 3 has 24 bytes and domain 1 has 8, as used below.
	const u32 xdata[EXT_LSM2_DOMAINS] = {16, 8, 1, 24, 16, 40};
	std::vector<u8> rec;
	lsm2_rec r;
	// An extent with its xdata only.
	extent_buf e({1000, 24, 7}, 24);
	lsm2_rec_hdr hdr;
	journal_iovec iov[3];
	// Record for domain 3 with 24 bytes of xdata and no extra payload: 20 bytes before the payload
	// (a 4-byte prefix, then the 16-byte extent read back from r.body), then the 24 bytes.
	int n = lsm2_rec_extent_iov(iov, &hdr, 3, e.get(), 24, 24, nullptr);
	ASSERT_EQ(flatten(iov, n, rec), 20u + 24);
	ASSERT_EQ(lsm2_rec_decode(rec.data(), u32(rec.size()), xdata, &r), LSM2_REC_OK);
	EXPECT_EQ(r.type, LSM2_REC_EXTENT);
	EXPECT_EQ(r.arg, 3);
	EXPECT_EQ(r.payload_len, 24u);
	bool ok;
	std::vector<u64> body(5); // the record's extent, 8-aligned
	memcpy(body.data(), r.body, 16 + 24);
	EXPECT_EQ(to_test_extent(reinterpret_cast<const ext_extent *>(body.data()), 24, &ok), (test_extent{1000, 24, 7}));
	EXPECT_TRUE(ok);
	// The two prefix bytes after type and domain are zero, as in the custom record {type, 42, 0,
	// 0}.
	EXPECT_EQ(rec[2] | rec[3], 0);
	// With extra payload beyond the xdata.
	const u8 extra[5] = {1, 2, 3, 4, 5};
	// 13 payload bytes for domain 1: 8 of xdata, then the 5 extra bytes, found at body + 16 + 8.
	n = lsm2_rec_extent_iov(iov, &hdr, 1, e.get(), 8, 13, extra);
	ASSERT_EQ(flatten(iov, n, rec), 20u + 13);
	ASSERT_EQ(lsm2_rec_decode(rec.data(), u32(rec.size()), xdata, &r), LSM2_REC_OK);
	EXPECT_EQ(r.payload_len, 13u);
	EXPECT_EQ(memcmp(r.body + 16 + 8, extra, 5), 0);
	// Features.
	u8 f[LSM2_REC_FEATURES_LEN];
	lsm2_rec_features_encode(f, 0x123456789ull);
	ASSERT_EQ(lsm2_rec_decode(f, sizeof f, xdata, &r), LSM2_REC_OK);
	EXPECT_EQ(r.type, LSM2_REC_FEATURES);
	EXPECT_EQ(r.features, 0x123456789ull);
	// Custom.
	const u8 custom[] = {LSM2_REC_CUSTOM, 42, 0, 0, 'a', 'b'};
	ASSERT_EQ(lsm2_rec_decode(custom, sizeof custom, xdata, &r), LSM2_REC_OK);
	EXPECT_EQ(r.arg, 42);
	EXPECT_EQ(r.body_len, 2u);

	struct row {
		const char *name;
		std::vector<u8> bytes;
		lsm2_rec_check check;
	};
	// short_extent is an extent of domain 0 (type byte 0) one byte below the 20 + 16 its xdata
	// needs.
	std::vector<u8> short_extent(20 + 16 - 1, 0), bad_domain(20 + 40, 0), long_features(13, 0), other(8, 0);
	// Domain index 6 is one past the last of the six domains.
	bad_domain[1] = 6;
	long_features[0] = LSM2_REC_FEATURES;
	other[0] = 5;
	const row rows[] = {
		{"empty", {}, LSM2_REC_EMPTY},
		{"one byte", {0}, LSM2_REC_TRUNCATED},
		{"three bytes", {16, 0, 0}, LSM2_REC_TRUNCATED},
		{"extent shorter than its xdata", short_extent, LSM2_REC_BAD_LENGTH},
		{"extent of domain 6", bad_domain, LSM2_REC_BAD_DOMAIN},
		{"features of 13 bytes", long_features, LSM2_REC_BAD_LENGTH},
		{"features of 4 bytes", {16, 0, 0, 0}, LSM2_REC_BAD_LENGTH},
		{"type 5", other, LSM2_REC_UNKNOWN},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.name);
		EXPECT_EQ(lsm2_rec_decode(w.bytes.data(), u32(w.bytes.size()), xdata, &r), w.check);
	}
}

TEST(Lsm2Format, StatusNamesAndGlobalFlags)
{
	EXPECT_STREQ(ext_lsm2_status_name(EXT_LSM2_IDLE), "idle");
	EXPECT_STREQ(ext_lsm2_status_name(EXT_LSM2_REOPENING), "reopening");
	EXPECT_STREQ(ext_lsm2_status_name(EXT_LSM2_FINISHED), "finished");
	// 12 is past every known status, so the lookup aborts.
	EXPECT_DEATH(ext_lsm2_status_name(12), "ext_lsm2");
	log_capture log(7);
	// The global flags are process-wide, so the old value is put back after the test.
	const u32 old = ext_lsm2_get_global_flags();
	ext_lsm2_set_global_flags(0xA);
	EXPECT_EQ(ext_lsm2_get_global_flags(), 0xAu);
	ext_lsm2_set_global_flags(old);
	// The change is logged in lower-case hex as "old -> new".
	EXPECT_TRUE(log.has("ext_lsm2_set_global_flags: 0xa -> "));
}

} // namespace
