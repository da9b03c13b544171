// Announce groups: own records published per interface, probed and
// announced together, and withdrawn with goodbyes.
//
// State machine, driven by commit and by the group's timer:
//   NEW -> PROBING (a unique record; 0..250 ms) -> three probes 250 ms
//   apart -> ANNOUNCING, the first announcement at once -> announcements
//   1, 2, 4 and 8 s apart -> ANNOUNCED.
//   NEW -> ANNOUNCING (shared records only; 20..120 ms) -> ...
//   NEW -> ANNOUNCED (empty).
// A reset (conflict, delete) returns any state to NEW, with goodbyes when
// the records were announcing or announced.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mdns_int.h"

namespace {

constexpr u32 kProbes = 3;
constexpr u32 kProbeIntervalMs = 250;
constexpr u32 kProbeDelayMaxMs = 250;
constexpr u32 kAnnouncements = 4;
constexpr u32 kAnnounceBaseMs = 1000;
constexpr u32 kSharedDelayMinMs = 20;
constexpr u32 kSharedDelayMaxMs = 120;
// 1024, the longest name text without its terminator; a vsnprintf result above it means the text
// was cut to fit the buffer.
constexpr int kNameTextMax = MDNS_NAME_MAX - 1;
constexpr u32 kAddrTtl = 120, kSrvTtl = 120, kInfoTtl = 4500;

mdns_announce_node *an_of(rr_node *n)
{
	return ruk_container_of(n, mdns_announce_node, rr);
}

// A record counts for lookups only once its group has left NEW, so a group reset by a conflict or
// a delete hides its records at once, and a probing group's records can already be answered from.
bool visible(const mdns_announce_node *n)
{
	return n->group && n->group->state != MDNS_GROUP_NEW;
}

// Skips hidden records but stays inside the pattern's run: rr_tree_walk_next returns NULL once the
// pattern stops matching, which ends the loop.
mdns_announce_node *first_visible(rr_node *n, const mdns_key *pattern)
{
	while (n && !visible(an_of(n)))
		n = rr_tree_walk_next(n, pattern);
	return n ? an_of(n) : nullptr;
}

// Gives glink an empty link so that the unconditional ruk_list_del in announce_tree_update and
// an_deinit also works on a node that was never in a group.
void an_init(void *node)
{
	auto *n = static_cast<mdns_announce_node *>(node);
	ruk_list_init(&n->glink);
	n->group = nullptr;
}

// Runs before the tree removes the node, so any rr_tree_delete_node also unlinks the record from
// its group. mdns_group_delete relies on this: it always takes the list's first entry, and that
// entry would otherwise never leave the list.
void an_deinit(void *node)
{
	auto *n = static_cast<mdns_announce_node *>(node);
	ruk_list_del(&n->glink);
	n->group = nullptr;
}

template <class Fn>
void each_record(mdns_group *g, Fn &&fn)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &g->records)
		fn(ruk_list_entry(pos, mdns_announce_node, glink));
}

// One unique record is enough to make the whole group probe.
bool has_unique(mdns_group *g)
{
	bool unique = false;
	each_record(g, [&](mdns_announce_node *n) { unique |= n->rr.rr.key.flags & MDNS_KEY_UNIQUE; });
	return unique;
}

/* ---- Messages ---- */

void probe_angrp(mdns_group *g)
{
	// A query with one unicast ANY question per name and class of a unique record, and those
	// records in the authority section without the unique flag. Shared records are left out. For
	// example, a unique A and AAAA of one host give a single question and two authority records.
	mdns_pkt p;
	pkt_init(g->iface, &p);
	bool ok = true;
	each_record(g, [&](mdns_announce_node *n) {
		const mdns_rr &own = n->rr.rr;
		if (!(own.key.flags & MDNS_KEY_UNIQUE))
			return;
		// One question per name: pkt_add_question folds equal ones.
		const mdns_key q = {.name = own.key.name, .cls = own.key.cls, .type = MDNS_T_ANY,
				    .flags = MDNS_KEY_UNICAST};
		mdns_rr rr = own;
		rr.key.flags &= ~MDNS_KEY_UNIQUE;
		ok = ok && pkt_add_question(&p, &q) && pkt_add_nsrr(&p, &rr);
	});
	if (!ok || pkt_send(&p))
		ruk_log(4, "mdns|mdns: can't send probe packet");
	pkt_cleanup(&p);
}

// A response with every record of the group; with TTL 0 for goodbyes.
void send_records(mdns_group *g, bool goodbye, const char *failed)
{
	// The unique flag stays in the copy, so announcements and goodbyes carry cache-flush. Once an
	// add fails, ok short-circuits the later adds and nothing is sent.
	mdns_pkt p;
	pkt_init(g->iface, &p);
	p.hdr.flags = MDNS_HDR_QR;
	bool ok = true;
	each_record(g, [&](mdns_announce_node *n) {
		mdns_rr rr = n->rr.rr; // a copy: the stored TTL stays
		if (goodbye)
			rr.ttl = 0;
		ok = ok && pkt_add_anrr(&p, &rr);
	});
	if (!ok || pkt_send(&p))
		ruk_log(4, "%s", failed);
	pkt_cleanup(&p);
}

void announce_angrp(mdns_group *g)
{
	send_records(g, false, "mdns|mdns: can't send announce packet");
}

void goodbye_angrp(mdns_group *g)
{
	send_records(g, true, "mdns|mdns: can't send goodbye packet");
}

void notify_records(mdns_group *g, int gone)
{
	each_record(g, [&](mdns_announce_node *n) { rr_notify(g->iface, &n->rr.rr, gone); });
}

/* ---- State machine ---- */

void group_timeout(void *arg)
{
	announce_group_fsm(static_cast<mdns_group *>(arg));
}

// The records become answers: local queries learn of them.
void start_announcing(mdns_group *g)
{
	g->state = MDNS_GROUP_ANNOUNCING;
	notify_records(g, 0);
}

// The shift gives gaps of 1000 << 0..3, that is 1, 2, 4 and 8 s. The timer firing after the fourth
// send finds announces at 4 and marks the group ANNOUNCED without sending again.
void announce_next(mdns_group *g)
{
	if (g->announces < kAnnouncements) {
		announce_angrp(g);
		mdns_timer_mod(&g->timer, kAnnounceBaseMs << g->announces);
		g->announces++;
		return;
	}
	g->state = MDNS_GROUP_ANNOUNCED;
	g->announces = 0;
}

// rr_tree_add returns an equal record's existing node with only its TTL changed. So the flags are
// copied here, because equality ignores them, and the node is unlinked and relinked, which moves
// it out of any other group into this one.
mdns_announce_node *announce_tree_update(mdns_group *g, const mdns_rr *rr)
{
	rr_node *n = rr_tree_add(&g->iface->announce, rr);
	if (!n)
		return nullptr;
	mdns_announce_node *an = an_of(n);
	an->rr.rr.key.flags = rr->key.flags;
	ruk_list_del(&an->glink);
	ruk_list_add_tail(&an->glink, &g->records);
	an->group = g;
	return an;
}

// Builds "fmt" into buf; false (logged with `too_long`) past 1024 bytes.
bool format_name(char (&buf)[MDNS_NAME_MAX], const char *too_long, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the full text needs. A 1024-byte text fits the 1025-byte buffer
// with its terminator, and 1025 is refused.
bool format_name(char (&buf)[MDNS_NAME_MAX], const char *too_long, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n < 0 || n > kNameTextMax) {
		ruk_log(3, "%s", too_long);
		return false;
	}
	return true;
}

// Names stay NULL until they are obtained, so the cleanup in mdns_group_add_service drops only the
// references it took.
struct service_names {
	mdns_name *services = nullptr;
	mdns_name *type = nullptr;
	mdns_name *instance = nullptr;
	mdns_name *host = nullptr;
};

// The five records of a service instance, all of class IN.
void service_records(const mdns_service *svc, const service_names &n,
		     mdns_rr out[MDNS_SVC_RECORDS])
{
	auto key = [](mdns_name *owner, u16 type, u32 flags) {
		return mdns_key{.name = owner, .cls = MDNS_C_IN, .type = type, .flags = flags};
	};
	mdns_rr &addr = out[MDNS_SVC_ADDR];
	// Starts as an A record and becomes AAAA for any other family; the caller has already refused
	// families other than these two. The SRV port is turned to host order.
	addr = {.key = key(n.host, MDNS_T_A, MDNS_KEY_UNIQUE), .ttl = kAddrTtl, .data = {}};
	u16 port;
	if (svc->addr.ss_family == AF_INET) {
		auto *a = reinterpret_cast<const sockaddr_in *>(&svc->addr);
		memcpy(addr.data.a, &a->sin_addr, sizeof(addr.data.a));
		port = ntohs(a->sin_port);
	} else {
		auto *a = reinterpret_cast<const sockaddr_in6 *>(&svc->addr);
		addr.key.type = MDNS_T_AAAA;
		memcpy(addr.data.aaaa, &a->sin6_addr, sizeof(addr.data.aaaa));
		port = ntohs(a->sin6_port);
	}
	out[MDNS_SVC_SRV] = {.key = key(n.instance, MDNS_T_SRV, 0), .ttl = kSrvTtl,
			     .data = {.srv = {svc->priority, svc->weight, port, n.host}}};
	// The cast cannot cut the length, because mdns_group_add_service refuses TXT data over
	// UINT16_MAX bytes first. The data points at the caller's text and is copied when the record
	// is added to the tree.
	const u16 txt_len = (u16)(svc->txt ? strlen(svc->txt) : 0);
	out[MDNS_SVC_TXT] = {.key = key(n.instance, MDNS_T_TXT, 0), .ttl = kInfoTtl,
			     .data = {.raw = {(u8 *)svc->txt, txt_len}}};
	out[MDNS_SVC_PTR] = {.key = key(n.type, MDNS_T_PTR, 0), .ttl = kInfoTtl,
			     .data = {.name = n.instance}};
	out[MDNS_SVC_SERVICES] = {.key = key(n.services, MDNS_T_PTR, 0), .ttl = kInfoTtl,
				  .data = {.name = n.type}};
}

} // namespace

/* ---- Announce tree ---- */

void announce_tree_init(key_tree *tree, nameset *names)
{
	// No release callback, so the tree frees deleted nodes itself.
	rr_tree_init(tree, names, sizeof(mdns_announce_node), an_init, an_deinit, nullptr);
}

mdns_announce_node *announce_tree_walk_start(key_tree *tree, const mdns_key *pattern)
{
	return first_visible(rr_tree_walk_start(tree, pattern), pattern);
}

mdns_announce_node *announce_tree_walk_next(mdns_announce_node *node, const mdns_key *pattern)
{
	return first_visible(rr_tree_walk_next(&node->rr, pattern), pattern);
}

mdns_announce_node *announce_tree_get(key_tree *tree, const mdns_rr *rr)
{
	// Uses the record's own class and type as the pattern, then compares the whole record (key and
	// data) against each visible match.
	const mdns_key k = {.name = rr->key.name, .cls = rr->key.cls, .type = rr->key.type, .flags = 0};
	for (mdns_announce_node *n = announce_tree_walk_start(tree, &k); n;
	     n = announce_tree_walk_next(n, &k))
		if (mdns_rr_cmp(&n->rr.rr, rr) == 0)
			return n;
	return nullptr;
}

/* ---- Groups ---- */

mdns_group *mdns_group_create(mdns_iface *iface, mdns_conflict_fn conflict)
{
	auto *g = static_cast<mdns_group *>(MDNS_ZMALLOC(sizeof(mdns_group)));
	if (!g) {
		MDNS_LOG_NOMEM();
		return nullptr;
	}
	g->iface = iface;
	ruk_list_init(&g->records);
	mdns_timer_init(iface->ctx, &g->timer, group_timeout, g);
	g->state = MDNS_GROUP_NEW;
	g->conflict = conflict;
	ruk_list_add_tail(&g->link, &iface->groups);
	return g;
}

mdns_announce_node *mdns_group_add_rr(mdns_group *g, const mdns_rr *rr)
{
	RUK_ASSERT(g->state == MDNS_GROUP_NEW);
	if (rr->key.flags & MDNS_KEY_UNIQUE) {
		const mdns_key k = {.name = rr->key.name, .cls = rr->key.cls, .type = rr->key.type,
				    .flags = 0};
		int same = 0;
		for (mdns_announce_node *n = announce_tree_walk_start(&g->iface->announce, &k); n;
		     n = announce_tree_walk_next(n, &k))
			same++;
		// Only visible records are counted, so records of groups still in NEW never trip this. One
		// existing visible record gives same == 1 and passes.
		RUK_ASSERT(same < 2);
	}
	return announce_tree_update(g, rr);
}

int mdns_group_add_service(mdns_group *g, const mdns_service *svc,
			   mdns_announce_node *out[MDNS_SVC_RECORDS])
{
	// Checked before any name is made, so this failure leaves nothing to undo.
	const int family = svc->addr.ss_family;
	size_t txt_len = svc->txt ? strlen(svc->txt) : 0;
	if ((family != AF_INET && family != AF_INET6) || txt_len > UINT16_MAX)
		return -1;
	char type[MDNS_NAME_MAX], inst[MDNS_NAME_MAX];
	// For example, service "quillbar", protocol "tcp" and instance "x" give "_quillbar._tcp.local"
	// and "x._quillbar._tcp.local".
	if (!format_name(type, "mdns|mdns: proto too long", "_%s._%s.local", svc->service,
			 svc->protocol) ||
	    !format_name(inst, "mdns|mdns: name too long", "%s._%s._%s.local", svc->instance,
			 svc->service, svc->protocol))
		return -1;
	nameset *names = &g->iface->ctx->names;
	service_names n;
	// Each get runs only when the one before it succeeded, so a failure leaves the later names
	// NULL.
	n.services = nameset_get(names, "_services._dns-sd._udp.local");
	n.type = n.services ? nameset_get(names, type) : nullptr;
	n.instance = n.type ? nameset_get(names, inst) : nullptr;
	n.host = n.instance ? nameset_get(names, svc->host) : nullptr;
	int rc = -1;
	if (n.host) {
		mdns_rr rrs[MDNS_SVC_RECORDS];
		service_records(svc, n, rrs);
		// When an add fails, out[made] is NULL and the records already added are deleted in
		// reverse order.
		int made = 0;
		while (made < MDNS_SVC_RECORDS && (out[made] = mdns_group_add_rr(g, &rrs[made])))
			made++;
		rc = made == MDNS_SVC_RECORDS ? 0 : -1;
		if (rc)
			while (made--)
				rr_tree_delete_node(&out[made]->rr);
	}
	// The records hold their own references.
	for (mdns_name *name : {n.host, n.instance, n.type, n.services})
		if (name)
			nameset_put(names, name);
	return rc;
}

int mdns_service_instance_reset_name(mdns *ctx, mdns_announce_node *records[MDNS_SVC_RECORDS],
				     const char *host)
{
	mdns_announce_node *addr = records[MDNS_SVC_ADDR], *srv = records[MDNS_SVC_SRV];
	RUK_ASSERT(addr->group->state == MDNS_GROUP_NEW && srv->group->state == MDNS_GROUP_NEW);
	mdns_name *name = nameset_get(&ctx->names, host);
	if (!name)
		return -1;
	// nameset_get already gave one reference, and both records point at the node. When host equals
	// the old name, the count is raised before the two puts below, so it cannot reach zero.
	nameset_hold(name); // one reference for each of the two records
	mdns_name *old_owner = addr->rr.rr.key.name, *old_target = srv->rr.rr.data.srv.target;
	addr->rr.rr.key.name = name;
	srv->rr.rr.data.srv.target = name;
	nameset_put(&ctx->names, old_owner);
	nameset_put(&ctx->names, old_target);
	// The tree orders by name and by data, so both nodes must be re-sorted after their owner name
	// or SRV target changes.
	rr_tree_node_reinsert(&addr->rr);
	rr_tree_node_reinsert(&srv->rr);
	return 0;
}

void mdns_group_commit(mdns_group *g)
{
	RUK_ASSERT(g->state == MDNS_GROUP_NEW);
	announce_group_fsm(g);
}

// Entered from commit in NEW and from the group's timer in every other state.
void announce_group_fsm(mdns_group *g)
{
	switch (g->state) {
	case MDNS_GROUP_NEW:
		// An empty group sends nothing and arms no timer.
		if (ruk_list_empty(&g->records)) {
			g->state = MDNS_GROUP_ANNOUNCED;
		} else if (has_unique(g)) {
			g->state = MDNS_GROUP_PROBING;
			mdns_timer_mod(&g->timer, mdns_random_range(g->iface->ctx, 0, kProbeDelayMaxMs));
		} else {
			// Shared records become visible and reach queries at once; the first announcement
			// follows when the timer fires in ANNOUNCING.
			start_announcing(g);
			mdns_timer_mod(&g->timer, mdns_random_range(g->iface->ctx, kSharedDelayMinMs,
								    kSharedDelayMaxMs));
		}
		break;
	case MDNS_GROUP_PROBING:
		// Probes go out at firings 1 to 3. The fourth firing, 250 ms after the last probe, starts
		// announcing and sends the first announcement at once.
		if (g->probes < kProbes) {
			probe_angrp(g);
			g->probes++;
			mdns_timer_mod(&g->timer, kProbeIntervalMs);
		} else {
			g->probes = 0;
			start_announcing(g);
			announce_next(g);
		}
		break;
	case MDNS_GROUP_ANNOUNCING:
		announce_next(g);
		break;
	case MDNS_GROUP_ANNOUNCED:
		break;
	}
}

void announce_group_reset(mdns_group *g)
{
	// Goodbyes only for records that were announcing or announced; a probing group sends none.
	// Queries hear of the loss after the goodbye is sent.
	if (g->state == MDNS_GROUP_ANNOUNCING || g->state == MDNS_GROUP_ANNOUNCED) {
		goodbye_angrp(g);
		notify_records(g, 1);
	}
	g->state = MDNS_GROUP_NEW;
	g->probes = g->announces = 0;
	// Without this, a pending firing would run the NEW branch and restart the group.
	mdns_timer_del(&g->timer);
}

void announce_group_conflict(mdns_group *g, mdns_announce_node *node)
{
	// The reset hides the records and puts the group in NEW before the callback, which lets
	// mdns_service_instance_reset_name pass its assertion. The commit then probes again from the
	// start.
	announce_group_reset(g);
	if (g->conflict)
		g->conflict(node);
	mdns_group_commit(g);
}

void mdns_group_delete(mdns_group *g)
{
	// Goodbyes go out while the records still exist, and the loop then ends because an_deinit
	// unlinks each deleted record.
	announce_group_reset(g);
	while (ruk_list_head *l = ruk_list_first(&g->records))
		rr_tree_delete_node(&ruk_list_entry(l, mdns_announce_node, glink)->rr);
	ruk_list_del(&g->link);
	ruk_free(g);
}

void announce_group_list_flush(struct ruk_list_head *list)
{
	while (ruk_list_head *l = ruk_list_first(list))
		mdns_group_delete(ruk_list_entry(l, mdns_group, link));
}
