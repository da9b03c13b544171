// The memory disk: a checking disk for tests.
//
// An append-only memory disk enforces the rules of a host-managed zoned
// drive: writes only at the zone's write pointer, erase before rewriting,
// reads only of written pages. Every misuse is a fatal stop. Its only state
// besides the data is the per-zone write pointer, so calls on different
// zones may come from different threads without a lock.
#include <cstring>

#include <ruk/mem.h>

#include "stor_int.h"

namespace {

u32 *write_ptrs(stor_disk *d)
{
	return d->backend.mem.write_ptrs;
}

u8 *page_data(stor_disk *d, u64 page)
{
	return d->backend.mem.data + (page << stor::page_shift);
}

// Whether pages [page, page + count) end within `limit`, without overflow.
bool within(u64 page, u64 count, u64 limit)
{
	return page <= limit && count <= limit - page;
}

void trace_iovecs(const char *func, u64 page, std::span<const iovec> vecs)
{
	for (const iovec &v : vecs) {
		ruk_trace(8, func, "%#llx[%#zx]", (unsigned long long)page, v.iov_len);
		page += v.iov_len >> stor::page_shift;
	}
}

// Whether [page, end) may be read: every zone before the last one (the zone
// of page end - 1) full, and the last one written at least up to end.
bool written(stor_disk *d, u64 page, u64 end)
{
	const u64 zs = d->zone_size;
	const u64 last = (end - 1) / zs;
	for (u64 z = page / zs; z < last; z++)
		if (write_ptrs(d)[z] != zs)
			return false;
	return write_ptrs(d)[last] >= end - last * zs;
}

int mem_read(stor_disk *d, u64 page, int nvec, struct iovec *vec)
{
	auto vecs = stor::iovecs(nvec, vec);
	if (ruk_log_enabled(8))
		trace_iovecs(__func__, page, vecs);
	for (const iovec &v : vecs) {
		RUK_BUG_ON(v.iov_len == 0 || !stor::page_multiple(v.iov_len));
		const u64 n = v.iov_len >> stor::page_shift;
		RUK_BUG_ON(!within(page, n, d->size));
		RUK_BUG_ON(write_ptrs(d) && !written(d, page, page + n));
		memcpy(v.iov_base, page_data(d, page), v.iov_len);
		page += n;
	}
	return 0;
}

int mem_write(stor_disk *d, u64 page, int nvec, struct iovec *vec)
{
	auto vecs = stor::iovecs(nvec, vec);
	if (ruk_log_enabled(8))
		trace_iovecs(__func__, page, vecs);
	RUK_BUG_ON(page >= d->size);
	u64 limit = d->size;
	u64 zone = 0;
	if (write_ptrs(d)) {
		zone = page / d->zone_size;
		RUK_BUG_ON(page != zone * d->zone_size + write_ptrs(d)[zone]);
		limit = (zone + 1) * d->zone_size;
	}
	for (const iovec &v : vecs) {
		RUK_BUG_ON(v.iov_len == 0 || !stor::page_multiple(v.iov_len));
		const u64 n = v.iov_len >> stor::page_shift;
		RUK_BUG_ON(!within(page, n, limit));
		memcpy(page_data(d, page), v.iov_base, v.iov_len);
		page += n;
	}
	if (write_ptrs(d))
		write_ptrs(d)[zone] = u32(page - zone * d->zone_size);
	return 0;
}

// The range checks of flush, finish and erase: within the disk and, with
// write pointers, exactly one zone.
bool zone_range_ok(const stor_disk *d, u64 page, u32 pages)
{
	if (!within(page, pages, d->size))
		return false;
	return !d->backend.mem.write_ptrs || (page % d->zone_size == 0 && pages == d->zone_size);
}

bool mem_is_append_only(stor_disk *d, u64 page)
{
	RUK_TRACE(8, "#%llx", (unsigned long long)page);
	RUK_BUG_ON(page >= d->size);
	if (!write_ptrs(d))
		return false;
	RUK_BUG_ON(page % d->zone_size != 0);
	return true;
}

int mem_get_write_ptr(stor_disk *d, u64 page, u32 *pages)
{
	RUK_TRACE(8, "#%llx", (unsigned long long)page);
	RUK_BUG_ON(page >= d->size);
	if (!write_ptrs(d))
		return -RUK_ERR_NOTSUP;
	RUK_BUG_ON(page % d->zone_size != 0);
	*pages = write_ptrs(d)[page / d->zone_size];
	return 0;
}

int mem_flush(stor_disk *d, u64 page, u32 pages)
{
	RUK_TRACE(8, "#%llx", (unsigned long long)page);
	RUK_BUG_ON(!zone_range_ok(d, page, pages));
	return 0;
}

int mem_finish(stor_disk *d, u64 page, u32 pages)
{
	RUK_TRACE(8, "#%llx", (unsigned long long)page);
	RUK_BUG_ON(!zone_range_ok(d, page, pages));
	if (write_ptrs(d))
		write_ptrs(d)[page / d->zone_size] = u32(d->zone_size);
	return 0;
}

int mem_erase(stor_disk *d, u64 page, u32 pages)
{
	RUK_TRACE(8, "#%llx", (unsigned long long)page);
	RUK_BUG_ON(!zone_range_ok(d, page, pages));
	if (write_ptrs(d))
		write_ptrs(d)[page / d->zone_size] = 0;
	return 0;
}

void mem_close(stor_disk *d)
{
	ruk_free(d->backend.mem.write_ptrs);
	stor_page_free(d->backend.mem.data);
	memset(static_cast<void *>(d), 0, sizeof(*d));
}

} // namespace

void mem_disk_create(stor_disk *disk, u64 pages, u32 zone_pages, bool append_only)
{
	RUK_TRACE(7, "%zu pages (%u per zone), append_only=%d", size_t(pages), zone_pages,
		  int(append_only));
	if (append_only) {
		RUK_BUG_ON(zone_pages == 0);
		RUK_BUG_ON(pages % zone_pages != 0);
	}
	RUK_BUG_ON(pages > (SIZE_MAX >> stor::page_shift) - 1);

	memset(static_cast<void *>(disk), 0, sizeof(*disk));
	disk->read = mem_read;
	disk->write = mem_write;
	disk->is_append_only = mem_is_append_only;
	disk->get_write_ptr = mem_get_write_ptr;
	disk->flush = mem_flush;
	disk->finish = mem_finish;
	disk->erase = mem_erase;
	disk->close = mem_close;
	disk->size = pages;
	disk->zone_size = zone_pages;
	disk->append_only = append_only;

	if (append_only) {
		const u64 zones = pages / zone_pages;
		u32 *wp = static_cast<u32 *>(ruk_malloc_nofail(zones * sizeof(u32)));
		for (u64 z = 0; z < zones; z++)
			wp[z] = zone_pages;
		disk->backend.mem.write_ptrs = wp;
	}
	const size_t bytes = size_t(pages) << stor::page_shift;
	disk->backend.mem.data = static_cast<u8 *>(stor_page_alloc_nofail(bytes));
	memset(disk->backend.mem.data, 0xFF, bytes);
}
