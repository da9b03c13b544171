// Responders on one virtual link, driven by one virtual clock: hosts are
// test contexts, each with one interface on the link.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "codec_support.h"
#include "msgs.h"
#include "vnet.h"

namespace mdns_test {

inline constexpr const char *kHost = "3.c1.quillbar.local";
inline constexpr const char *kInstance = "c1._quillbar._tcp.local";
inline constexpr const char *kType = "_quillbar._tcp.local";
inline constexpr const char *kServices = "_services._dns-sd._udp.local";
inline constexpr const char *kQuerier = "192.0.2.9";

// The advertiser's service of cluster "c1" at addr:2510.
inline mdns_service advertised(const char *host, const char *addr)
{
	mdns_service s{};
	s.service = "quillbar";
	s.protocol = "tcp";
	s.instance = "c1";
	s.host = host;
	s.txt = "";
	if (strchr(addr, ':')) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&s.addr);
		a->sin6_family = AF_INET6;
		a->sin6_port = htons(2510);
		inet_pton(AF_INET6, addr, &a->sin6_addr);
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&s.addr);
		a->sin_family = AF_INET;
		a->sin_port = htons(2510);
		inet_pton(AF_INET, addr, &a->sin_addr);
	}
	return s;
}

// A published service: its group and its five records.
struct published {
	mdns_group *group = nullptr;
	mdns_announce_node *records[MDNS_SVC_RECORDS] = {};
};

// A record of the group described by the codec's spec.
inline mdns_announce_node *add_own(mdns_group *g, const rr_spec &s)
{
	nameset *names = &g->iface->ctx->names;
	mdns_name *owner = nameset_get(names, s.name.c_str());
	mdns_name *target = s.target.empty() ? nullptr : nameset_get(names, s.target.c_str());
	mdns_rr rr = make_rr(s, owner, target);
	mdns_announce_node *n = mdns_group_add_rr(g, &rr);
	if (target)
		nameset_put(names, target);
	nameset_put(names, owner);
	return n;
}

// The owner of a published service, kept in its interface's user slot: its
// conflict callback renames the host to "%u.c1.quillbar.local".
struct service_owner {
	published pub;
	int conflicts = 0;
	std::vector<std::string> names; // given by the callback, in order
};

inline void rename_on_conflict(mdns_announce_node *node)
{
	mdns_iface *iface = node->group->iface;
	auto *o = static_cast<service_owner *>(iface->user);
	o->conflicts++;
	char host[64];
	snprintf(host, sizeof(host), "%u.c1.quillbar.local", mdns_random_range(iface->ctx, 0, 999));
	o->names.push_back(host);
	EXPECT_EQ(mdns_service_instance_reset_name(iface->ctx, o->pub.records, host), 0);
}

class vlan {
public:
	mdns_vclock vc;
	mdns_vnet net{&vc};

	vlan() = default;
	vlan(const vlan &) = delete;
	vlan &operator=(const vlan &) = delete;

	// Tears every host down; each must have released every name.
	~vlan()
	{
		for (mdns &c : hosts_) {
			ruk_netlink_deinit(&c.nl);
			EXPECT_EQ(nameset_size(&c.names), 0u) << "a name reference outlived teardown";
			mdns_test_fini(&c);
			mdns_vnet_detach(&net, &c);
		}
	}

	// A host with one interface at addr (index 2 + its number); `setup`
	// sets the context's hooks before the interface exists.
	mdns_iface *host(const char *addr, u64 seed, const std::function<void(mdns *)> &setup = {})
	{
		mdns &c = hosts_.emplace_back();
		mdns_test_init(&c, &vc, seed);
		if (setup)
			setup(&c);
		int index = 2 + (int)hosts_.size() - 1;
		std::string name = "v" + std::to_string(index);
		return mdns_vnet_attach(&net, &c, index, name.c_str(), addr);
	}

	// Publishes the advertiser's service and commits it.
	published publish(mdns_iface *iface, const char *host, const char *addr,
			  mdns_conflict_fn conflict = nullptr)
	{
		published p;
		p.group = mdns_group_create(iface, conflict);
		mdns_service svc = advertised(host, addr);
		EXPECT_EQ(mdns_group_add_service(p.group, &svc, p.records), 0);
		mdns_group_commit(p.group);
		return p;
	}

	// publish() with rename_on_conflict and its owner in the user slot.
	void publish_owned(mdns_iface *iface, service_owner *o, const char *addr,
			   const char *host = kHost)
	{
		iface->user = o;
		o->pub = publish(iface, host, addr, rename_on_conflict);
	}

	void run(u64 ms) { mdns_vclock_advance(&vc, ms); }
	void run_to(u64 t) { mdns_vclock_advance(&vc, t - vc.now_ms); }
	u64 now() const { return vc.now_ms; }

	// Messages sent from index `from` on.
	std::vector<mdns_vnet_msg> sent_since(size_t from) const
	{
		return {net.sent.begin() + (long)std::min(from, net.sent.size()), net.sent.end()};
	}
	size_t mark() const { return net.sent.size(); }

	void inject(const std::vector<u8> &m, u16 port = MDNS_PORT, const char *src = kQuerier,
		    const char *dest = nullptr)
	{
		mdns_vnet_inject(&net, m.data(), m.size(), src, port, dest);
	}

private:
	std::list<mdns> hosts_;
};

// A response with the records as answers.
inline std::vector<u8> response(const std::vector<rr_spec> &records)
{
	return make_msg(
		[&](mdns_pkt *p) {
			for (const rr_spec &r : records)
				add_rr(p, SEC_AN, r);
		},
		MDNS_HDR_QR);
}

inline std::string addr_text(const sockaddr_in &a)
{
	char buf[INET_ADDRSTRLEN];
	return inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
}

// Sent by the responders, not injected by the test.
inline std::vector<mdns_vnet_msg> from_hosts(const std::vector<mdns_vnet_msg> &msgs)
{
	std::vector<mdns_vnet_msg> out;
	for (const mdns_vnet_msg &m : msgs)
		if (!m.injected)
			out.push_back(m);
	return out;
}

inline bool has_line(const std::vector<std::string> &lines, const std::string &part)
{
	return std::any_of(lines.begin(), lines.end(),
			   [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

} // namespace mdns_test
