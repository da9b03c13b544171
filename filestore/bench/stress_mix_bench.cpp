// The stress run's operations through the store against the same driver
// without the store calls: how many times the store costs over the driver.
#include "fs_stress.h"
#include "ruk_bench.h"
#include "stor_io.h"

#include <ruk/log.h>

void run_stress_mix_bench()
{
	using namespace fs_stress;
	// Plain memory disk, no key; the driver side has a shadow of its own
	// (faulted in now) and shares the scratch area.
	ruk_rand_state rs, drs;
	ruk_srandom(&rs, 0x57e55);
	ruk_srandom(&drs, 0x57e55);
	session s;
	start(s, &rs, config{});
	u8 *driver_shadow = static_cast<u8 *>(stor_page_alloc_nofail(OBJECT_BYTES));
	randomize(&drs, driver_shadow, u32(OBJECT_BYTES));
	// About 20,000 operations per side over all rounds.
	const u64 per_round = 20000 / ruk::bench::config().rounds;
	ruk::bench::compare("stress_mix (store + driver vs driver alone)", per_round,
		[&] { run_op(&rs, s.f, s.shadow, s.scratch); },
		[&] { run_op(&drs, nullptr, driver_shadow, s.scratch); });
	stor_page_free(driver_shadow);
	// Only the operations are measured; the store must still shut down
	// cleanly after them.
	fs_close(s.f);
	if (const int rc = fs_shutdown(s.fs))
		ruk_fatal("stress_mix: fs_shutdown failed (err=%d)", rc);
	fs_instance_free(s.fs);
	stor_page_free(s.shadow);
	s.main_disk.close(&s.main_disk.d);
}
