// The level-9 packet trace against a golden file: every kind of record, and
// one message per malformed ending; nothing below level 9.
// MDNS_UPDATE_GOLDEN=1 rewrites the file.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codec_support.h"

using namespace mdns_test;

namespace {

// Responses in this file carry these two header flags; malformed_endings uses the same value for
// its answer-only messages.
const u16 kResponse = MDNS_HDR_QR | MDNS_HDR_AA;

// A response holding every kind of record the trace formats.
msg every_kind()
{
	// Each step builds into this context's interface, and the packet is cleaned up before
	// returning, so the returned msg is the only thing that outlives the call.
	codec_ctx c;
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	p.hdr.flags = kResponse;
	add_question(&p, "3.clusterA.quillbar.local", MDNS_T_ANY, MDNS_C_IN, MDNS_KEY_UNICAST);
	add_question(&p, "a-name-long-enough-to-need-a-tab._quillbar._tcp.local", MDNS_T_PTR);
	add_rr(&p, SEC_AN, A("3.clusterA.quillbar.local", "192.0.2.7", 120, MDNS_KEY_UNIQUE));
	add_rr(&p, SEC_AN, AAAA("3.clusterA.quillbar.local", "2001:db8::7", 120, MDNS_KEY_UNIQUE));
	add_rr(&p, SEC_AN, NAME(MDNS_T_NS, "zone.local", "ns.zone.local"));
	add_rr(&p, SEC_AN, NAME(MDNS_T_CNAME, "www.zone.local", "zone.local"));
	add_rr(&p, SEC_AN, NAME(MDNS_T_PTR, "_quillbar._tcp.local", "clusterA._quillbar._tcp.local"));
	add_rr(&p, SEC_AN, SRV("clusterA._quillbar._tcp.local", 0, 5, 2510, "3.clusterA.quillbar.local"));
	add_rr(&p, SEC_AN, TXT("clusterA._quillbar._tcp.local", {"id=3", "a\nb\"c", ""}));
	// Forty bytes rising by three from 0x30, so the last byte is 0x30 + 39 * 3 = 0xa5; the record
	// type 99 gives the trace data with no known layout to print.
	std::vector<u8> raw(40);
	for (size_t i = 0; i < raw.size(); i++)
		raw[i] = (u8)(0x30 + i * 3);
	add_rr(&p, SEC_NS, RAW("raw.local", 99, raw));
	add_rr(&p, SEC_AR, NSEC("3.clusterA.quillbar.local", "3.clusterA.quillbar.local",
				{MDNS_T_A, MDNS_T_AAAA}));
	// A size limit of 1472 splits the packet into one or more messages; at(0) takes the first and
	// throws if none came back.
	std::vector<msg> out = build(&p, 1472);
	pkt_cleanup(&p);
	return out.at(0);
}

// One message per way the dump can end early.
std::vector<msg> malformed_endings()
{
	const u16 R = kResponse;
	// Writes a header with the given flags, the owner a.local and fixed fields declaring rdlen,
	// then appends rest verbatim, so the declared length and the bytes present can disagree, as in
	// (MDNS_T_A, 4, {1, 2}) where two of four data bytes are there.
	auto answer = [&](u16 type, u16 rdlen, const msg &rest) {
		return wire().hdr(1, R, 0, 1, 0, 0).name({"a", "local"}).fixed(type, 1, 120, rdlen)
			.bytes(rest).b;
	};
	msg b_local = wire().name({"b", "local"}).b;
	return {
		{1, 2, 3, 4, 5},
		wire().hdr(2, 0, 1, 0, 0, 0).u8_(0x40).u8_(0).b,
		wire().hdr(3, 0, 1, 0, 0, 0).name({"a", "local"}).u16_(1).b,
		wire().hdr(4, R, 0, 1, 0, 0).name_ptr({}, 12).b,
		wire().hdr(5, R, 0, 1, 0, 0).name({"a", "local"}).u16_(1).u16_(1).b,
		answer(MDNS_T_A, 4, {1, 2}),
		answer(MDNS_T_PTR, 2, {0xc0, 0xf0}),
		answer(MDNS_T_A, 5, {1, 2, 3, 4, 5}),
		answer(MDNS_T_TXT, 4, {2, 'o', 'k', 9}),
		answer(MDNS_T_SRV, 8, {0, 1, 0, 2, 0, 80, 0xc0, 0xf0}),
		answer(MDNS_T_SRV, 4, {0, 1, 0, 2}),
		answer(MDNS_T_SRV, (u16)(6 + b_local.size() + 1),
		       wire().u16_(1).u16_(2).u16_(80).bytes(b_local).u8_(0).b),
	};
}

// Collects the captured lines at `level`: the full message with a peer, the same message with a
// first argument of 1 and no peer, then every malformed message.
std::vector<std::string> trace_all(int level)
{
	log_capture log(level);
	sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(MDNS_PORT);
	peer.sin_addr.s_addr = htonl(0xc0000201);
	msg m = every_kind();
	tracepacket(0, "veth0", &peer, m.data(), m.size());
	tracepacket(1, "veth0", nullptr, m.data(), m.size());
	for (const msg &bad : malformed_endings())
		tracepacket(0, "veth0", &peer, bad.data(), bad.size());
	return log.take();
}

} // namespace

TEST(Trace, MatchesGoldenFile)
{
	const std::string path = MDNS_GOLDEN_DIR "/trace.txt";
	std::vector<std::string> lines = trace_all(9);
	std::string got;
	for (const std::string &l : lines)
		got += l + "\n";
	// With the variable set, the golden file is rewritten from this run and the comparison is
	// skipped.
	if (getenv("MDNS_UPDATE_GOLDEN")) {
		std::ofstream(path, std::ios::binary) << got;
		GTEST_SKIP() << "rewrote " << path;
	}
	// Binary mode on both sides keeps the "\n" endings byte for byte.
	std::ifstream in(path, std::ios::binary);
	ASSERT_TRUE(in) << "missing " << path;
	std::stringstream want;
	want << in.rdbuf();
	EXPECT_EQ(got, want.str());
	// A second run at level 8 must log nothing.
	EXPECT_TRUE(trace_all(8).empty()) << "the trace wrote below level 9";
}
