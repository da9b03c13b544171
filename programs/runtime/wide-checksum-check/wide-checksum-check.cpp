// wide-checksum-check: CRC-64 (from 0) of every prefix of the 128-byte test
// buffer against fixed values, then its speed. A failed case prints
// ***FAIL*** and leaves the exit status at 0.
#include <cstdio>

#include <ruk/crc.h>

#include <ruk/args.h>
#include "checksum_common.h"
#include "crc64_prefixes.h"

using namespace checksum;

namespace {

int exit_status;

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	u8 buf[CRC_BUF_SIZE];
	build_crc_buffer(buf);
	for_each_prefix(CRC_BUF_SIZE, [&](int n, const char *label) {
		const u64 got = ruk_crc64(0, buf, n);
		printf("%s: %llx (%s)\n", verdict(got == TEST_EXPS[n]), (unsigned long long)got, label);
	});

	u8 *lbuf = alloc_lbuf(lbuf_fill::zeros);
	pass_speed("CRC64", 100, [&] { return ruk_crc64(0, lbuf, LBUF_SIZE); });
	ruk_free(lbuf);
	return exit_status;
}
