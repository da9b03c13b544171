/* Allocation tags of the file store, the collectors and the key-value store.
 * Memory dumps and tests find the buffers by these texts, which are fixed names
 * (they once were file:line and no longer follow the sources). */
#ifndef FILESTORE_FS_ALLOC_TAGS_H
#define FILESTORE_FS_ALLOC_TAGS_H

inline constexpr char FS_TAG_RW_CRC[] = "stor_fs:230";
inline constexpr char FS_TAG_RW_SEALED[] = "stor_fs:126";
inline constexpr char FS_TAG_RW_RECORD[] = "stor_fs:116";

inline constexpr char FS_TAG_INSTANCE[] = "stor_fs_lowlevel:472";

inline constexpr char FS_TAG_CACHE_SB[] = "stor_fs_cache:82";
inline constexpr char FS_TAG_CACHE_ZERO[] = "stor_fs_cache:104";
inline constexpr char FS_TAG_CACHE_EXTENTS[] = "stor_fs_cache:217";
inline constexpr char FS_TAG_CACHE_COPY[] = "stor_fs_cache:329";
inline constexpr char FS_TAG_CACHE_BITMAP[] = "stor_fs_cache:387";
inline constexpr char FS_TAG_CACHE_MAP[] = "stor_fs_cache:389";
inline constexpr char FS_TAG_CACHE_INFLIGHT[] = "stor_fs_cache:391";

inline constexpr char GC_TAG_CACHED_ZONES[] = "stor_gc:227";
inline constexpr char GC_TAG_RANGES[] = "stor_gc:560";
inline constexpr char GC_TAG_RANGES_GROW[] = "stor_gc:589";
inline constexpr char GC_TAG_KEYS[] = "stor_gc:563";
inline constexpr char GC_TAG_KEYS_GROW[] = "stor_gc:573";
inline constexpr char GC_TAG_COPY[] = "stor_gc:876"; // also the collector's extent list
inline constexpr char GC_TAG_EXACT[] = "stor_gc:705";
inline constexpr char GC_TAG_EXACT_GROW[] = "stor_gc:749";
inline constexpr char GC_TAG_REWRITE_BITMAP[] = "stor_gc:707";
inline constexpr char GC_TAG_ITEMS[] = "stor_gc:765";
inline constexpr char GC_TAG_AREA[] = "stor_gc:823";

inline constexpr char GC_LSM_TAG_EXTENTS[] = "stor_gc_lsm:112";
inline constexpr char GC_LSM_TAG_GROW[] = "stor_gc_lsm:87";
inline constexpr char GC_LSM_TAG_SPLIT[] = "stor_gc_lsm:165";
inline constexpr char GC_LSM_TAG_BUF[] = "stor_gc_lsm:121";
inline constexpr char GC_LSM_TAG_RELOC[] = "stor_gc_lsm:228";

inline constexpr char KV_TAG_CP_INIT[] = "stor_kv:549";
inline constexpr char KV_TAG_CP_GROW[] = "stor_kv:271";
inline constexpr char KV_TAG_SEQ[] = "stor_kv:261";
inline constexpr char KV_TAG_GATHER[] = "stor_kv:287";
inline constexpr char KV_TAG_KNOWN[] = "stor_kv:601";

#endif
