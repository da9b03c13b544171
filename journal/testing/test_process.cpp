#include "test_process.h"

#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/process.h"

namespace ruk_test {

void in_process(const std::function<void(ruk_process *)> &fn)
{
	ruk_process p{};
	if (ruk_process_init(&p) != 0)
		ruk_fatal("in_process: can't initialise the process");
	struct ctx {
		const std::function<void(ruk_process *)> *fn;
		ruk_process *p;
	} c{&fn, &p};
	ruk_job job;
	ruk_job_init(
		&p, &job,
		[](void *a) {
			ruk_co_create(
				nullptr,
				[](void *a) {
					auto *c = static_cast<ctx *>(a);
					(*c->fn)(c->p);
					ruk_process_terminate(c->p);
				},
				a);
		},
		&c);
	ruk_job_wakeup(&job);
	if (ruk_process_start(&p, "eventloop") != 0)
		ruk_fatal("in_process: can't start the event loop");
	ruk_process_wait(&p);
	ruk_process_fini(&p);
}

void off_co(ruk_process *p, const std::function<void()> &fn)
{
	if (!ruk_in_coroutine()) {
		fn();
		return;
	}
	struct ctx {
		const std::function<void()> *fn;
		ruk_co_event ev;
	} c{&fn, RUK_CO_EVENT_INIT};
	// A one-shot call: the loop touches a job after its function returns,
	// so a job on this stack could be gone by then if p runs elsewhere.
	ruk_call_in_job(
		p,
		[](void *a) {
			auto *c = static_cast<ctx *>(a);
			(*c->fn)();
			ruk_co_event_signal(&c->ev);
		},
		&c);
	ruk_co_event_wait(&c.ev);
}

} // namespace ruk_test
