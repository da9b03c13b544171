// The disk table's layout, page buffers and unaligned writes.
#include <cstddef>
#include <cstring>

#include <ruk/mem.h>

#include "stor_int.h"

// The table is a fixed layout shared with back-ends and test programs that
// fill it themselves: eight operation slots in this order, then the fields.
static_assert(offsetof(stor_disk, read) == 0 * sizeof(void *));
static_assert(offsetof(stor_disk, write) == 1 * sizeof(void *));
static_assert(offsetof(stor_disk, is_append_only) == 2 * sizeof(void *));
static_assert(offsetof(stor_disk, get_write_ptr) == 3 * sizeof(void *));
static_assert(offsetof(stor_disk, flush) == 4 * sizeof(void *));
static_assert(offsetof(stor_disk, finish) == 5 * sizeof(void *));
static_assert(offsetof(stor_disk, erase) == 6 * sizeof(void *));
static_assert(offsetof(stor_disk, close) == 7 * sizeof(void *));
static_assert(offsetof(stor_disk, size) == 64);
static_assert(offsetof(stor_disk, zone_size) == 72);
static_assert(offsetof(stor_disk, append_only) == 80);
static_assert(offsetof(stor_disk, backend) == 88);
static_assert(sizeof(stor_disk) == 104);
static_assert(sizeof(stor_disk::backend) == 2 * sizeof(void *));

// The raw block is over-allocated by a page; the aligned block starts in it
// at the first page boundary past one pointer, which holds the raw pointer.
void *__stor_page_alloc(ruk_alloc_site *site, const char *tag, int nofail, size_t len)
{
	if (len > SIZE_MAX - stor::page_size) {
		RUK_BUG_ON(nofail);
		return nullptr;
	}
	auto *raw = static_cast<u8 *>(__ruk_malloc(site, tag, nofail, len + stor::page_size));
	if (!raw)
		return nullptr;
	auto at = reinterpret_cast<uintptr_t>(raw) + sizeof(void *);
	auto *block = reinterpret_cast<u8 *>((at + stor::page_size - 1) & ~(stor::page_size - 1));
	memcpy(block - sizeof(void *), &raw, sizeof(raw));
	return block;
}

void stor_page_free(void *p)
{
	if (!p)
		return;
	void *raw;
	memcpy(&raw, static_cast<u8 *>(p) - sizeof(void *), sizeof(raw));
	__ruk_free(raw);
}

int stor_write_unaligned(stor_disk *disk, u64 page, int nvec, struct iovec *vec)
{
	auto vecs = stor::iovecs(nvec, vec);
	size_t total = 0;
	bool aligned = true;
	for (const iovec &v : vecs) {
		aligned = aligned && stor::page_aligned(v.iov_base);
		total += v.iov_len;
	}
	if (aligned)
		return disk->write(disk, page, nvec, vec);

	auto *bounce = static_cast<u8 *>(stor_page_alloc_nofail(total));
	size_t copied = 0;
	for (const iovec &v : vecs) {
		RUK_BUG_ON(v.iov_len > total - copied);
		memcpy(bounce + copied, v.iov_base, v.iov_len);
		copied += v.iov_len;
	}
	RUK_BUG_ON(copied != total);
	iovec one = {bounce, total};
	int ret = disk->write(disk, page, 1, &one);
	stor_page_free(bounce);
	return ret;
}
