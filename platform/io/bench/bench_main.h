// The main of a benchmark that times its pairs inside a coroutine of a
// one-loop runtime process.
#pragma once

#include "ruk/ruk_io.h"
#include "ruk_bench.h"

namespace ruk::bench {

// Parses the options, runs body() in a coroutine of p, then ends and
// releases the process. The exit status: 0, or 2 on bad options.
inline int main_in_coroutine(int argc, char **argv, ruk_process *p, void (*body)())
{
	if (parse_args(argc, argv))
		return 2;
	__ruk_log_level = 1;
	if (ruk_process_init(p))
		ruk_fatal("can't init ruk process");
	struct run {
		ruk_process *p;
		void (*body)();
	} r{p, body};
	ruk_job job;
	ruk_job_init(p, &job, [](void *a) {
		ruk_co_create(nullptr, [](void *a) {
			auto *r = static_cast<run *>(a);
			r->body();
			ruk_process_terminate(r->p);
		}, a);
	}, &r);
	ruk_job_wakeup(&job);
	if (ruk_process_start(p, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	int rc = ruk_process_wait(p);
	ruk_process_fini(p);
	return rc;
}

} // namespace ruk::bench
