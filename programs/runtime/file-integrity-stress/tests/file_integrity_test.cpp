// The pure parts of file-integrity-stress: the offset encoding, the history
// filter that explains a mismatch, the image bounds and the option table.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "file_integrity.h"

namespace {

// The 16 low nibbles of an aligned block, least significant first.
u64 spelled(u64 base)
{
	// Builds the value one nibble at a time: the nibble carried by byte base + j goes to bits 4j
	// and up, so an aligned base must come back unchanged.
	u64 v = 0;
	for (u64 j = 0; j < 16; j++)
		v |= u64(fis_nibble(base + j)) << (4 * j);
	return v;
}

TEST(Nibble, EveryAlignedBlockSpellsItsOffset)
{
	// Aligned bases only. For base 0x12345670, byte base + 1 carries (0x12345670 >> 4) & 15 = 7,
	// and the 16 nibbles together rebuild the base.
	for (u64 base : {u64(0), u64(0x10), u64(0x20), u64(0x12345670)})
		EXPECT_EQ(spelled(base), base) << std::hex << "block at 0x" << base;
	// Inside the block at 0x12345670, byte j carries nibble j of the offset. j = 1 gives 7, j = 7
	// gives the top nibble 1, and j = 8 shifts the 32-bit offset out entirely, giving 0.
	EXPECT_EQ(fis_nibble(0x12345671), 7);
	EXPECT_EQ(fis_nibble(0x12345677), 1);
	EXPECT_EQ(fis_nibble(0x12345678), 0);
}

TEST(Nibble, EncodeKeepsTheHighNibble)
{
	std::vector<u8> src(40, 0xAB), dst(40);
	// Starting 4 bytes before an aligned offset, the 40 bytes span three blocks (0x12345660,
	// 0x12345670, 0x12345680). The low nibbles come from three different offsets, while each high
	// nibble stays 0xA from the 0xAB source.
	fis_encode(dst.data(), src.data(), 0x12345670 - 4, dst.size());
	for (size_t j = 0; j < dst.size(); j++) {
		EXPECT_EQ(dst[j] & 0xF0, 0xA0) << j;
		EXPECT_EQ(dst[j] & 0x0F, fis_nibble(0x12345670 - 4 + j)) << j;
	}
}

std::string history(const fis_log &log, const u8 *data, bool encoded, u64 from, u64 to)
{
	char *text = nullptr;
	size_t len = 0;
	// open_memstream updates text and len only on fflush or fclose, so the close must come before
	// the copy, and the buffer is ours to free.
	FILE *out = open_memstream(&text, &len);
	fis_print_history(out, log, data, encoded, from, to);
	fclose(out);
	std::string s(text, len);
	free(text);
	return s;
}

TEST(History, PrintsTheRecordsThatMeetTheRange)
{
	// The data of the cached write starts at index 7 of the buffer and that of the direct write at
	// 0. The empty read at 130 meets no range, so it never shows up, not even in rows whose range
	// holds 130.
	const fis_log_rec recs[] = {
		{FIS_OP_WRITE_CACHED, 50, 100, 7}, // [100, 150)
		{FIS_OP_WRITE_DIRECT, 10, 200, 0}, // [200, 210)
		{FIS_OP_FTRUNCATE, 0, 120, 0},
		{FIS_OP_TRUNCATE, 0, 500, 0},
		{FIS_OP_PUNCH_HOLE, 20, 140, 0},   // [140, 160)
		{FIS_OP_READ_CACHED, 100, 0, 0},   // [0, 100)
		{FIS_OP_ZERO_RANGE, 1, 150, 0},    // [150, 151)
		{FIS_OP_FIEMAP, 1, 149, 0},        // [149, 150)
		{FIS_OP_READ_DIRECT, 0, 130, 0},   // empty read
	};
	fis_log log;
	for (const fis_log_rec &r : recs)
		ASSERT_TRUE(fis_log_append(&log, r));
	// data[i] = 0x31 + i, so the first write's byte at position p is data[7 + p - 100]; at 130
	// that is data[37] = 0x56.
	std::vector<u8> data(64);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = u8(0x31 + i);

	struct Row {
		const char *name;
		u64 from, to;
		bool encoded;
		const char *want;
	} rows[] = {
		{"one byte inside the first write", 130, 130, false,
		 "wr [100+50] <- 0x56\nft @120\n"},
		{"encoded byte: high nibble of the data, low nibble of the offset", 130, 130, true,
		 "wr [100+50] <- 0x50\nft @120\n"},
		{"write starts after from: plain form", 99, 100, false,
		 "wr [100+50]\nvf [0+100]\n"},
		{"last byte of a range is exclusive", 150, 150, false,
		 "ft @120\nph [140+20]\nzr [150+1]\n"},
		{"to is inclusive", 140, 149, false,
		 "wr [100+50] <- 0x60\nft @120\nph [140+20]\nfm [149+1]\n"},
		{"direct write and a later truncation", 205, 600, false,
		 "wd [200+10] <- 0x36\nft @120\ntr @500\n"},
		{"below every truncation", 10, 20, false, "vf [0+100]\n"},
	};
	// Row two keeps the high nibble 0x5 of 0x56 and adds fis_nibble(130) = 0 (130 = 0x82, shifted
	// right by 8). Row five reads data[47] = 0x60 at 140, and row six reads data[5] = 0x36 at 205.
	// A truncation appears whenever its position is at or below `to`, whatever `from` is.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(history(log, data.data(), row.encoded, row.from, row.to), row.want);
	}
	fis_log_free(&log);
}

TEST(Log, GrowsByDoublingAndKeepsOrder)
{
	fis_log log;
	for (u32 i = 0; i < 10000; i++)
		ASSERT_TRUE(fis_log_append(&log, {FIS_OP_WRITE_CACHED, 1, i, 0}));
	// Capacity starts at 4096 records and doubles, so 10000 appends grow it twice, through 8192 to
	// 16384.
	EXPECT_EQ(log.capacity, 16384u);
	// Positions follow the append order, so each record must keep its place through both
	// reallocations.
	for (u32 i = 0; i < 10000; i++)
		ASSERT_EQ(log.recs[i].position, i);
	fis_log_free(&log);
}

// An aligned hole punch near the end of an image whose size is not a
// multiple of 4096 must zero only up to the size (ASan sees any overrun of
// the exactly sized buffer).
TEST(Image, AlignedPunchStopsAtTheSize)
{
	std::vector<u8> bytes(10000, 0);
	std::fill(bytes.begin(), bytes.begin() + 9000, 0xFF);
	// The size 9000 is not a multiple of 4096. The punch [8192, 12288) must be clipped to [8192,
	// 9000), and the bytes from 9000 up are zero already.
	fis_image img = {.bytes = bytes.data(), .max_size = 10000, .size = 9000, .min_size = 5000};
	fis_image_zero(&img, 8192, 8192 + 4096);
	for (size_t i = 0; i < bytes.size(); i++)
		ASSERT_EQ(bytes[i], i < 8192 ? 0xFF : 0) << "byte " << i;
}

TEST(Image, ShrinkZeroesWhatItCutsOff)
{
	std::vector<u8> bytes(100, 0);
	fis_image img = {.bytes = bytes.data(), .max_size = 100, .size = 0, .min_size = 50};
	fis_image_resize(&img, 80);
	std::vector<u8> data(80, 0x5A);
	fis_image_write(&img, 0, data.data(), data.size());
	// Shrinking to 60 zeroes [60, 80), so growing back to 100 must not bring the 0x5A bytes back.
	fis_image_resize(&img, 60);
	fis_image_resize(&img, 100);
	for (size_t i = 0; i < bytes.size(); i++)
		ASSERT_EQ(bytes[i], i < 60 ? 0x5A : 0) << "byte " << i;
}

TEST(Options, Table)
{
	struct Row {
		const char *name;
		std::vector<const char *> args;
		bool ok;
	} rows[] = {
		{"defaults", {"f"}, true},
		{"no path", {}, false},
		{"two paths", {"a", "b"}, false},
		{"unknown option", {"--bogus", "f"}, false},
		{"max-size 0", {"-x", "0", "f"}, false},
		{"max-size 1", {"-x", "1", "f"}, false},
		{"max-size 2", {"-x", "2", "f"}, true},
		{"max-size 4G - 1", {"-x", "4294967295", "f"}, true},
		{"max-size 4G", {"-x", "4G", "f"}, false},
		{"max-size junk", {"-x", "12Q", "f"}, false},
		{"max-chunk 15", {"-m", "15", "f"}, false},
		{"max-chunk 16", {"-m", "16", "f"}, true},
		{"max-chunk 2^31 - 2", {"-m", "2147483646", "f"}, true},
		{"max-chunk 2^31 - 1", {"-m", "2147483647", "f"}, false},
		{"max-chunk 8", {"-m", "8", "f"}, false},
		{"bio block size above u32", {"--bio-blk", "4G", "f"}, false},
		{"bio region blocks are decimal", {"--bio-reg-blks", "4K", "f"}, false},
		{"negative rounds never stop", {"-r", "-1", "f"}, true},
		{"rounds with a plus sign", {"-r", "+5", "f"}, false},
		{"rounds with a blank", {"-r", " 5", "f"}, false},
		{"rounds below s64", {"-r", "-9223372036854775809", "f"}, false},
		{"rounds past s64", {"-r", "9223372036854775808", "f"}, false},
		{"bad seed", {"-s", "x", "f"}, false},
		{"seed 2^32", {"-s", "4294967296", "f"}, false},
		{"negative seed", {"-s", "-1", "f"}, false},
		{"bio max pending 2^32", {"--bio-max-pending", "4294967296", "f"}, false},
	};
	// The bounds are 2 to 2^32 - 1 for max-size and 16 to 2^31 - 2 for max-chunk. Suffixes count
	// in powers of 1024, so 4G is one past the limit, and --bio-reg-blks accepts no suffix.
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		// argv[0] is the program name and the array ends with a null pointer, as main would get
		// it. argc excludes that null.
		std::vector<char *> argv{const_cast<char *>("file-integrity-stress")};
		for (const char *a : row.args)
			argv.push_back(const_cast<char *>(a));
		argv.push_back(nullptr);
		// Each row gets a fresh fis_options, so no row inherits values from the one before.
		fis_options o;
		EXPECT_EQ(fis_parse_options(int(argv.size()) - 1, argv.data(), &o) == 0, row.ok);
	}
}

TEST(Options, CountsAndValues)
{
	// A single -d gives direct 1, while -a and --aligned both count toward aligned 2. Sizes use
	// binary suffixes (1M = 1 << 20, 64K = 64 << 10), and -n is expected to set dry_run.
	const char *args[] = {"p", "-d", "-a", "--aligned", "-s", "7", "--max-size", "1M", "-m", "64K",
			      "--bio-hdr", "4K", "--bio-reg-blks", "64", "--bio-max-pending", "8",
			      "--encode-offset", "-n", "-r", "20", "f", nullptr};
	fis_options o;
	ASSERT_EQ(fis_parse_options(int(std::size(args)) - 1, const_cast<char **>(args), &o), 0);
	EXPECT_EQ(o.direct, 1);
	EXPECT_EQ(o.aligned, 2);
	EXPECT_TRUE(o.seed_given);
	EXPECT_EQ(o.seed, 7u);
	EXPECT_EQ(o.max_size, 1u << 20);
	EXPECT_EQ(o.max_chunk, 64u << 10);
	// Giving --bio-* values sets bio_given along with the fields themselves.
	EXPECT_TRUE(o.bio_given);
	EXPECT_EQ(o.bio.hdr_size, 4096u);
	EXPECT_EQ(o.bio.reg_blks, 64u);
	EXPECT_EQ(o.bio.max_pending, 8u);
	EXPECT_TRUE(o.encode_offset && o.dry_run);
	EXPECT_EQ(o.rounds, 20);
	EXPECT_STREQ(o.path, "f");
}

} // namespace
