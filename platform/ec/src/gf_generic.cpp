// The generic field: GF(2^8) over the polynomial 0x11D in plain C++, with
// tables built at compile time. It shares no code with the library field, so
// that comparing the two compares independent implementations.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "ec_int.h"
#include "ruk/byteorder.h"

static_assert(std::endian::native == std::endian::little);

namespace {

constexpr unsigned poly = 0x11d;

struct log_tables {
	std::array<u8, 510> exp{}; // exp[i] = 2^i, doubled so log a + log b needs no modulo
	std::array<u8, 256> log{}; // log[0] is unused
};

constexpr log_tables make_log_tables()
{
	log_tables t;
	unsigned x = 1;
	for (int i = 0; i < 255; i++) {
		t.exp[i] = t.exp[i + 255] = u8(x);
		t.log[x] = u8(i);
		x <<= 1;
		if (x & 0x100)
			x ^= poly;
	}
	return t;
}

constexpr log_tables lt = make_log_tables();

constexpr u8 gmul(u8 a, u8 b)
{
	return a && b ? lt.exp[lt.log[a] + lt.log[b]] : 0;
}

constexpr u8 ginv(u8 a) // a != 0
{
	return lt.exp[255 - lt.log[a]];
}

// mul_rows[c][x] = c * x: one 256-byte row per coefficient.
constexpr auto mul_rows = [] {
	std::array<std::array<u8, 256>, 256> m{};
	for (unsigned c = 0; c < 256; c++)
		for (unsigned x = 0; x < 256; x++)
			m[c][x] = gmul(u8(c), u8(x));
	return m;
}();

static_assert(gmul(2, 0x80) == 0x1d && gmul(0x53, ginv(0x53)) == 1 && ginv(1) == 1);
static_assert(mul_rows[3][7] == 9);

// Eight bytes multiplied by 2 at once.
constexpr u64 mul2x8(u64 q)
{
	return ((q << 1) & 0xfefefefefefefefeull) ^ (((q >> 7) & 0x0101010101010101ull) * 0x1d);
}

static_assert(mul2x8(0x8001) == 0x1d02);

// d = c * s (Add false) or d ^= c * s (Add true) over len bytes.
template <bool Add>
void mul_row(u8 *d, const u8 *s, u8 c, size_t len)
{
	if (c == 0) {
		if (!Add)
			memset(d, 0, len);
		return;
	}
	if (c == 1 && !Add) {
		memcpy(d, s, len);
		return;
	}
	const u8 *t = mul_rows[c].data();
	size_t x = 0;
	for (; x + 8 <= len; x += 8) {
		const u64 v = ruk_load_le64(s + x);
		u64 m;
		if (c == 1) {
			m = v;
		} else {
			m = 0;
			for (int b = 0; b < 64; b += 8)
				m |= u64(t[(v >> b) & 0xff]) << b;
		}
		ruk_store_le64(d + x, Add ? ruk_load_le64(d + x) ^ m : m);
	}
	for (; x < len; x++)
		d[x] = Add ? u8(d[x] ^ t[s[x]]) : t[s[x]];
}

size_t gen_prep_bytes(int cols, int rows)
{
	return size_t(cols) * size_t(rows);
}

void gen_prepare(int cols, int rows, const u8 *coef, u8 *prep)
{
	memcpy(prep, coef, gen_prep_bytes(cols, rows));
}

// Works through the strips in blocks that stay in the first-level cache
// while every source is added into them.
void gen_apply(int cols, int rows, const u8 *coef, size_t bytes, void *const *src,
	       void *const *dst)
{
	constexpr size_t block = 4096;
	for (size_t off = 0; off < bytes; off += block) {
		const size_t len = std::min(block, bytes - off);
		for (int r = 0; r < rows; r++) {
			u8 *d = static_cast<u8 *>(dst[r]) + off;
			const u8 *c = coef + size_t(r) * size_t(cols);
			mul_row<false>(d, static_cast<const u8 *>(src[0]) + off, c[0], len);
			for (int j = 1; j < cols; j++)
				mul_row<true>(d, static_cast<const u8 *>(src[j]) + off, c[j], len);
		}
	}
}

// P is the XOR of the strips; Q runs Horner's rule from the last strip down,
// q = 2 * q + D_i. Four words at a time keep four independent chains.
bool gen_syndrome(int disks, size_t bytes, void *const *data, void *pv, void *qv)
{
	const u8 *const *d = reinterpret_cast<const u8 *const *>(data);
	u8 *p = static_cast<u8 *>(pv), *q = static_cast<u8 *>(qv);
	constexpr int lanes = 4;
	size_t x = 0;
	for (; x + 8 * lanes <= bytes; x += 8 * lanes) {
		u64 ps[lanes], qs[lanes];
		for (int l = 0; l < lanes; l++)
			ps[l] = qs[l] = ruk_load_le64(d[disks - 1] + x + 8 * l);
		for (int i = disks - 2; i >= 0; i--)
			for (int l = 0; l < lanes; l++) {
				const u64 v = ruk_load_le64(d[i] + x + 8 * l);
				ps[l] ^= v;
				qs[l] = mul2x8(qs[l]) ^ v;
			}
		for (int l = 0; l < lanes; l++) {
			ruk_store_le64(p + x + 8 * l, ps[l]);
			ruk_store_le64(q + x + 8 * l, qs[l]);
		}
	}
	for (; x < bytes; x++) {
		u8 pb = d[disks - 1][x], qb = pb;
		for (int i = disks - 2; i >= 0; i--) {
			pb ^= d[i][x];
			qb = gmul(qb, 2) ^ d[i][x];
		}
		p[x] = pb;
		q[x] = qb;
	}
	return true;
}

// Row operations of Gauss-Jordan elimination: row a ^= f * row b.
void add_scaled(u8 *a, const u8 *b, u8 f, int n)
{
	const u8 *t = mul_rows[f].data();
	for (int i = 0; i < n; i++)
		a[i] ^= t[b[i]];
}

int gen_invert(u8 *in, u8 *out, int n)
{
	const auto row = [n](u8 *m, int r) { return m + size_t(r) * size_t(n); };
	memset(out, 0, size_t(n) * size_t(n));
	for (int i = 0; i < n; i++)
		row(out, i)[i] = 1;
	for (int c = 0; c < n; c++) {
		int p = c;
		while (p < n && row(in, p)[c] == 0)
			p++;
		if (p == n)
			return -1;
		if (p != c) {
			std::swap_ranges(row(in, p), row(in, p) + n, row(in, c));
			std::swap_ranges(row(out, p), row(out, p) + n, row(out, c));
		}
		const u8 *scale = mul_rows[ginv(row(in, c)[c])].data();
		for (int j = 0; j < n; j++) {
			row(in, c)[j] = scale[row(in, c)[j]];
			row(out, c)[j] = scale[row(out, c)[j]];
		}
		for (int r = 0; r < n; r++) {
			const u8 f = row(in, r)[c];
			if (r == c || f == 0)
				continue;
			add_scaled(row(in, r), row(in, c), f, n);
			add_scaled(row(out, r), row(out, c), f, n);
		}
	}
	return 0;
}

void gen_cauchy(int n, int k, u8 *c)
{
	for (int r = 0; r < k; r++)
		for (int j = 0; j < n; j++)
			c[r * n + j] = ginv(u8((n + r) ^ j));
}

u8 gen_mul(u8 a, u8 b)
{
	return gmul(a, b);
}

} // namespace

const gf_backend ec_generic_backend = {
	.mul = gen_mul,
	.invert = gen_invert,
	.cauchy = gen_cauchy,
	.prep_bytes = gen_prep_bytes,
	.prepare = gen_prepare,
	.apply = gen_apply,
	.syndrome = gen_syndrome,
};
