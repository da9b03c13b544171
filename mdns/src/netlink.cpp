// The library's hooks on its link tracker: an interface is set up on a
// suitable link once it has an IPv4 address, and torn down when the link
// goes, stops fitting, or loses its last IPv4 address (or, with a filter,
// the filter address).
#include "mdns_int.h"

namespace {

// Up, running and multicast; not loopback.
constexpr u32 kFlagMask = 0x1049;
constexpr u32 kFlagWant = 0x1041;

bool flags_fit(const ruk_netlink_link *link)
{
	return (link->flags & kFlagMask) == kFlagWant;
}

void tear_down(ruk_netlink_link *link)
{
	if (link->iface)
		deinit_mdns_iface(link->iface);
}

// A link that stops fitting is torn down, so that it probes afresh when it
// fits again; one that fits and has an address is set up.
void mod_iface(ruk_netlink_link *link)
{
	if (!flags_fit(link))
		tear_down(link);
	else if (link->addrs.rb_node)
		init_mdns_iface(link);
}

void del_iface(ruk_netlink_link *link)
{
	tear_down(link);
}

void ifaddrnew(ruk_netlink_link *link, ruk_netlink_addr *)
{
	init_mdns_iface(link);
}

void ifaddrdel(ruk_netlink_link *link, ruk_netlink_addr *addr)
{
	const mdns *ctx = mdns_of_tracker(link->nl);
	bool filter_gone = ctx->filter_family == AF_INET && addr->addr == ctx->filter_addr;
	// The kernel has already removed the address: with none left, the
	// goodbyes can only name it as their source.
	if (!link->addrs.rb_node && link->iface)
		link->iface->gone_addr = addr->addr;
	if (!link->addrs.rb_node || filter_gone)
		tear_down(link);
}

} // namespace

bool mdns_link_fits(const ruk_netlink_link *link)
{
	return flags_fit(link);
}

void mdns_netlink_set_hooks(ruk_netlink *nl)
{
	nl->newlink = nullptr;
	nl->modlink = mod_iface;
	nl->dellink = del_iface;
	nl->newaddr = ifaddrnew;
	nl->deladdr = ifaddrdel;
}

int mdns_netlink_init(mdns *ctx)
{
	mdns_netlink_set_hooks(&ctx->nl);
	return ruk_netlink_init(&ctx->nl, ctx->process);
}

mdns_iface *mdns_netlink_get_iface(mdns *ctx, int ifindex)
{
	ruk_netlink_link *link = ruk_netlink_get_iface(&ctx->nl, ifindex);
	return link ? link->iface : nullptr;
}
