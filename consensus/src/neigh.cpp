// Neighbour set: dialling, accepting, the handshake, keepalives and the
// reference rules that keep a neighbour alive across socket callbacks.
//
// A socket abort calls neigh_closed inside the call, which may drop the last
// reference. Every path that aborts and then still uses the neighbour holds a
// reference of its own across the abort (neigh_get_msg holds one for the
// whole handling of a frame).

#include "neigh.h"

#include <errno.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "paxos_msg.h"
#include "ruk/auth.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/stats.h"

namespace {

// Why a handshake failed; traced with the abort.
enum neigh_fail {
	FAIL_STATE = 1,	     // 666 or 667 outside states 2 and 3
	FAIL_PROTO = 2,	     // protocol version differs or is 0
	FAIL_PAYLOAD = 3,    // frame too short, payload beyond it, or no memory
	FAIL_MATCH = 4,	     // wrong cluster, id or address
	FAIL_AUTH_NAME = 5,  // the dialler named another authentication
	FAIL_AUTH_CTX = 6,   // no context for that name
	FAIL_AUTH_REPLY = 7, // the name could not be sent back
	FAIL_SENDER = 8,     // the hello came from another node id
	FAIL_SEC_AUTH = 9,   // a 667 in state 2 could not be handled
	FAIL_UNVERIFIED = 10, // a hello before authentication was verified
};

void neigh_closed(ruk_sockio *s, int err);
ruk_msg *neigh_sock_get_msg(ruk_sockio *s, const void *hdr);

bool is_zero16(const u8 *p)
{
	static const u8 zero[16] = {};
	return !memcmp(p, zero, 16);
}

const char *addr_text(const ruk_netaddr *a, char *buf, size_t len)
{
	ruk_format_netaddr(a, buf, len);
	return buf;
}

void neigh_get(neigh *n)
{
	n->refs++;
}

void neigh_free(neigh *n)
{
	del_timer_sync(&n->reconnect_timer);
	del_timer_sync(&n->auth_timer);
	del_timer_sync(&n->keepalive_timer);
	if (n->incoming)
		ruk_list_del(&n->link);
	ruk_free_auth_ctx(n->auth);
	ruk_free(n->payload);
	n->set->nr_neighs--;
	ruk_free(n);
}

// The last reference frees an incoming or deleted object and resets a
// configured one, which redials after a random 4 to 5 s.
void neigh_put(neigh *n)
{
	RUK_ASSERT(n->refs > 0);
	if (--n->refs)
		return;
	neigh_set *ns = n->set;
	if (n->incoming || !n->configured) {
		neigh_free(n);
		return;
	}
	del_timer_sync(&n->auth_timer);
	del_timer_sync(&n->keepalive_timer);
	n->state = NEIGH_IDLE;
	n->sock = nullptr;
	ruk_free(n->payload);
	n->payload = nullptr;
	n->payload_len = 0;
	if (ns->closed)
		ns->closed(n);
	ruk_free_auth_ctx(n->auth);
	n->auth = nullptr;
	mod_timer(&n->reconnect_timer,
		  (u32)ruk_rand_range(&ns->rand, NEIGH_RECONNECT_MIN_MS, NEIGH_RECONNECT_MAX_MS));
}

void neigh_abort(neigh *n)
{
	if (n->sock)
		ruk_sock_abort(n->sock);
}

// ---- sending ----

int neigh_send(neigh *n, ruk_msg *m)
{
	if (!n->sock) {
		ruk_free_msg(m);
		return -RUK_ERR_CLOSED;
	}
	return ruk_sockio_send(n->sock, m);
}

// A 666 or 667 with our identity and `payload`.
int neigh_send_hello(neigh *n, u32 type, const void *payload, u32 len)
{
	neigh_set *ns = n->set;
	ruk_msg *m = paxos_alloc_msg_w_hdr(type, NEIGH_HELLO_FIXED + len);
	if (!m)
		return -RUK_ERR_NOMEM;
	u8 *d = static_cast<u8 *>(ruk_msg_data(m));
	msg_put_u32(d, offsetof(neigh_hello, node_id), ns->id);
	msg_put_u32(d, offsetof(neigh_hello, srv_version), ns->srv_version);
	memcpy(d + offsetof(neigh_hello, addr), &ns->listen_addr, sizeof(ruk_netaddr));
	msg_put_u32(d, offsetof(neigh_hello, payload_len), len);
	msg_put_u32(d, offsetof(neigh_hello, proto_version), ns->proto_version);
	memcpy(d + offsetof(neigh_hello, cluster_id), ns->cluster_id, 16);
	memcpy(d + offsetof(neigh_hello, cluster_digest), ns->cluster_digest, 16);
	if (len)
		memcpy(d + NEIGH_HELLO_FIXED, payload, len);
	return neigh_send(n, m);
}

int neigh_send_own_hello(neigh *n)
{
	return neigh_send_hello(n, NEIGH_MSG_HELLO, n->set->payload, n->set->payload_len);
}

// ---- timers ----

void neigh_auth_timeout(void *arg)
{
	neigh_abort(static_cast<neigh *>(arg));
}

// Keepalives go to peers of server version 20 and up. A tick that finds
// output queued skips its keepalive but stays armed.
void neigh_send_keepalive(void *arg)
{
	auto *n = static_cast<neigh *>(arg);
	if (n->srv_version < NEIGH_KEEPALIVE_MIN_SRV || !n->sock)
		return;
	mod_timer(&n->keepalive_timer, NEIGH_KEEPALIVE_MS);
	if (ruk_sockio_out_bytes(n->sock) > 0)
		return;
	ruk_msg *m = paxos_alloc_msg_w_hdr(NEIGH_MSG_KEEPALIVE, NEIGH_KEEPALIVE_SIZE);
	if (!m) {
		neigh_abort(n);
		return;
	}
	memset(static_cast<u8 *>(ruk_msg_data(m)) + NEIGH_HDR_SIZE, 0,
	       NEIGH_KEEPALIVE_SIZE - NEIGH_HDR_SIZE);
	RUK_TRACE(8, "neigh_send_keepalive");
	neigh_send(n, m);
}

// ---- sockets ----

void neigh_attach(neigh *n, ruk_sockio *s)
{
	s->get_msg = neigh_sock_get_msg;
	s->closed = neigh_closed;
	s->arg = n;
	ruk_sock_high_prio(s);
	ruk_sockio_start(s);
	n->sock = s;
	neigh_get(n);
	mod_timer(&n->auth_timer, NEIGH_AUTH_TIMEOUT_MS);
}

void neigh_closed(ruk_sockio *s, int)
{
	auto *n = static_cast<neigh *>(s->arg);
	RUK_TRACE(7, "neigh #%d[%p] closed", n->id, (void *)n);
	if (n->sock != s)
		return; // replaced: its reference went with the replacement
	del_timer_sync(&n->auth_timer);
	del_timer_sync(&n->keepalive_timer);
	n->sock = nullptr;
	neigh_put(n);
}

void neigh_count_attempt(neigh_set *ns)
{
	if (ns->conn_counter)
		ruk_stats_addv(ns->conn_counter, 0, 1.0);
}

void neigh_dial_failed(neigh *n, int err)
{
	char buf[64];
	RUK_TRACE(2, "connect to #%d[%p][%s] failed %d(%s)", n->id, (void *)n,
		  addr_text(&n->addr, buf, sizeof(buf)), err, strerror(err));
	if (n->state == NEIGH_CONNECTING)
		n->state = NEIGH_IDLE;
	mod_timer(&n->reconnect_timer, NEIGH_REDIAL_MS);
}

void neigh_connect_complete(ruk_sockconnect *h)
{
	auto *n = static_cast<neigh *>(h->arg);
	neigh_set *ns = n->set;
	neigh_count_attempt(ns);
	ruk_sockconnect_unregister(h);
	n->connect = nullptr;
	if (h->err) {
		neigh_dial_failed(n, h->err);
		return;
	}
	RUK_TRACE(2, "connected to #%d[%p]", n->id, (void *)n);
	if (n->state != NEIGH_CONNECTING) {
		// An incoming connection from this peer took over meanwhile.
		close(h->fd);
		mod_timer(&n->reconnect_timer, NEIGH_REDIAL_MS);
		return;
	}
	ruk_sockio *s = ruk_sockio_fdinit(ns->process, h->fd, NEIGH_HDR_SIZE, NEIGH_HDR_SIZE);
	if (!s) {
		close(h->fd);
		n->state = NEIGH_IDLE;
		mod_timer(&n->reconnect_timer, NEIGH_REDIAL_MS);
		return;
	}
	n->state = NEIGH_CONNECTED;
	neigh_attach(n, s);
	int r;
	if (!ns->sec_auth_name) {
		r = neigh_send_own_hello(n);
	} else {
		ruk_free_auth_ctx(n->auth);
		n->auth = nullptr;
		r = neigh_send_hello(n, NEIGH_MSG_SEC_AUTH, ns->sec_auth_name,
				     (u32)strlen(ns->sec_auth_name) + 1);
	}
	if (r)
		neigh_abort(n);
}

// The reconnect timer: dials an idle peer. Our own id is dialled only while
// the set has a cluster id.
void neigh_dial(void *arg)
{
	auto *n = static_cast<neigh *>(arg);
	neigh_set *ns = n->set;
	if (n->state != NEIGH_IDLE || !n->configured)
		return;
	if (n->id == ns->id && is_zero16(ns->cluster_id))
		return;
	ruk_sockconnect *h = ruk_sockconnect_init(ns->process, &n->addr);
	if (!h) {
		mod_timer(&n->reconnect_timer, NEIGH_REDIAL_MS);
		return;
	}
	n->bind_addr = ns->listen_addr;
	n->bind_addr.port = 0;
	h->bind_addr = n->bind_addr;
	h->done = neigh_connect_complete;
	h->arg = n;
	n->connect = h;
	n->state = NEIGH_CONNECTING;
	if (int r = ruk_sockconnect_start(h)) {
		n->connect = nullptr;
		ruk_sockconnect_abort(h, -r); // never started: freed, no callback
		neigh_count_attempt(ns);
		neigh_dial_failed(n, -r);
	}
}

neigh *neigh_alloc(neigh_set *ns)
{
	auto *n = static_cast<neigh *>(ruk_malloc(sizeof(neigh)));
	if (!n)
		return nullptr;
	memset(n, 0, sizeof(*n));
	n->set = ns;
	ruk_list_init(&n->link);
	init_timer(ns->process, &n->reconnect_timer, neigh_dial, n);
	init_timer(ns->process, &n->auth_timer, neigh_auth_timeout, n);
	init_timer(ns->process, &n->keepalive_timer, neigh_send_keepalive, n);
	ns->nr_neighs++;
	return n;
}

void neigh_accepted(ruk_socklisten *l, int fd, const struct sockaddr *peer, socklen_t)
{
	auto *ns = static_cast<neigh_set *>(l->arg);
	neigh *n = neigh_alloc(ns);
	if (!n) {
		close(fd);
		return;
	}
	n->state = NEIGH_ACCEPTED;
	n->incoming = 1;
	ruk_list_add(&n->link, &ns->incoming);
	ruk_sockio *s = ruk_sockio_fdinit(ns->process, fd, NEIGH_HDR_SIZE, NEIGH_HDR_SIZE);
	if (!s) {
		neigh_free(n);
		close(fd);
		return;
	}
	char buf[64] = "";
	if (peer && !ruk_sockaddr2netaddr(peer, &n->addr))
		addr_text(&n->addr, buf, sizeof(buf));
	RUK_TRACE(7, "connect from %s [%p]", buf, (void *)n);
	neigh_attach(n, s);
	if (!ns->sec_auth_name && neigh_send_own_hello(n))
		neigh_abort(n);
}

// ---- the handshake ----

struct hello_view {
	u32 type;
	u32 size;
	neigh_hello h; // fields in host order
};

void read_hello(const u8 *d, hello_view *v)
{
	memcpy(&v->h, d, sizeof(v->h));
	v->h.node_id = msg_get_u32(d, offsetof(neigh_hello, node_id));
	v->h.srv_version = msg_get_u32(d, offsetof(neigh_hello, srv_version));
	v->h.payload_len = msg_get_u32(d, offsetof(neigh_hello, payload_len));
	v->h.proto_version = msg_get_u32(d, offsetof(neigh_hello, proto_version));
}

// Cluster digest and ids of a peer's hello; `accepting` also refuses a peer
// when neither side has a cluster id yet.
bool neigh_check_cluster(neigh *n, const neigh_hello &h, bool accepting)
{
	neigh_set *ns = n->set;
	if (memcmp(h.cluster_digest, ns->cluster_digest, 16)) {
		RUK_TRACE(7, "#%d belongs to different cluster", h.node_id);
		return false;
	}
	bool mine = is_zero16(ns->cluster_id), theirs = is_zero16(h.cluster_id);
	if (mine && theirs) {
		if (!accepting)
			return true;
		RUK_TRACE(7, "#%d[%p] and myself both have no cluster id yet. aborting.", h.node_id,
			  (void *)n);
		return false;
	}
	if (mine || theirs || !memcmp(h.cluster_id, ns->cluster_id, 16))
		return true;
	u32 w[4];
	memcpy(w, h.cluster_id, 16);
	RUK_TRACE(7, "#%d[%p] has bad cluster id %08x%08x%08x%08x", h.node_id, (void *)n, w[3], w[2],
		  w[1], w[0]);
	return false;
}

// The configured neighbour `c` takes the incoming object's socket over.
void neigh_adopt(neigh *c, neigh *in)
{
	ruk_sockio *s = in->sock;
	in->sock = nullptr;
	del_timer_sync(&in->auth_timer);
	neigh_get(c); // for the adopted socket
	neigh_abort(c); // its old socket drops its own reference
	ruk_free_auth_ctx(c->auth);
	c->auth = nullptr;
	ruk_free(c->payload);
	c->payload = nullptr;
	c->payload_len = 0;
	s->arg = c;
	c->sock = s;
	del_timer_sync(&c->reconnect_timer);
	del_timer_sync(&c->keepalive_timer);
	mod_timer(&c->auth_timer, NEIGH_AUTH_TIMEOUT_MS);
	neigh_put(in); // the socket's reference
}

// Matches the first frame of an incoming connection: the object that holds
// the socket afterwards, or NULL to refuse.
neigh *neigh_check_accepted(neigh *n, const neigh_hello &h)
{
	neigh_set *ns = n->set;
	n->id = h.node_id;
	RUK_TRACE(7, "#%d[%p] says hello", n->id, (void *)n);
	if (!neigh_check_cluster(n, h, true))
		return nullptr;
	char mine[64], theirs[64];
	// Our own id must come from our own address, configured or not. Anyone
	// who reaches the port can send this: refuse, never stop.
	if (h.node_id == ns->id && memcmp(&ns->listen_addr, &h.addr, sizeof(ruk_netaddr))) {
		RUK_TRACE(0,
			  "Misconfiguration! Two nodes with the same ID, but different local "
			  "addresses %s and %s !",
			  addr_text(&ns->listen_addr, mine, sizeof(mine)),
			  addr_text(&h.addr, theirs, sizeof(theirs)));
		return nullptr;
	}
	neigh *c = neigh_set_find_by_id(ns, h.node_id);
	if (!c)
		return n;
	if (h.node_id == ns->id) {
		n->user = c->user;
		return n;
	}
	if (memcmp(&h.addr, &c->addr, sizeof(ruk_netaddr))) {
		RUK_TRACE(7, "#%d[%p] has wrong address %s, expected %s. aborting.", h.node_id,
			  (void *)n, addr_text(&h.addr, theirs, sizeof(theirs)),
			  addr_text(&c->addr, mine, sizeof(mine)));
		return nullptr;
	}
	neigh_adopt(c, n);
	return c;
}

// A whole zero-terminated name of at least one byte, with no zero before
// its end.
bool auth_name_ok(const u8 *p, u32 len)
{
	return len >= 2 && p[len - 1] == 0 && strlen(reinterpret_cast<const char *>(p)) == len - 1;
}

// The name a peer wants: well formed and, when we have one, ours.
bool neigh_auth_name_agrees(neigh *n, const u8 *p, u32 len)
{
	const char *ours = n->set->sec_auth_name;
	if (auth_name_ok(p, len) && (!ours || !strcmp(ours, reinterpret_cast<const char *>(p))))
		return true;
	int shown = p ? (int)strnlen(reinterpret_cast<const char *>(p), len) : 0;
	RUK_TRACE(7, "can't use auth %.*s", shown, p ? reinterpret_cast<const char *>(p) : "");
	return false;
}

void neigh_complete_auth_req(ruk_auth_req *req)
{
	auto *n = static_cast<neigh *>(req->owner);
	ruk_auth_ctx *ctx = n->auth;
	if (req->error || (req->done && req->result != RUK_AUTH_RESULT_VERIFIED)) {
		neigh_abort(n);
		ruk_free_auth_req(req);
		return;
	}
	if (req->done) {
		RUK_TRACE(8, "[0x%X] neigh #%d verified", ctx->state, n->id);
		ctx->state |= RUK_AUTH_STATE_VERIFIED;
	}
	if (req->reply && req->reply_len) {
		RUK_TRACE(7, "[0x%X] send SEC_AUTH_REQ, payload size=%d", ctx->state,
			  (int)req->reply_len);
		if (neigh_send_hello(n, NEIGH_MSG_SEC_AUTH, req->reply, req->reply_len)) {
			neigh_abort(n);
			ruk_free_auth_req(req);
			return;
		}
	}
	if (ctx->state & RUK_AUTH_STATE_VERIFIED) {
		RUK_TRACE(7, "[0x%X] neigh_send_auth...", ctx->state);
		if (neigh_send_own_hello(n))
			neigh_abort(n);
	}
	ruk_free_auth_req(req);
}

// A 667 on a connection past matching: the dialler's first one names the
// authentication; later ones carry the peer's tokens. 0, or -1 to refuse.
int neigh_do_sec_auth(neigh *n, const u8 *payload, u32 len)
{
	RUK_TRACE(7, "\n");
	const void *data = payload;
	if (!n->auth) {
		if (auth_name_ok(payload, len))
			RUK_TRACE(7, "received auth_name=%s", (const char *)payload);
		if (!neigh_auth_name_agrees(n, payload, len))
			return -1;
		n->auth = ruk_alloc_auth_ctx_by_name((const char *)payload, RUK_AUTH_SIDE_DIAL);
		if (!n->auth)
			return -1;
		n->auth->state = 1;
		data = nullptr;
		len = 0;
	}
	RUK_TRACE(8, "state=0x%X", n->auth->state);
	ruk_auth_req *req = ruk_alloc_auth_req(n, data, len);
	if (!req)
		return -1;
	req->complete = neigh_complete_auth_req;
	// Completes inside the call; the request is gone when it returns.
	if (ruk_auth_submit(n->auth, req)) {
		ruk_free_auth_req(req);
		return -1;
	}
	return 0;
}

void neigh_set_connected(neigh *n, const neigh_hello &h, u8 *payload, u32 len)
{
	neigh_set *ns = n->set;
	n->state = NEIGH_ESTABLISHED;
	del_timer_sync(&n->auth_timer);
	mod_timer(&n->keepalive_timer, NEIGH_KEEPALIVE_MS);
	n->proto_version = h.proto_version;
	n->srv_version = h.srv_version;
	ruk_free(n->payload);
	n->payload = payload;
	n->payload_len = len;
	memcpy(n->cluster_id, h.cluster_id, 16);
	RUK_TRACE(7, "#%d[%p] auth passed (ver=%u, srvver=%u)", n->id, (void *)n, h.proto_version,
		  h.srv_version);
	if (n->configured) {
		if (ns->connected)
			ns->connected(n);
	} else if (n->incoming && n->id != ns->id) {
		if (ns->orphan_connected)
			ns->orphan_connected(n);
		else
			neigh_abort(n);
	}
}

// A hello may establish only once the authentication that applies has been
// verified: ours whenever we have a name, else one the peer asked for.
bool neigh_auth_allows(neigh *n)
{
	if (n->auth)
		return n->auth->state & RUK_AUTH_STATE_VERIFIED;
	return !n->set->sec_auth_name;
}

// The handshake steps for one 666 or 667 on neighbour *np (which matching may
// replace). 0, or the reason of the failure. On success the payload copy has
// gone to the neighbour or been freed.
int neigh_handshake(neigh **np, const u8 *d, u32 size, u8 **payload)
{
	neigh *n = *np;
	neigh_set *ns = n->set;
	int st = n->state;
	if (st != NEIGH_CONNECTED && st != NEIGH_ACCEPTED)
		return FAIL_STATE;
	if (size < NEIGH_HELLO_FIXED)
		return FAIL_PAYLOAD;
	hello_view v;
	v.type = msg_get_u32(d, offsetof(rpc_msg_header, type));
	v.size = size;
	read_hello(d, &v);
	const neigh_hello &h = v.h;
	if (h.proto_version != ns->proto_version || !h.proto_version) {
		RUK_TRACE(0, "node #%u is using incompatible protocol version %u (current version is %u)",
			  h.node_id, h.proto_version, ns->proto_version);
		return FAIL_PROTO;
	}
	u32 plen = h.payload_len;
	if (plen) {
		if ((u64)plen + NEIGH_HELLO_FIXED > size) {
			RUK_TRACE(7, "invalid payload received (sz=%u)", plen);
			return FAIL_PAYLOAD;
		}
		*payload = static_cast<u8 *>(ruk_malloc(plen));
		if (!*payload) {
			RUK_TRACE(7, "failed to allocate payload (sz=%u)", plen);
			return FAIL_PAYLOAD;
		}
		memcpy(*payload, d + NEIGH_HELLO_FIXED, plen);
	}
	if (st == NEIGH_ACCEPTED) {
		neigh *c = neigh_check_accepted(n, h);
		if (!c)
			return FAIL_MATCH;
		*np = n = c;
		n->state = NEIGH_CONNECTED;
		if (v.type == NEIGH_MSG_SEC_AUTH) {
			if (!neigh_auth_name_agrees(n, *payload, plen))
				return FAIL_AUTH_NAME;
			ruk_free_auth_ctx(n->auth);
			n->auth = ruk_alloc_auth_ctx_by_name((const char *)*payload,
							     RUK_AUTH_SIDE_ACCEPT);
			if (!n->auth) {
				RUK_TRACE(0, "can't alloc auth ctx");
				return FAIL_AUTH_CTX;
			}
			if (neigh_send_hello(n, NEIGH_MSG_SEC_AUTH, *payload, plen))
				return FAIL_AUTH_REPLY;
			RUK_TRACE(7, "send prefered auth_name = %s", (const char *)*payload);
			return 0;
		}
	} else {
		RUK_TRACE(7, "#%d(%p) says hello", h.node_id, (void *)n);
	}
	if (h.node_id != n->id)
		return FAIL_SENDER;
	if (v.type == NEIGH_MSG_SEC_AUTH)
		return neigh_do_sec_auth(n, *payload, plen) ? FAIL_SEC_AUTH : 0;
	// A dialled connection checks the acceptor's cluster as the acceptor
	// checked ours.
	if (st == NEIGH_CONNECTED && !neigh_check_cluster(n, h, false))
		return FAIL_MATCH;
	if (!neigh_auth_allows(n))
		return FAIL_UNVERIFIED;
	neigh_set_connected(n, h, *payload, plen);
	*payload = nullptr;
	return 0;
}

void neigh_do_auth(neigh *n, ruk_msg *m)
{
	u8 *payload = nullptr;
	int st = n->state;
	const u8 *d = static_cast<const u8 *>(ruk_msg_data(m));
	int reason = neigh_handshake(&n, d, m->size, &payload);
	if (reason) {
		RUK_TRACE(7, "neigh #%d[%p][st %d] aborted (%d)", n->id, (void *)n, st, reason);
		neigh_get(n);
		neigh_abort(n);
		neigh_put(n);
	}
	ruk_free(payload);
	ruk_free_msg(m);
}

// The completion of every received frame.
void neigh_get_msg(ruk_msg *m)
{
	auto *n = static_cast<neigh *>(m->user[0]);
	neigh_get(n);
	u32 type = msg_get_u32(ruk_msg_data(m), offsetof(rpc_msg_header, type));
	if (type == NEIGH_MSG_KEEPALIVE) {
		ruk_free_msg(m);
	} else if (n->state == NEIGH_ESTABLISHED && n->set->get_msg) {
		n->set->get_msg(n, m);
	} else if (type == NEIGH_MSG_HELLO || type == NEIGH_MSG_SEC_AUTH) {
		neigh_do_auth(n, m);
	} else {
		RUK_TRACE(7, "neigh #%d[%p][st %d] aborted", n->id, (void *)n, n->state);
		neigh_abort(n);
		ruk_free_msg(m);
	}
	neigh_put(n);
}

// The header of every frame: a message of exactly `size` bytes.
ruk_msg *neigh_sock_get_msg(ruk_sockio *s, const void *hdr)
{
	u32 size = msg_get_u32(hdr, offsetof(rpc_msg_header, length));
	if (size < NEIGH_HDR_SIZE || size > NEIGH_MAX_FRAME)
		return nullptr;
	ruk_msg *m = paxos_alloc_output_msg(size);
	if (!m)
		return nullptr;
	memcpy(ruk_msg_data(m), hdr, NEIGH_HDR_SIZE);
	m->rx_off = NEIGH_HDR_SIZE;
	m->complete = neigh_get_msg;
	m->user[0] = s->arg;
	return m;
}

// Drops every connection past dialling, incoming ones included.
void neigh_drop_connections(neigh_set *ns)
{
	for (ruk_list_head *head : {&ns->neighs, &ns->incoming}) {
		ruk_list_head *pos, *tmp;
		ruk_list_for_each_safe(pos, tmp, head) {
			neigh *n = ruk_list_entry(pos, neigh, link);
			if (n->state < NEIGH_CONNECTED)
				continue;
			neigh_get(n);
			neigh_abort(n);
			neigh_put(n);
		}
	}
}

} // namespace

extern "C" {

void neigh_set_init(neigh_set *ns, ruk_process *p)
{
	memset(ns, 0, sizeof(*ns));
	ns->process = p;
	ruk_list_init(&ns->neighs);
	ruk_list_init(&ns->incoming);
	ruk_srandomdev(&ns->rand);
}

int neigh_set_init_stats(neigh_set *ns, ruk_stats *stats)
{
	ns->conn_counter = ruk_stats_new_counter_v(stats, "rjournal_connections",
						   "Total amount of connection attempts.", 0);
	return ns->conn_counter ? 0 : -ENOMEM;
}

int neigh_set_local(neigh_set *ns, u32 id, const ruk_netaddr *addr, u32 proto_version,
		    u32 srv_version)
{
	ns->listener = ruk_socklisten_alloc(addr);
	if (!ns->listener)
		return -ENOMEM;
	ns->listener->arg = ns;
	ns->listen_addr = *addr;
	ns->id = id;
	ns->proto_version = proto_version;
	ns->srv_version = srv_version;
	return ruk_socklisten_start(ns->process, ns->listener, RUK_SOCKLISTEN_NODELAY,
				    neigh_accepted);
}

neigh *neigh_set_add(neigh_set *ns, u32 id, const ruk_netaddr *addr)
{
	neigh *n = neigh_alloc(ns);
	if (!n)
		return nullptr;
	n->configured = 1;
	n->id = id;
	n->addr = *addr;
	n->bind_addr = ns->listen_addr;
	n->bind_addr.port = 0;
	ruk_list_add(&n->link, &ns->neighs);
	RUK_TRACE(7, "#%d[%p]", id, (void *)n);
	mod_timer(&n->reconnect_timer, 0);
	return n;
}

void neigh_set_del(neigh_set *, neigh *n)
{
	if (!n->configured)
		return;
	neigh_get(n);
	if (ruk_sockconnect *h = n->connect)
		ruk_sockconnect_abort(h, EBADF);
	neigh_abort(n);
	n->configured = 0;
	ruk_list_del(&n->link);
	ruk_list_init(&n->link);
	neigh_put(n);
}

void neigh_set_sendall(neigh_set *ns, ruk_msg *m)
{
	ruk_msg_io_start(m);
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &ns->neighs) {
		neigh *n = ruk_list_entry(pos, neigh, link);
		if (n->state != NEIGH_ESTABLISHED || !n->sock)
			continue;
		ruk_msg *c = ruk_clone_msg(m);
		if (!c) {
			neigh_get(n);
			neigh_abort(n);
			neigh_put(n);
			continue;
		}
		ruk_msg_io_sched(m);
		ruk_sockio_send(n->sock, c);
	}
	ruk_msg_io_end(m);
}

neigh *neigh_set_find_by_id(neigh_set *ns, u32 id)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &ns->neighs) {
		neigh *n = ruk_list_entry(pos, neigh, link);
		if (n->id == id)
			return n;
	}
	return nullptr;
}

void neigh_set_cluster_id(neigh_set *ns, const u8 id[16])
{
	if (!memcmp(ns->cluster_id, id, 16))
		return;
	memcpy(ns->cluster_id, id, 16);
	neigh_drop_connections(ns);
}

void neigh_set_cluster_name(neigh_set *ns, const char *name)
{
	unsigned len = 16;
	if (!EVP_Digest(name, strlen(name), ns->cluster_digest, &len, EVP_md5(), nullptr))
		RUK_BUG();
	neigh_drop_connections(ns);
}

void neigh_set_auth(neigh_set *ns, const char *name)
{
	ns->sec_auth_name = name;
	neigh_drop_connections(ns);
}

int neigh_parse_addr(const char *text, u32 *id, ruk_netaddr *addr)
{
	const char *at = strchr(text, '@');
	u64 v = 0;
	const char *p = text;
	for (; at && p < at && *p >= '0' && *p <= '9' && v <= 0xffffffffu; p++)
		v = v * 10 + u64(*p - '0');
	if (!at || p == text || p != at || v > 0xffffffffu) {
		RUK_TRACE(0, "unable parse address '%s': ID not specified", text);
		return -1;
	}
	if (int r = ruk_parse_netaddr_port(at + 1, "2510", addr)) {
		RUK_TRACE(0, "unable parse address '%s': %s", text, ruk_parse_netaddr_err(r));
		return -1;
	}
	*id = (u32)v;
	return 0;
}

void neigh_set_info(neigh_set *ns, int *neighs, int *established, u32 *min_srv, u32 *max_srv)
{
	int total = 0, up = 0;
	u32 lo = 0, hi = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &ns->neighs) {
		neigh *n = ruk_list_entry(pos, neigh, link);
		total++;
		if (n->state != NEIGH_ESTABLISHED)
			continue;
		up++;
		if (!lo || n->srv_version < lo)
			lo = n->srv_version;
		if (n->srv_version > hi)
			hi = n->srv_version;
	}
	*neighs = total;
	*established = up;
	*min_srv = lo;
	*max_srv = hi;
}

void neigh_set_fini(neigh_set *ns)
{
	if (ns->listener) {
		ruk_socklisten_unregister(ns->listener);
		ns->listener = nullptr;
	}
	while (!ruk_list_empty(&ns->neighs))
		neigh_set_del(ns, ruk_list_first_entry(&ns->neighs, neigh, link));
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &ns->incoming) {
		neigh *n = ruk_list_entry(pos, neigh, link);
		neigh_get(n);
		neigh_abort(n);
		neigh_put(n);
	}
}

} // extern "C"
