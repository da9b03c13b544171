// Copy-on-write chunked file images of the in-memory file manager.
#include "mem_image.h"

#include <algorithm>
#include <cstring>

#include "ruk/log.h"

namespace mem_image {

namespace {

// Rounds up to whole chunks: a size of 4096 gives 1, 4097 gives 2 and 0 gives none.
u64 chunks_for(u64 size)
{
	return (size + chunk_bytes - 1) / chunk_bytes;
}

// The chunk, ready to be written: allocated (zeroed) when null, copied when
// another image shares it.
chunk &own(std::shared_ptr<chunk> &c)
{
	// A new chunk is value-initialised, so it starts zeroed; a chunk whose use_count is above 1 is
	// copied first, so that the other images holding it keep their bytes.
	if (!c)
		c = std::make_shared<chunk>();
	else if (c.use_count() > 1)
		c = std::make_shared<chunk>(*c);
	return *c;
}

} // namespace

bool all_zero(const u8 *p, u64 len)
{
	// Compares in 256-byte steps against a static block of zeros, with the last step cut to what
	// is left of len.
	static constexpr u8 zeros[256] = {};
	for (u64 pos = 0; pos < len; pos += sizeof(zeros))
		if (memcmp(p + pos, zeros, std::min<u64>(sizeof(zeros), len - pos)))
			return false;
	return true;
}

void image::write(u64 off, const u8 *p, u64 len)
{
	if (!len)
		return;
	if (off + len > size) {
		size = off + len;
		chunks.resize(chunks_for(size));
	}
	for (u64 pos = 0; pos < len;) {
		// Splits the write at chunk edges: off 4000, len 200 puts 96 bytes at 4000 in chunk 0,
		// then 104 bytes at 0 in chunk 1.
		const u64 at = off + pos, in = at % chunk_bytes;
		const u64 n = std::min(len - pos, chunk_bytes - in);
		std::shared_ptr<chunk> &c = chunks[at / chunk_bytes];
		const u8 *src = p ? p + pos : nullptr;
		// A null chunk that would only receive zeros (p null, or all-zero data) stays null, since
		// it already reads as zeros; writing 8192 zeros at 0 into an empty image allocates
		// nothing.
		if (c || (src && !all_zero(src, n))) {
			u8 *dst = own(c).b + in;
			if (src)
				memcpy(dst, src, n);
			else
				memset(dst, 0, n);
		}
		pos += n;
	}
}

void image::truncate(u64 new_size)
{
	if (new_size < size) {
		chunks.resize(chunks_for(new_size));
		// When the cut falls inside a chunk, the bytes past the new end are zeroed so that the
		// invariant holds: new_size 10 zeroes bytes 10 to 4095 of chunk 0. Growing needs no
		// zeroing for the same reason.
		const u64 in = new_size % chunk_bytes;
		if (in && chunks.back())
			memset(own(chunks.back()).b + in, 0, chunk_bytes - in);
	} else {
		chunks.resize(chunks_for(new_size));
	}
	size = new_size;
}

u64 image::read(u64 off, u8 *buf, u64 len) const
{
	if (off >= size)
		return 0;
	const u64 total = std::min(len, size - off);
	for (u64 pos = 0; pos < total;) {
		const u64 at = off + pos, in = at % chunk_bytes;
		const u64 n = std::min(total - pos, chunk_bytes - in);
		const std::shared_ptr<chunk> &c = chunks[at / chunk_bytes];
		if (c)
			memcpy(buf + pos, c->b + in, n);
		else
			memset(buf + pos, 0, n);
		pos += n;
	}
	return total;
}

void image::xor_byte(u64 off, u8 mask)
{
	if (off >= size)
		return;
	// own() copies a shared chunk first, so the flip reaches only this image.
	own(chunks[off / chunk_bytes]).b[off % chunk_bytes] ^= mask;
}

std::vector<u8> image::bytes() const
{
	std::vector<u8> b(size);
	const u64 n = read(0, b.data(), size);
	RUK_ASSERT(n == size);
	return b;
}

image image::of(const std::vector<u8> &b)
{
	image img;
	img.write(0, b.data(), b.size());
	return img;
}

} // namespace mem_image
