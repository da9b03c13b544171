// The packet object and its codec: DNS messages to trees and back.
//
// Parsing reads every field through a bounds check against the message's
// end and hands dn_expand the true start and end of the message. Building
// writes each message into one buffer with its own compression table, so
// no name of a message points into another.
#include <arpa/nameser.h>
#include <resolv.h>

#include <cstring>

#include "mdns_int.h"

namespace {

enum { QD, AN, NS, AR };

constexpr size_t kRrFixed = 10;  // type, class, TTL, rdata length
constexpr size_t kQFixed = 4;    // type, class
constexpr size_t kSrvFixed = 6;  // priority, weight, port
constexpr int kMaxNamePtrs = 256; // compression table of one message
constexpr size_t kRawInline = 1024;

/* ---- Parsing ---- */

// dn_expand of the name at `off`: its compressed length, or -1.
int expand(const u8 *msg, size_t len, size_t off, char (&out)[MDNS_NAME_MAX])
{
	if (off >= len)
		return -1;
	return dn_expand(msg, msg + len, msg + off, out, sizeof(out));
}

u16 get16(const u8 *p)
{
	return (u16)ns_get16(p);
}

// Expands the name at `off` and checks that `fixed` bytes follow it. Returns
// their position, or 0 after logging which of the two failed.
size_t name_and_fixed(const u8 *msg, size_t len, size_t off, char (&name)[MDNS_NAME_MAX],
		      size_t fixed, const char *bad_name, const char *func, const char *too_short)
{
	int n = expand(msg, len, off, name);
	if (n < 0) {
		ruk_log(3, "%s", bad_name);
		return 0;
	}
	size_t p = off + (size_t)n;
	if (len - p < fixed) {
		ruk_log(3, "mdns|%s: %s", func, too_short);
		return 0;
	}
	return p;
}

// Record data as read from the message, before its names are interned.
struct wire_rdata {
	mdns_rdata data{};
	char target[MDNS_NAME_MAX]; // NS, CNAME, PTR, SRV
	u8 raw_inline[kRawInline];
	u8 *raw_heap = nullptr; // raw data with names, too long for raw_inline

	wire_rdata() = default;
	wire_rdata(const wire_rdata &) = delete;
	~wire_rdata() { ruk_free(raw_heap); }
};

// Raw data that holds domain names a sender may compress: fixed bytes, one
// or two names, fixed bytes (or, for NSEC, whatever follows).
struct named_layout {
	u16 type;
	u8 prefix;
	u8 names;
	int suffix; // -1: the rest of the rdata
};

constexpr named_layout kNamedLayouts[] = {
	{3, 0, 1, 0},   // MD
	{4, 0, 1, 0},   // MF
	{6, 0, 2, 20},  // SOA: serial, refresh, retry, expire, minimum
	{7, 0, 1, 0},   // MB
	{8, 0, 1, 0},   // MG
	{9, 0, 1, 0},   // MR
	{14, 0, 2, 0},  // MINFO
	{15, 2, 1, 0},  // MX
	{17, 0, 2, 0},  // RP
	{18, 2, 1, 0},  // AFSDB
	{21, 2, 1, 0},  // RT
	{26, 2, 2, 0},  // PX
	{MDNS_T_NSEC, 0, 1, -1},
};

const named_layout *named_layout_of(u16 type)
{
	for (const named_layout &l : kNamedLayouts)
		if (l.type == type)
			return &l;
	return nullptr;
}

// Keeps the names of such data uncompressed, so that its bytes never point
// into the datagram they came from, and equal records compare equal however
// their senders compressed them.
int read_named(const u8 *msg, size_t len, size_t p, u16 rdlen, const named_layout &l,
	       wire_rdata *w)
{
	const size_t end = p + rdlen;
	u8 names[2][NS_MAXCDNAME];
	int name_len[2] = {};
	size_t pos = p + l.prefix;
	if (pos > end) {
		ruk_log(3, "mdns|mdns: invalid rdata length");
		return -1;
	}
	for (int i = 0; i < l.names; i++) {
		char text[MDNS_NAME_MAX];
		int n = expand(msg, len, pos, text);
		if (n < 0) {
			ruk_log(3, "mdns|mdns: Failed to expand %s name", dns_typename(l.type));
			return -1;
		}
		pos += (size_t)n;
		name_len[i] = dn_comp(text, names[i], sizeof(names[i]), nullptr, nullptr);
		if (pos > end || name_len[i] < 0) {
			ruk_log(3, "mdns|mdns: invalid rdata length");
			return -1;
		}
	}
	size_t rest = end - pos;
	size_t total = l.prefix + (size_t)name_len[0] + (size_t)name_len[1] + rest;
	if ((l.suffix >= 0 && rest != (size_t)l.suffix) || total > UINT16_MAX) {
		ruk_log(3, "mdns|mdns: invalid rdata length");
		return -1;
	}
	u8 *buf = w->raw_inline;
	if (total > sizeof(w->raw_inline)) {
		buf = static_cast<u8 *>(MDNS_MALLOC(total));
		if (!buf) {
			MDNS_LOG_NOMEM();
			return -1;
		}
		w->raw_heap = buf;
	}
	u8 *out = buf;
	memcpy(out, msg + p, l.prefix);
	out += l.prefix;
	for (int i = 0; i < l.names; i++) {
		memcpy(out, names[i], (size_t)name_len[i]);
		out += name_len[i];
	}
	memcpy(out, msg + pos, rest);
	w->data.raw = {buf, (u16)total};
	return 0;
}

// Reads the rdata at [p, p + rdlen) by type.
int read_rdata(const u8 *msg, size_t len, size_t p, u16 type, u16 rdlen, wire_rdata *w)
{
	switch (mdns_kind_of(type)) {
	case mdns_rdata_kind::addr4:
	case mdns_rdata_kind::addr6: {
		size_t want = type == MDNS_T_A ? sizeof(w->data.a) : sizeof(w->data.aaaa);
		if (rdlen != want) {
			ruk_log(3, "mdns|mdns: invalid rdata length");
			return -1;
		}
		memcpy(type == MDNS_T_A ? w->data.a : w->data.aaaa, msg + p, want);
		return 0;
	}
	case mdns_rdata_kind::name: {
		int n = expand(msg, len, p, w->target);
		if (n < 0) {
			ruk_log(3, "mdns|mdns: Failed to expand CNAME/PTR/NS name");
			return -1;
		}
		if ((size_t)n != rdlen) {
			ruk_log(3, "mdns|mdns: invalid rdata length");
			return -1;
		}
		return 0;
	}
	case mdns_rdata_kind::srv: {
		if (rdlen < kSrvFixed) {
			ruk_log(3, "mdns|mdns: invalid rdata length");
			return -1;
		}
		w->data.srv.priority = get16(msg + p);
		w->data.srv.weight = get16(msg + p + 2);
		w->data.srv.port = get16(msg + p + 4);
		int n = expand(msg, len, p + kSrvFixed, w->target);
		if (n < 0) {
			ruk_log(3, "mdns|mdns: Failed to expand SRV name");
			return -1;
		}
		if (kSrvFixed + (size_t)n != rdlen) {
			ruk_log(3, "mdns|mdns: invalid rdata length");
			return -1;
		}
		return 0;
	}
	case mdns_rdata_kind::raw:
		if (const named_layout *l = named_layout_of(type))
			return read_named(msg, len, p, rdlen, *l, w);
		w->data.raw = {rdlen ? const_cast<u8 *>(msg + p) : nullptr, rdlen};
		return 0;
	}
	return -1;
}

// Interns the names of a parsed record and adds it; the tree keeps its own
// references, ours are dropped.
int add_parsed(key_tree *tree, const char *owner, mdns_rr *rr, wire_rdata *w)
{
	mdns_name **target = nullptr;
	if (mdns_kind_of(rr->key.type) == mdns_rdata_kind::name)
		target = &rr->data.name;
	else if (mdns_kind_of(rr->key.type) == mdns_rdata_kind::srv)
		target = &rr->data.srv.target;
	rr->key.name = nameset_get(tree->names, owner);
	if (!rr->key.name)
		return -1;
	int rc = -1;
	if (!target || (*target = nameset_get(tree->names, w->target))) {
		rc = rr_tree_add(tree, rr) ? 0 : -1;
		if (target)
			nameset_put(tree->names, *target);
	}
	nameset_put(tree->names, rr->key.name);
	return rc;
}

} // namespace

int pkt_parse_header(const u8 *msg, size_t len, mdns_hdr *out)
{
	if (len < MDNS_HDR_SIZE) {
		ruk_log(3, "mdns|mdns: bad packet size %d", (int)len);
		return -1;
	}
	out->id = get16(msg);
	out->flags = get16(msg + 2);
	out->qdcount = get16(msg + 4);
	out->ancount = get16(msg + 6);
	out->nscount = get16(msg + 8);
	out->arcount = get16(msg + 10);
	return 0;
}

bool pkt_src_is_legacy(u16 src_port)
{
	return src_port != MDNS_PORT;
}

bool pkt_is_continuation(const mdns_hdr *hdr, u16 src_port)
{
	return src_port == MDNS_PORT && !(hdr->flags & MDNS_HDR_QR) && !hdr->qdcount &&
	       !hdr->nscount && !hdr->arcount && hdr->ancount;
}

int pkt_parse_question(mdns_pkt *pkt, const u8 *msg, size_t len, size_t *off)
{
	char name[MDNS_NAME_MAX];
	size_t p = name_and_fixed(msg, len, *off, name, kQFixed,
				  "mdns|mdns: Failed to expand question name", __func__,
				  "packet len too small");
	if (!p)
		return -1;
	u16 cls = get16(msg + p + 2);
	bool qu = (cls & MDNS_CLASS_TOP) || (pkt->flags & MDNS_PKT_LEGACY);
	mdns_key key = {
		.name = nameset_get(pkt->qd.names, name),
		.cls = (u16)(cls & ~MDNS_CLASS_TOP),
		.type = get16(msg + p),
		.flags = qu ? (u32)MDNS_KEY_UNICAST : 0u,
	};
	if (!key.name)
		return -1;
	key_node *q = key_tree_add(&pkt->qd, &key);
	nameset_put(pkt->qd.names, key.name);
	if (!q)
		return -1;
	*off = p + kQFixed;
	return 0;
}

int pkt_parse_rr(key_tree *tree, const u8 *msg, size_t len, size_t *off)
{
	char owner[MDNS_NAME_MAX];
	size_t p = name_and_fixed(msg, len, *off, owner, kRrFixed,
				  "mdns|mdns: Failed to expand RR name", __func__,
				  "packet len too small for RR key");
	if (!p)
		return -1;
	u16 cls = get16(msg + p + 2);
	mdns_rr rr = {};
	rr.key.type = get16(msg + p);
	rr.key.cls = (u16)(cls & ~MDNS_CLASS_TOP);
	rr.key.flags = (cls & MDNS_CLASS_TOP) ? MDNS_KEY_UNIQUE : 0;
	rr.ttl = (u32)ns_get32(msg + p + 4);
	u16 rdlen = get16(msg + p + 8);
	p += kRrFixed;
	if (rr.key.type == MDNS_T_ANY || rr.key.cls == MDNS_C_ANY) {
		ruk_log(3, "mdns|mdns: RR can't be of type T_ANY or class C_ANY");
		return -1;
	}
	if (len - p < rdlen) {
		ruk_log(3, "mdns|%s: packet len too small for RR data", __func__);
		return -1;
	}
	wire_rdata w;
	if (read_rdata(msg, len, p, rr.key.type, rdlen, &w))
		return -1;
	rr.data = w.data;
	if (add_parsed(tree, owner, &rr, &w))
		return -1;
	*off = p + rdlen;
	return 0;
}

int pkt_parse_body(mdns_pkt *pkt, const u8 *msg, size_t len)
{
	mdns_hdr h;
	if (pkt_parse_header(msg, len, &h))
		return -1;
	size_t off = MDNS_HDR_SIZE;
	for (unsigned i = 0; i < h.qdcount; i++)
		if (pkt_parse_question(pkt, msg, len, &off))
			return -1;
	const struct {
		key_tree *tree;
		u16 count;
	} sections[] = {{&pkt->an, h.ancount}, {&pkt->ns, h.nscount}, {&pkt->ar, h.arcount}};
	for (const auto &s : sections)
		for (unsigned i = 0; i < s.count; i++)
			if (pkt_parse_rr(s.tree, msg, len, &off))
				return -1;
	if (off != len) {
		ruk_log(3, "mdns|mdns: Couldn't read all packet, %ld bytes left", (long)(len - off));
		ruk_log(3, "mdns|mdns: ancount %d, nscount %d, arcount %d", h.ancount, h.nscount,
			h.arcount);
		return -1;
	}
	pkt->hdr.id = h.id;
	pkt->hdr.flags = h.flags;
	pkt->hdr.qdcount = (u16)pkt->qd.count;
	pkt->hdr.ancount = (u16)pkt->an.count;
	pkt->hdr.nscount = (u16)pkt->ns.count;
	pkt->hdr.arcount = (u16)pkt->ar.count;
	return 0;
}

/* ---- The packet object ---- */

void pkt_init(mdns_iface *iface, mdns_pkt *pkt)
{
	nameset *names = &iface->ctx->names;
	memset(pkt, 0, sizeof(*pkt));
	pkt->iface = iface;
	ruk_list_init(&pkt->link);
	key_tree_init(&pkt->qd, names, sizeof(key_node), nullptr, nullptr, nullptr);
	rr_tree_init(&pkt->an, names, sizeof(rr_node), nullptr, nullptr, nullptr);
	rr_tree_init(&pkt->ns, names, sizeof(rr_node), nullptr, nullptr, nullptr);
	rr_tree_init(&pkt->ar, names, sizeof(rr_node), nullptr, nullptr, nullptr);
	// Prepared only: most packets are built and sent, or processed at once.
	mdns_timer_init(iface->ctx, &pkt->timer, pkt_process_timeout, pkt);
}

void pkt_cleanup(mdns_pkt *pkt)
{
	if (mdns_timer_pending(&pkt->timer))
		mdns_timer_del(&pkt->timer);
	ruk_list_del(&pkt->link);
	key_tree_flush(&pkt->qd);
	rr_tree_flush(&pkt->an);
	rr_tree_flush(&pkt->ns);
	rr_tree_flush(&pkt->ar);
	pkt->hdr.qdcount = pkt->hdr.ancount = pkt->hdr.nscount = pkt->hdr.arcount = 0;
}

void packet_cleanup(struct ruk_list_head *list)
{
	while (mdns_pkt *pkt = ruk_list_first_entry(list, mdns_pkt, link)) {
		pkt_cleanup(pkt);
		ruk_free(pkt);
	}
}

namespace {

int drop_question(key_node *node, const mdns_key *, void *)
{
	key_tree_delete_node(node);
	return 0;
}

} // namespace

key_node *pkt_add_question(mdns_pkt *pkt, const mdns_key *key)
{
	mdns_key k = *key; // the key may belong to a question removed below
	nameset_hold(k.name);
	if (k.cls == MDNS_C_ANY && k.type != MDNS_T_ANY) {
		// Not a walk pattern: only exactly equal questions go.
		const mdns_key all = {.name = k.name, .cls = MDNS_C_ANY, .type = MDNS_T_ANY, .flags = 0};
		for (key_node *q = key_tree_walk_start(&pkt->qd, &all), *next; q; q = next) {
			next = key_tree_walk_next(q, &all);
			if (q->key.cls == k.cls && q->key.type == k.type)
				key_tree_delete_node(q);
		}
	} else {
		key_tree_walk(&pkt->qd, &k, drop_question, nullptr);
	}
	key_node *node = key_tree_add(&pkt->qd, &k);
	nameset_put(pkt->qd.names, k.name);
	pkt->hdr.qdcount = (u16)pkt->qd.count;
	return node;
}

rr_node *pkt_add_anrr(mdns_pkt *pkt, const mdns_rr *rr)
{
	rr_node *node = rr_tree_add(&pkt->an, rr);
	pkt->hdr.ancount = (u16)pkt->an.count;
	return node;
}

rr_node *pkt_add_nsrr(mdns_pkt *pkt, const mdns_rr *rr)
{
	rr_node *node = rr_tree_add(&pkt->ns, rr);
	pkt->hdr.nscount = (u16)pkt->ns.count;
	return node;
}

rr_node *pkt_add_arrr(mdns_pkt *pkt, const mdns_rr *rr)
{
	rr_node *node = rr_tree_add(&pkt->ar, rr);
	pkt->hdr.arcount = (u16)pkt->ar.count;
	return node;
}

/* ---- Serialisation ---- */

namespace {

u8 **table_end(u8 **dnptrs)
{
	while (*dnptrs)
		dnptrs++;
	return dnptrs;
}

bool has_pointer(const u8 *name, int len)
{
	for (int i = 0; i < len && name[i];) {
		if ((name[i] & NS_CMPRSFLGS) == NS_CMPRSFLGS)
			return true;
		i += name[i] + 1;
	}
	return false;
}

// Writes `name` at pos, compressed against the message's earlier names.
// dn_comp matches labels without regard to case, so a pointer may land on a
// name that differs in case; such a name is written in full instead.
// Returns its length, 0 when it does not fit, -1 when it cannot be encoded.
int put_name(const char *name, u8 *pos, u8 *end, u8 **dnptrs, u8 **lastdnptr)
{
	u8 **tail = table_end(dnptrs);
	int room = (int)(end - pos);
	int n = dn_comp(name, pos, room, dnptrs, lastdnptr);
	if (n < 0) {
		*tail = nullptr;
		u8 scratch[NS_MAXCDNAME];
		return dn_comp(name, scratch, sizeof(scratch), nullptr, nullptr) < 0 ? -1 : 0;
	}
	if (has_pointer(pos, n)) {
		char back[MDNS_NAME_MAX];
		if (dn_expand(dnptrs[0], pos + n, pos, back, sizeof(back)) < 0 || strcmp(back, name)) {
			*tail = nullptr;
			n = dn_comp(name, pos, room, nullptr, nullptr);
			if (n < 0)
				return 0;
		}
	}
	return n;
}

u8 *put16(u8 *p, unsigned v)
{
	ns_put16(v, p);
	return p + 2;
}

// Writes the rdata at p; NULL when it does not fit, with *failed set when a
// name cannot be encoded.
u8 *put_rdata(const mdns_rr *rr, u8 *p, u8 *end, u8 **dnptrs, u8 **lastdnptr, bool *failed)
{
	const mdns_rdata &d = rr->data;
	const u8 *bytes = nullptr;
	size_t n = 0;
	switch (mdns_kind_of(rr->key.type)) {
	case mdns_rdata_kind::addr4:
		bytes = d.a, n = sizeof(d.a);
		break;
	case mdns_rdata_kind::addr6:
		bytes = d.aaaa, n = sizeof(d.aaaa);
		break;
	case mdns_rdata_kind::raw:
		bytes = d.raw.data, n = d.raw.len;
		break;
	case mdns_rdata_kind::name: {
		int l = put_name(d.name->name, p, end, dnptrs, lastdnptr);
		if (l < 0) {
			ruk_log(3, "mdns|mdns: failed to serialize RR data");
			*failed = true;
		}
		return l > 0 ? p + l : nullptr;
	}
	case mdns_rdata_kind::srv: {
		if ((size_t)(end - p) < kSrvFixed)
			return nullptr;
		p = put16(put16(put16(p, d.srv.priority), d.srv.weight), d.srv.port);
		int l = put_name(d.srv.target->name, p, end, dnptrs, lastdnptr);
		if (l < 0) {
			ruk_log(3, "mdns|mdns: failed to serialize RR SRV data");
			*failed = true;
		}
		return l > 0 ? p + l : nullptr;
	}
	}
	if ((size_t)(end - p) < n)
		return nullptr;
	if (n)
		memcpy(p, bytes, n);
	return p + n;
}

} // namespace

u8 *serialize_rr(const mdns_rr *rr, u8 *pos, u8 *end, u8 **dnptrs, u8 **lastdnptr,
		 bool *failed)
{
	u8 **tail = table_end(dnptrs);
	u8 *p = nullptr;
	int n = put_name(rr->key.name->name, pos, end, dnptrs, lastdnptr);
	if (n < 0) {
		ruk_log(3, "mdns|mdns: failed to serialize RR");
		*failed = true;
	} else if (n > 0 && (size_t)(end - pos - n) >= kRrFixed) {
		u8 *f = pos + n;
		unsigned cls = rr->key.cls | ((rr->key.flags & MDNS_KEY_UNIQUE) ? MDNS_CLASS_TOP : 0);
		put16(put16(f, rr->key.type), cls);
		ns_put32(rr->ttl, f + 4);
		u8 *rd = f + kRrFixed;
		p = put_rdata(rr, rd, end, dnptrs, lastdnptr, failed);
		if (p)
			put16(f + 8, (unsigned)(p - rd));
	}
	if (!p)
		*tail = nullptr; // forget names written at positions given back
	return p;
}

/* ---- Message building ---- */

namespace {

// One message being built, with its compression table and counts.
struct msg_writer {
	u8 buf[MDNS_MSG_MAX];
	u8 *end = nullptr;
	u8 *pos = nullptr;
	u8 *dnptrs[kMaxNamePtrs];
	u16 count[4] = {};
	u16 id = 0;
	u16 flags = 0;
	int emitted = 0; // messages handed on

	u8 **lastdnptr() { return dnptrs + kMaxNamePtrs; }

	void start()
	{
		pos = buf + MDNS_HDR_SIZE;
		dnptrs[0] = buf;
		dnptrs[1] = nullptr;
		memset(count, 0, sizeof(count));
	}

	bool has_records() const { return count[AN] || count[NS] || count[AR]; }

	int finish(mdns_emit_fn emit, void *arg)
	{
		u8 *p = put16(put16(buf, id), flags);
		for (u16 c : count)
			p = put16(p, c);
		emitted++;
		return emit(arg, buf, (size_t)(pos - buf)) ? -1 : 0;
	}

	bool put_question(const mdns_key *key)
	{
		u8 **tail = table_end(dnptrs);
		int n = put_name(key->name->name, pos, end, dnptrs, lastdnptr());
		if (n <= 0 || (size_t)(end - pos - n) < kQFixed) {
			*tail = nullptr;
			return false;
		}
		unsigned cls = key->cls | ((key->flags & MDNS_KEY_UNICAST) ? MDNS_CLASS_TOP : 0);
		pos = put16(put16(pos + n, key->type), cls);
		count[QD]++;
		return true;
	}

	// 1 written, 0 does not fit, -1 failed.
	int put_rr(const mdns_rr *rr, int section)
	{
		bool failed = false;
		u8 *p = serialize_rr(rr, pos, end, dnptrs, lastdnptr(), &failed);
		if (!p)
			return failed ? -1 : 0;
		pos = p;
		count[section]++;
		return 1;
	}
};

// Answers in tree order. A query that runs out of room goes on in
// continuations that carry TC, the same ID and no questions.
int put_answers(msg_writer &w, const mdns_pkt *pkt, mdns_emit_fn emit, void *arg)
{
	const bool response = pkt->hdr.flags & MDNS_HDR_QR;
	for (rb_node *n = rb_first(&pkt->an.root); n; n = rb_next(n)) {
		const mdns_rr *rr = &rb_entry(n, rr_node, node)->rr;
		for (;;) {
			int r = w.put_rr(rr, AN);
			if (r > 0)
				break;
			if (r < 0)
				return -1;
			if (response) {
				ruk_log(3, "mdns|mdns: Can't fragment for response packets");
				return -1;
			}
			if (!w.count[QD] && !w.count[AN]) {
				// Too large even for a message of its own: a known answer
				// only suppresses a reply, so it is dropped.
				ruk_log(4, "mdns|mdns: known answer too large, dropped");
				break;
			}
			w.flags |= MDNS_HDR_TC;
			if (w.finish(emit, arg))
				return -1;
			w.start();
		}
	}
	return 0;
}

int put_section(msg_writer &w, const key_tree *tree, int section)
{
	for (rb_node *n = rb_first(&tree->root); n; n = rb_next(n)) {
		int r = w.put_rr(&rb_entry(n, rr_node, node)->rr, section);
		if (r == 0)
			ruk_log(3, "mdns|mdns: no room for authority or additional record");
		if (r <= 0)
			return -1;
	}
	return 0;
}

} // namespace

int pkt_build(const mdns_pkt *pkt, size_t room, mdns_emit_fn emit, void *arg)
{
	if (room > MDNS_MSG_MAX)
		room = MDNS_MSG_MAX;
	if (room < MDNS_HDR_SIZE) {
		ruk_log(3, "mdns|mdns: pkt_sendto: left < HFIXEDSZ");
		return -1;
	}
	msg_writer w;
	w.end = w.buf + room;
	w.id = (pkt->flags & MDNS_PKT_LEGACY) ? pkt->hdr.id : 0;
	w.flags = (pkt->hdr.flags & MDNS_HDR_QR) ? MDNS_HDR_QR | MDNS_HDR_AA : 0;
	w.start();
	for (rb_node *n = rb_first(&pkt->qd.root); n; n = rb_next(n)) {
		if (!w.put_question(&rb_entry(n, key_node, node)->key)) {
			ruk_log(3, "mdns|mdns: failed to serialize question");
			return -1;
		}
	}
	if (put_answers(w, pkt, emit, arg) || put_section(w, &pkt->ns, NS) ||
	    put_section(w, &pkt->ar, AR))
		return -1;
	// A continuation left without records is not sent.
	if (w.emitted && !w.has_records())
		return 0;
	return w.finish(emit, arg);
}
