/* A file image of the in-memory file manager: bytes held as fixed-size
 * chunks behind shared pointers, copied on write.
 *
 * Copying an image copies its chunk pointers, not its bytes, so the durable
 * image, the volatile one and every crash copy share what they have in
 * common; a write copies only the chunks it touches that another image also
 * holds. A null chunk reads as zeros, and writing zeros into one keeps it
 * null, so a file extended with zeros costs nothing until data lands there.
 *
 * Invariant: the bytes of the last chunk beyond `size` are zero, so growing
 * the image exposes zeros without touching it.
 *
 * Not thread-safe: one image family is used from one thread.
 */
#ifndef JOURNAL_TESTING_MEM_IMAGE_H
#define JOURNAL_TESTING_MEM_IMAGE_H

#include <memory>
#include <vector>

#include "ruk/types.h"

namespace mem_image {

/* A commit after a sync copies the shared chunk at the file's tail, so a
 * small chunk keeps small commits cheap; the pointer array stays under half
 * a percent of the bytes. On the Paxos simulation (journals of hundreds of
 * MiB, a sync per commit, a crash copy every 200 rounds) 1 to 64 KiB run
 * within a few percent of each other; 4 KiB, a page, is the middle. */
constexpr u64 chunk_bytes = 4096;

struct chunk {
	u8 b[chunk_bytes];
};

struct image {
	u64 size = 0;
	std::vector<std::shared_ptr<chunk>> chunks; // ceil(size / chunk_bytes) entries; null: zeros

	/* Writes len bytes at off (zeros when p is null), growing the image with
	 * zeros up to off first when it is shorter. */
	void write(u64 off, const u8 *p, u64 len);
	/* Cuts or extends (with zeros) the image to `new_size`. */
	void truncate(u64 new_size);
	/* Copies up to len bytes from off; returns how many (0 at or past the end). */
	u64 read(u64 off, u8 *buf, u64 len) const;
	/* XORs the byte at off with mask; an offset at or past the end is ignored. */
	void xor_byte(u64 off, u8 mask);

	std::vector<u8> bytes() const;
	static image of(const std::vector<u8> &b);
};

/* Chunk indexes [first, last] that bytes [off, off + len) touch; len > 0. */
inline u64 first_chunk(u64 off)
{
	return off / chunk_bytes;
}
inline u64 last_chunk(u64 off, u64 len)
{
	return (off + len - 1) / chunk_bytes;
}

bool all_zero(const u8 *p, u64 len);

} // namespace mem_image

#endif
