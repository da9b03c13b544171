/*
 * Converts mDNS messages to and from plain test structs. decode parses wire bytes with the codec
 * into a packet, then walks its question tree and its three record trees, turning each entry into
 * a q_text or rr_text; rdata_text supplies the data column. make_msg goes the other way: a
 * caller's fill callback adds entries to a fresh packet, build serializes it, and the id and flag
 * bytes are patched into the result. Both functions bracket their work with pkt_init and
 * pkt_cleanup on a local codec_ctx.
 */
#include "msgs.h"

#include <arpa/inet.h>

namespace mdns_test {

std::string rdata_text(const mdns_rr &rr)
{
	// Sized for the longest IPv6 text, so any IPv4 text fits too.
	char buf[INET6_ADDRSTRLEN];
	const mdns_rdata &d = rr.data;
	// The kind comes from the record type alone, and it decides which union member of d is read.
	switch (mdns_kind_of(rr.key.type)) {
	case mdns_rdata_kind::addr4:
		return inet_ntop(AF_INET, d.a, buf, sizeof(buf));
	case mdns_rdata_kind::addr6:
		return inet_ntop(AF_INET6, d.aaaa, buf, sizeof(buf));
	case mdns_rdata_kind::name:
		return d.name->name;
	case mdns_rdata_kind::srv:
		// For example, priority 0, weight 0, port 2510 and target h.local give "0 0 2510 h.local".
		return std::to_string(d.srv.priority) + " " + std::to_string(d.srv.weight) + " " +
		       std::to_string(d.srv.port) + " " + d.srv.target->name;
	case mdns_rdata_kind::raw:
		return hex(d.raw.data, d.raw.len);
	}
	return "?";
}

namespace {

void add_section(decoded &out, char sec, const key_tree &t)
{
	// Records come out in the tree's own order.
	for (rb_node *n = rb_first(&t.root); n; n = rb_next(n)) {
		const mdns_rr &rr = rb_entry(n, rr_node, node)->rr;
		out.rr.push_back({sec, rr.key.name->name, rr.key.type, rr.ttl,
				  (rr.key.flags & MDNS_KEY_UNIQUE) != 0, rdata_text(rr)});
	}
}

} // namespace

size_t decoded::count(char sec) const
{
	size_t n = 0;
	for (const rr_text &r : rr)
		n += r.sec == sec;
	return n;
}

const rr_text *decoded::find(char sec, const std::string &name, u16 type) const
{
	// Returns the first match, so a second record with the same section, name and type is never
	// returned.
	for (const rr_text &r : rr)
		if (r.sec == sec && r.name == name && r.type == type)
			return &r;
	return nullptr;
}

decoded decode(const u8 *m, size_t len)
{
	codec_ctx c;
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	decoded out;
	// On a failed parse, ok stays false and every list stays empty, but the packet is still
	// cleaned up below.
	if (parse(&p, m, len) == 0) {
		out.ok = true;
		out.id = p.hdr.id;
		out.response = p.hdr.flags & MDNS_HDR_QR;
		out.tc = p.hdr.flags & MDNS_HDR_TC;
		for (rb_node *n = rb_first(&p.qd.root); n; n = rb_next(n)) {
			const mdns_key &k = rb_entry(n, key_node, node)->key;
			out.qd.push_back({k.name->name, k.cls, k.type, (k.flags & MDNS_KEY_UNICAST) != 0});
		}
		add_section(out, 'a', p.an);
		add_section(out, 'n', p.ns);
		add_section(out, 'r', p.ar);
	}
	pkt_cleanup(&p);
	return out;
}

std::vector<u8> make_msg(const std::function<void(mdns_pkt *)> &fill, u16 flags, u16 id)
{
	codec_ctx c;
	mdns_pkt p;
	pkt_init(&c.iface, &p);
	// Only QR is set before building; every other flag bit is ORed into the built bytes below.
	p.hdr.flags = flags & MDNS_HDR_QR;
	fill(&p);
	std::vector<msg> built = build(&p, MDNS_MSG_MAX);
	pkt_cleanup(&p);
	// Aborts unless the packet built into exactly one message.
	if (built.size() != 1)
		abort();
	std::vector<u8> m = built[0];
	// The DNS header holds the id in bytes 0–1 and the flags in bytes 2–3, big-endian; id 0x1234
	// gives m[0]=0x12 and m[1]=0x34.
	m[0] = (u8)(id >> 8);
	m[1] = (u8)id;
	// ORed, so bits that build already set, such as QR, are kept.
	m[2] |= (u8)(flags >> 8);
	m[3] |= (u8)flags;
	return m;
}

} // namespace mdns_test
