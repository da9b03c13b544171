// Timers: a 4-ary min-heap per loop under a spin lock, and a per-timer lock
// bit that serialises arming, cancelling and expiry of one timer.
//
// Lock order: timer lock, then a loop's heap lock. Expiry holds the heap lock
// first and therefore only try-locks the timer.
//
// After a callback returns the loop writes only its own running_timer and
// cb_seq; the timer record is not touched again unless it was re-armed.
#include <cstring>
#include <sys/timerfd.h>

#include "clock_int.h"
#include "co_impl.h"
#include "evloop.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/timer.h"

static_assert(sizeof(ruk_timer) <= 64, "timer records must fit 64 bytes");

namespace ruk {

namespace {

// The bits above T_PENDING count the del_timer_sync calls in progress: while
// one waits, the timer's loop drops it instead of running it, so a callback
// that re-arms itself at 0 ms cannot keep a waiting deleter out for ever.
enum : u32 { T_LOCK = 1, T_PENDING = 2, T_DELETER = 8 };

void tlock(ruk_timer *t)
{
	unsigned n = 0;
	while (__atomic_fetch_or(&t->state, T_LOCK, __ATOMIC_ACQUIRE) & T_LOCK) {
		while (__atomic_load_n(&t->state, __ATOMIC_RELAXED) & T_LOCK)
			if (++n < config::spin_before_yield)
				cpu_relax();
			else
				sched_yield();
	}
}

bool ttrylock(ruk_timer *t)
{
	return !(__atomic_fetch_or(&t->state, T_LOCK, __ATOMIC_ACQUIRE) & T_LOCK);
}

void tunlock(ruk_timer *t)
{
	__atomic_fetch_and(&t->state, ~T_LOCK, __ATOMIC_RELEASE);
}

// --- 4-ary heap, under l->tlock ---

// Deadline first, then arming order.
inline bool before(const ruk_timer *a, const ruk_timer *b)
{
	return a->deadline_us != b->deadline_us ? a->deadline_us < b->deadline_us : a->seq < b->seq;
}

void heap_set(evloop *l, u32 i, ruk_timer *t)
{
	l->heap[i] = t;
	t->heap_idx = i;
}

void sift_up(evloop *l, u32 i)
{
	ruk_timer *t = l->heap[i];
	while (i) {
		u32 parent = (i - 1) / 4;
		if (!before(t, l->heap[parent]))
			break;
		heap_set(l, i, l->heap[parent]);
		i = parent;
	}
	heap_set(l, i, t);
}

void sift_down(evloop *l, u32 i)
{
	ruk_timer *t = l->heap[i];
	for (;;) {
		u32 first = 4 * i + 1;
		if (first >= l->heap_n)
			break;
		u32 best = first;
		u32 end = std::min(first + 4, l->heap_n);
		for (u32 c = first + 1; c < end; c++)
			if (before(l->heap[c], l->heap[best]))
				best = c;
		if (!before(l->heap[best], t))
			break;
		heap_set(l, i, l->heap[best]);
		i = best;
	}
	heap_set(l, i, t);
}

void heap_insert(evloop *l, ruk_timer *t)
{
	if (l->heap_n == l->heap_cap) {
		u32 cap = l->heap_cap ? l->heap_cap * 2 : 64;
		l->heap = static_cast<ruk_timer **>(
			ruk_realloc_nofail(l->heap, cap * sizeof(ruk_timer *)));
		l->heap_cap = cap;
	}
	t->seq = ++l->timer_seq;
	heap_set(l, l->heap_n, t);
	__atomic_store_n(&l->heap_n, l->heap_n + 1, __ATOMIC_RELAXED);
	sift_up(l, l->heap_n - 1);
}

void heap_remove(evloop *l, u32 i)
{
	RUK_ASSERT(i < l->heap_n);
	ruk_timer *last = l->heap[l->heap_n - 1];
	__atomic_store_n(&l->heap_n, l->heap_n - 1, __ATOMIC_RELAXED);
	if (i == l->heap_n)
		return;
	heap_set(l, i, last);
	sift_up(l, i);
	sift_down(l, last->heap_idx);
}

void set_timerfd(evloop *l, u64 deadline)
{
	itimerspec its{};
	its.it_value.tv_sec = (time_t)(deadline / 1000000u);
	its.it_value.tv_nsec = (long)(deadline % 1000000u) * 1000;
	timerfd_settime(l->tfd, TFD_TIMER_ABSTIME, &its, nullptr);
	l->tfd_armed = deadline;
}

// Loop whose callback of t runs now, if any. Called with t locked: a loop
// sets running_timer while it holds the timer lock.
evloop *running_on(ruk_process_priv *p, const ruk_timer *t)
{
	for (u32 i = 0; i < p->nr_loops; i++)
		if (p->loops[i]->running_timer.load(std::memory_order_seq_cst) == t)
			return p->loops[i];
	return nullptr;
}

// With t locked: takes it out of its heap if pending.
void unqueue(ruk_process_priv *p, ruk_timer *t)
{
	if (!(__atomic_load_n(&t->state, __ATOMIC_RELAXED) & T_PENDING))
		return;
	evloop *a = p->loops[t->loop];
	{
		spin_guard g(a->tlock);
		heap_remove(a, t->heap_idx);
	}
	__atomic_fetch_and(&t->state, ~T_PENDING, __ATOMIC_RELAXED);
}

void wait_callback_end(evloop *r, const ruk_timer *t)
{
	if (ruk_co *co = cur_co(); co && !co->migrated) {
		while (r->running_timer.load(std::memory_order_seq_cst) == t)
			ruk_co_schedule();
		return;
	}
	r->cb_waiters.fetch_add(1, std::memory_order_seq_cst);
	for (;;) {
		u32 seq = r->cb_seq.load(std::memory_order_seq_cst);
		if (r->running_timer.load(std::memory_order_seq_cst) != t)
			break;
		futex_wait(&r->cb_seq, seq);
	}
	r->cb_waiters.fetch_sub(1, std::memory_order_seq_cst);
}

} // namespace

void timer_arm_abs(ruk_timer *t, u64 deadline)
{
	ruk_process_priv *p = t->process->priv;
	evloop *cur = own_loop(p);
	tlock(t);
	evloop *target = cur ? cur : p->loops[0];
	if (evloop *r = running_on(p, t))
		target = r; // keep one timer's callbacks from overlapping
	unqueue(p, t);
	t->deadline_us = deadline;
	t->loop = (s32)target->index;
	__atomic_fetch_or(&t->state, T_PENDING, __ATOMIC_RELAXED);
	{
		spin_guard g(target->tlock);
		heap_insert(target, t);
		// The target loop syncs its timerfd before it sleeps; from another
		// thread, move it now if this timer became the earliest.
		if (target != cur && target->heap[0] == t) {
			if (virt_on.load(std::memory_order_relaxed))
				evloop_kick(target); // no timerfd: the loop moves the clock
			else if (!target->tfd_armed || deadline < target->tfd_armed)
				set_timerfd(target, deadline);
		}
	}
	tunlock(t);
}

bool timers_due(evloop *l, u64 now)
{
	spin_guard g(l->tlock);
	return l->heap_n && l->heap[0]->deadline_us <= now;
}

u64 timers_first(evloop *l)
{
	spin_guard g(l->tlock);
	return l->heap_n ? l->heap[0]->deadline_us : 0;
}

void timers_sync_fd(evloop *l)
{
	if (virt_on.load(std::memory_order_relaxed))
		return;
	spin_guard g(l->tlock);
	u64 min = l->heap_n ? l->heap[0]->deadline_us : 0;
	if (min == l->tfd_armed)
		return;
	if (!min && l->tfd_armed <= now_us()) {
		l->tfd_armed = 0; // already fired: a one-shot timerfd disarms itself
		return;
	}
	set_timerfd(l, min);
}

void timers_expire(evloop *l)
{
	ruk_process_priv *p = l->proc;
	// A timer armed from another thread just now is found by the check
	// before sleeping, or wakes the loop through the timerfd.
	if (!__atomic_load_n(&l->heap_n, __ATOMIC_RELAXED))
		return;
	u64 now = now_us();
	u32 budget;
	{
		spin_guard g(l->tlock);
		budget = l->heap_n; // timers re-armed at 0 ms wait for the next pass
	}
	while (budget && p->term.load(std::memory_order_relaxed) < 2) {
		l->tlock.lock();
		if (!l->heap_n || l->heap[0]->deadline_us > now) {
			l->tlock.unlock();
			return;
		}
		ruk_timer *t = l->heap[0];
		if (!ttrylock(t)) {
			l->tlock.unlock();
			cpu_relax();
			continue;
		}
		heap_remove(l, 0);
		u32 st = __atomic_fetch_and(&t->state, ~T_PENDING, __ATOMIC_RELAXED);
		budget--;
		if (st >= T_DELETER) { // a deleter is waiting: cancelled
			tunlock(t);
			l->tlock.unlock();
			continue;
		}
		l->running_timer.store(t, std::memory_order_seq_cst);
		void (*fn)(void *) = t->fn;
		void *arg = t->arg;
		tunlock(t);
		l->tlock.unlock();

		fn(arg);

		l->running_timer.store(nullptr, std::memory_order_seq_cst);
		l->cb_seq.fetch_add(1, std::memory_order_seq_cst);
		if (l->cb_waiters.load(std::memory_order_seq_cst))
			futex_wake_all(&l->cb_seq);
	}
}

void timers_fini(evloop *l)
{
	for (u32 i = 0; i < l->heap_n; i++)
		__atomic_fetch_and(&l->heap[i]->state, ~T_PENDING, __ATOMIC_RELAXED);
	ruk_free(l->heap);
	l->heap = nullptr;
	l->heap_n = l->heap_cap = 0;
}

} // namespace ruk

using namespace ruk;

extern "C" {

void init_timer(ruk_process *p, ruk_timer *t, void (*fn)(void *), void *arg)
{
	memset(static_cast<void *>(t), 0, sizeof(*t));
	t->fn = fn;
	t->arg = arg;
	t->process = p;
	t->loop = -1;
}

void mod_timer(ruk_timer *t, u32 ms)
{
	timer_arm_abs(t, now_us() + (u64)ms * 1000u);
}

void del_timer_sync(ruk_timer *t)
{
	ruk_process_priv *p = t->process->priv;
	evloop *cur = cur_loop();
	__atomic_fetch_add(&t->state, T_DELETER, __ATOMIC_SEQ_CST);
	for (;;) {
		tlock(t);
		unqueue(p, t);
		evloop *r = running_on(p, t);
		tunlock(t);
		// Not running, or called from its own callback: done.
		if (!r || r == cur)
			break;
		wait_callback_end(r, t);
		// The callback may have re-armed it; cancel again.
	}
	__atomic_fetch_sub(&t->state, T_DELETER, __ATOMIC_SEQ_CST);
}

bool timer_pending(const ruk_timer *t)
{
	return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & T_PENDING;
}

} // extern "C"
