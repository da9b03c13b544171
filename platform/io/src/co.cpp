// Coroutines on Boost.Context fcontext switches: pooled stacks, switching, the wait
// primitives, names, back-traces and threads that move into a loop.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include "co_impl.h"
#include "co_int.h"
#include "evloop.h"
#include "ruk/context.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/timer.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace ruk {

// ---------------------------------------------------------------- sanitizer

namespace {

#if defined(__SANITIZE_ADDRESS__)
inline void asan_start(void **fake, const void *bottom, size_t size)
{
	__sanitizer_start_switch_fiber(fake, bottom, size);
}
inline void asan_finish(void *fake, const void **bottom, size_t *size)
{
	__sanitizer_finish_switch_fiber(fake, bottom, size);
}
#else
inline void asan_start(void **, const void *, size_t) {}
inline void asan_finish(void *, const void **, size_t *) {}
#endif

} // namespace

// ------------------------------------------------------------------- stacks

// Stack layout, low to high: [guard page][usable ... ][ruk_co][stack_hdr].
// An unguarded stack has no guard page; its lowest word is a canary.
struct stack_hdr {
	stack_hdr *next_free;
	stack_hdr *next_all;
	char *map;
	char *lo; // lowest usable byte
	bool guarded;
};

struct stack_pool {
	spinlock lock;
	stack_hdr *free = nullptr;
	stack_hdr *all = nullptr;
};

namespace {

constexpr size_t map_len = config::co_stack_size + config::page_size;

std::atomic<long> g_guarded{0};	      // guarded stacks mapped, all processes
std::atomic<long> g_budget_override{-1}; // test hook
long g_budget_machine = -1;
std::once_flag g_budget_once;

long guarded_budget()
{
	long o = g_budget_override.load(std::memory_order_relaxed);
	if (o >= 0)
		return o;
	std::call_once(g_budget_once, [] {
		long max = 65530;
		if (FILE *f = fopen("/proc/sys/vm/max_map_count", "re")) {
			if (fscanf(f, "%ld", &max) != 1)
				max = 65530;
			fclose(f);
		}
		g_budget_machine = std::max(0L, (max - config::map_count_headroom) / 2);
	});
	return g_budget_machine;
}

stack_hdr *stack_map()
{
	void *m = mmap(nullptr, map_len, PROT_READ | PROT_WRITE,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
	if (m == MAP_FAILED)
		ruk_fatal("coroutine stack: mmap of %zu bytes failed: %s", map_len, strerror(errno));
	char *map = static_cast<char *>(m);
	bool guarded = false;
	if (g_guarded.fetch_add(1) < guarded_budget() &&
	    !mprotect(map, config::page_size, PROT_NONE))
		guarded = true;
	else
		g_guarded.fetch_sub(1);
	auto top = reinterpret_cast<uintptr_t>(map + map_len);
	auto *h = reinterpret_cast<stack_hdr *>((top - sizeof(stack_hdr)) & ~uintptr_t(63));
	h->map = map;
	h->guarded = guarded;
	h->lo = guarded ? map + config::page_size : map;
	h->next_free = nullptr;
	return h;
}

stack_hdr *stack_get(stack_pool *sp)
{
	stack_hdr *h;
	{
		spin_guard g(sp->lock);
		h = sp->free;
		if (h)
			sp->free = h->next_free;
	}
	if (!h) {
		h = stack_map();
		spin_guard g(sp->lock);
		h->next_all = sp->all;
		sp->all = h;
	}
#if defined(__SANITIZE_ADDRESS__)
	// Frames of the previous coroutine never returned: drop their poison.
	ASAN_UNPOISON_MEMORY_REGION(h->lo, reinterpret_cast<char *>(h) - h->lo);
#endif
	if (!h->guarded)
		*reinterpret_cast<u64 *>(h->lo) = config::stack_canary;
	return h;
}

void stack_put(stack_pool *sp, stack_hdr *h)
{
	spin_guard g(sp->lock);
	h->next_free = sp->free;
	sp->free = h;
}

// Where the coroutine record sits in a stack.
char *co_slot(stack_hdr *h)
{
	auto a = reinterpret_cast<uintptr_t>(h) - sizeof(ruk_co);
	return reinterpret_cast<char *>(a & ~uintptr_t(63));
}

} // namespace

stack_pool *stack_pool_create()
{
	return new stack_pool;
}

void stack_pool_destroy(stack_pool *sp)
{
	if (!sp)
		return;
	for (stack_hdr *h = sp->all, *next; h; h = next) {
		next = h->next_all;
		if (h->guarded)
			g_guarded.fetch_sub(1);
#if defined(__SANITIZE_ADDRESS__)
		// Frames that never returned leave stack poison, which the sanitizer
		// keeps past munmap; a later mapping at this address (say, a page
		// buffer) would report overflows on plain writes.
		ASAN_UNPOISON_MEMORY_REGION(h->map, map_len);
#endif
		munmap(h->map, map_len);
	}
	delete sp;
}

// --------------------------------------------------------------- switching

namespace {


std::atomic<ruk_process *> g_last_proc{nullptr};

[[noreturn]] __attribute__((noinline, cold)) void canary_stop(ruk_co *co)
{
	ruk_fatal("BUG: stack overflow in coroutine \"%s\" (canary at %p overwritten)",
		  ruk_co_name(co), static_cast<void *>(co->canary));
}

// An unguarded stack's lowest word, checked whenever its coroutine leaves
// it: when it parks or yields, and when its function returns.
inline void check_canary(ruk_co *co)
{
	if (unlikely(co->canary && *co->canary != config::stack_canary))
		canary_stop(co);
}

// By the thread that owns co now (see co_state_of).
inline void set_state(ruk_co *co, co_state s)
{
	co->state.store(co_with_state(co->state.load(std::memory_order_relaxed), s),
			std::memory_order_relaxed);
}

// Wake-ups. One from the coroutine's own loop needs no atomic update: that
// thread alone moves the coroutine between states. One from another thread
// cannot move it safely, so it leaves a request in wake_req and posts
// wake_node to the loop, which applies it while draining its inbox if the
// wait it names (by the low 31 bits of the wait count) is still going on.
// The first request for a wait wins; one for an earlier wait is replaced.
constexpr u64 wake_req_pending = u64(1) << 63;
constexpr u64 wait_no_mask = 0x7fffffff;

inline u64 wake_req_make(u64 w, int result)
{
	return wake_req_pending | ((w >> 32) & wait_no_mask) << 32 | (u32)result;
}
inline bool wake_req_for(u64 req, u64 w)
{
	return req && ((req >> 32) & wait_no_mask) == ((w >> 32) & wait_no_mask);
}
inline int wake_req_result(u64 req)
{
	return (int)(u32)req;
}

// On co's loop thread.
inline bool wake_on_loop(ruk_co *co, int result)
{
	u64 w = co->state.load(std::memory_order_relaxed);
	if (co_state_of(w) != CO_WAITING)
		return false;
	co->wait_result = result;
	co->state.store(co_with_state(w, CO_READY), std::memory_order_relaxed);
	rq_push(co->loop, &co->node);
	return true;
}

// From any other thread. True when co was waiting and this is the first
// wake-up sent for that wait; it takes effect unless something on the loop
// (a deadline, say) ends the wait first.
bool wake_from_afar(ruk_co *co, int result)
{
	u64 w = co->state.load(std::memory_order_acquire);
	if (co_state_of(w) != CO_WAITING)
		return false;
	u64 want = wake_req_make(w, result);
	u64 req = co->wake_req.load(std::memory_order_relaxed);
	do {
		if (req && (wake_req_for(req, w) || co->state.load(std::memory_order_acquire) != w))
			return false; // another came first, or the wait is over
	} while (!co->wake_req.compare_exchange_weak(req, want, std::memory_order_acq_rel,
						    std::memory_order_relaxed));
	if (!req)
		evloop_post(co->loop, &co->wake_node);
	return true;
}

// A finishing coroutine's record goes back to the stack pool: first let the
// loop take a wake-up request that still names it.
void wait_wake_delivered(ruk_co *co)
{
	while (co->wake_req.load(std::memory_order_acquire))
		ruk_co_schedule();
}

// The coroutine a parking one may switch to directly: the head of the run
// queue, if it is a coroutine that has run before, while the budget lasts
// and no termination is pending. It is taken off the queue.
inline ruk_co *direct_next(evloop *l)
{
	rq_node *n = l->rq_head;
	if (!n || n->kind != RQ_CO || !l->direct_budget ||
	    l->proc->term.load(std::memory_order_relaxed))
		return nullptr;
	ruk_co *c = ruk_container_of(n, ruk_co, node);
	if (!c->started)
		return nullptr;
	l->direct_budget--;
	rq_pop(l);
	return c;
}

// Parks the running coroutine, which runs on its own loop: switches to the
// next ready coroutine of the loop, or back to the loop. Returns when it is
// resumed, on that loop again (a thread coroutine that moved back resumes on
// its own thread instead).
[[gnu::always_inline]] inline void switch_out(ruk_co *co)
{
	check_canary(co);
	co->saved_fp = __builtin_frame_address(0);
	evloop *l = co->loop;
	ruk_co *next = direct_next(l);
	if (next == co) { // queued again already: just go on
		set_state(co, CO_RUNNING);
		return;
	}
	l->switched_from = co;
	fctx_t to;
	if (next) {
		set_state(next, CO_RUNNING);
		l->current = next;
		asan_start(&co->asan_fake, next->stk_lo, (size_t)(next->stk_hi - next->stk_lo));
		next->tsan.switch_to();
		to = next->fctx;
	} else {
		asan_start(&co->asan_fake, l->main_bottom, l->main_size);
		l->tsan.switch_to();
		to = l->sched;
	}
	fctx_transfer t = co_jump(to, nullptr);
	asan_finish(co->asan_fake, nullptr, nullptr);
	if (!t.data) [[likely]] // else: a thread's parker handing the thread back
		took_over(l, t.fctx);
}

// The same, out of line, for the paths that are not the hottest.
__attribute__((noinline)) void co_switch_out(ruk_co *co)
{
	switch_out(co);
}

void co_unlink(ruk_co *co)
{
	evloop *l = co->loop;
	spin_guard g(l->cos_lock);
	ruk_list_del(&co->all_link);
}

// A coroutine's execution. Its first run comes from the loop's scheduler
// (co_run), which made it the current one. When its function returns, the
// loop gets its record back as the data of the last jump and returns the
// stack to the pool.
[[noreturn]] void co_main(fctx_transfer from)
{
	evloop *l = cur_loop();
	ruk_co *co = l->current;
	asan_finish(nullptr, &l->main_bottom, &l->main_size);
	took_over(l, from.fctx);
	co->fn(co->arg);
	if (co->migrated)
		offloop_migrate_home(co);
	check_canary(co);
	wait_wake_delivered(co);
	co_unlink(co);
	if (co->ctx)
		ruk_context_put(co->ctx);
	l = cur_loop();
	l->tsan_dead = co->tsan; // the loop destroys it once off this fiber
	asan_start(nullptr, l->main_bottom, l->main_size);
	l->tsan.switch_to();
	co_jump(l->sched, co);
	__builtin_unreachable();
}

void wait_timer_fn(void *co)
{
	co_wake_with(static_cast<ruk_co *>(co), RUK_WAIT_TIMEDOUT);
}

void init_co(ruk_co *co, evloop *l)
{
	co->node.kind = RQ_CO;
	co->wake_node.kind = RQ_WAKE;
	co->loop = l;
	ruk_list_init(&co->wait_link);
	ruk_list_init(&co->all_link);
}

} // namespace

// Never switches: reads the thread's loop in place.
__attribute__((noinline)) bool co_wake_with(ruk_co *co, int result)
{
	if (t_loop == co->loop)
		return wake_on_loop(co, result);
	return wake_from_afar(co, result);
}

void co_wake_arrived(ruk_co *co)
{
	// wake_node is free again once the request is taken: a later wake-up
	// may post it anew.
	u64 req = co->wake_req.exchange(0, std::memory_order_acq_rel);
	u64 w = co->state.load(std::memory_order_relaxed);
	if (co_state_of(w) == CO_WAITING && wake_req_for(req, w))
		wake_on_loop(co, wake_req_result(req));
}

void co_run(evloop *l, ruk_co *co)
{
	set_state(co, CO_RUNNING);
	co->started = true;
	l->current = co;
	l->switched_from = nullptr;
	l->direct_budget = config::direct_switches;
	asan_start(&l->asan_fake, co->stk_lo, (size_t)(co->stk_hi - co->stk_lo));
	l->tsan.take_current();
	co->tsan.switch_to();
	fctx_transfer t = co_jump(co->fctx, nullptr);
	asan_finish(l->asan_fake, nullptr, nullptr);
	l->tsan_dead.destroy();
	// Back from whichever coroutine parked or finished last (co or one it
	// switched to).
	l->current = nullptr;
	if (t.data) { // finished: off its stack now
		stack_put(l->proc->stacks, static_cast<ruk_co *>(t.data)->stk);
		return;
	}
	took_over(l, t.fctx);
}

void co_loop_init(evloop *l)
{
	ruk_list_init(&l->cos);
}

void co_loop_fini(evloop *l)
{
	// Parked coroutines are abandoned: never resumed, their fibers never
	// destroyed (that would unwind them); the stacks go with the pool.
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &l->cos)
	{
		ruk_co *co = ruk_container_of(pos, ruk_co, all_link);
		ruk_list_del(pos);
		if (co->ctx && !co->park) {
			ruk_context_put(co->ctx);
			co->ctx = nullptr;
		}
		if (!co->park)
			co->tsan.destroy();
	}
}

namespace {

// True when `addr` lies in the guard page below co's pooled stack: the
// coroutine ran off the end of its stack. A frame larger than the guard page
// cannot jump past it, as every function probes its frame page by page
// (-fstack-clash-protection).
bool in_guard_page(const ruk_co *co, const void *addr)
{
	const stack_hdr *h = co->stk;
	if (!addr || !h || !h->guarded)
		return false;
	auto a = reinterpret_cast<uintptr_t>(addr), lo = reinterpret_cast<uintptr_t>(h->lo);
	return a < lo && a >= lo - config::page_size;
}

// The context line of a fatal report. Async-signal-safe: reads only the
// running coroutine's record and its stack header.
size_t fatal_context(char *buf, size_t len, const void *fault_addr)
{
	ruk_co *co = cur_co();
	if (!co || !len)
		return 0;
	const char *parts[] = {in_guard_page(co, fault_addr) ? "stack overflow in coroutine \"" : "coroutine \"",
			       co->name_ptr ? co->name_ptr : "(unnamed)", "\""};
	size_t n = 0;
	for (const char *p : parts)
		for (; *p && n < len; p++)
			buf[n++] = *p;
	return n;
}

} // namespace

void co_install_fatal_hook()
{
	static std::once_flag once;
	std::call_once(once, [] { ruk_fatal_set_context_hook(fatal_context); });
}

ruk_process *last_started_process()
{
	return g_last_proc.load();
}

// -------------------------------------------------------------- evfd waits

int evfd_wait(evfd *h, u32 events, u64 deadline_us, bool cancelable)
{
	if (h->ready & events) {
		h->ready &= ~events;
		return 0;
	}
	ruk_co *co = ruk_co_prepare_wait("evfd_wait");
	ruk_co **slot = (events & EPOLLIN) ? &h->rd_waiter : &h->wr_waiter;
	*slot = co;
	int r = ruk_co_wait_prepared(deadline_us, cancelable);
	if (*slot == co)
		*slot = nullptr;
	if (h->ready & events) {
		h->ready &= ~events;
		return 0;
	}
	return r ? r : h->dead ? -EBADF : 0;
}

} // namespace ruk

using namespace ruk;

// ------------------------------------------------------------ the wait API

void ruk_co_assert_wait_allowed(const char *call)
{
	ruk_co *co = cur_co();
	if (likely(co && !co->migrated))
		return;
	ruk_bug_site site{__FILE__, call, __LINE__};
	ruk_bug_cond_at(&site, co ? "wait in a coroutine that left its event loop"
				  : "wait outside a coroutine (job, timer callback, signal "
				    "handler or foreign thread)");
}

namespace {

// Publishes the running coroutine as waiting. Reads the thread's loop in
// place (see t_loop): the callers read it no more after their switch.
[[gnu::always_inline]] inline ruk_co *prepare_wait(const char *what)
{
	evloop *l = t_loop;
	ruk_co *co = l ? l->current : cur_co();
	if (unlikely(!co || co->migrated))
		ruk_co_assert_wait_allowed(what);
	co->wait_what = what;
	co->wait_result = 0;
	// A new wait: wake-ups sent from afar for an earlier one no longer
	// match. Wakers see this through the lock that guards what the
	// coroutine waits for (or on this loop's own thread), so release is
	// enough.
	u64 w = co->state.load(std::memory_order_relaxed);
	co->state.store(co_with_state(w + (u64(1) << 32), CO_WAITING), std::memory_order_release);
	return co;
}

} // namespace

ruk_co *ruk_co_prepare_wait(const char *what)
{
	return prepare_wait(what);
}

bool ruk_co_unprepare_wait(void)
{
	ruk_co *co = cur_co();
	u64 w = co->state.load(std::memory_order_relaxed);
	bool woken = co_state_of(w) != CO_WAITING;
	if (woken) {
		co_switch_out(co); // a wake-up on this loop queued us already: consume it
	} else {
		// One sent from afar and not yet applied is consumed here; when
		// it arrives, the wait it was for is over.
		u64 req = co->wake_req.load(std::memory_order_acquire);
		woken = wake_req_for(req, w);
		if (woken)
			co->wait_result = wake_req_result(req);
		co->state.store(co_with_state(w, CO_RUNNING), std::memory_order_relaxed);
	}
	co->wait_what = nullptr;
	return woken;
}

int ruk_co_wait_prepared(u64 deadline, bool cancelable)
{
	ruk_co *co = cur_co();
	ctx_waiter cw{{}, co};
	ruk_ctx *ctx = nullptr;
	const char *tag = nullptr;
	bool ctx_deadline_used = false;
	if (cancelable && co->ctx) {
		u64 cd = ctx_deadline(co->ctx, &tag);
		if (cd && (!deadline || cd < deadline)) {
			deadline = cd;
			ctx_deadline_used = true;
		}
		if (!ctx_add_waiter(co->ctx, &cw))
			return ruk_co_unprepare_wait() ? co->wait_result : RUK_WAIT_CANCELLED;
		ctx = co->ctx;
	}
	ruk_timer t;
	if (deadline) {
		init_timer(co->loop->proc->pub, &t, wait_timer_fn, co);
		timer_arm_abs(&t, deadline);
	}
	co_switch_out(co);
	int r = co->wait_result;
	if (deadline)
		del_timer_sync(&t);
	if (ctx)
		ctx_del_waiter(ctx, &cw);
	co->wait_what = nullptr;
	if (r == RUK_WAIT_TIMEDOUT && ctx_deadline_used && tag)
		ruk_log(6, "%s: context deadline ended a wait of coroutine \"%s\"", tag,
			ruk_co_name(co));
	return r;
}

bool ruk_co_wake(ruk_co *co)
{
	return co && co_wake_with(co, 0);
}

u64 ruk_co_now_us(void)
{
	return now_us();
}

u64 ruk_co_deadline_ms(const int32_t *ms)
{
	return ms ? now_us() + (u64)std::max<int32_t>(*ms, 0) * 1000u : 0;
}

void ruk_co_ms_left(int32_t *ms, u64 deadline, int result)
{
	if (!ms)
		return;
	u64 now = now_us();
	const bool none_left = result == RUK_WAIT_TIMEDOUT || !deadline || now >= deadline;
	*ms = none_left ? 0 : (int32_t)((deadline - now + 500) / 1000);
}

void ruk_co_test_set_stack_budget(long n)
{
	g_budget_override.store(n);
}

long ruk_co_test_guarded_stacks(void)
{
	return g_guarded.load();
}

bool ruk_co_test_stack_guarded(const ruk_co *co)
{
	return co->stk && co->stk->guarded;
}

char *ruk_co_test_stack_low(const ruk_co *co)
{
	return co->stk_lo;
}

// ------------------------------------------------------------- public calls

extern "C" {

ruk_co *ruk_co_create(ruk_ctx *parent, void (*fn)(void *), void *arg)
{
	evloop *l = cur_loop();
	if (unlikely(!l)) {
		ruk_bug_site site{__FILE__, "ruk_co_create", __LINE__};
		ruk_bug_cond_at(&site, "called outside an event loop");
	}
	stack_hdr *h = stack_get(l->proc->stacks);
	char *slot = co_slot(h);
	ruk_co *co = new (slot) ruk_co;
	init_co(co, l);
	co->fn = fn;
	co->arg = arg;
	co->stk = h;
	co->stk_lo = h->lo;
	co->stk_hi = slot;
	co->canary = h->guarded ? nullptr : reinterpret_cast<u64 *>(h->lo);
	co->ctx = parent ? ctx_new_child(parent) : nullptr;
	co->tsan.create();
	co->fctx = co_make(slot, (size_t)(slot - h->lo), co_main);
	{
		spin_guard g(l->cos_lock);
		ruk_list_add_tail(&co->all_link, &l->cos);
	}
	set_state(co, CO_READY);
	evloop_post(l, &co->node);
	return co;
}

void ruk_co_schedule(void)
{
	evloop *l = t_loop; // read before the switch only
	ruk_co *co = l ? l->current : cur_co();
	if (!co || co->migrated)
		return;
	set_state(co, CO_READY);
	rq_push(co->loop, &co->node); // a running coroutine is on its own loop
	switch_out(co);
}

int ruk_co_wait(void)
{
	// No deadline and no context: just park.
	ruk_co *co = prepare_wait("ruk_co_wait");
	switch_out(co);
	co->wait_what = nullptr;
	return co->wait_result;
}

int ruk_co_wait_timeout(int32_t *ms)
{
	if (!ms)
		return ruk_co_wait();
	ruk_co_prepare_wait("ruk_co_wait_timeout");
	u64 deadline = ruk_co_deadline_ms(ms);
	int r = ruk_co_wait_prepared(deadline, false);
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

void ruk_co_wakeup(ruk_co *co)
{
	if (co)
		co_wake_with(co, 0);
}

ruk_co *ruk_co_current(void)
{
	return cur_co();
}

int ruk_co_loop_idle(void)
{
	const evloop *l = t_loop;
	return l && !l->rq_head && !l->inbox.load(std::memory_order_relaxed);
}

ruk_list_head *ruk_co_wait_link(void)
{
	ruk_co *co = cur_co();
	return co ? &co->wait_link : nullptr;
}

void ruk_co_waitqueue_wakeup_all(ruk_list_head *q)
{
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, q)
	{
		ruk_co_wakeup(ruk_container_of(pos, ruk_co, wait_link));
	}
}

void ruk_co_set_name_fixed(const char *static_name)
{
	if (ruk_co *co = cur_co())
		co->name_ptr = static_name;
}

void ruk_co_set_name(const char *fmt, ...)
{
	ruk_co *co = cur_co();
	if (!co)
		return;
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(co->name_buf, sizeof(co->name_buf), fmt, ap);
	va_end(ap);
	co->name_ptr = co->name_buf;
}

const char *ruk_co_name(const ruk_co *co)
{
	if (!co)
		co = cur_co();
	if (!co)
		return "";
	return co->name_ptr ? co->name_ptr : "(unnamed)";
}

void ruk_co_log(int level, const char *fmt, ...)
{
	if (!ruk_log_enabled(level))
		return;
	ruk_co *co = cur_co();
	const char *id = co && co->ctx ? ctx_id(co->ctx) : nullptr;
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	ruk_log(level, "[%s] %s", id ? id : ruk_co_name(co), buf);
}

} // extern "C"

// ---------------------------------------------------------------- back-trace

namespace {

void bt_frames(void *fp0, const char *lo, const char *hi)
{
	auto *fp = static_cast<const uintptr_t *>(fp0);
	for (unsigned i = 0; i < config::bt_max_frames; i++) {
		auto a = reinterpret_cast<uintptr_t>(fp);
		if (a & 7 || a < (uintptr_t)lo || a + 16 > (uintptr_t)hi)
			break;
		uintptr_t ret = fp[1];
		if (!ret)
			break;
		Dl_info di{};
		void *pc = reinterpret_cast<void *>(ret - 1);
		if (dladdr(pc, &di) && di.dli_sname)
			ruk_log(0, "    #%u %p %s+0x%lx", i, reinterpret_cast<void *>(ret), di.dli_sname,
				(unsigned long)(ret - reinterpret_cast<uintptr_t>(di.dli_saddr)));
		else
			ruk_log(0, "    #%u %p %s", i, reinterpret_cast<void *>(ret),
				di.dli_fname ? di.dli_fname : "?");
		auto next = reinterpret_cast<const uintptr_t *>(fp[0]);
		if (next <= fp)
			break;
		fp = next;
	}
}

void bt_one(ruk_co *co, ruk_co *self, evloop *l, void *self_fp)
{
	char state[96];
	bool frames = true;
	u32 s = co_state_of(co->state.load(std::memory_order_acquire));
	if (co == self)
		snprintf(state, sizeof(state), "running");
	else if (s == CO_RUNNING) {
		snprintf(state, sizeof(state), "running on another thread");
		frames = false;
	} else if (s == CO_WAITING)
		snprintf(state, sizeof(state), "waiting in %s", co->wait_what ? co->wait_what : "?");
	else
		snprintf(state, sizeof(state), "ready");
	const char *id = co->ctx ? ctx_id(co->ctx) : nullptr;
	ruk_log(0, "  coroutine %p \"%s\" loop %u %s%s ctx %s", static_cast<void *>(co),
		ruk_co_name(co), l->index, state, co->park ? " (thread)" : "", id ? id : "-");
	if (frames)
		bt_frames(co == self ? self_fp : co->saved_fp, co->stk_lo, co->stk_hi);
}

} // namespace

extern "C" void ruk_co_bt(void)
{
	evloop *cl = cur_loop();
	ruk_process *p = cl ? cl->proc->pub : last_started_process();
	if (!p || !p->priv)
		return;
	ruk_co *self = cur_co();
	ruk_process_priv *pp = p->priv;
	ruk_log(0, "coroutines of process %p:", static_cast<void *>(p));
	for (u32 i = 0; i < pp->nr_loops; i++) {
		evloop *l = pp->loops[i];
		spin_guard g(l->cos_lock);
		ruk_list_head *pos;
		ruk_list_for_each(pos, &l->cos)
		{
			bt_one(ruk_container_of(pos, ruk_co, all_link), self, l,
			       __builtin_frame_address(0));
		}
	}
}

// ------------------------------------------------- threads moving into loops

namespace ruk {

struct thread_park {
	std::atomic<u32> back{0};
	fctx_t cont = nullptr; // the thread's execution, handed back
	// The parker: the execution that waits on the thread's own stack
	// meanwhile, and its pooled stack, returned once the thread is back.
	stack_pool *pool = nullptr;
	stack_hdr *stk = nullptr;
	[[no_unique_address]] tsan_fiber parker;
};

void note_process_started(ruk_process *p)
{
	g_last_proc.store(p);
}

void note_process_gone(ruk_process *p)
{
	ruk_process *exp = p;
	g_last_proc.compare_exchange_strong(exp, nullptr);
}

namespace {

// The parker of a thread moving into a loop: keeps the thread's execution as
// the coroutine's, posts the coroutine to its loop and sleeps until it moves
// back, then hands the thread its execution (and, by the non-NULL word, the
// news that this one has ended).
[[noreturn]] void park_thread(fctx_transfer main)
{
	auto *co = static_cast<ruk_co *>(main.data);
	evloop *l0 = co->loop;
	asan_finish(nullptr, nullptr, nullptr);
	co->fctx = main.fctx;
	{
		spin_guard g(l0->cos_lock);
		ruk_list_add_tail(&co->all_link, &l0->cos);
	}
	set_state(co, CO_READY);
	evloop_post(l0, &co->node);
	thread_park *pk = co->park;
	while (!pk->back.load(std::memory_order_acquire))
		futex_wait(&pk->back, 0);
	asan_start(nullptr, co->stk_lo, (size_t)(co->stk_hi - co->stk_lo));
	co->tsan.switch_to();
	co_jump(pk->cont, pk);
	__builtin_unreachable();
}

} // namespace

} // namespace ruk

extern "C" void ruk_move_to_coroutine(ruk_process *p)
{
	if (ruk_co *c = cur_co(); c && c->migrated) {
		offloop_nested_enter(c);
		return;
	}
	if (!p)
		p = last_started_process();
	RUK_ASSERT(p && p->priv && p->priv->started.load());
	RUK_ASSERT(!own_loop(p->priv));
	evloop *l0 = p->priv->loops[0];

	auto *co = new ruk_co;
	init_co(co, l0);
	co->park = new thread_park;
	co->tsan.take_current(); // the thread's execution goes on as the coroutine
	snprintf(co->name_buf, sizeof(co->name_buf), "thread %d", (int)gettid());
	co->name_ptr = co->name_buf;
	pthread_attr_t attr;
	if (!pthread_getattr_np(pthread_self(), &attr)) {
		void *addr;
		size_t size;
		pthread_attr_getstack(&attr, &addr, &size);
		co->stk_lo = static_cast<char *>(addr);
		co->stk_hi = co->stk_lo + size;
		pthread_attr_destroy(&attr);
	}

	// Capture this thread's execution from a small parker execution, post
	// it to loop 0, and sleep until it is handed back.
	thread_park *pk = co->park;
	pk->pool = p->priv->stacks;
	pk->stk = stack_get(pk->pool);
	char *top = co_slot(pk->stk);
	void *fake = nullptr;
	asan_start(&fake, pk->stk->lo, (size_t)(top - pk->stk->lo));
	pk->parker.create();
	pk->parker.switch_to();
	fctx_t parker = co_make(top, (size_t)(top - pk->stk->lo), park_thread);
	fctx_transfer from = co_jump(parker, co);
	// Now a coroutine of loop 0, on that loop's thread.
	asan_finish(fake, nullptr, nullptr);
	took_over(cur_loop(), from.fctx);
}

extern "C" void ruk_move_from_coroutine(void)
{
	ruk_co *co = cur_co();
	if (co && co->off_nest) {
		offloop_nested_leave(co);
		return;
	}
	RUK_ASSERT(co && co->park);
	wait_wake_delivered(co);
	co_unlink(co);
	cur_loop()->after_switch = [](ruk_co *c) {
		thread_park *pk = c->park;
		pk->cont = c->fctx;
		pk->back.store(1, std::memory_order_release);
		futex_wake_all(&pk->back);
	};
	co_switch_out(co);
	// Back on the original thread, off the parker's stack for good.
	stack_put(co->park->pool, co->park->stk);
	co->park->parker.destroy();
	if (co->ctx)
		ruk_context_put(co->ctx);
	delete co->park;
	delete co;
}
