/* Fatal checks of the extent-map code: a failed check stops the program
 * through ruk_bug_cond_at with a location record naming the component
 * (`source`) and the enclosing function. Internal to extmap. */
#ifndef EXTMAP_CHECK_H
#define EXTMAP_CHECK_H

#include "ruk/log.h"

#define EXTMAP_CHECK(source, cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site extmap_site_ = {source, __func__, __LINE__}; \
			ruk_bug_cond_at(&extmap_site_, #cond); \
		} \
	} while (0)

#endif
