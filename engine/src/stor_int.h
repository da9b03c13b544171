// Engine internals shared by its sources.
#pragma once

#include <sys/uio.h>

#include <cstring>
#include <span>

#include <openssl/types.h>
#include <ruk/byteorder.h>
#include <ruk/log.h>
#include <ruk/types.h>

#include "stor_eng.h"
#include "stor_journal.h"

struct stor_journal;

namespace stor {

constexpr size_t page_size = STOR_PAGE_SIZE;
constexpr unsigned page_shift = STOR_PAGE_SHIFT;

constexpr bool page_multiple(size_t len)
{
	return (len & (page_size - 1)) == 0;
}

constexpr bool page_aligned(const void *p)
{
	return (reinterpret_cast<uintptr_t>(p) & (page_size - 1)) == 0;
}

inline std::span<struct iovec> iovecs(int nvec, struct iovec *vec)
{
	return {vec, nvec > 0 ? size_t(nvec) : 0};
}

// Fills the superblock buffer from the zone table; the caller holds the
// zone manager's flush lock.
void fill_superblock(stor_engine *e);

// Whether a zone journal writes the end of each zone, padding and checksum
// area, together with the block that ends it (ordered writes with page
// checksums): its analysis then completes every zone it has left.
bool journal_seals_zone_end(const stor_journal *j);

// The journal sources' short name for the checksum area's size.
inline u32 cksum_pages(u32 pages) { return stor_cksum_area_pages(pages); }

// A zone journal's running SHA-512 of the records since its last block.
EVP_MD_CTX *journal_sha(stor_journal *j);
void journal_sha_restart(stor_journal *j);

} // namespace stor
