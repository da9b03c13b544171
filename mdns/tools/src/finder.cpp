// The finder's callbacks: browse, resolve the SRV records of each instance,
// and report the addresses of their targets.
#include "finder.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <cstring>

#include "ruk/list.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "tool_frame.h"

namespace {

// The service type that each interface browses with a PTR query.
constexpr const char *kBrowsed = "_quillbar._tcp.local";

// One SRV target of an instance: its address query and the addresses
// printed with "+MDS" and not yet with "-MDS".
struct target {
	ruk_list_head link; // in its resolve context
	struct resolve *owner;
	// Taken with nameset_hold and released with nameset_put in free_target or when the query
	// cannot be added.
	mdns_name *host;    // held
	u16 port;           // of the SRV record that named it
	// The target is freed in srv_gone when this count drops to 0. Its port is the one of the first
	// SRV record that named it.
	int srvs;           // SRV records naming it
	// Query of any type on the host name; its callback addr_cb receives this target.
	mdns_query_node *addr_q;
	// listed_addr entries. srv_gone prints "-MDS" for each of them before the target is freed.
	ruk_list_head addrs;
};

struct listed_addr {
	ruk_list_head link;
	u16 type; // A or AAAA
	// 4 bytes are used for A, 16 for AAAA.
	u8 bytes[16];
};

// One discovered instance.
struct resolve {
	ruk_list_head link; // in the interface's list
	mdns_iface *iface;
	// SRV query on the instance name from the PTR record; its callback srv_cb receives this
	// resolve.
	mdns_query_node *srv_q;
	ruk_list_head targets;
};

finder *finder_of(mdns_iface *iface)
{
	return static_cast<finder *>(iface->ctx->user);
}

ruk_list_head *resolves_of(mdns_iface *iface)
{
	// The head of the interface's resolve list, which finder_newif set.
	return static_cast<ruk_list_head *>(iface->user);
}

void log_nomem()
{
	ruk_log(3, "Memory allocation failed");
}

size_t addr_len(u16 type)
{
	// Every type other than A counts as 16 bytes; callers pass only A or AAAA.
	return type == MDNS_T_A ? 4 : 16;
}

// The address text of an A or AAAA record; "error" (logged) on failure.
const char *addr_text(u16 type, const u8 *bytes, char (&buf)[INET6_ADDRSTRLEN])
{
	// INET6_ADDRSTRLEN covers the text of either family.
	if (inet_ntop(type == MDNS_T_A ? AF_INET : AF_INET6, bytes, buf, sizeof(buf)))
		return buf;
	ruk_log(3, "inet_ntop() failed: %s\n", strerror(errno));
	return "error";
}

// "   APPEARED: owner TYPE data" or "DISAPPEARED: ...".
void print_record(FILE *out, const mdns_rr *rr, int gone)
{
	// "   APPEARED" is padded to the 11 characters of "DISAPPEARED", so the owner names line up.
	fprintf(out, "%s: %s %s ", gone ? "DISAPPEARED" : "   APPEARED", rr->key.name->name,
		dns_typename(rr->key.type));
	char buf[INET6_ADDRSTRLEN];
	switch (rr->key.type) {
	case MDNS_T_A:
		fputs(addr_text(MDNS_T_A, rr->data.a, buf), out);
		break;
	case MDNS_T_AAAA:
		fputs(addr_text(MDNS_T_AAAA, rr->data.aaaa, buf), out);
		break;
	case MDNS_T_NS:
	case MDNS_T_CNAME:
	case MDNS_T_PTR:
		fputs(rr->data.name->name, out);
		break;
	case MDNS_T_SRV:
		fprintf(out, "%d %d %d %s", rr->data.srv.priority, rr->data.srv.weight,
			rr->data.srv.port, rr->data.srv.target->name);
		break;
	default:
		// For other types, only the word DATA stands in for the record data.
		fputs("DATA", out);
		break;
	}
	fputc('\n', out);
}

void print_mds(FILE *out, char sign, u16 type, const u8 *bytes, u16 port)
{
	char buf[INET6_ADDRSTRLEN];
	fprintf(out, "%cMDS: ", sign);
	if (type == MDNS_T_A)
		fputs(addr_text(type, bytes, buf), out);
	else if (type == MDNS_T_AAAA)
		fprintf(out, "[%s]", addr_text(type, bytes, buf));
	fprintf(out, ":%u\n", port);
}

void free_target(target *t)
{
	// Releases everything the target owns: its address query, its listed addresses and its name
	// reference. It then unlinks the target from its resolve.
	mdns_query_delete_node(t->addr_q);
	while (ruk_list_head *l = ruk_list_first(&t->addrs)) {
		ruk_list_del(l);
		ruk_free(ruk_list_entry(l, listed_addr, link));
	}
	nameset_put(&t->owner->iface->ctx->names, t->host);
	ruk_list_del(&t->link);
	ruk_free(t);
}

void free_resolve(resolve *r)
{
	// free_target unlinks each target, so the loop always takes the first one until the list is
	// empty.
	while (ruk_list_head *l = ruk_list_first(&r->targets))
		free_target(ruk_list_entry(l, target, link));
	mdns_query_delete_node(r->srv_q);
	ruk_list_del(&r->link);
	ruk_free(r);
}

target *find_target(resolve *r, const mdns_name *host)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &r->targets) {
		target *t = ruk_list_entry(pos, target, link);
		if (mdns_name_cmp(t->host, host) == 0)
			return t;
	}
	return nullptr;
}

listed_addr *find_addr(target *t, const mdns_rr *rr)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &t->addrs) {
		listed_addr *a = ruk_list_entry(pos, listed_addr, link);
		// The record's bytes are read through data.aaaa for both types, and only addr_len bytes
		// are compared: 4 for A, 16 for AAAA.
		if (a->type == rr->key.type && !memcmp(a->bytes, rr->data.aaaa, addr_len(a->type)))
			return a;
	}
	return nullptr;
}

void addr_cb(mdns_query_node *q, const mdns_rr *rr, int gone)
{
	target *t = static_cast<target *>(q->user);
	FILE *out = finder_of(t->owner->iface)->out;
	print_record(out, rr, gone);
	const u16 type = rr->key.type;
	// Runs for every record of the any-type query, before the type check; for a type that is not
	// an address, only the sign and the port are printed.
	print_mds(out, gone ? '-' : '+', type, rr->data.aaaa, t->port);
	if (type != MDNS_T_A && type != MDNS_T_AAAA)
		return;
	listed_addr *a = find_addr(t, rr);
	// A goodbye for a listed address removes it, and a new address is added. A repeated
	// appearance, or a goodbye for an unlisted address, leaves the list as it is.
	if (gone && a) {
		ruk_list_del(&a->link);
		ruk_free(a);
	} else if (!gone && !a) {
		// If allocation fails, "+MDS" has already been printed, but the address is not listed, so
		// srv_gone prints no "-MDS" for it.
		a = static_cast<listed_addr *>(ruk_zmalloc(sizeof(*a)));
		if (!a) {
			log_nomem();
			return;
		}
		a->type = type;
		memcpy(a->bytes, rr->data.aaaa, addr_len(type));
		ruk_list_add_tail(&a->link, &t->addrs);
	}
}

void srv_appeared(resolve *r, const mdns_rr *rr)
{
	// Another SRV record naming the same host is only counted; the port of the first record stays.
	if (target *t = find_target(r, rr->data.srv.target)) {
		t->srvs++;
		return;
	}
	auto *t = static_cast<target *>(ruk_zmalloc(sizeof(target)));
	if (!t) {
		log_nomem();
		return;
	}
	t->owner = r;
	t->host = nameset_hold(rr->data.srv.target);
	t->port = rr->data.srv.port;
	t->srvs = 1;
	ruk_list_init(&t->addrs);
	ruk_list_add_tail(&t->link, &r->targets);
	// Its at-once report may print "+MDS" already: t is complete before.
	const mdns_key k = {.name = t->host, .cls = MDNS_C_IN, .type = MDNS_T_ANY, .flags = 0};
	t->addr_q = mdns_query_add_node(r->iface, &k, addr_cb, t);
	// Without an address query, the target is undone entirely, so a later goodbye for this SRV
	// record finds no target and does nothing.
	if (!t->addr_q) {
		nameset_put(&r->iface->ctx->names, t->host);
		ruk_list_del(&t->link);
		ruk_free(t);
	}
}

void srv_gone(resolve *r, const mdns_rr *rr)
{
	target *t = find_target(r, rr->data.srv.target);
	// Nothing happens for an unknown target or one that other SRV records still name.
	if (!t || --t->srvs > 0)
		return;
	FILE *out = finder_of(r->iface)->out;
	ruk_list_head *pos;
	// The address query is deleted without reporting its addresses, so their "-MDS" lines are
	// printed here.
	ruk_list_for_each(pos, &t->addrs) {
		listed_addr *a = ruk_list_entry(pos, listed_addr, link);
		print_mds(out, '-', a->type, a->bytes, t->port);
	}
	free_target(t);
	if (ruk_list_empty(&r->targets))
		free_resolve(r); // the report holds the SRV query until it returns
}

void srv_cb(mdns_query_node *q, const mdns_rr *rr, int gone)
{
	resolve *r = static_cast<resolve *>(q->user);
	print_record(finder_of(r->iface)->out, rr, gone);
	// Other record types are only printed.
	if (rr->key.type != MDNS_T_SRV)
		return;
	if (gone)
		srv_gone(r, rr);
	else
		srv_appeared(r, rr);
}

void browse_cb(mdns_query_node *q, const mdns_rr *rr, int gone)
{
	mdns_iface *iface = static_cast<mdns_iface *>(q->user);
	FILE *out = finder_of(iface)->out;
	print_record(out, rr, gone);
	// Only a new PTR record starts a resolve. A PTR goodbye frees nothing; the resolve goes when
	// its last target goes or when the interface is deleted.
	if (gone || rr->key.type != MDNS_T_PTR)
		return;
	// Instance names are not compared, so each appearance of a PTR record makes a resolve of its
	// own.
	fprintf(out, "Discovered: %s\n", rr->data.name->name);
	auto *r = static_cast<resolve *>(ruk_zmalloc(sizeof(resolve)));
	if (!r) {
		log_nomem();
		return;
	}
	r->iface = iface;
	ruk_list_init(&r->targets);
	// Linked into the interface's list so that finder_delif frees it.
	ruk_list_add_tail(&r->link, resolves_of(iface));
	const mdns_key k = {.name = rr->data.name, .cls = MDNS_C_IN, .type = MDNS_T_SRV, .flags = 0};
	r->srv_q = mdns_query_add_node(iface, &k, srv_cb, r);
	// Without an SRV query, the resolve is undone.
	if (!r->srv_q) {
		ruk_list_del(&r->link);
		ruk_free(r);
	}
}

} // namespace

void finder_attach(mdns *ctx, finder *f)
{
	ctx->user = f;
	ctx->newif = finder_newif;
	ctx->delif = finder_delif;
}

void finder_newif(mdns_iface *iface)
{
	auto *list = static_cast<ruk_list_head *>(ruk_malloc(sizeof(ruk_list_head)));
	// The name is looked up only when the list was allocated; either failure leaves this interface
	// without a browse.
	mdns_name *name = list ? nameset_get(&iface->ctx->names, kBrowsed) : nullptr;
	if (!name) {
		log_nomem();
		ruk_free(list);
		return;
	}
	ruk_list_init(list);
	iface->user = list;
	const mdns_key k = {.name = name, .cls = MDNS_C_IN, .type = MDNS_T_PTR, .flags = 0};
	// The browse query is not kept; its callback gets the interface as user. Any nonzero result is
	// logged as an allocation failure.
	if (mdns_query_add(iface, &k, browse_cb, iface))
		log_nomem();
	// Releases the reference that nameset_get returned.
	nameset_put(&iface->ctx->names, name);
}

void finder_delif(mdns_iface *iface)
{
	ruk_list_head *list = resolves_of(iface);
	if (!list)
		return;
	// free_resolve unlinks each resolve, so the loop takes the first one until the list is empty.
	while (ruk_list_head *l = ruk_list_first(list))
		free_resolve(ruk_list_entry(l, resolve, link));
	ruk_free(list);
	iface->user = nullptr;
}

size_t finder_resolves(const mdns_iface *iface)
{
	// Counts the interface's resolves; the count is 0 when the interface has no list.
	const ruk_list_head *list = static_cast<const ruk_list_head *>(iface->user);
	size_t n = 0;
	if (list)
		for (const ruk_list_head *l = list->next; l != list; l = l->next)
			n++;
	return n;
}

int finder_args(int argc, char **argv, FILE *err)
{
	static const option longopts[] = {{"verbose", no_argument, nullptr, 'v'}, {}};
	// With glibc, optind 0 reinitialises getopt so that the arguments can be parsed again.
	optind = 0;
	int c;
	bool bad = false;
	while ((c = getopt_long(argc, argv, "v", longopts, nullptr)) != -1) {
		if (c == 'v')
			__ruk_log_level++;
		else
			bad = true;
	}
	// Any unknown option or any positional argument gives the usage text and -1.
	if (!bad && optind == argc)
		return 0;
	return tool_usage(err, nullptr, "Test mDNS browsing of Quillbar clusters.", argv[0], "[-v]",
			  "Options:\n  -v, --verbose     Increase verbosity.\n");
}
