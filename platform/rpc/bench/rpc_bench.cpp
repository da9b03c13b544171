// RPC side by side, A always ours, timed in a coroutine of the client's loop
// with the server on a process of its own:
//  - a 32-byte call and reply, one in flight, against a blocking send/recv
//    ping-pong of the same frames between two threads over loopback TCP;
//  - 32 KiB write calls, 16 in flight, against the same bytes sent over a
//    blocking loopback pair and acknowledged every 16 frames;
//  - ruk_stats_addv on an unlabelled counter against a relaxed atomic add.
// A much higher ratio points at a copy, an allocation or a system call on
// the path. Runs inside the test runner's network namespace.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "bench_sock.h"
#include "ruk/rpc.h"
#include "ruk/stats.h"

namespace {

constexpr u32 small = 32;
constexpr u32 bulk = 32 << 10;
constexpr u32 window = 16;
constexpr u32 type_read = 0x1000, type_write = 0x1002;

ruk_process g_client;

// -------------------------------------------------------------- server

int server_input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	ruk_rpc_msg *resp = ruk_alloc_response(req, small);
	if (!resp)
		ruk_fatal("allocation failed");
	ruk_rpc_respond(req, resp);
	ruk_free_msg(&req->msg);
	return 0;
}

struct server {
	ruk_process p{};
	ruk_rpc_engine e{};
	ruk_rpc_ep *ep = nullptr;
	ruk_netaddr addr{};

	server(const rpc_param &prm, const rpc_ops *ops)
	{
		if (ruk_process_init(&p) || ruk_rpc_engine_init(&p, &e, 0))
			ruk_fatal("can't init the server");
		ep = ruk_rpc_create(&e, &prm, ops);
		ruk_netaddr any{};
		any.type = RUK_NETADDR_TCP;
		any.addr[0] = 127;
		any.addr[3] = 1;
		if (!ep || ruk_rpc_listen_ext(ep, &any) || ruk_rpc_listen_addr(ep, &addr) ||
		    ruk_process_start(&p, "server"))
			ruk_fatal("can't start the server");
		addr.addr[0] = 127;
		addr.addr[3] = 1;
	}
	~server()
	{
		ruk_process_terminate(&p);
		ruk_process_wait(&p);
		ruk_rpc_close(ep);
		ruk_rpc_engine_fini(&e);
		ruk_process_fini(&p);
	}
};

// -------------------------------------------------------------- client

struct waiter {
	ruk_co *co = nullptr;
	u32 in_flight = 0;
	bool waiting = false;
};
waiter g_wait;

void reply_done(ruk_rpc_msg *reply)
{
	if ((reply->status & RUK_RPC_STATUS_CODE) != 0)
		ruk_fatal("call failed: %u", reply->status & RUK_RPC_STATUS_CODE);
	g_wait.in_flight--;
	ruk_free_msg(&reply->msg);
	if (g_wait.waiting)
		ruk_co_wakeup(g_wait.co);
}

// Parks until fewer than `limit` calls are in flight.
void wait_below(u32 limit)
{
	while (g_wait.in_flight >= limit) {
		g_wait.waiting = true;
		ruk_co_wait();
		g_wait.waiting = false;
	}
}

// As the benchmark program builds them: the data aligned at 32 and not
// zeroed, the header filled by hand.
void call(ruk_rpc_ep *ep, u32 type, u32 size)
{
	ruk_rpc_msg *m = ruk_rpc_alloc_aligned_msg(size, 32);
	if (!m)
		ruk_fatal("allocation failed");
	auto *h = static_cast<rpc_msg_header *>(ruk_rpc_msg_data(m));
	memset(h, 0, sizeof(*h));
	h->length = size;
	h->type = type;
	m->done = reply_done;
	g_wait.in_flight++;
	if (ruk_rpc_call(ep, m))
		ruk_fatal("ruk_rpc_call");
}

using ruk::bench::recv_all;
using ruk::bench::send_all;
using ruk::bench::tcp_pair;

// ---------------------------------------------------------------- pairs

void bench_round_trip(ruk_rpc_ep *ep)
{
	auto [tc, ts] = tcp_pair();
	std::thread echo([fd = ts] {
		char buf[small];
		while (recv_all(fd, buf, small))
			send_all(fd, buf, small);
		close(fd);
	});
	char req[small] = {}, resp[small];
	ruk::bench::compare("rpc 32-byte call and reply, one in flight, vs blocking ping-pong", 20000,
			    [&] {
				    call(ep, type_read, small);
				    wait_below(1);
			    },
			    [&] {
				    send_all(tc, req, small);
				    if (!recv_all(tc, resp, small))
					    ruk_fatal("ping-pong");
			    });
	shutdown(tc, SHUT_WR);
	echo.join();
	close(tc);
}

void bench_writes(ruk_rpc_ep *ep)
{
	auto [tc, ts] = tcp_pair();
	std::thread sink([fd = ts] {
		std::vector<char> buf(bulk);
		char ack = 'a';
		for (u64 n = 1; recv_all(fd, buf.data(), bulk); n++)
			if (n % window == 0)
				send_all(fd, &ack, 1);
		close(fd);
	});
	std::vector<char> frame(bulk, 'w');
	u64 frames_sent = 0;
	ruk::bench::compare("rpc 32 KiB write calls, 16 in flight, vs blocking sends acked every 16",
			    4000,
			    [&] {
				    wait_below(window);
				    call(ep, type_write, bulk);
			    },
			    [&] {
				    // Frames are counted across rounds, as the sink counts
				    // them, so that every ack it sends is read.
				    send_all(tc, frame.data(), bulk);
				    char ack;
				    if (++frames_sent % window == 0 && !recv_all(tc, &ack, 1))
					    ruk_fatal("ack");
			    });
	wait_below(1);
	// Half-close and let the sink finish before closing: a close with
	// unread bytes resets the connection under the sink's last send.
	shutdown(tc, SHUT_WR);
	sink.join();
	close(tc);
}

void bench_stats()
{
	ruk_stats *s = ruk_prometheus_alloc();
	ruk_stats_counter *c = ruk_stats_new_counter_v(s, "bench_total", "Adds.", 0);
	std::atomic<u64> plain{0};
	ruk::bench::compare("stats add, unlabelled, vs relaxed atomic add", 1000000,
			    [&] { ruk_stats_addv(c, 0, 1.0); },
			    [&] { plain.fetch_add(1, std::memory_order_relaxed); });
	ruk_prometheus_free(s);
}

void body()
{
	static const rpc_ops sops = [] {
		rpc_ops o{};
		o.input = server_input;
		return o;
	}();
	const rpc_param prm = {24, 1 << 20, 3000, 1000, 30000, 3, 0};
	server srv(prm, &sops);
	ruk_rpc_engine ce;
	if (ruk_rpc_engine_init(&g_client, &ce, 0))
		ruk_fatal("engine");
	ruk_rpc_ep *ep = ruk_rpc_create(&ce, &prm, nullptr);
	if (!ep || ruk_rpc_set_address(ep, &srv.addr))
		ruk_fatal("client endpoint");
	g_wait.co = ruk_co_current();
	call(ep, type_read, small); // connects
	wait_below(1);
	bench_round_trip(ep);
	bench_writes(ep);
	bench_stats();
	ruk_rpc_close(ep);
	ruk_rpc_engine_fini(&ce);
}

} // namespace

int main(int argc, char **argv)
{
	return ruk::bench::main_in_coroutine(argc, argv, &g_client, body);
}
