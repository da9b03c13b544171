// The packet codec: round trips, splitting of queries against a model,
// malformed messages, allocation failures, and the names of types.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec_support.h"

using namespace mdns_test;

namespace {

// Header flags of a response: QR with AA.
const u16 kResponse = MDNS_HDR_QR | MDNS_HDR_AA;

std::string repeat(char c, size_t n)
{
	return std::string(n, c);
}

bool contains(const std::vector<std::string> &lines, const std::string &want)
{
	return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Parses one message into a fresh packet of `c` and returns its canonical
// form, or "DROPPED" when the parse fails.
std::string parsed_form(codec_ctx &c, const msg &m, u16 port = MDNS_PORT)
{
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	int rc = parse(&p, m, port);
	std::string out = rc ? "DROPPED" : canonical(&p);
	pkt_cleanup(&p);
	return out;
}

} // namespace

// Each row builds into a 1472-byte room and must give one message that parses back to the same
// canonical form, with every name released afterwards.
TEST(Codec, RoundTripPerRecordKind)
{
	const std::string label63 = repeat('l', 63);
	// 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters.
	const std::string name253 = repeat('a', 63) + "." + repeat('b', 63) + "." + repeat('c', 63) +
				    "." + repeat('d', 61);
	struct row {
		const char *name;
		bool response;
		std::function<void(mdns_pkt *)> fill;
	} rows[] = {
		{"A with cache flush", true,
		 [](mdns_pkt *p) { add_rr(p, SEC_AN, A("h.local", "192.0.2.7", 120, MDNS_KEY_UNIQUE)); }},
		{"AAAA", true, [](mdns_pkt *p) { add_rr(p, SEC_AN, AAAA("h.local", "2001:db8::7")); }},
		{"NS, CNAME and PTR", true,
		 [](mdns_pkt *p) {
			 add_rr(p, SEC_AN, NAME(MDNS_T_NS, "zone.local", "ns.zone.local"));
			 add_rr(p, SEC_AN, NAME(MDNS_T_CNAME, "www.zone.local", "zone.local"));
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "_svc._tcp.local", "i._svc._tcp.local"));
		 }},
		{"SRV", true,
		 [](mdns_pkt *p) { add_rr(p, SEC_AN, SRV("i._svc._tcp.local", 1, 2, 2510, "h.local")); }},
		{"TXT of three strings", true,
		 [](mdns_pkt *p) { add_rr(p, SEC_AN, TXT("i._svc._tcp.local", {"a=1", "", "ccc"})); }},
		{"empty TXT", true,
		 [](mdns_pkt *p) { add_rr(p, SEC_AN, RAW("i._svc._tcp.local", MDNS_T_TXT, {})); }},
		{"raw type, 0 bytes", true, [](mdns_pkt *p) { add_rr(p, SEC_AN, RAW("r.local", 99, {})); }},
		{"raw type, 300 bytes", true,
		 [](mdns_pkt *p) { add_rr(p, SEC_AN, RAW("r.local", 0xff01, std::vector<u8>(300, 0xc0))); }},
		{"NSEC", true,
		 [](mdns_pkt *p) { add_rr(p, SEC_AN, NSEC("h.local", "h.local", {MDNS_T_A, MDNS_T_AAAA})); }},
		{"query with QU and a known answer", false,
		 [](mdns_pkt *p) {
			 add_question(p, "_svc._tcp.local", MDNS_T_PTR, MDNS_C_IN, MDNS_KEY_UNICAST);
			 add_question(p, "h.local", MDNS_T_ANY, MDNS_C_IN);
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "_svc._tcp.local", "i._svc._tcp.local", 3000));
		 }},
		{"probe: question ANY with QU, record in authority", false,
		 [](mdns_pkt *p) {
			 add_question(p, "h.local", MDNS_T_ANY, MDNS_C_IN, MDNS_KEY_UNICAST);
			 add_rr(p, SEC_NS, A("h.local", "192.0.2.7"));
			 add_rr(p, SEC_AR, AAAA("h.local", "2001:db8::7"));
		 }},
		{"legacy reply keeps its ID", true,
		 [](mdns_pkt *p) {
			 p->flags |= MDNS_PKT_LEGACY;
			 p->hdr.id = 0x1234;
			 add_question(p, "h.local", MDNS_T_A, MDNS_C_IN);
			 add_rr(p, SEC_AN, A("h.local", "192.0.2.7", 8));
		 }},
		{"a 63-byte label", true,
		 [&](mdns_pkt *p) { add_rr(p, SEC_AN, NAME(MDNS_T_PTR, label63 + ".local", label63 + ".x")); }},
		{"a 253-character name", true,
		 [&](mdns_pkt *p) { add_rr(p, SEC_AN, A(name253, "192.0.2.9")); }},
		{"names differing only in case keep their case", true,
		 [](mdns_pkt *p) {
			 add_rr(p, SEC_AN, A("Host.local", "192.0.2.1"));
			 add_rr(p, SEC_AN, A("host.local", "192.0.2.2"));
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "x.HOST.local", "host.LOCAL"));
		 }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		codec_ctx c;
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		p.hdr.flags = r.response ? kResponse : 0;
		r.fill(&p);
		int rc;
		std::vector<msg> out = build(&p, 1472, &rc);
		ASSERT_EQ(rc, 0);
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(parsed_form(c, out[0]), canonical(&p));
		pkt_cleanup(&p);
		// An empty name set shows that the build and both cleanups released every name they took.
		EXPECT_EQ(nameset_size(c.names()), 0u);
	}
}

namespace {

// Whether the record fits a message that holds nothing else.
bool fits_alone(const mdns_rr *rr, size_t room)
{
	u8 buf[MDNS_MSG_MAX];
	// The compression table starts at the message start and has eight entries. The record is
	// written after header space and fails if it would pass buf + room.
	u8 *dnptrs[8] = {buf, nullptr};
	bool failed = false;
	return serialize_rr(rr, buf + MDNS_HDR_SIZE, buf + room, dnptrs, dnptrs + 8, &failed);
}

// Checks the messages of a query split at `room` against the packet.
void check_split(codec_ctx &c, const mdns_pkt *q, size_t room, const std::vector<msg> &out)
{
	ASSERT_FALSE(out.empty());
	u16 id = (q->flags & MDNS_PKT_LEGACY) ? q->hdr.id : 0;
	// A split whose continuation held only answers too large to send
	// leaves its first message alone, with TC.
	bool dropped = false;
	std::string want_an;
	for (rb_node *n = rb_first(&q->an.root); n; n = rb_next(n)) {
		const mdns_rr *rr = &rb_entry(n, rr_node, node)->rr;
		// The expected known answers are those that fit a message by themselves, in tree order.
		// Any others must be missing from the output.
		if (fits_alone(rr, room))
			want_an += canonical_rr("an", rr);
		else
			dropped = true;
	}
	std::string questions, answers, rest;
	for (size_t i = 0; i < out.size(); i++) {
		SCOPED_TRACE("message " + std::to_string(i));
		const msg &m = out[i];
		EXPECT_LE(m.size(), room) << "message larger than the room";
		mdns_hdr h;
		ASSERT_EQ(pkt_parse_header(m.data(), m.size(), &h), 0);
		EXPECT_EQ(h.id, id);
		// With several messages every one is marked TC. A lone message carries TC only when an
		// answer was dropped.
		if (out.size() > 1) {
			EXPECT_TRUE(h.flags & MDNS_HDR_TC) << "TC must mark every part of a split";
		} else if (h.flags & MDNS_HDR_TC) {
			EXPECT_TRUE(dropped) << "TC on a query that was not split";
		}
		if (i) {
			EXPECT_EQ(h.qdcount, 0) << "questions only in the first message";
		}
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		// Each part must parse alone, and the parts together must hold the query's questions,
		// answers and other sections.
		ASSERT_EQ(parse(&p, m), 0) << "a part does not parse on its own";
		questions += canonical_questions(&p.qd);
		answers += canonical_section("an", &p.an);
		rest += canonical_section("ns", &p.ns) + canonical_section("ar", &p.ar);
		pkt_cleanup(&p);
	}
	EXPECT_EQ(questions, canonical_questions(&q->qd));
	EXPECT_EQ(answers, want_an) << "the parts together must hold the known answers";
	EXPECT_EQ(rest, canonical_section("ns", &q->ns) + canonical_section("ar", &q->ar));
}

} // namespace

TEST(Codec, SplitQueriesMatchModel)
{
	std::mt19937_64 rng(4646);
	log_capture log;
	int splits = 0, authority_refusals = 0;
	for (int i = 0; i < 2000; i++) {
		SCOPED_TRACE("query " + std::to_string(i));
		codec_ctx c;
		mdns_pkt q;
		pkt_init(&c.iface, &q);
		// room is between 120 and 1472 inclusive, which gives 1353 possible values.
		size_t room = 120 + rng() % (1472 - 120 + 1);
		gen_opts o;
		// About one query in four may carry up to two authority records.
		o.max_authority = rng() % 4 ? 0 : 2;
		random_packet(&q, rng, o);
		int rc;
		std::vector<msg> out = build(&q, room, &rc);
		if (rc) {
			// The Part refuses authority records that miss the last message;
			// without them the same query builds.
			std::vector<std::string> lines = log.take();
			ASSERT_TRUE(contains(lines, "mdns|mdns: no room for authority or additional record"));
			authority_refusals++;
			// Dropping the authority section and zeroing its count lets the retry build, and
			// check_split then compares against the query without it.
			rr_tree_flush(&q.ns);
			q.hdr.nscount = 0;
			out = build(&q, room, &rc);
			ASSERT_EQ(rc, 0);
		}
		splits += out.size() > 1;
		check_split(c, &q, room, out);
		pkt_cleanup(&q);
		ASSERT_EQ(nameset_size(c.names()), 0u);
		// Stops at the first failing query, so a single failure does not print two thousand
		// traces.
		if (HasFailure())
			break;
	}
	// At least 200 of the 2000 queries must split, or the splitting checks prove little.
	EXPECT_GT(splits, 200) << "too few queries were split to test splitting";
	RecordProperty("splits", splits);
	RecordProperty("authority_refusals", authority_refusals);
}

TEST(Codec, ResponsesDoNotSplit)
{
	std::mt19937_64 rng(4747);
	log_capture log;
	int refused = 0;
	for (int i = 0; i < 500; i++) {
		SCOPED_TRACE("response " + std::to_string(i));
		codec_ctx c;
		mdns_pkt r;
		pkt_init(&c.iface, &r);
		gen_opts o;
		o.response = true;
		o.max_answers = 30;
		random_packet(&r, rng, o);
		// Rooms are drawn from the same range as for queries, so many responses are too large for
		// theirs.
		size_t room = 120 + rng() % (1472 - 120 + 1);
		int rc;
		std::vector<msg> out = build(&r, room, &rc);
		if (rc == 0) {
			ASSERT_EQ(out.size(), 1u);
			EXPECT_LE(out[0].size(), room);
			mdns_pkt p;
			pkt_init(&c.iface, &p);
			ASSERT_EQ(parse(&p, out[0]), 0);
			EXPECT_EQ(canonical_body(&p), canonical_body(&r));
			pkt_cleanup(&p);
		} else {
			refused++;
			EXPECT_TRUE(out.empty()) << "a refused response sent a message";
			EXPECT_TRUE(contains(log.take(), "mdns|mdns: Can't fragment for response packets"));
			// The refused response must build at the largest size and come out bigger than its
			// room, so a refusal happens only for a response that really is too large.
			std::vector<msg> whole = build(&r, MDNS_MSG_MAX, &rc);
			ASSERT_EQ(rc, 0);
			EXPECT_GT(whole[0].size(), room) << "refused a response that fits";
		}
		pkt_cleanup(&r);
	}
	// More than 50 refusals make sure the refusal path is exercised.
	EXPECT_GT(refused, 50);
}

TEST(Codec, KnownAnswerTooLargeIsDropped)
{
	codec_ctx c;
	log_capture log;
	mdns_pkt q;
	pkt_init(&c.iface, &q);
	add_question(&q, "_svc._tcp.local", MDNS_T_PTR);
	add_rr(&q, SEC_AN, NAME(MDNS_T_PTR, "a.local", "x.a.local"));
	// A 1300-byte TXT cannot fit a 600-byte message even by itself.
	add_rr(&q, SEC_AN, RAW("b.local", MDNS_T_TXT, std::vector<u8>(1300, 'x')));
	add_rr(&q, SEC_AN, NAME(MDNS_T_PTR, "c.local", "x.c.local"));
	int rc;
	std::vector<msg> out = build(&q, 600, &rc);
	ASSERT_EQ(rc, 0);
	// The two small known answers still go out, over two messages that each carry TC, and the
	// large one is logged and dropped.
	ASSERT_EQ(out.size(), 2u);
	std::string answers;
	for (const msg &m : out) {
		EXPECT_LE(m.size(), 600u);
		mdns_hdr h;
		pkt_parse_header(m.data(), m.size(), &h);
		EXPECT_TRUE(h.flags & MDNS_HDR_TC);
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		ASSERT_EQ(parse(&p, m), 0);
		for (rb_node *n = rb_first(&p.an.root); n; n = rb_next(n))
			answers += std::string(rb_entry(n, rr_node, node)->rr.key.name->name) + " ";
		pkt_cleanup(&p);
	}
	EXPECT_EQ(answers, "a.local c.local ");
	EXPECT_TRUE(contains(log.take(), "mdns|mdns: known answer too large, dropped"));
	pkt_cleanup(&q);
}

TEST(Codec, BuildRefusals)
{
	codec_ctx c;
	log_capture log;
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	add_question(&p, "h.local", MDNS_T_A);
	int rc;
	// 11 bytes is less than a header, so nothing can be built.
	EXPECT_TRUE(build(&p, 11, &rc).empty());
	EXPECT_EQ(rc, -1);
	EXPECT_TRUE(contains(log.take(), "mdns|mdns: pkt_sendto: left < HFIXEDSZ"));
	// 14 bytes holds the 12-byte header but not the question: h.local takes 9 bytes on the wire
	// plus 4 for type and class, which gives 25.
	EXPECT_TRUE(build(&p, 14, &rc).empty());
	EXPECT_EQ(rc, -1);
	EXPECT_TRUE(contains(log.take(), "mdns|mdns: failed to serialize question"));
	// A label longer than 63 bytes cannot be encoded at all.
	add_rr(&p, SEC_AN, A(repeat('x', 64) + ".local", "192.0.2.1"));
	EXPECT_TRUE(build(&p, 1472, &rc).empty());
	EXPECT_EQ(rc, -1);
	EXPECT_TRUE(contains(log.take(), "mdns|mdns: failed to serialize RR"));
	pkt_cleanup(&p);
}

TEST(Codec, MalformedMessagesAreDroppedWhole)
{
	codec_ctx c;
	log_capture log;
	for (const malformed_case &mc : malformed_cases()) {
		SCOPED_TRACE(mc.name);
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		// Every malformed case must fail whole with its own first log line. A short read adds a
		// second line with the counts.
		EXPECT_EQ(parse(&p, mc.bytes), -1);
		std::vector<std::string> lines = log.take();
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines[0], mc.line);
		if (mc.line.find("Couldn't read all packet") != std::string::npos) {
			ASSERT_EQ(lines.size(), 2u);
			EXPECT_EQ(lines[1], "mdns|mdns: ancount 1, nscount 0, arcount 0");
		}
		pkt_cleanup(&p);
		// A failure part-way through must release the names that were already parsed.
		EXPECT_EQ(nameset_size(c.names()), 0u) << "the dropped packet left names behind";
	}
}

// Responses echo their questions; the records start after them.
TEST(Codec, ResponseQuestionsAreParsed)
{
	codec_ctx c;
	// The question {a, A, IN} followed by an answer whose owner label holds
	// the bytes 00 04: read from the question's offset, the message would
	// give an A record of "a" (TTL from the owner's bytes, rdlength 4).
	msg tricky = wire()
			     .hdr(0, kResponse, 1, 1, 0, 0)
			     .name({"a"})
			     .u16_(MDNS_T_A)
			     .u16_(MDNS_C_IN)
			     .name({std::string("abc\0\4", 5)})
			     .fixed(MDNS_T_A, MDNS_C_IN, 60, 4)
			     .u32_(0xc0000205)
			     .b;
	// The answer's owner is a pointer to offset 12, the question's name, so the records must be
	// read from after the question.
	msg echoed = wire()
			     .hdr(0x4242, kResponse, 1, 1, 0, 0)
			     .name({"h", "local"})
			     .u16_(MDNS_T_A)
			     .u16_(MDNS_C_IN)
			     .name_ptr({}, 12)
			     .fixed(MDNS_T_A, MDNS_C_IN, 120, 4)
			     .u32_(0xc0000207)
			     .b;
	auto hexname = [](const std::string &text) {
		std::vector<u8> w = name_wire(text);
		return hex(w.data(), w.size());
	};
	EXPECT_EQ(parsed_form(c, tricky), "H 0 1 1 0 1 1 0 0\nQ " + hexname("a") + " 1 1 0\nR an " +
						  hexname("abc\\000\\004") + " 1 1 0 60 192.0.2.5\n");
	// The ID 0x4242 appears as 16962 in the canonical header.
	EXPECT_EQ(parsed_form(c, echoed), "H 16962 1 1 0 1 1 0 0\nQ " + hexname("h.local") +
						  " 1 1 0\nR an " + hexname("h.local") +
						  " 1 1 0 120 192.0.2.7\n");
	EXPECT_EQ(nameset_size(c.names()), 0u);
}

// Names inside raw data are kept uncompressed, so the bytes never point
// into the datagram they came from: rebuilt, the record reads back the same,
// and it equals the record sent without compression.
TEST(Codec, NamesInRawDataAreExpanded)
{
	const msg host = wire().name({"h", "local"}).b;
	const msg mail = wire().name({"mail", "h", "local"}).b;
	// A compression pointer to offset 12, where the owner h.local starts right after the header.
	const msg ptr_owner = wire().u16_(0xc000 | 12).b;
	const msg ptr_mail = wire().name_ptr({"mail"}, 12).b;
	// Twenty bytes of 7 fill the five 32-bit fields after the SOA names. The row with 19 bytes is
	// one short.
	const msg serials(20, 7);
	const struct {
		const char *name;
		u16 type;
		msg rdata;   // as sent, compressed against the owner h.local
		msg want;    // as kept
		std::string error;
	} rows[] = {
		{"NSEC next name", MDNS_T_NSEC, wire().bytes(ptr_owner).u8_(0).u8_(1).u8_(0x40).b,
		 wire().bytes(host).u8_(0).u8_(1).u8_(0x40).b, ""},
		{"MX exchange", 15, wire().u16_(10).bytes(ptr_mail).b, wire().u16_(10).bytes(mail).b, ""},
		{"SOA names and serials", 6, wire().bytes(ptr_owner).bytes(ptr_mail).bytes(serials).b,
		 wire().bytes(host).bytes(mail).bytes(serials).b, ""},
		{"MX without its exchange", 15, wire().u16_(10).b, {}, "mdns|mdns: Failed to expand MX name"},
		{"SOA short of its serials", 6, wire().bytes(ptr_owner).bytes(ptr_mail).bytes(msg(19, 7)).b,
		 {}, "mdns|mdns: invalid rdata length"},
		{"MX with bytes after its exchange", 15, wire().u16_(10).bytes(ptr_mail).u8_(0).b, {},
		 "mdns|mdns: invalid rdata length"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		codec_ctx c;
		log_capture cap;
		msg m = wire()
				.hdr(0, kResponse, 0, 1, 0, 0)
				.name({"h", "local"})
				.fixed(row.type, MDNS_C_IN, 120, (u16)row.rdata.size())
				.bytes(row.rdata)
				.b;
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		int rc = parse(&p, m);
		if (!row.error.empty()) {
			EXPECT_EQ(rc, -1);
			EXPECT_TRUE(contains(cap.take(), row.error));
			pkt_cleanup(&p);
			continue;
		}
		ASSERT_EQ(rc, 0);
		ASSERT_EQ(p.an.count, 1u);
		const mdns_rr &rr = rb_entry(rb_first(&p.an.root), rr_node, node)->rr;
		// The stored rdata must hold the expanded names, with no pointers into the received
		// datagram.
		EXPECT_EQ(msg(rr.data.raw.data, rr.data.raw.data + rr.data.raw.len), row.want);
		// Rebuilt with compression, the record must read back to the same canonical form.
		std::vector<msg> out = build(&p, 1472);
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(parsed_form(c, out[0]), canonical(&p));
		// The same record sent uncompressed is the same record.
		mdns_pkt plain;
		pkt_init(&c.iface, &plain);
		add_rr(&plain, SEC_AN, RAW("h.local", row.type, row.want, 120));
		// Looking up the uncompressed record must find the parsed node, so the two compare as the
		// same record.
		EXPECT_EQ(rr_tree_get(&p.an, &rb_entry(rb_first(&plain.an.root), rr_node, node)->rr),
			  rb_entry(rb_first(&p.an.root), rr_node, node));
		pkt_cleanup(&plain);
		pkt_cleanup(&p);
	}
}

TEST(Codec, ClassificationOfReceivedHeaders)
{
	const struct {
		const char *name;
		mdns_hdr h;
		u16 port;
		bool continuation;
	} rows[] = {
		{"answers only, from 5335", {0, MDNS_HDR_TC, 0, 3, 0, 0}, 5335, true},
		{"from port 53", {0, 0, 0, 3, 0, 0}, 53, false},
		{"a response", {0, MDNS_HDR_QR, 0, 3, 0, 0}, 5335, false},
		{"with a question", {0, 0, 1, 3, 0, 0}, 5335, false},
		{"with authority", {0, 0, 0, 3, 1, 0}, 5335, false},
		{"with additional", {0, 0, 0, 3, 0, 1}, 5335, false},
		{"no answers", {0, 0, 0, 0, 0, 0}, 5335, false},
	};
	// The first row is a continuation. Each other row breaks at least one of its conditions: port,
	// QR, a question, authority or additional records, or having answers.
	for (const auto &r : rows)
		EXPECT_EQ(pkt_is_continuation(&r.h, r.port), r.continuation) << r.name;
	EXPECT_FALSE(pkt_src_is_legacy(5335));
	EXPECT_TRUE(pkt_src_is_legacy(53));
	EXPECT_TRUE(pkt_src_is_legacy(5353));
}

TEST(Codec, LegacyQuestionsAskForUnicast)
{
	codec_ctx c;
	msg m = wire().hdr(7, 0, 1, 0, 0, 0).name({"h", "local"}).u16_(MDNS_T_A).u16_(MDNS_C_IN).b;
	std::string q = "Q " + hex(name_wire("h.local").data(), 9) + " 1 1 ";
	// From port 53, the question's last canonical field is 1, which asks for a unicast reply. From
	// 5335 it stays 0.
	EXPECT_EQ(parsed_form(c, m, 53), "H 7 0 0 0 1 0 0 0\n" + q + "1\n");
	EXPECT_EQ(parsed_form(c, m, 5335), "H 7 0 0 0 1 0 0 0\n" + q + "0\n");
}

TEST(Codec, QuestionsOfClassAnyWithAType)
{
	codec_ctx c;
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	add_question(&p, "h.local", MDNS_T_A, MDNS_C_ANY);
	add_question(&p, "h.local", MDNS_T_AAAA, MDNS_C_IN);
	add_question(&p, "h.local", MDNS_T_A, MDNS_C_ANY, MDNS_KEY_UNICAST); // replaces the first
	EXPECT_EQ(p.hdr.qdcount, 2);
	// A type ANY class ANY question covers both stored questions and replaces them.
	add_question(&p, "h.local", MDNS_T_ANY, MDNS_C_ANY); // matches both
	EXPECT_EQ(p.hdr.qdcount, 1);
	pkt_cleanup(&p);
	EXPECT_EQ(nameset_size(c.names()), 0u);
}

TEST(Codec, AllocationFailuresLeaveNothing)
{
	codec_ctx c;
	mdns_pkt src;
	pkt_init(&c.iface, &src);
	src.hdr.flags = kResponse;
	add_question(&src, "h.local", MDNS_T_ANY);
	add_announcement(&src, "192.0.2.7");
	add_rr(&src, SEC_AN, AAAA("3.clusterA.quillbar.local", "2001:db8::7", 120, MDNS_KEY_UNIQUE));
	add_rr(&src, SEC_AN, NAME(MDNS_T_NS, "zone.local", "ns.zone.local"));
	add_rr(&src, SEC_AN, NAME(MDNS_T_CNAME, "www.zone.local", "zone.local"));
	add_rr(&src, SEC_AN, TXT("i._svc._tcp.local", {"a=1", "b=2"}));
	add_rr(&src, SEC_NS, RAW("r.local", 99, {1, 2, 3}));
	add_rr(&src, SEC_AR, NSEC("h.local", "h.local", {MDNS_T_A}));
	add_rr(&src, SEC_AR, SRV("j._svc._tcp.local", 0, 0, 80, "h.local"));
	// The count guards the fixture: every record must land in a section for the sweep to reach its
	// allocations.
	ASSERT_EQ(src.an.count + src.ns.count + src.ar.count, 12u);
	std::vector<msg> out = build(&src, 1472);
	ASSERT_EQ(out.size(), 1u);
	std::string want = canonical(&src);
	pkt_cleanup(&src);

	log_capture log;
	int k = 1;
	for (;; k++) {
		SCOPED_TRACE("failing allocation " + std::to_string(k));
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		// Lets k - 1 allocations succeed and fails the next one. -1 stops the failures before
		// pkt_cleanup or the log capture allocate.
		mdns_test_fail_alloc_after(k - 1);
		int rc = parse(&p, out[0]);
		mdns_test_fail_alloc_after(-1);
		// The first k where parsing succeeds has passed every allocation point, which ends the
		// sweep.
		if (rc == 0) {
			EXPECT_EQ(canonical(&p), want);
			pkt_cleanup(&p);
			break;
		}
		EXPECT_TRUE(contains(log.take(), "mdns|Memory allocation failed"));
		pkt_cleanup(&p);
		ASSERT_EQ(nameset_size(c.names()), 0u) << "a failed parse left names";
		ASSERT_LT(k, 1000);
	}
	// More than 20 steps show that the sweep went through many allocations before parsing
	// succeeded.
	EXPECT_GT(k, 20) << "the sweep did not reach every allocation";
}

TEST(Codec, NamesOfTypesAndClasses)
{
	const struct {
		unsigned type;
		const char *name;
	} types[] = {{0, "UNKNOWN"}, {1, "A"},     {35, "NAPTR"}, {36, "UNKNOWN"},
		     {38, "A6"},     {39, "DNAME"}, {41, "OPT"},   {47, "NSEC"},
		     {250, "TSIG"},  {255, "ANY"},  {256, "UNKNOWN"}, {65535, "UNKNOWN"}};
	// Codes next to known ones (36, 256) and at the ends of the range must map to UNKNOWN.
	for (const auto &t : types)
		EXPECT_STREQ(dns_typename(t.type), t.name) << t.type;
	EXPECT_STREQ(dns_classname(1), "C_IN");
	EXPECT_STREQ(dns_classname(255), "C_ANY");
	EXPECT_STREQ(dns_classname(3), "UNKNOWN");
}
