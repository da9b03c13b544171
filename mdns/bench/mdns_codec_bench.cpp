// The codec against the floor of the same resolver routines: parsing the
// advertiser's announcement against bare dn_expand and integer reads of the
// same message, and building it against bare dn_comp of its names.
#include <arpa/nameser.h>
#include <resolv.h>

#include <cstdio>

#include "codec_support.h"
#include "ruk_bench.h"

using namespace mdns_test;

namespace {

// Every name and fixed field of the message, read with nothing kept.
unsigned expand_all(const msg &m)
{
	const u8 *p = m.data(), *end = p + m.size();
	char name[MDNS_NAME_MAX];
	unsigned sum = 0;
	unsigned n = ns_get16(p + 6);
	const u8 *cur = p + MDNS_HDR_SIZE;
	for (unsigned i = 0; i < n; i++) {
		int l = dn_expand(p, end, cur, name, sizeof(name));
		cur += l;
		unsigned type = ns_get16(cur), rdlen = ns_get16(cur + 8);
		sum += ns_get16(cur + 2) + (unsigned)ns_get32(cur + 4);
		const u8 *rd = cur + 10;
		if (type == MDNS_T_SRV) {
			sum += ns_get16(rd) + ns_get16(rd + 2) + ns_get16(rd + 4);
			sum += (unsigned)dn_expand(p, end, rd + 6, name, sizeof(name));
		} else if (type == MDNS_T_PTR) {
			sum += (unsigned)dn_expand(p, end, rd, name, sizeof(name));
		}
		cur = rd + rdlen;
	}
	return sum;
}

// The owner and target names of the packet in message order.
std::vector<const char *> names_of(const mdns_pkt *p)
{
	std::vector<const char *> v;
	for (rb_node *n = rb_first(&p->an.root); n; n = rb_next(n)) {
		const mdns_rr &rr = rb_entry(n, rr_node, node)->rr;
		v.push_back(rr.key.name->name);
		if (rr.key.type == MDNS_T_PTR)
			v.push_back(rr.data.name->name);
		else if (rr.key.type == MDNS_T_SRV)
			v.push_back(rr.data.srv.target->name);
	}
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	codec_ctx c;
	mdns_pkt ann;
	pkt_init(&c.iface, &ann);
	ann.hdr.flags = MDNS_HDR_QR | MDNS_HDR_AA;
	add_announcement(&ann, "192.0.2.7");
	const msg m = build(&ann, 1472).at(0);
	const std::vector<const char *> names = names_of(&ann);

	ruk::bench::compare("parse announcement vs dn_expand floor", 20000,
		[&] {
			mdns_pkt p;
			pkt_init(&c.iface, &p);
			int rc = pkt_parse_body(&p, m.data(), m.size());
			pkt_cleanup(&p);
			return rc;
		},
		[&] { return expand_all(m); });

	u8 buf[MDNS_MSG_MAX];
	ruk::bench::compare("build announcement vs dn_comp floor", 20000,
		[&] {
			return pkt_build(&ann, 1472,
					 [](void *, const u8 *, size_t len) { return (int)(len > 0) - 1; },
					 nullptr);
		},
		[&] {
			u8 *dnptrs[64] = {buf, nullptr};
			u8 *pos = buf + MDNS_HDR_SIZE;
			for (const char *name : names)
				pos += dn_comp(name, pos, (int)(buf + sizeof(buf) - pos), dnptrs, dnptrs + 64);
			return pos - buf;
		});
	pkt_cleanup(&ann);
	return 0;
}
