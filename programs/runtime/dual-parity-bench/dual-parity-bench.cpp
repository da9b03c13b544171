// dual-parity-bench: checks the RAID-6 library table against the generic one
// on 13 data strips of 512 KiB and their P and Q, and times the syndrome and
// the three recoveries with both. No arguments, no runtime process; a failed
// check prints its message and aborts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <ruk/args.h>
#include "ec_bench_util.h"
#include "ruk/clock.h"
#include "ruk/ec.h"

namespace {

constexpr int disks = ec_data_strips;
constexpr size_t strip = ec_strip_bytes;
constexpr size_t recovery_bytes = 2 * strip;

alignas(64) u8 data[disks][strip];
alignas(64) u8 pq[2][strip];	 // reference P and Q (library)
alignas(64) u8 pq_gen[2][strip]; // P and Q of the generic table
alignas(64) u8 lost_data[2][strip];
alignas(64) u8 lost_parity[strip];

struct side {
	const char *tag; // "[Library]" or "[Generic]"
	raid6_calls *t;
};

const side sides[] = {{"[Library]", &raid6_ops}, {"[Generic]", &raid6_gen_ops}};

// The stripe's data pointers, with lost strips a and b (when >= 0) pointing
// at scratch strips, which are cleared so that only a rebuild can fill them.
struct strips {
	void *v[disks];
	strips(int a = -1, int b = -1)
	{
		for (int i = 0; i < disks; i++)
			v[i] = data[i];
		memset(lost_data, 0, sizeof lost_data);
		memset(lost_parity, 0, sizeof lost_parity);
		if (a >= 0)
			v[a] = lost_data[0];
		if (b >= 0)
			v[b] = lost_data[1];
	}
};

void test_correctness()
{
	ec_random_tail(&data[0][0], sizeof data);
	strips s;
	const char *wrong = "wrong evaluation of the syndrome";
	ec_check(raid6_ops.gen_syndrome(disks, strip, s.v, pq[0], pq[1]) == 0, wrong);
	ec_check(raid6_gen_ops.gen_syndrome(disks, strip, s.v, pq_gen[0], pq_gen[1]) == 0, wrong);
	ec_check(memcmp(pq, pq_gen, sizeof pq) == 0, wrong);
}

void speed_test()
{
	ec_read_urandom(data, sizeof data);
	strips s;
	u8(*out[])[strip] = {pq, pq_gen};
	for (int i = 0; i < 2; i++) {
		const u64 t0 = get_abs_time_us();
		const int r = sides[i].t->gen_syndrome(disks, strip, s.v, out[i][0], out[i][1]);
		const u64 t1 = get_abs_time_us();
		ec_check(r == 0, "wrong evaluation of the syndrome");
		printf("%s RAID6 encode time %gMB/sec\n", sides[i].tag,
		       ec_mb_per_sec(ec_data_bytes, t0, t1));
	}
	srandom(unsigned(time(nullptr)));
}

int draw()
{
	return int(random() % disks);
}

// Rebuilds data strip a (and b when >= 0), and the parity whose reference is
// `parity` when not NULL, with each table through call(table, strips), checks
// the rebuilt strips and prints the speed.
template <class Call>
void recovery(int a, int b, const u8 *parity, const char *failed, const char *what, Call &&call)
{
	for (const side &sd : sides) {
		strips s(a, b);
		const u64 t0 = get_abs_time_us();
		const int r = call(*sd.t, s.v);
		const u64 t1 = get_abs_time_us();
		const bool ok = r == 0 && !memcmp(lost_data[0], data[a], strip) &&
				(b < 0 || !memcmp(lost_data[1], data[b], strip)) &&
				(!parity || !memcmp(lost_parity, parity, strip));
		if (!ok) {
			printf("%s ", sd.tag);
			ec_fail(failed);
		}
		printf("%s RAID6 recovery %s %gMB/sec\n", sd.tag, what,
		       ec_mb_per_sec(recovery_bytes, t0, t1));
	}
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	raid6_lib_init();
	raid6_generic_init();
	test_correctness();
	speed_test();
	const int a = draw();
	recovery(a, -1, pq[0], "one data block lost + p recovery failed", "one data block + p",
		 [a](raid6_calls &t, void **v) {
			 return t.recov_datap(disks, strip, a, v, lost_parity, pq[1]);
		 });

	int b0 = draw(), b1 = draw();
	while (b1 == b0)
		b1 = draw();
	if (b0 > b1)
		std::swap(b0, b1);
	recovery(b0, b1, nullptr, "two data blocks lost recovery failed", "two data blocks",
		 [b0, b1](raid6_calls &t, void **v) {
			 return t.recov_2data(disks, strip, b0, b1, v, pq[0], pq[1]);
		 });

	const int c = draw();
	recovery(c, -1, pq[1], "one data block lost + q recovery failed", "one data block + q",
		 [c](raid6_calls &t, void **v) {
			 return t.recov_dataq(disks, strip, c, v, pq[0], lost_parity);
		 });
	return 0;
}
