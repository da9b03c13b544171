// Coroutine costs side by side, each against a raw Boost.Context fiber
// round trip (two switches), all timed inside one coroutine of a one-loop
// process:
//  - ruk_co_schedule ping-pong between two coroutines (two switches);
//  - a ruk_co_wakeup / ruk_co_wait round trip between two coroutines;
//  - an uncontended ruk_co_mutex lock/unlock pair;
//  - a co-mutex handed back and forth between two coroutines (two hand-offs
//    and two switches per round).
// A ratio far above ~10 points at an allocation, a lock or a system call on
// the path.
#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>

#include <cstdlib>

#include "bench_main.h"

namespace bctx = boost::context;

namespace {

ruk_process proc;
bool done, yield_done;
ruk_co *bench_co, *waker;
ruk_co_mutex mtx = RUK_CO_MUTEX_INIT(mtx);

// The raw reference: a fiber that switches straight back when resumed.
struct raw_pingpong {
	bctx::fiber f;
	raw_pingpong()
		: f(std::allocator_arg, bctx::fixedsize_stack(64 * 1024), [](bctx::fiber &&back) {
			  while (!done)
				  back = std::move(back).resume();
			  return std::move(back);
		  })
	{
	}
	void operator()() { f = std::move(f).resume(); }
};

void yielder_co(void *)
{
	while (!yield_done)
		ruk_co_schedule();
}

void waker_co(void *)
{
	for (;;) {
		ruk_co_wait();
		if (done)
			return;
		ruk_co_wakeup(bench_co);
	}
}

// Takes the mutex whenever it is handed over and hands it straight back.
void handoff_partner_co(void *)
{
	while (!done) {
		ruk_co_mutex_lock(&mtx);
		ruk_co_mutex_unlock(&mtx);
	}
}

void bench_body()
{
	bench_co = ruk_co_current();
	raw_pingpong raw;
	ruk_co_create(nullptr, yielder_co, nullptr);
	waker = ruk_co_create(nullptr, waker_co, nullptr);
	ruk_co_schedule(); // let the helpers start and the waker park

	ruk::bench::compare("co_schedule ping-pong vs raw fiber round trip", 100000,
			    [] { ruk_co_schedule(); }, [&] { raw(); });
	yield_done = true; // the other pairs run without a third coroutine
	ruk_co_schedule();
	ruk::bench::compare("co wakeup/wait round trip vs raw fiber round trip", 100000,
			    [] {
				    ruk_co_wakeup(waker);
				    ruk_co_wait();
			    },
			    [&] { raw(); });
	ruk::bench::compare("co_mutex lock/unlock uncontended vs raw fiber round trip", 1000000,
			    [] {
				    ruk_co_mutex_lock(&mtx);
				    ruk_co_mutex_unlock(&mtx);
			    },
			    [&] { raw(); });

	// The partner queues on the held mutex; each unlock hands it over and
	// the lock right after waits until the partner hands it back.
	ruk_co_mutex_lock(&mtx);
	ruk_co_create(nullptr, handoff_partner_co, nullptr);
	ruk_co_schedule();
	ruk::bench::compare("co_mutex hand-off round trip vs raw fiber round trip", 100000,
			    [] {
				    ruk_co_mutex_unlock(&mtx);
				    ruk_co_mutex_lock(&mtx);
			    },
			    [&] { raw(); });

	done = true;
	raw();
	ruk_co_mutex_unlock(&mtx);
	ruk_co_wakeup(waker);
	ruk_co_schedule();
}

} // namespace

int main(int argc, char **argv)
{
	return ruk::bench::main_in_coroutine(argc, argv, &proc, bench_body);
}
