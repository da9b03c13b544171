// Shared main of the LSM test programs: a runtime process with one event
// loop, the page file, a 16 MiB page cache, the program's run_test, and the
// I/O and allocator statistics at the end. The programs take no arguments
// and refuse any before touching the page file.
#include "lsm_test_frame.h"

#include <ruk/args.h>
#include "ruk/co.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/version.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 2;
	ruk_malloc_debug_enable();
	ruk_check_build_version(RUK_BUILD_VERSION);

	static ruk_process proc;
	if (ruk_process_init(&proc))
		ruk_fatal("can't spawn ruk process");
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("failed to start eventloop");
	ruk_move_to_coroutine(&proc);

	lsm_test_file_open();
	static lsm_cache cache;
	lsm_cache_init(&cache, &lsm_test_ops, LSM_TEST_PAGE, 16777216);
	run_test(&cache);
	lsm_test_file_close();
	lsm_cache_fini(&cache);
	lsm_test_file_unlink();

	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);

	lsm_test_log_io_stats();
	ruk_malloc_dump(0);
	return 0;
}
