// Calls and replies: outstanding calls by sequence and by deadline, the
// done queue, serving requests and sending responses.
//
// Outstanding calls sit in a hash keyed by sequence (the engine's sequences
// are consecutive, so the low bits spread them) and on a FIFO deadline list:
// every call of an endpoint has the same time-out, so the list is in
// deadline order and one timer at its head serves all. Both are guarded by
// the endpoint's lock, since calls may come from any thread.
//
// Completed calls wait on the done queue with their reply. The queue runs
// when the outermost library callback returns, or from a timer when the
// completion came from a public call, so done never runs inside a call of
// its owner and the done callbacks of an endpoint keep their order.
#include <cstring>

#include "rpc_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

namespace ruk::rpc {

namespace {

constexpr u32 min_buckets = 64;
ruk_alloc_site g_hash_site;

u8 *header(ruk_rpc_msg *m)
{
	return msg_bytes(m, hdr_size);
}

bool same_call(ruk_rpc_msg *m, const u8 *id)
{
	return !memcmp(header(m) + off_instance, id, off_status - off_instance);
}

// The chain slot holding the call with this instance and sequence, or the
// empty slot at the end of its chain. Caller holds ep->lock.
ruk_rpc_msg **slot_locked(ep_priv *ep, const u8 *id)
{
	u32 seq = ruk_load_le32(id + (off_seq - off_instance));
	ruk_rpc_msg **s = &ep->hash[seq & ep->hash_mask];
	while (*s && !same_call(*s, id))
		s = &(*s)->priv.hnext;
	return s;
}

// Doubles the table once it holds as many calls as buckets.
bool grow_locked(ep_priv *ep)
{
	u32 n = ep->hash ? (ep->hash_mask + 1) * 2 : min_buckets;
	auto **t = static_cast<ruk_rpc_msg **>(
		__ruk_zmalloc(&g_hash_site, tag_hash, 0, n * sizeof(ruk_rpc_msg *)));
	if (!t)
		return false;
	for (u32 i = 0; ep->hash && i <= ep->hash_mask; i++) {
		for (ruk_rpc_msg *m = ep->hash[i], *next; m; m = next) {
			next = m->priv.hnext;
			u32 seq = ruk_load_le32(header(m) + off_seq);
			m->priv.hnext = t[seq & (n - 1)];
			t[seq & (n - 1)] = m;
		}
	}
	ruk_free(ep->hash);
	ep->hash = t;
	ep->hash_mask = n - 1;
	return true;
}

// Takes a call off the hash, the deadline list and the send queue.
void take_locked(ep_priv *ep, ruk_rpc_msg *m)
{
	ruk_rpc_msg **s = slot_locked(ep, header(m) + off_instance);
	RUK_ASSERT(*s == m);
	*s = m->priv.hnext;
	m->priv.hnext = nullptr;
	ep->n_calls--;
	ruk_list_del(&m->priv.dl);
	if (m->priv.flags & MF_SENDQ)
		ruk_list_del(&m->msg.link);
	m->priv.flags &= ~(MF_CALL | MF_SENDQ);
}

// A 24-byte reply carrying the request's id and the status.
ruk_rpc_msg *failure_reply(ep_priv *ep, ruk_rpc_msg *req, u32 code)
{
	ruk_rpc_msg *r = alloc_msg(hdr_size, 16);
	if (!r) // a done callback is owed: nothing else could carry it
		ruk_err("allocation failed", __FILE__, __LINE__, __func__);
	memcpy(r->priv.data, header(req), hdr_size);
	ruk_store_le32(r->priv.data + off_length, hdr_size);
	r->status = RUK_RPC_STATUS_REPLY | code;
	ruk_store_le32(r->priv.data + off_status, r->status);
	r->ep = &ep->pub;
	ruk_rpc_get(&ep->pub);
	r->priv.flags |= MF_HOLDS_EP;
	return r;
}

// A request whose done has run: freed now, or by the writer once it has left.
void release_request(ruk_rpc_msg *req)
{
	req->priv.flags &= ~MF_WRITTEN;
	if (req->priv.flags & MF_OUTQ)
		req->priv.flags |= MF_RELEASE;
	else
		release(req);
}

void run_one_done(ep_priv *ep, ruk_rpc_msg *req)
{
	ruk_rpc_msg *reply = req->priv.reply;
	req->priv.reply = nullptr;
	reply->done = req->done;
	memcpy(reply->user, req->user, sizeof(reply->user));
	if (ep->quiet) {
		release(reply);
	} else {
		if (ep->ops && ep->ops->hook_response)
			ep->ops->hook_response(&ep->pub, reply);
		if (reply->done)
			reply->done(reply);
		else
			release(reply);
	}
	release_request(req);
}

// The next request held back by a connection that is now enabled.
ruk_rpc_msg *next_held(ep_priv *ep, conn **from)
{
	auto pick = [&](conn *c) {
		if (!c || !c->enabled || c->state != cstate::open || ruk_list_empty(&c->held))
			return false;
		*from = c;
		return true;
	};
	bool found = pick(ep->dial);
	for (ruk_list_head *pos = ep->conns.next; !found && pos != &ep->conns; pos = pos->next)
		found = pick(ruk_container_of(pos, conn, link));
	if (!found)
		return nullptr;
	ruk_list_head *n = (*from)->held.next;
	ruk_list_del(n);
	return ruk_container_of(n, ruk_rpc_msg, msg.link);
}

void send_response(ep_priv *, void *arg)
{
	auto *resp = static_cast<ruk_rpc_msg *>(arg);
	auto *c = static_cast<conn *>(resp->priv.conn);
	if (!c || c->state != cstate::open) {
		msg_drop_conn(resp); // its connection has gone: dropped quietly
		release(resp);
		return;
	}
	conn_send(c, resp);
}

} // namespace

void complete_call(ep_priv *ep, ruk_rpc_msg *req, ruk_rpc_msg *reply)
{
	req->priv.reply = reply;
	ruk_list_add_tail(&req->priv.dl, &ep->doneq);
}

void fail_call(ep_priv *ep, ruk_rpc_msg *req, u32 code)
{
	complete_call(ep, req, failure_reply(ep, req, code));
}

void fail_all_calls(ep_priv *ep, u32 code)
{
	ruk_list_head list;
	ruk_list_init(&list);
	{
		std::lock_guard<std::mutex> g(ep->lock);
		while (!ruk_list_empty(&ep->deadlines)) {
			ruk_rpc_msg *m = ruk_container_of(ep->deadlines.next, ruk_rpc_msg, priv.dl);
			take_locked(ep, m);
			ruk_list_add_tail(&m->priv.dl, &list);
		}
	}
	while (!ruk_list_empty(&list)) {
		ruk_rpc_msg *m = ruk_container_of(list.next, ruk_rpc_msg, priv.dl);
		ruk_list_del(&m->priv.dl);
		fail_call(ep, m, code);
	}
}

void run_done(ep_priv *ep)
{
	for (;;) {
		if (!ruk_list_empty(&ep->doneq)) {
			ruk_rpc_msg *req = ruk_container_of(ep->doneq.next, ruk_rpc_msg, priv.dl);
			ruk_list_del(&req->priv.dl);
			run_one_done(ep, req);
			continue;
		}
		conn *c = nullptr;
		ruk_rpc_msg *req = ep->held_ready ? next_held(ep, &c) : nullptr;
		if (req) {
			serve_request(c, req);
			continue;
		}
		ep->held_ready = false;
		if (int kind = ep->pending_eof) {
			ep->pending_eof = 0;
			if (!ep->quiet && ep->ops && ep->ops->eof)
				ep->ops->eof(&ep->pub, kind);
			continue;
		}
		return;
	}
}

void schedule_done(ep_priv *ep)
{
	if (ep->quiet || ep->timers_dead)
		return;
	if (!ruk_list_empty(&ep->doneq) || ep->pending_eof || ep->held_ready)
		mod_timer(&ep->done_timer, 0);
}

void done_fire(void *arg)
{
	lib_scope s(static_cast<ep_priv *>(arg)); // runs the queue as it ends
}

void arm_deadline(ep_priv *ep)
{
	if (ep->quiet || ep->timers_dead)
		return;
	u64 head = 0;
	{
		std::lock_guard<std::mutex> g(ep->lock);
		if (!ruk_list_empty(&ep->deadlines))
			head = ruk_container_of(ep->deadlines.next, ruk_rpc_msg, priv.dl)->priv.deadline_us;
	}
	// An empty list leaves the timer be: it fires once and finds nothing.
	if (!head || (head == ep->armed_deadline_us && timer_pending(&ep->deadline_timer)))
		return;
	ep->armed_deadline_us = head;
	arm_timer_us(&ep->deadline_timer, head);
}

void deadline_fire(void *arg)
{
	auto *ep = static_cast<ep_priv *>(arg);
	lib_scope s(ep);
	ep->armed_deadline_us = 0;
	u64 now = now_us();
	for (;;) {
		ruk_rpc_msg *m;
		{
			std::lock_guard<std::mutex> g(ep->lock);
			if (ruk_list_empty(&ep->deadlines))
				break;
			m = ruk_container_of(ep->deadlines.next, ruk_rpc_msg, priv.dl);
			if (m->priv.deadline_us > now)
				break;
			take_locked(ep, m);
		}
		// A response time-out is one the peer owed: a call still queued
		// for a connection times out all the same, but uncounted.
		if (m->priv.flags & MF_WRITTEN) {
			count_error(ep->eng, RUK_RPC_ERR_RESPONSE_TIMEOUT);
			if (ep->dial)
				ep->dial->timeouts++;
		}
		RUK_LOG(7, "rpc: endpoint %p: call %u timed out", (void *)ep,
			ruk_load_le32(header(m) + off_seq));
		fail_call(ep, m, RUK_ERR_TIMEDOUT);
	}
	if (conn *c = ep->dial; c && c->timeouts >= (u32)ep->param.max_timeouts) {
		ruk_log(2, "rpc: %s: dropped after %u call time-outs", c->peer, c->timeouts);
		conn_fail(c, RUK_RPC_ERR_CONNECTION_LOST, RUK_ERR_CONNRESET);
	}
	arm_deadline(ep);
}

void flush_sendq(ep_priv *ep)
{
	conn *c = ep->dial;
	while (c && ep->dial == c && c->enabled && c->state == cstate::open) {
		ruk_rpc_msg *m;
		{
			std::lock_guard<std::mutex> g(ep->lock);
			if (ruk_list_empty(&ep->sendq))
				return;
			m = ruk_container_of(ep->sendq.next, ruk_rpc_msg, msg.link);
			ruk_list_del(&m->msg.link);
			m->priv.flags = (m->priv.flags & ~MF_SENDQ) | MF_WRITTEN;
		}
		conn_send(c, m);
	}
}

void serve_request(conn *c, ruk_rpc_msg *req)
{
	ep_priv *ep = c->ep;
	if (ruk_rpc_engine *e = ep->eng->pub)
		__atomic_fetch_add(&e->msg_count, 1, __ATOMIC_RELAXED);
	int r = ep->ops && ep->ops->input ? ep->ops->input(&ep->pub, req) : 2;
	if (r == 2) {
		answer_error(c, req, RUK_ERR_NOTSUP);
		release(req);
	}
}

void answer_error(conn *, ruk_rpc_msg *req, u32 code)
{
	ruk_rpc_msg *resp = ruk_alloc_response(req, hdr_size);
	if (!resp)
		return; // the caller's time-out answers for us
	ruk_rpc_msg_set_error(resp, code);
	if (ruk_rpc_respond(req, resp))
		release(resp);
}

void take_reply(conn *c, ruk_rpc_msg *reply)
{
	ep_priv *ep = c->ep;
	const u8 *h = header(reply);
	ruk_rpc_msg *req = nullptr;
	{
		std::lock_guard<std::mutex> g(ep->lock);
		if (ep->hash) {
			req = *slot_locked(ep, h + off_instance);
			if (req)
				take_locked(ep, req);
		}
	}
	if (!req) {
		ep->eng->late_replies.fetch_add(1, std::memory_order_relaxed);
		RUK_LOG(7, "rpc: %s: reply %u has no outstanding call; dropped", c->peer,
			ruk_load_le32(h + off_seq));
		release(reply);
		return;
	}
	c->timeouts = 0;
	reply->status = ruk_load_le32(h + off_status);
	ep->eng->replies.fetch_add(1, std::memory_order_relaxed);
	if (ruk_rpc_engine *e = ep->eng->pub)
		__atomic_fetch_add(&e->msg_count, 1, __ATOMIC_RELAXED);
	complete_call(ep, req, reply);
}

} // namespace ruk::rpc

using namespace ruk::rpc;

extern "C" {

int ruk_rpc_call(ruk_rpc_ep *pub, ruk_rpc_msg *m)
{
	ep_priv *ep = priv(pub);
	u8 *h = header(m);
	u32 size = m->msg.size;
	if (!h || size > (u32)ep->param.max_msg || ruk_load_le32(h + off_length) != size ||
	    ruk_load_le32(h + off_type) >= RUK_RPC_TYPE_RESERVED)
		return -RUK_ERR_INVAL;
	where w = locate(ep->eng);
	if (w == where::ended)
		return -RUK_ERR_STOPPING;
	static const u8 zero[16] = {};
	u64 deadline = now_us() + (u64)ep->param.call_timeout_ms * 1000;
	bool first, direct = false;
	{
		std::lock_guard<std::mutex> g(ep->lock);
		if (ep->closed.load())
			return -RUK_ERR_STOPPING;
		if (!ep->local[0] && !ep->addr.type)
			return -RUK_ERR_INVAL;
		if (m->priv.flags & (MF_CALL | MF_SENDQ | MF_OUTQ))
			return -RUK_ERR_EXISTS; // this very message is in flight
		if (!memcmp(h + off_instance, zero, sizeof(zero)))
			ruk_rpc_get_new_xid(ep->eng->pub, h + off_instance);
		else if (ep->hash && *slot_locked(ep, h + off_instance))
			return -RUK_ERR_EXISTS;
		ruk_store_le32(h + off_status, 0);
		if (ep->n_calls >= (ep->hash ? ep->hash_mask + 1 : 0) && !grow_locked(ep))
			return -RUK_ERR_NOMEM;
		ruk_rpc_msg **s = slot_locked(ep, h + off_instance);
		m->priv.hnext = nullptr;
		*s = m;
		ep->n_calls++;
		m->priv.flags = (m->priv.flags & MF_LIB) | MF_CALL | MF_HOLDS_EP;
		m->priv.deadline_us = deadline;
		first = ruk_list_empty(&ep->deadlines);
		ruk_list_add_tail(&m->priv.dl, &ep->deadlines);
		m->ep = pub;
		ruk_rpc_get(pub);
		direct = w != where::foreign && ep->dial && ep->dial->enabled &&
			 ruk_list_empty(&ep->sendq);
		if (!direct) {
			ruk_list_add_tail(&m->msg.link, &ep->sendq);
			m->priv.flags |= MF_SENDQ;
		} else {
			m->priv.flags |= MF_WRITTEN;
		}
	}
	ep->eng->calls.fetch_add(1, std::memory_order_relaxed);
	if (w == where::foreign) {
		post_kick(ep);
		return 0;
	}
	if (first)
		arm_deadline(ep);
	if (direct)
		conn_send(ep->dial, m);
	else if (ep->dial && ep->dial->enabled)
		flush_sendq(ep);
	else
		dial_kick(ep);
	if (!ep->lib_depth)
		schedule_done(ep); // a write that failed completed calls
	return 0;
}

void rpc_work_input(struct ruk_msg *m)
{
	auto *rm = reinterpret_cast<ruk_rpc_msg *>(m);
	auto *c = static_cast<conn *>(rm->priv.conn);
	m->complete = ruk_free_msg; // the message goes on as an ordinary one
	if (!c || c->state != cstate::open) {
		release(rm);
		return;
	}
	if (ruk_load_le32(header(rm) + off_status) & RUK_RPC_STATUS_REPLY)
		take_reply(c, rm);
	else if (!c->enabled)
		ruk_list_add_tail(&m->link, &c->held);
	else
		serve_request(c, rm);
}

int ruk_rpc_respond(ruk_rpc_msg *req, ruk_rpc_msg *resp)
{
	if (!(req->priv.flags & MF_HOLDS_EP) || resp == req)
		return -RUK_ERR_INVAL; // no endpoint to answer through
	ep_priv *ep = priv(req->ep);
	u8 *qh = header(req), *rh = header(resp);
	u32 size = resp->msg.size;
	if (!qh || !rh || size > (u32)ep->param.max_msg ||
	    ruk_load_le32(rh + off_type) >= RUK_RPC_TYPE_RESERVED)
		return -RUK_ERR_INVAL;
	ruk_store_le32(rh + off_length, size);
	memcpy(rh + off_instance, qh + off_instance, off_status - off_instance);
	ruk_store_le32(rh + off_status, RUK_RPC_STATUS_REPLY | (resp->status & RUK_RPC_STATUS_CODE));
	if (!resp->priv.conn && req->priv.conn) {
		conn_get(static_cast<conn *>(req->priv.conn));
		resp->priv.conn = req->priv.conn;
	}
	resp->priv.flags = (resp->priv.flags & MF_LIB) | MF_RESPONSE | MF_HOLDS_EP;
	resp->ep = req->ep;
	ruk_rpc_get(req->ep);
	switch (locate(ep->eng)) {
	case where::foreign:
		post_to_loop(ep, send_response, resp);
		break;
	default:
		send_response(ep, resp);
		if (!ep->lib_depth)
			schedule_done(ep);
		break;
	}
	return 0;
}

int ruk_rpc_send(ruk_rpc_msg *req, ruk_rpc_msg *resp)
{
	int r = ruk_rpc_respond(req, resp);
	release(req);
	return r;
}

} // extern "C"
