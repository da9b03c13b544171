// block-compressor-check: the runtime's LZ4 compressor against the standard
// one. Every prefix and slice of a 130-byte buffer is compressed by both,
// each block's CRC-32C compared with the expected table and each block
// decompressed again; then blocks of up to 512 KiB of random words are
// compressed by each and read back by both decompressors.
// A CRC mismatch prints ***FAIL*** and leaves the exit status at 0; a
// failed or wrong decompression stops the program with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ruk/crc.h>
#include <ruk/lz4t.h>
#include <ruk/random.h>

#include <ruk/args.h>
#include "checksum_common.h"
#include "lz4_blocks.h"

using checksum::verdict;

namespace {

// Two 0x1F bytes, then TEST_STR with its 0xFF and zero byte, then nine 0x1F.
constexpr char TEST_STR[] = "0000this is a te123st ===string12350011456789zaabcdeaaaaacdekzl@@#k"
			    "1456789kjf,mhjg12344sfds====00thislj()-===/'{}<>~~\xff";
static_assert(sizeof(TEST_STR) == 119);
constexpr int TEST_BUF_SIZE = 2 + int(sizeof(TEST_STR)) + 9;
static_assert(TEST_BUF_SIZE == 130);

constexpr int BLOCK_CAP = 16 << 10;
constexpr int CROSS_SIZE = 512 << 10;
constexpr int CROSS_STEP = 32 << 10;

[[noreturn]] void err(const char *msg)
{
	printf("%s\n", msg);
	exit(1);
}

using compress_fn = int (*)(const char *, char *, int, int);
using decompress_fn = int (*)(const char *, char *, int, int);

// Decompresses `block` into `out` (capacity `cap`) and requires the original.
void expect_original(decompress_fn dec, const char *block, int block_len, char *out, int cap,
		     const char *orig, int len)
{
	const int n = dec(block, out, block_len, cap);
	if (n < 1)
		err("LZ4 error");
	if (n != len)
		err("decompressed size mismatch original");
	if (memcmp(out, orig, len) != 0)
		err("decompressed content mismatch original one");
}

// One case through one compressor and its own decompressor; `mark` starts
// the line ("  " for the standard calls, "t " for the runtime's).
void check_with(const char *mark, compress_fn comp, decompress_fn dec, const char *label,
		const char *data, int len, u32 expected)
{
	static char block[BLOCK_CAP], back[BLOCK_CAP];
	const int n = comp(data, block, len, BLOCK_CAP);
	if (n < 1)
		err("LZ4 error");
	const u32 crc = ruk_crc32(block, n);
	printf("%s%s: %s: crc=%08x, expect=%08x, %d -> %d\n", mark, verdict(crc == expected), label, crc,
	       expected, len, n);
	expect_original(dec, block, n, back, BLOCK_CAP, data, len);
}

void check(const char *label, const char *data, int len, u32 expected)
{
	check_with("  ", LZ4_compress_default, LZ4_decompress_safe, label, data, len, expected);
}

void check_tiny(const char *label, const char *data, int len, u32 expected)
{
	check_with("t ", LZ4t_compress_default, LZ4t_decompress_safe, label, data, len, expected);
}

void check_both(const char *label, const char *data, int len, u32 expected)
{
	check(label, data, len, expected);
	check_tiny(label, data, len, expected);
}

// The slices of `len` bytes at offsets 1 .. TEST_BUF_SIZE - len, against
// table entries 0 .. TEST_BUF_SIZE - len - 1.
void slice_cases(const char *buf, int family, int len, const u32 *exps)
{
	char label[64];
	for (int off = 1; off + len <= TEST_BUF_SIZE; off++) {
		snprintf(label, sizeof label, "case #%d, %d bytes, offs %d", family, len, off);
		check_both(label, buf + off, len, exps[off - 1]);
	}
}

void do_auto_test()
{
	char buf[TEST_BUF_SIZE];
	memset(buf, 0x1F, sizeof buf);
	memcpy(buf + 2, TEST_STR, sizeof TEST_STR);

	static_assert(RUK_ARRAY_SIZE(TEST_EXPS) == TEST_BUF_SIZE);
	static_assert(RUK_ARRAY_SIZE(TEST_EXPS2) == TEST_BUF_SIZE - 16);
	static_assert(RUK_ARRAY_SIZE(TEST_EXPS3) == TEST_BUF_SIZE - 32);
	static_assert(RUK_ARRAY_SIZE(TEST_EXPS4) == TEST_BUF_SIZE - 64);
	char label[32];
	for (int n = 1; n <= TEST_BUF_SIZE; n++) {
		snprintf(label, sizeof label, "%d bytes", n);
		check_both(label, buf, n, TEST_EXPS[n - 1]);
	}
	slice_cases(buf, 2, 16, TEST_EXPS2);
	slice_cases(buf, 3, 32, TEST_EXPS3);
	slice_cases(buf, 4, 64, TEST_EXPS4);
}

// Blocks of 32 KiB .. 512 KiB of random words, from each compressor, read
// back by both decompressors.
void cross_test()
{
	std::vector<char> src(CROSS_SIZE), out(LZ4t_compressBound(CROSS_SIZE)), back(CROSS_SIZE);
	ruk_rand_state st;
	ruk_srandomdev(&st);
	for (size_t i = 0; i < src.size(); i += 8) {
		const u64 word = ruk_random(&st) & 0xFFFFFFFF; // little-endian: value low, zero high
		memcpy(&src[i], &word, 8);
	}
	const int cap = int(out.size());
	for (int size = CROSS_STEP; size <= CROSS_SIZE; size += CROSS_STEP) {
		const struct {
			const char *fmt;
			compress_fn comp;
		} compressors[] = {{"  %d -> %d\n", LZ4_compress_default}, {"t %d -> %d\n", LZ4t_compress_default}};
		for (const auto &c : compressors) {
			const int n = c.comp(src.data(), out.data(), size, cap);
			if (n < 1)
				err("LZ4 error");
			printf(c.fmt, size, n);
			expect_original(LZ4t_decompress_safe, out.data(), n, back.data(), CROSS_SIZE, src.data(), size);
			expect_original(LZ4_decompress_safe, out.data(), n, back.data(), CROSS_SIZE, src.data(), size);
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	do_auto_test();
	cross_test();
	return 0;
}
