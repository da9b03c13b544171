// Test support: strips between guard bytes, and a bitwise model of the
// field and of both codes that shares nothing with the library.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ruk/ec.h"

namespace ect {

// c = a * b in GF(2^8) mod 0x11D, shift and add.
inline u8 mul(u8 a, u8 b)
{
	u8 c = 0;
	for (; b; b >>= 1) {
		if (b & 1)
			c ^= a;
		a = u8(a << 1) ^ (a & 0x80 ? 0x1d : 0);
	}
	return c;
}

inline u8 inv(u8 a)
{
	for (unsigned b = 1; b < 256; b++)
		if (mul(a, u8(b)) == 1)
			return u8(b);
	ADD_FAILURE() << "0 has no inverse";
	return 0;
}

// The RS8 parity coefficient c[r][j] = 1 / ((n + r) ^ j).
inline u8 cauchy(int n, int r, int j)
{
	return inv(u8((n + r) ^ j));
}

// `len` bytes placed `misalign` bytes past a 64-byte boundary, with guard
// bytes on both sides.
class strip {
public:
	static constexpr size_t guard = 64;
	static constexpr u8 guard_byte = 0xa5;

	explicit strip(size_t len = 0, size_t misalign = 0)
		: len_(len), mem_(len + 2 * guard + 128 + misalign, guard_byte)
	{
		const uintptr_t base = uintptr_t(mem_.data()) + guard;
		off_ = (64 - base % 64) % 64 + guard + misalign;
		memset(data(), 0, len_);
	}

	u8 *data() { return mem_.data() + off_; }
	const u8 *data() const { return mem_.data() + off_; }
	size_t size() const { return len_; }
	std::vector<u8> bytes() const { return {data(), data() + len_}; }
	void fill(u8 v) { memset(data(), v, len_); }
	void randomize(std::mt19937_64 &rng)
	{
		for (size_t i = 0; i < len_; i++)
			data()[i] = u8(rng());
	}
	bool guards_intact() const
	{
		for (size_t i = 0; i < mem_.size(); i++)
			if ((i < off_ || i >= off_ + len_) && mem_[i] != guard_byte)
				return false;
		return true;
	}

private:
	size_t len_, off_;
	std::vector<u8> mem_;
};

// n strips of `len` bytes, each misaligned by misalign(i).
template <class Misalign>
std::vector<strip> make_strips(int n, size_t len, Misalign misalign)
{
	std::vector<strip> v;
	v.reserve(n);
	for (int i = 0; i < n; i++)
		v.emplace_back(len, misalign(i));
	return v;
}

inline std::vector<void *> ptrs(std::vector<strip> &v)
{
	std::vector<void *> p;
	for (strip &s : v)
		p.push_back(s.data());
	return p;
}

inline bool guards_intact(const std::vector<strip> &v)
{
	for (const strip &s : v)
		if (!s.guards_intact())
			return false;
	return true;
}

// RAID-6 P and Q of the data, bytewise: XOR, and Horner's rule from the last
// strip down.
inline void model_pq(const std::vector<strip> &data, std::vector<u8> &p, std::vector<u8> &q)
{
	const size_t len = data.empty() ? 0 : data[0].size();
	p.assign(len, 0);
	q.assign(len, 0);
	for (size_t x = 0; x < len; x++)
		for (size_t i = data.size(); i-- > 0;) {
			const u8 d = data[i].data()[x];
			p[x] ^= d;
			q[x] = u8(q[x] << 1) ^ (q[x] & 0x80 ? 0x1d : 0) ^ d;
		}
}

// RS8 parity as the plain matrix product of C and the data.
inline std::vector<std::vector<u8>> model_parity(const std::vector<strip> &data, int k)
{
	const int n = int(data.size());
	const size_t len = data[0].size();
	std::vector<std::vector<u8>> parity(k, std::vector<u8>(len, 0));
	for (int r = 0; r < k; r++)
		for (int j = 0; j < n; j++) {
			const u8 c = cauchy(n, r, j);
			for (size_t x = 0; x < len; x++)
				parity[r][x] ^= mul(c, data[j].data()[x]);
		}
	return parity;
}

} // namespace ect
