// Coroutine mutex, read-write lock, condition, event, wait group and
// semaphore. Fast paths are one atomic operation on the object's word; the
// wait lists are guarded by the stripe lock of the object's address, and a
// word that shows queued waiters sends every release to the slow path.
#include "ruk/co_sync.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "sync_int.h"

using namespace ruk;
using namespace ruk::sync;

namespace ruk::sync {
// Objects map to a stripe by their address, so unrelated objects may share one stripe's lock and
// ticket counter. Every wait list and slow path below runs under the stripe of its own object.
stripe stripes[1u << stripe_bits];
}

namespace {

constexpr auto acq = std::memory_order_acquire;
constexpr auto rel = std::memory_order_release;
constexpr auto rlx = std::memory_order_relaxed;

// Raises a bug stop for API misuse and reports it under the public call name passed in, not under
// the internal helper that found the problem.
[[noreturn]] void misuse(const char *call, const char *what)
{
	ruk_bug_site site{__FILE__, call, __LINE__};
	ruk_bug_cond_at(&site, what);
}

// ------------------------------------------------------------------- mutex

enum : u32 { M_FREE = 0, M_HELD = 1, M_QUEUED = 2 };

// Slow path of a lock. The word is M_FREE, M_HELD or M_QUEUED (held, with waiters listed). Once it
// is M_QUEUED, the holder's fast unlock CAS from M_HELD fails, so the holder must release through
// mutex_unlock_slow under the stripe lock. The coroutine is prepared before its node is listed, so
// a grant that lands right after the stripe unlock is kept.
int mutex_wait(ruk_co_mutex *m, const char *what, bool cancelable)
{
	auto w = atom(m->locked);
	ruk_co_waiter n;
	n.co = ruk_co_prepare_wait(what);
	stripe &s = stripe_of(m);
	s.lock.lock();
	// The word is checked again under the stripe lock, because the holder may have released since
	// the fast CAS failed. In that case the lock is taken here and the preparation is undone. A
	// failed CAS reloads v and the loop runs again.
	for (u32 v = w.load(rlx);;) {
		if (v == M_FREE) {
			if (w.compare_exchange_weak(v, M_HELD, acq, rlx)) {
				s.lock.unlock();
				ruk_co_unprepare_wait();
				return 0;
			}
		} else if (v == M_QUEUED || w.compare_exchange_weak(v, M_QUEUED, rlx, rlx)) {
			break;
		}
	}
	ruk_list_add_tail(&n.link, &m->waiters);
	s.lock.unlock();
	// Every branch below releases the stripe lock, so park returns with it held. granted is read
	// under that lock and is the truth whatever r says.
	int r = park(s, n, what, 0, cancelable);
	if (n.granted) {
		s.lock.unlock();
		if (r) // the hand-off raced the deadline: pass it on
			ruk_co_mutex_unlock(m);
		return r;
	}
	ruk_list_del(&n.link);
	// When this was the last waiter, the word drops back from M_QUEUED so that the holder's next
	// unlock takes the fast path.
	if (ruk_list_empty(&m->waiters))
		w.store(M_HELD, rlx); // still held: someone was served before us
	s.lock.unlock();
	return r;
}

// Reached when the fast CAS from M_HELD failed. Example: the word reads M_QUEUED, but before the
// stripe lock is taken the only waiter times out and stores M_HELD. pop_waiter then finds nothing
// and the lock is freed. When there is a waiter, ownership goes straight to it and the word never
// passes through M_FREE, so a fast locker cannot overtake it.
void mutex_unlock_slow(ruk_co_mutex *m)
{
	auto w = atom(m->locked);
	spin_guard g(stripe_of(m).lock);
	if (unlikely(w.load(rlx) == M_FREE))
		misuse("ruk_co_mutex_unlock", "unlock of a free mutex");
	if (ruk_co_waiter *n = pop_waiter(&m->waiters)) {
		if (ruk_list_empty(&m->waiters))
			w.store(M_HELD, rlx);
		grant(n); // the lock passes on held
	} else {
		w.store(M_FREE, rel);
	}
}

// -------------------------------------------------------- read-write lock

enum : u32 { RW_QUEUED = 1, RW_WRITER = 2, RW_READER = 4 };

// Read-write word: RW_QUEUED marks listed waiters, RW_WRITER marks a writer holder, and the
// remaining bits count readers in steps of RW_READER (4). A fast reader is refused while anyone is
// queued, so new readers cannot starve a queued writer.
bool rw_try_read(ruk_co_rwlock *l)
{
	auto st = atom(l->state);
	u32 v = st.load(rlx);
	while (!(v & (RW_QUEUED | RW_WRITER)))
		if (st.compare_exchange_weak(v, v + RW_READER, acq, rlx))
			return true;
	return false;
}

// Succeeds only from a word of 0, meaning no holder of either kind and nothing queued.
bool rw_try_write(ruk_co_rwlock *l)
{
	u32 v = 0;
	return atom(l->state).compare_exchange_strong(v, RW_WRITER, acq, rlx);
}

// Lets in whoever the queueing rules admit now. Stripe held and RW_QUEUED
// set, so nothing else changes the word.
void rw_dispatch(ruk_co_rwlock *l)
{
	auto st = atom(l->state);
	u32 v = st.load(rlx);
	// Nothing is admitted while a writer holds the lock. Example: on a word of RW_QUEUED, readers
	// with tickets 3 and 7 and a writer with ticket 5 are queued. Reader 3 enters (v = 5) and
	// reader 7 stops at the writer. Later the last read unlock leaves 1, reader 7 still waits
	// behind ticket 5, and since v < RW_READER the writer enters and v becomes 3.
	if (!(v & RW_WRITER)) {
		ruk_co_waiter *w = first_waiter(&l->writers);
		// Readers that arrived before the oldest queued writer enter.
		while (ruk_co_waiter *r = first_waiter(&l->readers)) {
			if (w && r->ticket > w->ticket)
				break;
			ruk_list_del(&r->link);
			v += RW_READER;
			grant(r);
		}
		if (w && v < RW_READER) {
			ruk_list_del(&w->link);
			v |= RW_WRITER;
			grant(w);
		}
	}
	// RW_QUEUED is dropped only when both lists are empty, and that returns the word to the fast
	// paths.
	if (ruk_list_empty(&l->readers) && ruk_list_empty(&l->writers))
		v &= ~RW_QUEUED;
	st.store(v, rel);
}

int rw_wait(ruk_co_rwlock *l, bool writer, const char *what, bool cancelable)
{
	auto st = atom(l->state);
	ruk_co_waiter n;
	n.co = ruk_co_prepare_wait(what);
	stripe &s = stripe_of(l);
	s.lock.lock();
	for (u32 v = st.load(rlx);;) {
		// A writer may enter only when nothing but RW_QUEUED is set and nobody is listed. A reader
		// may enter when no writer holds or is listed, so a queued writer blocks readers that
		// arrive after it.
		bool can = writer ? !(v & ~RW_QUEUED) && ruk_list_empty(&l->readers) &&
					    ruk_list_empty(&l->writers)
				  : !(v & RW_WRITER) && ruk_list_empty(&l->writers);
		if (can) {
			if (st.compare_exchange_weak(v, writer ? v | RW_WRITER : v + RW_READER, acq,
						     rlx)) {
				s.lock.unlock();
				ruk_co_unprepare_wait();
				return 0;
			}
		} else if ((v & RW_QUEUED) || st.compare_exchange_weak(v, v | RW_QUEUED, rlx, rlx)) {
			break;
		}
	}
	// Tickets come from the stripe's counter while its lock is held, which gives rw_dispatch the
	// arrival order across the two lists.
	n.ticket = ++s.ticket;
	ruk_list_add_tail(&n.link, writer ? &l->writers : &l->readers);
	s.lock.unlock();
	int r = park(s, n, what, 0, cancelable);
	if (n.granted) {
		s.lock.unlock();
		if (r) // the grant raced the deadline: pass it on
			writer ? ruk_co_rwlock_wrunlock(l) : ruk_co_rwlock_rdunlock(l);
		return r;
	}
	// Giving up may let in readers that queued behind this waiter.
	ruk_list_del(&n.link);
	// rw_dispatch also clears RW_QUEUED when this was the last listed waiter.
	rw_dispatch(l);
	s.lock.unlock();
	return r;
}

// -------------------------------------------------------------- condition

int cond_wait(ruk_co_cond *c, const char *what, u64 deadline, bool cancelable)
{
	ruk_co_waiter n;
	n.co = ruk_co_prepare_wait(what);
	stripe &s = stripe_of(c);
	s.lock.lock();
	// The node is listed before the caller's lock is released. A signaller who takes that lock
	// afterwards therefore finds the node, and its signal cannot be lost.
	ruk_list_add_tail(&n.link, &c->waiters);
	s.lock.unlock();
	c->unlock(c->obj);
	int r = park(s, n, what, deadline, cancelable);
	if (n.granted)
		r = 0; // a signal that raced the deadline still counts
	else
		ruk_list_del(&n.link);
	s.lock.unlock();
	// The caller's lock is taken again only after the stripe lock is dropped. Taking it can park
	// the coroutine, and the mutex and rwlock slow paths take a stripe lock that may be this same
	// one. The lock is retaken on every outcome, including time-out and cancellation.
	c->lock(c->obj);
	return r;
}

// ------------------------------------------------------------------ event

constexpr u64 EV_SET = 1;

// The word is 0 (clear, no waiters), EV_SET, or the address of the newest waiter's node. Each node
// chains to the one before it through next.
int event_wait(ruk_co_event *ev, u64 deadline, const char *what)
{
	auto w = atom(ev->word);
	if (w.load(acq) == EV_SET)
		return 0;
	ruk_co_waiter n;
	n.co = ruk_co_prepare_wait(what);
	stripe &s = stripe_of(ev);
	s.lock.lock();
	// The push happens under the stripe lock, so a signal and the unlinking of a timed-out node
	// never see a half-changed chain. A fast signal that lands before the push shows up here as
	// EV_SET.
	for (u64 v = w.load(acq);;) {
		if (v == EV_SET) {
			s.lock.unlock();
			ruk_co_unprepare_wait();
			return 0;
		}
		n.next = reinterpret_cast<ruk_co_waiter *>(v);
		if (w.compare_exchange_weak(v, reinterpret_cast<u64>(&n), rel, acq))
			break;
	}
	s.lock.unlock();
	int r = park(s, n, what, deadline, false);
	if (!n.granted) {
		// Still chained: only a signal, under the stripe lock, clears it.
		u64 v = w.load(rlx);
		// Unlinks the node whether it is at the head or further down. Example: with chain C→B→A (C
		// newest) and B timed out, the walk starts at C and sets C's next to A.
		if (v == reinterpret_cast<u64>(&n)) {
			w.store(reinterpret_cast<u64>(n.next), rlx);
		} else {
			auto *p = reinterpret_cast<ruk_co_waiter *>(v);
			while (p->next != &n)
				p = p->next;
			p->next = n.next;
		}
	}
	s.lock.unlock();
	return n.granted ? 0 : r;
}

// Reached when the fast CAS found waiters chained. Swapping in EV_SET takes the whole chain at
// once; v <= EV_SET means there was nothing chained. The grants run under the stripe lock, so no
// waiter can unlink itself while the chain is being walked.
void event_signal_slow(ruk_co_event *ev)
{
	spin_guard g(stripe_of(ev).lock);
	u64 v = atom(ev->word).exchange(EV_SET, std::memory_order_acq_rel);
	if (v <= EV_SET)
		return;
	// The chain is newest first: wake in arrival order.
	ruk_co_waiter *rev = nullptr;
	for (auto *n = reinterpret_cast<ruk_co_waiter *>(v); n;) {
		ruk_co_waiter *next = n->next;
		n->next = rev;
		rev = n;
		n = next;
	}
	while (rev) {
		ruk_co_waiter *next = rev->next;
		grant(rev);
		rev = next;
	}
}

// ------------------------------------------------------------- wait group

constexpr s64 WG_WAITING = 1;

// The counter is checked again under the stripe lock. An add after the caller's fetch_add may have
// raised it again, and in that case the waiter stays.
void wg_wake(ruk_co_waitgroup *wg)
{
	auto c = atom(wg->counter);
	spin_guard g(stripe_of(wg).lock);
	ruk_co_waiter *n = wg->waiter;
	if (n && c.load(acq) == WG_WAITING) {
		wg->waiter = nullptr;
		c.fetch_sub(WG_WAITING, rlx);
		grant(n);
	}
}

// The counter holds twice the outstanding count, plus WG_WAITING while a coroutine waits, so one
// atomic add both counts and detects zero with a waiter. Example: init 2 gives 4, the wait makes
// it 5, one done leaves 3, and the second leaves 1; that add calls wg_wake.
int wg_wait(ruk_co_waitgroup *wg, u64 deadline, const char *what)
{
	auto c = atom(wg->counter);
	s64 v = c.load(acq);
	if (v == 0)
		return 0;
	if (unlikely(v < 0))
		misuse(what, "wait group counter below zero");
	ruk_co_waiter n;
	n.co = ruk_co_prepare_wait(what);
	stripe &s = stripe_of(wg);
	s.lock.lock();
	if (unlikely(wg->waiter))
		misuse(what, "a second coroutine waits on the wait group");
	// The flag and the waiter pointer are both set under the stripe lock. A wg_wake triggered by a
	// done that lands between the two waits for that lock and then finds the waiter. If the count
	// was already 0, the flag is taken back.
	if (c.fetch_add(WG_WAITING, std::memory_order_acq_rel) == 0) {
		c.fetch_sub(WG_WAITING, rlx);
		s.lock.unlock();
		ruk_co_unprepare_wait();
		return 0;
	}
	wg->waiter = &n;
	s.lock.unlock();
	int r = park(s, n, what, deadline, false);
	// The wait ended without a grant, so the flag and the waiter are withdrawn under the lock
	// while the count stays as it is.
	if (!n.granted) {
		wg->waiter = nullptr;
		c.fetch_sub(WG_WAITING, rlx);
	}
	s.lock.unlock();
	return n.granted ? 0 : r;
}

// -------------------------------------------------------------- semaphore

constexpr s32 SEM_QUEUED = -1;

// count is the number of free units, or SEM_QUEUED (-1) when none is free and coroutines are
// listed. A unit is taken only while the count is positive.
bool sem_try(ruk_co_sem *s)
{
	auto c = atom(s->count);
	s32 v = c.load(rlx);
	while (v > 0)
		if (c.compare_exchange_weak(v, v - 1, acq, rlx))
			return true;
	return false;
}

int sem_wait(ruk_co_sem *sem, u64 deadline, bool cancelable, const char *what)
{
	if (sem_try(sem))
		return 0;
	auto c = atom(sem->count);
	ruk_co_waiter n;
	n.co = ruk_co_prepare_wait(what);
	stripe &s = stripe_of(sem);
	s.lock.lock();
	// Same check again as in the mutex: a unit put after sem_try failed is taken here. Otherwise
	// the count is marked SEM_QUEUED, so the next put goes through the stripe lock.
	for (s32 v = c.load(rlx);;) {
		if (v > 0) {
			if (c.compare_exchange_weak(v, v - 1, acq, rlx)) {
				s.lock.unlock();
				ruk_co_unprepare_wait();
				return 0;
			}
		} else if (v == SEM_QUEUED || c.compare_exchange_weak(v, SEM_QUEUED, rlx, rlx)) {
			break;
		}
	}
	ruk_list_add_tail(&n.link, &sem->waiters);
	s.lock.unlock();
	int r = park(s, n, what, deadline, cancelable);
	if (n.granted) {
		s.lock.unlock();
		if (r) // the unit raced the deadline: pass it on
			ruk_co_sem_put(sem);
		return r;
	}
	ruk_list_del(&n.link);
	// When the last waiter leaves, SEM_QUEUED turns back into 0 free units.
	if (ruk_list_empty(&sem->waiters))
		c.store(0, rlx);
	s.lock.unlock();
	return r;
}

} // namespace

extern "C" {

// ------------------------------------------------------------------- mutex

void ruk_co_mutex_init(ruk_co_mutex *m)
{
	m->locked = M_FREE;
	ruk_list_init(&m->waiters);
}

void ruk_co_mutex_lock(ruk_co_mutex *m)
{
	u32 v = M_FREE;
	if (likely(atom(m->locked).compare_exchange_strong(v, M_HELD, acq, rlx)))
		return;
	// The plain lock has no deadline and cannot be cancelled, so its result is dropped.
	mutex_wait(m, "ruk_co_mutex_lock", false);
}

int ruk_co_mutex_lock_cancelable(ruk_co_mutex *m)
{
	u32 v = M_FREE;
	if (likely(atom(m->locked).compare_exchange_strong(v, M_HELD, acq, rlx)))
		return 0;
	return mutex_wait(m, "ruk_co_mutex_lock_cancelable", true);
}

int ruk_co_mutex_trylock(ruk_co_mutex *m)
{
	u32 v = M_FREE;
	return atom(m->locked).compare_exchange_strong(v, M_HELD, acq, rlx) ? 0 : RUK_WAIT_WOULDBLOCK;
}

void ruk_co_mutex_unlock(ruk_co_mutex *m)
{
	u32 v = M_HELD;
	if (likely(atom(m->locked).compare_exchange_strong(v, M_FREE, rel, rlx)))
		return;
	mutex_unlock_slow(m);
}

// -------------------------------------------------------- read-write lock

void ruk_co_rwlock_init(ruk_co_rwlock *l)
{
	l->state = 0;
	ruk_list_init(&l->readers);
	ruk_list_init(&l->writers);
}

void ruk_co_rwlock_rdlock(ruk_co_rwlock *l)
{
	if (likely(rw_try_read(l)))
		return;
	rw_wait(l, false, "ruk_co_rwlock_rdlock", false);
}

void ruk_co_rwlock_wrlock(ruk_co_rwlock *l)
{
	if (likely(rw_try_write(l)))
		return;
	rw_wait(l, true, "ruk_co_rwlock_wrlock", false);
}

int ruk_co_rwlock_rdlock_cancelable(ruk_co_rwlock *l)
{
	if (likely(rw_try_read(l)))
		return 0;
	return rw_wait(l, false, "ruk_co_rwlock_rdlock_cancelable", true);
}

int ruk_co_rwlock_wrlock_cancelable(ruk_co_rwlock *l)
{
	if (likely(rw_try_write(l)))
		return 0;
	return rw_wait(l, true, "ruk_co_rwlock_wrlock_cancelable", true);
}

int ruk_co_rwlock_tryrdlock(ruk_co_rwlock *l)
{
	return rw_try_read(l) ? 0 : RUK_WAIT_WOULDBLOCK;
}

int ruk_co_rwlock_trywrlock(ruk_co_rwlock *l)
{
	return rw_try_write(l) ? 0 : RUK_WAIT_WOULDBLOCK;
}

void ruk_co_rwlock_rdunlock(ruk_co_rwlock *l)
{
	auto st = atom(l->state);
	u32 v = st.load(rlx);
	while (!(v & RW_QUEUED)) {
		if (unlikely(v < RW_READER || (v & RW_WRITER)))
			misuse("ruk_co_rwlock_rdunlock", "read unlock of a lock not read-held");
		if (st.compare_exchange_weak(v, v - RW_READER, rel, rlx))
			return;
	}
	// Waiters are queued: the word only changes under the stripe lock now.
	spin_guard g(stripe_of(l).lock);
	// fetch_sub returns the word as it was before this read was dropped. If RW_QUEUED was set,
	// queued waiters may now be admitted.
	if (st.fetch_sub(RW_READER, std::memory_order_acq_rel) & RW_QUEUED)
		rw_dispatch(l);
}

void ruk_co_rwlock_wrunlock(ruk_co_rwlock *l)
{
	auto st = atom(l->state);
	u32 v = RW_WRITER;
	// The fast CAS also fails when RW_QUEUED is set alongside RW_WRITER; v then holds the current
	// word for the misuse check.
	if (likely(st.compare_exchange_strong(v, 0, rel, rlx)))
		return;
	if (unlikely(!(v & RW_WRITER)))
		misuse("ruk_co_rwlock_wrunlock", "write unlock of a lock not write-held");
	spin_guard g(stripe_of(l).lock);
	if (st.fetch_and(~RW_WRITER, std::memory_order_acq_rel) & RW_QUEUED)
		rw_dispatch(l);
}

// -------------------------------------------------------------- condition

void ruk_co_cond_init(ruk_co_cond *c, void *obj, void (*lock)(void *), void (*unlock)(void *))
{
	c->obj = obj;
	c->lock = lock;
	c->unlock = unlock;
	ruk_list_init(&c->waiters);
}

void ruk_co_cond_init_mutex(ruk_co_cond *c, ruk_co_mutex *m)
{
	// Lambdas that capture nothing convert to the plain function pointers that ruk_co_cond_init
	// stores.
	ruk_co_cond_init(
		c, m, [](void *o) { ruk_co_mutex_lock(static_cast<ruk_co_mutex *>(o)); },
		[](void *o) { ruk_co_mutex_unlock(static_cast<ruk_co_mutex *>(o)); });
}

void ruk_co_cond_init_rwlock_wr(ruk_co_cond *c, ruk_co_rwlock *rw)
{
	ruk_co_cond_init(
		c, rw, [](void *o) { ruk_co_rwlock_wrlock(static_cast<ruk_co_rwlock *>(o)); },
		[](void *o) { ruk_co_rwlock_wrunlock(static_cast<ruk_co_rwlock *>(o)); });
}

void ruk_co_cond_init_rwlock_rd(ruk_co_cond *c, ruk_co_rwlock *rw)
{
	ruk_co_cond_init(
		c, rw, [](void *o) { ruk_co_rwlock_rdlock(static_cast<ruk_co_rwlock *>(o)); },
		[](void *o) { ruk_co_rwlock_rdunlock(static_cast<ruk_co_rwlock *>(o)); });
}

int ruk_co_cond_wait(ruk_co_cond *c)
{
	return cond_wait(c, "ruk_co_cond_wait", 0, false);
}

int ruk_co_cond_wait_timeout(ruk_co_cond *c, int32_t *ms)
{
	u64 deadline = ruk_co_deadline_ms(ms);
	int r = cond_wait(c, "ruk_co_cond_wait_timeout", deadline, false);
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

int ruk_co_cond_wait_cancelable(ruk_co_cond *c)
{
	return cond_wait(c, "ruk_co_cond_wait_cancelable", 0, true);
}

void ruk_co_cond_signal(ruk_co_cond *c)
{
	spin_guard g(stripe_of(c).lock);
	if (ruk_co_waiter *n = pop_waiter(&c->waiters))
		grant(n);
}

void ruk_co_cond_broadcast(ruk_co_cond *c)
{
	spin_guard g(stripe_of(c).lock);
	while (ruk_co_waiter *n = pop_waiter(&c->waiters))
		grant(n);
}

// ------------------------------------------------------------------ event

void ruk_co_event_init(ruk_co_event *ev)
{
	ev->word = 0;
}

// The fast path covers an event with no waiters, and an event that is already set is left as it
// is.
void ruk_co_event_signal(ruk_co_event *ev)
{
	u64 v = 0;
	if (likely(atom(ev->word).compare_exchange_strong(v, EV_SET, std::memory_order_acq_rel,
							   acq)) ||
	    v == EV_SET)
		return;
	event_signal_slow(ev);
}

int ruk_co_event_wait(ruk_co_event *ev)
{
	return event_wait(ev, 0, "ruk_co_event_wait");
}

int ruk_co_event_wait_timeout(ruk_co_event *ev, int32_t *ms)
{
	u64 deadline = ruk_co_deadline_ms(ms);
	int r = event_wait(ev, deadline, "ruk_co_event_wait_timeout");
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

void ruk_co_event_reset(ruk_co_event *ev)
{
	u64 v = EV_SET;
	// Only a set event is cleared; a word that holds chained waiters is left alone.
	atom(ev->word).compare_exchange_strong(v, 0, rlx, rlx);
}

bool ruk_co_event_is_set(const ruk_co_event *ev)
{
	return __atomic_load_n(&ev->word, __ATOMIC_ACQUIRE) == EV_SET;
}

// ------------------------------------------------------------- wait group

void ruk_co_waitgroup_init(ruk_co_waitgroup *wg, int n)
{
	// Stores twice n, which leaves bit 0 free for WG_WAITING.
	wg->counter = 2 * (s64)n;
	wg->waiter = nullptr;
}

void ruk_co_waitgroup_add(ruk_co_waitgroup *wg, int n)
{
	s64 d = 2 * (s64)n;
	s64 v = atom(wg->counter).fetch_add(d, std::memory_order_acq_rel) + d;
	// v > WG_WAITING means work remains. v == 0 means the count reached zero with nobody waiting,
	// so nothing is woken.
	if (likely(v > WG_WAITING))
		return;
	if (unlikely(v < 0))
		misuse("ruk_co_waitgroup_add", "wait group counter below zero");
	if (v == WG_WAITING)
		wg_wake(wg);
}

void ruk_co_waitgroup_done(ruk_co_waitgroup *wg)
{
	ruk_co_waitgroup_add(wg, -1);
}

int ruk_co_waitgroup_wait(ruk_co_waitgroup *wg)
{
	return wg_wait(wg, 0, "ruk_co_waitgroup_wait");
}

int ruk_co_waitgroup_wait_timeout(ruk_co_waitgroup *wg, int32_t *ms)
{
	u64 deadline = ruk_co_deadline_ms(ms);
	int r = wg_wait(wg, deadline, "ruk_co_waitgroup_wait_timeout");
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

// -------------------------------------------------------------- semaphore

void ruk_co_sem_init(ruk_co_sem *s, int n)
{
	s->count = n;
	ruk_list_init(&s->waiters);
}

int ruk_co_sem_get_timeout(ruk_co_sem *s, int32_t *ms)
{
	u64 deadline = ruk_co_deadline_ms(ms);
	int r = sem_wait(s, deadline, false, "ruk_co_sem_get_timeout");
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

int ruk_co_sem_get_cancelable(ruk_co_sem *s)
{
	return sem_wait(s, 0, true, "ruk_co_sem_get_cancelable");
}

int ruk_co_sem_tryget(ruk_co_sem *s)
{
	return sem_try(s) ? 0 : RUK_WAIT_WOULDBLOCK;
}

void ruk_co_sem_put(ruk_co_sem *sem)
{
	auto c = atom(sem->count);
	s32 v = c.load(rlx);
	// Units are added only to a count of 0 or more. A SEM_QUEUED count makes the put hand its unit
	// straight to the oldest waiter.
	while (v >= 0)
		if (c.compare_exchange_weak(v, v + 1, rel, rlx))
			return;
	spin_guard g(stripe_of(sem).lock);
	if (c.load(rlx) != SEM_QUEUED) { // the last waiter gave up meanwhile
		c.fetch_add(1, rel);
		return;
	}
	ruk_co_waiter *n = pop_waiter(&sem->waiters);
	if (ruk_list_empty(&sem->waiters))
		c.store(0, rlx);
	grant(n); // the unit goes to the waiter; the count stays
}

} // extern "C"
