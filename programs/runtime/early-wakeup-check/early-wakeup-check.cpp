// early-wakeup-check: a 2000 ms wait woken after 1000 ms returns 0 with at
// most about 1000 ms left; a loaded machine may run the waker late, so there
// is no close lower bound. SIGUSR2 prints the back-traces of the coroutines.
#include <errno.h>
#include <stdint.h>

#include <ruk/co.h>
#include <ruk/list.h>
#include <ruk/log.h>

#include <ruk/args.h>
#include "prog_common.h"

#define NOINLINE __attribute__((noinline))

namespace {

constexpr int32_t wake_after_ms = 1000;
constexpr int32_t slack_ms = 100;

ruk_list_head wait_queue = RUK_LIST_HEAD_INIT(wait_queue);

} // namespace

NOINLINE void co_wake_me(void *queue)
{
	int32_t ms = wake_after_ms;
	RUK_CHECK(ruk_co_wait_timeout(&ms) == -ETIMEDOUT);
	ruk_co_waitqueue_wakeup_all(static_cast<ruk_list_head *>(queue));
}

NOINLINE void co_test_wait(void *)
{
	ruk_co_create(nullptr, co_wake_me, &wait_queue);
	ruk_log(2, "about to sleep for 2*%i msecs; must be woken up in %i msecs", wake_after_ms,
		wake_after_ms);
	ruk_list_head *link = ruk_co_wait_link();
	ruk_list_add_tail(link, &wait_queue);
	int32_t ms = 2 * wake_after_ms;
	int rc = ruk_co_wait_timeout(&ms);
	ruk_list_del(link);
	ruk_log(2, "woke up, co_wait() returned %i, unslept time is %i", rc, ms);
	RUK_CHECK(rc == 0);
	RUK_CHECK(ms > 0 && ms <= wake_after_ms + slack_ms);
	ruk_log(2, "co finished");
	prog_proc.exit_status = 0;
	ruk_process_terminate(&prog_proc);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_signal_dump_main(RUK_BUILD_VERSION, co_test_wait, false);
}
