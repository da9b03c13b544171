// Our side of the wire interoperability test.
//
//	mdns_wire_tool emit DIR
//		Writes each built case as DIR/<case>.<n>.bin (one file per
//		message) and DIR/<case>.txt, the packet's canonical form.
//	mdns_wire_tool parse FILE [--port P]
//		Parses one message as received from port P (default 5335) and
//		prints its canonical form, or "DROPPED: " and the level-3 line
//		that dropped it. Exits 0 either way.
//	mdns_wire_tool rebuild FILE OUT [--port P]
//		Parses FILE, builds the packet again into one message in OUT and
//		prints its canonical form; exits 1 when either step fails.
//
// The canonical form is described in codec_support.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "codec_support.h"

using namespace mdns_test;

namespace {

const u16 kResponse = MDNS_HDR_QR | MDNS_HDR_AA;
const char *const kHost = "3.clusterA.quillbar.local";

struct emit_case {
	const char *name;
	size_t room;
	std::function<void(mdns_pkt *)> fill;
};

const std::vector<emit_case> &cases()
{
	static const std::vector<emit_case> all = {
		{"announce-a", 1472, [](mdns_pkt *p) {
			 p->hdr.flags = kResponse;
			 add_announcement(p, "192.0.2.7");
		 }},
		{"announce-aaaa", 1472, [](mdns_pkt *p) {
			 p->hdr.flags = kResponse;
			 add_announcement(p, "2001:db8::7");
		 }},
		{"goodbye", 1472, [](mdns_pkt *p) {
			 p->hdr.flags = kResponse;
			 add_announcement(p, "192.0.2.7", true);
		 }},
		{"probe", 1472, [](mdns_pkt *p) {
			 add_question(p, kHost, MDNS_T_ANY, MDNS_C_IN, MDNS_KEY_UNICAST);
			 add_rr(p, SEC_NS, A(kHost, "192.0.2.7"));
		 }},
		{"legacy-reply", 1472, [](mdns_pkt *p) {
			 p->hdr.flags = kResponse;
			 p->flags |= MDNS_PKT_LEGACY;
			 p->hdr.id = 0x1234;
			 add_question(p, kHost, MDNS_T_A);
			 add_rr(p, SEC_AN, A(kHost, "192.0.2.7", 8));
		 }},
		{"split-query", 400, [](mdns_pkt *p) {
			 add_question(p, "_quillbar._tcp.local", MDNS_T_PTR);
			 for (int i = 0; i < 40; i++) {
				 char inst[64];
				 snprintf(inst, sizeof(inst), "cluster%02d._quillbar._tcp.local", i);
				 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "_quillbar._tcp.local", inst, 4500));
			 }
		 }},
		{"kinds", 1472, [](mdns_pkt *p) {
			 p->hdr.flags = kResponse;
			 add_rr(p, SEC_AN, NAME(MDNS_T_NS, "zone.local", "ns.zone.local"));
			 add_rr(p, SEC_AN, NAME(MDNS_T_CNAME, "www.zone.local", "zone.local"));
			 add_rr(p, SEC_AN, TXT("clusterA._quillbar._tcp.local", {"id=3", "x", "port=2510"}));
			 std::vector<u8> raw(300);
			 for (size_t i = 0; i < raw.size(); i++)
				 raw[i] = (u8)(i * 7);
			 add_rr(p, SEC_AN, RAW("raw.zone.local", 0xff00, raw));
			 add_rr(p, SEC_AR, NSEC(kHost, kHost, {MDNS_T_A, MDNS_T_AAAA}));
		 }},
		{"names", 1472, [](mdns_pkt *p) {
			 p->hdr.flags = kResponse;
			 const std::string label63(63, 'q');
			 add_rr(p, SEC_AN, A("a.b.c.local", "192.0.2.1"));
			 add_rr(p, SEC_AN, A("b.c.local", "192.0.2.2"));
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "c.local", "x.a.b.c.local"));
			 add_rr(p, SEC_AN, A(label63 + ".c.local", "192.0.2.3"));
			 add_rr(p, SEC_AN, NAME(MDNS_T_PTR, "dot.local", "in\\.dot.c.local"));
		 }},
	};
	return all;
}

bool write_file(const std::string &path, const void *p, size_t n)
{
	std::ofstream out(path, std::ios::binary);
	out.write(static_cast<const char *>(p), (std::streamsize)n);
	return (bool)out;
}

int emit(const char *dir)
{
	for (const emit_case &ec : cases()) {
		codec_ctx c;
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		ec.fill(&p);
		int rc;
		std::vector<msg> out = build(&p, ec.room, &rc);
		if (rc) {
			fprintf(stderr, "%s: the case does not build\n", ec.name);
			return 1;
		}
		for (size_t i = 0; i < out.size(); i++) {
			std::string path = std::string(dir) + "/" + ec.name + "." + std::to_string(i + 1) + ".bin";
			if (!write_file(path, out[i].data(), out[i].size())) {
				perror(path.c_str());
				return 1;
			}
		}
		// What the messages must say together: our ID rule, the response
		// flags, TC when split, and every item of the packet.
		if (!(p.flags & MDNS_PKT_LEGACY))
			p.hdr.id = 0;
		if (out.size() > 1)
			p.hdr.flags |= MDNS_HDR_TC;
		std::string text = canonical(&p);
		if (!write_file(std::string(dir) + "/" + ec.name + ".txt", text.data(), text.size()))
			return 1;
		pkt_cleanup(&p);
	}
	return 0;
}

bool read_file(const char *path, msg *m)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	m->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	return true;
}

// Parses the message into the packet; prints the drop line and returns
// false on failure.
bool parse_file(mdns_pkt *p, const msg &m, u16 port)
{
	log_capture log;
	if (parse(p, m, port) == 0)
		return true;
	std::vector<std::string> lines = log.take();
	printf("DROPPED: %s\n", lines.empty() ? "(no message)" : lines[0].c_str());
	return false;
}

int usage(const char *prog)
{
	fprintf(stderr,
		"usage: %s emit DIR\n"
		"       %s parse FILE [--port P]\n"
		"       %s rebuild FILE OUT [--port P]\n",
		prog, prog, prog);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "emit"))
		return emit(argv[2]);
	bool rebuild = argc >= 4 && !strcmp(argv[1], "rebuild");
	if (!rebuild && !(argc >= 3 && !strcmp(argv[1], "parse")))
		return usage(argv[0]);
	int first_opt = rebuild ? 4 : 3;
	u16 port = MDNS_PORT;
	if (argc == first_opt + 2 && !strcmp(argv[first_opt], "--port"))
		port = (u16)atoi(argv[first_opt + 1]);
	else if (argc != first_opt)
		return usage(argv[0]);
	msg m;
	if (!read_file(argv[2], &m)) {
		perror(argv[2]);
		return 2;
	}
	codec_ctx c;
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	int rc = 0;
	if (parse_file(&p, m, port)) {
		printf("%s", canonical(&p).c_str());
		if (rebuild) {
			std::vector<msg> out = build(&p, MDNS_MSG_MAX, &rc);
			if (rc || out.size() != 1 || !write_file(argv[3], out[0].data(), out[0].size()))
				rc = 1;
		}
	} else if (rebuild) {
		rc = 1;
	}
	pkt_cleanup(&p);
	return rc;
}
