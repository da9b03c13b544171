/* Tracked memory.
 *
 * Every allocation names a static per-call-site record and a tag, the source
 * file's base name and line ("stor_eng.c:341"). The record counts live blocks,
 * live bytes and total calls; ruk_malloc_dump() lists every record.
 * The macros below make the record at each call site.
 *
 * A never-fail call (nofail != 0) never returns NULL: on failure it stops the
 * program through ruk_err("allocation failed", ...) naming the tag. A size of
 * 0 returns a valid unique block. Blocks are 16-byte aligned.
 */
#ifndef RUK_MEM_H
#define RUK_MEM_H

#include "types.h"

RUK_EXTERN_C_BEGIN

/* The counters hold flushed totals: each thread keeps its recent changes
 * apart and folds them in later (at the latest when it exits). Read live
 * counts through ruk_alloc_site_* below, which add the pending changes. */
typedef struct ruk_alloc_site {
	const char *tag;
	s64 live_blocks;
	s64 live_bytes;
	u64 total_calls;
	struct ruk_alloc_site *next; /* registry link */
	int registered;
} ruk_alloc_site;

void *__ruk_malloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n);
void *__ruk_zmalloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n);
void *__ruk_realloc(ruk_alloc_site *site, const char *tag, int nofail, void *p, size_t n);
void __ruk_free(void *p);
char *__ruk_asprintf(ruk_alloc_site *site, const char *tag, int nofail, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
/* Adjusts a site's live bytes by `bytes` (may be negative) without a block. */
void __ruk_alloc_account(ruk_alloc_site *site, const char *tag, s64 bytes);

/* Debug mode: trailing canary, poisoning on free, double-free and foreign
 * pointer stops, a list of live blocks. Blocks allocated before it was
 * enabled keep working. */
void ruk_malloc_debug_enable(void);
/* Logs one line per site with live blocks at `level`, then totals. */
void ruk_malloc_dump(int level);

/* Size the caller asked for when allocating `p`. */
size_t ruk_malloc_usable_size(const void *p);

/* Site lookup and counters, for tests and tools. */
ruk_alloc_site *ruk_alloc_site_find(const char *tag);
s64 ruk_alloc_site_live_blocks(const ruk_alloc_site *site);
s64 ruk_alloc_site_live_bytes(const ruk_alloc_site *site);
u64 ruk_alloc_site_total_calls(const ruk_alloc_site *site);
/* Live bytes of every site together (a leak check compares two readings). */
s64 ruk_alloc_live_bytes_total(void);

#define RUK_SITE_TAG __FILE_NAME__ ":" RUK_STR(__LINE__)

#define __ruk_site_call(fn, nofail, ...) \
	({ \
		static ruk_alloc_site __ruk_site_; \
		fn(&__ruk_site_, RUK_SITE_TAG, nofail, __VA_ARGS__); \
	})

#define ruk_malloc(n) __ruk_site_call(__ruk_malloc, 0, (n))
#define ruk_zmalloc(n) __ruk_site_call(__ruk_zmalloc, 0, (n))
#define ruk_realloc(p, n) __ruk_site_call(__ruk_realloc, 0, (p), (n))
#define ruk_asprintf(...) __ruk_site_call(__ruk_asprintf, 0, __VA_ARGS__)
#define ruk_malloc_nofail(n) __ruk_site_call(__ruk_malloc, 1, (n))
#define ruk_zmalloc_nofail(n) __ruk_site_call(__ruk_zmalloc, 1, (n))
#define ruk_realloc_nofail(p, n) __ruk_site_call(__ruk_realloc, 1, (p), (n))
#define ruk_asprintf_nofail(...) __ruk_site_call(__ruk_asprintf, 1, __VA_ARGS__)
#define ruk_free(p) __ruk_free(p)
#define ruk_alloc_account(bytes) \
	({ \
		static ruk_alloc_site __ruk_site_; \
		__ruk_alloc_account(&__ruk_site_, RUK_SITE_TAG, (bytes)); \
	})

RUK_EXTERN_C_END

#endif
