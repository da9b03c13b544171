// The responder: answering queries from own records, resolving probes that
// cross ours, and judging the records of received responses (defended,
// re-probed against, or cached).
//
// A question of class ANY with a specific type is no walk pattern: it walks
// {name, ANY, ANY} and keeps the records of its type.
#include <algorithm>
#include <cstdio>

#include "mdns_int.h"

mdns_rr_text::mdns_rr_text(const mdns_rr *rr)
{
	snprintf(s, sizeof(s), "%s (%s)", rr->key.name->name, dns_typename(rr->key.type));
}

namespace {

// A received question as a walk pattern over own or received records.
struct question {
	mdns_key pattern;
	u16 only_type = 0; // 0: keep every record the pattern matches

	explicit question(const mdns_key &q) : pattern(q)
	{
		pattern.flags = 0;
		if (q.cls == MDNS_C_ANY && q.type != MDNS_T_ANY) {
			only_type = q.type;
			pattern.type = MDNS_T_ANY;
		}
	}

	bool keeps(const mdns_rr &rr) const { return !only_type || rr.key.type == only_type; }

	// Visible own records, in tree order.
	mdns_announce_node *own_from(mdns_announce_node *n) const
	{
		while (n && !keeps(n->rr.rr))
			n = announce_tree_walk_next(n, &pattern);
		return n;
	}
	mdns_announce_node *own_first(key_tree *t) const
	{
		return own_from(announce_tree_walk_start(t, &pattern));
	}
	mdns_announce_node *own_next(mdns_announce_node *n) const
	{
		return own_from(announce_tree_walk_next(n, &pattern));
	}

	// Records of a received section, in tree order.
	rr_node *rr_from(rr_node *n) const
	{
		while (n && !keeps(n->rr))
			n = rr_tree_walk_next(n, &pattern);
		return n;
	}
	rr_node *rr_first(key_tree *t) const { return rr_from(rr_tree_walk_start(t, &pattern)); }
	rr_node *rr_next(rr_node *n) const { return rr_from(rr_tree_walk_next(n, &pattern)); }
};

bool answering(const mdns_group *g)
{
	return g->state == MDNS_GROUP_ANNOUNCING || g->state == MDNS_GROUP_ANNOUNCED;
}

// Our unique records against a probe's, side by side in record order. Any
// difference, or the probe having more, loses while we probe; the data are
// not weighed. Returns whether we answer it.
bool probe_vs_unique(mdns_pkt *query, const question &q, mdns_announce_node *own)
{
	mdns_announce_node *o = own;
	rr_node *p = q.rr_first(&query->ns);
	while (o && p && mdns_rr_cmp(&o->rr.rr, &p->rr) == 0) {
		o = q.own_next(o);
		p = q.rr_next(p);
	}
	if (!o && !p) {
		RUK_LOG(10, "res|%s: got the same set of unique records, no conflict", __func__);
		return false;
	}
	mdns_group *g = own->group;
	if (g->state != MDNS_GROUP_PROBING)
		return true; // announcing or announced: answered, and the prober loses
	if (p) {
		ruk_log(4, "mdns|mdns: lost tie break, conflict");
		announce_group_conflict(g, own); // may rename: no walk position survives
	} else {
		ruk_log(5, "mdns|mdns: won tie break, no action required");
	}
	return false;
}

// Our shared records need no answer when the probe holds them all.
bool probe_vs_shared(mdns_pkt *query, const question &q, mdns_announce_node *own)
{
	for (mdns_announce_node *o = own; o; o = q.own_next(o))
		if (!rr_tree_get(&query->ns, &o->rr.rr))
			return true;
	RUK_LOG(10, "res|%s: our shared records are a subset of probed unique records, no conflict",
		__func__);
	return false;
}

// Adds our answering records for one question; whether any was added.
bool add_answers(mdns_pkt *reply, mdns_pkt *query, const question &q, const mdns_key &asked,
		 bool probe)
{
	const bool legacy = query->flags & MDNS_PKT_LEGACY;
	bool added = false;
	for (mdns_announce_node *n = q.own_first(&reply->iface->announce); n; n = q.own_next(n)) {
		if (!answering(n->group))
			continue;
		mdns_rr rr = n->rr.rr;
		// Known-answer suppression: the querier holds it for over half its life.
		if (!probe) {
			rr_node *known = rr_tree_get(&query->an, &rr);
			if (known && (u64)known->rr.ttl * 2 > rr.ttl)
				continue;
		}
		if (legacy) {
			rr.ttl = 8;
			rr.key.flags &= ~MDNS_KEY_UNIQUE;
		}
		added |= pkt_add_anrr(reply, &rr) != nullptr;
	}
	if (added && legacy) {
		mdns_key echo = asked;
		echo.flags = 0;
		pkt_add_question(reply, &echo);
	}
	return added;
}

void cache_node_init(void *node)
{
	auto *c = static_cast<mdns_cache_node *>(node);
	mdns_iface *iface = ruk_container_of(c->rr.tree, mdns_iface, cache);
	c->state = MDNS_CACHE_FRESH;
	c->last_seen_ms = 0;
	mdns_timer_init(iface->ctx, &c->timer, cache_node_fsm, c);
}

void cache_node_deinit(void *node)
{
	auto *c = static_cast<mdns_cache_node *>(node);
	if (mdns_timer_pending(&c->timer))
		mdns_timer_del(&c->timer);
}

} // namespace

void pkt_handle_qst(mdns_pkt *query)
{
	mdns_iface *iface = query->iface;
	const bool legacy = query->flags & MDNS_PKT_LEGACY;
	mdns_pkt reply;
	pkt_init(iface, &reply);
	reply.hdr.flags = MDNS_HDR_QR;
	if (legacy) {
		reply.flags |= MDNS_PKT_LEGACY;
		reply.hdr.id = query->hdr.id;
	}
	bool unicast = legacy;
	for (rb_node *qn = rb_first(&query->qd.root); qn; qn = rb_next(qn)) {
		const mdns_key &asked = rb_entry(qn, key_node, node)->key;
		const question q(asked);
		mdns_announce_node *own = q.own_first(&iface->announce);
		if (!own) {
			RUK_LOG(11, "res|%s: nothing relevant in our announce tree", __func__);
			continue;
		}
		const bool probe = q.rr_first(&query->ns) != nullptr;
		if (probe) {
			if (legacy) {
				ruk_log(4, "mdns|mdns: Packet considered probe and legacy, dropping (%s)",
					mdns_rr_text(&own->rr.rr).s);
				pkt_cleanup(&reply);
				return;
			}
			bool answer = (own->rr.rr.key.flags & MDNS_KEY_UNIQUE)
					      ? probe_vs_unique(query, q, own)
					      : probe_vs_shared(query, q, own);
			if (!answer)
				continue;
		}
		if (add_answers(&reply, query, q, asked, probe) && (asked.flags & MDNS_KEY_UNICAST))
			unicast = true;
	}
	if (reply.hdr.ancount && pkt_sendto(&reply, unicast ? &query->src : nullptr))
		ruk_log(3, "mdns|mdns: Can't send packet");
	pkt_cleanup(&reply);
}

void cache_process(mdns_iface *iface, const mdns_rr *rr, u64 now_ms)
{
	key_tree *own = &iface->announce;
	if (mdns_announce_node *same = announce_tree_get(own, rr)) {
		// Only records we have claimed are defended: while we probe, our
		// own goodbye from a reset comes back here and must stay unanswered.
		if (answering(same->group) && same->rr.rr.ttl >= 2ull * rr->ttl) {
			ruk_log(4, "mdns|mdns: cache_process: defending %s", mdns_rr_text(rr).s);
			rr_send_an(iface, &same->rr.rr);
		}
		return;
	}
	const mdns_key k = {.name = rr->key.name, .cls = rr->key.cls, .type = rr->key.type, .flags = 0};
	for (mdns_announce_node *n = announce_tree_walk_start(own, &k); n;
	     n = announce_tree_walk_next(n, &k)) {
		if (!(n->rr.rr.key.flags & MDNS_KEY_UNIQUE)) {
			if (!(rr->key.flags & MDNS_KEY_UNIQUE))
				continue;
			ruk_log(4, "mdns|mdns: cache_process: conflict for %s, defend our shared record",
				mdns_rr_text(rr).s);
			rr_send_an(iface, &n->rr.rr);
			return;
		}
		ruk_log(4, "mdns|mdns: cache_process: conflict for %s, revert to probing state",
			mdns_rr_text(rr).s);
		mdns_group *g = n->group;
		if (g->state == MDNS_GROUP_PROBING) {
			announce_group_conflict(g, n);
		} else {
			announce_group_reset(g);
			mdns_group_commit(g);
		}
		return;
	}
	cache_update(&iface->cache, rr, now_ms);
}

void cache_tree_init(mdns_iface *iface)
{
	rr_tree_init(&iface->cache, &iface->ctx->names, sizeof(mdns_cache_node), cache_node_init,
		     cache_node_deinit, nullptr);
}

u32 mdns_clamp_delay(s64 ms)
{
	return (u32)std::clamp<s64>(ms, 0, UINT32_MAX);
}

namespace {

mdns_iface *cache_iface(key_tree *cache)
{
	return ruk_container_of(cache, mdns_iface, cache);
}

constexpr u32 kExpireMs = 1000;     // from a goodbye, a flush or the TTL's end to removal
constexpr u32 kFlushAgeMs = 1000;   // a flush spares records seen this recently
constexpr u64 kFreshPermille = 500; // state 0 lasts half the TTL

// Permille bounds of the TTL at which each state's timer fires: state 0
// ends at half the TTL; states 1 to 3 end with a renewal near 80, 90 and
// 95 %. The step out of state 0 counts from now, the others from when the
// record was last seen, so a late timer shortens the next wait.
struct cache_step {
	u64 lo, hi;
	bool from_seen;
};
constexpr cache_step kSteps[] = {
	{300, 320, false}, // 0 -> 1
	{900, 920, true},  // 1 -> 2, renewal
	{950, 970, true},  // 2 -> 3, renewal
	{1000, 1000, true}, // 3 -> 4, renewal; 4 -> 5 at the TTL's end
};

void expire_in_1s(mdns_cache_node *c, u64 now_ms)
{
	c->state = MDNS_CACHE_EXPIRING;
	c->last_seen_ms = now_ms;
	mdns_timer_mod(&c->timer, kExpireMs);
}

// A random delay of TTL x [lo, hi] permille ms, less the time since the
// record was last seen, in range for the timer.
u32 step_delay(mdns_cache_node *c, const cache_step &s, u64 now_ms)
{
	mdns *ctx = cache_iface(c->rr.tree)->ctx;
	const u64 ttl = c->rr.rr.ttl;
	const u64 span = std::min<u64>(ttl * (s.hi - s.lo), UINT32_MAX);
	s64 ms = (s64)(ttl * s.lo + mdns_random_range(ctx, 0, (u32)span));
	if (s.from_seen)
		ms -= (s64)(now_ms - c->last_seen_ms);
	return mdns_clamp_delay(ms);
}

} // namespace

mdns_cache_node *cache_update(key_tree *cache, const mdns_rr *rr, u64 now_ms)
{
	mdns_iface *iface = cache_iface(cache);
	if (rr->ttl == 0) {
		if (rr_node *n = rr_tree_get(cache, rr))
			expire_in_1s(ruk_container_of(n, mdns_cache_node, rr), now_ms);
		return nullptr;
	}
	if (rr->key.flags & MDNS_KEY_UNIQUE) {
		const mdns_key k = {.name = rr->key.name, .cls = rr->key.cls, .type = rr->key.type,
				    .flags = 0};
		for (rr_node *n = rr_tree_walk_start(cache, &k); n; n = rr_tree_walk_next(n, &k)) {
			auto *c = ruk_container_of(n, mdns_cache_node, rr);
			if (now_ms - c->last_seen_ms > kFlushAgeMs)
				expire_in_1s(c, now_ms);
		}
	}
	const bool known = rr_tree_get(cache, rr) != nullptr;
	rr_node *n = rr_tree_add(cache, rr);
	if (!n)
		return nullptr;
	auto *c = ruk_container_of(n, mdns_cache_node, rr);
	c->state = MDNS_CACHE_FRESH;
	c->last_seen_ms = now_ms;
	mdns_timer_mod(&c->timer, mdns_clamp_delay((s64)(rr->ttl * kFreshPermille)));
	if (!known)
		rr_notify(iface, &c->rr.rr, 0);
	return c;
}

void cache_node_fsm(void *arg)
{
	auto *c = static_cast<mdns_cache_node *>(arg);
	mdns_iface *iface = cache_iface(c->rr.tree);
	const u64 now = mdns_now_ms(iface->ctx);
	switch (c->state) {
	case MDNS_CACHE_FRESH:
	case MDNS_CACHE_HALF:
	case MDNS_CACHE_RENEW1:
	case MDNS_CACHE_RENEW2:
		if (c->state != MDNS_CACHE_FRESH)
			cache_renew(iface, &c->rr.rr);
		mdns_timer_mod(&c->timer, step_delay(c, kSteps[c->state], now));
		c->state++;
		break;
	case MDNS_CACHE_RENEW3:
		c->state = MDNS_CACHE_EXPIRING;
		mdns_timer_mod(&c->timer, kExpireMs);
		break;
	case MDNS_CACHE_EXPIRING:
		// Reported first: the callbacks still read the record.
		rr_notify(iface, &c->rr.rr, 1);
		rr_tree_delete_node(&c->rr);
		break;
	}
}

void cache_renew(mdns_iface *iface, const mdns_rr *rr)
{
	const mdns_key all = {.name = rr->key.name, .cls = MDNS_C_ANY, .type = MDNS_T_ANY, .flags = 0};
	key_node *q = key_tree_walk_start(&iface->queries, &all);
	while (q && rr_key_cmp_pattern(&q->key, &rr->key) != 0)
		q = key_tree_walk_next(q, &all);
	if (!q)
		return;
	mdns_pkt p;
	pkt_init(iface, &p);
	if (!pkt_add_question(&p, &q->key) || pkt_send(&p))
		ruk_log(4, "mdns|mdns: can't send packet to all interfaces");
	pkt_cleanup(&p);
}

int rr_send_an(mdns_iface *iface, const mdns_rr *rr)
{
	mdns_pkt p;
	pkt_init(iface, &p);
	p.hdr.flags = MDNS_HDR_QR;
	int rc = pkt_add_anrr(&p, rr) ? pkt_send(&p) : -1;
	if (rc)
		ruk_log(4, "mdns|mdns: rr_send_an error %s", mdns_rr_text(rr).s);
	pkt_cleanup(&p);
	return rc;
}
