#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ruk/lz4t.h"

namespace {

using Bytes = std::vector<char>;

// The compression check's 130-byte buffer: two 0x1F bytes, the 117-character
// test string, 0xFF, 0, then nine 0x1F bytes.
Bytes compressor_test_buffer()
{
	static const char str[] = "0000this is a te123st ===string12350011456789zaabcdeaaaaacdekzl@@#k"
				  "1456789kjf,mhjg12344sfds====00thislj()-===/'{}<>~~";
	static_assert(sizeof(str) == 118);
	Bytes b(2, 0x1F);
	b.insert(b.end(), str, str + 117);
	b.push_back(static_cast<char>(0xFF));
	b.push_back(0);
	b.insert(b.end(), 9, 0x1F);
	return b;
}

// 512 KiB of 8-byte words holding a random 32-bit value in the low half.
Bytes random_words()
{
	std::mt19937 rng(512);
	Bytes b(512 * 1024);
	for (size_t i = 0; i < b.size(); i += 8) {
		u32 v = rng();
		memcpy(&b[i], &v, 4);
	}
	return b;
}

// 8 MiB of words from a small vocabulary, spaces and line breaks.
Bytes text_like()
{
	static const char *const words[] = {"the",   "page",  "journal", "extent", "of",
					    "a",     "block", "store",   "write",  "read",
					    "lease", "node",  "replica", "and",    "checksum"};
	std::mt19937 rng(8);
	Bytes b;
	b.reserve(8 << 20);
	while (b.size() < (8u << 20)) {
		const char *w = words[rng() % RUK_ARRAY_SIZE(words)];
		b.insert(b.end(), w, w + strlen(w));
		b.push_back(rng() % 12 ? ' ' : '\n');
	}
	b.resize(8 << 20);
	return b;
}

struct Input {
	std::string name;
	Bytes data;
};

std::vector<Input> inputs()
{
	Bytes small = compressor_test_buffer();
	std::vector<Input> in = {{"empty", {}}, {"1 byte", {'x'}}};
	for (size_t n = 2; n <= small.size(); n++)
		in.push_back({std::to_string(n) + "-byte prefix", Bytes(small.begin(), small.begin() + n)});
	in.push_back({"random words", random_words()});
	in.push_back({"text", text_like()});
	return in;
}

using Compressor = int (*)(const char *, char *, int, int, int);

int std_default(const char *s, char *d, int n, int cap, int)
{
	return LZ4_compress_default(s, d, n, cap);
}
int our_default(const char *s, char *d, int n, int cap, int)
{
	return LZ4t_compress_default(s, d, n, cap);
}

Bytes compress(Compressor fn, const Bytes &src, int accel)
{
	int n = static_cast<int>(src.size());
	Bytes out(LZ4t_compressBound(n));
	EXPECT_EQ(LZ4t_compressBound(n), LZ4_compressBound(n));
	int got = fn(src.data(), out.data(), n, static_cast<int>(out.size()), accel);
	EXPECT_GT(got, 0);
	out.resize(got > 0 ? got : 0);
	return out;
}

// Output equals the standard compressor's byte for byte, and each block is
// read back by both decompressors.
TEST(Lz4t, SameBlocksAsStandardCompressor)
{
	struct Mode {
		const char *name;
		Compressor ours, theirs;
		int accel;
	};
	const Mode modes[] = {
		{"default", our_default, std_default, 0},
		{"fast 1", LZ4t_compress_fast, LZ4_compress_fast, 1},
		{"fast 17", LZ4t_compress_fast, LZ4_compress_fast, 17},
		{"fast 25", LZ4t_compress_fast, LZ4_compress_fast, 25},
	};
	using Decompressor = int (*)(const char *, char *, int, int);
	const Decompressor decompressors[] = {LZ4t_decompress_safe, LZ4_decompress_safe};

	for (const Input &in : inputs()) {
		for (const Mode &m : modes) {
			SCOPED_TRACE(in.name + ", " + m.name);
			Bytes ours = compress(m.ours, in.data, m.accel);
			Bytes theirs = compress(m.theirs, in.data, m.accel);
			ASSERT_EQ(ours, theirs);
			for (Decompressor dec : decompressors) {
				Bytes back(in.data.size() + 1);
				int n = dec(ours.data(), back.data(), static_cast<int>(ours.size()),
					    static_cast<int>(in.data.size()));
				ASSERT_EQ(n, static_cast<int>(in.data.size()));
				back.resize(n);
				EXPECT_EQ(back, in.data);
			}
		}
	}
}

// Damaged blocks are refused with a negative result, never read past.
TEST(Lz4t, DamagedBlockIsRefused)
{
	Bytes src = random_words();
	Bytes block = compress(our_default, src, 0);
	const int size = static_cast<int>(src.size());
	Bytes out(src.size());

	struct Damage {
		const char *name;
		Bytes block;
		int capacity;
	};
	Bytes truncated(block.begin(), block.end() - 1);
	// One literal, then a match reaching 0xFFFF bytes before the output start.
	Bytes bad_offset = {0x10, 'a', char(0xFF), char(0xFF), 0x00};
	const Damage cases[] = {
		{"truncated", truncated, size},
		{"capacity one short", block, size - 1},
		{"offset before start", bad_offset, size},
	};
	for (const Damage &d : cases) {
		SCOPED_TRACE(d.name);
		EXPECT_LT(LZ4t_decompress_safe(d.block.data(), out.data(),
					       static_cast<int>(d.block.size()), d.capacity),
			  0);
	}
}

} // namespace
