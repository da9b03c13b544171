/* The noise sender: every round, one random datagram to 224.0.0.251:5335
 * on each link that has an mDNS interface, to exercise responders. A
 * datagram is 1 to min(MTU, 1512) random bytes; half of them, chosen at
 * random, get section counts of 0 to 3 each, so that parsers go deeper.
 */
#ifndef MDNS_TOOLS_NOISE_H
#define MDNS_TOOLS_NOISE_H

#include <netinet/in.h>

#include <cstdio>

#include "mdns.h"
#include "ruk/timer.h"

enum {
	NOISE_BUF_SIZE = 1512,
	NOISE_INTERVAL_DEFAULT_MS = 1000,
};

struct noise_opts {
	u32 interval_ms;     /* -i */
	const char *logfile; /* -l, or NULL */
};

/* Checks the noise sender's command line into `o` (-v raises the log
 * level). 0, or -1 after printing the reason and the usage to `err`. */
int noise_args(int argc, char **argv, noise_opts *o, FILE *err);

struct noise {
	mdns *ctx;
	int urandom; /* /dev/urandom */
	u32 interval_ms;
	ruk_timer round;
	struct sockaddr_in dest;
	u8 buf[NOISE_BUF_SIZE];
};

/* Prepares `n` on the context (its user) and arms the first round. */
void noise_attach(mdns *ctx, noise *n);
/* One datagram on every link with an mDNS interface, in index order. */
void noise_round(noise *n);

#endif
