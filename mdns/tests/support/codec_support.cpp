/*
 * Test helpers for the mDNS codec that build packets, print them as text and check how they parse.
 * A codec_ctx ties a library context, link and interface together without sockets. Records start
 * as rr_spec texts; add_rr turns one into an mdns_rr with names taken from the tree's name set and
 * inserts it into a section tree, keeping the header counts in step. The canonical functions walk
 * those trees in tree order to print H, Q and R lines. build and parse wrap pkt_build and
 * pkt_parse_body, wire assembles big-endian messages by hand for the malformed-message table,
 * random_packet fills packets from a fixed name pool, and log_capture sends the library log to a
 * temporary file so tests can read it back.
 */
#include "codec_support.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mdns_test {

// Pointers run both ways between context, interface and link, and link.name points at this
// object's own ifname array, so a copy would point back into the source; that is why copying is
// deleted.
codec_ctx::codec_ctx()
{
	iface.ctx = &ctx;
	iface.link = &link;
	link.name = ifname;
	link.iface = &iface;
	link.mtu = 1500;
}

codec_ctx::~codec_ctx()
{
	// Empties the context's name set when the context goes away.
	nameset_flush(&ctx.names);
}

/* ---- Records from texts ---- */

namespace {

// The buffer is 4 bytes for AF_INET and 16 otherwise. Text that inet_pton rejects aborts the run,
// so a bad test address fails loudly instead of yielding zero bytes.
std::vector<u8> addr_bytes(int af, const char *text)
{
	std::vector<u8> b(af == AF_INET ? 4 : 16);
	if (inet_pton(af, text, b.data()) != 1)
		abort();
	return b;
}

} // namespace

rr_spec A(const std::string &name, const char *addr, u32 ttl, u32 flags)
{
	return {.name = name, .type = MDNS_T_A, .ttl = ttl, .flags = flags,
		.bytes = addr_bytes(AF_INET, addr)};
}

rr_spec AAAA(const std::string &name, const char *addr, u32 ttl, u32 flags)
{
	return {.name = name, .type = MDNS_T_AAAA, .ttl = ttl, .flags = flags,
		.bytes = addr_bytes(AF_INET6, addr)};
}

rr_spec NAME(u16 type, const std::string &name, const std::string &target, u32 ttl)
{
	return {.name = name, .type = type, .ttl = ttl, .target = target};
}

rr_spec SRV(const std::string &name, u16 prio, u16 weight, u16 port, const std::string &target,
	    u32 ttl)
{
	return {.name = name, .type = MDNS_T_SRV, .ttl = ttl, .target = target,
		.priority = prio, .weight = weight, .port = port};
}

// Each string gets a one-byte length prefix, so {"ab", ""} becomes 02 61 62 00.
rr_spec TXT(const std::string &name, const std::vector<std::string> &strings, u32 ttl)
{
	std::vector<u8> b;
	for (const std::string &s : strings) {
		b.push_back((u8)s.size());
		b.insert(b.end(), s.begin(), s.end());
	}
	return RAW(name, MDNS_T_TXT, b, ttl);
}

rr_spec RAW(const std::string &name, u16 type, std::vector<u8> bytes, u32 ttl)
{
	return {.name = name, .type = type, .ttl = ttl, .bytes = std::move(bytes)};
}

// The rdata is the uncompressed next name, window number 0, the bitmap length, then only the
// bitmap bytes in use. Type t sets bit 0x80 >> (t % 8) of byte t / 8. For types 1 and 16: byte 0
// gets 0x40, byte 2 gets 0x80, used is 3, and the tail is 00 03 40 00 80.
rr_spec NSEC(const std::string &name, const std::string &next, std::vector<u16> types, u32 ttl)
{
	std::vector<u8> b = name_wire(next);
	u8 bitmap[32] = {};
	size_t used = 0;
	for (u16 t : types) {
		bitmap[t / 8] |= (u8)(0x80 >> (t % 8));
		used = std::max<size_t>(used, t / 8 + 1);
	}
	b.push_back(0);
	b.push_back((u8)used);
	b.insert(b.end(), bitmap, bitmap + used);
	return RAW(name, MDNS_T_NSEC, b, ttl);
}

std::vector<u8> name_wire(const std::string &text)
{
	u8 buf[NS_MAXCDNAME];
	// With no pointer arrays, dn_comp does no compression and writes the whole name ending in the
	// root label. A negative result, such as for a name too long for the buffer, gives an empty
	// vector.
	int n = dn_comp(text.c_str(), buf, sizeof(buf), nullptr, nullptr);
	return n < 0 ? std::vector<u8>() : std::vector<u8>(buf, buf + n);
}

// The rdata union member is chosen by mdns_kind_of. A and AAAA copy 4 or 16 bytes from s.bytes, so
// bytes must be at least that long. Raw data points into s.bytes, so the spec must outlive the
// record and must not be changed while the record is in use.
mdns_rr make_rr(const rr_spec &s, mdns_name *owner, mdns_name *target)
{
	mdns_rr rr = {};
	rr.key = {.name = owner, .cls = s.cls, .type = s.type, .flags = s.flags};
	rr.ttl = s.ttl;
	switch (mdns_kind_of(s.type)) {
	case mdns_rdata_kind::addr4:
		memcpy(rr.data.a, s.bytes.data(), 4);
		break;
	case mdns_rdata_kind::addr6:
		memcpy(rr.data.aaaa, s.bytes.data(), 16);
		break;
	case mdns_rdata_kind::name:
		rr.data.name = target;
		break;
	case mdns_rdata_kind::srv:
		rr.data.srv = {s.priority, s.weight, s.port, target};
		break;
	case mdns_rdata_kind::raw:
		rr.data.raw = {const_cast<u8 *>(s.bytes.data()), (u16)s.bytes.size()};
		break;
	}
	return rr;
}

rr_node *add_rr(key_tree *tree, const rr_spec &s)
{
	// Both names come from the tree's name set. The puts follow rr_tree_add, so the names are held
	// for the whole of that call.
	mdns_name *owner = nameset_get(tree->names, s.name.c_str());
	mdns_name *target = s.target.empty() ? nullptr : nameset_get(tree->names, s.target.c_str());
	mdns_rr rr = make_rr(s, owner, target);
	rr_node *node = rr_tree_add(tree, &rr);
	if (target)
		nameset_put(tree->names, target);
	nameset_put(tree->names, owner);
	return node;
}

rr_node *add_rr(mdns_pkt *pkt, section sec, const rr_spec &spec)
{
	// Indexed by the section enum, whose order SEC_AN, SEC_NS, SEC_AR matches this array.
	key_tree *trees[] = {&pkt->an, &pkt->ns, &pkt->ar};
	rr_node *n = add_rr(trees[sec], spec);
	// The counts are refreshed after every add, so the header always matches the trees, which
	// canonical() then shows.
	pkt->hdr.ancount = (u16)pkt->an.count;
	pkt->hdr.nscount = (u16)pkt->ns.count;
	pkt->hdr.arcount = (u16)pkt->ar.count;
	return n;
}

key_node *add_question(mdns_pkt *pkt, const std::string &name, u16 type, u16 cls, u32 flags)
{
	// The name is held only around pkt_add_question, as in add_rr.
	mdns_key k = {.name = nameset_get(pkt->qd.names, name.c_str()), .cls = cls, .type = type,
		      .flags = flags};
	key_node *q = pkt_add_question(pkt, &k);
	nameset_put(pkt->qd.names, k.name);
	return q;
}

void add_announcement(mdns_pkt *pkt, const char *addr, bool goodbye)
{
	const std::string host = "3.clusterA.quillbar.local";
	const std::string inst = "clusterA._quillbar._tcp.local";
	const std::string type = "_quillbar._tcp.local";
	const std::string services = "_services._dns-sd._udp.local";
	// A goodbye multiplies every TTL by 0 and a normal announcement by 1, so 120 and 4500 become
	// 0.
	u32 k = goodbye ? 0 : 1;
	rr_spec address = strchr(addr, ':') ? AAAA(host, addr, 120 * k, MDNS_KEY_UNIQUE)
					    : A(host, addr, 120 * k, MDNS_KEY_UNIQUE);
	add_rr(pkt, SEC_AN, address);
	add_rr(pkt, SEC_AN, SRV(inst, 0, 0, 2510, host, 120 * k));
	// The TXT has no bytes, so its canonical rdata prints as "-".
	add_rr(pkt, SEC_AN, RAW(inst, MDNS_T_TXT, {}, 4500 * k));
	add_rr(pkt, SEC_AN, NAME(MDNS_T_PTR, type, inst, 4500 * k));
	add_rr(pkt, SEC_AN, NAME(MDNS_T_PTR, services, type, 4500 * k));
}

/* ---- Canonical form ---- */

std::string hex(const u8 *p, size_t n)
{
	// Lowercase, high nibble first, so 0x3a gives "3a".
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s.push_back(digits[p[i] >> 4]);
		s.push_back(digits[p[i] & 15]);
	}
	return s;
}

namespace {

std::string name_hex(const mdns_name *name)
{
	// The name text is encoded again to wire form, so case and escaped dots print exactly as
	// dn_comp encodes them.
	std::vector<u8> w = name_wire(name->name);
	return hex(w.data(), w.size());
}

std::string rdata_text(const mdns_rr *rr)
{
	char buf[INET6_ADDRSTRLEN];
	const mdns_rdata &d = rr->data;
	switch (mdns_kind_of(rr->key.type)) {
	case mdns_rdata_kind::addr4:
		// inet_ntop writes into buf and returns it, and the string is copied out before buf goes
		// out of scope.
		return inet_ntop(AF_INET, d.a, buf, sizeof(buf));
	case mdns_rdata_kind::addr6:
		return inet_ntop(AF_INET6, d.aaaa, buf, sizeof(buf));
	case mdns_rdata_kind::name:
		return name_hex(d.name);
	case mdns_rdata_kind::srv:
		return std::to_string(d.srv.priority) + " " + std::to_string(d.srv.weight) + " " +
		       std::to_string(d.srv.port) + " " + name_hex(d.srv.target);
	case mdns_rdata_kind::raw:
		return d.raw.len ? hex(d.raw.data, d.raw.len) : "-";
	}
	// Reached only if mdns_kind_of returns a value outside the five handled kinds.
	return "?";
}

} // namespace

std::string canonical_rr(const char *section, const mdns_rr *rr)
{
	char fields[64];
	// Of the key flags only MDNS_KEY_UNIQUE appears, as 0 or 1. Four 32-bit numbers with spaces
	// fit well within 64 bytes.
	snprintf(fields, sizeof(fields), " %u %u %u %u ", rr->key.cls, rr->key.type,
		 (rr->key.flags & MDNS_KEY_UNIQUE) ? 1 : 0, rr->ttl);
	return std::string("R ") + section + " " + name_hex(rr->key.name) + fields +
	       rdata_text(rr) + "\n";
}

bool key_same(const mdns_key &a, const mdns_key &b)
{
	// Names are compared with strcmp, so "Mixed.local" and "mixed.local" differ. Unlike the
	// canonical line, every flag bit counts here.
	return !strcmp(a.name->name, b.name->name) && a.cls == b.cls && a.type == b.type &&
	       a.flags == b.flags;
}

bool rr_same(const mdns_rr &a, const mdns_rr &b)
{
	// TTL is part of equality. Past this point the types are equal, so the kind is taken from a
	// alone.
	if (!key_same(a.key, b.key) || a.ttl != b.ttl)
		return false;
	const mdns_rdata &x = a.data, &y = b.data;
	switch (mdns_kind_of(a.key.type)) {
	case mdns_rdata_kind::addr4:
		return !memcmp(x.a, y.a, sizeof(x.a));
	case mdns_rdata_kind::addr6:
		return !memcmp(x.aaaa, y.aaaa, sizeof(x.aaaa));
	case mdns_rdata_kind::name:
		return !strcmp(x.name->name, y.name->name);
	case mdns_rdata_kind::srv:
		return x.srv.priority == y.srv.priority && x.srv.weight == y.srv.weight &&
		       x.srv.port == y.srv.port && !strcmp(x.srv.target->name, y.srv.target->name);
	case mdns_rdata_kind::raw:
		// Two empty raw rdatas are equal whatever their data pointers.
		return x.raw.len == y.raw.len && (!x.raw.len || !memcmp(x.raw.data, y.raw.data, x.raw.len));
	}
	return false;
}

std::string canonical_questions(const key_tree *qd)
{
	std::string out;
	// Lines follow the tree's order, not the order questions were added, so equal packets print
	// identically.
	for (rb_node *n = rb_first(&qd->root); n; n = rb_next(n)) {
		const mdns_key &k = rb_entry(n, key_node, node)->key;
		out += "Q " + name_hex(k.name) + " " + std::to_string(k.cls) + " " +
		       std::to_string(k.type) + " " + ((k.flags & MDNS_KEY_UNICAST) ? "1" : "0") + "\n";
	}
	return out;
}

std::string canonical_section(const char *section, const key_tree *tree)
{
	std::string out;
	for (rb_node *n = rb_first(&tree->root); n; n = rb_next(n))
		out += canonical_rr(section, &rb_entry(n, rr_node, node)->rr);
	return out;
}

std::string canonical_body(const mdns_pkt *pkt)
{
	return canonical_questions(&pkt->qd) + canonical_section("an", &pkt->an) +
	       canonical_section("ns", &pkt->ns) + canonical_section("ar", &pkt->ar);
}

std::string canonical(const mdns_pkt *pkt)
{
	const mdns_hdr &h = pkt->hdr;
	char line[128];
	// Only the QR, AA and TC bits of the flags are shown. Counts come from the header, not the
	// trees, so a header that disagrees with its trees shows up.
	snprintf(line, sizeof(line), "H %u %u %u %u %u %u %u %u\n", h.id,
		 (h.flags & MDNS_HDR_QR) ? 1 : 0, (h.flags & MDNS_HDR_AA) ? 1 : 0,
		 (h.flags & MDNS_HDR_TC) ? 1 : 0, h.qdcount, h.ancount, h.nscount, h.arcount);
	return line + canonical_body(pkt);
}

/* ---- Build and parse ---- */

std::vector<msg> build(const mdns_pkt *pkt, size_t room, int *rc)
{
	std::vector<msg> out;
	// pkt_build calls the callback once per message it emits, and each is copied into out. If
	// pkt_build fails, out still holds the messages emitted before the failure, and *rc tells the
	// caller which case it was.
	int r = pkt_build(pkt, room,
			  [](void *arg, const u8 *m, size_t len) {
				  static_cast<std::vector<msg> *>(arg)->emplace_back(m, m + len);
				  return 0;
			  },
			  &out);
	if (rc)
		*rc = r;
	return out;
}

int parse(mdns_pkt *pkt, const u8 *m, size_t len, u16 port)
{
	// The legacy flag is set from the port before parsing, so the parser sees the packet as coming
	// from that port.
	if (pkt_src_is_legacy(port))
		pkt->flags |= MDNS_PKT_LEGACY;
	pkt->src.sin_family = AF_INET;
	pkt->src.sin_port = htons(port);
	pkt->src.sin_addr.s_addr = htonl(0xc0000201); // 192.0.2.1
	return pkt_parse_body(pkt, m, len);
}

/* ---- Hand-made messages ---- */

wire &wire::hdr(u16 id, u16 flags, u16 qd, u16 an, u16 ns, u16 ar)
{
	// Six big-endian 16-bit fields, the 12-byte DNS header.
	return u16_(id).u16_(flags).u16_(qd).u16_(an).u16_(ns).u16_(ar);
}

wire &wire::u8_(unsigned v)
{
	// Only the low 8 bits of v are kept.
	b.push_back((u8)v);
	return *this;
}

wire &wire::u16_(unsigned v)
{
	// High byte first, so 0x1234 appends 12 34.
	return u8_(v >> 8).u8_(v & 0xff);
}

wire &wire::u32_(u32 v)
{
	return u16_(v >> 16).u16_(v & 0xffff);
}

wire &wire::name(std::initializer_list<std::string> labels)
{
	for (const std::string &l : labels) {
		// Each label is a length byte plus its text. Labels over 63 bytes are written as given,
		// which lets tests build invalid names.
		u8_((unsigned)l.size());
		b.insert(b.end(), l.begin(), l.end());
	}
	return u8_(0);
}

wire &wire::name_ptr(std::initializer_list<std::string> labels, unsigned off)
{
	for (const std::string &l : labels) {
		u8_((unsigned)l.size());
		b.insert(b.end(), l.begin(), l.end());
	}
	// The pointer is 0xc000 | off, so off must fit in 14 bits. With no labels, the name is just
	// the pointer.
	return u16_(0xc000 | off);
}

wire &wire::bytes(const msg &m)
{
	b.insert(b.end(), m.begin(), m.end());
	return *this;
}

wire &wire::fixed(u16 type, u16 cls, u32 ttl, u16 rdlen)
{
	// The 10-byte fixed part of a record after its name.
	return u16_(type).u16_(cls).u32_(ttl).u16_(rdlen);
}

const std::vector<malformed_case> &malformed_cases()
{
	const std::string expand_rr = "mdns|mdns: Failed to expand RR name";
	const std::string bad_len = "mdns|mdns: invalid rdata length";
	const std::string any = "mdns|mdns: RR can't be of type T_ANY or class C_ANY";
	const u16 R = MDNS_HDR_QR | MDNS_HDR_AA;
	// One answer named a.local at offset 12, followed by `rest`.
	auto answer = [&](u16 type, u16 cls, u16 rdlen, const msg &rest) {
		// The header is 12 bytes and "a.local" takes 9 more, so the name sits at offset 12 and the
		// rdata starts at offset 31.
		return wire().hdr(0, R, 0, 1, 0, 0).name({"a", "local"}).fixed(type, cls, 120, rdlen)
			.bytes(rest).b;
	};
	// "b.local" in wire form is 9 bytes, which sets the rdlen values of the PTR and SRV cases
	// below.
	msg local = wire().name({"b", "local"}).b;
	// Built on the first call only; later calls return the same vector. Cases that need it: the
	// pointer-loop name points at its own offset 12; 0xc0 0xf0 points to offset 240, past every
	// message here; the PTR rdlen is 11 while the name ends after 9; the SRV rdlen is 16, one more
	// than 6 plus 9; ancount 2 with one record makes the second name read start at the end.
	static const std::vector<malformed_case> cases = {
		{"header too short", {0, 1, 2, 3, 4}, "mdns|mdns: bad packet size 5"},
		{"bad question name", wire().hdr(0, 0, 1, 0, 0, 0).u8_(0x40).u8_('x').u8_(0).u16_(12).u16_(1).b,
		 "mdns|mdns: Failed to expand question name"},
		{"truncated question", wire().hdr(0, 0, 1, 0, 0, 0).name({"a", "local"}).u16_(12).b,
		 "mdns|pkt_parse_question: packet len too small"},
		{"record name with a pointer loop", wire().hdr(0, R, 0, 1, 0, 0).name_ptr({}, 12).fixed(1, 1, 120, 4).u32_(1).b,
		 expand_rr},
		{"record name with a pointer beyond the end",
		 wire().hdr(0, R, 0, 1, 0, 0).name_ptr({"a"}, 200).fixed(1, 1, 120, 4).u32_(1).b, expand_rr},
		{"truncated fixed part", wire().hdr(0, R, 0, 1, 0, 0).name({"a", "local"}).u16_(1).u16_(1).b,
		 "mdns|pkt_parse_rr: packet len too small for RR key"},
		{"type ANY", answer(MDNS_T_ANY, 1, 4, {1, 2, 3, 4}), any},
		{"class ANY", answer(MDNS_T_A, MDNS_C_ANY, 4, {1, 2, 3, 4}), any},
		{"class 0x80FF", answer(MDNS_T_A, 0x80ff, 4, {1, 2, 3, 4}), any},
		{"A of 5 bytes", answer(MDNS_T_A, 1, 5, {1, 2, 3, 4, 5}), bad_len},
		{"AAAA of 15 bytes", answer(MDNS_T_AAAA, 1, 15, msg(15, 1)), bad_len},
		{"PTR target shorter than its rdata",
		 answer(MDNS_T_PTR, 1, (u16)(local.size() + 2), wire().bytes(local).u16_(0).b), bad_len},
		{"PTR target outside the message", answer(MDNS_T_PTR, 1, 2, {0xc0, 0xf0}),
		 "mdns|mdns: Failed to expand CNAME/PTR/NS name"},
		{"SRV with a byte over",
		 answer(MDNS_T_SRV, 1, (u16)(6 + local.size() + 1), wire().u16_(0).u16_(0).u16_(2510).bytes(local).u8_(0).b),
		 bad_len},
		{"SRV shorter than its fixed part", answer(MDNS_T_SRV, 1, 4, {0, 0, 0, 0}), bad_len},
		{"SRV target outside the message", answer(MDNS_T_SRV, 1, 8, {0, 0, 0, 0, 9, 0xee, 0xc0, 0xf0}),
		 "mdns|mdns: Failed to expand SRV name"},
		{"NSEC next name outside the message", answer(MDNS_T_NSEC, 1, 5, {0xc0, 0xf0, 0, 1, 0x40}),
		 "mdns|mdns: Failed to expand NSEC name"},
		{"NSEC next name past its rdata", answer(MDNS_T_NSEC, 1, 3, wire().bytes(local).b), bad_len},
		{"rdata past the end", answer(MDNS_T_A, 1, 4, {1, 2}),
		 "mdns|pkt_parse_rr: packet len too small for RR data"},
		{"leftover bytes", answer(MDNS_T_A, 1, 4, {1, 2, 3, 4, 7, 7, 7}),
		 "mdns|mdns: Couldn't read all packet, 3 bytes left"},
		{"a count above the records present",
		 wire().hdr(0, R, 0, 2, 0, 0).name({"a", "local"}).fixed(1, 1, 120, 4).u32_(1).b, expand_rr},
	};
	return cases;
}

/* ---- Random packets ---- */

namespace {

// Several names share suffixes, "Mixed.local" and "mixed.local" differ only in case, the escaped
// dot puts a literal dot inside one label, and "z.example" lies outside local.
const char *const kNames[] = {
	"local",
	"a.local",
	"b.a.local",
	"host-1.local",
	"Mixed.local",
	"mixed.local",
	"_svc._tcp.local",
	"x._svc._tcp.local",
	"y._svc._tcp.local",
	"in\\.dot._svc._tcp.local",
	"_services._dns-sd._udp.local",
	"z.example",
};

template <class T>
T pick(std::mt19937_64 &rng, T lo, T hi)
{
	// The range is inclusive at both ends.
	return std::uniform_int_distribution<T>(lo, hi)(rng);
}

const char *pick_name(std::mt19937_64 &rng)
{
	return kNames[pick<size_t>(rng, 0, std::size(kNames) - 1)];
}

std::vector<u8> random_bytes(std::mt19937_64 &rng, size_t n)
{
	std::vector<u8> b(n);
	for (u8 &c : b)
		c = (u8)rng();
	return b;
}

rr_spec random_rr(std::mt19937_64 &rng, size_t max_raw)
{
	const char *name = pick_name(rng);
	// Nine times in ten the TTL is 0 to 5000; otherwise it is any 32-bit value.
	u32 ttl = pick<u32>(rng, 0, 9) ? pick<u32>(rng, 0, 5000) : (u32)rng();
	// Unique one time in four.
	u32 flags = pick(rng, 0, 3) ? 0 : MDNS_KEY_UNIQUE;
	rr_spec s;
	// Cases 5 and 6 both make TXT records, so well-formed TXT is twice as likely as any other
	// kind. A and AAAA are built with RAW so their address bytes are random.
	switch (pick(rng, 0, 9)) {
	case 0:
		s = RAW(name, MDNS_T_A, random_bytes(rng, 4));
		break;
	case 1:
		s = RAW(name, MDNS_T_AAAA, random_bytes(rng, 16));
		break;
	case 2:
		s = NAME(MDNS_T_PTR, name, pick_name(rng));
		break;
	case 3:
		s = NAME(pick(rng, 0, 1) ? MDNS_T_NS : MDNS_T_CNAME, name, pick_name(rng));
		break;
	case 4:
		s = SRV(name, pick<u16>(rng, 0, 3), pick<u16>(rng, 0, 3), pick<u16>(rng, 1, 65535),
			pick_name(rng));
		break;
	case 5:
	case 6: {
		std::vector<std::string> strings(pick(rng, 0, 3));
		for (std::string &str : strings)
			str.assign(pick<size_t>(rng, 0, 20), (char)pick(rng, 'a', 'z'));
		s = TXT(name, strings);
		break;
	}
	case 7:
		s = NSEC(name, pick_name(rng), {MDNS_T_A, MDNS_T_TXT});
		break;
	case 8:
		s = RAW(name, MDNS_T_TXT, random_bytes(rng, pick<size_t>(rng, 0, max_raw)));
		break;
	default:
		s = RAW(name, pick<u16>(rng, 0, 1) ? 99 : 0xff01, random_bytes(rng, pick<size_t>(rng, 0, 40)));
		break;
	}
	s.ttl = ttl;
	s.flags = flags;
	// Class IN seven times in eight, otherwise 3.
	s.cls = pick(rng, 0, 7) ? MDNS_C_IN : 3;
	return s;
}

} // namespace

void random_packet(mdns_pkt *pkt, std::mt19937_64 &rng, const gen_opts &o)
{
	// Only a response gets QR and AA set.
	pkt->hdr.flags = o.response ? MDNS_HDR_QR | MDNS_HDR_AA : 0;
	if (pick(rng, 0, 7) == 0) {
		pkt->flags |= MDNS_PKT_LEGACY;
		// One packet in eight is legacy with a random id; otherwise the id keeps its existing
		// value.
		pkt->hdr.id = (u16)rng();
	}
	// Responses carry 0 or 1 question, queries 1 to max_questions.
	int nq = o.response ? pick(rng, 0, 1) : pick(rng, 1, o.max_questions);
	for (int i = 0; i < nq; i++) {
		// PTR three times in four, otherwise ANY. Class ANY one time in six, and half of those
		// then switch to type A.
		u16 type = pick(rng, 0, 3) ? MDNS_T_PTR : MDNS_T_ANY;
		u16 cls = pick(rng, 0, 5) ? MDNS_C_IN : MDNS_C_ANY;
		if (cls == MDNS_C_ANY && pick(rng, 0, 1))
			type = MDNS_T_A; // class ANY with a type: never a pattern
		add_question(pkt, pick_name(rng), type, cls, pick(rng, 0, 1) ? MDNS_KEY_UNICAST : 0);
	}
	const struct {
		section sec;
		int max;
	} plan[] = {{SEC_AN, o.max_answers}, {SEC_NS, o.max_authority}, {SEC_AR, o.max_additional}};
	// Each section gets 0 to its max records, so with the default gen_opts authority and
	// additional stay empty. Answers may carry raw data up to max_raw bytes, other sections up to
	// 40.
	for (const auto &p : plan)
		for (int i = pick(rng, 0, p.max); i > 0; i--)
			add_rr(pkt, p.sec, random_rr(rng, p.sec == SEC_AN ? o.max_raw : 40));
}

size_t uncompressed_size(const mdns_pkt *pkt)
{
	size_t n = MDNS_HDR_SIZE;
	for (rb_node *q = rb_first(&pkt->qd.root); q; q = rb_next(q))
		n += name_wire(rb_entry(q, key_node, node)->key.name->name).size() + 4;
	for (const key_tree *t : {&pkt->an, &pkt->ns, &pkt->ar}) {
		for (rb_node *r = rb_first(&t->root); r; r = rb_next(r)) {
			const mdns_rr &rr = rb_entry(r, rr_node, node)->rr;
			// Each record is its full name plus 10 fixed bytes, then its rdata. For example, an A
			// record for "a.local" adds 9 + 10 + 4 = 23 bytes.
			n += name_wire(rr.key.name->name).size() + 10;
			switch (mdns_kind_of(rr.key.type)) {
			case mdns_rdata_kind::addr4: n += 4; break;
			case mdns_rdata_kind::addr6: n += 16; break;
			case mdns_rdata_kind::name: n += name_wire(rr.data.name->name).size(); break;
			case mdns_rdata_kind::srv: n += 6 + name_wire(rr.data.srv.target->name).size(); break;
			case mdns_rdata_kind::raw: n += rr.data.raw.len; break;
			}
		}
	}
	return n;
}

/* ---- Log capture ---- */

std::string strip_prefix(const std::string &line)
{
	// "YYYY-MM-DD HH:MM:SS.mmm [tid] "
	size_t close = line.find("] ");
	// The prefix is stripped only when the line has the expected shape: longer than 24 characters,
	// '-' at index 4, a space at index 23, and a "] " somewhere. Any other line comes back
	// unchanged.
	if (line.size() > 24 && line[4] == '-' && line[23] == ' ' && close != std::string::npos)
		return line.substr(close + 2);
	return line;
}

log_capture::log_capture(int level) : saved_level_(__ruk_log_level)
{
	char tmpl[] = "/tmp/mdns_log_XXXXXX";
	// mkstemp creates the file and the descriptor is closed at once; from then on only the path is
	// used. Failure to create the file or to redirect the log aborts.
	int fd = mkstemp(tmpl);
	if (fd < 0)
		abort();
	close(fd);
	path_ = tmpl;
	if (ruk_set_logfile(path_.c_str()))
		abort();
	// A negative level leaves the current log level as it is.
	if (level >= 0)
		__ruk_log_level = level;
}

log_capture::~log_capture()
{
	// The saved level comes back and the log is redirected away from the file before it is
	// deleted.
	__ruk_log_level = saved_level_;
	ruk_set_logfile("-");
	unlink(path_.c_str());
}

std::vector<std::string> log_capture::take()
{
	// The whole file is read each time, and only the text past read_ is split into lines. The min
	// guards a file shorter than read_, which then yields no lines.
	std::ifstream in(path_, std::ios::binary);
	std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<std::string> lines;
	std::istringstream s(all.substr(std::min(read_, all.size())));
	// All text read counts as taken, so a last line still missing its newline is returned now as
	// it stands and not again later.
	read_ = all.size();
	for (std::string line; std::getline(s, line);)
		lines.push_back(strip_prefix(line));
	return lines;
}

} // namespace mdns_test
