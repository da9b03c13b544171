// A virtual link for test contexts (mdns_test_init): interfaces attached to
// it exchange messages through the virtual clock, with no socket.
//
// A message sent to the group reaches every attached interface, the
// sender's too, as the kernel's multicast loop does; a unicast message
// reaches the interface that owns its destination address. Each delivery is
// a clock event at the current time plus the link's delay, in FIFO order,
// and calls pkt_receive with the sender's address and port 5335 as source.
// Every message is recorded with its time, sender, destination and bytes.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "mdns_int.h"

struct mdns_vnet_msg {
	u64 time_ms;
	sockaddr_in from; // sender address and port
	bool group;	  // sent to 224.0.0.251:5335
	sockaddr_in to;	  // the unicast destination
	std::vector<u8> bytes;
	bool injected;	  // by mdns_vnet_inject, not by an attached context
};

struct mdns_vnet {
	struct port {
		mdns *ctx;
		int ifindex;
		u32 addr; // network order
	};
	struct delivery {
		mdns_timer timer;
		mdns_vnet *net;
		port to;
		sockaddr_in src;
		std::vector<u8> bytes;
		std::list<delivery>::iterator self;
	};

	mdns_vclock *vc;
	u32 delay_ms = 0;
	std::vector<port> ports;
	std::list<delivery> pending;
	std::vector<mdns_vnet_msg> sent;

	explicit mdns_vnet(mdns_vclock *clock) : vc(clock) {}
	~mdns_vnet();
	mdns_vnet(const mdns_vnet &) = delete;
	mdns_vnet &operator=(const mdns_vnet &) = delete;
};

/* Makes an interface of `ctx` (a test context) holding `ipv4` on the link
 * and sends the context's messages through it. NULL on failure. */
mdns_iface *mdns_vnet_attach(mdns_vnet *net, mdns *ctx, int ifindex, const char *name,
			     const char *ipv4, u32 mtu = 1500);
/* Drops the context from the link with the deliveries to it; call after
 * mdns_test_fini (whose goodbyes it records) and before the context goes. */
void mdns_vnet_detach(mdns_vnet *net, mdns *ctx);
void mdns_vnet_set_delay(mdns_vnet *net, u32 ms);
/* A message from a foreign host at src:port, to `dest` (NULL: the group). */
void mdns_vnet_inject(mdns_vnet *net, const u8 *bytes, size_t len, const char *src, u16 src_port,
		      const char *dest);
