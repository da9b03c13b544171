/* The frame every mDNS tool runs in, and the option checks they share.
 *
 * tool_run: checks the build version, blocks SIGINT and SIGTERM (and
 * SIGHUP when the log is to be reopened on it), creates the runtime
 * process with a handler that terminates it on those signals (and reopens
 * the log on SIGHUP), starts the library, lets the tool set its hooks,
 * runs the event loop "eventloop" until the process is terminated, and
 * stops the library. The result is the program's exit status: 0, or 1 when
 * the library or the loop cannot start.
 */
#ifndef MDNS_TOOLS_TOOL_FRAME_H
#define MDNS_TOOLS_TOOL_FRAME_H

#include <sys/socket.h>

#include <cstdio>

#include "mdns.h"

struct tool_frame {
	const char *version;          /* the program's build version */
	const struct sockaddr *filter; /* mdns_init's filter, or NULL */
	socklen_t filter_len;
	bool reopen_log_on_hup;
	/* Sets the context's hooks and user and prepares timers, before the
	 * loop starts; may be NULL. */
	void (*hooks)(mdns *ctx, void *arg);
	void *arg;
};

int tool_run(const tool_frame *f);

/* Signal handler of the tools: SIGHUP reopens the log, any other signal
 * terminates the process `arg`. */
void mdnsd_sig_handler(int signo, void *arg);

/* Prints `why` (when given), then the tool's usage text: its title line,
 * "Usage: <prog> <synopsis>" and its options text. Returns -1. */
int tool_usage(FILE *err, const char *why, const char *title, const char *prog,
	       const char *synopsis, const char *options);

#endif
