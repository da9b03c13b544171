/* MD5 and SHA-256: sequential MD5 and multi-lane (SIMD multi-buffer) jobs.
 *
 * The lane calls hash many independent messages at once, one per vector
 * lane. Every call is correct on every processor: without the vector unit it
 * names, a call runs the scalar path. ruk_simd_hash_get_capabilities() tells
 * which calls run their vector path, that is which are fast.
 *
 * Lane calls take any number of jobs (0 included, not only multiples of the
 * lane width), in any order; jobs are independent, may share one data
 * pointer, and data has no alignment requirement. They do not allocate.
 *
 * Multi-part jobs (ruk_simd_hash_update_job), one part per job per call:
 *   1. RUK_SIMD_HASH_FIRST sets `state` to the initial value and
 *      `total_length` to 0;
 *   2. `length` bytes at `data` are hashed and `total_length` grows by
 *      `length` (a part of length 0 is allowed);
 *   3. without RUK_SIMD_HASH_LAST, `length` must be a multiple of 64, and a
 *      job continued without FIRST must have a `total_length` that is a
 *      multiple of 64; anything else is a bug stop;
 *   4. RUK_SIMD_HASH_LAST pads with `total_length` and leaves the digest in
 *      `state`.
 * `state` is kept in the digest's byte order at all times (MD5 words
 * little-endian, SHA-256 words big-endian), so after LAST its first 16 (MD5)
 * or 32 (SHA-256) bytes are the digest.
 */
#ifndef RUK_DIGEST_H
#define RUK_DIGEST_H

#include "types.h"

RUK_EXTERN_C_BEGIN

/* Sequential MD5. `length` counts the bytes hashed; the first
 * length % 64 bytes of `buffer` wait for the next block. */
typedef struct ruk_md5_ctx {
	u32 state[4];
	u64 length;
	u8 buffer[64];
} ruk_md5_ctx;

void ruk_md5_init(ruk_md5_ctx *ctx);
void ruk_md5_update(ruk_md5_ctx *ctx, const void *data, size_t len);
/* Writes the digest; the context must be initialised again before reuse. */
void ruk_md5_final(ruk_md5_ctx *ctx, u8 digest[16]);

/* Capability bits: the vector path of the call runs on this processor. */
enum {
	RUK_SIMD_HASH_MD5_X8 = 1 << 0,	   /* AVX2 */
	RUK_SIMD_HASH_MD5_X16 = 1 << 1,	   /* AVX-512 F and DQ */
	RUK_SIMD_HASH_SHA256_X16 = 1 << 2, /* AVX-512 F and DQ */
};
u32 ruk_simd_hash_get_capabilities(void);

/* One-shot job: MD5 fills 16 bytes of `digest`, SHA-256 all 32. */
typedef struct ruk_simd_hash_job {
	const void *data;
	u64 length;
	u8 digest[32];
} ruk_simd_hash_job;

enum {
	RUK_SIMD_HASH_FIRST = 1,
	RUK_SIMD_HASH_LAST = 2,
};

/* Multi-part job; see the rules above. */
typedef struct ruk_simd_hash_update_job {
	const void *data;
	u64 length;
	u32 state[8];
	u64 total_length;
	u32 flags;
} ruk_simd_hash_update_job;

void ruk_simd_md5_hash_8(ruk_simd_hash_job *jobs, u32 count);
void ruk_simd_md5_hash_16(ruk_simd_hash_job *jobs, u32 count);
void ruk_simd_md5_update_8(ruk_simd_hash_update_job *jobs, u32 count);
void ruk_simd_md5_update_16(ruk_simd_hash_update_job *jobs, u32 count);
void ruk_simd_sha256_hash_16(ruk_simd_hash_job *jobs, u32 count);
void ruk_simd_sha256_update_16(ruk_simd_hash_update_job *jobs, u32 count);

/* Moves an MD5 computation between a sequential context and a multi-part
 * job: state words and length (total_length). The length must be a multiple
 * of 64, else a bug stop. Neither touches the job's data, length or flags;
 * ruk_md5_job_to_ctx leaves the context's buffer empty. */
void ruk_md5_ctx_to_job(const ruk_md5_ctx *ctx, ruk_simd_hash_update_job *job);
void ruk_md5_job_to_ctx(const ruk_simd_hash_update_job *job, ruk_md5_ctx *ctx);

RUK_EXTERN_C_END

#endif
