/* The erasure-coding header compiled as C11: one encode and one recovery
 * through each kind of call. ruk_ec_c_compat_check() is run by the C++ tests. */
#include "ruk/ec.h"

#include <string.h>

/* 0 on success, otherwise the number of the failed step. */
int ruk_ec_c_compat_check(void)
{
	unsigned char d0[32], d1[32], p[32], q[32], out[32];
	void *data[2] = {d0, d1}, *parity[1] = {p}, *avail[2] = {d1, p};
	const u8 idx[2] = {1, 2};
	struct raid6_calls *t = &raid6_gen_ops;
	int i;

	for (i = 0; i < 32; i++) {
		d0[i] = (unsigned char)(i * 7);
		d1[i] = (unsigned char)(255 - i);
	}
	if (nk_encode(2, 1, data, sizeof(d0), parity))
		return 1;
	if (nk_recover_1data_strip(2, 1, avail, idx, sizeof(d0), 0, out) || memcmp(out, d0, 32))
		return 2;
	raid6_generic_init();
	if (t->gen_syndrome(2, sizeof(d0), data, p, q))
		return 3;
	data[1] = out;
	if (t->recov_dataq(2, sizeof(d0), 1, data, p, q) || memcmp(out, d1, 32))
		return 4;
	return 0;
}
