/* File-store key space in the LSM tree: segment keys mapping 32-page
 * segments of objects to physical pages, physical-segment records mapping
 * zones back to segments, zone usage counters and metadata values; and the
 * transactions that change them. */
#ifndef FILESTORE_STOR_FS_DB_H
#define FILESTORE_STOR_FS_DB_H

#include "lsm/lsm_db.h"
#include "ruk/list.h"
#include "ruk/rbtree.h"
#include "stor_zones.h"

RUK_EXTERN_C_BEGIN

typedef struct fs_db_key {
	u64 lo;
	u64 hi;	/* top byte: the key type */
} fs_db_key;

#define FS_KEY_PHYS_SEG 0x8000000000000000ull
#define FS_KEY_ZONE_USAGE 0x8100000000000000ull
#define FS_KEY_META 0x8200000000000000ull
#define FS_SEG_PAGES 32u
#define FS_MAX_SEGMENT 0x7FFFFu
#define FS_MAX_WORDS 32u
#define FS_PHYS_LIMIT (1ull << 48)
/* Largest metadata value: what one LSM page can hold. */
#define FS_META_MAX 4070u

/* Extent word, little-endian u64: bits 0-47 physical page, 48-55 first page
 * in the segment, 56-63 length - 1. */
typedef u64 fs_extent_word;

/* An extent of an object: logical pages [logical, logical + pages) stored
 * from physical page phys on. */
typedef struct fs_extent {
	u32 logical;
	u32 pages;
	u64 phys;
} fs_extent;

/* Relocation table entry: pages [src_index, src_index + pages) of the source
 * zone moved to new_phys. Tables are sorted by src_index. */
typedef struct fs_reloc_entry {
	u32 src_index;
	u32 pages;
	u64 new_phys;
} fs_reloc_entry;

/* Physical-segment record entry: segment keys lo .. lo + n with this hi. */
typedef struct __attribute__((packed)) fs_rmap_entry {
	u64 lo;
	u64 hi;
	u8 n;
} fs_rmap_entry;

/* The longest physical-segment value accepted when read back (a little more than
 * a full builder's 32 entries); a longer one is corrupt. */
#define FS_RMAP_VALUE_MAX_BYTES 560u

typedef struct fs_zone_delta {
	u32 zone;
	s32 delta;
	u32 aux;	/* first new page index in the zone; then the usage before */
} fs_zone_delta;

typedef struct fs_db_transaction {
	lsm_db *db;
	const stor_info *info;
	lsm_item *items;
	u32 nitems;
	u32 items_cap;
	fs_zone_delta *deltas;
	u32 ndeltas;
	u32 deltas_cap;
	u8 *buf;		/* value bytes are appended here */
	u32 buf_used;
	u32 buf_cap;
	void *heap_bufs;	/* every allocated value buffer, linked */
	lsm_item items_inline[4];
	fs_zone_delta deltas_inline[8];
	u8 buf_inline[1024];
} fs_db_transaction;

typedef struct fs_usage_entry {
	struct rb_node rb;
	struct ruk_list_head lru;
	u32 zone;
	u32 used;
	bool valid;
} fs_usage_entry;

/* The physical-segment record being filled for one zone. */
typedef struct fs_rmap_builder {
	u32 zone;	/* FS_NO_ZONE when idle */
	u64 rec_lo;
	u32 count;
	fs_rmap_entry e[32];
} fs_rmap_builder;

#define FS_NO_ZONE 0xFFFFFFFFu
#define FS_USAGE_CACHE 64

/* Zone-usage cache and the two reverse-map builders of one instance; guarded
 * by the owner's transaction mutex. */
typedef struct fs_db_reverse_mapping {
	struct rb_root tree;
	struct ruk_list_head lru;	/* most recent first */
	fs_usage_entry ent[FS_USAGE_CACHE];
	fs_rmap_builder write_b;
	fs_rmap_builder reloc_b;
} fs_db_reverse_mapping;

void fs_db_transaction_init(fs_db_transaction *tx, lsm_db *db, const stor_info *info);
void fs_db_transaction_free(fs_db_transaction *tx);
void fs_db_reverse_mapping_init(fs_db_reverse_mapping *c);

int fs_db_add_extent(u64 id, const fs_extent *ext, fs_db_transaction *tx);
int fs_db_add_zero_extent(u64 id, u32 first, u32 pages, fs_db_transaction *tx);
/* ext NULL: no reverse-map entries, only the zone usage. */
int fs_db_add_reverse_map(fs_db_reverse_mapping *c, const fs_extent *ext, fs_db_transaction *tx);
int fs_db_replace_segment_extents(u64 lo, u64 hi, const u64 *words, u32 len, fs_db_transaction *tx);
int fs_db_add_segment_reverse_map(fs_db_reverse_mapping *c, u64 lo, u64 hi, fs_db_transaction *tx);
/* Byte length of the moved words put into words_out (0: none in the zone). */
int fs_db_relocate_segment(u64 lo, u64 hi, u32 src_zone, const fs_reloc_entry *table, u32 entries,
			   fs_db_transaction *tx, u64 *words_out);
/* Count of extents, or an error. */
int fs_db_get_extents(lsm_db *db, u64 id, u32 first, u32 pages, fs_extent *out, u32 max, bool merge,
		      bool *more);
/* 1 with *id set, 0 or an error. */
int fs_db_lookup_object(lsm_db *db, u64 *id, u64 max_id);
int fs_db_write_meta(u32 key, const void *bytes, u32 len, fs_db_transaction *tx);
/* Bytes copied, 0 when absent, or an error. */
int fs_db_read_meta(lsm_db *db, u32 key, void *buf, u32 len);
int fs_db_get_zone_used_pages(fs_db_reverse_mapping *c, lsm_db *db, u32 zone, u32 *used);
void fs_db_clear_phys_seg_cache(fs_db_reverse_mapping *c, u32 zone);

RUK_EXTERN_C_END

#ifdef __cplusplus
/* Key and word helpers. */
namespace fsdb {

constexpr fs_db_key seg_key(u64 id, u32 seg) { return {(id << 63) | seg, id >> 1}; }
constexpr u32 key_type(u64 hi) { return u32(hi >> 56); }
constexpr bool is_seg_key(u64 hi) { return key_type(hi) < 0x80; }
constexpr u64 key_object(fs_db_key k) { return 2 * k.hi + (k.lo >> 63); }
constexpr u32 key_segment(fs_db_key k) { return u32(k.lo & 0x7FFFFFFFFFFFFFFFull); }

constexpr u64 make_word(u64 phys, u32 first, u32 pages)
{
	return phys | u64(first) << 48 | u64(pages - 1) << 56;
}
constexpr u64 word_phys(u64 w) { return w & (FS_PHYS_LIMIT - 1); }
constexpr u32 word_first(u64 w) { return u32(w >> 48) & 0xFF; }
constexpr u32 word_pages(u64 w) { return u32(w >> 56) + 1; }
constexpr u32 word_end(u64 w) { return word_first(w) + word_pages(w); }

static_assert(seg_key(1, 5).lo == 0x8000000000000005ull && seg_key(1, 5).hi == 0);
static_assert(seg_key(3, 0).hi == 1 && key_object(seg_key(3, 7)) == 3);
static_assert(key_object(seg_key(~0ull, FS_MAX_SEGMENT)) == ~0ull);
static_assert(is_seg_key(seg_key(~0ull, 0).hi) && !is_seg_key(FS_KEY_PHYS_SEG));
static_assert(make_word(0x123456789ABCull, 0, 32) == 0x1F00123456789ABCull);
static_assert(word_first(make_word(7, 31, 1)) == 31 && word_pages(make_word(7, 31, 1)) == 1);
static_assert(sizeof(fs_rmap_entry) == 17);

} // namespace fsdb
#endif

#endif
