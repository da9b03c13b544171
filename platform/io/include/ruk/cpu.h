/* CPU feature probes and machine facts. */
#ifndef RUK_CPU_H
#define RUK_CPU_H

#include "types.h"

RUK_EXTERN_C_BEGIN

/* CPUID plus, for the AVX families, the OS state check (XGETBV). */
bool ruk_is_avx_supported(void);
bool ruk_is_avx2_supported(void);
bool ruk_is_avx512f_supported(void);
bool ruk_is_avx512dq_supported(void);
bool ruk_is_crc32_sse_supported(void); /* SSE4.2 crc32 instruction */

/* Physical memory in bytes. */
u64 ruk_phys_memory_size(void);

/* Profiling hook; does nothing. */
void ruk_profile_enable(int on);

RUK_EXTERN_C_END

#endif
