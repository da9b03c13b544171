/* Persistent-memory mapping and non-temporal copies.
 *
 * These routines need no runtime process; the engine's write cache and the
 * copy benchmark both link this one implementation.
 */
#ifndef PMEM_MAP_H
#define PMEM_MAP_H

#include <sys/stat.h>

#include <ruk/types.h>

RUK_EXTERN_C_BEGIN

/* For a device-DAX character device: sets st_size from sysfs and marks `st`
 * as a regular file. Any failure, or any other file, leaves `st` unchanged. */
void detect_devdax(struct stat *st);

/* Maps the whole of a regular file or device-DAX device (shared, populated,
 * synchronous unless the file lies on tmpfs or hugetlbfs); read-only for a
 * descriptor opened read-only. -EINVAL for anything else or an empty file,
 * -errno when the kernel refuses. */
int pmem_mmap(int fd, void **addr, u64 *len);
/* Nothing for len 0; 0 or -errno. */
int pmem_munmap(void *addr, u64 len);

/* Copies len bytes (a non-zero multiple of 64, 128 and 256 bytes in turn;
 * source aligned to that vector width, destination to the unit) with
 * non-temporal stores. The caller issues the fence. The AVX forms need the
 * CPU feature (ruk_is_avx_supported, ruk_is_avx512f_supported). */
void pmem_memcpy_sse2(void *dst, const void *src, u64 len);
void pmem_memcpy_avx(void *dst, const void *src, u64 len);
void pmem_memcpy_avx512f(void *dst, const void *src, u64 len);

RUK_EXTERN_C_END

#endif
