// The coroutine resolver: getaddrinfo as a job of the process's file-job
// pool, with a wait that the context can end even while the lookup runs.
//
// A lookup is a request with two references, the waiter's and the job's.
// The job stores its result under the request's lock and wakes the waiter if
// one still waits; a waiter that gives up (deadline, cancellation) clears
// its pointer under that lock, so a later result is freed by the job itself.
// A request still queued when its waiter gives up is taken off the queue and
// never runs.
#include <cerrno>
#include <cstring>

#include "co_int.h"
#include "files_int.h"
#include "net_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"
#include "spin.h"

namespace ruk {

resolver_fns g_resolver = {::getaddrinfo, ::freeaddrinfo};

namespace {

struct resolve_req {
	ruk_file_job job;
	std::atomic<int> refs;
	spinlock lock; // guards co, done, rc, sys_errno and res
	ruk_co *co;    // the waiter; NULL once it gave up
	bool done;
	int rc, sys_errno;
	struct addrinfo *res;
	const char *name, *service; // copies, in the same allocation
	struct addrinfo hints;
	bool have_hints;
};

ruk_alloc_site g_req_site;

// Copies s after the request; NULL stays NULL.
const char *stash(char *&at, const char *s)
{
	if (!s)
		return nullptr;
	size_t n = strlen(s) + 1;
	memcpy(at, s, n);
	const char *copy = at;
	at += n;
	return copy;
}

resolve_req *req_new(const char *name, const char *service, const struct addrinfo *hints)
{
	size_t extra = (name ? strlen(name) + 1 : 0) + (service ? strlen(service) + 1 : 0);
	auto *r = static_cast<resolve_req *>(
		__ruk_zmalloc(&g_req_site, resolve_req_tag, 0, sizeof(resolve_req) + extra));
	if (!r)
		return nullptr;
	new (&r->refs) std::atomic<int>(2);
	new (&r->lock) spinlock();
	char *at = reinterpret_cast<char *>(r + 1);
	r->name = stash(at, name);
	r->service = stash(at, service);
	if (hints) {
		// Only the fields getaddrinfo reads in hints.
		r->hints.ai_flags = hints->ai_flags;
		r->hints.ai_family = hints->ai_family;
		r->hints.ai_socktype = hints->ai_socktype;
		r->hints.ai_protocol = hints->ai_protocol;
		r->have_hints = true;
	}
	return r;
}

void req_put(resolve_req *r)
{
	if (r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
		ruk_free(r);
}

void req_run(void *arg)
{
	auto *r = static_cast<resolve_req *>(arg);
	struct addrinfo *res = nullptr;
	int rc = g_resolver.getaddrinfo(r->name, r->service, r->have_hints ? &r->hints : nullptr,
					&res);
	int sys_errno = errno;
	bool abandoned;
	{
		spin_guard g(r->lock);
		r->done = true;
		r->rc = rc;
		r->sys_errno = sys_errno;
		r->res = res;
		abandoned = !r->co;
		if (!abandoned)
			ruk_co_wake(r->co);
	}
	if (abandoned && res)
		g_resolver.freeaddrinfo(res);
	req_put(r);
}

// Takes the finished result; r->lock held.
int take_result(resolve_req *r, struct addrinfo **res)
{
	if (r->rc)
		return eai_to_err(r->rc, r->sys_errno);
	*res = r->res;
	return 0;
}

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_co_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
		       struct addrinfo **res)
{
	*res = nullptr;
	if (!can_wait()) {
		// Not a coroutine on its loop: a plain blocking lookup.
		int rc = g_resolver.getaddrinfo(name, service, hints, res);
		return rc ? eai_to_err(rc, errno) : 0;
	}
	resolve_req *r = req_new(name, service, hints);
	if (!r)
		return -RUK_ERR_NOMEM;
	ruk_file_job_pool *pool = current_pool();
	ruk_file_job_init(&r->job, req_run, r);
	r->co = ruk_co_prepare_wait("ruk_co_getaddrinfo");
	ruk_file_job_submit(pool, &r->job, nullptr);
	int e = ruk_co_wait_prepared(0, true);
	bool gave_up = false;
	for (;;) {
		r->lock.lock();
		if (r->done) {
			e = take_result(r, res);
			r->lock.unlock();
			break;
		}
		if (e) {
			r->co = nullptr; // the job frees a later result itself
			r->lock.unlock();
			gave_up = true;
			break;
		}
		// A stray wake-up: wait again.
		r->co = ruk_co_prepare_wait("ruk_co_getaddrinfo");
		r->lock.unlock();
		e = ruk_co_wait_prepared(0, true);
	}
	if (gave_up && pool_unqueue(pool, &r->job))
		req_put(r); // the job's reference: it never runs
	req_put(r);
	return e;
}

void ruk_freeaddrinfo(struct addrinfo *res)
{
	if (res)
		g_resolver.freeaddrinfo(res);
}

} // extern "C"
