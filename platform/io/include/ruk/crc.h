/* Checksums. */
#ifndef RUK_CRC_H
#define RUK_CRC_H

#include "types.h"

RUK_EXTERN_C_BEGIN

/* CRC-32C (Castagnoli): reflected, initial value and final XOR all ones.
 * The empty input gives 0; "123456789" gives 0xE3069283. */
u32 ruk_crc32(const void *buf, size_t len);
/* Continues a finished CRC-32C: ruk_crc32up(ruk_crc32(a), b) == ruk_crc32(a || b). */
u32 ruk_crc32up(u32 prev, const void *buf, size_t len);
/* Path selector, set at load to ruk_is_crc32_sse_supported(): 1 uses the
 * hardware path, 0 the portable table path. Both give the same values. */
extern int crc32_use_sse;

/* Reflected CRC-64 (polynomial 0xAD93D23594C935A9), `seed` as initial value,
 * no final XOR. */
u64 ruk_crc64(u64 seed, const void *buf, size_t len);
/* The portable table form of ruk_crc64, for comparison. */
u64 ruk_crc64_table(u64 seed, const void *buf, size_t len);

/* Adler-32 continued from `start` (from 0 both sums start at 0). A NULL
 * buffer or a length of 0 returns `start`. */
u32 fast_adler32(u32 start, const void *buf, size_t len);

RUK_EXTERN_C_END

#endif
