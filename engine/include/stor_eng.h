/* Zoned storage engine: the public header.
 *
 * Calls return 0 or a negative error code: the runtime's codes (ruk/errors.h)
 * or the storage components' (stor_errors.h), both returned negated.
 */
#ifndef STOR_ENG_H
#define STOR_ENG_H

#include <ruk/errors.h>

#include "stor_barrier.h"
#include "stor_crypto.h"
#include "stor_errors.h"
#include "stor_io.h"
#include "stor_zones.h"

RUK_EXTERN_C_BEGIN

/* ---- metadata blocks, storage information and superblock ---- */

/* The 96-byte header of every metadata block. */
typedef struct stor_meta_header {
	char magic[8];	 /* "VamorInf" or "VamorSbl" */
	u8 sid[8];	 /* the first 8 bytes of the storage id */
	u64 sequence;
	u32 version;	 /* 1 */
	u32 size;	 /* bytes covered by the digest, header included */
	u8 digest[64];	 /* SHA-512 over bytes 0-31 and 96..size-1 */
} stor_meta_header;

#define STOR_INFO_MAGIC "VamorInf"
#define STOR_SB_MAGIC "VamorSbl"
#define STOR_INFO_AREA_PAGES 16
#define STOR_SB_OBJECTS 256

/* The superblock body's size for a storage of `zones` zones. */
#define STOR_SB_SIZE(zones) ((28808 + 4 * (u64)(zones) + 4095) & ~(u64)4095)

/* Digest of the block that begins with `hdr` (size at least 96). */
void stor_get_checksum(const stor_meta_header *hdr, u8 out[64]);
void stor_chksum_update(stor_meta_header *hdr);
/* 0 when the stored digest matches, else -1. */
int stor_chksum_validate(const stor_meta_header *hdr);
int stor_info_validate(const stor_info *info);

/* Synchronous; they need no runtime process. */
int stor_create(stor_disk *disk, const void *owner_id, u64 flags, const void *kek_record,
		stor_info *out);
int stor_open(stor_disk *disk, stor_info *out);
void stor_close(void *p);

/* The storage engine. The zone manager stays the first member: an engine
 * may be passed where a stor_zones is expected. */
typedef struct stor_engine {
	stor_zones zones;
	stor_info info;
	stor_disk *disk;
	u8 *info_area;		/* 16 pages */
	u8 *sb_buf;		/* superblock body and trailer: sb_size + 4096 */
	u32 sb_size;
	int cur_slot;		/* -1 before the first save */
	u64 cur_seq;		/* 0 before the first save */
	/* guards flush_worker and error. Taken under flush_lock; with the zone
	 * table's write lock it nests both ways, which stor_eng.cpp shows
	 * cannot deadlock. */
	ruk_co_mutex state_lock;
	/* guards a superblock save: sb_buf, cur_slot and cur_seq, held by the
	 * flush worker from filling the buffer until the save is on disk (the
	 * create's first save and the open's read run before any worker). */
	ruk_co_mutex flush_lock;
	ruk_co_cond flush_cond; /* on state_lock: a flush worker ended */
	struct ruk_co *flush_worker;
	int error;		/* sticky */
} stor_engine;

int storage_create(stor_engine *eng, stor_disk *disk, const void *owner_id, u64 flags,
		   const void *kek_record);
/* owner_id NULL skips the owner check. */
int storage_open(stor_engine *eng, stor_disk *disk, const void *owner_id);
int storage_flush_sb(stor_engine *eng, int wait);
int storage_flush_dirty_sb(stor_engine *eng, int wait);
int storage_close(stor_engine *eng);
int storage_abort(stor_engine *eng);

RUK_EXTERN_C_END

#endif
