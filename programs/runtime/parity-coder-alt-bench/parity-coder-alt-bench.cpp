// parity-coder-alt-bench: times the n+k encoder on 13 data strips of 512 KiB
// and 2 parity strips, and rebuilds every data strip missing from 13
// randomly drawn strips with the one-strip recovery. No arguments, no
// runtime process; a failed check aborts.
#include <cstdio>
#include <cstring>

#include <ruk/args.h>
#include "ec_bench_util.h"
#include "ruk/clock.h"
#include "ruk/ec.h"

namespace {

constexpr int n = ec_data_strips, k = ec_parity_strips;
constexpr size_t strip = ec_strip_bytes;

alignas(64) u8 data[n][strip];
alignas(64) u8 parity[k][strip];
alignas(64) u8 rebuilt[strip];

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	// Fault the strips in first, so that the timed encode does no page faults.
	memset(data, 0, sizeof data);
	memset(parity, 0, sizeof parity);
	ec_read_urandom(data, sizeof data);
	u8 idx[n];
	bool held[n + k];
	ec_choose_available(idx, held);

	void *d[n], *p[k], *avail[n];
	for (int i = 0; i < n; i++)
		d[i] = data[i];
	for (int r = 0; r < k; r++)
		p[r] = parity[r];
	const u64 t0 = get_abs_time_us();
	const int r = nk_encode(n, k, d, strip, p);
	const u64 t1 = get_abs_time_us();
	ec_check(r == 0, nullptr);
	printf("Encode speed %gMB/sec\n", ec_mb_per_sec(ec_data_bytes, t0, t1));

	for (int i = 0; i < n; i++)
		avail[i] = idx[i] < n ? d[idx[i]] : p[idx[i] - n];
	for (int lost = 0; lost < n; lost++) {
		if (held[lost])
			continue;
		printf("Recovering %d\n", lost);
		memset(rebuilt, 0, sizeof rebuilt);
		ec_check(nk_recover_1data_strip(n, k, avail, idx, strip, lost, rebuilt) == 0 &&
				 !memcmp(rebuilt, data[lost], strip),
			 nullptr);
	}
	return 0;
}
