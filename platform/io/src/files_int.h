// Internals shared by the file-job pools, synchronous I/O and coroutine files.
#pragma once

#include <utility>

#include "co_impl.h"
#include "evloop.h"
#include "ruk/co_file.h"
#include "ruk/filejob.h"
#include "ruk/types.h"

namespace ruk {

// A pool of `threads` workers named `name`; NULL (errno set) on failure.
ruk_file_job_pool *pool_create(ruk_process_priv *p, const char *name, u32 threads);
// Drains the queue, joins the workers and frees the pool. With
// abandon_coroutines, migrated coroutines still queued are dropped (the
// process is being released).
void pool_destroy(ruk_file_job_pool *pool, bool abandon_coroutines);

// The process of the calling loop thread or coroutine (also on a worker),
// else the most recently started one.
ruk_process_priv *current_process();
// Its file-job pool.
ruk_file_job_pool *current_pool();

// True when the caller is a coroutine that may wait (on its loop).
inline bool can_wait()
{
	ruk_co *co = cur_co();
	return co && !co->migrated;
}

// Takes a job submitted to the pool's shared queue off it, if no worker has
// started it; true when it will never run.
bool pool_unqueue(ruk_file_job_pool *pool, ruk_file_job *job);

// Runs fn(arg) on `pool` and waits for it from a coroutine; see
// ruk_co_filejob_cancelable for the cancelable form.
int pool_wait_job(ruk_file_job_pool *pool, int (*fn)(void *), void *arg, bool cancelable);

// Runs f() off the loop and returns its result: on the process's pool from a
// coroutine that may wait, inline elsewhere (plain threads, workers, jobs).
template <class F>
auto pool_call(F &&f) -> decltype(f())
{
	using R = decltype(f());
	if (!can_wait())
		return f();
	struct box {
		F *f;
		R r;
	} b{&f, R{}};
	pool_wait_job(current_pool(), [](void *a) {
		auto *bx = static_cast<box *>(a);
		bx->r = (*bx->f)();
		return 0;
	}, &b, false);
	return b.r;
}

// Shared asynchronous-I/O context of the process (aio.cpp): made on first use;
// NULL when the kernel has none.
ruk_co_aio_ctx *process_aio_ctx(ruk_process_priv *p);
// Releases a context at process release, when no loop runs any more.
void aio_ctx_destroy_now(ruk_co_aio_ctx *ctx);

} // namespace ruk
