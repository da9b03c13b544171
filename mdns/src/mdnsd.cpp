// The library's context and sockets, and the paths of every message sent
// and received.
//
// Receiving: one recvmsg per call (the registration is level-triggered), the
// arrival interface taken from IP_PKTINFO, then pkt_receive. A query that
// announces more known answers to come (TC) waits 400 to 500 ms on its
// interface's deferred list for its continuations, which are parsed on their
// own first, so a malformed one never takes the waiting query with it.
//
// Sending: every message leaves through the sending socket with the
// interface's index pinned in IP_PKTINFO, and from the interface's own
// address, or its last one when it has just lost it (send_source).
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mdns_int.h"
#include "ruk/ioconn.h"

namespace {

constexpr size_t kUdpIpHeaders = 28;
constexpr u32 kDeferMinMs = 400;
constexpr u32 kDeferMaxMs = 500;
constexpr size_t kPktInfoSpace = CMSG_SPACE(sizeof(in_pktinfo));
static_assert(kPktInfoSpace == 32);

sockaddr_in group_addr()
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(MDNS_PORT);
	a.sin_addr.s_addr = htonl(MDNS_GROUP_ADDR);
	return a;
}

/* ---- Sockets ---- */

void sock_readable(ruk_ioconn *, void *arg)
{
	recv_packet(static_cast<mdns_socket *>(arg));
}

void sock_destroy(void *arg)
{
	auto *s = static_cast<mdns_socket *>(arg);
	close(s->fd);
	ruk_free(s);
}

void log_bound(int fd, const char *func)
{
	if (!ruk_log_enabled(10))
		return;
	sockaddr_storage a{};
	socklen_t len = sizeof(a);
	char host[NI_MAXHOST], port[NI_MAXSERV];
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0)
		return;
	int e = getnameinfo(reinterpret_cast<sockaddr *>(&a), len, host, sizeof(host), port,
			    sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV);
	if (e) {
		ruk_log(4, "mdns|getnameinfo() failed: %s", gai_strerror(e));
		return;
	}
	ruk_log(10, "res|%s: sock bound to %s:%s", func, host, port);
}

int set_int(int fd, int level, int opt, int v)
{
	return setsockopt(fd, level, opt, &v, sizeof(v));
}

// Makes, configures and binds the socket; -1 after logging and closing.
int open_socket(const sockaddr *addr)
{
	sockaddr_storage bind_to{};
	socklen_t len;
	if (addr->sa_family == AF_INET) {
		auto *a = reinterpret_cast<sockaddr_in *>(&bind_to);
		memcpy(a, addr, sizeof(*a));
		a->sin_port = htons(MDNS_PORT);
		len = sizeof(*a);
	} else {
		RUK_ASSERT(addr->sa_family == AF_INET6);
		auto *a = reinterpret_cast<sockaddr_in6 *>(&bind_to);
		memcpy(a, addr, sizeof(*a));
		a->sin6_port = htons(MDNS_PORT);
		len = sizeof(*a);
	}
	// Non-blocking: the loop reads only when the socket is readable, and a
	// full send buffer fails one message rather than stalling the loop.
	int fd = socket(addr->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0) {
		ruk_log(3, "mdns|mdns: socket() failed: %s", strerror(errno));
		return -1;
	}
	auto fail = [fd](const char *what) {
		ruk_log(3, what, strerror(errno));
		close(fd);
		return -1;
	};
	if (set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1))
		ruk_log(4, "mdns|mdns: error setting SO_REUSEPORT: %s", strerror(errno));
	if (set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1))
		return fail("mdns|mdns: error setting SO_REUSEADDR: %s");
	if (set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0))
		return fail("mdns|mdns: error unsetting IP_MULTICAST_ALL: %s");
	// Lets the sending socket bind to a filter address no link owns yet.
	if (set_int(fd, IPPROTO_IP, IP_FREEBIND, 1))
		ruk_log(4, "mdns|mdns: error setting IP_FREEBIND: %s", strerror(errno));
	if (bind(fd, reinterpret_cast<sockaddr *>(&bind_to), len))
		return fail("mdns|mdns: bind() failed: %s");
	if (set_int(fd, IPPROTO_IP, IP_PKTINFO, 1))
		return fail("mdns|mdns: error setting IP_PKTINFO: %s");
	if (set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255)) {
		ruk_log(3, "mdns|mdns: error setting IP_MULTICAST_TTL to %d: %s", 255, strerror(errno));
		close(fd);
		return -1;
	}
	if (set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1))
		return fail("mdns|mdns: error setting IP_MULTICAST_LOOP: %s");
	if (set_int(fd, SOL_SOCKET, SO_RCVBUF, 65535))
		return fail("mdns|mdns: error setting SO_RCVBUF: %s");
	return fd;
}

void mdns_bind_any(mdns *ctx)
{
	sockaddr_in any{};
	any.sin_family = AF_INET;
	mdns_sock(ctx, reinterpret_cast<sockaddr *>(&any), MDNS_SOCK_JOIN | MDNS_SOCK_SEND);
}

void mdns_bind_specific(mdns *ctx)
{
	sockaddr_in group = group_addr();
	if (mdns_sock(ctx, reinterpret_cast<sockaddr *>(&group), MDNS_SOCK_JOIN))
		return;
	sockaddr_in own{};
	own.sin_family = AF_INET;
	own.sin_addr.s_addr = ctx->filter_addr;
	mdns_sock(ctx, reinterpret_cast<sockaddr *>(&own), MDNS_SOCK_SEND);
}

void unregister_sockets(mdns *ctx)
{
	while (ruk_list_head *l = ruk_list_first(&ctx->socks)) {
		auto *s = ruk_list_entry(l, mdns_socket, link);
		ruk_list_del(&s->link);
		ruk_ioconn_unregister(s->conn); // its destroy closes and frees
	}
}

int group_membership(mdns *ctx, int ifindex, int opt)
{
	mdns_socket *s = get_first_matching_ioc(ctx, MDNS_SOCK_JOIN);
	if (!s)
		return -1;
	ip_mreqn m{};
	m.imr_multiaddr.s_addr = htonl(MDNS_GROUP_ADDR);
	m.imr_ifindex = ifindex;
	if (setsockopt(s->fd, IPPROTO_IP, opt, &m, sizeof(m)) == 0)
		return 0;
	ruk_log(3, opt == IP_ADD_MEMBERSHIP
			   ? "mdns|mdns: error joining group 224.0.0.251, interface %d: %s"
			   : "mdns|mdns: error leaving group 224.0.0.251, interface %d: %s",
		ifindex, strerror(errno));
	return -1;
}

/* ---- Sending ---- */

struct emit_to {
	mdns_iface *iface;
	const sockaddr_in *dest;
};

int emit_message(void *arg, const u8 *msg, size_t len)
{
	auto *e = static_cast<emit_to *>(arg);
	return send_packet(e->iface, msg, len, e->dest);
}

// The source address of a message on the interface, for its IP_PKTINFO: 0
// lets the kernel take the link's own address. A link whose last IPv4
// address is gone has none, and the kernel would send the goodbyes of its
// tear-down from 0.0.0.0, which receivers drop as from no address on their
// link. They go from that last address instead, which the socket may send
// from only once it is transparent; where that is refused (no privilege),
// the kernel's choice stands.
u32 send_source(mdns_socket *s, const mdns_iface *iface)
{
	if (!iface->gone_addr || iface->link->addrs.rb_node)
		return 0;
	if (!s->any_source) {
		s->any_source = set_int(s->fd, IPPROTO_IP, IP_TRANSPARENT, 1) ? -1 : 1;
		if (s->any_source < 0)
			ruk_log(4, "mdns|mdns: error setting IP_TRANSPARENT, goodbyes after the last "
				   "address leave from 0.0.0.0: %s",
				strerror(errno));
	}
	return s->any_source > 0 ? iface->gone_addr : 0;
}

/* ---- Receiving ---- */

// The first deferred query of the interface from the same address.
mdns_pkt *find_deferred(mdns_iface *iface, const sockaddr_in *src)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &iface->deferred) {
		auto *p = ruk_list_entry(pos, mdns_pkt, link);
		if (p->src.sin_addr.s_addr == src->sin_addr.s_addr)
			return p;
	}
	return nullptr;
}

void defer(mdns_pkt *pkt)
{
	mdns_iface *iface = pkt->iface;
	ruk_list_add_tail(&pkt->link, &iface->deferred);
	mdns_timer_mod(&pkt->timer, mdns_random_range(iface->ctx, kDeferMinMs, kDeferMaxMs));
}

// A continuation's known answers join the deferred query they continue.
void continuation(mdns_iface *iface, const u8 *msg, size_t len, const sockaddr_in *src,
		  const mdns_hdr &hdr)
{
	mdns_pkt scratch;
	pkt_init(iface, &scratch);
	scratch.src = *src;
	if (pkt_parse_body(&scratch, msg, len)) {
		pkt_cleanup(&scratch);
		return;
	}
	mdns_pkt *pkt = find_deferred(iface, src);
	if (!pkt) {
		char host[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &src->sin_addr, host, sizeof(host));
		ruk_log(4, "mdns|mdns: Got a continuation packet from %s:%d but no match", host,
			ntohs(src->sin_port));
		pkt_cleanup(&scratch);
		return;
	}
	mdns_timer_del(&pkt->timer);
	ruk_list_del(&pkt->link);
	for (rb_node *n = rb_first(&scratch.an.root); n; n = rb_next(n))
		pkt_add_anrr(pkt, &rb_entry(n, rr_node, node)->rr);
	pkt_cleanup(&scratch);
	if (hdr.flags & MDNS_HDR_TC)
		defer(pkt);
	else
		pkt_process(pkt);
}

// The interface's own IP_PKTINFO, or 0 when the message carries none.
int arrival_index(msghdr *msg)
{
	if (msg->msg_flags & MSG_CTRUNC)
		return 0;
	for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
		if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
		    c->cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
			continue;
		in_pktinfo info;
		memcpy(&info, CMSG_DATA(c), sizeof(info));
		return info.ipi_ifindex;
	}
	return 0;
}

} // namespace

/* ---- Context ---- */

int mdns_init(mdns *ctx, ruk_process *process, const struct sockaddr *filter,
	      socklen_t filter_len)
{
	RUK_LOG(10, "res|%s: startup", __func__);
	memset(ctx, 0, sizeof(*ctx));
	ruk_list_init(&ctx->socks);
	ruk_srandomdev(&ctx->rand);
	ctx->process = process;
	ctx->query_interval_ms = 1000;
	if (filter_len) {
		RUK_ASSERT(filter && filter_len >= sizeof(sockaddr_in));
		if (filter->sa_family == AF_INET) {
			ctx->filter_family = AF_INET;
			ctx->filter_addr = reinterpret_cast<const sockaddr_in *>(filter)->sin_addr.s_addr;
		}
	}
	if (ctx->filter_family == AF_INET)
		mdns_bind_specific(ctx);
	else
		mdns_bind_any(ctx);
	if (mdns_netlink_init(ctx)) {
		unregister_sockets(ctx);
		return -1;
	}
	return 0;
}

void mdns_deinit(mdns *ctx)
{
	ruk_netlink_deinit(&ctx->nl);
	unregister_sockets(ctx);
	nameset_dump(&ctx->names);
	nameset_flush(&ctx->names);
	RUK_LOG(10, "res|%s: terminating", __func__);
}

u32 mdns_random_range(mdns *ctx, u32 low, u32 high)
{
	return (u32)ruk_rand_range(&ctx->rand, low, high);
}

/* ---- Sockets ---- */

int mdns_sock(mdns *ctx, const struct sockaddr *addr, u32 kind)
{
	RUK_ASSERT(addr);
	int fd = open_socket(addr);
	if (fd < 0)
		return -1;
	log_bound(fd, __func__);
	auto *s = static_cast<mdns_socket *>(MDNS_ZMALLOC(sizeof(mdns_socket)));
	if (s) {
		s->ctx = ctx;
		s->kind = kind;
		s->fd = fd;
		s->conn = ruk_ioconn_register(ctx->process, fd, RUK_IO_READ, sock_readable, nullptr,
					      sock_destroy, s);
	}
	if (!s || !s->conn) {
		ruk_log(3, "mdns|mdns: memory allocation failed");
		ruk_free(s);
		close(fd);
		return -1;
	}
	ruk_list_add_tail(&s->link, &ctx->socks);
	return 0;
}

mdns_socket *get_first_matching_ioc(mdns *ctx, u32 kind)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &ctx->socks) {
		auto *s = ruk_list_entry(pos, mdns_socket, link);
		if ((s->kind & kind) == kind)
			return s;
	}
	ruk_log(3, "mdns|mdns: failed to find matching ioconn: %u", kind);
	return nullptr;
}

int if_join_group(mdns *ctx, int ifindex)
{
	return group_membership(ctx, ifindex, IP_ADD_MEMBERSHIP);
}

int if_leave_group(mdns *ctx, int ifindex)
{
	return group_membership(ctx, ifindex, IP_DROP_MEMBERSHIP);
}

/* ---- Sending ---- */

int send_packet(mdns_iface *iface, const u8 *data, size_t len, const struct sockaddr_in *dest)
{
	mdns *ctx = iface->ctx;
	tracepacket(1, iface->link->name, dest, data, len);
	if (unlikely(ctx->seam))
		return ctx->seam->send ? ctx->seam->send(ctx->seam->send_arg, iface, data, len, dest) : 0;
	mdns_socket *s = get_first_matching_ioc(ctx, MDNS_SOCK_SEND);
	if (!s)
		return -1;
	sockaddr_in to = dest ? *dest : group_addr();
	iovec iov = {const_cast<u8 *>(data), len};
	alignas(cmsghdr) u8 cbuf[kPktInfoSpace] = {};
	msghdr msg = mdns_msghdr(&to, sizeof(to), &iov, cbuf, sizeof(cbuf));
	cmsghdr *c = CMSG_FIRSTHDR(&msg);
	c->cmsg_level = IPPROTO_IP;
	c->cmsg_type = IP_PKTINFO;
	c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
	in_pktinfo info{};
	info.ipi_ifindex = iface->link->index;
	info.ipi_spec_dst.s_addr = send_source(s, iface);
	memcpy(CMSG_DATA(c), &info, sizeof(info));
	if (sendmsg(s->fd, &msg, 0) < 0) {
		ruk_log(3, "mdns|mdns: send_packet: error sending packet, len %zd: %s", (ssize_t)len,
			strerror(errno));
		return -1;
	}
	return 0;
}

int pkt_sendto(mdns_pkt *pkt, const struct sockaddr_in *dest)
{
	u32 mtu = pkt->iface->link->mtu;
	emit_to e = {pkt->iface, dest};
	return pkt_build(pkt, mtu > kUdpIpHeaders ? mtu - kUdpIpHeaders : 0, emit_message, &e);
}

int pkt_send(mdns_pkt *pkt)
{
	return pkt_sendto(pkt, nullptr);
}

/* ---- Receiving ---- */

void recv_packet(mdns_socket *sock)
{
	u8 buf[MDNS_MSG_MAX];
	alignas(cmsghdr) u8 cbuf[kPktInfoSpace];
	sockaddr_in src{};
	iovec iov = {buf, sizeof(buf)};
	msghdr msg = mdns_msghdr(&src, sizeof(src), &iov, cbuf, sizeof(cbuf));
	ssize_t n = recvmsg(sock->fd, &msg, 0);
	if (n < 0) {
		if (errno != EINTR && errno != EAGAIN)
			ruk_log(3, "mdns|mdns: recv_packet: read error: %s", strerror(errno));
		return;
	}
	if (msg.msg_flags & MSG_TRUNC) {
		ruk_log(3, "mdns|mdns: bad packet size %d", (int)n);
		return;
	}
	int ifindex = arrival_index(&msg);
	if (!ifindex || msg.msg_namelen < sizeof(src) || src.sin_family != AF_INET)
		return;
	mdns *ctx = sock->ctx;
	mdns_iface *iface = mdns_netlink_get_iface(ctx, ifindex);
	if (!iface) {
		if (ctx->filter_family)
			ruk_log(4, "mdns|mdns: got packet from interface not in use while filter was "
				   "enabled: %u", (unsigned)ifindex);
		else
			ruk_log(4, "mdns|mdns: got packet from interface not in use: %u",
				(unsigned)ifindex);
		return;
	}
	pkt_receive(iface, buf, (size_t)n, &src);
}

void pkt_receive(mdns_iface *iface, const u8 *msg, size_t len, const struct sockaddr_in *src)
{
	iface->ctx->rx_messages++;
	tracepacket(0, iface->link->name, src, msg, len);
	mdns_hdr hdr;
	if (pkt_parse_header(msg, len, &hdr))
		return;
	const u16 port = ntohs(src->sin_port);
	if (pkt_is_continuation(&hdr, port)) {
		continuation(iface, msg, len, src, hdr);
		return;
	}
	auto *pkt = static_cast<mdns_pkt *>(MDNS_MALLOC(sizeof(mdns_pkt)));
	if (!pkt) {
		MDNS_LOG_NOMEM();
		return;
	}
	pkt_init(iface, pkt);
	pkt->hdr = hdr;
	pkt->src = *src;
	if (pkt_src_is_legacy(port))
		pkt->flags |= MDNS_PKT_LEGACY;
	if (pkt_parse_body(pkt, msg, len)) {
		pkt_cleanup(pkt);
		ruk_free(pkt);
		return;
	}
	if (!(hdr.flags & MDNS_HDR_QR) && port == MDNS_PORT && (hdr.flags & MDNS_HDR_TC))
		defer(pkt);
	else
		pkt_process(pkt);
}

void pkt_process(mdns_pkt *pkt)
{
	mdns_iface *iface = pkt->iface;
	if (pkt->hdr.flags & MDNS_HDR_QR) {
		u64 now = mdns_now_ms(iface->ctx);
		for (const key_tree *t : {&pkt->an, &pkt->ar})
			for (rb_node *n = rb_first(&t->root); n; n = rb_next(n))
				cache_process(iface, &rb_entry(n, rr_node, node)->rr, now);
	} else {
		pkt_handle_qst(pkt);
	}
	pkt_cleanup(pkt);
	ruk_free(pkt);
}

void pkt_process_timeout(void *arg)
{
	auto *pkt = static_cast<mdns_pkt *>(arg);
	ruk_list_del(&pkt->link);
	if (ruk_log_enabled(10)) {
		char host[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &pkt->src.sin_addr, host, sizeof(host));
		ruk_log(10, "res|%s: pkt deferred from %s:%u", __func__, host,
			(unsigned)ntohs(pkt->src.sin_port));
	}
	pkt_process(pkt);
}
