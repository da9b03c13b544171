// Moving the running coroutine between its loop and a worker thread of a
// file-job pool. Writers and readers build and check pages on a worker when
// given a pool, and come back to the loop for every wait and cache call.
#pragma once

#include "ruk/filejob.h"
#include "ruk/process.h"

namespace lsm {

// True when the coroutine runs on a worker thread instead of its loop.
inline bool on_worker() { return ruk_evloop_index() < 0; }

// Back to the loop; true when the coroutine was on a worker.
inline bool leave_worker()
{
	if (!on_worker())
		return false;
	ruk_co_migrate_from_thread();
	return true;
}

inline void enter_worker(ruk_file_job_pool *pool)
{
	if (pool && !on_worker())
		ruk_co_migrate_to_thread(pool);
}

// Holds the coroutine on its loop for a scope and returns it to the worker
// pool it came from.
class on_loop_scope {
public:
	explicit on_loop_scope(ruk_file_job_pool *pool) : pool_(pool), was_(leave_worker()) {}
	~on_loop_scope()
	{
		if (was_)
			enter_worker(pool_);
	}
	on_loop_scope(const on_loop_scope &) = delete;
	on_loop_scope &operator=(const on_loop_scope &) = delete;

private:
	ruk_file_job_pool *pool_;
	bool was_;
};

} // namespace lsm
