// extent-map-random-check: the randomized crash-tolerant check of the LSM of
// extent B-trees against a byte model (see random_check.h).
#include <stdlib.h>

#include "random_check.h"
#include "ruk/log.h"

int main(int argc, char **argv)
{
	rc_reset();
	rc_setup();
	rc_parse_options(argc, argv);
	rc_prepare();
	if (ruk_process_start(&g_rc.proc, "event loop") != 0)
		ruk_fatal("failed to start event loop");
	if (ruk_process_wait(&g_rc.proc) != 0)
		ruk_fatal("event loop failed");
	rc_finish();
	return rc_exit_status();
}
