/* Internal calls of the mDNS library and its test seams: the packet parser
 * and builder, the packet trace, sockets, the receive path, interfaces,
 * the announce tree, answering and the cache; the allocation, time and send
 * seams with the virtual clock and the test context.
 *
 * The parser is the first code to read bytes from the network. It reads
 * only inside [msg, msg + len), hands dn_expand the true start and end of
 * the message (which refuses pointer loops and pointers outside it), and
 * drops a malformed message whole with the failing step's message at
 * level 3.
 */
#ifndef MDNS_MDNS_INT_H
#define MDNS_MDNS_INT_H

#include <map>
#include <utility>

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

/* Record comparison of the trees: key, then data. */
int mdns_rr_cmp(const mdns_rr *a, const mdns_rr *b);

/* ---- Time and timers ------------------------------------------------- */

/* The runtime's timers and monotonic clock, or the context's virtual clock
 * when it has one (tests). The callback runs on loop 0 (or inside
 * mdns_vclock_advance). Prepared timers may be deleted whether armed or not. */
void mdns_timer_init(mdns *ctx, mdns_timer *t, void (*fn)(void *), void *arg);
void mdns_timer_mod(mdns_timer *t, u32 ms);
void mdns_timer_del(mdns_timer *t);
bool mdns_timer_pending(const mdns_timer *t);
u64 mdns_now_ms(const mdns *ctx);

/* A virtual clock for tests without a runtime process: a time in ms and the
 * armed timers ordered by (deadline, arming sequence). */
struct mdns_vclock {
	u64 now_ms = 0;
	u64 seq = 0;
	u32 lateness_ms = 0; /* added to every deadline armed from now on */
	u64 fired = 0;	     /* callbacks run so far */
	std::map<std::pair<u64, u64>, mdns_timer *> events;
};

/* A timer driven by `vc` alone, for test events that belong to no context. */
void mdns_vclock_timer_init(mdns_vclock *vc, mdns_timer *t, void (*fn)(void *), void *arg);
/* Runs every event due up to now + ms in order, the time set to each
 * event's deadline while it runs (events armed meanwhile included), and
 * ends at now + ms. */
void mdns_vclock_advance(mdns_vclock *vc, u64 ms);
void mdns_vclock_set_lateness(mdns_vclock *vc, u32 ms);

/* ---- Test context ---------------------------------------------------- */

/* Takes the place of sendmsg in send_packet, after the trace. */
typedef int (*mdns_send_hook)(void *arg, mdns_iface *iface, const u8 *msg, size_t len,
			      const struct sockaddr_in *dest);

struct mdns_seam {
	mdns_vclock *vclock;
	mdns_send_hook send; /* NULL: messages are traced and dropped */
	void *send_arg;
};

/* A context as mdns_init makes it, without sockets, tracker or process:
 * the generator seeded with `seed`, time and timers from `vc`. */
void mdns_test_init(mdns *ctx, mdns_vclock *vc, u64 seed);
void mdns_test_set_send(mdns *ctx, mdns_send_hook fn, void *arg);
/* A link record holding `ipv4` and an interface on it (no group joined);
 * newif is called. NULL on allocation failure. */
mdns_iface *mdns_test_iface(mdns *ctx, int ifindex, const char *name, u32 mtu, const char *ipv4);
/* Tears everything down as mdns_deinit does. */
void mdns_test_fini(mdns *ctx);

/* ---- Sockets --------------------------------------------------------- */

/* A message header of one buffer, with a peer address and control data. */
static inline struct msghdr mdns_msghdr(void *name, socklen_t name_len, struct iovec *iov,
					void *control, size_t control_len)
{
	struct msghdr m = {};
	m.msg_name = name;
	m.msg_namelen = name_len;
	m.msg_iov = iov;
	m.msg_iovlen = 1;
	m.msg_control = control;
	m.msg_controllen = control_len;
	return m;
}

/* Kind bits of a socket. */
enum {
	MDNS_SOCK_JOIN = 1, /* joins the group on every interface */
	MDNS_SOCK_SEND = 4, /* sends */
};

/* One library socket: its registration, context and kind, in one
 * allocation; unregistering closes the descriptor and frees it. */
struct mdns_socket {
	struct ruk_list_head link; /* in the context's sockets */
	ruk_ioconn *conn;
	mdns *ctx;
	u32 kind;
	int fd; /* closed by the registration's destroy */
	/* IP_TRANSPARENT, which lets it send from an address no link has any
	 * more: 0 not tried yet, 1 set, -1 refused (not privileged). */
	int any_source;
};

/* A socket bound to addr (port 5335) and registered with recv_packet
 * behind its read callback. 0, or -1 after logging. */
int mdns_sock(mdns *ctx, const struct sockaddr *addr, u32 kind);
/* The first socket whose kind has every bit of `kind`, or NULL (logged). */
mdns_socket *get_first_matching_ioc(mdns *ctx, u32 kind);
/* Joins or leaves 224.0.0.251 on that interface. 0, or -1 after logging. */
int if_join_group(mdns *ctx, int ifindex);
int if_leave_group(mdns *ctx, int ifindex);

/* ---- Receiving ------------------------------------------------------- */

/* Reads one datagram of the socket and hands it on with its interface. */
void recv_packet(mdns_socket *sock);
/* One received message from `src`, on `iface`: parsed, deferred while its
 * known answers continue, or processed. */
void pkt_receive(mdns_iface *iface, const u8 *msg, size_t len, const struct sockaddr_in *src);
/* Answers a query or feeds a response to the cache, then frees the packet. */
void pkt_process(mdns_pkt *pkt);
/* The deferral timer of a packet. */
void pkt_process_timeout(void *pkt);

/* ---- Links and interfaces -------------------------------------------- */

/* A new link record in the tracker (no hook called); NULL on allocation
 * failure. The reader and test contexts make links through it. */
ruk_netlink_link *ruk_netlink_add_link(ruk_netlink *nl, int ifindex, const char *name);
/* Records an IPv4 address of the link (no hook called); the existing node
 * when it is known, NULL on allocation failure. */
ruk_netlink_addr *ruk_netlink_add_addr(ruk_netlink_link *link, u32 addr);

/* The library's hooks on the tracker of its context. */
void mdns_netlink_set_hooks(ruk_netlink *nl);
/* Installs the hooks and starts the tracker. */
int mdns_netlink_init(mdns *ctx);
static inline mdns *mdns_of_tracker(ruk_netlink *nl)
{
	return ruk_container_of(nl, mdns, nl);
}
/* Up, running and multicast, not loopback. */
bool mdns_link_fits(const ruk_netlink_link *link);
/* Sets up an interface on a suitable link that has none yet. */
void init_mdns_iface(ruk_netlink_link *link);
/* Tears the interface down: delif, leave the group, mdns_iface_destroy. */
void deinit_mdns_iface(mdns_iface *iface);
/* The interface with its empty trees and lists; NULL on allocation failure. */
mdns_iface *mdns_iface_create(ruk_netlink_link *link);
/* Drops the deferred packets, the queries, the groups (with goodbyes), the
 * own records and the cache, unlinks the interface from its link and frees
 * it. */
void mdns_iface_destroy(mdns_iface *iface);

/* ---- Announce tree --------------------------------------------------- */

void announce_tree_init(key_tree *tree, nameset *names);
/* Walks over own records that are visible: of groups not in state NEW. */
mdns_announce_node *announce_tree_walk_start(key_tree *tree, const mdns_key *pattern);
mdns_announce_node *announce_tree_walk_next(mdns_announce_node *node, const mdns_key *pattern);
/* The visible own record equal to rr (key and data), or NULL. */
mdns_announce_node *announce_tree_get(key_tree *tree, const mdns_rr *rr);
/* One step of the probe and announce state machine. */
void announce_group_fsm(mdns_group *group);
/* Goodbyes when announcing or announced; then NEW with its timer stopped. */
void announce_group_reset(mdns_group *group);
/* Resets, calls the conflict callback, commits again. */
void announce_group_conflict(mdns_group *group, mdns_announce_node *node);
void announce_group_list_flush(struct ruk_list_head *list);

/* ---- Queries --------------------------------------------------------- */

/* Longest interval between two sends of a query: one hour. */
constexpr u32 kQueryIntervalMaxMs = 3600000;

void query_tree_init(mdns_iface *iface);
/* A new query node (flag bit 0 of the key cleared, one reference for the
 * tree) whose first send is 20..140 ms from now. NULL on allocation
 * failure. */
mdns_query_node *query_tree_add(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb,
				void *user);
/* One reference less; at zero the node must be out of its tree (fatal stop
 * otherwise) and is freed. */
void query_tree_put_node(mdns_query_node *q);
/* The query's timer: sends it and arms the next send. */
void query_tree_node_fsm(void *q);
/* The delay after the send numbered `sends` (0 for the first): the base
 * times 2^sends, at most one hour. */
u32 query_interval_ms(u32 base_ms, u32 sends);
/* Sends one query for `key` with the known answers: visible own records and
 * fresh (state 0) cached records that the key matches. 0 or -1 (logged). */
int query_send(mdns_iface *iface, const mdns_key *key);

/* ---- Answering and the cache ----------------------------------------- */

enum mdns_cache_state {
	MDNS_CACHE_FRESH = 0,
	MDNS_CACHE_HALF = 1,
	MDNS_CACHE_RENEW1 = 2,
	MDNS_CACHE_RENEW2 = 3,
	MDNS_CACHE_RENEW3 = 4,
	MDNS_CACHE_EXPIRING = 5,
};

/* A record learnt from a response. */
struct mdns_cache_node {
	rr_node rr;
	int state; /* enum mdns_cache_state */
	mdns_timer timer;
	u64 last_seen_ms;
};

void cache_tree_init(mdns_iface *iface);
/* Builds and sends the one reply to a received query. */
void pkt_handle_qst(mdns_pkt *pkt);
/* A record of a received response: defends or re-probes own records it
 * conflicts with, or enters the cache. */
void cache_process(mdns_iface *iface, const mdns_rr *rr, u64 now_ms);
/* A TTL-0 record (goodbye) sends its equal cached record to expiry in 1 s
 * and NULL is returned. A cache-flush record first does the same to the
 * cached records of its name, class and type last seen over 1 s ago. Then
 * the record is added, or refreshes the equal one: fresh, expiring its half
 * life from now. A new record is reported to the local queries. NULL on
 * allocation failure. */
mdns_cache_node *cache_update(key_tree *cache, const mdns_rr *rr, u64 now_ms);
/* The entry's timer: half life, three renewals at about 80, 90 and 95 % of
 * the TTL, expiry 1 s after it, then the report "gone" and the removal. */
void cache_node_fsm(void *node);
/* Asks again for a cached record: a query whose one question is the key of
 * the first local query matching it. Nothing when none matches. */
void cache_renew(mdns_iface *iface, const mdns_rr *rr);
/* A delay in ms computed in 64 bits, clamped to what a timer takes. */
u32 mdns_clamp_delay(s64 ms);
/* Tells the local queries matching rr that it appeared or is gone. */
void rr_notify(mdns_iface *iface, const mdns_rr *rr, int gone);
/* Sends rr alone in a response to the group. 0 or -1 (logged). */
int rr_send_an(mdns_iface *iface, const mdns_rr *rr);

/* "name (TYPE)" of a record, for log lines. */
struct mdns_rr_text {
	char s[MDNS_NAME_MAX + 16];
	explicit mdns_rr_text(const mdns_rr *rr);
};

#endif
