/* The engine's public headers compiled as C11. */
#include "stor_eng.h"
#include "stor_journal.h"

#include <stddef.h>

/* Pins stor_disk's layout as a C compiler sees it, so a header change that moves these fields
   fails this build. */
_Static_assert(offsetof(stor_disk, close) == 7 * sizeof(void *), "close is the eighth slot");
_Static_assert(offsetof(stor_disk, size) == 64, "size follows the operations");
_Static_assert(offsetof(stor_disk, append_only) == 80, "append_only follows zone_size");
/* A list offset plus a 2-byte length plus the largest inline entry must end exactly where the tag
   begins. */
_Static_assert(STOR_CB_OFF_LIST + 2 + STOR_CB_MAX_INLINE == STOR_CB_OFF_TAG,
	       "an empty list holds one largest inline entry");

size_t engine_c_sizeof_stor_disk(void);
size_t engine_c_sizeof_crypto_ctx(void);

/* Returns sizes computed in a C translation unit. */
size_t engine_c_sizeof_stor_disk(void)
{
	return sizeof(stor_disk);
}

size_t engine_c_sizeof_crypto_ctx(void)
{
	return sizeof(crypto_ctx);
}

size_t engine_c_sizeof_stor_journal(void);

size_t engine_c_sizeof_stor_journal(void)
{
	return sizeof(stor_journal);
}
