// foreign-thread-start-check: a process initialised on the main thread is
// started from a pthread that then ends; a job posted before the start
// terminates it, and the main thread waits for it.
#include <pthread.h>

#include <ruk/log.h>
#include <ruk/process.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

void worker(void *)
{
	ruk_process_terminate(&prog_proc);
}

void *starter(void *)
{
	prog_start_loop();
	return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_init(RUK_BUILD_VERSION);
	prog_post_job(worker, nullptr);
	pthread_t t;
	RUK_CHECK(pthread_create(&t, nullptr, starter, nullptr) == 0);
	pthread_join(t, nullptr);
	return ruk_process_wait(&prog_proc);
}
