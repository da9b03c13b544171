// One large object on memory disks under half a million random reads, writes
// and zeroings at any byte offset, length and buffer alignment, with every
// configuration (append-only disk, cache disk, key) drawn at random; see
// fs_stress.h. No arguments; a successful run prints nothing and exits 0, a
// failure is a fatal stop naming the failing call. Only errors (level 0) are
// logged; RUK_LOG_LEVEL raises the level for debugging.
#include <ruk/log.h>
#include <ruk/random.h>
#include <ruk/ruk_io.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "fs_stress.h"

namespace {

ruk_rand_state rs;

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_set_log_level(0);
	ruk_srandomdev(&rs);
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_process proc;
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop"))
		return 1;
	ruk_move_to_coroutine(&proc);
	fs_stress::run_test(&rs);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	return 0;
}
