// The advertiser's option checks, service description and callbacks.
#include "advertiser.h"

#include <arpa/nameser.h>
#include <getopt.h>
#include <netdb.h>
#include <resolv.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/parse.h"
#include "tool_frame.h"

namespace {

// Upper bound of the random id that a renamed host takes after a conflict, as in
// "0.<cluster>.quillbar.local" up to "999.<cluster>.quillbar.local".
constexpr unsigned kRenameMax = 999;

int usage(FILE *err, const char *prog, const char *why)
{
	return tool_usage(err, why, "Test mDNS announcing of Quillbar clusters.", prog,
			  "[-bv] [-i id] [-p port] cluster_name mds_address",
			  "Options:\n"
			  "  -F, --no-filter   Don't filter out interfaces that don't own the specified "
			  "address.\n"
			  "  -i, --id          Specify MDS id. Default is 0.\n"
			  "  -p, --port        Specify port. Default is 2510.\n"
			  "  -v, --verbose     Increase verbosity.\n");
}

// Whether the cluster name can stand as labels inside the service's names
// ("<cluster>._quillbar._tcp.local", "<id>.<cluster>.quillbar.local"): one
// or more labels of 1 to 63 bytes, escapes as dn_comp reads them. An empty
// name, "..", or a leading or trailing dot would leave an empty label, and
// no record of the service could be sent.
bool cluster_encodes(const char *cluster)
{
	// sizeof(".local") is 7 and counts the NUL, so the buffer fits a cluster of
	// ADVERTISER_CLUSTER_MAX bytes. snprintf returns the untruncated length, so a result of
	// sizeof(name) or more means the name did not fit.
	char name[ADVERTISER_CLUSTER_MAX + sizeof(".local")];
	if (snprintf(name, sizeof(name), "%s.local", cluster) >= (int)sizeof(name))
		return false;
	u8 wire[NS_MAXCDNAME];
	// dn_comp returns -1 when a label is empty or longer than 63 bytes, or when the whole name
	// exceeds NS_MAXCDNAME. No compression table is passed, so only the encoding itself is
	// checked.
	return dn_comp(name, wire, sizeof(wire), nullptr, nullptr) >= 0;
}

advertiser *advertiser_of(mdns *ctx)
{
	return static_cast<advertiser *>(ctx->user);
}

} // namespace

int advertiser_args(int argc, char **argv, advertiser_opts *o, FILE *err)
{
	static const option longopts[] = {{"no-filter", no_argument, nullptr, 'F'},
					  {"id", required_argument, nullptr, 'i'},
					  {"port", required_argument, nullptr, 'p'},
					  {"verbose", no_argument, nullptr, 'v'},
					  {}};
	*o = {.no_filter = false, .id = 0, .port = "2510", .cluster = nullptr, .address = nullptr};
	// With glibc, optind 0 forces getopt to reinitialise fully, so the arguments can be parsed
	// again in the same process.
	optind = 0;
	int c;
	u64 v;
	while ((c = getopt_long(argc, argv, "Fi:p:v", longopts, nullptr)) != -1) {
		switch (c) {
		case 'F':
			o->no_filter = true;
			break;
		case 'i':
			// A failed parse prints the usage and returns its -1.
			if (parse_decimal(optarg, ULONG_MAX, &v))
				return usage(err, argv[0], "Invalid id.\n");
			o->id = (unsigned long)v;
			break;
		case 'p':
			// getaddrinfo would keep only the low 16 bits of a larger number.
			if (parse_decimal(optarg, UINT16_MAX, &v) || v == 0)
				return usage(err, argv[0], "Invalid port.\n");
			// The port is kept as text; the check above only bounds it, and getaddrinfo with
			// AI_NUMERICSERV turns it into a number in advertiser_setup.
			o->port = optarg;
			break;
		case 'v':
			// Each -v raises the library's log level by one.
			__ruk_log_level++;
			break;
		default:
			return usage(err, argv[0], nullptr);
		}
	}
	// Two positional arguments are needed; any after the second are not read.
	if (argc - optind < 2)
		return usage(err, argv[0], "Not enough arguments.\n");
	o->cluster = argv[optind];
	o->address = argv[optind + 1];
	if (strlen(o->cluster) > ADVERTISER_CLUSTER_MAX)
		return usage(err, argv[0], "Cluster name is too long.\n");
	if (!cluster_encodes(o->cluster))
		return usage(err, argv[0], "Invalid cluster name.\n");
	return 0;
}

int advertiser_setup(advertiser *a, const advertiser_opts *o, FILE *err)
{
	// Zeroing first gives every field of the advertiser and its service that is not set below the
	// value zero.
	memset(a, 0, sizeof(*a));
	a->cluster = o->cluster;
	addrinfo hints{};
	hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *res = nullptr;
	// The numeric flags rule out any lookup, so a host name instead of an address fails here. Only
	// the first result is used.
	if (int rc = getaddrinfo(o->address, o->port, &hints, &res)) {
		ruk_log(3, "getaddrinfo() failed: %s\n", gai_strerror(rc));
		return -1;
	}
	// Taking the minimum keeps the copy inside svc.addr, whatever the length of the first result's
	// address.
	const size_t len = std::min<size_t>(res->ai_addrlen, sizeof(a->svc.addr));
	memcpy(&a->svc.addr, res->ai_addr, len);
	freeaddrinfo(res);
	// For example, id 3 and cluster "alpha" give "3.alpha.quillbar.local". n excludes the NUL, so
	// a name longer than ADVERTISER_HOST_MAX bytes is rejected here.
	const int n = snprintf(a->host, sizeof(a->host), "%lu.%s.quillbar.local", o->id, o->cluster);
	if (n < 0 || n > ADVERTISER_HOST_MAX) {
		fputs("Target is too long.\n", err);
		return -1;
	}
	a->svc.service = "quillbar";
	a->svc.protocol = "tcp";
	a->svc.instance = o->cluster;
	a->svc.host = a->host;
	a->svc.priority = 0;
	a->svc.weight = 0;
	a->svc.txt = "";
	return 0;
}

void advertiser_attach(mdns *ctx, advertiser *a)
{
	ctx->user = a;
	// The library calls these two for each interface it starts or stops using.
	ctx->newif = advertiser_newif;
	ctx->delif = advertiser_delif;
}

void advertiser_newif(mdns_iface *iface)
{
	advertiser *a = advertiser_of(iface->ctx);
	// One slot per service record, filled by mdns_group_add_service. The array is kept in
	// iface->user so that advertiser_conflict can rename the service's records.
	auto **holder = static_cast<mdns_announce_node **>(
		ruk_zmalloc(MDNS_SVC_RECORDS * sizeof(mdns_announce_node *)));
	if (!holder) {
		ruk_log(3, "Memory allocation failed");
		return;
	}
	mdns_group *g = mdns_group_create(iface, advertiser_conflict);
	if (!g) {
		ruk_free(holder);
		return;
	}
	// On failure, the group and the array are released and the interface announces nothing.
	if (mdns_group_add_service(g, &a->svc, holder)) {
		mdns_group_delete(g);
		ruk_free(holder);
		return;
	}
	// Stored before the commit starts announcing, because advertiser_conflict finds the records
	// through iface->user.
	iface->user = holder;
	mdns_group_commit(g);
}

void advertiser_delif(mdns_iface *iface)
{
	// The library deletes the group after this, with its goodbyes.
	ruk_free(iface->user);
	// Cleared so that nothing reads the freed array through the interface.
	iface->user = nullptr;
}

void advertiser_conflict(mdns_announce_node *node)
{
	mdns_iface *iface = node->group->iface;
	advertiser *a = advertiser_of(iface->ctx);
	auto **holder = static_cast<mdns_announce_node **>(iface->user);
	char host[ADVERTISER_HOST_MAX + 2];
	// The new host keeps the cluster but draws a random id from 0 to kRenameMax in place of the
	// configured one; for example, "417.alpha.quillbar.local".
	const int n = snprintf(host, sizeof(host), "%u.%s.quillbar.local",
			       mdns_random_range(iface->ctx, 0, kRenameMax), a->cluster);
	// If the new name is too long, the records keep their conflicting name.
	if (n < 0 || n > ADVERTISER_HOST_MAX) {
		ruk_log(3, "mdns: target too long, conflict left unresolved");
		return;
	}
	// Through the holder, the library renames the records that mdns_group_add_service created for
	// this interface.
	mdns_service_instance_reset_name(iface->ctx, holder, host);
}
