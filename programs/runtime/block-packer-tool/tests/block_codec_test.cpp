// The block codecs: every codec round-trips, and every failure (no room, a
// cut, damaged or padded block) is a result <= 0 with nothing written past
// the destination's capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ruk/lz4t.h>
#include <ruk/types.h>
#include <zlib.h>
#include <zstd.h>

#include "block_codec.h"

namespace {

using Bytes = std::vector<u8>;

constexpr size_t SLACK = 262144; // the tool's room beyond a block
constexpr size_t GUARD = 64;
constexpr u8 GUARD_BYTE = 0xA5;

struct codec {
	const char *name;
	block_alg alg;
};
const codec real_codecs[] = {{"lz4", BLOCK_ALG_LZ4}, {"zstd", BLOCK_ALG_ZSTD}, {"zlib", BLOCK_ALG_ZLIB}};

Bytes random_bytes(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	Bytes b(n);
	for (u8 &x : b)
		x = u8(rng());
	return b;
}

Bytes text_like(size_t n)
{
	static const char *const words[] = {"block", "file ", "length ", "zone\n", "the ", "of ", "journal "};
	std::mt19937 rng(7);
	Bytes b;
	while (b.size() < n) {
		const char *w = words[rng() % RUK_ARRAY_SIZE(words)];
		b.insert(b.end(), w, w + strlen(w));
	}
	b.resize(n);
	return b;
}

// A destination of `cap` bytes followed by guard bytes.
struct guarded {
	Bytes buf;
	size_t cap;
	explicit guarded(size_t c) : buf(c + GUARD, GUARD_BYTE), cap(c) {}
	u8 *data() { return buf.data(); }
	bool guard_intact() const
	{
		for (size_t i = cap; i < buf.size(); i++)
			if (buf[i] != GUARD_BYTE)
				return false;
		return true;
	}
};

Bytes compress(block_alg alg, const Bytes &src)
{
	Bytes out(src.size() + SLACK);
	const int n = block_compress(alg, src.data(), src.size(), out.data(), out.size());
	EXPECT_GE(n, 1);
	out.resize(n > 0 ? size_t(n) : 0);
	return out;
}

// The block the plain one-shot library call makes: LZ4_compress_default,
// ZSTD_compress at level 3, zlib's compress.
Bytes reference_block(block_alg alg, const Bytes &src)
{
	Bytes out(src.size() + SLACK);
	size_t n = 0;
	switch (alg) {
	case BLOCK_ALG_LZ4:
		n = size_t(LZ4_compress_default(reinterpret_cast<const char *>(src.data()),
						reinterpret_cast<char *>(out.data()), int(src.size()), int(out.size())));
		break;
	case BLOCK_ALG_ZSTD:
		n = ZSTD_compress(out.data(), out.size(), src.data(), src.size(), 3);
		EXPECT_FALSE(ZSTD_isError(n));
		break;
	case BLOCK_ALG_ZLIB: {
		uLongf len = out.size();
		EXPECT_EQ(::compress(out.data(), &len, src.data(), src.size()), Z_OK);
		n = len;
		break;
	}
	case BLOCK_ALG_ESTIMATE:
		break;
	}
	out.resize(n);
	return out;
}

// Blocks are those of the one-shot library calls, byte for byte, and
// decompress to the original.
TEST(BlockCodec, RoundTrip)
{
	for (size_t size : {size_t(1), size_t(4096), size_t(1) << 20}) {
		const struct {
			const char *name;
			Bytes data;
		} inputs[] = {{"random", random_bytes(size, 1)}, {"text", text_like(size)}, {"zero", Bytes(size, 0)}};
		for (const auto &in : inputs) {
			for (const codec &c : real_codecs) {
				SCOPED_TRACE(std::string(c.name) + ", " + in.name + ", " + std::to_string(size));
				const Bytes block = compress(c.alg, in.data);
				EXPECT_TRUE(block == reference_block(c.alg, in.data)) << "not the library's block";
				guarded out(size + SLACK);
				const int n = block_decompress(c.alg, block.data(), block.size(), out.data(), out.cap);
				ASSERT_EQ(n, int(size));
				EXPECT_EQ(0, memcmp(out.data(), in.data.data(), size)) << "round trip changed the data";
				EXPECT_TRUE(out.guard_intact());
			}
		}
	}
}

// The estimate gives a length and writes nothing; it cannot be decompressed.
TEST(BlockCodec, EstimateWritesNothing)
{
	const Bytes src = text_like(4096);
	guarded dst(src.size() + SLACK);
	std::fill(dst.buf.begin(), dst.buf.end(), GUARD_BYTE);
	EXPECT_GE(block_compress(BLOCK_ALG_ESTIMATE, src.data(), src.size(), dst.data(), dst.cap), 1);
	EXPECT_EQ(std::count(dst.buf.begin(), dst.buf.end(), GUARD_BYTE), ptrdiff_t(dst.buf.size()))
		<< "the estimate wrote into its destination";
	EXPECT_EQ(block_decompress(BLOCK_ALG_ESTIMATE, src.data(), src.size(), dst.data(), dst.cap), 0);
}

TEST(BlockCodec, NoRoomIsAFailure)
{
	const Bytes src = random_bytes(4096, 2);
	for (const codec &c : real_codecs) {
		SCOPED_TRACE(c.name);
		guarded dst(10);
		EXPECT_LE(block_compress(c.alg, src.data(), src.size(), dst.data(), dst.cap), 0)
			<< "a block larger than its room reported as a length";
		EXPECT_TRUE(dst.guard_intact()) << "compressor wrote past its capacity";
	}
}

// Every damage to a valid block of 4 KiB of text is refused by every decoder.
TEST(BlockCodec, DamagedBlockIsAFailure)
{
	const Bytes src = text_like(4096);
	struct damage {
		const char *name;
		void (*apply)(Bytes &block);
		size_t cap; // decompression capacity
	};
	const damage damages[] = {
		{"cut by one byte", [](Bytes &b) { b.pop_back(); }, src.size() + SLACK},
		{"cut to one byte", [](Bytes &b) { b.resize(1); }, src.size() + SLACK},
		{"first byte flipped", [](Bytes &b) { b[0] ^= 0xFF; }, src.size() + SLACK},
		{"one stray byte after", [](Bytes &b) { b.push_back(0); }, src.size() + SLACK},
		{"capacity one byte short", [](Bytes &) {}, src.size() - 1},
	};
	for (const codec &c : real_codecs) {
		for (const damage &d : damages) {
			SCOPED_TRACE(std::string(c.name) + ", " + d.name);
			Bytes block = compress(c.alg, src);
			d.apply(block);
			// An exact-size copy, so that an over-read shows under the sanitizer.
			std::unique_ptr<u8[]> exact(new u8[block.size()]);
			memcpy(exact.get(), block.data(), block.size());
			guarded out(d.cap);
			EXPECT_LE(block_decompress(c.alg, exact.get(), block.size(), out.data(), out.cap), 0)
				<< "damaged block accepted";
			EXPECT_TRUE(out.guard_intact()) << "decoder wrote past its capacity";
		}
	}
}

} // namespace
