// Set-up and tear-down of the mDNS state of one link.
#include "mdns_int.h"

mdns_iface *mdns_iface_create(ruk_netlink_link *link)
{
	mdns *ctx = mdns_of_tracker(link->nl);
	// The allocation is zeroed, so any field not set below starts as zero or null.
	auto *iface = static_cast<mdns_iface *>(MDNS_ZMALLOC(sizeof(mdns_iface)));
	if (!iface) {
		MDNS_LOG_NOMEM();
		return nullptr;
	}
	iface->link = link;
	iface->ctx = ctx;
	cache_tree_init(iface);
	announce_tree_init(&iface->announce, &ctx->names);
	ruk_list_init(&iface->groups);
	query_tree_init(iface);
	ruk_list_init(&iface->deferred);
	return iface;
}

void init_mdns_iface(ruk_netlink_link *link)
{
	mdns *ctx = mdns_of_tracker(link->nl);
	// A link that already has an interface, or does not fit, is left alone, so calling again does
	// nothing.
	if (link->iface || !mdns_link_fits(link))
		return;
	// With an IPv4 filter, only a link holding that address gets an interface.
	if (ctx->filter_family == AF_INET && !ruk_netlink_get_addr(link, ctx->filter_addr))
		return;
	mdns_iface *iface = mdns_iface_create(link);
	if (!iface)
		return;
	// Test contexts have no socket: their interfaces join no group.
	if (!ctx->seam && if_join_group(ctx, link->index)) {
		// Freed directly rather than through mdns_iface_destroy, since link->iface is not set yet.
		ruk_free(iface); // nothing was added to it yet
		return;
	}
	// Set only after the join succeeds, so a failed join leaves the link bare and a later call can
	// try again.
	link->iface = iface;
	if (ctx->newif)
		ctx->newif(iface);
}

void mdns_iface_destroy(mdns_iface *iface)
{
	packet_cleanup(&iface->deferred);
	key_tree_flush(&iface->queries);
	announce_group_list_flush(&iface->groups);
	rr_tree_flush(&iface->announce);
	rr_tree_flush(&iface->cache);
	RUK_LOG(10, "res|%s: deinit iface end: %s", __func__, iface->link->name);
	// Cleared before the free, so the link keeps no stale pointer and init_mdns_iface can create a
	// new interface.
	iface->link->iface = nullptr;
	ruk_free(iface);
}

void deinit_mdns_iface(mdns_iface *iface)
{
	mdns *ctx = iface->ctx;
	RUK_LOG(10, "res|%s: deinit iface start: %s", __func__, iface->link->name);
	// delif runs first, while the interface is still whole.
	if (ctx->delif)
		ctx->delif(iface);
	if (!ctx->seam)
		if_leave_group(ctx, iface->link->index);
	mdns_iface_destroy(iface);
}
