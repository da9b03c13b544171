// The run of an mDNS tool around its hooks: signals, the runtime process,
// the library and the event loop.
#include "tool_frame.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "ruk/log.h"
#include "ruk/process.h"
#include "ruk/signal.h"
#include "ruk/version.h"

void mdnsd_sig_handler(int signo, void *arg)
{
	// SIGHUP reaches this handler only when tool_run added it to the set, that is, when
	// reopen_log_on_hup is set.
	if (signo == SIGHUP) {
		ruk_log_reopen();
		return;
	}
	// SIGINT or SIGTERM ends the process, which lets ruk_process_wait in tool_run return.
	ruk_process_terminate(static_cast<ruk_process *>(arg));
}

int tool_run(const tool_frame *f)
{
	ruk_check_build_version(f->version);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	if (f->reopen_log_on_hup)
		sigaddset(&set, SIGHUP);
	// Blocked before the process and its handler exist, so these signals wait for
	// mdnsd_sig_handler and do not take their default action.
	ruk_signal_block(&set);
	static ruk_process process;
	if (ruk_process_init(&process))
		ruk_fatal("can't spawn ruk process");
	if (int rc = ruk_signal_add_handler(&process, &set, mdnsd_sig_handler, &process))
		ruk_fatal("can't install the signal handler: %d", rc);
	static mdns ctx;
	// A NULL filter is passed on as it is, with a length of 0.
	if (mdns_init(&ctx, &process, f->filter, f->filter_len)) {
		ruk_log(3, "mdns: mdns_init failed");
		return 1;
	}
	// The hooks run before the loop starts, so callbacks and timers are in place before the first
	// event.
	if (f->hooks)
		f->hooks(&ctx, f->arg);
	if (ruk_process_start(&process, "eventloop")) {
		ruk_log(3, "mdns: failed to start event loop");
		return 1;
	}
	// Blocks until a signal terminates the process; only then is the library stopped.
	ruk_process_wait(&process);
	mdns_deinit(&ctx);
	return 0;
}

int tool_usage(FILE *err, const char *why, const char *title, const char *prog,
	       const char *synopsis, const char *options)
{
	if (why)
		fputs(why, err);
	fprintf(err, "%s\n", title);
	fprintf(err, "Usage: %s %s\n", prog, synopsis);
	fputs(options, err);
	return -1;
}
