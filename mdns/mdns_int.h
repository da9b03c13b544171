/* Internal calls of the mDNS library and its test seams: the packet parser
 * and builder, the packet trace and the allocation seam.
 *
 * The parser is the first code to read bytes from the network. It reads
 * only inside [msg, msg + len), hands dn_expand the true start and end of
 * the message (which refuses pointer loops and pointers outside it), and
 * drops a malformed message whole with the failing step's message at
 * level 3.
 */
#ifndef MDNS_MDNS_INT_H
#define MDNS_MDNS_INT_H

#include "mdns.h"
#include "ruk/log.h"
#include "ruk/mem.h"

/* ---- Allocation seam ------------------------------------------------- */

/* Allocations left before one fails; negative: none fails. Tests only. */
extern int mdns_alloc_countdown;

/* Lets n allocations of the library succeed and fails the next one (once);
 * a negative n switches failing off. */
void mdns_test_fail_alloc_after(int n);

static inline bool mdns_alloc_fails(void)
{
	if (likely(mdns_alloc_countdown < 0))
		return false;
	return mdns_alloc_countdown-- == 0;
}

/* Every allocation of the library; the tracked allocator keeps the call
 * site's own record. */
#define MDNS_MALLOC(n) (mdns_alloc_fails() ? nullptr : ruk_malloc(n))
#define MDNS_ZMALLOC(n) (mdns_alloc_fails() ? nullptr : ruk_zmalloc(n))

#define MDNS_LOG_NOMEM() ruk_log(3, "mdns|Memory allocation failed")

/* ---- Record data kinds ----------------------------------------------- */

enum class mdns_rdata_kind { addr4, addr6, name, srv, raw };

constexpr mdns_rdata_kind mdns_kind_of(u16 type)
{
	switch (type) {
	case MDNS_T_A:
		return mdns_rdata_kind::addr4;
	case MDNS_T_AAAA:
		return mdns_rdata_kind::addr6;
	case MDNS_T_NS:
	case MDNS_T_CNAME:
	case MDNS_T_PTR:
		return mdns_rdata_kind::name;
	case MDNS_T_SRV:
		return mdns_rdata_kind::srv;
	default:
		return mdns_rdata_kind::raw;
	}
}

/* ---- Parsing --------------------------------------------------------- */

/* Reads the 12-byte header. -1 with "bad packet size" when shorter. */
int pkt_parse_header(const u8 *msg, size_t len, mdns_hdr *out);

/* A continuation of a truncated query: from port 5335, a query with
 * answers and no questions, authority or additional records. */
bool pkt_is_continuation(const mdns_hdr *hdr, u16 src_port);
/* Any source port but 5335 is a legacy resolver. */
bool pkt_src_is_legacy(u16 src_port);

/* Parses questions and records with the message's own counts into the
 * packet's trees and refuses leftover bytes. The caller has set the legacy
 * flag and the source. On success the header holds the message's ID and
 * flags and the trees' counts. On -1 the caller drops the packet; what the
 * parse added goes with pkt_cleanup. */
int pkt_parse_body(mdns_pkt *pkt, const u8 *msg, size_t len);
/* One question at *off into the packet's question tree; advances *off. */
int pkt_parse_question(mdns_pkt *pkt, const u8 *msg, size_t len, size_t *off);
/* One record at *off into `tree`; advances *off. */
int pkt_parse_rr(key_tree *tree, const u8 *msg, size_t len, size_t *off);

/* ---- Building -------------------------------------------------------- */

/* Writes the record at pos, compressing names against the message's
 * compression table (dnptrs[0] is the message start). Returns the new
 * position, or NULL: silently when the record does not fit before `end`,
 * and with a logged message and *failed set when a name cannot be encoded.
 * On NULL the table is as before the call. */
u8 *serialize_rr(const mdns_rr *rr, u8 *pos, u8 *end, u8 **dnptrs, u8 **lastdnptr,
		 bool *failed);

typedef int (*mdns_emit_fn)(void *arg, const u8 *msg, size_t len);

/* Serialises the packet into messages of at most `room` bytes (capped at
 * MDNS_MSG_MAX) and calls emit once per finished message. A query whose
 * answers do not fit is split: every message carries TC and the same ID,
 * only the first the questions; an answer too large for a message of its
 * own is dropped. A response must fit one message. Returns 0, or -1 when a
 * step or emit fails. */
int pkt_build(const mdns_pkt *pkt, size_t room, mdns_emit_fn emit, void *arg);

/* ---- Trace ----------------------------------------------------------- */

/* Dumps a message at level 9 (sent when `sending`); returns at once below
 * that level. A NULL peer is the group 224.0.0.251:5335. */
void tracepacket(int sending, const char *ifname, const struct sockaddr_in *peer,
		 const u8 *msg, size_t len);

#endif
