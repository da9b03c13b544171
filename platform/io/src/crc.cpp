// CRC-32C, CRC-64 (Jones) and Adler-32.
//
// CRC-32C has two paths chosen by crc32_use_sse: ISA-L (hardware crc32
// instruction and carry-less multiply) and a portable slice-by-8 table path.
// Both work on the raw (non-inverted) CRC register; the public calls add the
// inversions of the standard definition.
#include <array>
#include <bit>
#include <cstring>

#include <isa-l/crc.h>
#include <isa-l/crc64.h>
#include <isa-l/igzip_lib.h>

#include "ruk/cpu.h"
#include "ruk/crc.h"

static_assert(std::endian::native == std::endian::little, "slice-by-8 reads little-endian words");

int crc32_use_sse = ruk_is_crc32_sse_supported() ? 1 : 0;

namespace {

template <typename T>
using Slice8Tables = std::array<std::array<T, 256>, 8>;

// Table 0 is the bytewise table; table k advances a byte through k further
// zero bytes, so eight lookups fold one 64-bit word into the register.
template <typename T, T Poly>
constexpr Slice8Tables<T> make_slice8_tables()
{
	Slice8Tables<T> t{};
	for (unsigned i = 0; i < 256; i++) {
		T c = i;
		for (int b = 0; b < 8; b++)
			c = (c & 1) ? (c >> 1) ^ Poly : c >> 1;
		t[0][i] = c;
	}
	for (unsigned k = 1; k < 8; k++)
		for (unsigned i = 0; i < 256; i++)
			t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
	return t;
}

// Slice-by-8 for a reflected CRC of type T with the reflected polynomial Poly.
template <typename T, T Poly>
class Slice8 {
	static constexpr Slice8Tables<T> tab = make_slice8_tables<T, Poly>();

	static T byte(T crc, u8 b) { return tab[0][(crc ^ b) & 0xff] ^ (crc >> 8); }

public:
	static T update(T crc, const u8 *p, size_t n)
	{
		for (; n && (reinterpret_cast<uintptr_t>(p) & 7); n--)
			crc = byte(crc, *p++);
		for (; n >= 8; n -= 8, p += 8) {
			u64 w;
			memcpy(&w, p, 8);
			w ^= crc;
			crc = tab[7][w & 0xff] ^ tab[6][(w >> 8) & 0xff] ^
			      tab[5][(w >> 16) & 0xff] ^ tab[4][(w >> 24) & 0xff] ^
			      tab[3][(w >> 32) & 0xff] ^ tab[2][(w >> 40) & 0xff] ^
			      tab[1][(w >> 48) & 0xff] ^ tab[0][w >> 56];
		}
		for (; n; n--)
			crc = byte(crc, *p++);
		return crc;
	}
};

using Crc32cTable = Slice8<u32, 0x82F63B78u>;	       // CRC-32C, reflected
using Crc64Table = Slice8<u64, 0x95AC9329AC4BC9B5ull>; // Jones 0xAD93D23594C935A9, reflected

// crc32_iscsi takes an int length: feed very large buffers in pieces.
constexpr size_t isal_chunk = size_t(1) << 30;

u32 crc32c_isal(u32 reg, const u8 *p, size_t n)
{
	while (n) {
		size_t k = n < isal_chunk ? n : isal_chunk;
		reg = crc32_iscsi(const_cast<u8 *>(p), static_cast<int>(k), reg);
		p += k;
		n -= k;
	}
	return reg;
}

} // namespace

u32 ruk_crc32up(u32 prev, const void *buf, size_t len)
{
	// ISA-L may touch the buffer even for length 0; a NULL buffer is legal then.
	if (len == 0)
		return prev;
	const u8 *p = static_cast<const u8 *>(buf);
	u32 reg = crc32_use_sse ? crc32c_isal(~prev, p, len) : Crc32cTable::update(~prev, p, len);
	return ~reg;
}

u32 ruk_crc32(const void *buf, size_t len)
{
	return ruk_crc32up(0, buf, len);
}

u64 ruk_crc64(u64 seed, const void *buf, size_t len)
{
	if (len == 0)
		return seed;
	// ISA-L inverts on entry and exit; undo both so the seed is the register.
	return ~crc64_jones_refl(~seed, static_cast<const u8 *>(buf), len);
}

u64 ruk_crc64_table(u64 seed, const void *buf, size_t len)
{
	if (len == 0)
		return seed;
	return Crc64Table::update(seed, static_cast<const u8 *>(buf), len);
}

u32 fast_adler32(u32 start, const void *buf, size_t len)
{
	// zlib's adler32 answers 1 for a NULL buffer; here no data means no change.
	if (buf == nullptr || len == 0)
		return start;
	return isal_adler32(start, static_cast<const u8 *>(buf), len);
}
