/* The finder: browses every interface for "_quillbar._tcp.local" service
 * instances and prints each record it learns, each instance it discovers
 * ("Discovered: "), and each address of a metadata server as it appears
 * and goes ("+MDS: ", "-MDS: ").
 *
 * Per interface, the user slot holds the list of resolve contexts, one per
 * discovered instance. A context holds the instance's SRV query and, per
 * SRV target, the target's address query, the SRV port and the addresses
 * printed with "+MDS". When an SRV record goes, its target's remaining
 * addresses are printed with "-MDS" and its address query is deleted; the
 * context goes with its last target. delif frees every context of the
 * interface with its queries.
 */
#ifndef MDNS_TOOLS_FINDER_H
#define MDNS_TOOLS_FINDER_H

#include <cstdio>

#include "mdns.h"

struct finder {
	FILE *out; /* the lines, each ended by "\n" */
};

/* Installs the finder's hooks and `f` as the context's user. */
void finder_attach(mdns *ctx, finder *f);
void finder_newif(mdns_iface *iface);
void finder_delif(mdns_iface *iface);
/* Resolve contexts alive on the interface. */
size_t finder_resolves(const mdns_iface *iface);

/* Checks the finder's command line (-v, --verbose raise the log level).
 * 0, or -1 after printing the usage to `err`. */
int finder_args(int argc, char **argv, FILE *err);

#endif
