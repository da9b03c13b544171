// Tracked memory: every block carries a 16-byte header naming its call site,
// so per-site live counts can be dumped at any time.
//
// Block layout:   [hdr: site, size|flags][user bytes][canary (debug blocks)]
// The header keeps the user pointer at malloc's 16-byte alignment. The fast
// path (debug off) is one malloc, one header write and three relaxed atomic
// adds. Debug mode adds a trailing canary, poisoning on free, a set of live
// debug blocks and stops for double frees and foreign pointers. Each header
// says whether its block is a debug block, so enabling debug mode while plain
// blocks are live is safe.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <source_location>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

struct hdr {
	ruk_alloc_site *site;
	u64 word; // size in the low 56 bits, state in the top byte
};
static_assert(sizeof(hdr) == 16, "the header keeps user pointers 16-byte aligned");

constexpr int STATE_SHIFT = 56;
constexpr u64 SIZE_MASK = (u64(1) << STATE_SHIFT) - 1;
// Top byte of the header word: a live plain block, a live debug block, or a
// debug block that was freed (the poison marker).
constexpr u64 LIVE_PLAIN = 0xa4;
constexpr u64 LIVE_DEBUG = 0xa5; // bit 0 marks a debug block
constexpr u64 FREED = 0x6b;

constexpr unsigned char CANARY[16] = {0xc7, 0x3e, 0x91, 0x5d, 0xa2, 0x6f, 0x18, 0xe4,
				      0x7b, 0xd0, 0x25, 0x99, 0x4c, 0xf3, 0x0a, 0xb6};
constexpr unsigned char POISON = 0x6b;

// Largest request: the size must fit the header word, and the block with its
// header and canary must not overflow size_t.
constexpr size_t MAX_REQUEST = SIZE_MASK - sizeof(hdr) - sizeof(CANARY);

int g_debug; // read with relaxed loads; set once, never cleared
ruk_alloc_site *g_sites; // registry head, pushed lock-free

// Debug bookkeeping. Only debug blocks and debug-mode frees take the lock.
struct debug_state {
	std::mutex lock;
	std::unordered_set<const hdr *> live;  // live debug blocks
	std::unordered_set<const void *> freed; // user pointers freed in debug mode
};
debug_state &dbg()
{
	static debug_state *d = new debug_state; // never destroyed: frees may run at exit
	return *d;
}

inline u64 state_of(const hdr *h) { return h->word >> STATE_SHIFT; }
inline size_t size_of(const hdr *h) { return h->word & SIZE_MASK; }
inline hdr *hdr_of(const void *p) { return const_cast<hdr *>(static_cast<const hdr *>(p) - 1); }
inline bool debug_on() { return __atomic_load_n(&g_debug, __ATOMIC_RELAXED) != 0; }

void site_register(ruk_alloc_site *site, const char *tag)
{
	int expected = 0;
	if (!__atomic_compare_exchange_n(&site->registered, &expected, 1, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		return;
	site->tag = tag;
	ruk_alloc_site *head = __atomic_load_n(&g_sites, __ATOMIC_RELAXED);
	do
		site->next = head;
	while (!__atomic_compare_exchange_n(&g_sites, &head, site, true, __ATOMIC_RELEASE,
					    __ATOMIC_RELAXED));
}

inline void site_take(ruk_alloc_site *site, const char *tag, size_t n)
{
	if (unlikely(!__atomic_load_n(&site->registered, __ATOMIC_RELAXED)))
		site_register(site, tag);
	__atomic_fetch_add(&site->live_blocks, 1, __ATOMIC_RELAXED);
	__atomic_fetch_add(&site->live_bytes, (s64)n, __ATOMIC_RELAXED);
	__atomic_fetch_add(&site->total_calls, 1, __ATOMIC_RELAXED);
}

inline void site_give(ruk_alloc_site *site, size_t n)
{
	__atomic_fetch_sub(&site->live_blocks, 1, __ATOMIC_RELAXED);
	__atomic_fetch_sub(&site->live_bytes, (s64)n, __ATOMIC_RELAXED);
}

// Never-fail callers stop here, naming the call site's tag.
[[noreturn]] void alloc_failed(const char *tag, const char *func)
{
	const char *colon = tag ? strrchr(tag, ':') : nullptr;
	ruk_err("allocation failed", tag ? tag : "?", colon ? atoi(colon + 1) : 0, func);
}

// Debug-mode findings are bug stops at the place that found them.
[[noreturn]] void debug_stop(const char *what, const void *p,
			     const std::source_location loc = std::source_location::current())
{
	ruk_log(0, "tracked memory: %s, pointer %p", what, p);
	const ruk_bug_site site = {loc.file_name(), loc.function_name(), (int)loc.line()};
	ruk_bug_cond_at(&site, what);
}

inline void *finish_plain(hdr *h, ruk_alloc_site *site, const char *tag, size_t n)
{
	h->site = site;
	h->word = n | (LIVE_PLAIN << STATE_SHIFT);
	site_take(site, tag, n);
	return h + 1;
}

void *debug_alloc(ruk_alloc_site *site, const char *tag, size_t n, bool zero)
{
	const size_t total = sizeof(hdr) + n + sizeof(CANARY);
	hdr *h = static_cast<hdr *>(zero ? calloc(1, total) : malloc(total));
	if (!h)
		return nullptr;
	h->site = site;
	h->word = n | (LIVE_DEBUG << STATE_SHIFT);
	memcpy(reinterpret_cast<char *>(h + 1) + n, CANARY, sizeof(CANARY));
	try {
		debug_state &d = dbg();
		std::lock_guard g(d.lock);
		d.live.insert(h);
		d.freed.erase(h + 1);
	} catch (...) { // no memory for the bookkeeping: fail like malloc
		free(h);
		return nullptr;
	}
	site_take(site, tag, n);
	return h + 1;
}

void *alloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n, bool zero,
	    const char *func)
{
	void *p = nullptr;
	if (likely(n <= MAX_REQUEST)) {
		if (unlikely(debug_on())) {
			p = debug_alloc(site, tag, n, zero);
		} else {
			hdr *h = static_cast<hdr *>(zero ? calloc(1, sizeof(hdr) + n)
							 : malloc(sizeof(hdr) + n));
			if (likely(h != nullptr))
				return finish_plain(h, site, tag, n);
		}
	}
	if (!p && nofail)
		alloc_failed(tag, func);
	return p;
}

// Remembers a freed pointer for double-free detection; without memory for
// that the pointer is simply not remembered.
void remember_freed(debug_state &d, const void *p)
{
	try {
		d.freed.insert(p);
	} catch (...) {
	}
}

// Checks a pointer handed to free or realloc in debug mode and takes it off
// the live set. Returns its header; stops on a double free, a foreign
// pointer or an overwritten canary.
hdr *debug_claim(void *p)
{
	hdr *h = hdr_of(p);
	debug_state &d = dbg();
	std::lock_guard g(d.lock);
	if (d.live.erase(h)) {
		if (state_of(h) != LIVE_DEBUG)
			debug_stop("tracked block header overwritten", p);
		if (memcmp(static_cast<char *>(p) + size_of(h), CANARY, sizeof(CANARY)) != 0)
			debug_stop("write past the end of a tracked block", p);
		remember_freed(d, p);
		return h;
	}
	if (d.freed.count(p))
		debug_stop("double free of a tracked block", p);
	// A plain block allocated before debug mode was enabled.
	if (state_of(h) == LIVE_PLAIN) {
		remember_freed(d, p);
		return h;
	}
	debug_stop("free of a pointer not allocated here (tracked memory)", p);
}

// Frees a block that passed debug_claim, poisoning it first.
void release(hdr *h)
{
	const size_t n = size_of(h);
	site_give(h->site, n);
	memset(h + 1, POISON, n + (state_of(h) == LIVE_DEBUG ? sizeof(CANARY) : 0));
	h->word = n | (FREED << STATE_SHIFT);
	free(h);
}

void *debug_realloc(ruk_alloc_site *site, const char *tag, int nofail, void *p, size_t n)
{
	hdr *old = hdr_of(p);
	{
		// Validate without releasing: on failure the old block stays live.
		debug_state &d = dbg();
		std::lock_guard g(d.lock);
		if (d.live.count(old)) {
			if (memcmp(static_cast<char *>(p) + size_of(old), CANARY, sizeof(CANARY)))
				debug_stop("write past the end of a tracked block", p);
		} else if (d.freed.count(p)) {
			debug_stop("realloc of a freed tracked block", p);
		} else if (state_of(old) != LIVE_PLAIN) {
			debug_stop("realloc of a pointer not allocated here (tracked memory)", p);
		}
	}
	void *q = alloc(site, tag, nofail, n, false, "__ruk_realloc");
	if (!q)
		return nullptr;
	memcpy(q, p, std::min(n, size_of(old)));
	release(debug_claim(p));
	return q;
}

// Orders "file.c:99" before "file.c:341": file part as text, then the line.
bool tag_less(const char *a, const char *b)
{
	std::string_view x(a ? a : ""), y(b ? b : "");
	const size_t cx = x.rfind(':'), cy = y.rfind(':');
	if (cx != std::string_view::npos && cy != std::string_view::npos) {
		if (int c = x.substr(0, cx).compare(y.substr(0, cy)))
			return c < 0;
		const std::string_view lx = x.substr(cx + 1), ly = y.substr(cy + 1);
		if (lx.size() != ly.size())
			return lx.size() < ly.size();
		return lx < ly;
	}
	return x < y;
}

void dump_sites(int level)
{
	std::vector<ruk_alloc_site *> sites;
	for (ruk_alloc_site *s = __atomic_load_n(&g_sites, __ATOMIC_ACQUIRE); s; s = s->next)
		if (ruk_alloc_site_live_blocks(s) || ruk_alloc_site_live_bytes(s))
			sites.push_back(s);
	std::sort(sites.begin(), sites.end(),
		  [](const ruk_alloc_site *a, const ruk_alloc_site *b) { return tag_less(a->tag, b->tag); });
	s64 blocks = 0, bytes = 0;
	u64 calls = 0;
	ruk_log(level, "tracked memory: %12s %14s %12s  %s", "live blocks", "live bytes", "calls", "site");
	for (const ruk_alloc_site *s : sites) {
		const s64 b = ruk_alloc_site_live_blocks(s), y = ruk_alloc_site_live_bytes(s);
		const u64 c = ruk_alloc_site_total_calls(s);
		ruk_log(level, "tracked memory: %12lld %14lld %12llu  %s", (long long)b, (long long)y,
			(unsigned long long)c, s->tag);
		blocks += b;
		bytes += y;
		calls += c;
	}
	ruk_log(level, "tracked memory: %12lld %14lld %12llu  total over %zu sites", (long long)blocks,
		(long long)bytes, (unsigned long long)calls, sites.size());
}

} // namespace

void *__ruk_malloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n)
{
	return alloc(site, tag, nofail, n, false, "__ruk_malloc");
}

void *__ruk_zmalloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n)
{
	return alloc(site, tag, nofail, n, true, "__ruk_zmalloc");
}

// The block moves to the realloc call's site, which counts one more call.
void *__ruk_realloc(ruk_alloc_site *site, const char *tag, int nofail, void *p, size_t n)
{
	if (!p)
		return alloc(site, tag, nofail, n, false, "__ruk_realloc");
	if (unlikely(debug_on() || state_of(hdr_of(p)) == LIVE_DEBUG))
		return debug_realloc(site, tag, nofail, p, n);
	hdr *old = hdr_of(p);
	ruk_alloc_site *old_site = old->site;
	const size_t old_n = size_of(old);
	hdr *h = n <= MAX_REQUEST ? static_cast<hdr *>(realloc(old, sizeof(hdr) + n)) : nullptr;
	if (!h) {
		if (nofail)
			alloc_failed(tag, "__ruk_realloc");
		return nullptr;
	}
	site_give(old_site, old_n);
	return finish_plain(h, site, tag, n);
}

void __ruk_free(void *p)
{
	if (!p)
		return;
	hdr *h = hdr_of(p);
	if (unlikely(debug_on() || state_of(h) == LIVE_DEBUG)) {
		release(debug_claim(p));
		return;
	}
	site_give(h->site, size_of(h));
	free(h);
}

char *__ruk_asprintf(ruk_alloc_site *site, const char *tag, int nofail, const char *fmt, ...)
{
	char small[256];
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(small, sizeof(small), fmt, ap);
	va_end(ap);
	if (n < 0) {
		if (nofail)
			alloc_failed(tag, "__ruk_asprintf");
		return nullptr;
	}
	char *s = static_cast<char *>(alloc(site, tag, nofail, (size_t)n + 1, false, "__ruk_asprintf"));
	if (!s)
		return nullptr;
	if ((size_t)n < sizeof(small)) {
		memcpy(s, small, (size_t)n + 1);
	} else {
		va_start(ap, fmt);
		vsnprintf(s, (size_t)n + 1, fmt, ap);
		va_end(ap);
	}
	return s;
}

void __ruk_alloc_account(ruk_alloc_site *site, const char *tag, s64 bytes)
{
	if (unlikely(!__atomic_load_n(&site->registered, __ATOMIC_RELAXED)))
		site_register(site, tag);
	__atomic_fetch_add(&site->live_bytes, bytes, __ATOMIC_RELAXED);
}

void ruk_malloc_debug_enable(void)
{
	dbg();
	__atomic_store_n(&g_debug, 1, __ATOMIC_RELEASE);
}

void ruk_malloc_dump(int level)
{
	try {
		dump_sites(level);
	} catch (...) {
		ruk_log(level, "tracked memory: no memory for the dump");
	}
}

size_t ruk_malloc_usable_size(const void *p)
{
	return p ? size_of(hdr_of(p)) : 0;
}

ruk_alloc_site *ruk_alloc_site_find(const char *tag)
{
	if (!tag)
		return nullptr;
	for (ruk_alloc_site *s = __atomic_load_n(&g_sites, __ATOMIC_ACQUIRE); s; s = s->next)
		if (s->tag && strcmp(s->tag, tag) == 0)
			return s;
	return nullptr;
}

s64 ruk_alloc_site_live_blocks(const ruk_alloc_site *site)
{
	return __atomic_load_n(&site->live_blocks, __ATOMIC_RELAXED);
}

s64 ruk_alloc_site_live_bytes(const ruk_alloc_site *site)
{
	return __atomic_load_n(&site->live_bytes, __ATOMIC_RELAXED);
}

u64 ruk_alloc_site_total_calls(const ruk_alloc_site *site)
{
	return __atomic_load_n(&site->total_calls, __ATOMIC_RELAXED);
}
