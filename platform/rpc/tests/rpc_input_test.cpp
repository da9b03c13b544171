// Malformed input from a plain socket: every frame that breaks the rules ends
// its connection and nothing else, a reply nobody waits for is dropped and
// counted, a listener that does not name the expected node is refused, and
// after each case, and after 2000 random frames, the endpoint still serves a
// good client and holds no input.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_testlib.h"
#include "ruk/clock.h"
#include "ruk/errors.h"

using namespace rpctest;

namespace {

// hello_type and accept_type are the two handshake frame types; the rows below also send
// accept_type after a handshake as a type the listener must refuse.
constexpr u32 hello_type = 0xFFFFFF01, accept_type = 0xFFFFFF04;
// Used both as the endpoints' frame limit through params and as the bound in recv_frame, so
// max_frame + 1 is the smallest length that must end a connection.
constexpr s32 max_frame = 4096;

// Serves only type 4 with a bare 24-byte reply; any other type returns 2, which the call of type 5
// later expects to reach the caller as RUK_ERR_NOTSUP.
int echo_type4(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	if (type_of(req) != 4)
		return 2;
	ruk_rpc_send(req, ruk_alloc_response(req, 24));
	return 0;
}

sockaddr_in to_sockaddr(const ruk_netaddr &a)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	// The port is copied without byte-order conversion, so ruk_netaddr keeps it in network order;
	// the first four bytes of addr are the IPv4 address.
	sa.sin_port = a.port;
	memcpy(&sa.sin_addr, a.addr, 4);
	return sa;
}

void set_timeout(int fd)
{
	// Five seconds bounds every blocking recv on the socket; ended_by_peer reads the time-out as a
	// connection that is still open.
	timeval tv{5, 0};
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int raw_connect(const ruk_netaddr &a)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in sa = to_sockaddr(a);
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa))) {
		close(fd);
		return -1;
	}
	set_timeout(fd);
	return fd;
}

// Zero-filled frame with length at 0, type at 4 and status at 20, leaving the id in bytes 8 to 19
// zero. The buffer has `bytes` bytes when that is nonzero, else max(len, 24), so the declared
// length may differ from what is sent: frame(10, hello_type, 0, 24) sends 24 bytes that claim 10,
// and frame(100, 4, 0, 34) sends 34 that claim 100.
std::vector<u8> frame(u32 len, u32 type, u32 status = 0, size_t bytes = 0)
{
	std::vector<u8> f(bytes ? bytes : std::max<u32>(len, 24), 0);
	ruk_store_le32(f.data(), len);
	ruk_store_le32(f.data() + 4, type);
	ruk_store_le32(f.data() + 20, status);
	return f;
}

bool send_bytes(int fd, const std::vector<u8> &b)
{
	return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == (ssize_t)b.size();
}

// Returns an empty vector on a short read, a time-out or a length outside 24..max_frame, so
// callers can tell success by size alone.
std::vector<u8> recv_frame(int fd)
{
	std::vector<u8> f(24);
	if (recv(fd, f.data(), 24, MSG_WAITALL) != 24)
		return {};
	u32 len = ruk_load_le32(f.data());
	if (len < 24 || len > (u32)max_frame)
		return {};
	f.resize(len);
	if (len > 24 && recv(fd, f.data() + 24, len - 24, MSG_WAITALL) != (ssize_t)(len - 24))
		return {};
	return f;
}

// True when the peer ends the connection (within the receive time-out).
bool ended_by_peer(int fd)
{
	char buf[4096];
	// Data the peer still sends is discarded; only end of stream or a reset counts as ending, and
	// any other error, including the time-out, means open.
	for (;;) {
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n == 0 || (n < 0 && errno == ECONNRESET))
			return true;
		if (n < 0)
			return false; // timed out: still open
	}
}

// HELLO of an anonymous dialler, without authentication.
std::vector<u8> hello(u32 len = 80)
{
	// 80 bytes is the handshake size; hello(81) is refused on size alone.
	std::vector<u8> f = frame(len, hello_type);
	ruk_store_le32(f.data() + 24, 1);
	return f;
}

bool handshake(int fd)
{
	if (!send_bytes(fd, hello()))
		return false;
	std::vector<u8> a = recv_frame(fd);
	// 56 bytes is the ACCEPT size that accept_frame also builds.
	return a.size() == 56 && ruk_load_le32(a.data() + 4) == accept_type;
}

struct client_probe {
	std::atomic<int> done{0}, eof{0};
	// ~0u cannot be mistaken for a status of 0; eof keeps the kind last passed to the eof
	// callback.
	std::atomic<u32> code{~0u};
};

void probe_done(ruk_rpc_msg *reply)
{
	// The probe comes from user[0] set by the caller; the reply belongs to this callback, which
	// frees it.
	auto *p = reinterpret_cast<client_probe *>(reply->user[0]);
	p->code = code_of(reply);
	p->done++;
	ruk_free_msg(&reply->msg);
}

void probe_eof(ruk_rpc_ep *ep, int kind)
{
	reinterpret_cast<client_probe *>(ep->user[0])->eof = kind;
}

const rpc_ops probe_ops = ops_with([](rpc_ops &o) { o.eof = probe_eof; });

// One call from a library client on a fresh endpoint; its status.
u32 good_call(node &client, const ruk_netaddr &to, u32 type = 4)
{
	// A fresh endpoint for every call, so a connection broken by an earlier case cannot decide the
	// result; the status returned is whatever probe_done recorded.
	const rpc_param prm = params(2000, 50, 5000, 3, max_frame);
	client_probe p;
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &probe_ops);
	c->user[0] = reinterpret_cast<uintptr_t>(&p);
	EXPECT_EQ(ruk_rpc_set_address(c, &to), 0);
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(type, 24);
	m->done = probe_done;
	m->user[0] = reinterpret_cast<uintptr_t>(&p);
	EXPECT_EQ(ruk_rpc_call(c, m), 0);
	EXPECT_TRUE(wait_for([&] { return p.done == 1; }));
	client.on_loop([&] { ruk_rpc_close(c); });
	return p.code;
}

} // namespace

TEST(RpcInput, MalformedFrames)
{
	static const rpc_ops sops = ops_with([](rpc_ops &o) { o.input = echo_type4; });
	node server(2), client(1);
	const rpc_param prm = params(2000, 50, 5000, 3, max_frame);
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &sops);
	ruk_netaddr any = loopback(0);
	// Port 0 lets the system pick a free port; bound reads back the one chosen.
	ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
	ruk_netaddr to = bound(s);

	struct row {
		const char *name;
		bool handshake;
		std::vector<u8> bytes;
		bool ends; // the listener ends the connection
	};
	// Claims 100 bytes but sends 34 and then closes, so only the later good call is checked, not
	// an ending by the listener.
	std::vector<u8> truncated = frame(100, 4, 0, 34);
	const row rows[] = {
		{"length below 24", false, frame(10, hello_type, 0, 24), true},
		{"length above the largest frame", false, frame(max_frame + 1, hello_type), true},
		{"handshake frame of the wrong size", false, hello(81), true},
		{"request before the handshake", false, frame(24, 4), true},
		{"length below 24 after the handshake", true, frame(23, 4, 0, 24), true},
		{"reserved type after the handshake", true, frame(24, accept_type), true},
		{"reply-marked frame to a listener", true, frame(24, 4, RUK_RPC_STATUS_REPLY), true},
		{"truncated frame, then close", true, truncated, false},
	};
	// Each row uses its own raw connection, and after each the endpoint must still answer a
	// library client.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		int fd = raw_connect(to);
		ASSERT_GE(fd, 0);
		if (r.handshake) {
			ASSERT_TRUE(handshake(fd));
		}
		ASSERT_TRUE(send_bytes(fd, r.bytes));
		if (r.ends) {
			EXPECT_TRUE(ended_by_peer(fd));
		}
		close(fd);
		EXPECT_EQ(good_call(client, to), 0u) << "the endpoint stopped serving";
	}
	// echo_type4 returns 2 for type 5.
	EXPECT_EQ(good_call(client, to, 5), (u32)RUK_ERR_NOTSUP) << "a request input did not handle";
	// Held input can fall to zero after the calls complete, hence the wait.
	EXPECT_TRUE(wait_for([&] { return ruk_rpc_input_held(s) == 0; }));

	// Random frames, some after a handshake, from a seed that is printed.
	unsigned seed = getenv("RUK_RPC_SEED") ? (unsigned)atoi(getenv("RUK_RPC_SEED"))
					       : (unsigned)get_abs_time_us();
	// The seed is printed so that a failing run can be repeated by setting RUK_RPC_SEED.
	printf("random frames: RUK_RPC_SEED=%u\n", seed);
	std::mt19937 rng(seed);
	int sent = 0;
	// 2000 frames are spread over connections of up to 16 frames; rng() % 4 is nonzero three times
	// in four, so most connections handshake first, and a failed handshake retries without
	// counting a frame.
	while (sent < 2000) {
		int fd = raw_connect(to);
		ASSERT_GE(fd, 0);
		if (rng() % 4 && !handshake(fd)) {
			close(fd);
			continue;
		}
		for (int i = 0; i < 16 && sent < 2000; i++, sent++) {
			u32 len;
			// One case in eight is below 24, one just above max_frame, one any 32-bit value, and
			// the other five are valid lengths from 24 to 87.
			switch (rng() % 8) {
			case 0:
				len = rng() % 24;
				break;
			case 1:
				len = (u32)max_frame + 1 + rng() % 100;
				break;
			case 2:
				len = rng();
				break;
			default:
				len = 24 + rng() % 64;
			}
			static const u32 types[] = {4, 5, hello_type, accept_type, 0xFFFFFF05, 0xFFFFFFFF};
			// Two types in three come from the list of known and reserved types, the rest are
			// random.
			u32 type = rng() % 3 ? types[rng() % std::size(types)] : (u32)rng();
			u32 status = rng() % 3 ? 0 : (u32)rng();
			// A length from 24 to 88 is sent as exactly that many bytes; any other gets 24 to 87
			// bytes, so its declared length cannot match.
			size_t bytes = len >= 24 && len <= 88 ? len : 24 + rng() % 64;
			std::vector<u8> f = frame(len, type, status, bytes);
			for (size_t k = 24; k < f.size(); k++)
				f[k] = (u8)rng();
			// One frame in five also gets random id bytes (8 to 19).
			if (rng() % 5 == 0)
				for (size_t k = 8; k < 20; k++)
					f[k] = (u8)rng();
			// Sending fails once the listener has closed the connection, which ends this
			// connection's frames early.
			if (!send_bytes(fd, f))
				break;
			char sink[4096];
			// Replies are drained without blocking so the socket buffers never fill.
			while (recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
			}
		}
		close(fd);
	}
	EXPECT_EQ(good_call(client, to), 0u) << "the endpoint stopped serving";
	EXPECT_TRUE(wait_for([&] { return ruk_rpc_input_held(s) == 0; })) << "input left accounted";
	ruk_rpc_close(s);
}

namespace {

// A plain listener that accepts one connection at a time.
struct raw_listener {
	int fd = -1;
	ruk_netaddr addr{};
	raw_listener()
	{
		// Binds loopback port 0 and reads the chosen port with getsockname; any failure aborts,
		// since no case can run without the listener.
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(sa);
		if (bind(fd, reinterpret_cast<sockaddr *>(&sa), len) || listen(fd, 4) ||
		    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len))
			abort();
		// getsockname returns the port in network order, and ntohs turns it into the host-order
		// value loopback takes.
		addr = loopback(ntohs(sa.sin_port));
	}
	~raw_listener() { close(fd); }
	int accept_one()
	{
		int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
		if (c >= 0)
			set_timeout(c);
		return c;
	}
};

std::vector<u8> accept_frame(u64 node)
{
	// A 56-byte ACCEPT with the words at 24 and 28 set to 1 and the node id at 32; the anonymous
	// row clears the word at 28.
	std::vector<u8> f = frame(56, accept_type);
	ruk_store_le32(f.data() + 24, 1);
	ruk_store_le32(f.data() + 28, 1);
	ruk_store_le64(f.data() + 32, node);
	return f;
}

} // namespace

// The dialling side: a reply nobody waits for is dropped and counted while
// the connection stays; an ACCEPT from another node than the one named, or
// anything but ACCEPT, is refused.
TEST(RpcInput, DiallerChecksItsListener)
{
	node client(1);
	raw_listener l;
	const rpc_param prm = params(2000, 50, 5000, 3, max_frame);
	client_probe p;
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &probe_ops);
	c->user[0] = reinterpret_cast<uintptr_t>(&p);
	// The dialler must insist that its listener is node 2.
	ASSERT_EQ(ruk_rpc_set_peer_id(c, 2, 0), 0);
	ASSERT_EQ(ruk_rpc_set_address(c, &l.addr), 0);
	ASSERT_EQ(ruk_rpc_connect(c), 0);
	int fd = l.accept_one();
	ASSERT_GE(fd, 0);
	std::vector<u8> h = recv_frame(fd);
	ASSERT_EQ(h.size(), 80u);
	// Bit 0 of the word at 28 marks that the HELLO carries the dialler's node id; the named peer
	// is at 40.
	EXPECT_EQ(ruk_load_le32(h.data() + 28) & 1, 1u) << "the dialler did not give its node id";
	EXPECT_EQ(ruk_load_le64(h.data() + 40), 2u) << "the dialler did not name its peer";
	ASSERT_TRUE(send_bytes(fd, accept_frame(2)));
	// Status REPLY with an id word of 999, which matches no call: it must be counted in
	// late_replies and leave the connection up, as connections == 1 checks later.
	std::vector<u8> stray = frame(24, 4, RUK_RPC_STATUS_REPLY);
	ruk_store_le32(stray.data() + 16, 999);
	ASSERT_TRUE(send_bytes(fd, stray));
	ASSERT_TRUE(wait_for([&] { return stats(client.engine()).late_replies == 1; }));
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
	m->done = probe_done;
	m->user[0] = reinterpret_cast<uintptr_t>(&p);
	ASSERT_EQ(ruk_rpc_call(c, m), 0);
	std::vector<u8> req = recv_frame(fd);
	ASSERT_EQ(req.size(), 24u) << "the connection was dropped";
	std::vector<u8> rep = req;
	// The request is echoed back with its own id and the REPLY status, so it completes the pending
	// call.
	ruk_store_le32(rep.data() + 20, RUK_RPC_STATUS_REPLY);
	ASSERT_TRUE(send_bytes(fd, rep));
	ASSERT_TRUE(wait_for([&] { return p.done == 1; }));
	EXPECT_EQ(p.code.load(), 0u);
	EXPECT_EQ(stats(client.engine()).connections, 1u);
	close(fd);
	client.on_loop([&] { ruk_rpc_close(c); });

	std::vector<u8> anonymous = accept_frame(2);
	ruk_store_le32(anonymous.data() + 28, 0);
	struct row {
		const char *name;
		std::vector<u8> answer;
	};
	const row rows[] = {
		{"ACCEPT from another node", accept_frame(3)},
		{"anonymous ACCEPT", anonymous},
		{"a request instead of ACCEPT", frame(24, 4)},
		{"ACCEPT of the wrong size", frame(57, accept_type)},
	};
	// Each row makes a new endpoint and issues the call first, which makes it dial; the listener
	// reads its HELLO, ignores it and answers with the row's frame.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		client_probe q;
		ruk_rpc_ep *d = ruk_rpc_create(client.engine(), &prm, &probe_ops);
		d->user[0] = reinterpret_cast<uintptr_t>(&q);
		ASSERT_EQ(ruk_rpc_set_peer_id(d, 2, 0), 0);
		ASSERT_EQ(ruk_rpc_set_address(d, &l.addr), 0);
		ruk_rpc_msg *x = ruk_rpc_alloc_msg_w_hdr(4, 24);
		x->done = probe_done;
		x->user[0] = reinterpret_cast<uintptr_t>(&q);
		ASSERT_EQ(ruk_rpc_call(d, x), 0);
		int f = l.accept_one();
		ASSERT_GE(f, 0);
		recv_frame(f);
		send_bytes(f, r.answer);
		ASSERT_TRUE(wait_for([&] { return q.done == 1 && q.eof != 0; }));
		// Each bad answer must fail the call with RUK_ERR_ACCESS and report
		// RUK_RPC_ERR_AUTH_REFUSED to eof.
		EXPECT_EQ(q.code.load(), (u32)RUK_ERR_ACCESS);
		EXPECT_EQ(q.eof.load(), RUK_RPC_ERR_AUTH_REFUSED);
		close(f);
		client.on_loop([&] { ruk_rpc_close(d); });
	}
}
