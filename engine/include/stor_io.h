/* The disk operations table, the memory disk, unaligned writes and page
 * buffers.
 *
 * Every medium the engine writes to is reached through one stor_disk. A page
 * is 4096 bytes; positions and counts crossing the table are pages from the
 * start of the disk, iovec lengths are bytes (each a non-zero multiple of the
 * page size). Operations return 0 or a negative error code.
 */
#ifndef STOR_IO_H
#define STOR_IO_H

#include <sys/uio.h>

#include <ruk/mem.h>
#include <ruk/types.h>

RUK_EXTERN_C_BEGIN

#define STOR_PAGE_SHIFT 12
#define STOR_PAGE_SIZE 4096

typedef struct stor_disk stor_disk;

/* The operations are per-object pointers: callers may replace single slots. */
struct stor_disk {
	/* Fills the iovecs in order from consecutive pages starting at `page`. */
	int (*read)(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
	/* Writes the iovecs in order to consecutive pages starting at `page`. */
	int (*write)(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
	/* Whether the zone starting at `page` takes writes only at its write
	 * pointer (and must be erased before it is written again). */
	bool (*is_append_only)(stor_disk *disk, u64 page);
	/* Pages written in the zone starting at `page` (the zone size when full
	 * or finished); -RUK_ERR_NOTSUP on a disk without write pointers. */
	int (*get_write_ptr)(stor_disk *disk, u64 page, u32 *pages);
	/* Makes what was written to the range durable. */
	int (*flush)(stor_disk *disk, u64 page, u32 pages);
	/* Closes the zone for writing: its write pointer moves to its end. */
	int (*finish)(stor_disk *disk, u64 page, u32 pages);
	/* Discards the zone's contents: its write pointer moves to 0. */
	int (*erase)(stor_disk *disk, u64 page, u32 pages);
	/* Releases what the back-end holds; empty for a disk that lies in front
	 * of another one. */
	void (*close)(stor_disk *disk);

	u64 size;	 /* pages */
	u64 zone_size;	 /* pages per zone; 0 for a disk without zones */
	u8 append_only;	 /* back-end's setting; the engine never reads it */

	/* Back-end area. The memory disk keeps its state here; back-ends that
	 * allocate a larger object of their own begin it with the fields above
	 * and leave this zero. */
	union {
		struct {
			u32 *write_ptrs; /* one per zone; NULL unless append-only */
			u8 *data;	 /* size pages */
		} mem;
		void *ptr[2];
	} backend;
};

/* Fills `disk` (owned by the caller) with a memory disk of `pages` pages and
 * zones of `zone_pages` pages (stored as given). Every byte reads 0xFF until
 * written. An append-only disk keeps a write pointer per zone, starting full,
 * and stops the program at every write not at the write pointer, read past
 * it, or other misuse; `close` frees the memory and zeroes the object. */
void mem_disk_create(stor_disk *disk, u64 pages, u32 zone_pages, bool append_only);

/* Writes the iovecs through disk->write. With every base page-aligned the
 * call passes through unchanged; otherwise the data goes through one aligned
 * bounce buffer as a single iovec. Returns write's result. */
int stor_write_unaligned(stor_disk *disk, u64 page, int nvec, struct iovec *vec);

/* Page buffers: `len` bytes aligned to the page size, from the tracked
 * allocator under the caller's call site. Freed with stor_page_free (NULL is
 * ignored). */
void *__stor_page_alloc(ruk_alloc_site *site, const char *tag, int nofail, size_t len);
void stor_page_free(void *p);

#define stor_page_alloc(len) __ruk_site_call(__stor_page_alloc, 0, (len))
#define stor_page_alloc_nofail(len) __ruk_site_call(__stor_page_alloc, 1, (len))

RUK_EXTERN_C_END

#endif
