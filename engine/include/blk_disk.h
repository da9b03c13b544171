/* The block disk: a regular file, an ordinary block device or a host-managed
 * zoned drive presented as a stor_disk.
 *
 * The path is opened exclusively with direct I/O; size, zones and the
 * volatile write cache are probed at open, and the operation slots are chosen
 * to fit (read-only, plain or zoned). Every operation goes through the
 * runtime's coroutine file layer and the Linux block and zoned-device ioctls,
 * reached through the system-call table below so that tests can put a fake
 * device behind it.
 */
#ifndef BLK_DISK_H
#define BLK_DISK_H

#include <sys/stat.h>
#include <sys/uio.h>

#include <ruk/co_file.h>
#include <ruk/types.h>

#include "stor_io.h"

RUK_EXTERN_C_BEGIN

/* Filled by blk_disk_open_fd. */
typedef struct blk_open_info {
	char *path;	/* tracked copy */
	int fd;
	int mode;	/* type bits of stat */
	u8 read_only;
	u8 write_cache; /* starts at 1 */
} blk_open_info;

/* The block disk object (tracked memory); the stor_disk part comes first. */
typedef struct blk_disk {
	stor_disk disk;
	ruk_co_file *file;
	char *path;
	u64 first_seq_page; /* the disk size when the disk has no zones */
} blk_disk;

/* Opens `path` on a worker thread of the file-job pool and builds the disk.
 * `ctx` may be NULL. 0 or a negative error; nothing stays allocated after a
 * failure. Must run in a coroutine. */
int blk_disk_create(const char *path, ruk_co_aio_ctx *ctx, bool read_only, stor_disk **out);
/* Stats and opens `path` (O_DIRECT; O_EXCL for block devices, a flock for
 * files). Blocking. */
int blk_disk_open_fd(blk_open_info *out, const char *path, bool read_only);
/* Probes size and zones and builds the disk. On failure it closes the
 * descriptor and frees the path copy. */
int blk_disk_create_from_fd(const blk_open_info *info, ruk_co_aio_ctx *ctx, stor_disk **out);
/* NVMe Identify Controller: volatile write cache present. True when the
 * command fails. */
bool has_volatile_write_cache(int fd);

/* Operations, with the signatures of the stor_disk slots. */
int blk_disk_read(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
int blk_disk_write(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
int blk_disk_fail_write(stor_disk *disk, u64 page, int nvec, struct iovec *vec);
bool blk_disk_plain_is_append_only(stor_disk *disk, u64 page);
int blk_disk_plain_get_write_ptr(stor_disk *disk, u64 page, u32 *pages);
bool blk_disk_zoned_is_append_only(stor_disk *disk, u64 page);
int blk_disk_zoned_get_write_ptr(stor_disk *disk, u64 page, u32 *pages);
int blk_disk_flush(stor_disk *disk, u64 page, u32 pages);
int blk_disk_nop_flush(stor_disk *disk, u64 page, u32 pages);
int blk_disk_zoned_finish(stor_disk *disk, u64 page, u32 pages);
int blk_disk_nop_erase(stor_disk *disk, u64 page, u32 pages);
int blk_disk_ssd_erase(stor_disk *disk, u64 page, u32 pages);
int blk_disk_zoned_erase(stor_disk *disk, u64 page, u32 pages);
void blk_disk_close(stor_disk *disk);

/* The system calls of the back-end. Each returns 0, a count, a descriptor or
 * a pointer, or a negative errno captured right after the call. */
typedef struct blk_sys_ops {
	int (*stat)(const char *path, struct stat *st);
	int (*open)(const char *path, int flags, int mode);
	int (*close)(int fd);
	int (*flock)(int fd, int op);
	s64 (*lseek)(int fd, s64 off, int whence);
	int (*ioctl)(int fd, unsigned long req, void *arg);
	ruk_co_file *(*file_alloc)(ruk_co_aio_ctx *ctx, int fd, u32 flags);
	s64 (*file_readv)(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off);
	s64 (*file_writev)(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off);
	int (*file_sync)(ruk_co_file *f);
	int (*file_close)(ruk_co_file *f);
} blk_sys_ops;

/* The table that calls the platform layer. */
extern const blk_sys_ops blk_default_sys_ops;
/* Installs `ops` (NULL: the default table) and returns the previous one.
 * Not for use while disks are open. */
const blk_sys_ops *blk_set_sys_ops(const blk_sys_ops *ops);

RUK_EXTERN_C_END

#endif
