/* The storage information record and the zone table: the free list and up to
 * 256 zone streams of a storage's general-purpose zones, with their space
 * accounting and the dirty tracking that tells when the table must be saved.
 *
 * All on-disk structures are little-endian; the layouts below are the
 * on-disk layouts (the engine supports little-endian hosts only).
 */
#ifndef STOR_ZONES_H
#define STOR_ZONES_H

#include <ruk/co_sync.h>
#include <ruk/types.h>

RUK_EXTERN_C_BEGIN

#define STOR_NO_ZONE 0x0FFFFFFFu
#define STOR_SB_ZONE_TAG 0xFFFFFFFFu
#define STOR_MAX_STREAMS 256
#define STOR_MAX_ZONES 0x0FFFFFFFu
#define STOR_UNUSED_STREAM_TYPE 0x0F00

/* The storage information, 136 bytes. */
typedef struct stor_info {
	u8 sid[16];	   /* random storage id drawn at creation */
	u64 flags;	   /* stored as given; not interpreted */
	u8 owner_id[32];   /* compared on open; zero when none */
	u8 kek_record[36]; /* page-encryption key-check record; zero when none */
	u32 zone_size;	   /* pages per zone */
	u32 zones;
	u32 sb_zones;	   /* superblock zones, 1 or 2 */
	u8 zero[32];
} stor_info;

/* Head of a zone list: the free list, and the start of every stream record. */
typedef struct stor_zone_list {
	u32 head;
	u32 tail;
	u32 count;
	u16 type;
	u16 zero;
} stor_zone_list;

/* A stream record; a stream handle points at the record inside the image. */
typedef struct stor_zone_stream {
	stor_zone_list list;
	u8 zero1[16];
	u64 generation;	   /* zone id of the head zone */
	u64 cache_id;
	u8 zero2[24];
} stor_zone_stream;

/* The zone table image: 20480 + 4 x zones bytes. */
typedef struct stor_zone_image {
	stor_zone_list free_list;
	u8 zero1[16];
	stor_zone_stream streams[STOR_MAX_STREAMS];
	u16 nr_streams;
	u8 zero2[2014];
	/* Per zone: bits 0-27 the next zone of its list, bits 28-31 the
	 * content type of that list; STOR_SB_ZONE_TAG for superblock zones. */
	u32 tags[];
} stor_zone_image;

#define STOR_ZONE_IMAGE_SIZE(zones) (sizeof(stor_zone_image) + 4 * (size_t)(zones))

/* Walks a stream: the zone it stands on and that zone's id. A cleared
 * iterator has zone STOR_NO_ZONE and id 0. */
typedef struct stor_zone_iter {
	stor_zone_stream *stream;
	u32 zone;
	u64 zone_id;
} stor_zone_iter;

typedef struct stor_zones stor_zones;

struct stor_zones {
	stor_zone_image *image;
	stor_info info;
	u32 *prev;		 /* previous zone of each zone's list */
	/* guards the image, prev and the space, dirty and flush state below:
	 * readers take it shared, every change exclusive. flush_cb runs under
	 * the write lock and takes the engine's state mutex (stor_eng.cpp gives
	 * that order). */
	ruk_co_rwlock lock;
	u64 total_pages;
	u64 free_pages;
	u64 stashed_pages;
	u64 reserved_pages;
	u32 cleaning;
	ruk_co_cond space_cond;	 /* on the write lock */
	u64 *dirty_map;
	u64 *flushing_map;
	u32 dirty_count;	 /* dirtying changes since the last flush lock */
	u32 flushing_count;
	u8 dirty;		 /* a stream was created or a cache id set */
	u8 flushing_dirty;
	u32 flush_active;
	ruk_co_cond flush_cond;	 /* on the write lock */
	/* Called with the write lock held; must only start a flush. */
	int (*flush_cb)(stor_zones *zones);
	u32 flush_threshold;
	int flush_error;
};

/* Life cycle. */
void stor_zones_init_empty(stor_zones *zones, const stor_info *info);
/* Validates an image read from disk and loads a copy: 0 or -1. */
int stor_zones_init(stor_zones *zones, const stor_info *info, const void *image);
int stor_zones_validate(const stor_info *info, const void *image);
void stor_zones_fini(stor_zones *zones);

/* Streams: 0 < type < 0x0F00; the content type is type >> 8. */
stor_zone_stream *stor_zones_get_stream(stor_zones *zones, u16 type);
stor_zone_stream *stor_zones_find_stream(stor_zones *zones, u16 type);

/* Zone moves. */
u32 stor_stream_allocate(stor_zones *zones, stor_zone_stream *stream, u64 *zone_id);
void stor_zone_reassign(stor_zones *zones, stor_zone_stream *to, stor_zone_stream *from, u32 zone);
void stor_zone_free(stor_zones *zones, stor_zone_stream *stream, u32 zone);

/* Iteration: 0, or -1 with a cleared iterator at the end. */
int stor_zone_first(stor_zones *zones, stor_zone_stream *stream, stor_zone_iter *it);
int stor_zone_next(stor_zones *zones, stor_zone_iter *it);
u64 stor_zone_get_cache_id(stor_zones *zones, stor_zone_stream *stream);
void stor_zone_set_cache_id(stor_zones *zones, stor_zone_stream *stream, u64 id);

/* Space accounting, in pages. */
void stor_zones_set_stash(stor_zones *zones, u64 pages);
bool stor_reserve_space(stor_zones *zones, u32 pages);
void stor_unreserve_space(stor_zones *zones, u32 pages);
void stor_zones_get_avail_space(stor_zones *zones, u64 *total, u64 *avail);
u64 stor_space_amount(stor_zones *zones, u32 percent, u32 nr_zones);
void stor_space_cleaning_notify(stor_zones *zones, bool start);
void stor_zones_dump_stat(int log_level, stor_zones *zones);

/* Waits until the zone's last change is on disk: 0 or the flush error. */
int stor_zone_wait_persistent(stor_zones *zones, u32 zone);

/* Flush protocol with the superblock writer. */
bool stor_zones_flush_needed(stor_zones *zones);
void stor_zones_flush_lock(stor_zones *zones);
void stor_zones_flush_unlock(stor_zones *zones);
void stor_zones_flush_done(stor_zones *zones, int result);

RUK_EXTERN_C_END

#endif
