// two-sum-checksum-check: Adler-32 started from 0 (both sums 0) of every
// prefix of the 256-byte test buffer against fixed values, then its speed.
// A failed case prints ***FAIL*** and leaves the exit status at 0.
#include <cstdio>

#include <ruk/crc.h>

#include "adler32_prefixes.h"
#include <ruk/args.h>
#include "checksum_common.h"

using namespace checksum;

namespace {

int exit_status;

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	u8 buf[ADLER_BUF_SIZE];
	build_adler_buffer(buf);
	for_each_prefix(ADLER_BUF_SIZE, [&](int n, const char *label) {
		const u32 got = fast_adler32(0, buf, n);
		printf("%s: %08x, (%s)\n", verdict(got == TEST_EXPS[n]), got, label);
	});

	u8 *lbuf = alloc_lbuf(lbuf_fill::pattern);
	pass_speed("ADLER-32", 400, [&] { return fast_adler32(0, lbuf, LBUF_SIZE); });
	ruk_free(lbuf);
	return exit_status;
}
