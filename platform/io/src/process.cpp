// Runtime process: event-loop threads, run queues, inboxes, jobs, one-shot
// calls, signals and descriptor registration.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "clock_int.h"
#include "co_impl.h"
#include "evloop.h"
#include "ruk/clock.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/signal.h"

namespace ruk {

// The loop this thread runs, set by loop_thread around loop_run and null on every other thread;
// cur_loop, own_loop and evloop_post use it to tell whether a caller is on a given loop.
constinit thread_local evloop *t_loop = nullptr;

namespace {

// Read by cur_co only when t_loop is null, so a loop thread never reports it.
thread_local ruk_co *t_off_co = nullptr; // worker threads of file-job pools
// ruk_process_start counts a process up and ruk_process_wait counts it down once after joining;
// the clock setters require zero, so the time mode cannot change under a running process.
std::atomic<u32> g_running{0};		 // processes started and not waited for

// epoll user data of the loop's own descriptors; registered handles are
// pointers, far above these.
enum : u64 { EV_EVENTFD = 1, EV_TIMERFD = 2, EV_SIGNALFD = 3 };

// A job moves IDLE to QUEUED when woken and posted, QUEUED to RUNNING in run_job, then back to
// IDLE; a wake-up during the run turns RUNNING into AGAIN, and a wake-up on QUEUED or AGAIN merges
// into the pending run.
enum job_state : u32 { JOB_IDLE = 0, JOB_QUEUED = 1, JOB_RUNNING = 2, JOB_AGAIN = 3 };

// One heap record per one-shot call, freed after the call or by free_queued_calls at teardown; the
// records are zero-allocated, so a null fn1 selects the two-argument form.
struct call_rec {
	rq_node node;
	void (*fn1)(void *);
	void (*fn2)(void *, void *);
	void *a, *b;
};

// Moves the inbox (a stack, newest first) to the run-queue tail in arrival
// order.
void drain_inbox(evloop *l) noexcept
{
	// The relaxed peek skips the atomic exchange when nothing was posted; an item missed here is
	// seen by the seq_cst inbox check before the loop sleeps.
	if (!l->inbox.load(std::memory_order_relaxed))
		return;
	// Taking the whole stack at once leaves an empty inbox that posters can keep pushing onto;
	// acquire pairs with the seq_cst push in evloop_post, so the nodes' contents are visible.
	rq_node *n = l->inbox.exchange(nullptr, std::memory_order_acquire);
	// Posters push at the head, so A, B, C posted in that order arrive as C, B, A; this reversal
	// gives A, B, C.
	rq_node *fifo = nullptr;
	while (n) {
		rq_node *next = n->next;
		n->next = fifo;
		fifo = n;
		n = next;
	}
	while (fifo) {
		rq_node *next = fifo->next;
		// Wake nodes go to co_wake_arrived instead of the run queue; other kinds join the tail.
		if (fifo->kind == RQ_WAKE)
			co_wake_arrived(ruk_container_of(fifo, ruk_co, wake_node));
		else
			rq_push(l, fifo);
		fifo = next;
	}
}

void run_job(evloop *l, ruk_job *job)
{
	// While RUNNING, ruk_job_wakeup records AGAIN instead of posting, so the job is never on two
	// queues at once.
	__atomic_store_n(&job->state, JOB_RUNNING, __ATOMIC_SEQ_CST);
	job->fn(job->arg);
	u32 exp = JOB_RUNNING;
	// The CAS back to IDLE fails only when a wake-up changed RUNNING to AGAIN during fn.
	if (__atomic_compare_exchange_n(&job->state, &exp, JOB_IDLE, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST))
		return;
	// Woken during the run: one more run, on this loop.
	__atomic_store_n(&job->state, JOB_QUEUED, __ATOMIC_SEQ_CST);
	// The extra run joins the tail behind work already queued, so a job that keeps waking itself
	// does not starve the others.
	rq_push(l, &job->link);
}

void run_item(evloop *l, rq_node *n)
{
	switch (n->kind) {
	case RQ_JOB:
		run_job(l, ruk_container_of(n, ruk_job, link));
		break;
	case RQ_CO:
		co_run(l, ruk_container_of(n, ruk_co, node));
		break;
	case RQ_CALL: {
		call_rec *c = ruk_container_of(n, call_rec, node);
		if (c->fn1)
			c->fn1(c->a);
		else
			c->fn2(c->a, c->b);
		// Each record runs exactly once and is freed right after its call returns.
		ruk_free(c);
		break;
	}
	default:
		// Any other node kind stops the process as a bug.
		RUK_BUG();
	}
}

void read_counter_fd(int fd)
{
	u64 v;
	// Reading an eventfd or timerfd returns its 8-byte counter and resets it; both are
	// non-blocking, so the loop ends at EAGAIN, and without it the level-triggered descriptor
	// would be reported on every wait.
	while (read(fd, &v, sizeof(v)) == sizeof(v)) {
	}
}

void dispatch_signals(ruk_process_priv *p, int sfd)
{
	signalfd_siginfo si;
	// One signal per read; the handler list is copied under the mutex so handlers run without the
	// lock held.
	while (read(sfd, &si, sizeof(si)) == sizeof(si)) {
		std::vector<sig_handler> hs;
		{
			std::lock_guard g(p->mtx);
			hs = p->sigs;
		}
		for (auto &h : hs)
			if (sigismember(&h.set, (int)si.ssi_signo) == 1)
				h.fn((int)si.ssi_signo, h.arg);
	}
}

void dispatch_fd(evfd *h, u32 ev)
{
	// An unregistered handle stays allocated until destroy_dead_fds, so events for it still in the
	// current batch land here and are dropped.
	if (h->dead)
		return;
	// Errors and hang-ups count as readable, and below as writable, so a waiter wakes and meets
	// the failure in its own read or write.
	if (ev & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
		h->ready |= EPOLLIN;
		// The waiter slot is cleared before the wake-up, so a coroutine that waits again registers
		// afresh.
		if (h->rd_waiter) {
			ruk_co *co = h->rd_waiter;
			h->rd_waiter = nullptr;
			ruk_co_wakeup(co);
		}
		if (h->on_read && !h->dead)
			h->on_read(h, h->arg);
	}
	if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
		h->ready |= EPOLLOUT;
		if (h->wr_waiter) {
			ruk_co *co = h->wr_waiter;
			h->wr_waiter = nullptr;
			ruk_co_wakeup(co);
		}
		// An on_read that unregistered the handle keeps on_write from running.
		if (h->on_write && !h->dead)
			h->on_write(h, h->arg);
	}
}

void destroy_dead_fds(evloop *l)
{
	// Handles unregistered while a batch is dispatched are freed only on the next pass, after the
	// whole batch; a handle without a dtor is just unlinked.
	while (evfd *h = l->dead_fds) {
		l->dead_fds = h->dead_next;
		if (h->dtor)
			h->dtor(h, h->arg);
	}
}

void run_termination(ruk_process_priv *p)
{
	// The list is copied under the mutex and the jobs run without it, in the order added, on loop
	// 0's thread.
	std::vector<ruk_job *> jobs;
	{
		std::lock_guard g(p->mtx);
		jobs = p->term_jobs;
	}
	for (ruk_job *j : jobs)
		j->fn(j->arg);
	// State 2 makes check_term true on every loop; the kicks wake loops blocked in epoll_wait so
	// they see it.
	p->term.store(2, std::memory_order_seq_cst);
	for (u32 i = 0; i < p->nr_loops; i++)
		evloop_kick(p->loops[i]);
}

// True when the loop must stop.
inline bool check_term(evloop *l)
{
	ruk_process_priv *p = l->proc;
	// Relaxed fast path: term stays 0 until ruk_process_terminate.
	int t = p->term.load(std::memory_order_relaxed);
	if (likely(t == 0))
		return false;
	// Only loop 0 runs the termination jobs; the other loops keep working until run_termination
	// stores 2.
	if (t == 1 && l->index == 0)
		run_termination(p);
	return p->term.load(std::memory_order_seq_cst) == 2;
}

// A loop in virtual time with nothing to run: moves the clock to the earliest
// timer unless off-loop work is outstanding. True when it moved (or timers
// are due), so the loop polls and goes on.
bool virtual_advance(evloop *l)
{
	// Off-loop items post their completion before they are counted out:
	// with the count read 0, any such completion is in the inbox already.
	if (l->proc->offloop.load(std::memory_order_seq_cst) > 0 ||
	    l->inbox.load(std::memory_order_seq_cst))
		return false;
	// With no timer nothing can move the clock, so the loop blocks until something is posted.
	u64 first = timers_first(l);
	if (!first)
		return false;
	u64 cur = virt_now_us.load(std::memory_order_relaxed);
	// The clock only moves forward: at 1000 with the first timer at 5000 it jumps to 5000 and the
	// next pass expires that timer; a timer already due leaves it as is.
	if (first > cur)
		virt_now_us.store(first, std::memory_order_relaxed);
	return true;
}

void loop_run(evloop *l)
{
	// At most epoll_batch events per wait; the rest stay pending for the next call.
	epoll_event evs[config::epoll_batch];
	for (;;) {
		if (check_term(l))
			break;
		// One timestamp per pass, returned by ruk_loop_time_ms, so everything run in a pass sees
		// the same time without a clock call.
		l->pass_ms.store(now_us() / 1000u, std::memory_order_relaxed);
		drain_inbox(l);
		// Run what was ready at the start of the pass; items queued now wait
		// for the next pass (unless a parking coroutine switches to them).
		l->pass_last = l->rq_tail;
		bool stop = false;
		while (l->pass_last) {
			// Checking after each item stops the loop between items; what is left queued is freed
			// by loop_destroy if it is a call.
			run_item(l, rq_pop(l));
			if (check_term(l)) {
				stop = true;
				break;
			}
		}
		if (stop)
			break;
		timers_expire(l);
		destroy_dead_fds(l);
		if (check_term(l))
			break;

		int timeout = -1;
		// With work queued or a timer due the loop never blocks; with busy_passes_per_poll at 8,
		// descriptors are polled once in 8 such passes, with a zero timeout.
		if (l->rq_head || timers_due(l, now_us())) {
			// Busy: look at the descriptors only every few passes; the
			// inbox and the timers need no system call.
			if (++l->busy_passes % config::busy_passes_per_poll)
				continue;
			timeout = 0;
		} else {
			// Setting sleeping before the last inbox load pairs with evloop_post: either this load
			// sees the posted item and the wait does not block, or the poster sees sleeping and
			// kicks the eventfd.
			l->sleeping.store(1, std::memory_order_seq_cst);
			if (l->inbox.load(std::memory_order_seq_cst) ||
			    l->proc->term.load(std::memory_order_seq_cst) ||
			    (virt_on.load(std::memory_order_relaxed) && virtual_advance(l)))
				timeout = 0;
		}
		timers_sync_fd(l);
		int n = epoll_wait(l->epfd, evs, config::epoll_batch, timeout);
		l->sleeping.store(0, std::memory_order_relaxed);
		for (int i = 0; i < n; i++) {
			u64 d = evs[i].data.u64;
			// The loop's own descriptors carry small tags as user data; anything else is an evfd
			// pointer.
			if (d == EV_EVENTFD || d == EV_TIMERFD)
				read_counter_fd(d == EV_EVENTFD ? l->wakefd : l->tfd);
			else if (d == EV_SIGNALFD)
				dispatch_signals(l->proc, l->sfd);
			else
				dispatch_fd(reinterpret_cast<evfd *>(evs[i].data.ptr), evs[i].events);
		}
	}
	// Handles unregistered in the final pass get their dtor before the thread ends.
	destroy_dead_fds(l);
}

void *loop_thread(void *arg)
{
	evloop *l = static_cast<evloop *>(arg);
	ruk_process_priv *p = l->proc;
	{
		std::lock_guard g(p->mtx);
		// Signals reach a signalfd only while blocked in every thread; reading sigmask under the
		// mutex pairs with ruk_signal_add_handler, which posts the block to loops started before a
		// later handler.
		pthread_sigmask(SIG_BLOCK, &p->sigmask, nullptr);
	}
	ruk_thread_altstack_init();
	t_loop = l;
	loop_run(l);
	t_loop = nullptr;
	return nullptr;
}

void close_fd(int &fd)
{
	// Leaves -1 behind, so calling it twice on the same field closes once.
	if (fd >= 0)
		close(fd);
	fd = -1;
}

int epoll_add(int epfd, int fd, u32 events, u64 data)
{
	epoll_event ev{};
	ev.events = events;
	ev.data.u64 = data;
	// Returns 0 or a negative errno.
	return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) ? -errno : 0;
}

evloop *loop_create(ruk_process_priv *p, u32 index)
{
	evloop *l = new evloop;
	l->proc = p;
	l->index = index;
	co_loop_init(l);
	l->epfd = epoll_create1(EPOLL_CLOEXEC);
	l->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	l->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
	bool ok = l->epfd >= 0 && l->wakefd >= 0 && l->tfd >= 0 &&
		  !epoll_add(l->epfd, l->wakefd, EPOLLIN, EV_EVENTFD) &&
		  !epoll_add(l->epfd, l->tfd, EPOLLIN, EV_TIMERFD);
	// Only loop 0 gets a signalfd, starting with an empty mask that ruk_signal_add_handler widens,
	// so all signal handlers run on loop 0.
	if (ok && index == 0) {
		sigset_t none;
		sigemptyset(&none);
		l->sfd = signalfd(-1, &none, SFD_NONBLOCK | SFD_CLOEXEC);
		ok = l->sfd >= 0 && !epoll_add(l->epfd, l->sfd, EPOLLIN, EV_SIGNALFD);
	}
	if (!ok)
		ruk_log_syserror(0, errno, "event loop %u: descriptors", index);
	return ok ? l : (close_fd(l->epfd), close_fd(l->wakefd), close_fd(l->tfd),
			 close_fd(l->sfd), delete l, nullptr);
}

void free_queued_calls(rq_node *n)
{
	while (n) {
		rq_node *next = n->next;
		if (n->kind == RQ_CALL)
			ruk_free(ruk_container_of(n, call_rec, node));
		n = next;
	}
}

void loop_destroy(evloop *l)
{
	// Unrun items may remain when the loop stops; only call records are owned by the queue and
	// freed, other kinds are left alone.
	free_queued_calls(l->inbox.exchange(nullptr));
	free_queued_calls(l->rq_head);
	l->rq_head = l->rq_tail = nullptr;
	co_loop_fini(l);
	timers_fini(l);
	close_fd(l->epfd);
	close_fd(l->wakefd);
	close_fd(l->tfd);
	close_fd(l->sfd);
	delete l;
}

u32 online_cpus()
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	// sysconf returns -1 on failure; at least one CPU is assumed.
	return n > 0 ? (u32)n : 1;
}

evloop *job_loop(ruk_job *job)
{
	ruk_process_priv *p = job->process->priv;
	// A fixed home wins; otherwise the caller's own loop, else round-robin, so with 4 loops the
	// counter picks 0, 1, 2, 3, 0 and so on.
	if (job->home >= 0)
		return p->loops[job->home];
	if (evloop *l = own_loop(p))
		return l;
	return p->loops[p->rr.fetch_add(1, std::memory_order_relaxed) % p->nr_loops];
}

void post_call(ruk_process *p, call_rec *c)
{
	c->node.kind = RQ_CALL;
	// Calls made on one of this process's loops run there; calls from any other thread go to loop
	// 0.
	evloop *l = own_loop(p->priv);
	evloop_post(l ? l : p->priv->loops[0], &c->node);
}

} // namespace

__attribute__((noinline)) evloop *cur_loop() noexcept
{
	return t_loop;
}

__attribute__((noinline)) ruk_co *cur_co() noexcept
{
	return t_loop ? t_loop->current : t_off_co;
}

void set_off_loop_co(ruk_co *co) noexcept
{
	t_off_co = co;
}

evloop *own_loop(ruk_process_priv *p) noexcept
{
	evloop *l = cur_loop();
	// A loop of another process counts as not owned.
	return l && l->proc == p ? l : nullptr;
}

bool loops_gone(const ruk_process_priv *p) noexcept
{
	// True for a process never started or already joined.
	return !p->started.load() || p->joined;
}

u64 real_now_us() noexcept
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// 2 s and 500000 ns give 2000500 us.
	return (u64)ts.tv_sec * 1000000u + (u64)ts.tv_nsec / 1000u;
}

u64 now_us() noexcept
{
	if (virt_on.load(std::memory_order_relaxed))
		return virt_now_us.load(std::memory_order_relaxed);
	return real_now_us();
}

// Counted only in virtual time, the one mode that reads the count (the mode
// cannot change while a process runs), so real time pays nothing for it.
void offloop_add(ruk_process_priv *p, s64 n) noexcept
{
	if (virt_on.load(std::memory_order_relaxed))
		p->offloop.fetch_add(n, std::memory_order_seq_cst);
}

void offloop_done(ruk_process_priv *p, s64 n) noexcept
{
	// fetch_sub returns the old count, so equality means it just reached 0: with 3 outstanding,
	// offloop_done(p, 3) kicks every loop so a sleeping one retries virtual_advance.
	if (virt_on.load(std::memory_order_relaxed) &&
	    p->offloop.fetch_sub(n, std::memory_order_seq_cst) == n)
		for (u32 i = 0; i < p->nr_loops; i++)
			evloop_kick(p->loops[i]);
}

void evloop_kick(evloop *l) noexcept
{
	// Each write adds to the eventfd counter and makes it readable; the result is ignored.
	u64 one = 1;
	(void)!write(l->wakefd, &one, sizeof(one));
}

void evloop_post(evloop *l, rq_node *n) noexcept
{
	// On the target loop itself the item goes straight onto the run queue without atomics.
	if (cur_loop() == l) {
		rq_push(l, n);
		return;
	}
	rq_node *h = l->inbox.load(std::memory_order_relaxed);
	do
		n->next = h;
	// Lock-free push onto the inbox stack; a failed weak CAS reloads h and relinks.
	while (!l->inbox.compare_exchange_weak(h, n, std::memory_order_seq_cst,
					       std::memory_order_relaxed));
	// The loop sets `sleeping` before it looks at the inbox a last time, so
	// either it sees this item or we see it asleep.
	if (l->sleeping.load(std::memory_order_seq_cst) &&
	    l->sleeping.exchange(0, std::memory_order_seq_cst))
		evloop_kick(l);
}

void call_on_loop(ruk_process_priv *p, u32 index, void (*fn)(void *), void *arg)
{
	auto *c = static_cast<call_rec *>(ruk_zmalloc_nofail(sizeof(call_rec)));
	c->node.kind = RQ_CALL;
	c->fn1 = fn;
	c->a = arg;
	// index must be below nr_loops; ruk_call_on_loop asserts this for outside callers.
	evloop_post(p->loops[index], &c->node);
}

// Null gives 1; "8" gives 8; "0" gives the CPU count clamped to the auto bounds; "", "-1" or "12x"
// give 1 with bad set; values above max_evloops give max_evloops with bad set.
u32 parse_nr_evloops(const char *s, u32 cpus, bool *bad)
{
	*bad = false;
	if (!s)
		return 1;
	u64 v = 0;
	const char *c = s;
	for (; *c >= '0' && *c <= '9'; c++)
		v = std::min<u64>(v * 10 + (u64)(*c - '0'), 1000); // saturates
	if (c == s || *c) {
		*bad = true;
		return 1;
	}
	if (v == 0)
		return std::max(config::auto_min_evloops, std::min(cpus, config::auto_max_evloops));
	if (v > config::max_evloops) {
		*bad = true;
		return config::max_evloops;
	}
	return (u32)v;
}

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_process_init_(ruk_process *p, const char *site_tag)
{
	co_install_fatal_hook();
	auto *pp = new ruk_process_priv;
	pp->pub = p;
	pp->tag = site_tag;
	const char *env = getenv("RUK_NR_EVLOOPS");
	bool bad;
	pp->nr_loops = parse_nr_evloops(env, online_cpus(), &bad);
	if (bad)
		ruk_log(1, "RUK_NR_EVLOOPS=\"%s\" is not valid (0 or 1..%u); using %u event loop%s",
			env, config::max_evloops, pp->nr_loops, pp->nr_loops > 1 ? "s" : "");
	sigemptyset(&pp->sigmask);
	pp->stacks = stack_pool_create();
	p->exit_status = 0;
	p->priv = pp;
	// If a loop cannot be created, ruk_process_fini undoes the setup; started is still false, so
	// it does not wait.
	for (u32 i = 0; i < pp->nr_loops; i++) {
		pp->loops[i] = loop_create(pp, i);
		if (!pp->loops[i]) {
			ruk_process_fini(p);
			return -1;
		}
	}
	return 0;
}

ruk_process *ruk_process_alloc_(const char *site_tag)
{
	auto *p = static_cast<ruk_process *>(ruk_zmalloc_nofail(sizeof(ruk_process)));
	// A failed init has already released priv, so only the struct is freed here.
	if (ruk_process_init_(p, site_tag)) {
		ruk_free(p);
		return nullptr;
	}
	return p;
}

void ruk_process_free(ruk_process *p)
{
	if (!p)
		return;
	ruk_process_fini(p);
	ruk_free(p);
}

int ruk_process_start(ruk_process *p, const char *thread_name)
{
	ruk_process_priv *pp = p->priv;
	if (virt_on.load() && pp->nr_loops != 1) {
		ruk_log(0, "process %s: virtual time needs exactly one event loop, not %u",
			thread_name, pp->nr_loops);
		return -1;
	}
	// The exchange makes every start after the first fail.
	if (pp->started.exchange(true))
		return -1;
	g_running.fetch_add(1);
	char name[16];
	files_process_start(pp); // before any loop runs a job that may use it
	for (u32 i = 0; i < pp->nr_loops; i++) {
		evloop *l = pp->loops[i];
		if (pthread_create(&l->thread, nullptr, loop_thread, l)) {
			ruk_log_syserror(0, errno, "event loop %u: thread", i);
			// Loops already running are stopped and joined; started stays true, so
			// ruk_process_wait marks the process joined and counts it out of g_running.
			ruk_process_terminate(p);
			ruk_process_wait(p);
			return -1;
		}
		l->have_thread = true;
		if (i == 0) {
			snprintf(name, sizeof(name), "%s", thread_name);
		} else {
			char idx[12];
			int n = snprintf(idx, sizeof(idx), "%u", i);
			// Linux thread names hold 15 characters plus the terminator, so the base is cut to
			// keep the index: "worker" on loop 12 gives "worker12", and a 20-character base on
			// loop 3 keeps 14 characters before "3".
			snprintf(name, sizeof(name), "%.*s%s", 15 - n, thread_name, idx);
		}
		pthread_setname_np(l->thread, name);
	}
	note_process_started(p);
	return 0;
}

void ruk_clock_set_virtual(u64 start_us)
{
	// The mode cannot change while any process runs, which offloop_add relies on.
	RUK_BUG_ON(g_running.load() != 0);
	virt_now_us.store(start_us);
	virt_on.store(true);
}

void ruk_clock_set_real(void)
{
	RUK_BUG_ON(g_running.load() != 0);
	virt_on.store(false);
}

bool ruk_clock_is_virtual(void)
{
	return virt_on.load();
}

void ruk_process_terminate(ruk_process *p)
{
	ruk_process_priv *pp = p->priv;
	int exp = 0;
	// Only the first call moves term from 0 to 1; later calls return at once.
	if (!pp->term.compare_exchange_strong(exp, 1, std::memory_order_seq_cst))
		return;
	// Only async-signal-safe calls from here.
	evloop_kick(pp->loops[0]);
}

int ruk_process_wait(ruk_process *p)
{
	ruk_process_priv *pp = p->priv;
	// Repeated waits join nothing; joined is set only for a started process, so waiting on an idle
	// one just returns the status.
	if (!pp->joined) {
		for (u32 i = 0; i < pp->nr_loops; i++) {
			evloop *l = pp->loops[i];
			if (l && l->have_thread) {
				pthread_join(l->thread, nullptr);
				l->have_thread = false;
			}
		}
		pp->joined = pp->started.load();
		if (pp->joined)
			g_running.fetch_sub(1);
	}
	return p->exit_status;
}

void ruk_process_fini(ruk_process *p)
{
	ruk_process_priv *pp = p->priv;
	if (!pp)
		return;
	// A running process is terminated and joined before anything it uses is torn down.
	if (pp->started.load() && !pp->joined) {
		ruk_process_terminate(p);
		ruk_process_wait(p);
	}
	note_process_gone(p);
	files_process_fini(pp);
	// Entries are null for loops never created.
	for (u32 i = 0; i < pp->nr_loops; i++)
		if (pp->loops[i])
			loop_destroy(pp->loops[i]);
	stack_pool_destroy(pp->stacks);
	delete pp;
	p->priv = nullptr;
}

void ruk_add_termination_job(ruk_process *p, ruk_job *job)
{
	// Appended under the mutex; loop 0 runs the list once, at termination.
	std::lock_guard g(p->priv->mtx);
	p->priv->term_jobs.push_back(job);
}

void ruk_call_in_job(ruk_process *p, void (*fn)(void *), void *arg)
{
	auto *c = static_cast<call_rec *>(ruk_zmalloc_nofail(sizeof(call_rec)));
	c->fn1 = fn;
	c->a = arg;
	post_call(p, c);
}

void ruk_call_in_job2(ruk_process *p, void (*fn)(void *, void *), void *a, void *b)
{
	auto *c = static_cast<call_rec *>(ruk_zmalloc_nofail(sizeof(call_rec)));
	c->fn2 = fn;
	c->a = a;
	c->b = b;
	post_call(p, c);
}

void ruk_call_on_loop(ruk_process *p, u32 loop_index, void (*fn)(void *), void *arg)
{
	RUK_ASSERT(loop_index < p->priv->nr_loops);
	call_on_loop(p->priv, loop_index, fn, arg);
}

enum ruk_process_phase ruk_process_phase(const ruk_process *p)
{
	if (!p->priv->started.load())
		return RUK_PROCESS_IDLE;
	return p->priv->joined ? RUK_PROCESS_ENDED : RUK_PROCESS_RUNNING;
}

u32 ruk_process_nr_evloops(const ruk_process *p)
{
	return p->priv->nr_loops;
}

int ruk_evloop_index(void)
{
	evloop *l = cur_loop();
	return l ? (int)l->index : -1;
}

ruk_process *ruk_process_current(void)
{
	evloop *l = cur_loop();
	return l ? l->proc->pub : nullptr;
}

bool ruk_in_coroutine(void)
{
	return cur_co() != nullptr;
}

void ruk_thread_setname(const char *name)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%s", name);
	pthread_setname_np(pthread_self(), buf);
}

void ruk_job_init(ruk_process *p, ruk_job *job, void (*fn)(void *), void *arg)
{
	job->link.next = nullptr;
	job->link.kind = RQ_JOB;
	job->fn = fn;
	job->arg = arg;
	job->process = p;
	evloop *l = own_loop(p->priv);
	// A job made on a loop is homed there; made elsewhere it has no fixed home (-1) when there are
	// several loops, and loop 0 when there is only one.
	job->home = l ? (s32)l->index : p->priv->nr_loops > 1 ? -1 : 0;
	job->state = JOB_IDLE;
}

void ruk_job_wakeup(ruk_job *job)
{
	u32 s = __atomic_load_n(&job->state, __ATOMIC_SEQ_CST);
	for (;;) {
		// IDLE becomes QUEUED, RUNNING becomes AGAIN, QUEUED and AGAIN stay as they are.
		u32 next = s == JOB_IDLE ? JOB_QUEUED : s == JOB_RUNNING ? JOB_AGAIN : s;
		// Even a merged wake-up is a read-modify-write, so that the run it
		// merges into sees what the waker wrote before.
		if (__atomic_compare_exchange_n(&job->state, &s, next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST))
			break;
	}
	// Only the wake-up that found IDLE posts, so a job sits on at most one queue.
	if (s == JOB_IDLE)
		evloop_post(job_loop(job), &job->link);
}

void ruk_signal_block(const sigset_t *set)
{
	pthread_sigmask(SIG_BLOCK, set, nullptr);
}

int ruk_signal_add_handler(ruk_process *p, const sigset_t *set, void (*fn)(int, void *),
			   void *arg)
{
	ruk_process_priv *pp = p->priv;
	{
		std::lock_guard g(pp->mtx);
		pp->sigs.push_back({*set, fn, arg});
		sigorset(&pp->sigmask, &pp->sigmask, set);
		// signalfd on an existing descriptor replaces its mask with the whole accumulated set.
		if (signalfd(pp->loops[0]->sfd, &pp->sigmask, 0) < 0)
			return -errno;
	}
	// Loop threads started earlier block the set too.
	if (pp->started.load()) {
		for (u32 i = 0; i < pp->nr_loops; i++) {
			// Each loop gets its own heap copy of the set, freed by the posted call after blocking
			// it on that loop's thread.
			auto *copy = static_cast<sigset_t *>(ruk_malloc_nofail(sizeof(sigset_t)));
			*copy = *set;
			call_on_loop(pp, i, [](void *s) {
				pthread_sigmask(SIG_BLOCK, static_cast<sigset_t *>(s), nullptr);
				ruk_free(s);
			}, copy);
		}
	}
	return 0;
}

u64 ruk_loop_time_ms(void)
{
	const ruk::evloop *l = ruk::cur_loop();
	// On a loop this is the time taken at the start of the current pass; elsewhere the clock is
	// read now.
	return l ? l->pass_ms.load(std::memory_order_relaxed) : ruk::now_us() / 1000u;
}

} // extern "C"

namespace ruk {

int evfd_register(ruk_process_priv *p, evfd *h, int fd, bool edge, void (*on_read)(evfd *, void *),
		  void (*on_write)(evfd *, void *), void *arg)
{
	evloop *l = own_loop(p);
	h->fd = fd;
	// The handle belongs to the caller's loop, or loop 0 when registered off-loop; its events are
	// dispatched on that loop.
	h->loop = l ? l : p->loops[0];
	h->on_read = on_read;
	h->on_write = on_write;
	h->arg = arg;
	h->edge = edge;
	h->dead = false;
	h->ready = 0;
	epoll_event ev{};
	// Edge-triggered handles always watch both directions and peer hang-up; level-triggered ones
	// only the directions with callbacks, so on_write alone gives EPOLLOUT and neither gives
	// EPOLLIN.
	ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | (edge ? EPOLLET : 0u);
	if (!edge) {
		ev.events = (on_read ? EPOLLIN : 0u) | (on_write ? EPOLLOUT : 0u);
		if (!ev.events)
			ev.events = EPOLLIN;
	}
	ev.data.ptr = h;
	if (epoll_ctl(h->loop->epfd, EPOLL_CTL_ADD, fd, &ev))
		return -errno;
	h->interest = ev.events;
	return 0;
}

int evfd_set_events(evfd *h, u32 events)
{
	RUK_ASSERT(!h->edge);
	if (events == h->interest)
		return 0;
	epoll_event ev{};
	ev.events = events;
	ev.data.ptr = h;
	// An empty interest means the descriptor is not in epoll: EPOLLIN to 0 deletes it, and a later
	// EPOLLOUT adds it back.
	int op = !h->interest ? EPOLL_CTL_ADD : events ? EPOLL_CTL_MOD : EPOLL_CTL_DEL;
	if (epoll_ctl(h->loop->epfd, op, h->fd, &ev))
		return -errno;
	h->interest = events;
	return 0;
}

void evfd_unregister(evfd *h, void (*dtor)(evfd *, void *))
{
	evloop *l = h->loop;
	// The waiters and the dead list belong to the loop and have no lock, so only the handle's own
	// loop may unregister it.
	RUK_ASSERT(cur_loop() == l);
	if (h->interest)
		epoll_ctl(l->epfd, EPOLL_CTL_DEL, h->fd, nullptr);
	h->interest = 0;
	h->dead = true;
	h->dtor = dtor;
	for (ruk_co **w : {&h->rd_waiter, &h->wr_waiter})
		if (ruk_co *co = *w) {
			*w = nullptr;
			ruk_co_wakeup(co);
		}
	// Destruction is deferred: destroy_dead_fds calls dtor after the current batch of events has
	// been dispatched.
	h->dead_next = l->dead_fds;
	l->dead_fds = h;
}

} // namespace ruk
