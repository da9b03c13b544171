// Announce groups and the responder on a virtual link: probe and announce
// timing, the records of a service, answering, conflicts and renaming, and
// two responders that claim one host name.
#include <gtest/gtest.h>

#include <functional>

#include "vlan_fixture.h"

using namespace mdns_test;

namespace {

const rr_spec kOurA = A(kHost, "192.0.2.1", 120, MDNS_KEY_UNIQUE);

// Passes what the link carried since `mark` through from_hosts. With the default mark of 0,
// everything since the vlan was built is included.
std::vector<mdns_vnet_msg> host_msgs(const vlan &v, size_t mark = 0)
{
	return from_hosts(v.sent_since(mark));
}

// A probe is a well-formed query, not a response, with at least one record counted under 'n'. That
// is the section probe() fills through SEC_NS.
bool is_probe(const decoded &d)
{
	return d.ok && !d.response && d.count('n');
}

// `qflags` goes to the question key. MDNS_KEY_UNICAST there makes a QU question, which the
// Answering rows expect to be answered by unicast.
std::vector<u8> question(const char *name, u16 type, u16 cls = MDNS_C_IN, u32 qflags = 0)
{
	return make_msg([&](mdns_pkt *p) { add_question(p, name, type, cls, qflags); });
}

// A probe for `name` carrying `records` in its authority section.
std::vector<u8> probe(const char *name, const std::vector<rr_spec> &records, u16 cls = MDNS_C_IN,
		      u16 type = MDNS_T_ANY)
{
	// The question is QU and by default of type ANY in class IN. The class ANY test overrides both
	// to probe {host, ANY, A}.
	return make_msg([&](mdns_pkt *p) {
		add_question(p, name, type, cls, MDNS_KEY_UNICAST);
		for (const rr_spec &r : records)
			add_rr(p, SEC_NS, r);
	});
}

} // namespace

// Probes at t, t+250, t+500 (t within 250 ms of commit), announcements 1, 2,
// 4 and 8 s apart from t+750, announced at t+15750.
TEST(MdnsGroups, GroupTiming)
{
	// The first probe's delay depends on the host's seed, so 20 seeds check that the whole
	// schedule moves with it rather than with the clock.
	for (u64 seed = 1; seed <= 20; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", seed);
		mdns_group *g = mdns_group_create(iface, nullptr);
		ASSERT_NE(add_own(g, kOurA), nullptr);
		ASSERT_NE(add_own(g, NAME(MDNS_T_PTR, kType, kInstance)), nullptr);
		// The group holds a unique record, so commit starts probing. SharedEmptyAndDeletedGroups
		// shows groups without unique records skip this state.
		mdns_group_commit(g);
		EXPECT_EQ(g->state, MDNS_GROUP_PROBING);
		v.run(300);
		auto msgs = host_msgs(v);
		ASSERT_FALSE(msgs.empty());
		// Every expected time is relative to the first probe. For example, with t = 120 the probes
		// go at 120, 370 and 620, the announcements at 870, 1870, 3870 and 7870, and the state
		// turns ANNOUNCED at 15870.
		const u64 t = msgs[0].time_ms;
		EXPECT_LE(t, 250u);
		// t+15750 is 750 + 1000 + 2000 + 4000 + 8000. The 8 s wait after the fourth announcement
		// ends in the state change, so one ms earlier the group must still be ANNOUNCING.
		v.run_to(t + 15749);
		EXPECT_EQ(g->state, MDNS_GROUP_ANNOUNCING);
		v.run(1);
		EXPECT_EQ(g->state, MDNS_GROUP_ANNOUNCED);
		v.run(20000);
		msgs = host_msgs(v);
		// Seven messages in all: three probes and four announcements. No fifth announcement is
		// sent when the final wait ends.
		const u64 want[] = {t, t + 250, t + 500, t + 750, t + 1750, t + 3750, t + 7750};
		ASSERT_EQ(msgs.size(), std::size(want));
		for (size_t i = 0; i < msgs.size(); i++) {
			SCOPED_TRACE("message " + std::to_string(i));
			EXPECT_EQ(msgs[i].time_ms, want[i]);
			EXPECT_TRUE(msgs[i].group);
			decoded d = decode(msgs[i].bytes);
			ASSERT_TRUE(d.ok);
			// Probes ask {host, IN, ANY} with the QU bit. Their authority section holds only the
			// unique A record, without cache-flush, and no answers. The shared PTR is never
			// probed.
			if (i < 3) {
				ASSERT_TRUE(is_probe(d));
				ASSERT_EQ(d.qd.size(), 1u);
				EXPECT_EQ(d.qd[0].name, kHost);
				EXPECT_EQ(d.qd[0].cls, MDNS_C_IN);
				EXPECT_EQ(d.qd[0].type, MDNS_T_ANY);
				EXPECT_TRUE(d.qd[0].qu);
				ASSERT_EQ(d.count('n'), 1u);
				EXPECT_FALSE(d.rr[0].flush) << "probe record with cache-flush";
				EXPECT_EQ(d.count('a'), 0u);
			} else {
				// Announcements carry both records, and only the unique A has the cache-flush bit.
				EXPECT_TRUE(d.response);
				ASSERT_EQ(d.count('a'), 2u);
				EXPECT_TRUE(d.find('a', kHost, MDNS_T_A)->flush);
				EXPECT_FALSE(d.find('a', kType, MDNS_T_PTR)->flush);
			}
		}
	}
}

TEST(MdnsGroups, SharedEmptyAndDeletedGroups)
{
	{
		SCOPED_TRACE("shared records only: announced without probes");
		vlan v;
		mdns_group *g = mdns_group_create(v.host("192.0.2.1", 3), nullptr);
		// A group of shared records only goes straight to ANNOUNCING at commit. Its first
		// announcement must fall 20 to 120 ms later.
		add_own(g, NAME(MDNS_T_PTR, kType, kInstance));
		mdns_group_commit(g);
		EXPECT_EQ(g->state, MDNS_GROUP_ANNOUNCING);
		v.run(200);
		auto msgs = host_msgs(v);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_GE(msgs[0].time_ms, 20u);
		EXPECT_LE(msgs[0].time_ms, 120u);
		EXPECT_TRUE(decode(msgs[0].bytes).response);
	}
	{
		SCOPED_TRACE("empty group: announced at commit, nothing sent");
		vlan v;
		mdns_group *g = mdns_group_create(v.host("192.0.2.1", 3), nullptr);
		// With no records there is nothing to probe or announce, so commit finishes the group at
		// once.
		mdns_group_commit(g);
		EXPECT_EQ(g->state, MDNS_GROUP_ANNOUNCED);
		v.run(20000);
		EXPECT_TRUE(host_msgs(v).empty());
	}
	{
		SCOPED_TRACE("deleting an announced group sends every record at TTL 0, once");
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 3);
		// After 17000 ms the group is past the 15750 ms schedule, even with a first probe delayed
		// by up to 250 ms.
		published p = v.publish(iface, kHost, "192.0.2.1");
		v.run(17000);
		size_t mark = v.mark();
		// A goodbye carries all five service records at TTL 0 in one message, and the records
		// leave the announce tree.
		mdns_group_delete(p.group);
		v.run(20000);
		auto msgs = host_msgs(v, mark);
		ASSERT_EQ(msgs.size(), 1u);
		decoded d = decode(msgs[0].bytes);
		EXPECT_TRUE(d.response);
		ASSERT_EQ(d.count('a'), 5u);
		for (const rr_text &r : d.rr)
			EXPECT_EQ(r.ttl, 0u) << r.name;
		EXPECT_EQ(iface->announce.count, 0u);
	}
	{
		SCOPED_TRACE("deleting a probing group sends nothing");
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 3);
		published p = v.publish(iface, kHost, "192.0.2.1");
		// At 300 ms the group is still probing, since no announcement can come before t+750.
		v.run(300);
		ASSERT_EQ(p.group->state, MDNS_GROUP_PROBING);
		// The mark excludes the probes already sent, so anything caught afterwards would be a
		// goodbye or a further probe.
		size_t mark = v.mark();
		mdns_group_delete(p.group);
		v.run(20000);
		EXPECT_TRUE(host_msgs(v, mark).empty());
	}
}

TEST(MdnsGroups, ServiceRecords)
{
	for (const char *addr : {"192.0.2.1", "2001:db8::1"}) {
		SCOPED_TRACE(addr);
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 1);
		mdns_group *g = mdns_group_create(iface, nullptr);
		mdns_service svc = advertised(kHost, addr);
		mdns_announce_node *r[MDNS_SVC_RECORDS];
		// The records come back in r in a fixed order: address, SRV, TXT, the type's PTR, and the
		// services PTR. The want table and the MDNS_SVC_* indexes rely on that order.
		ASSERT_EQ(mdns_group_add_service(g, &svc, r), 0);
		// Any colon in the text is taken to mean an IPv6 address.
		const bool v6 = strchr(addr, ':');
		const struct {
			const char *owner;
			u16 type;
			u32 ttl;
			bool unique;
			std::string data;
		} want[] = {
			{kHost, v6 ? (u16)MDNS_T_AAAA : (u16)MDNS_T_A, 120, true, addr},
			{kInstance, MDNS_T_SRV, 120, false, std::string("0 0 2510 ") + kHost},
			{kInstance, MDNS_T_TXT, 4500, false, ""},
			{kType, MDNS_T_PTR, 4500, false, kInstance},
			{kServices, MDNS_T_PTR, 4500, false, kType},
		};
		for (int i = 0; i < MDNS_SVC_RECORDS; i++) {
			SCOPED_TRACE(i);
			const mdns_rr &rr = r[i]->rr.rr;
			EXPECT_STREQ(rr.key.name->name, want[i].owner);
			EXPECT_EQ(rr.key.cls, MDNS_C_IN);
			EXPECT_EQ(rr.key.type, want[i].type);
			EXPECT_EQ(rr.ttl, want[i].ttl);
			// Only the address record is expected to carry MDNS_KEY_UNIQUE; SRV and TXT are shared
			// here.
			EXPECT_EQ((rr.key.flags & MDNS_KEY_UNIQUE) != 0, want[i].unique);
			EXPECT_EQ(rdata_text(rr), want[i].data);
			EXPECT_EQ(r[i]->group, g);
		}
	}
	{
		// A family that is neither IPv4 nor IPv6 makes the call fail with -1. It must release any
		// name it took and leave no node in the announce tree.
		SCOPED_TRACE("an AF_UNIX address leaves nothing behind");
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 1);
		mdns_group *g = mdns_group_create(iface, nullptr);
		mdns_service svc = advertised(kHost, "192.0.2.1");
		svc.addr.ss_family = AF_UNIX;
		mdns_announce_node *r[MDNS_SVC_RECORDS];
		EXPECT_EQ(mdns_group_add_service(g, &svc, r), -1);
		EXPECT_EQ(iface->announce.count, 0u);
		EXPECT_EQ(nameset_size(&iface->ctx->names), 0u);
	}
	{
		SCOPED_TRACE("an allocation failure part way leaves nothing behind");
		log_capture quiet;
		// Failing allocation number n, for n = 0, 1, 2 and so on, hits each failure point in turn.
		// The loop stops at the first n large enough for the call to succeed.
		for (int n = 0; n < 16; n++) {
			vlan v;
			mdns_iface *iface = v.host("192.0.2.1", 1);
			mdns_group *g = mdns_group_create(iface, nullptr);
			mdns_service svc = advertised(kHost, "192.0.2.1");
			mdns_announce_node *r[MDNS_SVC_RECORDS];
			// The failure injection is cleared with -1 right after the call, so it covers only
			// mdns_group_add_service and not the checks below.
			mdns_test_fail_alloc_after(n);
			int rc = mdns_group_add_service(g, &svc, r);
			mdns_test_fail_alloc_after(-1);
			if (rc == 0)
				break;
			EXPECT_EQ(iface->announce.count, 0u) << "after " << n << " allocations";
			EXPECT_EQ(nameset_size(&iface->ctx->names), 0u) << "after " << n << " allocations";
		}
	}
}

// Renaming touches the address record and the SRV target only.
TEST(MdnsGroups, RenameChangesOnlyTheHostName)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 1);
	mdns_group *g = mdns_group_create(iface, nullptr);
	mdns_service svc = advertised(kHost, "192.0.2.1");
	mdns_announce_node *r[MDNS_SVC_RECORDS];
	ASSERT_EQ(mdns_group_add_service(g, &svc, r), 0);
	std::vector<std::string> before;
	for (mdns_announce_node *n : r)
		before.push_back(std::string(n->rr.rr.key.name->name) + " " + rdata_text(n->rr.rr));
	// Renaming needs an uncommitted group. CommittedGroupsRefuseChanges shows a committed one
	// aborts.
	ASSERT_EQ(mdns_service_instance_reset_name(iface->ctx, r, "9.c1.quillbar.local"), 0);
	EXPECT_STREQ(r[MDNS_SVC_ADDR]->rr.rr.key.name->name, "9.c1.quillbar.local");
	EXPECT_EQ(rdata_text(r[MDNS_SVC_SRV]->rr.rr), "0 0 2510 9.c1.quillbar.local");
	EXPECT_STREQ(r[MDNS_SVC_SRV]->rr.rr.key.name->name, kInstance);
	for (int i : {MDNS_SVC_TXT, MDNS_SVC_PTR, MDNS_SVC_SERVICES})
		EXPECT_EQ(std::string(r[i]->rr.rr.key.name->name) + " " + rdata_text(r[i]->rr.rr),
			  before[i]);
	// The old name is released and the tree still finds each record.
	EXPECT_EQ(nameset_size(&iface->ctx->names), 4u);
	// The address record's owner changed, so its tree key changed too. Each node must still be
	// found under its current record, which means the rename re-keyed it rather than leaving it in
	// its old place.
	for (mdns_announce_node *n : r)
		EXPECT_EQ(rr_tree_get(&iface->announce, &n->rr.rr), &n->rr);
}

TEST(MdnsGroupsDeathTest, CommittedGroupsRefuseChanges)
{
	// The threadsafe style runs each death statement in a freshly started child process rather
	// than a fork of this one.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 1);
	published p = v.publish(iface, kHost, "192.0.2.1");
	// publish has committed the group, so adding a record trips an assertion whose text names
	// MDNS_GROUP_NEW.
	EXPECT_DEATH(add_own(p.group, NAME(MDNS_T_PTR, kType, "other._quillbar._tcp.local")),
		     "MDNS_GROUP_NEW");
	EXPECT_DEATH(mdns_service_instance_reset_name(iface->ctx, p.records, "9.c1.quillbar.local"),
		     "MDNS_GROUP_NEW");
}

namespace {

struct answer_result {
	// Kept in the order sent, and msgs is decoded in the same order. one_reply relies on this to
	// map a decoded reply back to its message.
	std::vector<mdns_vnet_msg> sent; // by the responder after the injection
	std::vector<decoded> msgs;
	std::vector<std::string> log;
	mdns_iface *iface;
	service_owner *owner;

	// Queries the responder sends, such as probes, are left out. Only responses count as answers.
	std::vector<const decoded *> responses() const
	{
		std::vector<const decoded *> out;
		for (const decoded &d : msgs)
			if (d.response)
				out.push_back(&d);
		return out;
	}
	void expect_no_response() const { EXPECT_TRUE(responses().empty()) << "unexpected response"; }
	// The one reply; multicast unless `to_port` is given.
	const decoded &one_reply(u16 to_port = 0) const
	{
		auto rs = responses();
		EXPECT_EQ(rs.size(), 1u);
		// On a wrong count this returns an empty decoded, so the caller's own assertions fail
		// instead of reading a reply that does not exist.
		static const decoded none;
		if (rs.size() != 1)
			return none;
		// rs[0] points into msgs, so its distance from msgs.data() is its index, and that index
		// matches sent.
		const mdns_vnet_msg &m = sent[(size_t)(rs[0] - msgs.data())];
		// Times are shifted to the injection, so 0 means the reply went out in the same ms as the
		// question arrived.
		EXPECT_EQ(m.time_ms, 0u) << "reply not at once";
		// A multicast reply is expected when no port is given; otherwise a unicast reply to the
		// querier on that port.
		EXPECT_EQ(m.group, to_port == 0);
		if (to_port) {
			EXPECT_EQ(addr_text(m.to), kQuerier);
			EXPECT_EQ(ntohs(m.to.sin_port), to_port);
		}
		return *rs[0];
	}
};

enum class phase { announced, probing };

// An announced (or still probing) responder with the advertiser's service
// at 192.0.2.1 gets one message from the querier at 192.0.2.9.
void answer(phase ph, const std::vector<u8> &m, u16 port, int log_level, u64 run_ms,
	    const std::function<void(const answer_result &)> &check)
{
	vlan v;
	// The fixed seed 11 keeps the random delays the same in every row.
	mdns_iface *iface = v.host("192.0.2.1", 11);
	service_owner owner;
	v.publish_owned(iface, &owner, "192.0.2.1");
	// For the probing phase nothing is run, so the message arrives at commit time while the group
	// has only begun probing.
	v.run(ph == phase::announced ? 17000 : 0);
	size_t mark = v.mark();
	const u64 base = v.now();
	// log_level decides which log lines are captured. The rows that look for no-conflict or lookup
	// messages pass 10 or 11 instead of 4.
	log_capture cap(log_level);
	v.inject(m, port);
	v.run(run_ms);
	answer_result r{.sent = host_msgs(v, mark), .msgs = {}, .log = cap.take(), .iface = iface,
			.owner = &owner};
	for (mdns_vnet_msg &s : r.sent) {
		s.time_ms -= base;
		r.msgs.push_back(decode(s.bytes));
	}
	check(r);
}

} // namespace

TEST(MdnsAnswering, Answering)
{
	const rr_spec their_a = A(kHost, "192.0.2.2", 120, MDNS_KEY_UNIQUE);
	struct row {
		const char *name;
		std::vector<u8> msg;
		u16 port = MDNS_PORT;
		int log_level = 4;
		std::function<void(const answer_result &)> check;
	} rows[] = {
		{"PTR question: answered by multicast", question(kType, MDNS_T_PTR), MDNS_PORT, 4,
		 [](const answer_result &r) {
			 const decoded &d = r.one_reply();
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].data, kInstance);
		 }},
		{"our PTR known with TTL 2251: not answered",
		 make_msg([&](mdns_pkt *p) {
			 add_question(p, kType, MDNS_T_PTR);
			 // Our PTR has TTL 4500. A known answer suppresses it only when its TTL is above half
			 // of that, so 2251 suppresses and 2250, in the next row, does not.
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, kType, kInstance, 2251));
		 }),
		 MDNS_PORT, 4, [](const answer_result &r) { r.expect_no_response(); }},
		{"our PTR known with TTL 2250: answered",
		 make_msg([&](mdns_pkt *p) {
			 add_question(p, kType, MDNS_T_PTR);
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, kType, kInstance, 2250));
		 }),
		 MDNS_PORT, 4, [](const answer_result &r) { EXPECT_EQ(r.one_reply().count('a'), 1u); }},
		{"QU question: unicast to the source",
		 question(kType, MDNS_T_PTR, MDNS_C_IN, MDNS_KEY_UNICAST), MDNS_PORT, 4,
		 [](const answer_result &r) { EXPECT_EQ(r.one_reply(MDNS_PORT).count('a'), 1u); }},
		{"legacy A query from port 53: its ID, question echoed, TTL 8, no cache-flush",
		 make_msg([](mdns_pkt *p) { add_question(p, kHost, MDNS_T_A); }, 0, 0x4242), 53, 4,
		 [](const answer_result &r) {
			 // The legacy reply goes to port 53 with the query's ID and its question echoed. The A
			 // record is sent at TTL 8 instead of 120, with no cache-flush bit.
			 const decoded &d = r.one_reply(53);
			 EXPECT_EQ(d.id, 0x4242);
			 ASSERT_EQ(d.qd.size(), 1u);
			 EXPECT_EQ(d.qd[0].name, kHost);
			 EXPECT_EQ(d.qd[0].type, MDNS_T_A);
			 EXPECT_FALSE(d.qd[0].qu);
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].ttl, 8u);
			 EXPECT_FALSE(d.rr[0].flush);
		 }},
		{"a probe for our host with another address while announced: answered at once",
		 probe(kHost, {their_a}), MDNS_PORT, 4,
		 [](const answer_result &r) {
			 // While announced, a probe with a different address is defended by a unicast reply
			 // holding our A with cache-flush. The owner's conflict callback is not called.
			 const decoded &d = r.one_reply(MDNS_PORT);
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].data, "192.0.2.1");
			 EXPECT_TRUE(d.rr[0].flush);
			 EXPECT_EQ(r.owner->conflicts, 0);
		 }},
		{"a probe with our own address: the same set, nothing sent", probe(kHost, {kOurA}),
		 MDNS_PORT, 10,
		 [](const answer_result &r) {
			 // Identical unique records mean both sides claim the same thing, so there is no
			 // conflict and nothing to send.
			 r.expect_no_response();
			 EXPECT_TRUE(has_line(r.log, "got the same set of unique records, no conflict"));
		 }},
		{"a legacy probe is dropped", probe(kHost, {their_a}), 53, 4,
		 [](const answer_result &r) {
			 // A probe from port 53 is dropped as a whole. The log names its question.
			 r.expect_no_response();
			 EXPECT_TRUE(has_line(r.log, "mdns|mdns: Packet considered probe and legacy, dropping "
						     "(3.c1.quillbar.local (A))"));
		 }},
		{"a probe holding all our shared records",
		 probe(kInstance, {SRV(kInstance, 0, 0, 2510, kHost, 120), RAW(kInstance, MDNS_T_TXT, {})}),
		 MDNS_PORT, 10,
		 [](const answer_result &r) {
			 // When the probe holds every shared record we have at that name, the log reports no
			 // conflict and nothing is sent. With only the SRV, in the next row, the reply carries
			 // both SRV and TXT.
			 r.expect_no_response();
			 EXPECT_TRUE(has_line(r.log, "our shared records are a subset of probed unique "
						     "records, no conflict"));
		 }},
		{"a probe holding only one of our shared records: answered",
		 probe(kInstance, {SRV(kInstance, 0, 0, 2510, kHost, 120)}), MDNS_PORT, 4,
		 [](const answer_result &r) { EXPECT_EQ(r.one_reply(MDNS_PORT).count('a'), 2u); }},
		{"a name we do not have", question("other.local", MDNS_T_A), MDNS_PORT, 11,
		 [](const answer_result &r) {
			 r.expect_no_response();
			 // The lookup found nothing for the name, so the question leaves no trace but this log
			 // line.
			 EXPECT_TRUE(has_line(r.log, "res|pkt_handle_qst: nothing relevant in our announce tree"));
		 }},
		{"a question in another case: answered with our case",
		 question("3.C1.QuillBar.LOCAL", MDNS_T_A), MDNS_PORT, 4,
		 [](const answer_result &r) {
			 // Names match without regard to case, but the answer keeps the case we stored.
			 const decoded &d = r.one_reply();
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].name, kHost);
		 }},
		{"our PTR known in another case with TTL 2251: not answered",
		 make_msg([&](mdns_pkt *p) {
			 add_question(p, kType, MDNS_T_PTR);
			 // Known-answer suppression also matches owner and rdata names without regard to case.
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "_QUILLBAR._tcp.local", "C1._quillbar._tcp.LOCAL", 2251));
		 }),
		 MDNS_PORT, 4, [](const answer_result &r) { r.expect_no_response(); }},
		{"legacy query in another case: its question echoed as asked, our answer as ours",
		 make_msg([](mdns_pkt *p) { add_question(p, "3.C1.quillbar.Local", MDNS_T_A); }, 0, 0x4343),
		 53, 4,
		 [](const answer_result &r) {
			 const decoded &d = r.one_reply(53);
			 ASSERT_EQ(d.qd.size(), 1u);
			 // The echoed question keeps the querier's case, while the answer uses ours.
			 EXPECT_EQ(d.qd[0].name, "3.C1.quillbar.Local");
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].name, kHost);
		 }},
		{"a probe in another case holding our own address: the same set",
		 probe("3.C1.QUILLBAR.local", {A("3.C1.QUILLBAR.local", "192.0.2.1", 120, MDNS_KEY_UNIQUE)}),
		 MDNS_PORT, 10,
		 [](const answer_result &r) {
			 r.expect_no_response();
			 EXPECT_TRUE(has_line(r.log, "got the same set of unique records, no conflict"));
		 }},
		{"two questions matching one record: one answer",
		 make_msg([](mdns_pkt *p) {
			 // Both questions match our one A record. The reply holds it once, in a single
			 // message.
			 add_question(p, kHost, MDNS_T_ANY);
			 add_question(p, kHost, MDNS_T_A);
		 }),
		 MDNS_PORT, 4,
		 [](const answer_result &r) {
			 ASSERT_EQ(r.msgs.size(), 1u);
			 EXPECT_EQ(r.one_reply().count('a'), 1u);
		 }},
	};
	for (const row &row : rows) {
		SCOPED_TRACE(row.name);
		answer(phase::announced, row.msg, row.port, row.log_level, 1000, row.check);
	}
	// expect_no_response ignores queries, so probes sent during these 200 ms do not count.
	SCOPED_TRACE("a query while our group still probes: no answer");
	// This question arrives while the group is probing, and the responder must not answer it.
	answer(phase::probing, question(kHost, MDNS_T_A), MDNS_PORT, 4, 200,
	       [](const answer_result &r) { r.expect_no_response(); });
}

// Records of received responses against our own: defended, re-probed
// against, or cached.
TEST(MdnsAnswering, ResponsesAgainstOwnRecords)
{
	const rr_spec their_a = A(kHost, "192.0.2.2", 120, MDNS_KEY_UNIQUE);
	struct row {
		const char *name;
		phase ph;
		std::vector<rr_spec> records;
		std::function<void(const answer_result &)> check;
	} rows[] = {
		{"our A with TTL 60: defended", phase::announced,
		 {A(kHost, "192.0.2.1", 60, MDNS_KEY_UNIQUE)},
		 [](const answer_result &r) {
			 const decoded &d = r.one_reply();
			 ASSERT_EQ(d.count('a'), 1u);
			 // A copy of our own record with a lower TTL, 60 against 120, is answered at once with
			 // the full TTL and is not cached.
			 EXPECT_EQ(d.rr[0].ttl, 120u);
			 EXPECT_TRUE(has_line(r.log, "mdns|mdns: cache_process: defending 3.c1.quillbar.local (A)"));
			 EXPECT_EQ(r.iface->cache.count, 0u);
		 }},
		{"our A with TTL 120: nothing", phase::announced, {kOurA},
		 [](const answer_result &r) {
			 // An exact copy at our TTL needs no defence, and our own records are never cached.
			 r.expect_no_response();
			 EXPECT_EQ(r.iface->cache.count, 0u);
		 }},
		{"a goodbye for our A: sent again", phase::announced,
		 {A(kHost, "192.0.2.1", 0, MDNS_KEY_UNIQUE)},
		 [](const answer_result &r) { EXPECT_EQ(r.one_reply().rr.at(0).ttl, 120u); }},
		{"a conflicting A while announced: goodbye, then probes again, no callback",
		 phase::announced, {their_a},
		 [](const answer_result &r) {
			 // While announced, a conflict makes the group re-probe without calling the owner's
			 // conflict callback. The name is kept.
			 EXPECT_EQ(r.owner->conflicts, 0);
			 // The goodbye, three probes, then the first announcement.
			 ASSERT_GE(r.msgs.size(), 5u);
			 EXPECT_TRUE(r.msgs[0].response);
			 EXPECT_EQ(r.msgs[0].count('a'), 5u);
			 for (const rr_text &t : r.msgs[0].rr)
				 EXPECT_EQ(t.ttl, 0u) << "goodbye of " << t.name;
			 // Our own goodbye comes back over the link: it must not be
			 // answered before the three probes.
			 for (int i = 1; i <= 3; i++) {
				 EXPECT_TRUE(is_probe(r.msgs[(size_t)i])) << "message " << i;
				 EXPECT_EQ(r.msgs[(size_t)i].qd.at(0).name, kHost);
			 }
			 // The response after the three probes is the first announcement under the kept name.
			 EXPECT_TRUE(r.msgs[4].response);
			 EXPECT_EQ(r.iface->cache.count, 0u);
		 }},
		{"a conflicting A while probing: renamed, probes again", phase::probing, {their_a},
		 [](const answer_result &r) {
			 // While probing, a conflict calls the owner once. The owner picks a new name,
			 // recorded in names, and the three new probes ask for it.
			 ASSERT_EQ(r.owner->conflicts, 1);
			 EXPECT_TRUE(has_line(r.log, "conflict for 3.c1.quillbar.local (A), revert to probing state"));
			 int probes = 0;
			 for (const decoded &d : r.msgs) {
				 if (!is_probe(d))
					 continue;
				 probes++;
				 EXPECT_EQ(d.qd.at(0).name, r.owner->names.at(0));
			 }
			 EXPECT_EQ(probes, 3);
			 EXPECT_EQ(r.iface->cache.count, 0u);
		 }},
		{"our A in another case with TTL 60: defended", phase::announced,
		 {A("3.C1.QuillBar.local", "192.0.2.1", 60, MDNS_KEY_UNIQUE)},
		 [](const answer_result &r) {
			 const decoded &d = r.one_reply();
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].name, kHost);
			 EXPECT_EQ(r.iface->cache.count, 0u);
		 }},
		{"a conflicting A in another case while probing: renamed", phase::probing,
		 {A("3.C1.QUILLBAR.LOCAL", "192.0.2.2", 120, MDNS_KEY_UNIQUE)},
		 [](const answer_result &r) {
			 EXPECT_EQ(r.owner->conflicts, 1);
			 EXPECT_EQ(r.iface->cache.count, 0u) << "a conflicting record was cached";
		 }},
		{"a cache-flush record against our shared SRV: defended", phase::announced,
		 {[] {
			 // A cache-flush SRV claims the name as unique, which contradicts our shared SRV. It
			 // is answered with ours and not cached.
			 rr_spec s = SRV(kInstance, 0, 0, 9999, "x.local", 120);
			 s.flags = MDNS_KEY_UNIQUE;
			 return s;
		 }()},
		 [](const answer_result &r) {
			 EXPECT_EQ(r.one_reply().rr.at(0).data, std::string("0 0 2510 ") + kHost);
			 EXPECT_TRUE(has_line(r.log, "defend our shared record"));
			 EXPECT_EQ(r.iface->cache.count, 0u);
		 }},
		{"a shared record beside our shared SRV: cached", phase::announced,
		 {SRV(kInstance, 0, 0, 9999, "x.local", 120)},
		 [](const answer_result &r) {
			 // A plain shared SRV with other data may coexist with ours, so it is cached and not
			 // answered.
			 r.expect_no_response();
			 EXPECT_EQ(r.iface->cache.count, 1u);
		 }},
		{"an unrelated record: cached", phase::announced,
		 {A("other.local", "192.0.2.44", 120, MDNS_KEY_UNIQUE)},
		 [](const answer_result &r) {
			 r.expect_no_response();
			 EXPECT_EQ(r.iface->cache.count, 1u);
		 }},
	};
	for (const row &row : rows) {
		SCOPED_TRACE(row.name);
		// The 1200 ms run, longer than the 1000 used for questions, leaves room for the goodbye,
		// the three probes and the announcement that the conflict row expects.
		answer(row.ph, response(row.records), MDNS_PORT, 4, 1200, row.check);
	}
}

// A question of class ANY with a specific type is answered with the
// records of that type; none of them stops the responder.
TEST(MdnsAnswering, ClassAnyQuestionWithAType)
{
	// The host name carries both A and PTR, so a class ANY question with a type must pick records
	// by type alone.
	const rr_spec host_ptr = NAME(MDNS_T_PTR, kHost, kInstance);
	struct row {
		const char *name;
		std::vector<u8> msg;
		u16 port;
		std::function<void(const answer_result &)> check;
	} rows[] = {
		{"{host, ANY, A}: the A record only", question(kHost, MDNS_T_A, MDNS_C_ANY), MDNS_PORT,
		 [](const answer_result &r) {
			 const decoded &d = r.one_reply();
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].type, MDNS_T_A);
		 }},
		{"{host, ANY, AAAA}: nothing", question(kHost, MDNS_T_AAAA, MDNS_C_ANY), MDNS_PORT,
		 [](const answer_result &r) { r.expect_no_response(); }},
		{"legacy {host, ANY, A}: the A record, question echoed",
		 question(kHost, MDNS_T_A, MDNS_C_ANY), 53,
		 [](const answer_result &r) {
			 const decoded &d = r.one_reply(53);
			 ASSERT_EQ(d.count('a'), 1u);
			 EXPECT_EQ(d.rr[0].type, MDNS_T_A);
			 ASSERT_EQ(d.qd.size(), 1u);
			 EXPECT_EQ(d.qd[0].cls, MDNS_C_ANY);
			 EXPECT_EQ(d.qd[0].type, MDNS_T_A);
		 }},
		{"a probe {host, ANY, A} with our A: the same set, quiet",
		 probe(kHost, {kOurA}, MDNS_C_ANY, MDNS_T_A), MDNS_PORT,
		 [](const answer_result &r) {
			 r.expect_no_response();
			 EXPECT_TRUE(has_line(r.log, "got the same set of unique records, no conflict"));
		 }},
	};
	for (const row &row : rows) {
		SCOPED_TRACE(row.name);
		// Built by hand without a service owner, so only the A and PTR records exist. The result's
		// owner is nullptr.
		vlan v;
		mdns_iface *iface = v.host("192.0.2.1", 5);
		mdns_group *g = mdns_group_create(iface, nullptr);
		add_own(g, kOurA);
		add_own(g, host_ptr);
		mdns_group_commit(g);
		v.run(17000);
		size_t mark = v.mark();
		log_capture cap(10);
		v.inject(row.msg, row.port);
		v.run(1000);
		answer_result r{.sent = host_msgs(v, mark), .msgs = {}, .log = cap.take(), .iface = iface,
				.owner = nullptr};
		for (mdns_vnet_msg &s : r.sent) {
			// The link clock starts at 0 and ran 17000 ms before the injection, so this shift puts
			// the injection at 0.
			s.time_ms -= 17000;
			r.msgs.push_back(decode(s.bytes));
		}
		row.check(r);
	}
}

namespace {

struct duel {
	// Over all seeds: duels in which both sides were renamed, and duels in which only one was.
	int renamed_both = 0;
	int renamed_one = 0;
};

// Two responders with one host name on a link that takes 30 ms, so that
// probes sent less than 30 ms apart cross.
void run_duel(u64 seed, const char *addr_b, u64 b_after_ms, duel *counts)
{
	vlan v;
	// 30 ms per hop, so two probes sent less than 30 ms apart cross on the link.
	mdns_vnet_set_delay(&v.net, 30);
	// Distinct seeds give the two hosts independent random delays.
	mdns_iface *a = v.host("192.0.2.1", seed * 2 + 1);
	mdns_iface *b = v.host("192.0.2.2", seed * 2 + 2);
	service_owner oa, ob;
	log_capture cap(4);
	v.publish_owned(a, &oa, "192.0.2.1");
	size_t mark_b = 0;
	// With b_after_ms at 0 both commit together. Otherwise a runs alone first and has finished
	// probing when b commits.
	if (b_after_ms) {
		v.run(b_after_ms);
		// Messages from here on include a's reply to b's probes.
		mark_b = v.mark();
	}
	v.publish_owned(b, &ob, addr_b);
	const u64 start = v.now();
	v.run(5000);
	// With equal addresses both hosts publish identical records, which must not count as a
	// conflict.
	const bool same_addr = !strcmp(addr_b, "192.0.2.1");
	auto host_of = [](const service_owner &o) {
		return std::string(o.pub.records[MDNS_SVC_ADDR]->rr.rr.key.name->name);
	};
	for (const service_owner *o : {&oa, &ob})
		EXPECT_GE(o->pub.group->state, MDNS_GROUP_ANNOUNCING) << "not announcing 5 s after commit";
	if (same_addr) {
		EXPECT_EQ(oa.conflicts + ob.conflicts, 0) << "equal records made a conflict";
		EXPECT_EQ(host_of(oa), host_of(ob));
	} else {
		EXPECT_NE(host_of(oa), host_of(ob)) << "both hold one host name";
		EXPECT_GE(oa.conflicts + ob.conflicts, 1);
	}
	// The late host always loses: a answers its QU probe by unicast, and b renames exactly once.
	if (b_after_ms) {
		EXPECT_EQ(oa.conflicts, 0) << "the announced host renamed";
		EXPECT_EQ(ob.conflicts, 1);
		// The announced host answered the newcomer's probe, by unicast.
		bool unicast_answer = false;
		for (const mdns_vnet_msg &m : v.sent_since(mark_b)) {
			decoded d = decode(m.bytes);
			unicast_answer |= addr_text(m.from) == "192.0.2.1" && !m.group &&
					  addr_text(m.to) == "192.0.2.2" && d.response &&
					  d.find('a', kHost, MDNS_T_A);
		}
		EXPECT_TRUE(unicast_answer);
	} else if (!same_addr) {
		// Committed together with different addresses, the conflict is settled by tie-break.
		// Whether one or both renamed is tallied for the final checks.
		EXPECT_TRUE(has_line(cap.take(), "mdns|mdns: lost tie break, conflict"));
		(oa.conflicts && ob.conflicts ? counts->renamed_both : counts->renamed_one)++;
	}
	// Even after renaming, both groups finish announcing within 20 s of b's commit.
	v.run_to(start + 20000);
	for (const service_owner *o : {&oa, &ob})
		EXPECT_EQ(o->pub.group->state, MDNS_GROUP_ANNOUNCED);
}

} // namespace

TEST(MdnsAnswering, TwoResponders)
{
	duel counts;
	// 50 seeds for each of three scenarios, so the random probe delays cover both crossing and
	// non-crossing probes.
	for (u64 seed = 1; seed <= 50; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		{
			SCOPED_TRACE("different addresses, committed together");
			run_duel(seed, "192.0.2.2", 0, &counts);
		}
		{
			SCOPED_TRACE("equal addresses");
			run_duel(seed, "192.0.2.1", 0, &counts);
		}
		{
			SCOPED_TRACE("the second 3 s after the first");
			run_duel(seed, "192.0.2.2", 3000, &counts);
		}
	}
	// The tallies are printed so the split between the two outcomes shows in the test output.
	printf("two responders over 50 seeds: both renamed %d, one renamed %d\n", counts.renamed_both,
	       counts.renamed_one);
	// Both outcomes must occur across the seeds: crossing probes sometimes make both hosts rename,
	// and sometimes one wins.
	EXPECT_GT(counts.renamed_both, 0) << "crossed probes never made both lose";
	EXPECT_GT(counts.renamed_one, 0) << "the first prober never won";
}
