/*
 * Checks the library's CRC-32C on both of its paths, CRC-64 in its direct and table forms, and
 * fast_adler32 against fixed known values, bit-at-a-time models and zlib's adler32_z. CrcPath sets
 * the global crc32_use_sse selector for one scope and restores it, so each CRC-32C check can run
 * once per path. Further tests cover empty input, random lengths and misalignments, and continuing
 * a finished value over the rest of the data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "ruk/crc.h"

namespace {

using Bytes = std::vector<u8>;

// Bit-at-a-time models of the two reflected CRCs, working on the raw register.
u32 crc32c_model(u32 reg, const u8 *p, size_t n)
{
	// Each byte is XORed into the low end of the register. Each of the eight right shifts then
	// XORs in the polynomial when the bit shifted out was 1; 0u - (reg & 1) is all ones or all
	// zeros, which selects the polynomial without a branch.
	while (n--) {
		reg ^= *p++;
		for (int b = 0; b < 8; b++)
			reg = (reg >> 1) ^ (0x82F63B78u & (0u - (reg & 1)));
	}
	return reg;
}

// The same scheme on a 64-bit register. Callers compare it directly with ruk_crc64 from the same
// seed, with no inversion before or after.
u64 crc64_model(u64 reg, const u8 *p, size_t n)
{
	while (n--) {
		reg ^= *p++;
		for (int b = 0; b < 8; b++)
			reg = (reg >> 1) ^ (0x95AC9329AC4BC9B5ull & (0ull - (reg & 1)));
	}
	return reg;
}

// Runs the body with the CRC-32C path forced, restoring the selector after.
class CrcPath {
public:
	// The current selector is saved before it is overwritten, so the destructor restores whatever
	// was set before, whichever path that was.
	explicit CrcPath(int sse) : saved_(crc32_use_sse) { crc32_use_sse = sse; }
	~CrcPath() { crc32_use_sse = saved_; }

private:
	int saved_;
};

// The chosen path is held only for the duration of this one call.
u32 crc32_on(int sse, const void *p, size_t n)
{
	CrcPath path(sse);
	return ruk_crc32(p, n);
}

u32 crc32up_on(int sse, u32 prev, const void *p, size_t n)
{
	CrcPath path(sse);
	return ruk_crc32up(prev, p, n);
}

// The checksum programs' 128-byte buffer: 0x1F filler with the 50-byte test
// string (48 characters, 0xFF, 0) at offsets 0 and 64.
Bytes checksum_test_buffer()
{
	static const char str[] = "this is a test string12350011!@#$%^&()-=/'{}<>~~";
	static_assert(sizeof(str) == 49);
	// Each copy fills 50 bytes from its offset, so bytes 50 to 63 and 114 to 127 keep the 0x1F
	// filler.
	Bytes b(128, 0x1F);
	for (size_t off : {0, 64}) {
		memcpy(&b[off], str, 48);
		b[off + 48] = 0xFF;
		b[off + 49] = 0;
	}
	return b;
}

Bytes bytes_of(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

struct KnownCase {
	const char *name;
	Bytes data;
	std::optional<u32> crc32c;
	std::optional<u64> crc64; // from seed 0
	std::optional<u32> adler; // from start 0
};

// A nullopt leaves that checksum unchecked for the row; the empty input expects 0 from all three.
std::vector<KnownCase> known_cases()
{
	Bytes tb = checksum_test_buffer();
	Bytes long_buf(20643);
	// (17 * k) % 257 runs from 0 to 256 and the cast turns 256 into 0, so the pattern repeats
	// every 257 bytes.
	for (size_t k = 0; k < long_buf.size(); k++)
		long_buf[k] = static_cast<u8>((17 * k) % 257);
	return {
		{"empty", {}, 0, 0, 0},
		{"first byte", Bytes(tb.begin(), tb.begin() + 1), 0xe47f9043u, 0x985b3e827bed2b63ull,
		 0x00740074u},
		{"123456789", bytes_of("123456789"), 0xE3069283u, 0xe9c6d914c4b8d9caull, 0x091501ddu},
		{"zero page", Bytes(4096, 0), 0x98F94189u, 0, 0},
		{"20643 bytes", long_buf, 0x0f264d53u, std::nullopt, std::nullopt},
	};
}

// A set value is checked on both CRC-32C paths and in both CRC-64 forms, so a mismatch on either
// one fails the case.
TEST(Checksums, KnownValues)
{
	for (const KnownCase &c : known_cases()) {
		SCOPED_TRACE(c.name);
		const u8 *p = c.data.data();
		size_t n = c.data.size();
		if (c.crc32c) {
			EXPECT_EQ(crc32_on(1, p, n), *c.crc32c);
			EXPECT_EQ(crc32_on(0, p, n), *c.crc32c);
		}
		if (c.crc64) {
			EXPECT_EQ(ruk_crc64(0, p, n), *c.crc64);
			EXPECT_EQ(ruk_crc64_table(0, p, n), *c.crc64);
		}
		if (c.adler) {
			EXPECT_EQ(fast_adler32(0, p, n), *c.adler);
		}
	}
}

// A length of zero must return the starting value, here with a null pointer. The last Adler line
// expects the start value back for a null pointer even with length 5.
TEST(Checksums, NoDataLeavesValueUnchanged)
{
	const u8 b = 7;
	for (int sse : {0, 1}) {
		EXPECT_EQ(crc32_on(sse, nullptr, 0), 0u);
		EXPECT_EQ(crc32up_on(sse, 0x12345678, nullptr, 0), 0x12345678u);
	}
	EXPECT_EQ(ruk_crc64(0xabcdef, nullptr, 0), 0xabcdefull);
	EXPECT_EQ(ruk_crc64_table(0xabcdef, nullptr, 0), 0xabcdefull);
	EXPECT_EQ(fast_adler32(0, nullptr, 0), 0u);
	EXPECT_EQ(fast_adler32(0, &b, 0), 0u);
	EXPECT_EQ(fast_adler32(0x00070007, nullptr, 5), 0x00070007u);
}

// Random lengths and misalignments: both CRC-32C paths, both CRC-64 forms and
// the bitwise models agree; Adler-32 agrees with zlib from any valid start.
TEST(Checksums, PathsAgreeWithModels)
{
	std::mt19937_64 rng(20643);
	Bytes buf(70000 + 16);
	for (auto &b : buf)
		b = static_cast<u8>(rng());
	std::vector<size_t> lens = {0, 1, 7, 8, 9, 15, 16, 63, 64, 65, 512, 4096, 70000};
	for (int i = 0; i < 40; i++)
		lens.push_back(rng() % 70001);
	for (size_t len : lens) {
		size_t misalign = rng() % 16;
		const u8 *p = buf.data() + misalign;
		SCOPED_TRACE("len " + std::to_string(len) + " misalign " + std::to_string(misalign));

		// The CRC-32C result is the register inverted after starting from all ones, so the model
		// is seeded with ~0u and its output inverted.
		u32 want32 = ~crc32c_model(~0u, p, len);
		EXPECT_EQ(crc32_on(1, p, len), want32);
		EXPECT_EQ(crc32_on(0, p, len), want32);

		u64 seed = rng();
		u64 want64 = crc64_model(seed, p, len);
		EXPECT_EQ(ruk_crc64(seed, p, len), want64);
		EXPECT_EQ(ruk_crc64_table(seed, p, len), want64);

		// Both halves are drawn below 65521, the Adler-32 modulus, so the start is a value a real
		// Adler-32 could hold.
		u32 start = static_cast<u32>(rng() % 65521) | static_cast<u32>(rng() % 65521) << 16;
		EXPECT_EQ(fast_adler32(start, p, len), adler32_z(start, p, len));
	}
}

// Continuing a finished checksum over the rest equals one pass over the whole.
TEST(Checksums, ContinuationOverRandomSplits)
{
	std::mt19937_64 rng(5110);
	Bytes buf(9000);
	for (auto &b : buf)
		b = static_cast<u8>(rng());
	for (int i = 0; i < 60; i++) {
		size_t len = rng() % (buf.size() + 1);
		size_t cut = rng() % (len + 1);
		const u8 *a = buf.data(), *b = buf.data() + cut;
		SCOPED_TRACE("len " + std::to_string(len) + " cut " + std::to_string(cut));
		for (int sse : {0, 1}) {
			CrcPath path(sse);
			// cut is drawn from 0 to len, so either part may be empty.
			EXPECT_EQ(ruk_crc32up(ruk_crc32(a, cut), b, len - cut), ruk_crc32(a, len));
		}
		EXPECT_EQ(ruk_crc64(ruk_crc64(3, a, cut), b, len - cut), ruk_crc64(3, a, len));
		EXPECT_EQ(fast_adler32(fast_adler32(0, a, cut), b, len - cut), fast_adler32(0, a, len));
	}
}

} // namespace
