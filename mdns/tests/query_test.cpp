// Continuous queries and the cache on a virtual link: the send schedule and
// its known answers, the life of a cached record with its renewals and
// expiry, callbacks that change the query tree under a report, delays from
// extreme TTLs and late timers, and shared-only groups reporting to local
// queries.
#include <gtest/gtest.h>

#include "vlan_fixture.h"

using namespace mdns_test;

namespace {

constexpr const char *kSvc = "_x._tcp.local";

// One callback as a query saw it.
struct seen {
	u64 time_ms;
	std::string name;
	u16 type;
	std::string data;
	int gone;
};

struct watcher {
	vlan *v;
	std::vector<seen> calls;
	size_t count(int gone) const
	{
		return (size_t)std::count_if(calls.begin(), calls.end(),
					     [&](const seen &s) { return s.gone == gone; });
	}
};

void watch(mdns_query_node *q, const mdns_rr *rr, int gone)
{
	auto *w = static_cast<watcher *>(q->user);
	w->calls.push_back({w->v->now(), rr->key.name->name, rr->key.type, rdata_text(*rr), gone});
}

// A query of {name, IN, type} with the watcher as its user.
mdns_query_node *add_watch(mdns_iface *iface, watcher *w, const char *name, u16 type)
{
	mdns_name *n = nameset_get(&iface->ctx->names, name);
	mdns_key k = {.name = n, .cls = MDNS_C_IN, .type = type, .flags = 0};
	mdns_query_node *q = mdns_query_add_node(iface, &k, watch, w);
	nameset_put(&iface->ctx->names, n);
	return q;
}

// Queries the host at `addr` sent from `mark` on, decoded, with their times.
std::vector<std::pair<u64, decoded>> queries_from(const vlan &v, const char *addr, size_t mark = 0)
{
	std::vector<std::pair<u64, decoded>> out;
	for (const mdns_vnet_msg &m : from_hosts(v.sent_since(mark))) {
		decoded d = decode(m.bytes);
		if (addr_text(m.from) == addr && d.ok && !d.response)
			out.emplace_back(m.time_ms, d);
	}
	return out;
}

bool has_answer(const decoded &d, const std::string &data)
{
	return std::any_of(d.rr.begin(), d.rr.end(),
			   [&](const rr_text &r) { return r.sec == 'a' && r.data == data; });
}

} // namespace

// First send 20..140 ms after the add, then 1, 2, 4 ... 2048 s apart, then
// 3600 s apart for ever (1,000 sends: weeks of virtual time).
TEST(MdnsQuery, Schedule)
{
	for (u64 seed = 1; seed <= 5; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", seed);
		watcher w{&v, {}};
		mdns_query_node *q = add_watch(iface, &w, kSvc, MDNS_T_PTR);
		v.run(1000ull * 3600000); // 1,011 sends
		std::vector<u64> t;
		for (auto &[time, d] : queries_from(v, "192.0.2.1"))
			t.push_back(time);
		ASSERT_GE(t.size(), 1000u);
		EXPECT_GE(t[0], 20u);
		EXPECT_LE(t[0], 140u);
		for (size_t i = 1; i < t.size(); i++) {
			const u64 want = i <= 12 ? 1000ull << (i - 1) : 3600000ull;
			ASSERT_EQ(t[i] - t[i - 1], want) << "interval after send " << i;
		}
		EXPECT_TRUE(w.calls.empty());
		mdns_query_delete_node(q);
	}
}

// The known answers: our visible record and a fresh cached record, not a
// cached record past half its TTL.
TEST(MdnsQuery, KnownAnswers)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 1);
	mdns_group *g = mdns_group_create(iface, nullptr);
	ASSERT_NE(add_own(g, NAME(MDNS_T_PTR, kSvc, "own._x._tcp.local")), nullptr);
	mdns_group_commit(g);
	v.inject(response({NAME(MDNS_T_PTR, kSvc, "old._x._tcp.local", 10)}));
	v.run(6000);
	v.inject(response({NAME(MDNS_T_PTR, kSvc, "new._x._tcp.local", 4500)}));
	v.run(1);
	const size_t mark = v.mark();
	watcher w{&v, {}};
	mdns_query_node *q = add_watch(iface, &w, kSvc, MDNS_T_PTR);
	ASSERT_EQ(w.calls.size(), 1u) << "the at-once report names one record";
	EXPECT_EQ(w.calls[0].data, "own._x._tcp.local") << "own records come before the cache";
	v.run(150);
	auto sent = queries_from(v, "192.0.2.1", mark);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_TRUE(has_answer(sent[0].second, "own._x._tcp.local"));
	EXPECT_TRUE(has_answer(sent[0].second, "new._x._tcp.local"));
	EXPECT_FALSE(has_answer(sent[0].second, "old._x._tcp.local"))
		<< "a record past half its TTL is no known answer";
	mdns_query_delete_node(q);
}

// Records whose names differ from the query's in case reach it with the case
// they came in, go out as its known answers, and leave with their goodbye in
// yet another case.
TEST(MdnsQuery, NamesMatchWhateverTheirCase)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 1);
	watcher w{&v, {}};
	mdns_query_node *q = add_watch(iface, &w, "_X._tcp.local", MDNS_T_PTR);
	v.run(150); // the first send
	v.inject(response({NAME(MDNS_T_PTR, "_x._TCP.local", "A._x._tcp.local", 4500)}));
	v.run(1);
	ASSERT_EQ(w.count(0), 1u) << "a record in another case did not reach the query";
	EXPECT_EQ(w.calls[0].name, "_x._TCP.local");
	EXPECT_EQ(w.calls[0].data, "A._x._tcp.local");
	const size_t mark = v.mark();
	v.run(1000); // the second send
	auto sent = queries_from(v, "192.0.2.1", mark);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].second.qd.at(0).name, "_X._tcp.local");
	EXPECT_TRUE(has_answer(sent[0].second, "A._x._tcp.local")) << "not sent as a known answer";
	v.inject(response({NAME(MDNS_T_PTR, "_X._TCP.LOCAL", "a._X._tcp.local", 0)}));
	v.run(1100);
	EXPECT_EQ(w.count(1), 1u) << "the goodbye in another case left the record cached";
	EXPECT_EQ(iface->cache.count, 0u);
	mdns_query_delete_node(q);
}

// 60 known answers do not fit one message: the query goes out in parts with
// TC, and a responder on the link answers the whole of it once.
TEST(MdnsQuery, SplitKnownAnswers)
{
	vlan v;
	mdns_iface *querier = v.host("192.0.2.1", 1);
	mdns_iface *responder = v.host("192.0.2.2", 2);
	mdns_group *g = mdns_group_create(responder, nullptr);
	ASSERT_NE(add_own(g, NAME(MDNS_T_PTR, kSvc, "theirs._x._tcp.local")), nullptr);
	mdns_group_commit(g);
	// The querier cached the responder's announcements; past half their TTL
	// they are no known answer any more.
	v.run(2300000);
	std::vector<rr_spec> many;
	for (int i = 0; i < 60; i++)
		many.push_back(NAME(MDNS_T_PTR, kSvc,
				    "instance-number-" + std::to_string(i) + "._x._tcp.local"));
	v.inject(response(many), MDNS_PORT, "192.0.2.9", "192.0.2.1");
	v.run(0);
	const size_t mark = v.mark();
	watcher w{&v, {}};
	mdns_query_node *q = add_watch(querier, &w, kSvc, MDNS_T_PTR);
	ASSERT_NE(q, nullptr);
	v.run(900); // the first send, the responder's deferral and its answer
	auto parts = queries_from(v, "192.0.2.1", mark);
	ASSERT_GE(parts.size(), 2u);
	EXPECT_TRUE(parts[0].second.tc);
	EXPECT_EQ(parts[0].second.qd.size(), 1u);
	size_t answers = 0;
	for (auto &[time, d] : parts) {
		EXPECT_EQ(time, parts[0].first);
		answers += d.count('a');
	}
	EXPECT_EQ(answers, 60u);
	int replies = 0;
	for (const mdns_vnet_msg &m : from_hosts(v.sent_since(mark))) {
		decoded d = decode(m.bytes);
		if (addr_text(m.from) == "192.0.2.2" && d.response) {
			replies++;
			EXPECT_TRUE(d.find('a', kSvc, MDNS_T_PTR));
		}
	}
	EXPECT_EQ(replies, 1);
	mdns_query_delete_node(q);
}

// A record of TTL 120: renewals at 80, 90 and 95 % of the TTL with the first
// matching local query as their only question, removal at 121 s with
// "gone"; no renewal for a record no query wants; a refresh starts over; a
// goodbye removes the record 1 s later; a cache-flush record retires older
// records of its name, class and type.
TEST(MdnsCache, Life)
{
	for (u64 seed = 1; seed <= 20; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", seed);
		watcher w{&v, {}};
		// Two queries match the A record; {n, IN, A} is first in tree order.
		mdns_query_node *qany = nullptr, *qa = nullptr, *qr = nullptr;
		v.inject(response({A("n.local", "192.0.2.5", 120), A("refreshed.local", "192.0.2.6", 120),
				   A("unwanted.local", "192.0.2.7", 120)}));
		v.run(0);
		qany = add_watch(iface, &w, "n.local", MDNS_T_ANY);
		qa = add_watch(iface, &w, "n.local", MDNS_T_A);
		qr = add_watch(iface, &w, "refreshed.local", MDNS_T_A);
		ASSERT_EQ(w.calls.size(), 3u) << "each query is told of the cached record at once";
		v.run(100000);
		v.inject(response({A("refreshed.local", "192.0.2.6", 120)}));
		v.run(150000);
		std::vector<u64> renew_n, renew_r;
		for (auto &[time, d] : queries_from(v, "192.0.2.1")) {
			// Renewals carry no known answer; the queries' own sends at
			// 63 and 127 s fall outside these windows.
			if (d.rr.empty() && d.qd.size() == 1 && time > 90000) {
				if (d.qd[0].name == "n.local" && time < 121000) {
					EXPECT_EQ(d.qd[0].type, MDNS_T_A) << "the first matching query";
					renew_n.push_back(time);
				} else if (d.qd[0].name == "refreshed.local") {
					renew_r.push_back(time);
				}
			}
			for (const q_text &q : d.qd)
				EXPECT_NE(q.name, "unwanted.local") << "renewal for a record no query wants";
		}
		ASSERT_EQ(renew_n.size(), 3u);
		EXPECT_GE(renew_n[0], 96000u);
		EXPECT_LE(renew_n[0], 98400u);
		EXPECT_GE(renew_n[1], 108000u);
		EXPECT_LE(renew_n[1], 110400u);
		EXPECT_GE(renew_n[2], 114000u);
		EXPECT_LE(renew_n[2], 116400u);
		// refreshed.local: its first renewal came before the refresh at 100 s.
		ASSERT_GE(renew_r.size(), 2u);
		EXPECT_LE(renew_r[0], 98400u);
		EXPECT_GE(renew_r[1], 196000u) << "a refresh starts the life over";
		EXPECT_LE(renew_r[1], 198400u);
		// n.local went at 121 s, reported to both of its queries.
		size_t gone = 0;
		for (const seen &s : w.calls)
			if (s.name == "n.local" && s.gone) {
				EXPECT_EQ(s.time_ms, 121000u);
				gone++;
			}
		EXPECT_EQ(gone, 2u);
		mdns_query_delete_node(qany);
		mdns_query_delete_node(qa);
		mdns_query_delete_node(qr);
	}
}

TEST(MdnsCache, GoodbyeAndFlush)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 7);
	watcher w{&v, {}};
	mdns_query_node *q = add_watch(iface, &w, "n.local", MDNS_T_A);
	v.inject(response({A("n.local", "192.0.2.5", 120, MDNS_KEY_UNIQUE)}));
	v.run(1500);
	v.inject(response({A("n.local", "192.0.2.6", 120)}));
	v.run(500);
	// Seen 2 s ago: retired by the flush; seen 500 ms ago: kept.
	v.inject(response({A("n.local", "192.0.2.7", 120, MDNS_KEY_UNIQUE)}));
	v.run(999);
	EXPECT_EQ(w.count(1), 0u) << "removed before 1 s";
	v.run(1);
	ASSERT_EQ(w.count(1), 1u);
	EXPECT_EQ(w.calls.back().data, "192.0.2.5");
	EXPECT_EQ(iface->cache.count, 2u);
	// A goodbye removes its record 1 s later, with gone = 1.
	v.inject(response({A("n.local", "192.0.2.6", 0)}));
	v.run(500);
	// A query added meanwhile hears of the live record only: of the expiring
	// one it would hear "appeared" but never "gone".
	watcher late{&v, {}};
	mdns_query_node *lq = add_watch(iface, &late, "n.local", MDNS_T_A);
	ASSERT_EQ(late.calls.size(), 1u);
	EXPECT_EQ(late.calls[0].data, "192.0.2.7");
	mdns_query_delete_node(lq);
	v.run(499);
	EXPECT_EQ(w.count(1), 1u);
	v.run(1);
	ASSERT_EQ(w.count(1), 2u);
	EXPECT_EQ(w.calls.back().data, "192.0.2.6");
	EXPECT_EQ(w.count(0), 3u);
	mdns_query_delete_node(q);
}

namespace {

// Callbacks that change the query tree while they are being called.
struct mutator {
	mdns_iface *iface = nullptr;
	mdns_query_node *other = nullptr; // deleted by delete_other
	std::vector<std::string> order;
	int further = 0;
};
mutator *g_mut;

void delete_self(mdns_query_node *q, const mdns_rr *, int)
{
	g_mut->order.push_back("self");
	mdns_query_delete(g_mut->iface, &q->key.key, delete_self);
}

void delete_other(mdns_query_node *, const mdns_rr *, int)
{
	g_mut->order.push_back("other");
	if (g_mut->other) {
		mdns_query_delete_node(g_mut->other);
		g_mut->other = nullptr;
	}
}

void deleted_victim(mdns_query_node *, const mdns_rr *, int)
{
	g_mut->order.push_back("victim");
}

void further(mdns_query_node *, const mdns_rr *, int)
{
	g_mut->order.push_back("further");
	g_mut->further++;
}

void adder(mdns_query_node *, const mdns_rr *, int)
{
	g_mut->order.push_back("adder");
	mdns_name *n = nameset_get(&g_mut->iface->ctx->names, "m.local");
	mdns_key k = {.name = n, .cls = MDNS_C_IN, .type = MDNS_T_A, .flags = 0};
	EXPECT_EQ(mdns_query_add(g_mut->iface, &k, further, nullptr), 0);
	nameset_put(&g_mut->iface->ctx->names, n);
}

} // namespace

// During a report (rr_notify) and the at-once report of mdns_query_add,
// callbacks delete their own query, delete another query of the same name,
// and add a query whose at-once report calls a further callback. No node is
// called after its deletion, none is freed under a caller, and everything is
// released at the end (the sanitizer build checks the memory).
TEST(MdnsQuery, CallbacksChangeTheTree)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 3);
	mutator m;
	m.iface = iface;
	g_mut = &m;
	v.inject(response({A("m.local", "192.0.2.8", 120)}));
	v.run(0);
	// Tree order of the queries of n.local: {IN, A} twice (in insertion
	// order), then {IN, ANY}, then {ANY, ANY}.
	mdns_name *n = nameset_get(&iface->ctx->names, "n.local");
	mdns_key ka = {.name = n, .cls = MDNS_C_IN, .type = MDNS_T_A, .flags = 0};
	mdns_key kany = {.name = n, .cls = MDNS_C_IN, .type = MDNS_T_ANY, .flags = 0};
	mdns_key kall = {.name = n, .cls = MDNS_C_ANY, .type = MDNS_T_ANY, .flags = 0};
	ASSERT_EQ(mdns_query_add(iface, &ka, delete_self, nullptr), 0);
	ASSERT_EQ(mdns_query_add(iface, &ka, delete_other, nullptr), 0);
	m.other = mdns_query_add_node(iface, &kany, deleted_victim, nullptr);
	ASSERT_EQ(mdns_query_add(iface, &kall, adder, nullptr), 0);
	nameset_put(&iface->ctx->names, n);
	EXPECT_TRUE(m.order.empty());

	v.inject(response({A("n.local", "192.0.2.5", 120)}));
	v.run(0);
	EXPECT_EQ(m.order, (std::vector<std::string>{"self", "other", "adder", "further"}));
	EXPECT_EQ(m.other, nullptr);
	EXPECT_EQ(iface->queries.count, 3u) << "delete_other, adder and the new m.local query";

	// At once: the callback deletes its own query, then one deletes another.
	m.order.clear();
	mdns_name *mn = nameset_get(&iface->ctx->names, "m.local");
	mdns_key km = {.name = mn, .cls = MDNS_C_IN, .type = MDNS_T_A, .flags = 0};
	ASSERT_EQ(mdns_query_add(iface, &km, delete_self, nullptr), 0);
	EXPECT_EQ(m.order, std::vector<std::string>{"self"});
	EXPECT_EQ(iface->queries.count, 3u);
	m.other = mdns_query_add_node(iface, &km, deleted_victim, nullptr);
	ASSERT_NE(m.other, nullptr);
	EXPECT_EQ(m.other->ref, 2) << "the tree's and the caller's";
	mdns_query_node *held = m.other;
	held->ref++; // the test keeps it to look at after its deletion
	mdns_query_node *q = mdns_query_add_node(iface, &km, delete_other, nullptr);
	EXPECT_EQ(m.order, (std::vector<std::string>{"self", "victim", "other"}));
	EXPECT_FALSE(key_node_in_tree(&held->key));
	EXPECT_EQ(held->ref, 1) << "only the test's own reference is left";
	query_tree_put_node(held);
	mdns_query_delete_node(q);

	// The goodbye's report: the deleted ones stay silent.
	m.order.clear();
	v.inject(response({A("n.local", "192.0.2.5", 0)}));
	v.run(1000);
	EXPECT_EQ(m.order, (std::vector<std::string>{"other", "adder", "further"}));
	mdns_query_delete(iface, &ka, delete_other);
	mdns_query_delete(iface, &kall, adder);
	mdns_query_delete(iface, &km, further);
	nameset_put(&iface->ctx->names, mn);
	EXPECT_EQ(iface->queries.count, 0u);
	g_mut = nullptr;
}

// Delays from TTLs stay in range: a huge TTL does not wrap into an early
// renewal, and late timers with a tiny TTL do not wrap into a record that
// never expires.
TEST(MdnsCache, DelaysFromExtremeTtls)
{
	{
		SCOPED_TRACE("TTL 8589935 s");
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 1);
		watcher w{&v, {}};
		mdns_query_node *q = add_watch(iface, &w, "n.local", MDNS_T_A);
		v.inject(response({A("n.local", "192.0.2.5", 8589935)}));
		v.run(3600000);
		ASSERT_EQ(iface->cache.count, 1u);
		auto *c = ruk_container_of(rb_first(&iface->cache.root), mdns_cache_node, rr.node);
		EXPECT_EQ(c->state, MDNS_CACHE_FRESH) << "the record went to its renewals early";
		auto sent = queries_from(v, "192.0.2.1");
		EXPECT_EQ(sent.size(), 12u) << "only the query's own schedule";
		for (size_t i = 0; i < sent.size(); i++)
			EXPECT_TRUE(has_answer(sent[i].second, "192.0.2.5")) << "send " << i;
		mdns_query_delete_node(q);
	}
	{
		SCOPED_TRACE("TTL 1 s, every timer 50 ms late");
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 1);
		watcher w{&v, {}};
		mdns_query_node *q = add_watch(iface, &w, "n.local", MDNS_T_A);
		mdns_vclock_set_lateness(&v.vc, 50);
		v.inject(response({A("n.local", "192.0.2.5", 1)}));
		v.run(3000);
		EXPECT_EQ(iface->cache.count, 0u) << "the record never expired";
		EXPECT_EQ(w.count(1), 1u);
		mdns_query_delete_node(q);
	}
	EXPECT_EQ(mdns_clamp_delay(-30), 0u);
	EXPECT_EQ(mdns_clamp_delay(4294967500ll), UINT32_MAX);
	EXPECT_EQ(query_interval_ms(1000, 0), 1000u);
	EXPECT_EQ(query_interval_ms(1000, 11), 2048000u);
	EXPECT_EQ(query_interval_ms(1000, 12), 3600000u);
	for (u32 sends : {23u, 32u, 33u, 64u, UINT32_MAX})
		EXPECT_EQ(query_interval_ms(1000, sends), 3600000u) << sends << " sends";
}

// A query that exists before a group is committed hears "appeared" once
// when its records become visible and "gone" once when the group goes, for
// a shared-only group as for one with a unique record.
TEST(MdnsQuery, GroupsReportToLocalQueries)
{
	for (bool unique : {false, true}) {
		SCOPED_TRACE(unique ? "with a unique record" : "shared only");
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 4);
		watcher w{&v, {}};
		mdns_query_node *q = add_watch(iface, &w, kSvc, MDNS_T_PTR);
		mdns_group *g = mdns_group_create(iface, nullptr);
		ASSERT_NE(add_own(g, NAME(MDNS_T_PTR, kSvc, "i._x._tcp.local")), nullptr);
		if (unique) {
			ASSERT_NE(add_own(g, A("h.local", "192.0.2.1", 120, MDNS_KEY_UNIQUE)), nullptr);
		}
		mdns_group_commit(g);
		v.run(unique ? 1500 : 0);
		ASSERT_EQ(w.calls.size(), 1u);
		EXPECT_EQ(w.calls[0].gone, 0);
		EXPECT_EQ(w.calls[0].data, "i._x._tcp.local");
		v.run(20000);
		mdns_group_delete(g);
		ASSERT_EQ(w.calls.size(), 2u);
		EXPECT_EQ(w.calls[1].gone, 1);
		v.run(5000);
		EXPECT_EQ(w.calls.size(), 2u) << "our own goodbye came back as a report";
		mdns_query_delete_node(q);
	}
}
