// The library field: ISA-L's matrix routines and its erasure-code and P+Q
// kernels, which pick their SIMD form at run time.
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ec_int.h"

size_t ec_isal_chunk_bytes = size_t(1) << 30;

namespace {

constexpr int max_strips = 255;

// Calls fn(off, len) over [0, bytes) in runs of at most ec_isal_chunk_bytes;
// stops at the first non-zero result and returns it.
template <class Fn>
int chunked(size_t bytes, Fn &&fn)
{
	for (size_t off = 0; off < bytes;) {
		const size_t len = std::min(bytes - off, ec_isal_chunk_bytes);
		if (int r = fn(off, int(len)))
			return r;
		off += len;
	}
	return 0;
}

// Fills out[] with the n pointers of v advanced by off bytes.
template <class Ptr>
void advance(Ptr *out, void *const *v, int n, size_t off)
{
	for (int i = 0; i < n; i++)
		out[i] = Ptr(static_cast<u8 *>(v[i]) + off);
}

size_t isal_prep_bytes(int cols, int rows)
{
	return size_t(32) * size_t(cols) * size_t(rows);
}

void isal_prepare(int cols, int rows, const u8 *coef, u8 *prep)
{
	ec_init_tables(cols, rows, const_cast<u8 *>(coef), prep);
}

void isal_apply(int cols, int rows, const u8 *prep, size_t bytes, void *const *src,
		void *const *dst)
{
	u8 *tables = const_cast<u8 *>(prep);
	if (bytes <= ec_isal_chunk_bytes) {
		ec_encode_data(int(bytes), cols, rows, tables, (u8 **)src, (u8 **)dst);
		return;
	}
	u8 *s[max_strips], *d[max_strips];
	chunked(bytes, [&](size_t off, int len) {
		advance(s, src, cols, off);
		advance(d, dst, rows, off);
		ec_encode_data(len, cols, rows, tables, s, d);
		return 0;
	});
}

// pq_gen wants lengths that are a multiple of 32 and 32-byte aligned
// strips, and at least two data strips (it refuses fewer).
bool isal_syndrome(int disks, size_t bytes, void *const *data, void *p, void *q)
{
	uintptr_t bits = uintptr_t(p) | uintptr_t(q) | bytes;
	for (int i = 0; i < disks; i++)
		bits |= uintptr_t(data[i]);
	if (bits & 31)
		return false;
	void *all[max_strips + 2];
	std::copy(data, data + disks, all);
	all[disks] = p;
	all[disks + 1] = q;
	const int vects = disks + 2;
	if (bytes <= ec_isal_chunk_bytes)
		return pq_gen(vects, int(bytes), all) == 0;
	return chunked(bytes, [&](size_t off, int len) {
		       void *v[max_strips + 2];
		       advance(v, all, vects, off);
		       return pq_gen(vects, len, v);
	       }) == 0;
}

int isal_invert(u8 *in, u8 *out, int n)
{
	return gf_invert_matrix(in, out, n);
}

void isal_cauchy(int n, int k, u8 *c)
{
	std::vector<u8> a(size_t(n + k) * size_t(n));
	gf_gen_cauchy1_matrix(a.data(), n + k, n);
	memcpy(c, a.data() + size_t(n) * size_t(n), size_t(k) * size_t(n));
}

u8 isal_mul(u8 a, u8 b)
{
	return gf_mul(a, b);
}

} // namespace

const gf_backend ec_isal_backend = {
	.mul = isal_mul,
	.invert = isal_invert,
	.cauchy = isal_cauchy,
	.prep_bytes = isal_prep_bytes,
	.prepare = isal_prepare,
	.apply = isal_apply,
	.syndrome = isal_syndrome,
};
