// Placeholder tracked allocator; replaced by the full implementation.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"

namespace {
struct hdr {
	ruk_alloc_site *site;
	size_t size;
};
static_assert(sizeof(hdr) == 16);
void *take(ruk_alloc_site *site, const char *tag, int nofail, size_t n, bool zero)
{
	hdr *h = static_cast<hdr *>(zero ? calloc(1, n + sizeof(hdr)) : malloc(n + sizeof(hdr)));
	if (!h) {
		if (nofail)
			ruk_err("allocation failed", tag, 0, "__ruk_malloc");
		return nullptr;
	}
	site->tag = tag;
	h->site = site;
	h->size = n;
	return h + 1;
}
} // namespace

void *__ruk_malloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n)
{
	return take(site, tag, nofail, n, false);
}
void *__ruk_zmalloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n)
{
	return take(site, tag, nofail, n, true);
}
void *__ruk_realloc(ruk_alloc_site *site, const char *tag, int nofail, void *p, size_t n)
{
	void *q = take(site, tag, nofail, n, false);
	if (q && p) {
		size_t old = (static_cast<hdr *>(p) - 1)->size;
		memcpy(q, p, old < n ? old : n);
		__ruk_free(p);
	}
	return q;
}
void __ruk_free(void *p)
{
	if (p)
		free(static_cast<hdr *>(p) - 1);
}
char *__ruk_asprintf(ruk_alloc_site *site, const char *tag, int nofail, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	char *s = static_cast<char *>(take(site, tag, nofail, n + 1, false));
	if (s) {
		va_start(ap, fmt);
		vsnprintf(s, n + 1, fmt, ap);
		va_end(ap);
	}
	return s;
}
void __ruk_alloc_account(ruk_alloc_site *, const char *, s64) {}
void ruk_malloc_debug_enable(void) {}
void ruk_malloc_dump(int) {}
size_t ruk_malloc_usable_size(const void *p) { return (static_cast<const hdr *>(p) - 1)->size; }
ruk_alloc_site *ruk_alloc_site_find(const char *) { return nullptr; }
s64 ruk_alloc_site_live_blocks(const ruk_alloc_site *) { return 0; }
s64 ruk_alloc_site_live_bytes(const ruk_alloc_site *) { return 0; }
u64 ruk_alloc_site_total_calls(const ruk_alloc_site *) { return 0; }
