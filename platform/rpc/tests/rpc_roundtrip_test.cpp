// Round trips: every byte of requests and replies of many sizes arrives over
// TCP and UNIX-domain sockets, sixteen calls in flight are matched to replies
// that come back out of order, hook_response precedes each done and done
// never runs inside ruk_rpc_call; get_hdr receives a zero-padded look-ahead
// and fills its own messages. No input stays accounted, no message leaks.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_testlib.h"
#include "ruk/errors.h"

using namespace rpctest;

namespace {

// 2 MiB + 8 = 2097160 bytes, the largest size and also the frame limit passed to params.
constexpr s32 slot1 = (2 << 20) + 8;
// Covers a header-only frame, sizes that are not powers of two, one just over a page and two large
// ones.
constexpr u32 sizes[] = {24, 28, 32, 4096 + 32, 1 << 20, slot1};
constexpr u32 in_flight = 16;
// Type type_base + k selects sizes[k] as the reply size.
constexpr u32 type_base = 0x700;
constexpr uintptr_t hook_mark = 0x600d;

// The server answers type type_base + k with a reply of sizes[k], filled
// from the request's sequence. It holds even sequences back until a whole
// batch has arrived, so replies come back out of order.
struct server_state {
	std::atomic<int> requests{0};
	std::atomic<int> bad{0};
	std::vector<ruk_rpc_msg *> held;
};

// A sequence where seq % 4 == 1 goes through ruk_rpc_send, which takes the request; others use
// ruk_rpc_respond and then free the request here. Seq 5 takes the first path, seq 3 the second, so
// both ownership paths run.
void answer(ruk_rpc_msg *req)
{
	u32 seq = seq_of(req);
	ruk_rpc_msg *resp = ruk_alloc_response(req, sizes[type_of(req) - type_base]);
	fill(resp, 24, (u8)seq);
	if (seq % 4 == 1) {
		EXPECT_EQ(ruk_rpc_send(req, resp), 0); // takes the request
		return;
	}
	EXPECT_EQ(ruk_rpc_respond(req, resp), 0);
	ruk_free_msg(&req->msg);
}

int server_input(ruk_rpc_ep *ep, ruk_rpc_msg *req)
{
	auto *st = reinterpret_cast<server_state *>(ep->user[0]);
	// The request's fill byte must equal its type index; batch fills it that way.
	u32 k = type_of(req) - type_base;
	if (k >= std::size(sizes) || !check_fill(req, 24, (u8)k))
		st->bad++;
	int n = ++st->requests;
	// Odd sequences are answered at once and even ones held. Each 16th request answers the held
	// ones in reverse, so in the batch of seqs 1..16 the replies for 16, 14, ..., 2 come last.
	// This needs the test to wait for each batch before starting the next.
	if (seq_of(req) % 2 == 0)
		st->held.push_back(req);
	else
		answer(req);
	if (n % in_flight == 0) {
		std::reverse(st->held.begin(), st->held.end());
		for (ruk_rpc_msg *m : st->held)
			answer(m);
		st->held.clear();
	}
	return 0;
}

struct client_state {
	std::mutex lock;
	std::vector<u32> seqs;
	int done = 0, bad = 0;
	// in_call is set under the lock around ruk_rpc_call, and done_in_call counts completions that
	// saw it set.
	bool in_call = false;
	int done_in_call = 0, without_hook = 0;
};

int client_hook(ruk_rpc_ep *, ruk_rpc_msg *reply)
{
	// Marks the reply; a done that finds no mark ran before hook_response.
	reply->user[3] = hook_mark;
	return 0;
}

void client_done(ruk_rpc_msg *reply)
{
	auto *st = reinterpret_cast<client_state *>(reply->user[0]);
	u32 k = (u32)reply->user[1];
	std::lock_guard<std::mutex> g(st->lock);
	st->done_in_call += st->in_call;
	st->without_hook += reply->user[3] != hook_mark;
	// The reply must echo the type, have sizes[k] bytes, be filled with the low byte of its
	// sequence and still carry user[2] from the request.
	bool ok = code_of(reply) == 0 && type_of(reply) == type_base + k &&
		  reply->msg.size == sizes[k] && check_fill(reply, 24, (u8)seq_of(reply)) &&
		  reply->user[2] == 0xfeed;
	st->bad += !ok;
	st->seqs.push_back(seq_of(reply));
	st->done++;
	ruk_free_msg(&reply->msg);
}

// Sixteen calls of request size k (reply size k + 1), made on the loop.
void batch(node &client, ruk_rpc_ep *c, client_state &st, u32 k)
{
	client.on_loop([&] {
		for (u32 i = 0; i < in_flight; i++) {
			// A request of size sizes[k] with type index (k + 1) % 6, so its reply has the next
			// size; for k = 5 a 2097160-byte request gets a 24-byte reply.
			ruk_rpc_msg *m = request(type_base + (k + 1) % std::size(sizes), sizes[k],
						 (u8)((k + 1) % std::size(sizes)));
			m->done = client_done;
			m->user[0] = reinterpret_cast<uintptr_t>(&st);
			m->user[1] = (k + 1) % std::size(sizes);
			m->user[2] = 0xfeed;
			std::lock_guard<std::mutex> g(st.lock);
			st.in_call = true;
			EXPECT_EQ(ruk_rpc_call(c, m), 0);
			st.in_call = false;
		}
	});
}

} // namespace

TEST(RpcRoundTrip, TcpAndUnix)
{
	static const rpc_ops sops = ops_with([](rpc_ops &o) { o.input = server_input; });
	static const rpc_ops cops = ops_with([](rpc_ops &o) { o.hook_response = client_hook; });
	rpc_param prm = params(5000, 100, 20000, 3, slot1);
	for (bool unix_socket : {false, true}) {
		SCOPED_TRACE(unix_socket ? "UNIX-domain" : "TCP");
		server_state sst;
		client_state cst;
		node server(2), client(1);
		ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &sops);
		ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &cops);
		s->user[0] = reinterpret_cast<uintptr_t>(&sst);
		std::string path = scratch_path("rpc.sock");
		if (unix_socket) {
			ASSERT_EQ(ruk_rpc_listen_local(s, path.c_str()), 0);
			ASSERT_EQ(ruk_rpc_set_local(c, path.c_str(), 0), 0);
		} else {
			ruk_netaddr any = loopback(0);
			ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
			ruk_netaddr a = bound(s);
			ASSERT_EQ(ruk_rpc_set_address(c, &a), 0);
		}
		// Batches run one at a time so the server's every-16th release lines up with a batch.
		for (u32 k = 0; k < std::size(sizes); k++) {
			batch(client, c, cst, k);
			ASSERT_TRUE(wait_for([&] {
				std::lock_guard<std::mutex> g(cst.lock);
				return cst.done == (int)((k + 1) * in_flight);
			})) << "size " << sizes[k];
		}
		// 6 sizes times 16 calls give 96 calls, whose sequence words must be exactly 1..96.
		u32 total = in_flight * (u32)std::size(sizes);
		std::vector<u32> want(total);
		for (u32 i = 0; i < total; i++)
			want[i] = i + 1;
		std::sort(cst.seqs.begin(), cst.seqs.end());
		EXPECT_EQ(cst.seqs, want) << "sequence words do not count the calls";
		EXPECT_EQ(cst.bad, 0) << "a reply arrived wrong";
		EXPECT_EQ(sst.bad.load(), 0) << "a request arrived wrong";
		EXPECT_EQ(cst.done_in_call, 0) << "done ran inside ruk_rpc_call";
		EXPECT_EQ(cst.without_hook, 0) << "done before hook_response";
		EXPECT_EQ(client.engine()->msg_count, total);
		EXPECT_EQ(server.engine()->msg_count, total);
		// All 96 calls share one connection.
		EXPECT_EQ(stats(client.engine()).connections, 1u);
		EXPECT_EQ(ruk_rpc_input_held(s), 0u);
		EXPECT_EQ(ruk_rpc_input_held(c), 0u);
		ruk_rpc_close(c);
		ruk_rpc_close(s);
	}
	// The nodes have ended and finished their engines.
	EXPECT_EQ(live_rpc_blocks(), 0) << "messages, connections or endpoints left behind";
}

namespace {

// get_hdr supplies 64-byte-aligned messages for two types; their destructor
// deaccounts and frees, and counts its runs.
constexpr u32 own_a = 0x1001, own_b = 0x1002;

struct hdr_state {
	std::mutex lock;
	std::vector<std::vector<u8>> looks;
	std::atomic<int> destructed{0}, served{0}, misaligned{0}, bad{0};
	bool wrong_size = false;
};

hdr_state *g_hdr;

void own_destructor(ruk_msg *m)
{
	// The message is deaccounted before its memory is freed; destructed counts each run.
	ruk_rpc_deaccount_msg(m);
	g_hdr->destructed++;
	ruk_mr_free(m);
}

ruk_rpc_msg *own_get_hdr(ruk_rpc_ep *, const u8 hdr[RUK_RPC_LOOKAHEAD])
{
	std::lock_guard<std::mutex> g(g_hdr->lock);
	g_hdr->looks.emplace_back(hdr, hdr + RUK_RPC_LOOKAHEAD);
	u32 len = ruk_load_le32(hdr), type = ruk_load_le32(hdr + 4);
	if (type != own_a && type != own_b)
		return nullptr;
	ruk_rpc_msg *m = ruk_rpc_alloc_aligned_msg(len, 64);
	memcpy(ruk_rpc_msg_data(m), hdr, std::min<u32>(len, RUK_RPC_LOOKAHEAD));
	m->msg.complete = rpc_work_input;
	m->msg.destructor = own_destructor;
	// With wrong_size the message expects one byte more than the frame carries, for example 41 for
	// a 40-byte frame.
	m->expected_size = g_hdr->wrong_size ? len + 1 : len;
	return m;
}

int own_input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	u32 type = type_of(req);
	// Alignment is checked only for messages that own_get_hdr made.
	if ((type == own_a || type == own_b) &&
	    reinterpret_cast<uintptr_t>(ruk_rpc_msg_data(req)) % 64)
		g_hdr->misaligned++;
	// The fill byte is the low byte of the size: 0x70 for 70000.
	if (!check_fill(req, 24, (u8)req->msg.size))
		g_hdr->bad++;
	g_hdr->served++;
	ruk_rpc_msg *resp = ruk_alloc_response(req, 24);
	ruk_rpc_respond(req, resp);
	ruk_free_msg(&req->msg);
	return 0;
}

struct call_log {
	std::mutex lock;
	std::vector<u32> codes;
	std::atomic<int> eof_kind{0};
};

void log_code(ruk_rpc_msg *reply)
{
	auto *l = reinterpret_cast<call_log *>(reply->user[0]);
	std::lock_guard<std::mutex> g(l->lock);
	l->codes.push_back(code_of(reply));
	ruk_free_msg(&reply->msg);
}

void log_eof(ruk_rpc_ep *ep, int kind)
{
	reinterpret_cast<call_log *>(ep->user[0])->eof_kind = kind;
}

} // namespace

TEST(RpcRoundTrip, GetHdr)
{
	static const rpc_ops sops = ops_with([](rpc_ops &o) {
		o.input = own_input;
		o.get_hdr = own_get_hdr;
	});
	static const rpc_ops cops = ops_with([](rpc_ops &o) { o.eof = log_eof; });
	hdr_state hs;
	g_hdr = &hs;
	node server(2), client(1);
	rpc_param prm = params(5000, 100, 20000, 3, 1 << 20);
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &sops);
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &cops);
	ruk_netaddr any = loopback(0);
	ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
	ruk_netaddr a = bound(s);
	ASSERT_EQ(ruk_rpc_set_address(c, &a), 0);
	call_log log;
	c->user[0] = reinterpret_cast<uintptr_t>(&log);
	struct frame {
		u32 type, size;
	};
	const frame frames[] = {{own_a, 24},  {own_a, 28},    {own_b, 32},
				{own_b, 100}, {own_a, 70000}, {0x3000, 28}};
	std::vector<std::vector<u8>> sent;
	client.on_loop([&] {
		for (const frame &f : frames) {
			ruk_rpc_msg *m = request(f.type, f.size, (u8)f.size);
			m->done = log_code;
			m->user[0] = reinterpret_cast<uintptr_t>(&log);
			EXPECT_EQ(ruk_rpc_call(c, m), 0);
			auto *d = static_cast<u8 *>(ruk_rpc_msg_data(m));
			// Keeps at most the first 32 bytes sent; the comparison pads them with zeros to
			// RUK_RPC_LOOKAHEAD.
			sent.emplace_back(d, d + std::min<u32>(f.size, 32));
		}
	});
	ASSERT_TRUE(wait_for([&] {
		std::lock_guard<std::mutex> g(log.lock);
		return log.codes.size() == std::size(frames);
	}));
	EXPECT_EQ(log.codes, std::vector<u32>(std::size(frames), 0));
	EXPECT_EQ(hs.served.load(), (int)std::size(frames));
	EXPECT_EQ(hs.bad.load(), 0) << "a body arrived wrong";
	EXPECT_EQ(hs.misaligned.load(), 0);
	ASSERT_EQ(hs.looks.size(), std::size(frames));
	for (size_t i = 0; i < std::size(frames); i++) {
		SCOPED_TRACE(frames[i].size);
		std::vector<u8> want = sent[i];
		want.resize(RUK_RPC_LOOKAHEAD, 0); // zero-padded past a short frame
		EXPECT_EQ(hs.looks[i], want);
	}
	// Five of the six frames use own types; the 0x3000 frame uses a library message.
	EXPECT_EQ(hs.destructed.load(), 5) << "each own message is destroyed once";

	// A message whose expected size is not the frame's drops the connection.
	hs.wrong_size = true;
	client.on_loop([&] {
		ruk_rpc_msg *m = request(own_a, 40, 40);
		m->done = log_code;
		m->user[0] = reinterpret_cast<uintptr_t>(&log);
		EXPECT_EQ(ruk_rpc_call(c, m), 0);
	});
	ASSERT_TRUE(wait_for([&] { return log.eof_kind.load() != 0; }));
	// The server drops the connection, so the client sees connection loss, the pending call ends
	// with RUK_ERR_CONNRESET and the sixth own message still goes through its destructor.
	EXPECT_EQ(log.eof_kind.load(), RUK_RPC_ERR_CONNECTION_LOST);
	EXPECT_EQ(log.codes.back(), (u32)RUK_ERR_CONNRESET);
	EXPECT_EQ(hs.destructed.load(), 6);
	EXPECT_EQ(ruk_rpc_input_held(s), 0u);
	ruk_rpc_close(c);
	ruk_rpc_close(s);
}
