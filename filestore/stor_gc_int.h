// Data collector internals shared by its sources.
#ifndef FILESTORE_STOR_GC_INT_H
#define FILESTORE_STOR_GC_INT_H

#include "stor_fs.h"

#ifdef __cplusplus
// A collector entry point after its fini is a teardown-order fault.
#define GC_GUARD(finished) \
	do { \
		if (unlikely(finished)) \
			ruk_fatal("%s called after the collector was finished", __func__); \
	} while (0)
#endif

#endif
