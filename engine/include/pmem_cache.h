/* The persistent-memory write cache: a stor_disk in front of a slower one.
 *
 * A write is acknowledged once its pages and the 16-byte entry describing
 * them are stored in the mapped area; a background coroutine copies each
 * entry's pages to the backing disk and finishes the zone there. Reads see
 * cached pages first. After a crash the area is validated and reconciled with
 * the backing disk's write pointers.
 *
 * Area layout (little-endian), R = area bytes / 4096 - 2 ring pages:
 *   page 0: u64 magic, u64 version 1, u64 pmem id (non-zero), u64 the first
 *           8 bytes of the storage id, u64 R; zero to the end of the page;
 *   page 1: 256 entries {u64 disk page, u32 ring page, u32 pages}; an entry
 *           with pages 0 is free;
 *   page 2..: the ring; ring page k lies at area page 2 + k.
 *
 * The cache object begins with the seven operations of a stor_disk and an
 * empty close; the size fields of stor_disk are not present, so nothing may
 * read them through the cache. Pass the object as a disk with
 * pmem_cache_disk(). One writer at a time: writes either continue the open
 * run or open a new one in a zone that holds no cached extent.
 */
#ifndef PMEM_CACHE_H
#define PMEM_CACHE_H

#include <sys/uio.h>

#include <ruk/co_sync.h>
#include <ruk/rbtree.h>
#include <ruk/types.h>

#include "pmem_map.h"
#include "stor_io.h"
#include "stor_zones.h"

RUK_EXTERN_C_BEGIN

#define PMEM_MAGIC 0x55DE06EF13D336F5ull
#define PMEM_VERSION 1
#define PMEM_ENTRIES 256
#define PMEM_RING_START 2 /* area page of ring page 0 */

/* One entry of the area's table. */
typedef struct pmem_entry {
	u64 page;	/* disk page of the first cached page */
	u32 ring_page;	/* 0 .. R-1 */
	u32 pages;	/* 0: free */
} pmem_entry;

typedef struct pmem_cache pmem_cache;

/* A cached extent, ordered by disk page (tracked memory). */
typedef struct pmem_extent {
	struct rb_node node;
	pmem_cache *cache;
	pmem_entry *entry; /* NULL for a finish-only node or after write-out */
	u64 page;
	u8 finished;
} pmem_extent;

typedef void (*pmem_copy_fn)(void *dst, const void *src, u64 len);

struct pmem_cache {
	int (*read)(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
	int (*write)(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
	bool (*is_append_only)(stor_disk *disk, u64 page);
	int (*get_write_ptr)(stor_disk *disk, u64 page, u32 *pages);
	int (*flush)(stor_disk *disk, u64 page, u32 pages);
	int (*finish)(stor_disk *disk, u64 page, u32 pages);
	int (*erase)(stor_disk *disk, u64 page, u32 pages);
	void (*close)(stor_disk *disk); /* NULL */

	stor_disk *disk;	/* backing disk */
	stor_info info;		/* zone_size and zones */
	u8 *area;		/* NULL until formatted or analysed */
	pmem_copy_fn copy;
	u32 ring_pages;		/* R */
	u32 newest;		/* entry slot the next run takes */
	u32 oldest;		/* oldest used entry */
	u32 head;		/* next ring page to fill */
	u32 tail;		/* oldest ring page in use */
	int error;		/* sticky */
	u8 stop;
	struct rb_root extents;
	/* guards extents, the entry table, newest, oldest, head, tail and run:
	 * reads and the write-out's scan take it shared, writes and every
	 * change of these exclusive; the conditions' waiters read error and
	 * stop under it. Reads and the write-out coroutine release it around
	 * the backing disk's I/O. */
	ruk_co_rwlock lock;
	ruk_co_cond data;	/* on the read lock: the write-out coroutine */
	ruk_co_cond space;	/* on the write lock: writers and zone waiters */
	ruk_co_waitgroup wg;	/* background coroutines */
	struct {
		pmem_extent *node; /* NULL: no open run */
		u64 start;
		u32 ring_page;
		u32 pages;
		u32 capacity;	   /* pages to the end of its zone */
	} run;
};

static inline stor_disk *pmem_cache_disk(pmem_cache *cache)
{
	return (stor_disk *)(void *)cache;
}

/* Clears the object and fills operations, lock, conditions and the copy
 * routine. `info` is copied. */
void pmem_cache_init(pmem_cache *cache, stor_disk *backing, const stor_info *info);
/* Writes a fresh header and an empty entry table into `area` (len bytes,
 * 4096-aligned), reports the new pmem id and starts the write-out
 * coroutine. -RUK_ERR_NOSPACE for an area below zone_size + 3 pages. */
int pmem_cache_format(pmem_cache *cache, void *area, u64 len, u64 *pmem_id);
/* Validates an existing area against pmem_id and the storage id and checks
 * it against the backing disk's write pointers and contents. Stores nothing
 * into the area and starts nothing: a read-only open may call it. -STOR_ERR_CORRUPT for a
 * damaged or foreign area. */
int pmem_cache_analyze(pmem_cache *cache, void *area, u64 len, u64 pmem_id);
/* Writes every cached entry to the backing disk (only what an append-only
 * zone lacks), finishes each zone but leaves the newest entry's zone open
 * when that entry ends inside it, clears the entries and starts the
 * write-out coroutine. Called by writable opens; 0 without an area. */
int pmem_cache_write_out(pmem_cache *cache);
/* Waits until the write-out or finish coroutine has finished the zone that
 * pmem_finish closed; 0 at once for a zone nothing was cached for. */
int pmem_cache_wait_zone_finish(pmem_cache *cache, u64 page, u32 pages);
/* Stops the background coroutines and frees the extents. Entries not yet
 * written stay in the area for the next analysis. */
void pmem_cache_fini(pmem_cache *cache);

RUK_EXTERN_C_END

#endif
