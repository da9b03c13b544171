// Tracked memory: every block carries a 16-byte header naming its call site,
// so per-site live counts can be dumped at any time.
//
// Block layout:   [hdr: site, size|flags][user bytes][canary (debug blocks)]
// The header keeps the user pointer at malloc's 16-byte alignment. The fast
// path (debug off) is one malloc, one header write and two or three counter
// adds in the calling thread's own counter shard (below), none of them an
// atomic read-modify-write. Debug mode adds a trailing canary, poisoning on
// free, a set of live debug blocks and stops for double frees and foreign
// pointers. Each header says whether its block is a debug block, so enabling
// debug mode while plain blocks are live is safe.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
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

// Per-thread counter shards.
//
// Locked read-modify-writes on a shared site record cost more than malloc
// itself and bounce the record's cache line between threads. Instead each
// thread keeps a small direct-mapped table of pending deltas keyed by the
// site's address. Only the owning thread writes its table, so an update is a
// load and a store per counter, no atomic read-modify-write. A slot counts
// allocations and frees separately (live blocks are their difference, total
// calls the allocations), so a malloc and the following free touch different
// counters. A site taking a slot held by another site first flushes that
// site's deltas into its record; a thread's whole table is flushed when the
// thread exits. The record's fields therefore hold flushed totals, and a
// reader adds every registered table's pending deltas for the site. Counts
// read while other threads allocate are a close snapshot; once they are
// quiet the counts are exact.
//
// A reader must not credit a slot's deltas to a site the slot no longer
// holds. The owner empties the slot's site before it flushes and clears the
// counters, and every counter store is a release, so a reader that loaded
// any counter written after the emptying sees the site changed when it loads
// the site again after the counters (and drops the slot).
constexpr unsigned SHARD_BITS = 7;
constexpr size_t SHARD_SLOTS = size_t(1) << SHARD_BITS;

struct delta {
	u64 takes, gives; // allocations and frees
	s64 bytes;
};

struct pending {
	std::atomic<ruk_alloc_site *> site{nullptr};
	std::atomic<u64> takes{0}, gives{0};
	std::atomic<s64> bytes{0};

	// Owner only.
	delta load() const
	{
		return {takes.load(std::memory_order_relaxed), gives.load(std::memory_order_relaxed),
			bytes.load(std::memory_order_relaxed)};
	}
};

struct alignas(64) shard {
	pending slot[SHARD_SLOTS];
	shard *prev = nullptr, *next = nullptr; // registry links, under g_shard_lock
};

// The registry of live shards. The lock also keeps a shard alive while a
// reader looks at it and serializes thread-exit flushes with readers.
std::mutex g_shard_lock;
shard *g_shards;

// The calling thread's shard. Before the thread's first count and after its
// exit flush it is the empty shard, whose slots match no site, so the fast
// path needs no separate check. t_no_shard marks the latter (and a failed
// shard allocation): such calls update the site's record directly.
shard g_empty_shard; // never written
thread_local shard *t_shard = &g_empty_shard;
thread_local bool t_no_shard;

// Flushes and frees the thread's shard at thread exit. Counts made later in
// the thread's exit (other thread-local destructors, key destructors) go to
// the site records.
struct shard_owner {
	shard *sh = nullptr;
	~shard_owner();
};
thread_local shard_owner t_owner;

// Sites are static records laid out one after another, so the address bits
// above their alignment put neighbouring sites in different slots.
inline size_t slot_of(const ruk_alloc_site *site)
{
	return size_t((uintptr_t)site >> 4) & (SHARD_SLOTS - 1);
}

// Adds `d` to a counter of the calling thread's own shard: the load and the
// store need not be one atomic step, as no other thread writes the counter.
// On x86-64 a plain memory add does that in one instruction (no lock
// prefix), and its store is a release like every x86 store; elsewhere, and
// for the thread sanitizer, a relaxed load and a release store.
template <class T> inline void bump(std::atomic<T> &a, T d)
{
	static_assert(sizeof(T) == 8 && sizeof(std::atomic<T>) == 8);
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
	asm("addq %1, %0" : "+m"(a) : "er"(d));
#else
	a.store(a.load(std::memory_order_relaxed) + d, std::memory_order_release);
#endif
}

void record_add(ruk_alloc_site *site, delta d)
{
	if (d.takes != d.gives)
		__atomic_fetch_add(&site->live_blocks, (s64)(d.takes - d.gives), __ATOMIC_RELAXED);
	if (d.bytes)
		__atomic_fetch_add(&site->live_bytes, d.bytes, __ATOMIC_RELAXED);
	if (d.takes)
		__atomic_fetch_add(&site->total_calls, d.takes, __ATOMIC_RELAXED);
}

// Owner only: hands a slot's deltas to its site's record and empties it.
void slot_flush(pending &p)
{
	ruk_alloc_site *old = p.site.load(std::memory_order_relaxed);
	if (!old)
		return;
	p.site.store(nullptr, std::memory_order_relaxed);
	record_add(old, p.load());
	p.takes.store(0, std::memory_order_release);
	p.gives.store(0, std::memory_order_release);
	p.bytes.store(0, std::memory_order_release);
}

// Owner only: gives the slot to `site`, registering the site if needed.
void slot_claim(pending &p, ruk_alloc_site *site, const char *tag)
{
	if (unlikely(!__atomic_load_n(&site->registered, __ATOMIC_ACQUIRE)))
		site_register(site, tag);
	slot_flush(p);
	p.site.store(site, std::memory_order_release);
}

shard_owner::~shard_owner()
{
	t_shard = &g_empty_shard;
	t_no_shard = true;
	{
		std::lock_guard g(g_shard_lock);
		for (pending &p : sh->slot)
			slot_flush(p);
		(sh->prev ? sh->prev->next : g_shards) = sh->next;
		if (sh->next)
			sh->next->prev = sh->prev;
	}
	delete sh;
}

shard *shard_create()
{
	shard *sh = new (std::nothrow) shard;
	if (!sh) {
		t_no_shard = true;
		return nullptr;
	}
	t_owner.sh = sh; // the first use registers the thread-exit flush
	{
		std::lock_guard g(g_shard_lock);
		sh->next = g_shards;
		if (g_shards)
			g_shards->prev = sh;
		g_shards = sh;
	}
	t_shard = sh;
	return sh;
}

// Counters that are constant zero after inlining are not touched.
inline void slot_add(pending &p, delta d)
{
	if (d.takes)
		bump(p.takes, d.takes);
	if (d.gives)
		bump(p.gives, d.gives);
	bump(p.bytes, d.bytes);
}

// The site's slot holds another site, or the thread has no shard yet or no
// longer has one. Scalar arguments keep the callers' fast paths free of
// stack spills.
[[gnu::noinline]] void count_miss(ruk_alloc_site *site, const char *tag, u64 takes, u64 gives,
				  s64 bytes)
{
	const delta d = {takes, gives, bytes};
	shard *sh = t_shard;
	if (sh == &g_empty_shard && !t_no_shard)
		sh = shard_create();
	if (sh && sh != &g_empty_shard) {
		pending &p = sh->slot[slot_of(site)];
		slot_claim(p, site, tag);
		slot_add(p, d);
		return;
	}
	if (unlikely(!__atomic_load_n(&site->registered, __ATOMIC_ACQUIRE)))
		site_register(site, tag);
	record_add(site, d);
}

// Credits `d` to `site`. A slot holding the site implies the site is
// registered, so the common case checks nothing else. The slot is the
// calling thread's own: the load and stores need no atomic read-modify-write.
inline void count(ruk_alloc_site *site, const char *tag, delta d)
{
	pending &p = t_shard->slot[slot_of(site)];
	if (likely(p.site.load(std::memory_order_relaxed) == site))
		slot_add(p, d);
	else
		count_miss(site, tag, d.takes, d.gives, d.bytes);
}

inline void site_take(ruk_alloc_site *site, const char *tag, size_t n)
{
	count(site, tag, {1, 0, (s64)n});
}

// The block's site is registered already (it counted the block), so no tag.
inline void site_give(ruk_alloc_site *site, size_t n)
{
	count(site, nullptr, {0, 1, -(s64)n});
}

struct totals {
	s64 blocks, bytes;
	u64 calls;
};

// A site's flushed totals plus every thread's pending deltas. Called with
// g_shard_lock held.
totals site_totals(const ruk_alloc_site *site)
{
	totals t = {__atomic_load_n(&site->live_blocks, __ATOMIC_RELAXED),
		    __atomic_load_n(&site->live_bytes, __ATOMIC_RELAXED),
		    __atomic_load_n(&site->total_calls, __ATOMIC_RELAXED)};
	const size_t i = slot_of(site);
	for (const shard *sh = g_shards; sh; sh = sh->next) {
		const pending &p = sh->slot[i];
		if (p.site.load(std::memory_order_acquire) != site)
			continue;
		// Frees are read before allocations, so a thread that frees only
		// blocks it allocated never shows negative live blocks.
		const u64 gives = p.gives.load(std::memory_order_acquire);
		const u64 takes = p.takes.load(std::memory_order_acquire);
		const s64 bytes = p.bytes.load(std::memory_order_acquire);
		if (p.site.load(std::memory_order_relaxed) != site)
			continue; // the slot moved on while being read
		t.blocks += (s64)(takes - gives);
		t.bytes += bytes;
		t.calls += takes;
	}
	return t;
}

totals site_totals_locked(const ruk_alloc_site *site)
{
	std::lock_guard g(g_shard_lock);
	return site_totals(site);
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

// Debug mode, oversized requests and failed plain allocations.
[[gnu::noinline]] void *alloc_slow(ruk_alloc_site *site, const char *tag, int nofail, size_t n,
				   bool zero, const char *func)
{
	void *p = n <= MAX_REQUEST && debug_on() ? debug_alloc(site, tag, n, zero) : nullptr;
	if (!p && nofail)
		alloc_failed(tag, func);
	return p;
}

inline void *alloc(ruk_alloc_site *site, const char *tag, int nofail, size_t n, bool zero,
		   const char *func)
{
	if (likely(n <= MAX_REQUEST && !debug_on())) {
		hdr *h = static_cast<hdr *>(zero ? calloc(1, sizeof(hdr) + n) : malloc(sizeof(hdr) + n));
		if (likely(h != nullptr))
			return finish_plain(h, site, tag, n);
	}
	return alloc_slow(site, tag, nofail, n, zero, func);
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
	struct row {
		const ruk_alloc_site *site;
		totals t;
	};
	std::vector<row> rows;
	{
		std::lock_guard g(g_shard_lock);
		for (ruk_alloc_site *s = __atomic_load_n(&g_sites, __ATOMIC_ACQUIRE); s; s = s->next)
			if (const totals t = site_totals(s); t.blocks || t.bytes)
				rows.push_back({s, t});
	}
	std::sort(rows.begin(), rows.end(),
		  [](const row &a, const row &b) { return tag_less(a.site->tag, b.site->tag); });
	totals sum = {0, 0, 0};
	ruk_log(level, "tracked memory: %12s %14s %12s  %s", "live blocks", "live bytes", "calls", "site");
	for (const row &r : rows) {
		ruk_log(level, "tracked memory: %12lld %14lld %12llu  %s", (long long)r.t.blocks,
			(long long)r.t.bytes, (unsigned long long)r.t.calls, r.site->tag);
		sum.blocks += r.t.blocks;
		sum.bytes += r.t.bytes;
		sum.calls += r.t.calls;
	}
	ruk_log(level, "tracked memory: %12lld %14lld %12llu  total over %zu sites", (long long)sum.blocks,
		(long long)sum.bytes, (unsigned long long)sum.calls, rows.size());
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
	count(site, tag, {0, 0, bytes});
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
	return site_totals_locked(site).blocks;
}

s64 ruk_alloc_site_live_bytes(const ruk_alloc_site *site)
{
	return site_totals_locked(site).bytes;
}

u64 ruk_alloc_site_total_calls(const ruk_alloc_site *site)
{
	return site_totals_locked(site).calls;
}

s64 ruk_alloc_live_bytes_total(void)
{
	s64 sum = 0;
	for (ruk_alloc_site *s = __atomic_load_n(&g_sites, __ATOMIC_ACQUIRE); s; s = s->next)
		sum += site_totals_locked(s).bytes;
	return sum;
}
