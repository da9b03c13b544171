// castagnoli-checksum-check: CRC-32C of every prefix of the 128-byte test
// buffer and of a 20,643-byte buffer against fixed values, on the current
// path and on the generic table path, then the speed of both paths.
// A failed case prints ***FAIL*** and leaves the exit status at 0.
#include <cstdio>

#include <ruk/crc.h>

#include <ruk/args.h>
#include "checksum_common.h"
#include "crc32c_prefixes.h"

using namespace checksum;

namespace {

int exit_status;

void print_case(u32 got, u32 want, const char *label)
{
	printf("%s: %08lx (%s)\n", verdict(got == want), (unsigned long)got, label);
}

// Prints the case on the current path, then on the generic path.
void check_both_paths(const u8 *buf, size_t len, u32 want, const char *label)
{
	print_case(ruk_crc32(buf, len), want, label);
	const int saved = crc32_use_sse;
	crc32_use_sse = 0;
	print_case(ruk_crc32(buf, len), want, label);
	crc32_use_sse = saved;
}

// 100 passes over the long buffer in blocks of `block` bytes.
void speed(const char *name, const u8 *lbuf, size_t block)
{
	pass_speed(name, 100, [&] {
		u32 sum = 0;
		for (size_t off = 0; off < LBUF_SIZE; off += block)
			sum += ruk_crc32(lbuf + off, block);
		return sum;
	});
}

void speeds(const char *name, int use_sse, const u8 *lbuf)
{
	const int saved = crc32_use_sse;
	crc32_use_sse = use_sse;
	char label[32];
	speed(name, lbuf, LBUF_SIZE);
	snprintf(label, sizeof label, "%s/4K", name);
	speed(label, lbuf, 4096);
	snprintf(label, sizeof label, "%s/512", name);
	speed(label, lbuf, 512);
	crc32_use_sse = saved;
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	u8 buf[CRC_BUF_SIZE];
	build_crc_buffer(buf);
	for_each_prefix(CRC_BUF_SIZE, [&](int n, const char *label) {
		check_both_paths(buf, n, TEST_EXPS[n], label);
	});

	static u8 lbuf_small[20643];
	for (size_t k = 0; k < sizeof lbuf_small; k++)
		lbuf_small[k] = u8((17 * k) % 257);
	check_both_paths(lbuf_small, sizeof lbuf_small, 0x0f264d53, "lbuf");

	u8 *lbuf = alloc_lbuf(lbuf_fill::pattern);
	speeds("CRC32", 0, lbuf);
	if (ruk_is_crc32_sse_supported())
		speeds("CRC32-SSE", 1, lbuf);
	ruk_free(lbuf);
	return exit_status;
}
