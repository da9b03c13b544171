// Neighbour-set traffic side by side, with the sender's sets on one runtime
// process and the receivers on another, over loopback TCP:
//  - 1 KiB owner messages from A to one established peer through
//    neigh_set_sendall, against the same messages over a bare framed-socket
//    pair with 24-byte headers (the floor; expect a ratio of 0.8 or better in
//    messages per second, i.e. at most about 1.25 here in ns/op);
//  - neigh_set_sendall to four established peers, against four sends of
//    separately allocated copies on the same sockets: what clones save.
// Runs inside the test runner's network namespace.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "neigh.h"
#include "paxos_msg.h"
#include "ruk/log.h"
#include "ruk/process.h"
#include "ruk_bench.h"

namespace {

constexpr u32 msg_size = 1024;
constexpr u32 owner_type = 100;
constexpr int peers = 4;

ruk_process g_send, g_recv;
std::atomic<u64> g_received{0};

// Runs fn on loop 0 of p and returns when it has run.
void run_on(ruk_process *p, const std::function<void()> &fn)
{
	struct ctx {
		const std::function<void()> *fn;
		std::atomic<bool> done{false};
	} c{&fn};
	// A one-shot call: the loop touches a job after its function returns,
	// so a job on this stack could be reused while the loop still uses it.
	ruk_call_in_job(p, [](void *a) {
		auto *c = static_cast<ctx *>(a);
		(*c->fn)();
		c->done = true;
	}, &c);
	while (!c.done)
		std::this_thread::yield();
}

void wait_received(u64 target)
{
	while (g_received.load(std::memory_order_acquire) < target)
		std::this_thread::yield();
}

ruk_netaddr loopback(int host, u16 port)
{
	ruk_netaddr a{};
	std::string s = "127.0.0." + std::to_string(host) + ":" + std::to_string(port);
	if (ruk_parse_netaddr(s.c_str(), &a))
		ruk_fatal("bad address %s", s.c_str());
	return a;
}

void count_msg(neigh *, ruk_msg *m)
{
	g_received.fetch_add(1, std::memory_order_release);
	ruk_free_msg(m);
}

void keep_orphan(neigh *) {}

const u8 cluster[16] = {7};

// A set on p, listening on 127.0.0.host:2510, with the given peers.
void make_set(ruk_process *p, neigh_set *ns, u32 id, int host, std::initializer_list<u32> to)
{
	run_on(p, [&] {
		neigh_set_init(ns, p);
		ns->get_msg = count_msg;
		ns->orphan_connected = keep_orphan;
		neigh_set_cluster_id(ns, cluster);
		ruk_netaddr a = loopback(host, 2510);
		if (neigh_set_local(ns, id, &a, 1, 20))
			ruk_fatal("can't listen on 127.0.0.%d", host);
		for (u32 peer : to) {
			ruk_netaddr b = loopback((int)peer, 2510);
			neigh_set_add(ns, peer, &b);
		}
	});
}

bool established(neigh_set *ns, int want)
{
	int n, up;
	u32 lo, hi;
	bool ok = false;
	run_on(ns->process, [&] {
		neigh_set_info(ns, &n, &up, &lo, &hi);
		ok = up == want;
	});
	return ok;
}

ruk_msg *owner_msg()
{
	ruk_msg *m = paxos_alloc_msg_w_hdr(owner_type, msg_size);
	if (!m)
		ruk_fatal("allocation failed");
	return m;
}

// ---- the bare framed-socket pair ----

void bare_done(ruk_msg *m)
{
	g_received.fetch_add(1, std::memory_order_release);
	ruk_free_msg(m);
}

ruk_msg *bare_get_msg(ruk_sockio *, const void *hdr)
{
	ruk_msg *m = ruk_alloc_input_msg(msg_get_u32(hdr, 0));
	if (!m)
		return nullptr;
	memcpy(ruk_msg_data(m), hdr, NEIGH_HDR_SIZE);
	m->rx_off = NEIGH_HDR_SIZE;
	m->complete = bare_done;
	return m;
}

void bare_closed(ruk_sockio *, int) {}

// A loopback TCP pair: {client, server} descriptors.
std::pair<int, int> tcp_pair()
{
	int l = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof(sa);
	if (bind(l, (sockaddr *)&sa, sizeof(sa)) || listen(l, 1) ||
	    getsockname(l, (sockaddr *)&sa, &len))
		ruk_fatal("can't listen");
	int c = socket(AF_INET, SOCK_STREAM, 0);
	if (connect(c, (sockaddr *)&sa, sizeof(sa)))
		ruk_fatal("can't connect");
	int s = accept(l, nullptr, nullptr);
	close(l);
	return {c, s};
}

ruk_sockio *bare_sock(ruk_process *p, int fd)
{
	ruk_sockio *s = nullptr;
	run_on(p, [&] {
		s = ruk_sockio_fdinit(p, fd, NEIGH_HDR_SIZE, NEIGH_HDR_SIZE);
		if (!s)
			ruk_fatal("ruk_sockio_fdinit");
		s->get_msg = bare_get_msg;
		s->closed = bare_closed;
		ruk_sock_high_prio(s);
		ruk_sockio_start(s);
	});
	return s;
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	__ruk_log_level = 1;
	// Each round allocates and frees tens of MiB on the sending loop's
	// thread. glibc trims a thread arena's heap on those frees and then grows
	// it back a page at a time inside malloc, which costs one side of a pair
	// up to 30 times more than the other depending on how the heaps happen to
	// lie. A large top pad keeps the heap grown, so the pairs time the
	// messaging and not the allocator.
	mallopt(M_TOP_PAD, 64 << 20);
	if (ruk_process_init(&g_send) || ruk_process_init(&g_recv) ||
	    ruk_process_start(&g_send, "eventloop") || ruk_process_start(&g_recv, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	const u64 n = ruk::bench::config().quick ? 2000 : 20000;

	// One established peer: A -> B.
	neigh_set a, b;
	make_set(&g_recv, &b, 2, 2, {});
	make_set(&g_send, &a, 1, 1, {2});
	while (!established(&a, 1))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	auto [cfd, sfd] = tcp_pair();
	ruk_sockio *tx = bare_sock(&g_send, cfd);
	bare_sock(&g_recv, sfd);
	ruk::bench::compare_rounds(
		"1 KiB messages to one peer: neigh_set_sendall vs a bare framed socket", n,
		[&](u64 ops) {
			u64 target = g_received.load() + ops;
			run_on(&g_send, [&] {
				for (u64 i = 0; i < ops; i++)
					neigh_set_sendall(&a, owner_msg());
			});
			wait_received(target);
		},
		[&](u64 ops) {
			u64 target = g_received.load() + ops;
			run_on(&g_send, [&] {
				for (u64 i = 0; i < ops; i++)
					ruk_sockio_send(tx, owner_msg());
			});
			wait_received(target);
		});
	run_on(&g_send, [&] { ruk_sock_abort(tx); });

	// Four established peers: clones against copies.
	neigh_set c, r[peers];
	for (int i = 0; i < peers; i++)
		make_set(&g_recv, &r[i], u32(3 + i), 3 + i, {});
	make_set(&g_send, &c, 9, 9, {3, 4, 5, 6});
	while (!established(&c, peers))
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ruk::bench::compare_rounds(
		"1 KiB messages to four peers: neigh_set_sendall clones vs four copies", n,
		[&](u64 ops) {
			u64 target = g_received.load() + ops * peers;
			run_on(&g_send, [&] {
				for (u64 i = 0; i < ops; i++)
					neigh_set_sendall(&c, owner_msg());
			});
			wait_received(target);
		},
		[&](u64 ops) {
			u64 target = g_received.load() + ops * peers;
			run_on(&g_send, [&] {
				for (u64 i = 0; i < ops; i++) {
					ruk_msg *m = owner_msg();
					ruk_list_head *pos;
					ruk_list_for_each(pos, &c.neighs) {
						neigh *nb = ruk_list_entry(pos, neigh, link);
						ruk_msg *copy = paxos_alloc_output_msg(msg_size);
						memcpy(ruk_msg_data(copy), ruk_msg_data(m), msg_size);
						ruk_sockio_send(nb->sock, copy);
					}
					ruk_free_msg(m);
				}
			});
			wait_received(target);
		});

	run_on(&g_send, [&] {
		neigh_set_fini(&a);
		neigh_set_fini(&c);
	});
	run_on(&g_recv, [&] {
		neigh_set_fini(&b);
		for (auto &x : r)
			neigh_set_fini(&x);
	});
	ruk_process_terminate(&g_send);
	ruk_process_terminate(&g_recv);
	ruk_process_wait(&g_send);
	ruk_process_wait(&g_recv);
	return 0;
}
