// File-job pools: worker threads that run file jobs and migrated coroutines,
// the cancelable coroutine job, and the hops of a coroutine between its loop
// and a worker.
//
// A migrated coroutine is queued through the file job embedded in it (fn
// NULL marks it). Leaving the loop, it parks with its target set; the loop's
// scheduler, once switched away from its stack, queues it on the pool. Going
// back, the worker posts it to its home loop after the switch.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <vector>

#include "co_int.h"
#include "files_int.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "spin.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace ruk {

namespace {

enum : u32 { FJ_IDLE = 0, FJ_QUEUED = 1, FJ_RUNNING = 2 };
enum : u32 { OFF_NONE = 0, OFF_HOME = 1, OFF_NESTED = 2 };

#if defined(__SANITIZE_ADDRESS__)
inline void asan_start(void **fake, const void *bottom, size_t size)
{
	__sanitizer_start_switch_fiber(fake, bottom, size);
}
inline void asan_finish(void *fake)
{
	__sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
}
#else
inline void asan_start(void **, const void *, size_t) {}
inline void asan_finish(void *) {}
#endif

} // namespace

struct fj_worker {
	ruk_file_job_pool *pool = nullptr;
	pthread_t thread{};
	ruk_list_head priv;	     // private queue: hash migrations, nested returns
	std::atomic<u32> npriv{0};
	std::atomic<u32> wake{0}; // futex word of a sleeping worker
	ruk_list_head idle_link;
	bool idle = false;    // on pool->idle (pool lock)
	bool leaving = false; // pool lock
	std::atomic<bool> ended{false};
	fctx_t sched = nullptr; // the worker's own execution while a coroutine runs
	const void *stk_bottom = nullptr;
	size_t stk_size = 0;
	void *asan_fake = nullptr;
	[[no_unique_address]] tsan_fiber tsan; // the worker thread's own
};

} // namespace ruk

struct ruk_file_job_pool {
	ruk_process_priv *proc = nullptr;
	char name[16] = {};
	ruk::spinlock lock;
	ruk_list_head q;
	std::atomic<u32> nq{0};
	std::atomic<u32> spinning{0};
	std::vector<ruk::fj_worker *> workers; // the current set, for hashing
	std::vector<ruk::fj_worker *> gone;    // left the set, joined later
	ruk_list_head idle;
	bool stopping = false;
	bool abandon_cos = false;
	std::mutex resize; // set_threads and destroy
};

namespace ruk {

namespace {

thread_local fj_worker *t_worker = nullptr;

__attribute__((noinline)) fj_worker *cur_worker() noexcept
{
	asm volatile("" ::: "memory");
	return t_worker;
}

// ------------------------------------------------------------------ queues

ruk_file_job *pop(ruk_list_head *q)
{
	ruk_list_head *n = ruk_list_first(q);
	if (!n)
		return nullptr;
	ruk_list_del(n);
	return ruk_container_of(n, ruk_file_job, link);
}

// Wakes one sleeping worker. Pool lock held; returns it for futex_wake
// after the unlock (NULL: none).
fj_worker *take_idle(ruk_file_job_pool *pool)
{
	ruk_list_head *n = ruk_list_first(&pool->idle);
	if (!n)
		return nullptr;
	ruk_list_del(n);
	fj_worker *w = ruk_container_of(n, fj_worker, idle_link);
	w->idle = false;
	w->wake.store(1, std::memory_order_release);
	return w;
}

void wake_worker(fj_worker *w)
{
	if (w)
		futex_wake_all(&w->wake);
}

// Queues j on the pool (w NULL) or on worker w. Pool lock held; returns a
// worker to wake.
// A new item (not one moved between queues) counts as off-loop work.
fj_worker *enqueue_locked(ruk_file_job_pool *pool, fj_worker *w, ruk_file_job *j,
			  bool moved = false)
{
	if (pool->proc && !moved)
		offloop_add(pool->proc, 1);
	__atomic_store_n(&j->state, FJ_QUEUED, __ATOMIC_RELAXED);
	if (w) {
		ruk_list_add_tail(&j->link, &w->priv);
		w->npriv.fetch_add(1, std::memory_order_release);
		if (!w->idle)
			return nullptr;
		ruk_list_del(&w->idle_link);
		w->idle = false;
		w->wake.store(1, std::memory_order_release);
		return w;
	}
	ruk_list_add_tail(&j->link, &pool->q);
	u32 queued = pool->nq.fetch_add(1, std::memory_order_seq_cst) + 1;
	// Spinning workers take queued items by themselves.
	if (queued > pool->spinning.load(std::memory_order_seq_cst))
		return take_idle(pool);
	return nullptr;
}

bool in_set(const ruk_file_job_pool *pool, const fj_worker *w)
{
	for (const fj_worker *x : pool->workers)
		if (x == w)
			return true;
	return false;
}

// Next item for w; NULL when it must end.
ruk_file_job *next_item(fj_worker *w)
{
	ruk_file_job_pool *pool = w->pool;
	for (;;) {
		fj_worker *pass = nullptr;
		bool leave = false;
		{
			spin_guard g(pool->lock);
			ruk_file_job *j = nullptr;
			if (!ruk_list_empty(&w->priv)) {
				j = pop(&w->priv);
				w->npriv.fetch_sub(1, std::memory_order_relaxed);
			} else if (w->leaving) {
				// A submitter that counted this worker as spinning woke
				// nobody: pass its item on before leaving.
				pass = ruk_list_empty(&pool->q) ? nullptr : take_idle(pool);
				leave = true;
			} else if ((j = pop(&pool->q))) {
				pool->nq.fetch_sub(1, std::memory_order_relaxed);
			} else if (pool->stopping) {
				return nullptr;
			}
			if (j) {
				__atomic_store_n(&j->state, FJ_RUNNING, __ATOMIC_RELAXED);
				return j;
			}
		}
		if (leave) {
			wake_worker(pass);
			return nullptr;
		}
		// Spin briefly: a hop back and forth costs far less than a futex
		// sleep and wake-up.
		pool->spinning.fetch_add(1, std::memory_order_seq_cst);
		u64 until = real_now_us() + config::worker_spin_us;
		bool found = false;
		while (!found) {
			for (int i = 0; i < 64 && !found; i++) {
				found = pool->nq.load(std::memory_order_relaxed) ||
					w->npriv.load(std::memory_order_relaxed);
				cpu_relax();
			}
			if (!found && real_now_us() >= until)
				break;
		}
		pool->spinning.fetch_sub(1, std::memory_order_seq_cst);
		if (found)
			continue;
		{
			spin_guard g(pool->lock);
			if (!ruk_list_empty(&w->priv) || !ruk_list_empty(&pool->q) || w->leaving ||
			    pool->stopping)
				continue;
			w->wake.store(0, std::memory_order_relaxed);
			w->idle = true;
			ruk_list_add(&w->idle_link, &pool->idle);
		}
		while (!w->wake.load(std::memory_order_acquire))
			futex_wait(&w->wake, 0);
	}
}

// Hands the coroutine's execution back to whoever resumed it: a loop's
// scheduler or a worker.
void store_resumer(fctx_t s)
{
	if (evloop *l = cur_loop())
		took_over(l, s);
	else
		cur_worker()->sched = s;
}

void run_co(fj_worker *w, ruk_co *co)
{
	co->off_worker = w;
	set_off_loop_co(co);
	asan_start(&w->asan_fake, co->stk_lo, (size_t)(co->stk_hi - co->stk_lo));
	w->tsan.take_current();
	co->tsan.switch_to();
	fctx_transfer t = co_jump(co->fctx, nullptr);
	asan_finish(w->asan_fake);
	set_off_loop_co(nullptr);
	co->fctx = t.fctx;
	// Switched away from its stack: now it may run elsewhere.
	u32 req = co->off_req;
	co->off_req = OFF_NONE;
	co->off_nest = req == OFF_NESTED ? w : nullptr;
	co->off_worker = nullptr;
	co->migrated = false;
	co->state.store(CO_READY, std::memory_order_relaxed);
	evloop_post(co->loop, &co->node);
}

void run_item(fj_worker *w, ruk_file_job *j)
{
	if (!j->fn) {
		ruk_co *co = ruk_container_of(j, ruk_co, off_job);
		if (w->pool->abandon_cos)
			return; // the process is being released: never resumed
		run_co(w, co);
		return;
	}
	ruk_job *c = j->completion;
	if (!c)
		__atomic_store_n(&j->state, FJ_IDLE, __ATOMIC_RELEASE); // fn may free it
	j->fn(j->arg);
	if (c) {
		__atomic_store_n(&j->state, FJ_IDLE, __ATOMIC_RELEASE);
		ruk_job_wakeup(c);
	}
}

void *worker_main(void *arg)
{
	auto *w = static_cast<fj_worker *>(arg);
	sigset_t set;
	sigfillset(&set);
	for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
		sigdelset(&set, s);
	pthread_sigmask(SIG_SETMASK, &set, nullptr);
	ruk_thread_altstack_init();
	pthread_attr_t attr;
	if (!pthread_getattr_np(pthread_self(), &attr)) {
		void *addr;
		size_t size;
		pthread_attr_getstack(&attr, &addr, &size);
		w->stk_bottom = addr;
		w->stk_size = size;
		pthread_attr_destroy(&attr);
	}
	t_worker = w;
	while (ruk_file_job *j = next_item(w)) {
		run_item(w, j); // posts its completion, if any
		if (w->pool->proc)
			offloop_done(w->pool->proc, 1);
	}
	t_worker = nullptr;
	w->ended.store(true, std::memory_order_release);
	return nullptr;
}

int start_worker(ruk_file_job_pool *pool, fj_worker **out)
{
	auto *w = new fj_worker;
	w->pool = pool;
	ruk_list_init(&w->priv);
	ruk_list_init(&w->idle_link);
	int e = pthread_create(&w->thread, nullptr, worker_main, w);
	if (e) {
		delete w;
		return -e;
	}
	pthread_setname_np(w->thread, pool->name);
	*out = w;
	return 0;
}

void join_gone(ruk_file_job_pool *pool, bool all)
{
	std::vector<fj_worker *> keep;
	for (fj_worker *w : pool->gone) {
		if (all || w->ended.load(std::memory_order_acquire)) {
			pthread_join(w->thread, nullptr);
			delete w;
		} else {
			keep.push_back(w);
		}
	}
	pool->gone.swap(keep);
}

// ------------------------------------------------------ coroutine hops

// Parks a coroutine that runs on a worker; the worker finishes the hop that
// off_req names.
__attribute__((noinline)) void park_on_worker(ruk_co *co)
{
	fj_worker *w = cur_worker();
	asan_start(&co->asan_fake, w->stk_bottom, w->stk_size);
	w->tsan.switch_to();
	fctx_transfer t = co_jump(w->sched, nullptr);
	asan_finish(co->asan_fake);
	store_resumer(t.fctx);
}

// Scheduler side of a departure from the loop: queue the coroutine.
void queue_departed(ruk_co *co)
{
	auto *pool = static_cast<ruk_file_job_pool *>(co->off_job.arg);
	auto *want = static_cast<fj_worker *>(co->off_worker);
	co->off_worker = nullptr;
	fj_worker *w = nullptr, *wake;
	{
		spin_guard g(pool->lock);
		if (want && in_set(pool, want))
			w = want;
		else if (co->off_target >= 0 && !pool->workers.empty())
			w = pool->workers[(u64)co->off_target % pool->workers.size()];
		wake = enqueue_locked(pool, w, &co->off_job);
	}
	wake_worker(wake);
}

// From a coroutine on its loop: continue on `pool` (a given worker, the
// worker of a hash, or any).
__attribute__((noinline)) void depart(ruk_co *co, ruk_file_job_pool *pool, fj_worker *worker,
				      s64 target)
{
	ruk_file_job_init(&co->off_job, nullptr, pool);
	co->off_worker = worker;
	co->off_target = target;
	co->migrated = true;
	evloop *l = cur_loop();
	l->after_switch = queue_departed;
	l->switched_from = co; // the loop saves our continuation, then queues us
	asan_start(&co->asan_fake, l->main_bottom, l->main_size);
	l->tsan.switch_to();
	fctx_transfer t = co_jump(l->sched, nullptr);
	asan_finish(co->asan_fake);
	store_resumer(t.fctx); // now on a worker
}

void migrate_to(ruk_file_job_pool *pool, s64 target)
{
	ruk_co *co = cur_co();
	if (!co) {
		ruk_log(7, "ruk_co_migrate_to_thread: not in a coroutine");
		return;
	}
	if (co->migrated) {
		ruk_log(7, "ruk_co_migrate_to_thread: coroutine \"%s\" is on a worker already",
			ruk_co_name(co));
		return;
	}
	if (!pool)
		pool = co->loop->proc->fj_pool;
	RUK_ASSERT(pool);
	depart(co, pool, nullptr, target);
}

} // namespace

void offloop_migrate_home(ruk_co *co)
{
	co->off_req = OFF_HOME;
	park_on_worker(co);
}

void offloop_nested_enter(ruk_co *co)
{
	co->off_req = OFF_NESTED;
	park_on_worker(co);
}

void offloop_nested_leave(ruk_co *co)
{
	auto *w = static_cast<fj_worker *>(co->off_nest);
	co->off_nest = nullptr;
	depart(co, w->pool, w, -1);
}

// --------------------------------------------------------------- pools

ruk_file_job_pool *pool_create(ruk_process_priv *p, const char *name, u32 threads)
{
	auto *pool = new ruk_file_job_pool;
	pool->proc = p;
	snprintf(pool->name, sizeof(pool->name), "%s", name); // 15 characters at most
	ruk_list_init(&pool->q);
	ruk_list_init(&pool->idle);
	if (int e = ruk_file_job_set_threads(pool, threads ? threads : 1)) {
		pool_destroy(pool, false);
		errno = -e;
		return nullptr;
	}
	return pool;
}

void pool_destroy(ruk_file_job_pool *pool, bool abandon_coroutines)
{
	if (!pool)
		return;
	{
		// Released before the delete: the mutex lives in the pool.
		std::lock_guard rg(pool->resize);
		std::vector<fj_worker *> wake;
		{
			spin_guard g(pool->lock);
			pool->stopping = true;
			pool->abandon_cos = abandon_coroutines;
			while (fj_worker *w = take_idle(pool))
				wake.push_back(w);
			for (fj_worker *w : pool->workers)
				pool->gone.push_back(w);
			pool->workers.clear();
		}
		for (fj_worker *w : wake)
			wake_worker(w);
		join_gone(pool, true);
	}
	delete pool;
}

ruk_process_priv *current_process()
{
	if (evloop *l = cur_loop())
		return l->proc;
	if (ruk_co *co = cur_co())
		return co->loop->proc;
	ruk_process *p = last_started_process();
	return p ? p->priv : nullptr;
}

ruk_file_job_pool *current_pool()
{
	ruk_process_priv *p = current_process();
	RUK_ASSERT(p && p->fj_pool);
	return p->fj_pool;
}

namespace {

struct waited_job {
	ruk_file_job job;
	int (*fn)(void *);
	void *arg;
	ruk_file_job_pool *pool;
	ruk_co *co;
	int result;
	bool done;
};

void waited_job_run(void *a)
{
	auto *wj = static_cast<waited_job *>(a);
	int r = wj->fn(wj->arg);
	// The waiter reads `done` under the pool lock, so its stack stays until
	// the wake-up is out.
	spin_guard g(wj->pool->lock);
	wj->result = r;
	wj->done = true;
	ruk_co_wake(wj->co);
}

} // namespace

namespace {

// Takes a job that no worker has started off the pool's queue. Pool lock held.
bool unqueue_locked(ruk_file_job_pool *pool, ruk_file_job *job)
{
	if (__atomic_load_n(&job->state, __ATOMIC_RELAXED) != FJ_QUEUED)
		return false;
	ruk_list_del(&job->link);
	pool->nq.fetch_sub(1, std::memory_order_relaxed);
	__atomic_store_n(&job->state, FJ_IDLE, __ATOMIC_RELAXED);
	if (pool->proc)
		offloop_done(pool->proc, 1);
	return true;
}

} // namespace

bool pool_unqueue(ruk_file_job_pool *pool, ruk_file_job *job)
{
	spin_guard g(pool->lock);
	return unqueue_locked(pool, job);
}

int pool_wait_job(ruk_file_job_pool *pool, int (*fn)(void *), void *arg, bool cancelable)
{
	const char *what = cancelable ? "ruk_co_filejob_cancelable" : "file job";
	waited_job wj{};
	ruk_file_job_init(&wj.job, waited_job_run, &wj);
	wj.fn = fn;
	wj.arg = arg;
	wj.pool = pool;
	wj.co = ruk_co_prepare_wait(what);
	ruk_file_job_submit(pool, &wj.job, nullptr);
	int r = ruk_co_wait_prepared(0, cancelable);
	for (;;) {
		{
			spin_guard g(pool->lock);
			if (wj.done)
				return wj.result;
			if (r && unqueue_locked(pool, &wj.job))
				return r;
			ruk_co_prepare_wait(what);
		}
		// Running already: it cannot be stopped, so wait for its result.
		if (r)
			cancelable = false;
		r = ruk_co_wait_prepared(0, cancelable);
	}
}

void files_process_start(ruk_process_priv *p)
{
	if (!p->fj_pool)
		p->fj_pool = pool_create(p, "ruk-filejob", config::file_job_threads);
	if (!p->fj_pool)
		ruk_log_syserror(0, errno, "file-job pool");
}

void files_process_fini(ruk_process_priv *p)
{
	pool_destroy(p->fj_pool, true);
	p->fj_pool = nullptr;
	aio_ctx_destroy_now(p->aio);
	p->aio = nullptr;
}

} // namespace ruk

using namespace ruk;

extern "C" {

ruk_file_job_pool *ruk_process_file_job_pool(ruk_process *p)
{
	return p->priv->fj_pool;
}

int ruk_file_job_set_threads(ruk_file_job_pool *pool, u32 n)
{
	if (!n)
		n = 1;
	std::lock_guard rg(pool->resize);
	int err = 0;
	while (pool->workers.size() < n) {
		fj_worker *w;
		if ((err = start_worker(pool, &w)))
			break;
		spin_guard g(pool->lock);
		pool->workers.push_back(w);
	}
	std::vector<fj_worker *> wake;
	{
		spin_guard g(pool->lock);
		while (pool->workers.size() > n) {
			fj_worker *w = pool->workers.back();
			pool->workers.pop_back();
			w->leaving = true;
			// Its private items lose their affinity and go to the pool.
			while (ruk_file_job *j = pop(&w->priv)) {
				w->npriv.fetch_sub(1, std::memory_order_relaxed);
				if (fj_worker *x = enqueue_locked(pool, nullptr, j, true))
					wake.push_back(x);
			}
			if (w->idle) {
				ruk_list_del(&w->idle_link);
				w->idle = false;
				w->wake.store(1, std::memory_order_release);
				wake.push_back(w);
			}
			pool->gone.push_back(w);
		}
	}
	for (fj_worker *w : wake)
		wake_worker(w);
	join_gone(pool, false);
	return err;
}

u32 ruk_file_job_nr_threads(const ruk_file_job_pool *pool)
{
	auto *p = const_cast<ruk_file_job_pool *>(pool);
	spin_guard g(p->lock);
	return (u32)p->workers.size();
}

int ruk_file_job_conn_start(ruk_process *p, const char *name, ruk_file_job_pool **out)
{
	*out = pool_create(p ? p->priv : nullptr, name, 1);
	return *out ? 0 : -errno;
}

void ruk_file_job_conn_stop(ruk_file_job_pool *pool)
{
	pool_destroy(pool, false);
}

ruk_file_job *ruk_file_job_alloc(void (*fn)(void *), void *arg)
{
	auto *j = static_cast<ruk_file_job *>(ruk_zmalloc_nofail(sizeof(ruk_file_job)));
	ruk_file_job_init(j, fn, arg);
	return j;
}

void ruk_file_job_free(ruk_file_job *job)
{
	ruk_free(job);
}

void ruk_file_job_init(ruk_file_job *job, void (*fn)(void *), void *arg)
{
	job->fn = fn;
	job->arg = arg;
	job->completion = nullptr;
	job->state = FJ_IDLE;
	ruk_list_init(&job->link);
}

void ruk_file_job_submit(ruk_file_job_pool *pool, ruk_file_job *job, ruk_job *completion)
{
	RUK_ASSERT(job->fn);
	job->completion = completion;
	fj_worker *wake;
	{
		spin_guard g(pool->lock);
		RUK_ASSERT(!pool->stopping);
		wake = enqueue_locked(pool, nullptr, job);
	}
	wake_worker(wake);
}

int ruk_co_filejob_cancelable(int (*fn)(void *), void *arg)
{
	return pool_wait_job(current_pool(), fn, arg, true);
}

void ruk_co_migrate_to_thread(ruk_file_job_pool *pool)
{
	migrate_to(pool, -1);
}

void ruk_co_migrate_to_thread_hash(ruk_file_job_pool *pool, u32 hash)
{
	migrate_to(pool, hash);
}

void ruk_co_migrate_from_thread(void)
{
	ruk_co *co = cur_co();
	if (!co || !co->migrated) {
		ruk_log(7, "ruk_co_migrate_from_thread: not on a worker");
		return;
	}
	offloop_migrate_home(co);
}

} // extern "C"
