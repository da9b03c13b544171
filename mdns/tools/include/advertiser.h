/* The advertiser: publishes one cluster's metadata server (address, SRV,
 * TXT and PTR records of "<cluster>._quillbar._tcp.local" on the host
 * "<id>.<cluster>.quillbar.local") on every interface the library uses,
 * and renames the host to "<random 0..999>.<cluster>.quillbar.local" when a
 * probe loses against another host.
 *
 * Per interface, the user slot holds the five records of the service
 * (enum mdns_service_record order) for the conflict callback.
 */
#ifndef MDNS_TOOLS_ADVERTISER_H
#define MDNS_TOOLS_ADVERTISER_H

#include <cstdio>

#include "mdns.h"

enum {
	ADVERTISER_CLUSTER_MAX = 63, /* bytes of a cluster name */
	ADVERTISER_HOST_MAX = 255,   /* characters of a host name */
};

struct advertiser_opts {
	bool no_filter;       /* -F: every suitable interface */
	unsigned long id;     /* -i, default 0 */
	const char *port;     /* -p, default "2510": digits, 1..65535 */
	const char *cluster;
	const char *address;  /* numeric IPv4 or IPv6 */
};

/* Checks the advertiser's command line into `o` (-v raises the log level):
 * the cluster name must have at most 63 bytes and be labels that can go on
 * the wire. 0, or -1 after printing the reason and the usage to `err`. */
int advertiser_args(int argc, char **argv, advertiser_opts *o, FILE *err);

struct advertiser {
	const char *cluster;
	char host[ADVERTISER_HOST_MAX + 1];
	mdns_service svc;
};

/* Resolves the address and builds the service description. 0, or -1 after
 * logging "getaddrinfo() failed" or printing "Target is too long." to
 * `err`. */
int advertiser_setup(advertiser *a, const advertiser_opts *o, FILE *err);

/* Installs the advertiser's hooks and `a` as the context's user. */
void advertiser_attach(mdns *ctx, advertiser *a);
void advertiser_newif(mdns_iface *iface);
void advertiser_delif(mdns_iface *iface);
/* Renames the host of the record's service after a lost probe. */
void advertiser_conflict(mdns_announce_node *node);

#endif
