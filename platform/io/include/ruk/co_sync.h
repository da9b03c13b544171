/* Coroutine synchronisation: mutex, read-write lock, condition, event, wait
 * group and semaphore.
 *
 * Owners lay these objects out themselves (static, local or embedded) and may
 * set their empty state inline instead of calling the init functions: each
 * object holds exactly the fields below, nothing hidden. The wait lists are
 * guarded by a table of spin locks keyed by the object's address; waiters are
 * nodes on the waiting coroutine's stack, so no wait allocates. The fast paths
 * (uncontended lock and unlock, try-locks, an event already set) are one
 * atomic operation.
 *
 * An object may be shared by coroutines of different loops, and the releasing
 * calls (unlock, signal, broadcast, put, done) may come from any thread. A
 * call that has to wait is allowed only in a coroutine running on its loop: a
 * wait in a job, a timer callback, a signal handler, a thread that is no loop
 * or a coroutine migrated to a worker thread is a bug stop naming the call.
 *
 * Time-outs are milliseconds by pointer (NULL: none); the integer is left
 * with the time that remained. The _cancelable calls also end at their
 * context's deadline (RUK_WAIT_TIMEDOUT) or when it is cancelled
 * (RUK_WAIT_CANCELLED); other calls ignore contexts. A lock wait that ends
 * with RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED does not hold the lock. A
 * condition wait retakes its bound lock before it returns, whatever the
 * result. Try calls that would have to wait give RUK_WAIT_WOULDBLOCK. The
 * names are those of ruk/errors.h.
 */
#ifndef RUK_CO_SYNC_H
#define RUK_CO_SYNC_H

#include "errors.h"
#include "list.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

/* A waiter's stack node (internal). */
struct ruk_co_waiter;

/* ---- mutex: hand-off to the first waiter, in arrival order ----
 * Lock word: 0 free, 1 held, 2 held with waiters queued. */
typedef struct ruk_co_mutex {
	u32 locked;
	struct ruk_list_head waiters;
} ruk_co_mutex;

#define RUK_CO_MUTEX_INIT(name) { 0, RUK_LIST_HEAD_INIT((name).waiters) }

void ruk_co_mutex_init(ruk_co_mutex *m);
void ruk_co_mutex_lock(ruk_co_mutex *m);
/* Any thread. */
void ruk_co_mutex_unlock(ruk_co_mutex *m);
/* 0, or RUK_WAIT_WOULDBLOCK without waiting. */
int ruk_co_mutex_trylock(ruk_co_mutex *m);
/* 0, RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED. */
int ruk_co_mutex_lock_cancelable(ruk_co_mutex *m);

/* ---- read-write lock ----
 * State word: 4 x readers, plus 2 while write-held, plus 1 while waiters are
 * queued. Waiters are served in arrival order across both lists: a reader
 * enters only when no writer holds the lock and none is queued; the last
 * reader out hands the lock to the oldest queued writer; a writer's unlock
 * lets in the oldest waiter, a writer alone or else every reader that arrived
 * before the oldest queued writer; when a queued writer gives up, the readers
 * queued before the next writer enter at once. */
typedef struct ruk_co_rwlock {
	u32 state;
	struct ruk_list_head readers;
	struct ruk_list_head writers;
} ruk_co_rwlock;

#define RUK_CO_RWLOCK_INIT(name) \
	{ 0, RUK_LIST_HEAD_INIT((name).readers), RUK_LIST_HEAD_INIT((name).writers) }

static inline bool ruk_co_is_write_locked(const ruk_co_rwlock *l)
{
	return (__atomic_load_n(&l->state, __ATOMIC_RELAXED) & 2) != 0;
}

static inline bool ruk_co_is_read_locked(const ruk_co_rwlock *l)
{
	u32 s = __atomic_load_n(&l->state, __ATOMIC_RELAXED);
	return s != 0 && !(s & 2);
}

void ruk_co_rwlock_init(ruk_co_rwlock *l);
void ruk_co_rwlock_rdlock(ruk_co_rwlock *l);
void ruk_co_rwlock_wrlock(ruk_co_rwlock *l);
/* Any thread. */
void ruk_co_rwlock_rdunlock(ruk_co_rwlock *l);
void ruk_co_rwlock_wrunlock(ruk_co_rwlock *l);
/* 0, or RUK_WAIT_WOULDBLOCK without waiting. A read try-lock succeeds while
 * the lock is read-held and no writer is queued. */
int ruk_co_rwlock_tryrdlock(ruk_co_rwlock *l);
int ruk_co_rwlock_trywrlock(ruk_co_rwlock *l);
/* 0, RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED. */
int ruk_co_rwlock_rdlock_cancelable(ruk_co_rwlock *l);
int ruk_co_rwlock_wrlock_cancelable(ruk_co_rwlock *l);

/* ---- condition, bound to a lock ----
 * A wait queues itself, calls unlock(obj), parks, and calls lock(obj) before
 * it returns. */
typedef struct ruk_co_cond {
	void *obj;
	void (*lock)(void *);
	void (*unlock)(void *);
	struct ruk_list_head waiters;
} ruk_co_cond;

#define RUK_CO_COND_INIT_(name, o, l, u) \
	{ (void *)(o), (void (*)(void *))(l), (void (*)(void *))(u), \
	  RUK_LIST_HEAD_INIT((name).waiters) }
/* `m` a ruk_co_mutex *, `rw` a ruk_co_rwlock *. */
#define RUK_CO_COND_INIT_MUTEX(name, m) \
	RUK_CO_COND_INIT_(name, m, ruk_co_mutex_lock, ruk_co_mutex_unlock)
#define RUK_CO_COND_INIT_RWLOCK_WR(name, rw) \
	RUK_CO_COND_INIT_(name, rw, ruk_co_rwlock_wrlock, ruk_co_rwlock_wrunlock)
#define RUK_CO_COND_INIT_RWLOCK_RD(name, rw) \
	RUK_CO_COND_INIT_(name, rw, ruk_co_rwlock_rdlock, ruk_co_rwlock_rdunlock)

void ruk_co_cond_init(ruk_co_cond *c, void *obj, void (*lock)(void *), void (*unlock)(void *));
/* Binds c to a mutex, or to a read-write lock that its waiters hold for
 * writing or for reading. */
void ruk_co_cond_init_mutex(ruk_co_cond *c, ruk_co_mutex *m);
void ruk_co_cond_init_rwlock_wr(ruk_co_cond *c, ruk_co_rwlock *rw);
void ruk_co_cond_init_rwlock_rd(ruk_co_cond *c, ruk_co_rwlock *rw);
/* 0. */
int ruk_co_cond_wait(ruk_co_cond *c);
/* 0 or RUK_WAIT_TIMEDOUT. */
int ruk_co_cond_wait_timeout(ruk_co_cond *c, int32_t *ms);
/* 0, RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED. */
int ruk_co_cond_wait_cancelable(ruk_co_cond *c);
/* Any thread. Signal wakes the first waiter, broadcast all of them. */
void ruk_co_cond_signal(ruk_co_cond *c);
void ruk_co_cond_broadcast(ruk_co_cond *c);

/* ---- event: one word ----
 * 0 not signalled, 1 signalled, anything else the address of the first
 * waiter node. A signal before a wait is remembered until a reset. */
typedef struct ruk_co_event {
	u64 word;
} ruk_co_event;

#define RUK_CO_EVENT_INIT { 0 }

void ruk_co_event_init(ruk_co_event *ev);
/* Any thread: sets the event and wakes every waiter. */
void ruk_co_event_signal(ruk_co_event *ev);
/* 0. */
int ruk_co_event_wait(ruk_co_event *ev);
/* 0 or RUK_WAIT_TIMEDOUT; ms NULL waits without limit. */
int ruk_co_event_wait_timeout(ruk_co_event *ev, int32_t *ms);
/* Back to not signalled (no effect while coroutines wait). */
void ruk_co_event_reset(ruk_co_event *ev);
bool ruk_co_event_is_set(const ruk_co_event *ev);

/* ---- wait group ----
 * The counter is 2 x the members (its low bit marks a waiting coroutine); at
 * most one coroutine waits at a time, a second is a bug stop. Reaching 0
 * wakes the waiter; a wait at 0 returns at once. */
typedef struct ruk_co_waitgroup {
	s64 counter;
	struct ruk_co_waiter *waiter;
} ruk_co_waitgroup;

#define RUK_CO_WAITGROUP_INIT(n) { 2 * (s64)(n), NULL }

void ruk_co_waitgroup_init(ruk_co_waitgroup *wg, int n);
/* Any thread: counter += 2n. */
void ruk_co_waitgroup_add(ruk_co_waitgroup *wg, int n);
/* ruk_co_waitgroup_add(wg, -1). */
void ruk_co_waitgroup_done(ruk_co_waitgroup *wg);
/* 0. */
int ruk_co_waitgroup_wait(ruk_co_waitgroup *wg);
/* 0 or RUK_WAIT_TIMEDOUT. */
int ruk_co_waitgroup_wait_timeout(ruk_co_waitgroup *wg, int32_t *ms);

/* ---- counting semaphore ----
 * count >= 0: units free and nobody waiting; -1: no unit free and coroutines
 * waiting. A put hands its unit to the first waiter without raising the
 * count. */
typedef struct ruk_co_sem {
	s32 count;
	struct ruk_list_head waiters;
} ruk_co_sem;

#define RUK_CO_SEM_INIT(name, n) { (n), RUK_LIST_HEAD_INIT((name).waiters) }

void ruk_co_sem_init(ruk_co_sem *s, int n);
/* 0 or RUK_WAIT_TIMEDOUT; ms NULL waits without limit. */
int ruk_co_sem_get_timeout(ruk_co_sem *s, int32_t *ms);
/* 0, RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED. */
int ruk_co_sem_get_cancelable(ruk_co_sem *s);
/* 0, or RUK_WAIT_WOULDBLOCK without waiting. */
int ruk_co_sem_tryget(ruk_co_sem *s);
/* Any thread. */
void ruk_co_sem_put(ruk_co_sem *s);

RUK_EXTERN_C_END

#ifdef __cplusplus
namespace ruk {
// Holds a coroutine mutex for a scope; `take` false holds nothing.
struct co_mutex_guard {
	ruk_co_mutex *m;
	explicit co_mutex_guard(ruk_co_mutex *mx, bool take = true) : m(take ? mx : nullptr)
	{
		if (m)
			ruk_co_mutex_lock(m);
	}
	~co_mutex_guard()
	{
		if (m)
			ruk_co_mutex_unlock(m);
	}
	co_mutex_guard(const co_mutex_guard &) = delete;
	co_mutex_guard &operator=(const co_mutex_guard &) = delete;
};

// Releases a held coroutine mutex for a scope and takes it again at the end.
struct co_mutex_unguard {
	ruk_co_mutex *m;
	explicit co_mutex_unguard(ruk_co_mutex *mx) : m(mx) { ruk_co_mutex_unlock(m); }
	~co_mutex_unguard() { ruk_co_mutex_lock(m); }
	co_mutex_unguard(const co_mutex_unguard &) = delete;
	co_mutex_unguard &operator=(const co_mutex_unguard &) = delete;
};
} // namespace ruk
#endif

#endif
