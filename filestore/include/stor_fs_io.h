/* File store: object I/O, the consistency checker and statistics.
 *
 * Objects are named by a 64-bit id; each is a sparse byte space of 64 GiB
 * that reads as zeros where nothing was written. Every change is one
 * transaction whose record goes into the data journal before its keys enter
 * the key space. Calls run in coroutines of the instance's event loops and
 * return 0 or a negative error: -RUK_ERR_INVAL for a byte range beyond
 * 64 GiB, -RUK_ERR_NOSPACE when the storage has no space, -RUK_ERR_ROFS for a
 * change on a read-only instance, -STOR_ERR_CHECKSUM for a page that fails its
 * check on a verified read, -STOR_ERR_FS_CORRUPT for damaged metadata. An error of the journal or the key-value store stays sticky, so
 * every later change fails the same way.
 *
 * Writers of one object exclude each other per 128 KiB unit only around the
 * key update, and per 4 KiB page around an unaligned write's
 * read-modify-write; an unaligned write is not ordered against a concurrent
 * aligned write of the same page. Callers order overlapping writes to one
 * object themselves.
 */
#ifndef FILESTORE_STOR_FS_IO_H
#define FILESTORE_STOR_FS_IO_H

#include "stor_fs.h"

RUK_EXTERN_C_BEGIN

#define FS_OBJECT_BYTES 0x1000000000ull

typedef struct fs_file fs_file;

/* A byte range of an object that has data. */
typedef struct fs_fiemap_extent {
	u64 offset;
	u64 len;
} fs_fiemap_extent;

/* Write flag: make the change durable before returning. */
#define FS_WRITE_SYNC 1u

/* Always 0: the open handle of the id with one more reference, or a new
 * one. */
int fs_open(fs_instance *fs, u64 id, fs_file **out);
/* NULL is accepted; the last reference frees the handle. */
void fs_close(fs_file *f);
/* Removes every extent of the object (size is only range-checked). */
int fs_create(fs_instance *fs, u64 id, u64 size, bool sync, fs_file **out);
int fs_unlink(fs_instance *fs, u64 id, bool sync);
/* 1 and *id set to the smallest id in [*id, max_id] with data; 0 when none. */
int fs_lookup(fs_instance *fs, u64 *id, u64 max_id);

int fs_read(fs_file *f, u64 offset, void *buf, u64 len, bool verify);
int fs_write(fs_file *f, u64 offset, const void *buf, u64 len, u32 flags);
int fs_write_zero(fs_file *f, u64 offset, u64 len, u32 flags);
int fs_truncate(fs_file *f, u64 offset);

int fs_fsync(fs_file *f);
int fs_fsync_to(fs_instance *fs, u64 seq);
/* The highest data-journal sequence of a change made through the handle. */
u64 fs_get_seq(fs_file *f);
u64 fs_get_synced_seq(fs_instance *fs);

/* Records written, plus 1 when more extents lay in the range. */
int fs_fiemap(fs_file *f, u64 offset, u64 len, u32 max, fs_fiemap_extent *out);

/* len 0 deletes; a value above 4070 bytes is refused with -RUK_ERR_INVAL. */
int fs_write_meta(fs_instance *fs, u32 key, const void *buf, u32 len, bool sync);
/* Bytes copied (min(stored, len)), 0 when absent. */
int fs_read_meta(fs_instance *fs, u32 key, void *buf, u32 len);

/* On a read-only instance only (a fatal stop otherwise): 0 when the key
 * space agrees with itself, -STOR_ERR_FS_CORRUPT after logging every problem. */
int fs_check_consistency(fs_instance *fs);
void fs_dump_stats(u32 level, fs_instance *fs);
int fs_dump_kv_stats(u32 level, fs_instance *fs);

RUK_EXTERN_C_END

#endif
