// The connection handshake.
//
// The dialling side sends HELLO; the listening side answers ACCEPT or
// REFUSE. When the sides authenticate, HELLO carries the dialler's first
// token T1, the listener answers CHALLENGE (T2), the dialler PROOF (T3), and
// ACCEPT carries T4: the listener proves itself only after the dialler has.
// Every frame has a fixed size for the state it arrives in; anything else
// ends the connection. Both sides refuse a peer whose node id differs from
// the one their endpoint names, or whose cluster id differs when both are
// set; the listener's authenticate op may narrow acceptance, never widen it.
#include <cstring>

#include "rpc_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

namespace ruk::rpc {

namespace {

// Frame types, read from the header at off_type; hs_frame_ok admits each one only in a given
// handshake state and at one fixed length.
enum frame_type : u32 {
	HELLO = 0xFFFFFF01,
	CHALLENGE = 0xFFFFFF02,
	PROOF = 0xFFFFFF03,
	ACCEPT = 0xFFFFFF04,
	REFUSE = 0xFFFFFF05,
};

// Reasons travel as the four-byte REFUSE body right after the header; a value the peer sends
// outside this set is logged as "unknown reason".
enum refuse_reason : u32 {
	R_PEER_ID = 1,
	R_CLUSTER_ID = 2,
	R_AUTH = 3,
	R_OWNER = 4,
	R_NO_AUTH = 5,
};

constexpr u32 version = 1;
constexpr u32 F_NODE_ID = 0x1, F_TOKEN = 0x2;
constexpr u32 tok = RUK_AUTH_TOKEN_SIZE;
constexpr char method_digest[] = "digest";
// HELLO's method field runs from h_method to h_token; the name is padded with zeros but need not
// end in one, so it is read with strnlen.
constexpr u32 method_size = 16;

// HELLO body offsets.
constexpr u32 h_version = 24, h_flags = 28, h_node = 32, h_expect = 40, h_cluster = 48,
	      h_method = 64, h_token = 80;
// ACCEPT body offsets.
constexpr u32 a_version = 24, a_flags = 28, a_node = 32, a_cluster = 40, a_token = 56;
// Both token frames are a header followed by exactly one token, with no other body.
constexpr u32 token_frame = hdr_size + tok; // CHALLENGE and PROOF
constexpr u32 refuse_frame = hdr_size + 4;

// A HELLO without a token ends at h_token, 80 bytes; an authenticating one carries one token more.
// The ACCEPT size follows the same rule from a_token.
u32 hello_size(bool auth)
{
	return h_token + (auth ? tok : 0);
}

u32 accept_size(bool auth)
{
	return a_token + (auth ? tok : 0);
}

const char *reason_text(u32 r)
{
	switch (r) {
	case R_PEER_ID:
		return "peer id";
	case R_CLUSTER_ID:
		return "cluster id";
	case R_AUTH:
		return "authentication";
	case R_OWNER:
		return "refused by the owner";
	case R_NO_AUTH:
		return "authentication not available";
	default:
		return "unknown reason";
	}
}

// An all-zero cluster id counts as unset, so check_peer compares ids only when neither side's id
// is all zero.
bool is_zero(const u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// What an authentication step gave.
struct auth_out {
	bool error = false;
	bool done = false;
	int result = 0;
	u32 len = 0;
	u8 token[tok] = {};
};

// Copies the step's outcome into the caller's auth_out and frees the request. The token is copied
// only when the reply is exactly one token long, so callers also check len.
void auth_complete(ruk_auth_req *r)
{
	auto *o = static_cast<auth_out *>(r->owner);
	o->error = r->error;
	o->done = r->done;
	o->result = r->result;
	o->len = r->reply_len;
	if (r->reply_len == tok)
		memcpy(o->token, r->reply, tok);
	ruk_free_auth_req(r);
}

// One step of the exchange; false when the request was refused.
bool auth_step(ruk_auth_ctx *ctx, const u8 *data, u32 len, auth_out *o)
{
	ruk_auth_req *r = ruk_alloc_auth_req(o, data, len);
	if (!r)
		return false;
	r->complete = auth_complete;
	// Success needs both a zero from submit and no error flag. The caller reads *o as soon as this
	// returns.
	return !ruk_auth_submit(ctx, r) && !o->error;
}

ruk_rpc_msg *frame(u32 type, u32 size)
{
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(type, size);
	// MF_RESPONSE makes the writer release the frame once it is written, so the handshake code
	// keeps no pointer to it after conn_send.
	if (m)
		m->priv.flags |= MF_RESPONSE; // released once written
	return m;
}

// The endpoint's own node id, 0 when anonymous, and the peer it names.
u64 own_node(ep_priv *ep)
{
	ruk_rpc_engine *e = ep->eng->pub;
	// The node id is reported only when an engine exists and has RUK_RPC_ENGINE_NODE_ID set.
	return e && (e->flags & RUK_RPC_ENGINE_NODE_ID) ? e->node_id : 0;
}

u64 named_peer(ep_priv *ep)
{
	std::lock_guard<std::mutex> g(ep->lock);
	return ep->peer_id;
}

// The identity checks both sides make of the other: 0 or a reason.
u32 check_peer(ep_priv *ep, u32 flags, u64 node, const u8 *cluster)
{
	u64 want = named_peer(ep);
	// When the endpoint names a peer, an anonymous peer fails as well as a different one. For
	// example, if want is 7 and the flags lack F_NODE_ID, the result is R_PEER_ID.
	if (want && (!(flags & F_NODE_ID) || node != want))
		return R_PEER_ID;
	u8 ours[16];
	engine_cluster_id(ep->eng, ours);
	if (!is_zero(ours, 16) && !is_zero(cluster, 16) && memcmp(ours, cluster, 16))
		return R_CLUSTER_ID;
	return 0;
}

void fail(conn *c, const char *why)
{
	// The dialling side logs at level 2 and the listening side at 7; either way the connection
	// ends as refused with RUK_ERR_ACCESS.
	ruk_log(c->dialled ? 2 : 7, "rpc: handshake %s %s failed: %s", c->dialled ? "to" : "from",
		c->peer, why);
	conn_fail(c, RUK_RPC_ERR_AUTH_REFUSED, RUK_ERR_ACCESS);
}

void send_frame(conn *c, ruk_rpc_msg *m)
{
	if (!m) {
		fail(c, "no memory for a handshake frame");
		return;
	}
	conn_send(c, m);
}

// CHALLENGE or PROOF: one token, the answer to the first token frame.
void send_token(conn *c, u32 type, const u8 *token)
{
	ruk_rpc_msg *m = frame(type, token_frame);
	if (m)
		memcpy(m->priv.data + hdr_size, token, tok);
	// Step 1 means one token frame has been answered, so hs_frame_ok next expects ACCEPT on the
	// dialling side and PROOF on the listening side. It is set even when m is null; send_frame
	// then fails the connection.
	c->hs_step = 1;
	send_frame(c, m);
}

// The listener refuses: REFUSE goes out, then the socket closes.
void refuse(conn *c, u32 reason)
{
	count_error(c->ep->eng, RUK_RPC_ERR_AUTH_REFUSED);
	RUK_LOG(7, "rpc: connection from %s refused: %s", c->peer, reason_text(reason));
	ruk_rpc_msg *m = frame(REFUSE, refuse_frame);
	// Without memory for REFUSE, the connection ends at once, without telling the peer.
	if (!m) {
		conn_end(c);
		return;
	}
	ruk_store_le32(m->priv.data + hdr_size, reason);
	conn_send(c, m);
	// If conn_send already moved the connection out of the handshake, nothing is left to drain.
	if (c->state == cstate::handshake)
		conn_drain_close(c);
}

void passed(conn *c)
{
	ep_priv *ep = c->ep;
	// Opening comes first: the deadline timer is deleted synchronously and the context is freed,
	// so neither can act on an open connection.
	c->state = cstate::open;
	del_timer_sync(&c->timer);
	ruk_free_auth_ctx(c->auth);
	c->auth = nullptr;
	ep->eng->connections.fetch_add(1, std::memory_order_relaxed);
	RUK_LOG(7, "rpc: connection %s %s passed its handshake, peer #%llu",
		c->dialled ? "to" : "from", c->peer, (unsigned long long)c->peer_node);
	// With no auth op, the connection is enabled now. Otherwise ep->auth_conn names it while the
	// op runs; the previous value is restored afterwards, so nested runs unwind correctly.
	if (!ep->ops || !ep->ops->auth) {
		enable_conn(c);
		return;
	}
	conn *outer = ep->auth_conn;
	ep->auth_conn = c;
	ep->ops->auth(&ep->pub, (int)c->peer_node);
	ep->auth_conn = outer;
}

// ------------------------------------------------------------ dialling side

void dial_challenge(conn *c, ruk_rpc_msg *m)
{
	auth_out o;
	// Feeds the listener's T2 in and expects T3 of exactly one token to send back as PROOF.
	if (!auth_step(c->auth, m->priv.data + hdr_size, tok, &o) || o.len != tok) {
		fail(c, "challenge refused");
		return;
	}
	send_token(c, PROOF, o.token);
}

void dial_accept(conn *c, ruk_rpc_msg *m)
{
	const u8 *d = m->priv.data;
	u32 flags = ruk_load_le32(d + a_flags);
	u64 node = ruk_load_le64(d + a_node);
	// Whether ACCEPT carries a token must match whether this side authenticates; an authenticating
	// dialler that gets a tokenless ACCEPT fails here.
	if (ruk_load_le32(d + a_version) != version || !(flags & F_TOKEN) != !c->auth) {
		fail(c, "malformed ACCEPT");
		return;
	}
	if (u32 r = check_peer(c->ep, flags, node, d + a_cluster)) {
		fail(c, reason_text(r));
		return;
	}
	if (c->auth) {
		auth_out o;
		// T4 must finish the exchange with a verified result; a step that merely succeeds is not
		// enough.
		if (!auth_step(c->auth, d + a_token, tok, &o) || !o.done ||
		    o.result != RUK_AUTH_RESULT_VERIFIED) {
			fail(c, "the listener did not prove the secret");
			return;
		}
	}
	c->peer_node = flags & F_NODE_ID ? node : 0;
	passed(c);
}

// ----------------------------------------------------------- listening side

void fill_accept(conn *c, ruk_rpc_msg *m)
{
	u8 *d = m->priv.data;
	ep_priv *ep = c->ep;
	u64 node = own_node(ep);
	// The header is rewritten because the response may come from the owner through
	// ruk_rpc_complete_auth; the length is taken from msg.size.
	ruk_store_le32(d + off_length, m->msg.size);
	ruk_store_le32(d + off_type, ACCEPT);
	ruk_store_le32(d + a_version, version);
	ruk_store_le32(d + a_flags, (node ? F_NODE_ID : 0) | (c->auth ? F_TOKEN : 0));
	ruk_store_le64(d + a_node, node);
	engine_cluster_id(ep->eng, d + a_cluster);
	if (c->auth)
		memcpy(d + a_token, c->proof, tok);
	// Only MF_LIB is kept from the old flags. Dropping the connection reference taken by
	// ruk_rpc_alloc_auth_response leaves the frame naming no connection.
	m->priv.flags = (m->priv.flags & MF_LIB) | MF_RESPONSE;
	msg_drop_conn(m);
}

// Runs the authenticate op, if any, on HELLO; false when the connection
// was refused or ended. On true the ACCEPT to send is in *resp.
bool ask_owner(conn *c, ruk_rpc_msg *hello, u32 reason, ruk_rpc_msg **resp)
{
	ep_priv *ep = c->ep;
	bool may_accept = !reason;
	// With no authenticate op, an ACCEPT is made only when no check failed. HELLO is released in
	// both cases before any REFUSE goes out.
	if (!ep->ops || !ep->ops->authenticate) {
		if (may_accept)
			*resp = ruk_rpc_alloc_auth_response(hello, 0);
		release(hello);
		if (!may_accept)
			refuse(c, reason);
		return may_accept;
	}
	int r = ep->ops->authenticate(hello, &ep->pub, c->peer_node, may_accept);
	if (r) // 0: the op released it
		release(hello);
	// A response handed in through ruk_rpc_complete_auth during the op is taken out in every case,
	// so it is released on every early return.
	ruk_rpc_msg *given = c->accept_resp;
	c->accept_resp = nullptr;
	if (c->state != cstate::handshake) { // reset or closed inside the op
		if (given)
			release(given);
		return false;
	}
	// The op cannot widen acceptance: accepting a peer that failed a check still refuses it with
	// that check's reason.
	if (r == 0 && !may_accept) {
		ruk_log(0, "rpc: authenticate op accepted %s, which failed its %s check; refused",
			c->peer, reason_text(reason));
		if (given)
			release(given);
		refuse(c, reason);
		return false;
	}
	if (r == 0 && !given)
		ruk_log(0, "rpc: authenticate op returned 0 without completing a response");
	// Return 3 refuses with R_OWNER. Any other non-zero value, or 0 without a completed response,
	// ends the connection through fail.
	if (r == 3) {
		refuse(c, R_OWNER);
		return false;
	}
	if (r != 0 || !given) {
		fail(c, "the owner made no response");
		return false;
	}
	*resp = given;
	return true;
}

void decide(conn *c, bool proven)
{
	ruk_rpc_msg *hello = c->hello;
	c->hello = nullptr;
	ep_priv *ep = c->ep;
	const u8 *d = hello->priv.data;
	u32 flags = ruk_load_le32(d + h_flags);
	u64 expect = ruk_load_le64(d + h_expect);
	// Checks run in order and the first reason wins. For example, a HELLO expecting node 9 at a
	// node 5 listener gets R_PEER_ID even if its proof also failed. An expect of 0 names no
	// listener.
	u32 reason = expect && expect != own_node(ep) ? (u32)R_PEER_ID : 0;
	if (!reason)
		reason = check_peer(ep, flags, ruk_load_le64(d + h_node), d + h_cluster);
	if (!reason && !proven)
		reason = R_AUTH;
	ruk_rpc_msg *resp = nullptr;
	if (!ask_owner(c, hello, reason, &resp))
		return;
	// The deadline is checked after the owner's op returns, because the op may run past it.
	if (now_us() > c->deadline_us) { // the owner took too long
		if (resp)
			release(resp);
		ruk_log(7, "rpc: handshake from %s timed out", c->peer);
		conn_fail(c, RUK_RPC_ERR_AUTH_TIMEOUT, RUK_ERR_CONNRESET);
		return;
	}
	if (!resp) {
		fail(c, "no memory for ACCEPT");
		return;
	}
	fill_accept(c, resp);
	conn_send(c, resp);
	// The connection opens only if sending ACCEPT left it in the handshake.
	if (c->state == cstate::handshake)
		passed(c);
}

void listen_hello(conn *c, ruk_rpc_msg *m)
{
	const u8 *d = m->priv.data;
	u32 flags = ruk_load_le32(d + h_flags);
	// hs_frame_ok has already limited the size to the two HELLO sizes; here the size must also
	// agree with F_TOKEN, so the long size requires the flag and the short size forbids it.
	if (ruk_load_le32(d + h_version) != version ||
	    (m->msg.size == hello_size(true)) != !!(flags & F_TOKEN)) {
		release(m);
		fail(c, "malformed HELLO");
		return;
	}
	// peer_node is set before the checks so the authenticate op sees it.
	c->peer_node = flags & F_NODE_ID ? ruk_load_le64(d + h_node) : 0;
	size_t mlen = strnlen(reinterpret_cast<const char *>(d + h_method), method_size);
	bool want = false;
	c->auth = hs_auth_ctx(c->ep, RUK_AUTH_SIDE_ACCEPT, &want);
	u32 reason = 0;
	// If the dialler names no method but this side requires one, the reason is R_AUTH. If it names
	// one that this side does not use, the reason is R_NO_AUTH. Both wanting it but lacking a
	// context, naming another method or sending no token also gives R_NO_AUTH.
	if (!mlen && want)
		reason = R_AUTH;
	else if (mlen && !want)
		reason = R_NO_AUTH;
	else if (want && (!c->auth || mlen != strlen(method_digest) ||
			  memcmp(d + h_method, method_digest, mlen) || !(flags & F_TOKEN)))
		reason = R_NO_AUTH;
	if (reason) {
		release(m);
		refuse(c, reason);
		return;
	}
	// HELLO stays on the connection until decide takes it, across the CHALLENGE and PROOF round
	// when authenticating.
	c->hello = m;
	if (!want) {
		decide(c, true);
		return;
	}
	auth_out o;
	// T1 from HELLO must yield T2 of one token to send as CHALLENGE.
	if (!auth_step(c->auth, d + h_token, tok, &o) || o.len != tok) {
		refuse(c, R_AUTH);
		return;
	}
	send_token(c, CHALLENGE, o.token);
}

void listen_proof(conn *c, ruk_rpc_msg *m)
{
	auth_out o;
	// T3 must finish the exchange verified and yield T4, which is kept in c->proof for
	// fill_accept. A failed proof still reaches decide, which refuses with R_AUTH.
	bool ok = auth_step(c->auth, m->priv.data + hdr_size, tok, &o) && o.done &&
		  o.result == RUK_AUTH_RESULT_VERIFIED && o.len == tok;
	if (ok)
		memcpy(c->proof, o.token, tok);
	// Step 2 admits no further frame, because the listening side accepts PROOF only at step 1.
	c->hs_step = 2;
	decide(c, ok);
}

} // namespace

bool hs_frame_ok(conn *c, u32 type, u32 len)
{
	// The dialling side takes REFUSE at any step, CHALLENGE only when authenticating and at step
	// 0, and ACCEPT at step 1 with authentication or step 0 without. The listening side takes
	// HELLO at step 0 and PROOF at step 1.
	bool auth = c->auth;
	if (c->dialled) {
		if (type == REFUSE)
			return len == refuse_frame;
		if (type == CHALLENGE)
			return auth && c->hs_step == 0 && len == token_frame;
		return type == ACCEPT && c->hs_step == (auth ? 1u : 0u) && len == accept_size(auth);
	}
	if (c->hs_step == 0)
		return type == HELLO && (len == hello_size(false) || len == hello_size(true));
	return type == PROOF && c->hs_step == 1 && len == token_frame;
}

void hs_frame(conn *c, ruk_rpc_msg *m)
{
	u32 type = ruk_load_le32(m->priv.data + off_type);
	if (!c->dialled) {
		if (type == HELLO)
			listen_hello(c, m); // keeps m, or releases it
		else {
			listen_proof(c, m);
			release(m);
		}
		return;
	}
	switch (type) {
	case REFUSE: {
		u32 r = ruk_load_le32(m->priv.data + hdr_size);
		ruk_log(2, "rpc: %s refused the connection: %s", c->peer, reason_text(r));
		conn_fail(c, RUK_RPC_ERR_AUTH_REFUSED, RUK_ERR_ACCESS);
		break;
	}
	case CHALLENGE:
		dial_challenge(c, m);
		break;
	// Only ACCEPT can reach the default case after hs_frame_ok.
	default:
		dial_accept(c, m);
		break;
	}
	release(m);
}

void hs_dialled(conn *c)
{
	ep_priv *ep = c->ep;
	bool auth = c->auth;
	// The frame comes zeroed, so the method name needs no terminator and the token and flag fields
	// stay zero when not authenticating.
	ruk_rpc_msg *m = frame(HELLO, hello_size(auth));
	if (!m) {
		fail(c, "no memory for HELLO");
		return;
	}
	u8 *d = m->priv.data;
	u64 node = own_node(ep);
	ruk_store_le32(d + h_version, version);
	ruk_store_le32(d + h_flags, (node ? F_NODE_ID : 0) | (auth ? F_TOKEN : 0));
	ruk_store_le64(d + h_node, node);
	// h_expect carries the peer this endpoint names, so the listener refuses if it is not that
	// node.
	ruk_store_le64(d + h_expect, named_peer(ep));
	engine_cluster_id(ep->eng, d + h_cluster);
	if (auth) {
		memcpy(d + h_method, method_digest, sizeof(method_digest) - 1);
		auth_out o;
		c->auth->state = 1;
		// The first step takes no input and must yield T1, exactly one token long.
		if (!auth_step(c->auth, nullptr, 0, &o) || o.len != tok) {
			release(m);
			fail(c, "no first token");
			return;
		}
		memcpy(d + h_token, o.token, tok);
	}
	conn_send(c, m);
}

ruk_auth_ctx *hs_auth_ctx(ep_priv *ep, int side, bool *want)
{
	char *name = engine_auth_name_dup(ep->eng);
	*want = name || ruk_auth_requested() || (ep->pub.flags & RUK_RPC_EP_AUTH_REQUIRED);
	ruk_auth_ctx *ctx = nullptr;
	ruk_rpc_engine *e = ep->eng->pub;
	const char *method = e ? e->method : nullptr;
	if (!*want) {
		// nothing to prove
	} else if (method && strcmp(method, method_digest)) {
		ruk_log(0, "rpc: authentication method \"%.16s\" is not supported; handshake refused",
			method);
	} else {
		ctx = name ? ruk_alloc_auth_ctx_by_name(name, side) : ruk_alloc_auth_ctx_default(side);
		if (!ctx)
			ruk_log(2, "rpc: endpoint %p must authenticate but has no secret; handshake refused",
				(void *)ep);
	}
	ruk_free(name);
	return ctx;
}

void enable_conn(conn *c)
{
	// Enabling happens once and only for open connections. A dialled connection then takes the
	// queued calls, while an accepted one holding requests flags held_ready.
	if (c->state != cstate::open || c->enabled)
		return;
	c->enabled = true;
	if (c->dialled)
		flush_sendq(c->ep);
	if (!ruk_list_empty(&c->held))
		c->ep->held_ready = true;
}

} // namespace ruk::rpc

using namespace ruk::rpc;

extern "C" {

ruk_rpc_msg *ruk_rpc_alloc_auth_response(ruk_rpc_msg *hello, int flags)
{
	auto *c = static_cast<conn *>(hello->priv.conn);
	// Non-zero flags, or a HELLO tied to no connection, give NULL. The conn_get here is undone by
	// fill_accept's msg_drop_conn, or by the destructor if the response is released.
	if (!c || flags)
		return nullptr;
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(ACCEPT, accept_size(c->auth));
	if (!m)
		return nullptr;
	conn_get(c);
	m->priv.conn = c;
	return m;
}

int ruk_rpc_complete_auth(ruk_rpc_ep *ep, ruk_rpc_msg *response)
{
	auto *c = static_cast<conn *>(response->priv.conn);
	// The response must belong to this endpoint, to a connection still in its handshake, and be an
	// ACCEPT. A newer response replaces and releases an older one.
	if (!c || c->ep != priv(ep) || c->state != cstate::handshake ||
	    ruk_load_le32(response->priv.data + off_type) != ACCEPT)
		return -RUK_ERR_INVAL;
	if (c->accept_resp)
		release(c->accept_resp);
	c->accept_resp = response;
	return 0;
}

} // extern "C"
