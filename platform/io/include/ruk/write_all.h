/* Writing a whole buffer to a descriptor.
 *
 * ruk_write_all() writes all n bytes, retrying after EINTR and short writes,
 * and gives up quietly at the first failure or a write that moves nothing.
 * It calls only write(2), so fatal-signal handlers may use it. Header-only:
 * tools that do not link the runtime (the program runner) use it too.
 */
#ifndef RUK_WRITE_ALL_H
#define RUK_WRITE_ALL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

static inline void ruk_write_all(int fd, const void *buf, size_t n)
{
	const char *p = (const char *)buf;
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= (size_t)w;
	}
}

#endif
