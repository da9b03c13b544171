// Coroutine switch costs side by side:
//  (a) a raw Boost.Context fiber ping-pong, per switch;
//  (b) ruk_co_schedule ping-pong between two coroutines, per switch;
//  (c) a ruk_co_wakeup / ruk_co_wait round trip between two coroutines.
// Prints the ratios b/a and c/a: far above ~10 points at an allocation, a
// lock or a system call on the path.
#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>

#include "co_bench_shim.h"
#include "ruk/ruk_io.h"

namespace bctx = boost::context;

namespace {

long n_iter;

double raw_fiber_switch()
{
	long left = n_iter;
	bctx::fiber f(std::allocator_arg, bctx::fixedsize_stack(64 * 1024),
		      [&left](bctx::fiber &&main) {
			      while (left > 0)
				      main = std::move(main).resume();
			      return std::move(main);
		      });
	double t0 = cobench::now_ns();
	while (left-- > 0)
		f = std::move(f).resume();
	double t1 = cobench::now_ns();
	if (f)
		f = std::move(f).resume();
	return (t1 - t0) / (2.0 * (double)n_iter);
}

// Runs body in a coroutine of a fresh one-loop process and returns its
// result.
double in_process(void (*body)(void *), double *out)
{
	ruk_process p;
	if (ruk_process_init(&p))
		abort();
	struct arg {
		void (*body)(void *);
		double *out;
		ruk_process *p;
	} a{body, out, &p};
	ruk_job job;
	ruk_job_init(&p, &job, [](void *x) {
		ruk_co_create(nullptr, [](void *x) {
			auto *a = static_cast<arg *>(x);
			a->body(a->out);
			ruk_process_terminate(a->p);
		}, x);
	}, &a);
	ruk_job_wakeup(&job);
	if (ruk_process_start(&p, "bench"))
		abort();
	ruk_process_wait(&p);
	ruk_process_fini(&p);
	return *out;
}

void schedule_pingpong(void *out)
{
	static bool done;
	done = false;
	ruk_co_create(nullptr, [](void *) {
		while (!done)
			ruk_co_schedule();
	}, nullptr);
	ruk_co_schedule();
	double t0 = cobench::now_ns();
	for (long i = 0; i < n_iter; i++)
		ruk_co_schedule();
	double t1 = cobench::now_ns();
	done = true;
	ruk_co_schedule();
	// Each yield of this coroutine is two switches: to the other one and
	// back, through the scheduler.
	*static_cast<double *>(out) = (t1 - t0) / (2.0 * (double)n_iter);
}

void wake_wait_roundtrip(void *out)
{
	static ruk_co *main_co, *peer;
	static bool done;
	done = false;
	main_co = ruk_co_current();
	peer = ruk_co_create(nullptr, [](void *) {
		for (;;) {
			ruk_co_wait();
			if (done)
				break;
			ruk_co_wakeup(main_co);
		}
	}, nullptr);
	ruk_co_schedule(); // the peer parks
	double t0 = cobench::now_ns();
	for (long i = 0; i < n_iter; i++) {
		ruk_co_wakeup(peer);
		ruk_co_wait();
	}
	double t1 = cobench::now_ns();
	done = true;
	ruk_co_wakeup(peer);
	ruk_co_schedule();
	*static_cast<double *>(out) = (t1 - t0) / (double)n_iter;
}

} // namespace

int main(int argc, char **argv)
{
	cobench::options o = cobench::parse(argc, argv);
	n_iter = o.quick ? 200000 : 10000000;
	__ruk_log_level = 1;
	double a = raw_fiber_switch();
	double b = 0, c = 0;
	in_process(schedule_pingpong, &b);
	in_process(wake_wait_roundtrip, &c);
	cobench::report("(a) raw fiber switch", a);
	cobench::report("(b) ruk_co_schedule switch", b);
	cobench::report("(c) ruk_co_wakeup/ruk_co_wait round trip", c);
	cobench::ratio("b/a (yield vs raw switch)", b, a);
	cobench::ratio("c/a (wake-wait vs raw switch)", c, a);
	return 0;
}
