/* Little-endian loads and stores at any alignment.
 *
 * On-disk and wire layouts are little-endian. These read and write their
 * fields through memcpy, so a field may sit at any byte offset, and convert
 * from and to the host's order (a no-op on the little-endian hosts the
 * storage formats require). Header-only: callers need not link the runtime.
 */
#ifndef RUK_BYTEORDER_H
#define RUK_BYTEORDER_H

#include <endian.h>
#include <string.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

static inline u16 ruk_load_le16(const void *p)
{
	u16 v;
	memcpy(&v, p, sizeof(v));
	return le16toh(v);
}

static inline u32 ruk_load_le32(const void *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return le32toh(v);
}

static inline u64 ruk_load_le64(const void *p)
{
	u64 v;
	memcpy(&v, p, sizeof(v));
	return le64toh(v);
}

static inline void ruk_store_le16(void *p, u16 v)
{
	v = htole16(v);
	memcpy(p, &v, sizeof(v));
}

static inline void ruk_store_le32(void *p, u32 v)
{
	v = htole32(v);
	memcpy(p, &v, sizeof(v));
}

static inline void ruk_store_le64(void *p, u64 v)
{
	v = htole64(v);
	memcpy(p, &v, sizeof(v));
}

RUK_EXTERN_C_END

#endif
