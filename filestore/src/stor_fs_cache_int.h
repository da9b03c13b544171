// Mirror internals shared with the LSM collector and the tests.
#ifndef FILESTORE_STOR_FS_CACHE_INT_H
#define FILESTORE_STOR_FS_CACHE_INT_H

#include <sys/uio.h>

#include "stor_fs_int.h"

#ifdef __cplusplus

// No cache zone for a disk zone.
inline constexpr u16 FS_CACHE_NONE = 0xFFFF;

// Writes LSM pages that were just placed at disk page `page` to their mirror
// pages when the zone is mapped (0 otherwise). The write counts as in flight
// for its cache zone until it completes, so that a commit or free of that
// cache zone waits for it. The iovecs cover exactly the placed bytes and stay
// inside one zone.
int fs_cache_mirror_write(fs_instance *fs, u64 page, u32 iovcnt, const struct iovec *iov);

// The sealed superblock page of cache zone c naming disk zone `zone`.
void fs_cache_build_superblock(fs_instance *fs, u8 *page, u16 c, u32 zone, u64 seq);
// Decrypts cache zone c's first page in place; true when it is a superblock
// of this storage and cache id, with the disk zone and sequence it names.
bool fs_cache_open_superblock(fs_instance *fs, u8 *page, u16 c, u32 *zone, u64 *seq);

#endif

#endif
