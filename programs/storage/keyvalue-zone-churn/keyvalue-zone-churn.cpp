// Eight data journals under tens of millions of small updates on a memory
// disk, tracing every zone handed out, committed and freed.
#include <cstdlib>
#include <ctime>

#include <ruk/args.h>
#include "kv_zone_churn.h"
#include "ruk/cpu.h"
#include "ruk/log.h"
#include "ruk/random.h"
#include "ruk/ruk_io.h"
#include "ruk/version.h"

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 7;
	ruk_profile_enable(0);
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	const u64 seed = ruk_random(&rs);
	RUK_TRACE(7, "seed %#llx", (unsigned long long)seed);
	kv_churn_params p{};
	p.disk_pages = 133120;
	p.zone_pages = 512;
	p.append_only = ruk_random(&rs) & 1;
	p.items = 65536;
	p.updates = 65536000;
	p.journals = 8;
	p.seed = seed;
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_process proc;
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop"))
		return 1;
	ruk_move_to_coroutine(&proc);
	kv_zone_churn_run(&p);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	RUK_TRACE(7, "done");
	return 0;
}
