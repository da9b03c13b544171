// Erasure-coding benchmark: the library tables side by side with the raw
// ISA-L calls they stand on (tables made once on the raw side), and, for
// information, the generic tables against the same raw calls.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include "ruk/ec.h"
#include "ruk_bench.h"

namespace {

using ruk::bench::compare;

// Thirteen data strips and two parity rows, inside the library limits of disks <= 253 and n + k <=
// 255; every benchmark below uses this one shape.
constexpr int n = 13, k = 2;

// n data strips and four more (P or parity 0, Q or parity 1, two outputs),
// 64-byte aligned, random.
struct stripe {
	size_t len;
	// One block holding all n + 4 strips back to back, each len bytes: strip i starts at mem + len
	// * i.
	u8 *mem;
	void *data[n], *p, *q, *out[2];

	explicit stripe(size_t len_) : len(len_)
	{
		// aligned_alloc wants a size that is a multiple of 64, and 4096 * 17 and 524288 * 17 both
		// are; because each strip starts at a multiple of len, every strip stays 64-byte aligned
		// at these lengths.
		mem = static_cast<u8 *>(aligned_alloc(64, len * (n + 4)));
		if (!mem)
			abort();
		// Seeded with len, so each size gets the same bytes on every run.
		std::mt19937_64 rng(len);
		for (size_t i = 0; i < len * (n + 4); i++)
			mem[i] = u8(rng());
		for (int i = 0; i < n; i++)
			data[i] = mem + len * i;
		p = mem + len * n;
		q = mem + len * (n + 1);
		out[0] = mem + len * (n + 2);
		out[1] = mem + len * (n + 3);
	}
	~stripe() { free(mem); }
	stripe(const stripe &) = delete;
	stripe &operator=(const stripe &) = delete;
};

// ISA-L tables for the given rows over the given columns.
std::vector<u8> isal_tables(int cols, int rows, std::vector<u8> coef)
{
	// ISA-L takes 32 bytes of tables per coefficient, so 13 columns by 2 rows come to 832 bytes.
	std::vector<u8> t(size_t(32) * cols * rows);
	ec_init_tables(cols, rows, coef.data(), t.data());
	return t;
}

// rows x cols coefficients: `want` rows (over all strips) times the inverse of
// the `have` rows.
std::vector<u8> decode_rows(std::vector<u8> have, const std::vector<u8> &want, int cols)
{
	std::vector<u8> inv(size_t(cols) * cols), out(want.size(), 0);
	// gf_invert_matrix destroys its input, which is why `have` is taken by value.
	if (gf_invert_matrix(have.data(), inv.data(), cols))
		abort();
	const int rows = int(want.size()) / cols;
	// Row r of the result is want row r times the inverse; a want row with a single 1 at column s
	// just picks inverse row s.
	for (int r = 0; r < rows; r++)
		for (int i = 0; i < cols; i++)
			for (int j = 0; j < cols; j++)
				out[r * cols + j] ^= gf_mul(want[r * cols + i], inv[i * cols + j]);
	return out;
}

void bench_syndrome(stripe &s, const char *label, std::uint64_t ops)
{
	void *all[n + 2];
	for (int i = 0; i < n; i++)
		all[i] = s.data[i];
	all[n] = s.p;
	all[n + 1] = s.q;
	// pq_gen takes the data strips followed by P and Q as one list of n + 2 vectors.
	auto raw = [&] { return pq_gen(n + 2, int(s.len), all); };
	char name[96];
	snprintf(name, sizeof name, "raid6 syndrome %s library vs pq_gen", label);
	compare(name, ops, [&] { return raid6_ops.gen_syndrome(n, s.len, s.data, s.p, s.q); }, raw);
	// The generic tables are timed only at the large size.
	if (s.len >= 65536) {
		snprintf(name, sizeof name, "raid6 syndrome %s generic vs pq_gen", label);
		compare(name, ops,
			[&] { return raid6_gen_ops.gen_syndrome(n, s.len, s.data, s.p, s.q); }, raw);
	}
}

void bench_encode(stripe &s, const char *label, std::uint64_t ops)
{
	std::vector<u8> a(size_t(n + k) * n);
	gf_gen_cauchy1_matrix(a.data(), n + k, n);
	// The first n * n entries of the Cauchy1 matrix are the identity, so the slice from n * n
	// onward holds the k parity rows.
	const std::vector<u8> t = isal_tables(n, k, {a.begin() + n * n, a.end()});
	void *par[] = {s.p, s.q};
	auto raw = [&] {
		ec_encode_data(int(s.len), n, k, const_cast<u8 *>(t.data()), (u8 **)s.data, (u8 **)par);
	};
	char name[96];
	snprintf(name, sizeof name, "rs8 encode %s library vs ec_encode_data", label);
	compare(name, ops, [&] { return rs8_ops.encode(&rs8_ops, n, k, s.data, s.len, par); }, raw);
	if (s.len >= 65536) {
		snprintf(name, sizeof name, "rs8 encode %s generic vs ec_encode_data", label);
		compare(name, ops,
			[&] { return rs8_gen_ops.encode(&rs8_gen_ops, n, k, s.data, s.len, par); },
			raw);
	}
}

// Data strip 5 rebuilt from the other data strips and parity 1, listed in a
// shuffled order.
void bench_recover(stripe &s, const char *label, std::uint64_t ops)
{
	constexpr int lost = 5;
	// Every strip except data strip 5 and parity 0 (index 13), so parity 1 (index 14) stands in
	// for the lost strip.
	const u8 idx[n] = {12, 3, 14, 0, 7, 1, 9, 11, 2, 4, 6, 10, 8};
	std::vector<u8> a(size_t(n + k) * n), have(size_t(n) * n), want(n, 0);
	gf_gen_cauchy1_matrix(a.data(), n + k, n);
	void *avail[n];
	for (int i = 0; i < n; i++) {
		std::copy_n(&a[size_t(idx[i]) * n], n, &have[size_t(i) * n]);
		// Indices below n are data strips, n is P and n + 1 is Q, matching the order the library
		// uses.
		avail[i] = idx[i] < n ? s.data[idx[i]] : idx[i] == n ? s.p : s.q;
	}
	// With a unit row at 5, the decode row is row 5 of the inverse, expressed over avail in its
	// shuffled order.
	want[lost] = 1;
	const std::vector<u8> t = isal_tables(n, 1, decode_rows(have, want, n));
	auto raw = [&] {
		ec_encode_data(int(s.len), n, 1, const_cast<u8 *>(t.data()), (u8 **)avail,
			       (u8 **)s.out);
	};
	auto ours = [&] {
		return rs8_ops.recover(&rs8_ops, n, k, avail, idx, s.len, lost, s.out[0]);
	};
	char name[96];
	snprintf(name, sizeof name, "rs8 recover %s library vs ec_encode_data", label);
	compare(name, ops, ours, raw);
	if (s.len < 65536) {
		snprintf(name, sizeof name, "rs8 recover %s uncached vs ec_encode_data", label);
		// rs8_lib_init clears the caches, so every operation pays for the matrix inversion again;
		// this is timed only at 4KiB.
		compare(name, ops, [&] { rs8_lib_init(); return ours(); }, raw);
	}
}

// Data strips 3 and 8 rebuilt from the others, P and Q.
void bench_two_data(stripe &s, const char *label, std::uint64_t ops)
{
	constexpr int a = 3, b = 8;
	std::vector<u8> have, want(size_t(2) * n, 0);
	void *src[n], *ptrs[n];
	int ns = 0;
	u8 pow = 1;
	// The P row is all ones and the Q row holds 2^i, the RAID-6 generator rows.
	std::vector<u8> prow(n, 1), qrow(n);
	for (int i = 0; i < n; i++, pow = gf_mul(pow, 2))
		qrow[i] = pow;
	for (int i = 0; i < n; i++) {
		// The pointers of the lost strips 3 and 8 point at the output strips, which receive the
		// rebuilt bytes.
		ptrs[i] = i == a ? s.out[0] : i == b ? s.out[1] : s.data[i];
		if (i == a || i == b)
			continue;
		std::vector<u8> unit(n, 0);
		unit[i] = 1;
		have.insert(have.end(), unit.begin(), unit.end());
		src[ns++] = s.data[i];
	}
	have.insert(have.end(), prow.begin(), prow.end());
	have.insert(have.end(), qrow.begin(), qrow.end());
	src[ns++] = s.p;
	src[ns++] = s.q;
	want[a] = 1;
	// The second want row starts at offset n, so n + b marks strip 8 in that row.
	want[n + b] = 1;
	const std::vector<u8> t = isal_tables(n, 2, decode_rows(have, want, n));
	// bench_encode left Cauchy parity in p and q, so the true P and Q are computed first, or the
	// rebuild would read parity of a different code.
	if (raid6_ops.gen_syndrome(n, s.len, s.data, s.p, s.q))
		abort();
	char name[96];
	snprintf(name, sizeof name, "raid6 two data %s library vs ec_encode_data", label);
	compare(name, ops, [&] { return raid6_ops.recov_2data(n, s.len, a, b, ptrs, s.p, s.q); },
		[&] {
			ec_encode_data(int(s.len), n, 2, const_cast<u8 *>(t.data()), (u8 **)src,
				       (u8 **)s.out);
		});
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	// Each table must be initialised before its slots are called.
	raid6_lib_init();
	raid6_generic_init();
	rs8_lib_init();
	rs8_lib_gen_init();
	struct size {
		const char *label;
		size_t len;
		std::uint64_t ops;
	};
	// 512 << 10 is 524288 bytes, run 20 times; the 4KiB strips are run 5000 times.
	for (const size &sz : {size{"512KiB", 512 << 10, 20}, size{"4KiB", 4096, 5000}}) {
		stripe s(sz.len);
		bench_syndrome(s, sz.label, sz.ops);
		bench_encode(s, sz.label, sz.ops);
		bench_recover(s, sz.label, sz.ops);
		bench_two_data(s, sz.label, sz.ops);
	}
	return 0;
}
