// Event loops: the private structures of the runtime core and the descriptor
// registration used by pipes, asynchronous I/O contexts and sockets.
//
// One pass of a loop:
//   1. move the inbox (items posted from other threads) into the run queue,
//      applying the wake-ups of its coroutines that came from elsewhere;
//   2. run the items that were ready when the pass started (coroutines, jobs,
//      one-shot calls), in FIFO order; a coroutine that parks switches
//      straight to the next coroutine in the queue (also one queued during
//      the pass), up to a small budget, before the loop takes over again;
//   3. expire timers;
//   4. epoll_wait: timeout 0 if work remains (only every few passes while
//      busy), else until an event; the timerfd wakes the loop at the
//      earliest deadline.
// Other threads post to a loop's inbox and write its eventfd only while the
// loop is asleep (the `sleeping` flag).
#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <vector>

#include "co_switch.h"
#include "tsan_fiber.h"

#include "ruk/co.h"
#include "ruk/job.h"
#include "ruk/list.h"
#include "ruk/process.h"
#include "ruk/timer.h"
#include "ruk/types.h"
#include "ruk_config.h"
#include "spin.h"

struct ruk_process_priv;

namespace ruk {

struct evloop;
struct stack_pool;
struct evfd;

using rq_node = ruk_runq_link;
// RQ_WAKE: a wake-up of a coroutine sent from another thread; it is applied
// as the inbox is drained and never enters the run queue.
enum rq_kind : u32 { RQ_JOB = 1, RQ_CO = 2, RQ_CALL = 3, RQ_WAKE = 4 };

struct evloop {
	ruk_process_priv *proc = nullptr;
	u32 index = 0;
	int epfd = -1, wakefd = -1, tfd = -1, sfd = -1;
	pthread_t thread{};
	bool have_thread = false;

	// Run queue: touched by the loop thread only. pass_last is the last
	// item of the running pass (NULL once it has been taken).
	rq_node *rq_head = nullptr;
	rq_node *rq_tail = nullptr;
	rq_node *pass_last = nullptr;
	u32 busy_passes = 0;
	// Monotonic milliseconds read at the start of the running pass.
	std::atomic<u64> pass_ms{0};

	// Items posted by other threads, newest first (lock-free stack).
	alignas(64) std::atomic<rq_node *> inbox{nullptr};
	std::atomic<u32> sleeping{0};

	// Timers: 4-ary min-heap by deadline, armed from any thread.
	alignas(64) spinlock tlock;
	ruk_timer **heap = nullptr;
	u32 heap_n = 0, heap_cap = 0;
	u64 tfd_armed = 0; // deadline the timerfd is set to, 0: none
	u64 timer_seq = 0; // arming order, for timers with equal deadlines

	// The timer whose callback runs now; bumps of cb_seq end callbacks.
	alignas(64) std::atomic<ruk_timer *> running_timer{nullptr};
	std::atomic<u32> cb_seq{0};
	std::atomic<u32> cb_waiters{0};

	// Coroutines.
	alignas(64) ruk_co *current = nullptr;
	fctx_t sched = nullptr;			 // the loop's own execution while a coroutine runs
	ruk_co *switched_from = nullptr;	 // coroutine whose switch is in flight, NULL: the loop's
	u32 direct_budget = 0;			 // coroutine-to-coroutine switches left before the loop runs
	void (*after_switch)(ruk_co *) = nullptr; // hand-off finished by whoever runs after a switch
	spinlock cos_lock;
	ruk_list_head cos; // every live coroutine of this loop
	void *asan_fake = nullptr;
	const void *main_bottom = nullptr;
	size_t main_size = 0;
	[[no_unique_address]] tsan_fiber tsan;	    // the loop thread's own
	[[no_unique_address]] tsan_fiber tsan_dead; // of a coroutine that finished

	evfd *dead_fds = nullptr; // unregistered, destroyed at the end of the pass
};

struct sig_handler {
	sigset_t set;
	void (*fn)(int, void *);
	void *arg;
};

inline void rq_push(evloop *l, rq_node *n) noexcept
{
	n->next = nullptr;
	if (l->rq_tail)
		l->rq_tail->next = n;
	else
		l->rq_head = n;
	l->rq_tail = n;
}

inline rq_node *rq_pop(evloop *l) noexcept
{
	rq_node *n = l->rq_head;
	if (n) {
		l->rq_head = n->next;
		if (!l->rq_head)
			l->rq_tail = nullptr;
		if (n == l->pass_last)
			l->pass_last = nullptr;
	}
	return n;
}

// Non-inlined accessors of the runtime's thread-locals: a coroutine may move
// between threads, so their address must not be cached across a switch.
evloop *cur_loop() noexcept;
// The loop the calling thread runs (NULL: none), read in place: only in a
// function that never switches, or reads it only before its switch, where
// the call above would be pure cost on a hot path.
extern constinit thread_local evloop *t_loop;
ruk_co *cur_co() noexcept;
// The coroutine a worker thread of a file-job pool runs now (NULL: none).
void set_off_loop_co(ruk_co *co) noexcept;

// The runtime's clock: virtual in virtual mode (ruk/clock.h).
u64 now_us() noexcept;
// The monotonic clock, real in every mode: for spinning and other waits on
// other threads.
u64 real_now_us() noexcept;
// Queues n on l: the run-queue tail on l's own thread, else l's inbox.
void evloop_post(evloop *l, rq_node *n) noexcept;
// Wakes l if it sleeps (async-signal-safe).
void evloop_kick(evloop *l) noexcept;
// One-shot call on loop `index` of p, from any thread; never inside the caller.
void call_on_loop(ruk_process_priv *p, u32 index, void (*fn)(void *), void *arg);
// Loop of p that the calling thread runs, or NULL.
evloop *own_loop(ruk_process_priv *p) noexcept;
// True when no loop of p runs: never started, or waited for.
bool loops_gone(const ruk_process_priv *p) noexcept;

// Counts n items of off-loop work in (virtual time only).
void offloop_add(ruk_process_priv *p, s64 n) noexcept;
// Counts n items of off-loop work out (their completions are posted). In
// virtual time the last one wakes the loop, which may have gone to sleep
// while the count was still up.
void offloop_done(ruk_process_priv *p, s64 n) noexcept;

// Timers (timer.cpp).
void timer_arm_abs(ruk_timer *t, u64 deadline_us);
void timers_expire(evloop *l);
void timers_sync_fd(evloop *l);
bool timers_due(evloop *l, u64 now);
// Earliest deadline, 0: no timer.
u64 timers_first(evloop *l);
void timers_fini(evloop *l);

// Coroutines (co.cpp).
void co_run(evloop *l, ruk_co *co);
void co_loop_init(evloop *l);
void co_loop_fini(evloop *l); // abandons the loop's parked coroutines
stack_pool *stack_pool_create();
void stack_pool_destroy(stack_pool *sp);
void co_install_fatal_hook();
// The most recently started process (ruk_move_to_coroutine(NULL)).
void note_process_started(ruk_process *p);
void note_process_gone(ruk_process *p);
ruk_process *last_started_process();

// Descriptor registration on the loop of the calling thread (loop 0 of
// `p` when called off the loops). Sockets and pipes register edge-triggered,
// eventfd/timerfd/signalfd level-triggered. Each readiness calls the
// callback and wakes the coroutine waiting in evfd_wait() for it.
struct evfd {
	int fd = -1;
	evloop *loop = nullptr;
	void (*on_read)(evfd *, void *arg) = nullptr;
	void (*on_write)(evfd *, void *arg) = nullptr;
	void *arg = nullptr;
	ruk_co *rd_waiter = nullptr;
	ruk_co *wr_waiter = nullptr;
	u32 ready = 0;	  // EPOLLIN/EPOLLOUT seen and not yet consumed
	u32 interest = 0; // events asked of epoll; 0: not in the epoll set
	bool edge = false;
	bool dead = false;
	void (*dtor)(evfd *, void *arg) = nullptr;
	evfd *dead_next = nullptr;
};

// 0 or a negative errno. Callbacks may be NULL.
int evfd_register(ruk_process_priv *p, evfd *h, int fd, bool edge,
		  void (*on_read)(evfd *, void *), void (*on_write)(evfd *, void *), void *arg);
// From a coroutine of the handle's loop: 0 when `events` (EPOLLIN or EPOLLOUT)
// became ready (the ready bit is consumed), RUK_WAIT_TIMEDOUT at the deadline
// (0: none), RUK_WAIT_CANCELLED when cancelable and the context is cancelled.
int evfd_wait(evfd *h, u32 events, u64 deadline_us, bool cancelable);
// Marks the readiness as consumed, e.g. after read() gave EAGAIN.
inline void evfd_clear(evfd *h, u32 events) { h->ready &= ~events; }
// On the handle's loop thread. Stops events; dtor (may be NULL) runs at the
// end of the pass, when no callback of the handle can run any more.
void evfd_unregister(evfd *h, void (*dtor)(evfd *, void *));
// Level-triggered handles, on the handle's loop thread (or while no loop
// runs): the EPOLLIN/EPOLLOUT interest from now on. With none the descriptor
// leaves the epoll set, so a pending error or hang-up cannot make the loop
// spin. 0 or a negative errno.
int evfd_set_events(evfd *h, u32 events);

// The process's file-job pool and shared files (filejob.cpp): made by
// ruk_process_start, released by ruk_process_fini before the loops.
void files_process_start(ruk_process_priv *p);
void files_process_fini(ruk_process_priv *p);

// RUK_NR_EVLOOPS parsing: s NULL means unset; *bad is set for an invalid value.
u32 parse_nr_evloops(const char *s, u32 online_cpus, bool *bad);

} // namespace ruk

struct ruk_process_priv {
	ruk_process *pub = nullptr;
	const char *tag = nullptr;
	u32 nr_loops = 0;
	ruk::evloop *loops[ruk::config::max_evloops] = {};
	std::atomic<int> term{0}; // 0 running, 1 terminate requested, 2 loops stopping
	std::atomic<bool> started{false};
	bool joined = false;
	std::atomic<u32> rr{0}; // next loop for jobs that take the loops in turn
	std::mutex mtx;		// termination jobs and signal handlers
	std::vector<ruk_job *> term_jobs;
	std::vector<ruk::sig_handler> sigs;
	sigset_t sigmask{};
	ruk::stack_pool *stacks = nullptr;
	std::atomic<u32> live_threads{0};
	struct ruk_file_job_pool *fj_pool = nullptr; // file-job pool
	struct ruk_co_aio_ctx *aio = nullptr;	      // shared context, made on first use
	// Off-loop work outstanding: queued or running file jobs and migrated
	// coroutines, synchronous-I/O requests. A loop in virtual time moves the
	// clock only while it is 0; each item posts its completion before it is
	// counted out.
	std::atomic<s64> offloop{0};
};
