// parity-coder-bench: checks the RS8 library table against the generic one
// on 13 data strips of 512 KiB and 2 parity strips, times encoding with both,
// and rebuilds every data strip missing from 13 randomly drawn strips with
// both. No arguments, no runtime process; a failed check aborts.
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
alignas(64) u8 data_copy[n][strip];
alignas(64) u8 parity[k][strip];      // library
alignas(64) u8 parity_gen[k][strip];  // generic
alignas(64) u8 parity_copy[k][strip]; // the library's, kept for the recoveries
alignas(64) u8 rebuilt[strip];

struct side {
	const char *tag; // "[Library]" or "[Generic]"
	rs8_calls *t;
};

const side sides[] = {{"[Library]", &rs8_ops}, {"[Generic]", &rs8_gen_ops}};

struct pointers {
	void *data[n], *parity[k], *parity_gen[k];
	pointers()
	{
		for (int i = 0; i < n; i++)
			data[i] = ::data[i];
		for (int r = 0; r < k; r++) {
			parity[r] = ::parity[r];
			parity_gen[r] = ::parity_gen[r];
		}
	}
};

void init_tables()
{
	rs8_lib_init();
	rs8_lib_gen_init();
}

void test_correctness()
{
	init_tables();
	ec_random_tail(&data[0][0], sizeof data);
	pointers p;
	const char *wrong = "wrong evaluation of the syndrome";
	ec_check(rs8_ops.encode(&rs8_ops, n, k, p.data, strip, p.parity) == 0, wrong);
	ec_check(rs8_gen_ops.encode(&rs8_gen_ops, n, k, p.data, strip, p.parity_gen) == 0, wrong);
	ec_check(memcmp(parity, parity_gen, sizeof parity) == 0, wrong);
}

void speed_test()
{
	init_tables();
	ec_read_urandom(data, sizeof data);
	memcpy(data_copy, data, sizeof data);
	pointers p;
	void **out[] = {p.parity, p.parity_gen};
	for (int i = 0; i < 2; i++) {
		const u64 t0 = get_abs_time_us();
		const int r = sides[i].t->encode(sides[i].t, n, k, p.data, strip, out[i]);
		const u64 t1 = get_abs_time_us();
		ec_check(r == 0, nullptr);
		printf("%s Encode speed %gMB/sec\n", sides[i].tag,
		       ec_mb_per_sec(ec_data_bytes, t0, t1));
	}
	memcpy(parity_copy, parity, sizeof parity);
}

void recover_missing()
{
	u8 idx[n];
	bool held[n + k];
	ec_choose_available(idx, held);
	void *avail[n];
	for (int i = 0; i < n; i++)
		avail[i] = idx[i] < n ? (void *)data[idx[i]] : (void *)parity_copy[idx[i] - n];
	for (int lost = 0; lost < n; lost++) {
		if (held[lost])
			continue;
		for (const side &sd : sides) {
			printf("%s Recovering %d\n", sd.tag, lost);
			memset(rebuilt, 0, sizeof rebuilt);
			const u64 t0 = get_abs_time_us();
			const int r = sd.t->recover(sd.t, n, k, avail, idx, strip, lost, rebuilt);
			const u64 t1 = get_abs_time_us();
			ec_check(r == 0 && !memcmp(rebuilt, data_copy[lost], strip), nullptr);
			printf("%s Recovering speed %gMB/sec\n", sd.tag, ec_mb_per_sec(strip, t0, t1));
		}
	}
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	test_correctness();
	speed_test();
	recover_missing();
	return 0;
}
