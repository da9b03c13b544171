/*
 * Runs the virtual link. send_hook catches an attached context's sends, finds the sender's address
 * among the ports and passes the bytes to transmit. transmit records each message in sent and
 * queues one delivery per matching port in pending, each with its own clock timer. When a timer
 * fires, deliver_now hands the bytes to the receiving interface and removes the delivery. Detach
 * and the destructor delete the timers of deliveries still pending.
 */
#include "vnet.h"

#include <arpa/inet.h>

namespace {

sockaddr_in addr_of(u32 addr, u16 port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = addr;
	a.sin_port = htons(port);
	return a;
}

u32 parse_addr(const char *text)
{
	in_addr a;
	// Asserts, so an address text that does not parse fails the test at once.
	RUK_ASSERT(inet_pton(AF_INET, text, &a) == 1);
	return a.s_addr;
}

void deliver_now(void *arg)
{
	auto *d = static_cast<mdns_vnet::delivery *>(arg);
	mdns_vnet *net = d->net;
	// The interface is looked up when the timer fires; if it is gone, nothing is received, but the
	// delivery is still removed.
	if (mdns_iface *iface = mdns_netlink_get_iface(d->to.ctx, d->to.ifindex))
		pkt_receive(iface, d->bytes.data(), d->bytes.size(), &d->src);
	// Erasing frees d itself, so nothing may touch d after this line; the stored self iterator
	// makes the removal constant-time.
	net->pending.erase(d->self);
}

// Records the message and schedules its deliveries.
void transmit(mdns_vnet *net, const sockaddr_in &src, const u8 *bytes, size_t len,
	      const sockaddr_in *dest, bool injected)
{
	net->sent.push_back({.time_ms = net->vc->now_ms, .from = src, .group = !dest,
			     .to = dest ? *dest : sockaddr_in{}, .bytes = {bytes, bytes + len},
			     .injected = injected});
	for (const mdns_vnet::port &p : net->ports) {
		if (dest && dest->sin_addr.s_addr != p.addr)
			continue;
		// A std::list keeps each delivery at a fixed address, which the timer's &d argument needs.
		auto &d = net->pending.emplace_back();
		d.self = std::prev(net->pending.end());
		d.net = net;
		d.to = p;
		d.src = src;
		d.bytes.assign(bytes, bytes + len);
		mdns_vclock_timer_init(net->vc, &d.timer, deliver_now, &d);
		// With delay 0 the delivery fires at the current clock time, still through the clock
		// rather than inside this send.
		mdns_timer_mod(&d.timer, net->delay_ms);
	}
}

int send_hook(void *arg, mdns_iface *iface, const u8 *msg, size_t len, const sockaddr_in *dest)
{
	auto *net = static_cast<mdns_vnet *>(arg);
	// Stays 0 when no port matches the interface, and the message then goes out from 0.0.0.0.
	u32 from = 0;
	for (const mdns_vnet::port &p : net->ports)
		if (p.ctx == iface->ctx && p.ifindex == iface->link->index)
			from = p.addr;
	transmit(net, addr_of(from, MDNS_PORT), msg, len, dest, false);
	return 0;
}

} // namespace

mdns_vnet::~mdns_vnet()
{
	for (delivery &d : pending)
		mdns_timer_del(&d.timer);
}

mdns_iface *mdns_vnet_attach(mdns_vnet *net, mdns *ctx, int ifindex, const char *name,
			     const char *ipv4, u32 mtu)
{
	mdns_test_set_send(ctx, send_hook, net);
	net->ports.push_back({ctx, ifindex, parse_addr(ipv4)});
	return mdns_test_iface(ctx, ifindex, name, mtu, ipv4);
}

void mdns_vnet_detach(mdns_vnet *net, mdns *ctx)
{
	// Ports go first, so messages sent afterwards no longer reach this context.
	std::erase_if(net->ports, [&](const mdns_vnet::port &p) { return p.ctx == ctx; });
	for (auto it = net->pending.begin(); it != net->pending.end();) {
		if (it->to.ctx != ctx) {
			++it;
			continue;
		}
		// Each timer is deleted before its node is freed, so it cannot fire on freed memory.
		mdns_timer_del(&it->timer);
		it = net->pending.erase(it);
	}
}

void mdns_vnet_set_delay(mdns_vnet *net, u32 ms)
{
	net->delay_ms = ms;
}

void mdns_vnet_inject(mdns_vnet *net, const u8 *bytes, size_t len, const char *src, u16 src_port,
		      const char *dest)
{
	// A NULL dest means the group address; both cases use the mDNS port.
	sockaddr_in to = addr_of(dest ? parse_addr(dest) : htonl(MDNS_GROUP_ADDR), MDNS_PORT);
	transmit(net, addr_of(parse_addr(src), src_port), bytes, len, dest ? &to : nullptr, true);
}
