// Continuous queries: the query tree of an interface, the sends at growing
// intervals with their known answers, and the reports to the queries'
// callbacks.
//
// References. The tree holds one reference on each of its nodes (its
// release callback drops it instead of freeing); whoever keeps a node
// beyond a call holds one more. A node leaves the tree when it is deleted
// and is freed when its last reference goes, so a report that holds a node
// can call it, see that an earlier callback deleted it, and skip it.
#include <algorithm>

#include "mdns_int.h"

namespace {

constexpr u32 kFirstSendMinMs = 20;
constexpr u32 kFirstSendMaxMs = 140;
// 1000 << 22 ms is past an hour already; a larger shift changes nothing.
constexpr u32 kIntervalShiftMax = 22;
constexpr size_t kHeldInline = 16;

mdns_query_node *query_of(void *node)
{
	return static_cast<mdns_query_node *>(node);
}

mdns_iface *iface_of(const mdns_query_node *q)
{
	return ruk_container_of(q->key.tree, mdns_iface, queries);
}

mdns_key as_pattern(const mdns_key &k)
{
	return {.name = k.name, .cls = k.cls, .type = k.type, .flags = 0};
}

void query_init(void *node)
{
	mdns_query_node *q = query_of(node);
	q->ref = 1;
	q->sends = 0;
	mdns_timer_init(iface_of(q)->ctx, &q->timer, query_tree_node_fsm, q);
}

void query_deinit(void *node)
{
	mdns_timer_del(&query_of(node)->timer);
}

void query_release(void *node)
{
	query_tree_put_node(query_of(node));
}

// The queries one report calls, each held by one reference from before the
// first call to after the last.
class held_queries {
public:
	held_queries() = default;
	held_queries(const held_queries &) = delete;
	held_queries &operator=(const held_queries &) = delete;
	~held_queries()
	{
		for (size_t i = 0; i < n_; i++)
			query_tree_put_node(v_[i]);
		if (v_ != inline_)
			ruk_free(v_);
	}

	// False (logged) when there is no room for one more.
	bool hold(mdns_query_node *q)
	{
		if (n_ == cap_ && !grow()) {
			MDNS_LOG_NOMEM();
			return false;
		}
		q->ref++;
		v_[n_++] = q;
		return true;
	}

	// Calls the held queries that are still in their tree.
	void call(const mdns_rr *rr, int gone) const
	{
		for (size_t i = 0; i < n_; i++)
			if (key_node_in_tree(&v_[i]->key))
				v_[i]->cb(v_[i], rr, gone);
	}

private:
	bool grow()
	{
		auto **v = static_cast<mdns_query_node **>(MDNS_MALLOC(2 * cap_ * sizeof(mdns_query_node *)));
		if (!v)
			return false;
		std::copy(v_, v_ + n_, v);
		if (v_ != inline_)
			ruk_free(v_);
		v_ = v;
		cap_ *= 2;
		return true;
	}

	mdns_query_node *inline_[kHeldInline];
	mdns_query_node **v_ = inline_;
	size_t n_ = 0, cap_ = kHeldInline;
};

// The first record already known that the query matches: a visible own
// record, else a cached one that is not expiring.
const mdns_rr *first_known(mdns_iface *iface, const mdns_key *pattern)
{
	if (mdns_announce_node *own = announce_tree_walk_start(&iface->announce, pattern)) {
		RUK_LOG(10, "res|%s: announcing", __func__);
		return &own->rr.rr;
	}
	for (rr_node *n = rr_tree_walk_start(&iface->cache, pattern); n;
	     n = rr_tree_walk_next(n, pattern)) {
		if (ruk_container_of(n, mdns_cache_node, rr)->state != MDNS_CACHE_EXPIRING) {
			RUK_LOG(10, "res|%s: cached", __func__);
			return &n->rr;
		}
	}
	return nullptr;
}

bool same_key(const mdns_key &a, const mdns_key &b)
{
	return mdns_name_cmp(a.name, b.name) == 0 && a.cls == b.cls && a.type == b.type;
}

} // namespace

void query_tree_init(mdns_iface *iface)
{
	key_tree_init(&iface->queries, &iface->ctx->names, sizeof(mdns_query_node), query_init,
		      query_deinit, query_release);
}

mdns_query_node *query_tree_add(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb,
				void *user)
{
	mdns_key k = *key;
	k.flags &= ~MDNS_KEY_UNIQUE;
	key_node *n = key_tree_add(&iface->queries, &k);
	if (!n)
		return nullptr;
	mdns_query_node *q = query_of(n);
	q->cb = cb;
	q->user = user;
	mdns_timer_mod(&q->timer, mdns_random_range(iface->ctx, kFirstSendMinMs, kFirstSendMaxMs));
	return q;
}

void query_tree_put_node(mdns_query_node *q)
{
	RUK_ASSERT(q->ref > 0);
	if (--q->ref)
		return;
	RUK_ASSERT(!key_node_in_tree(&q->key));
	ruk_free(q);
}

u32 query_interval_ms(u32 base_ms, u32 sends)
{
	const u64 ms = (u64)base_ms << std::min(sends, kIntervalShiftMax);
	return (u32)std::min<u64>(ms, kQueryIntervalMaxMs);
}

void query_tree_node_fsm(void *arg)
{
	mdns_query_node *q = query_of(arg);
	mdns_iface *iface = iface_of(q);
	query_send(iface, &q->key.key);
	mdns_timer_mod(&q->timer, query_interval_ms(iface->ctx->query_interval_ms, q->sends));
	if (q->sends < UINT32_MAX)
		q->sends++;
}

int query_send(mdns_iface *iface, const mdns_key *key)
{
	const mdns_key pattern = as_pattern(*key);
	mdns_pkt p;
	pkt_init(iface, &p);
	bool ok = pkt_add_question(&p, key) != nullptr;
	for (mdns_announce_node *n = announce_tree_walk_start(&iface->announce, &pattern); ok && n;
	     n = announce_tree_walk_next(n, &pattern))
		ok = pkt_add_anrr(&p, &n->rr.rr) != nullptr;
	for (rr_node *n = rr_tree_walk_start(&iface->cache, &pattern); ok && n;
	     n = rr_tree_walk_next(n, &pattern))
		if (ruk_container_of(n, mdns_cache_node, rr)->state == MDNS_CACHE_FRESH)
			ok = pkt_add_anrr(&p, &n->rr) != nullptr;
	const int rc = ok ? pkt_send(&p) : -1;
	if (rc)
		ruk_log(4, "mdns|mdns: can't send packet to all interfaces");
	pkt_cleanup(&p);
	return rc;
}

void rr_notify(mdns_iface *iface, const mdns_rr *rr, int gone)
{
	const mdns_key all = {.name = rr->key.name, .cls = MDNS_C_ANY, .type = MDNS_T_ANY, .flags = 0};
	held_queries held;
	for (key_node *n = key_tree_walk_start(&iface->queries, &all); n;
	     n = key_tree_walk_next(n, &all))
		if (rr_key_cmp_pattern(&n->key, &rr->key) == 0 && !held.hold(query_of(n)))
			break;
	held.call(rr, gone);
}

mdns_query_node *mdns_query_add_node(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb,
				     void *user)
{
	RUK_ASSERT(key->cls != MDNS_C_ANY || key->type == MDNS_T_ANY);
	mdns_query_node *q = query_tree_add(iface, key, cb, user);
	if (!q)
		return nullptr;
	q->ref++; // the caller's, which also keeps q alive through its callback
	const mdns_key pattern = as_pattern(q->key.key);
	if (const mdns_rr *rr = first_known(iface, &pattern))
		q->cb(q, rr, 0);
	return q;
}

int mdns_query_add(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb, void *user)
{
	mdns_query_node *q = mdns_query_add_node(iface, key, cb, user);
	if (!q)
		return -1;
	query_tree_put_node(q);
	return 0;
}

void mdns_query_delete(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb)
{
	// A copy: `key` may be the key of a node this deletes.
	const mdns_key pattern = as_pattern(*key);
	for (key_node *n = key_tree_walk_start(&iface->queries, &pattern), *next; n; n = next) {
		next = key_tree_walk_next(n, &pattern);
		if (same_key(n->key, pattern) && query_of(n)->cb == cb)
			key_tree_delete_node(n);
	}
}

void mdns_query_delete_node(mdns_query_node *q)
{
	if (key_node_in_tree(&q->key))
		key_tree_delete_node(&q->key);
	query_tree_put_node(q);
}
