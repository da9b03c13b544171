// mdns-noise-sender: sends random datagrams to the mDNS group on every
// interface, to exercise responders.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "noise.h"
#include "ruk/log.h"
#include "tool_frame.h"

namespace {

// Hook that tool_run calls before the loop starts: noise_attach stores the context in the noise
// record and arms its round timer.
void hooks(mdns *ctx, void *arg)
{
	noise_attach(ctx, static_cast<noise *>(arg));
}

} // namespace

int main(int argc, char **argv)
{
	noise_opts o;
	if (noise_args(argc, argv, &o, stderr))
		exit(-1);
	if (o.logfile) {
		if (ruk_set_logfile(o.logfile))
			ruk_fatal("ruk_set_logfile failed");
		ruk_log_set_rotation(10, 104857600);
		ruk_signal_set_fatal_handlers();
	}
	// Static, so the record that the context and the round timer point to stays valid for the
	// whole run inside tool_run.
	static noise n;
	n.interval_ms = o.interval_ms;
	// With O_CLOEXEC the descriptor is not passed on to programs this one executes.
	n.urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (n.urandom < 0) {
		fprintf(stderr, "Failed to open /dev/urandom: %s\n", strerror(errno));
		exit(1);
	}
	// SIGHUP reopens the log only when -l named a log file; otherwise it is not added to the
	// blocked set.
	const tool_frame frame = {.version = RUK_BUILD_VERSION, .filter = nullptr, .filter_len = 0,
				  .reopen_log_on_hup = o.logfile != nullptr, .hooks = hooks, .arg = &n};
	return tool_run(&frame);
}
