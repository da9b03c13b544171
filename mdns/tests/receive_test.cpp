// The receive path on a virtual link: legacy queries, truncated queries held
// for their continuations, malformed input, and the deferral timer that only
// deferred queries arm.
#include <gtest/gtest.h>

#include <functional>

#include "vlan_fixture.h"

using namespace mdns_test;

namespace {

struct inject_at {
	u64 at_ms;
	std::vector<u8> msg;
	u16 port = MDNS_PORT;
};

struct rx_result {
	std::vector<mdns_vnet_msg> replies; // the responder's, times relative to the first inject
	std::vector<decoded> decoded_replies;
	std::vector<std::string> log;
	mdns_iface *iface;
};

// Runs the injections against an announced responder and collects what it
// sent afterwards, and the log.
void exchange(const std::vector<inject_at> &in, const std::function<void(const rx_result &)> &check)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 1);
	v.publish(iface, kHost, "192.0.2.1");
	v.run(17000);
	ASSERT_EQ(((mdns_group *)ruk_list_first(&iface->groups))->state, MDNS_GROUP_ANNOUNCED);
	size_t mark = v.mark();
	const u64 base = v.now();
	log_capture cap(10);
	for (const inject_at &i : in) {
		v.run(base + i.at_ms - v.now());
		v.inject(i.msg, i.port);
	}
	v.run(2000);
	rx_result r{.replies = from_hosts(v.sent_since(mark)), .decoded_replies = {},
		    .log = cap.take(), .iface = iface};
	for (mdns_vnet_msg &m : r.replies) {
		m.time_ms -= base;
		r.decoded_replies.push_back(decode(m.bytes));
	}
	check(r);
}

std::vector<u8> question(const char *name, u16 type, u16 flags = 0, u16 id = 0)
{
	return make_msg([&](mdns_pkt *p) { add_question(p, name, type); }, flags, id);
}

// A continuation: a query with known answers only.
std::vector<u8> known_answers(const std::vector<rr_spec> &rrs, u16 flags = 0)
{
	return make_msg(
		[&](mdns_pkt *p) {
			for (const rr_spec &s : rrs)
				add_rr(p, SEC_AN, s);
		},
		flags);
}

const rr_spec kOurSrv = SRV(kInstance, 0, 0, 2510, kHost, 120);
const rr_spec kUnrelated = A("other.local", "192.0.2.77", 120);

void expect_one_reply_in(const rx_result &r, u64 lo, u64 hi)
{
	ASSERT_EQ(r.replies.size(), 1u) << "expected exactly one reply";
	EXPECT_GE(r.replies[0].time_ms, lo);
	EXPECT_LE(r.replies[0].time_ms, hi);
	EXPECT_TRUE(r.replies[0].group);
}

} // namespace

TEST(MdnsReceive, ReceiveRules)
{
	const u16 tc = MDNS_HDR_TC;
	struct row {
		const char *name;
		std::vector<inject_at> in;
		std::function<void(const rx_result &)> check;
	} rows[] = {
		{"a query from port 53 is legacy: unicast reply with its ID",
		 {{0, question(kHost, MDNS_T_A, 0, 0x1234), 53}},
		 [](const rx_result &r) {
			 ASSERT_EQ(r.replies.size(), 1u);
			 EXPECT_FALSE(r.replies[0].group);
			 EXPECT_EQ(addr_text(r.replies[0].to), kQuerier);
			 EXPECT_EQ(ntohs(r.replies[0].to.sin_port), 53);
			 EXPECT_EQ(r.decoded_replies[0].id, 0x1234);
			 ASSERT_EQ(r.decoded_replies[0].count('a'), 1u);
			 EXPECT_EQ(r.decoded_replies[0].rr[0].ttl, 8u);
		 }},
		{"TC query and a continuation with three known answers: one reply, suppressed ones left out",
		 {{0, question(kInstance, MDNS_T_ANY, tc)},
		  {100, known_answers({kOurSrv, RAW(kInstance, MDNS_T_TXT, {}, 100), kUnrelated})}},
		 [](const rx_result &r) {
			 // No TC on the continuation: processed when it arrives.
			 expect_one_reply_in(r, 100, 100);
			 const decoded &d = r.decoded_replies[0];
			 EXPECT_EQ(d.find('a', kInstance, MDNS_T_SRV), nullptr) << "SRV known at 120 s answered";
			 EXPECT_NE(d.find('a', kInstance, MDNS_T_TXT), nullptr) << "TXT known at 100 of 4500 s suppressed";
		 }},
		{"TC query and a TC continuation with three known answers: one reply after the wait",
		 {{0, question(kInstance, MDNS_T_ANY, tc)},
		  {100, known_answers({kOurSrv, RAW(kInstance, MDNS_T_TXT, {}, 100), kUnrelated}, tc)}},
		 [](const rx_result &r) {
			 expect_one_reply_in(r, 500, 600);
			 EXPECT_EQ(r.decoded_replies[0].find('a', kInstance, MDNS_T_SRV), nullptr);
			 EXPECT_EQ(r.decoded_replies[0].count('a'), 1u);
		 }},
		{"a TC query alone is processed 400 to 500 ms later",
		 {{0, question(kType, MDNS_T_PTR, tc)}},
		 [](const rx_result &r) {
			 expect_one_reply_in(r, 400, 500);
			 EXPECT_TRUE(has_line(r.log, "res|pkt_process_timeout: pkt deferred from 192.0.2.9:5335"));
		 }},
		{"a continuation with TC restarts the wait",
		 {{0, question(kType, MDNS_T_PTR, tc)}, {300, known_answers({kUnrelated}, tc)}},
		 [](const rx_result &r) { expect_one_reply_in(r, 700, 800); }},
		{"a continuation without a deferred query is dropped",
		 {{0, known_answers({kUnrelated})}},
		 [](const rx_result &r) {
			 EXPECT_TRUE(r.replies.empty());
			 EXPECT_TRUE(has_line(
				 r.log, "mdns|mdns: Got a continuation packet from 192.0.2.9:5335 but no match"));
		 }},
		{"a response with a record of type ANY is dropped whole",
		 {{0, wire()
			      .hdr(0, MDNS_HDR_QR | MDNS_HDR_AA, 0, 2, 0, 0)
			      .name({"a", "local"})
			      .fixed(MDNS_T_A, 1, 120, 4)
			      .bytes({192, 0, 2, 5})
			      .name({"b", "local"})
			      .fixed(MDNS_T_ANY, 1, 120, 4)
			      .bytes({192, 0, 2, 6})
			      .b}},
		 [](const rx_result &r) {
			 EXPECT_TRUE(has_line(r.log, "mdns|mdns: RR can't be of type T_ANY or class C_ANY"));
			 EXPECT_EQ(r.iface->cache.count, 0u) << "a record of a dropped response was cached";
		 }},
		{"a well-formed response is cached",
		 {{0, make_msg(
			      [](mdns_pkt *p) {
				      add_rr(p, SEC_AN, A("a.local", "192.0.2.5", 120, MDNS_KEY_UNIQUE));
				      add_rr(p, SEC_AR, NAME(MDNS_T_PTR, "_x._tcp.local", "a.local"));
			      },
			      MDNS_HDR_QR)}},
		 [](const rx_result &r) { EXPECT_EQ(r.iface->cache.count, 2u); }},
		{"a 5-byte datagram",
		 {{0, {1, 2, 3, 4, 5}}},
		 [](const rx_result &r) {
			 EXPECT_TRUE(has_line(r.log, "mdns|mdns: bad packet size 5"));
			 EXPECT_TRUE(r.replies.empty());
		 }},
	};
	for (const row &row : rows) {
		SCOPED_TRACE(row.name);
		exchange(row.in, row.check);
	}
}

// A deferred query belongs to its sender: a continuation from another host
// neither joins it nor restarts its wait.
TEST(MdnsReceive, ContinuationOnlyFromTheSameAddress)
{
	vlan v;
	mdns_iface *iface = v.host("192.0.2.1", 1);
	v.publish(iface, kHost, "192.0.2.1");
	v.run(17000);
	size_t mark = v.mark();
	const u64 base = v.now();
	log_capture cap(4);
	v.inject(question(kType, MDNS_T_PTR, MDNS_HDR_TC));
	v.run(100);
	// The querier's PTR as a known answer, but from another address.
	std::vector<u8> cont = known_answers({NAME(MDNS_T_PTR, kType, kInstance, 4500)}, MDNS_HDR_TC);
	v.inject(cont, MDNS_PORT, "192.0.2.10");
	v.run(1000);
	auto replies = from_hosts(v.sent_since(mark));
	ASSERT_EQ(replies.size(), 1u);
	EXPECT_GE(replies[0].time_ms - base, 400u);
	EXPECT_LE(replies[0].time_ms - base, 500u);
	EXPECT_NE(decode(replies[0].bytes).find('a', kType, MDNS_T_PTR), nullptr)
		<< "another host's known answer suppressed ours";
	EXPECT_TRUE(has_line(cap.take(), "Got a continuation packet from 192.0.2.10:5335 but no match"));
}

// A continuation that fails to parse is dropped alone: the query it claims
// to continue keeps its place and its timer.
TEST(MdnsReceive, MalformedContinuationKeepsTheDeferredQuery)
{
	// One answer whose rdata runs past the end of the message.
	std::vector<u8> truncated = known_answers({kUnrelated});
	truncated.resize(truncated.size() - 2);
	exchange({{0, question(kType, MDNS_T_PTR, MDNS_HDR_TC)}, {100, truncated}},
		 [](const rx_result &r) {
			 expect_one_reply_in(r, 400, 500);
			 EXPECT_TRUE(has_line(r.log, "mdns|pkt_parse_rr: packet len too small for RR data"));
		 });
}

// The deferral timer is prepared by every packet but armed only by a
// deferred query: packets built and sent, and queries processed at once,
// leave no timer behind to run later.
TEST(MdnsReceive, OnlyDeferredQueriesArmTheirTimer)
{
	mdns_vclock vc;
	mdns ctx;
	mdns_test_init(&ctx, &vc, 7);
	mdns_iface *iface = mdns_test_iface(&ctx, 2, "v2", 1500, "192.0.2.1");
	ASSERT_NE(iface, nullptr);
	int sent = 0;
	mdns_test_set_send(
		&ctx,
		[](void *arg, mdns_iface *, const u8 *, size_t, const sockaddr_in *) {
			++*static_cast<int *>(arg);
			return 0;
		},
		&sent);
	const std::vector<u8> q = question("nobody.local", MDNS_T_A);
	sockaddr_in src{};
	src.sin_family = AF_INET;
	src.sin_port = htons(MDNS_PORT);
	inet_pton(AF_INET, kQuerier, &src.sin_addr);
	for (int i = 0; i < 1000; i++) {
		mdns_pkt p;
		pkt_init(iface, &p);
		mdns_key k = {.name = nameset_get(&ctx.names, "x.local"), .cls = MDNS_C_IN,
			      .type = MDNS_T_A, .flags = 0};
		pkt_add_question(&p, &k);
		nameset_put(&ctx.names, k.name);
		EXPECT_EQ(pkt_send(&p), 0);
		pkt_cleanup(&p);
		pkt_receive(iface, q.data(), q.size(), &src);
	}
	EXPECT_EQ(sent, 1000);
	mdns_vclock_advance(&vc, 10000);
	EXPECT_EQ(vc.fired, 0u) << "a timer of a packet that was not deferred ran";
	EXPECT_TRUE(vc.events.empty());
	ruk_netlink_deinit(&ctx.nl);
	EXPECT_EQ(nameset_size(&ctx.names), 0u);
	mdns_test_fini(&ctx);
}
