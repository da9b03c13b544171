// The library on real sockets, loops and the link tracker, inside private
// network namespaces with veth pairs: interface tracking, the sockets of a
// filter, two hosts in two namespaces, datagrams queued while the loop is
// busy, and repeated start and stop leaving nothing behind.
//
// Run only through the program runner's --netns: main exits 77 unless lo is
// the only link, or when links cannot be made here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "netns.h"
#include "vlan_fixture.h"
#include "ruk/ioconn.h"
#include "ruk/process.h"

using namespace mdns_test;

namespace {

constexpr int kWaitMs = 5000; // for one expected event, on a loaded machine

u32 ipv4(const char *text)
{
	in_addr a;
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

sockaddr_in filter_of(const char *addr)
{
	sockaddr_in f{};
	f.sin_family = AF_INET;
	inet_pton(AF_INET, addr, &f.sin_addr);
	return f;
}

bool wait_until(const std::function<bool()> &cond, int ms = kWaitMs)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// A library context on its own runtime process, recording its interface
// events ("newif v0", "delif v0").
class host {
public:
	using iface_fn = std::function<void(mdns_iface *)>;

	explicit host(const char *filter = nullptr, iface_fn on_newif = {})
	    : on_newif_(std::move(on_newif))
	{
		if (ruk_process_init(&proc_))
			abort();
		sockaddr_in f = filter ? filter_of(filter) : sockaddr_in{};
		int rc = mdns_init(&ctx, &proc_, filter ? reinterpret_cast<sockaddr *>(&f) : nullptr,
				   filter ? sizeof(f) : 0);
		EXPECT_EQ(rc, 0);
		{
			std::lock_guard lk(registry_mu());
			registry()[&ctx] = this;
		}
		ctx.newif = [](mdns_iface *i) { of(i)->note("newif", i); };
		ctx.delif = [](mdns_iface *i) { of(i)->note("delif", i); };
		if (ruk_process_start(&proc_, "eventloop"))
			abort();
	}

	~host() { stop(); }

	// Ends the loop, then tears the library down from this thread.
	void stop()
	{
		if (stopped_)
			return;
		stopped_ = true;
		ruk_process_terminate(&proc_);
		ruk_process_wait(&proc_);
		mdns_deinit(&ctx);
		ruk_process_fini(&proc_);
		std::lock_guard lk(registry_mu());
		registry().erase(&ctx);
	}

	// Runs fn on loop 0 and waits for it.
	void on_loop(const std::function<void()> &fn)
	{
		struct call {
			const std::function<void()> *fn;
			std::atomic<bool> done{false};
		} c{&fn};
		ruk_call_in_job(&proc_, [](void *a) {
			auto *c = static_cast<call *>(a);
			(*c->fn)();
			c->done = true;
		}, &c);
		if (!wait_until([&] { return c.done.load(); }, 30000))
			abort();
	}

	// Waits until `event` has been seen `times` times in all.
	bool wait_event(const std::string &event, int times = 1)
	{
		std::unique_lock lk(mu_);
		return cv_.wait_for(lk, std::chrono::milliseconds(kWaitMs),
				    [&] { return count_locked(event) >= times; });
	}
	int count(const std::string &event)
	{
		std::lock_guard lk(mu_);
		return count_locked(event);
	}
	std::vector<std::string> events()
	{
		std::lock_guard lk(mu_);
		return events_;
	}

	// Whether the tracker's state satisfies pred (read on the loop).
	bool wait_tracker(const std::function<bool(ruk_netlink *)> &pred)
	{
		return wait_until([&] {
			bool ok = false;
			on_loop([&] { ok = pred(&ctx.nl); });
			return ok;
		});
	}

	u64 received()
	{
		u64 n = 0;
		on_loop([&] { n = ctx.rx_messages; });
		return n;
	}

	ruk_process *proc() { return &proc_; }

	mdns ctx;

private:
	static std::mutex &registry_mu()
	{
		static std::mutex m;
		return m;
	}
	static std::map<const mdns *, host *> &registry()
	{
		static std::map<const mdns *, host *> r;
		return r;
	}
	static host *of(mdns_iface *i)
	{
		std::lock_guard lk(registry_mu());
		return registry().at(i->ctx);
	}

	void note(const char *what, mdns_iface *i)
	{
		EXPECT_EQ(i->user, nullptr) << "the library set the user slot";
		if (!strcmp(what, "newif") && on_newif_)
			on_newif_(i);
		std::lock_guard lk(mu_);
		events_.push_back(std::string(what) + " " + i->link->name);
		cv_.notify_all();
	}
	int count_locked(const std::string &e) const
	{
		return (int)std::count(events_.begin(), events_.end(), e);
	}

	ruk_process proc_{};
	iface_fn on_newif_;
	bool stopped_ = false;
	std::mutex mu_;
	std::condition_variable cv_;
	std::vector<std::string> events_;
};

// A link as the tracker knows it: present, with these flags set.
std::function<bool(ruk_netlink *)> link_has(const char *name, u32 flags)
{
	int index = (int)if_nametoindex(name);
	return [=](ruk_netlink *nl) {
		ruk_netlink_link *l = ruk_netlink_get_iface(nl, index);
		return l && (l->flags & flags) == flags;
	};
}

std::function<bool(ruk_netlink *)> addr_is(const char *name, const char *addr, bool present)
{
	int index = (int)if_nametoindex(name);
	u32 a = ipv4(addr);
	return [=](ruk_netlink *nl) {
		ruk_netlink_link *l = ruk_netlink_get_iface(nl, index);
		return l && (ruk_netlink_get_addr(l, a) != nullptr) == present;
	};
}

// A veth pair, both ends up, removed at the end of the test.
struct veth {
	std::string a;
	veth(const char *name, const char *peer, pid_t peer_ns = 0) : a(name)
	{
		EXPECT_EQ(veth_add(name, peer, peer_ns), 0);
		EXPECT_EQ(link_up(name, true), 0);
		if (!peer_ns) {
			EXPECT_EQ(link_up(peer, true), 0);
		}
	}
	~veth() { link_del(a.c_str()); }
};

// Publishes the advertiser's service on every new interface.
struct advertiser {
	const char *addr;
	std::mutex mu;
	std::map<mdns_iface *, std::unique_ptr<published>> groups;

	explicit advertiser(const char *address) : addr(address) {}

	host::iface_fn on_newif()
	{
		return [this](mdns_iface *i) {
			auto p = std::make_unique<published>();
			p->group = mdns_group_create(i, nullptr);
			mdns_service svc = advertised(kHost, addr);
			EXPECT_EQ(mdns_group_add_service(p->group, &svc, p->records), 0);
			mdns_group_commit(p->group);
			std::lock_guard lk(mu);
			groups[i] = std::move(p);
		};
	}
};

} // namespace

TEST(MdnsNetTracker, InterfacesFollowLinksAndAddresses)
{
	host h;
	veth pair("v0", "v1");
	const u32 running = IFF_UP | IFF_RUNNING;
	ASSERT_TRUE(h.wait_tracker(link_has("v0", running)));
	ASSERT_TRUE(h.wait_tracker(link_has("v1", running)));
	EXPECT_TRUE(h.events().empty()) << "an interface without address was set up";

	ASSERT_EQ(addr_add("v0", "192.0.2.1", 24), 0);
	ASSERT_TRUE(h.wait_event("newif v0"));
	ASSERT_EQ(addr_add("v0", "192.0.2.3", 24), 0);
	ASSERT_TRUE(h.wait_tracker(addr_is("v0", "192.0.2.3", true)));
	ASSERT_EQ(addr_del("v0", "192.0.2.3", 24), 0);
	ASSERT_TRUE(h.wait_tracker(addr_is("v0", "192.0.2.3", false)));
	EXPECT_EQ(h.count("newif v0"), 1);
	EXPECT_EQ(h.count("delif v0"), 0) << "deleting one of two addresses tore the interface down";
	ASSERT_EQ(addr_del("v0", "192.0.2.1", 24), 0);
	ASSERT_TRUE(h.wait_event("delif v0"));

	// The tracker agrees with the kernel's names and the addresses set.
	ASSERT_EQ(addr_add("v0", "192.0.2.1", 24), 0);
	ASSERT_TRUE(h.wait_event("newif v0", 2));
	h.on_loop([&] {
		ruk_netlink_link *l = ruk_netlink_get_iface(&h.ctx.nl, (int)if_nametoindex("v0"));
		ASSERT_NE(l, nullptr);
		EXPECT_STREQ(l->name, "v0");
		EXPECT_NE(ruk_netlink_get_addr(l, ipv4("192.0.2.1")), nullptr);
		EXPECT_EQ(ruk_netlink_get_addr(l, ipv4("192.0.2.3")), nullptr);
		EXPECT_EQ(mdns_netlink_get_iface(&h.ctx, l->index), l->iface);
	});

	// A link that stops fitting is torn down and set up again when it fits.
	ASSERT_EQ(link_up("v0", false), 0);
	ASSERT_TRUE(h.wait_event("delif v0", 2));
	ASSERT_EQ(link_up("v0", true), 0);
	ASSERT_TRUE(h.wait_event("newif v0", 3));
	ASSERT_EQ(link_multicast("v0", false), 0);
	ASSERT_TRUE(h.wait_event("delif v0", 3));

	// Without multicast a link is never set up; lo never.
	ASSERT_EQ(link_multicast("v1", false), 0);
	ASSERT_EQ(addr_add("v1", "192.0.2.2", 24), 0);
	ASSERT_TRUE(h.wait_tracker(addr_is("v1", "192.0.2.2", true)));
	ASSERT_EQ(link_multicast("v0", true), 0);
	ASSERT_TRUE(h.wait_event("newif v0", 4));

	// Deleting the pair tears down the end that had state.
	const int v0 = (int)if_nametoindex("v0"), v1 = (int)if_nametoindex("v1");
	ASSERT_EQ(link_del("v0"), 0);
	ASSERT_TRUE(h.wait_event("delif v0", 4));
	ASSERT_TRUE(h.wait_tracker([=](ruk_netlink *nl) {
		return !ruk_netlink_get_iface(nl, v0) && !ruk_netlink_get_iface(nl, v1);
	}));
	EXPECT_EQ(h.count("newif v1"), 0);
	EXPECT_EQ(h.count("delif v1"), 0);
	EXPECT_EQ(h.count("newif lo"), 0);
}

TEST(MdnsNetTracker, LinksPresentAtStartAreFound)
{
	veth pair("v0", "v1");
	ASSERT_EQ(addr_add("v0", "192.0.2.1", 24), 0);
	ASSERT_TRUE(wait_until([] {
		int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		ifreq r{};
		strcpy(r.ifr_name, "v0");
		bool up = ioctl(s, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_RUNNING);
		close(s);
		return up;
	}));
	host h;
	EXPECT_TRUE(h.wait_event("newif v0"));
	h.stop();
	EXPECT_EQ(h.count("delif v0"), 1) << "deinit did not tear the interface down";
}

// Notifications the kernel drops while the loop is busy are recovered by
// dumping the links and addresses again.
TEST(MdnsNetTracker, LostNotificationsAreRecovered)
{
	log_capture cap; // declared first: it outlives the host's loop
	host h;
	ASSERT_TRUE(h.wait_tracker([](ruk_netlink *nl) { return nl->dump_state == RUK_NL_DUMP_DONE; }));
	// A receive buffer that one notification fills.
	h.on_loop([&] {
		int v = 1;
		setsockopt(ruk_ioconn_fd(h.ctx.nl.conn), SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
	});
	std::atomic<bool> sleeping{false};
	ruk_call_in_job(h.proc(), [](void *arg) {
		static_cast<std::atomic<bool> *>(arg)->store(true);
		usleep(300 * 1000);
	}, &sleeping);
	ASSERT_TRUE(wait_until([&] { return sleeping.load(); }));
	veth pair("v0", "v1");
	ASSERT_EQ(addr_add("v0", "192.0.2.1", 24), 0);
	EXPECT_TRUE(h.wait_event("newif v0"));
	EXPECT_TRUE(has_line(cap.take(), "mdns|netlink: notifications lost"));
}

TEST(MdnsNetSockets, FilterChoosesSocketsAndLinks)
{
	auto bound = [](host &h) {
		std::vector<std::string> out;
		h.on_loop([&] {
			ruk_list_head *pos;
			ruk_list_for_each(pos, &h.ctx.socks) {
				auto *s = ruk_list_entry(pos, mdns_socket, link);
				sockaddr_in a{};
				socklen_t len = sizeof(a);
				getsockname(s->fd, reinterpret_cast<sockaddr *>(&a), &len);
				out.push_back(addr_text(a) + ":" + std::to_string(ntohs(a.sin_port)) + " kind " +
					      std::to_string(s->kind));
			}
		});
		return out;
	};
	{
		host h;
		EXPECT_EQ(bound(h), std::vector<std::string>{"0.0.0.0:5335 kind 5"});
	}
	// Before any link owns the filter address.
	host h("192.0.2.1");
	EXPECT_EQ(bound(h), (std::vector<std::string>{"224.0.0.251:5335 kind 1", "192.0.2.1:5335 kind 4"}));

	veth a("a0", "a1"), c("c0", "c1");
	ASSERT_EQ(addr_add("c0", "198.51.100.1", 24), 0);
	ASSERT_EQ(addr_add("a0", "192.0.2.1", 24), 0);
	ASSERT_TRUE(h.wait_event("newif a0"));
	ASSERT_TRUE(h.wait_tracker(addr_is("c0", "198.51.100.1", true)));
	ASSERT_TRUE(h.wait_tracker(link_has("c0", IFF_UP | IFF_RUNNING)));
	EXPECT_EQ(h.count("newif c0"), 0) << "a link without the filter address was set up";
	// The link that loses the filter address stops being used.
	ASSERT_EQ(addr_add("a0", "192.0.2.7", 24), 0);
	ASSERT_TRUE(h.wait_tracker(addr_is("a0", "192.0.2.7", true)));
	ASSERT_EQ(addr_del("a0", "192.0.2.1", 24), 0);
	EXPECT_TRUE(h.wait_event("delif a0"));
}

namespace {

// Host A in the test's namespace (a0, 192.0.2.1) publishes the service;
// host B lives in a second namespace (b0, 192.0.2.2) with its own context.
struct two_hosts {
	netns_thread nsb;
	std::unique_ptr<veth> link;
	int b0 = 0;
	std::unique_ptr<host> b;
	std::unique_ptr<sniffer> sniff;
	advertiser adv{"192.0.2.1"};
	std::unique_ptr<host> a;

	two_hosts(bool publish, const char *a_filter = nullptr)
	{
		link = std::make_unique<veth>("a0", "b0", nsb.tid());
		nsb.run([&] {
			EXPECT_EQ(addr_add("b0", "192.0.2.2", 24), 0);
			EXPECT_EQ(link_up("b0", true), 0);
			b0 = (int)if_nametoindex("b0");
			b = std::make_unique<host>();
			sniff = std::make_unique<sniffer>(b0);
		});
		EXPECT_TRUE(b->wait_event("newif b0"));
		EXPECT_EQ(addr_add("a0", "192.0.2.1", 24), 0);
		a = std::make_unique<host>(a_filter, publish ? adv.on_newif() : host::iface_fn{});
		EXPECT_TRUE(a->wait_event("newif a0"));
	}

	~two_hosts()
	{
		a.reset();
		nsb.run([&] {
			sniff.reset();
			b.reset();
		});
	}

	// Runs fn in B's namespace.
	void in_b(const std::function<void()> &fn) { nsb.run(fn); }

	// The records B holds in its cache on b0.
	size_t b_cached()
	{
		size_t cached = 0;
		b->on_loop([&] {
			if (mdns_iface *i = mdns_netlink_get_iface(&b->ctx, b0))
				cached = i->cache.count;
		});
		return cached;
	}
};

} // namespace

TEST(MdnsNetTwoHosts, ProbesAnnouncementsAnswersAndGoodbyes)
{
	two_hosts n(true);
	// Three probes, then announcements, on b0.
	int probes = 0, announcements = 0;
	datagram d;
	while (announcements == 0 && n.sniff->recv(&d, kWaitMs)) {
		if (addr_text(d.src) != "192.0.2.1")
			continue;
		EXPECT_EQ(ntohs(d.src.sin_port), MDNS_PORT);
		EXPECT_EQ(d.ifindex, n.b0);
		decoded m = decode(d.bytes);
		ASSERT_TRUE(m.ok);
		if (m.response) {
			EXPECT_EQ(probes, 3) << "announced before three probes";
			EXPECT_EQ(m.count('a'), 5u);
			announcements++;
		} else {
			EXPECT_EQ(m.qd.at(0).name, kHost);
			EXPECT_NE(m.find('n', kHost, MDNS_T_A), nullptr);
			probes++;
		}
	}
	EXPECT_EQ(probes, 3);
	ASSERT_EQ(announcements, 1);

	// B caches the five records on b0.
	EXPECT_TRUE(wait_until([&] { return n.b_cached() == 5; }));

	n.in_b([&] {
		// A legacy resolver on an ephemeral port.
		udp_socket legacy("192.0.2.2", 0);
		legacy.send_to(make_msg([](mdns_pkt *p) { add_question(p, kHost, MDNS_T_A); }, 0, 0x5151),
			       "192.0.2.1", MDNS_PORT);
		datagram r;
		ASSERT_TRUE(legacy.recv(&r, kWaitMs)) << "no reply to a legacy query";
		decoded m = decode(r.bytes);
		EXPECT_EQ(m.id, 0x5151);
		ASSERT_EQ(m.count('a'), 1u);
		EXPECT_EQ(m.rr[0].ttl, 8u);
		EXPECT_EQ(m.rr[0].data, "192.0.2.1");
		// The same question in another case: the same answer, in our case.
		legacy.send_to(make_msg([](mdns_pkt *p) { add_question(p, "3.C1.QuillBar.LOCAL", MDNS_T_A); },
					0, 0x5252),
			       "192.0.2.1", MDNS_PORT);
		ASSERT_TRUE(legacy.recv(&r, kWaitMs)) << "no reply to a question in another case";
		m = decode(r.bytes);
		EXPECT_EQ(m.id, 0x5252);
		ASSERT_EQ(m.count('a'), 1u);
		EXPECT_EQ(m.rr[0].name, kHost);

		// A QU query from 5335 gets its answer on the same socket.
		udp_socket qu("192.0.2.2", MDNS_PORT);
		qu.send_to(make_msg([](mdns_pkt *p) {
				   add_question(p, kType, MDNS_T_PTR, MDNS_C_IN, MDNS_KEY_UNICAST);
			   }),
			   "192.0.2.1", MDNS_PORT);
		ASSERT_TRUE(qu.recv(&r, kWaitMs)) << "no unicast reply to a QU query";
		m = decode(r.bytes);
		EXPECT_TRUE(m.response);
		EXPECT_NE(m.find('a', kType, MDNS_T_PTR), nullptr);
	});

	// A's goodbyes leave when it stops after its loop.
	while (n.sniff->recv(&d, 0))
		;
	n.a->stop();
	int goodbyes = 0;
	while (n.sniff->recv(&d, 1000)) {
		decoded m = decode(d.bytes);
		if (addr_text(d.src) != "192.0.2.1" || !m.response || m.rr.empty() || m.rr[0].ttl)
			continue;
		goodbyes++;
		EXPECT_EQ(m.count('a'), 5u);
		for (const rr_text &r : m.rr)
			EXPECT_EQ(r.ttl, 0u) << r.name;
	}
	EXPECT_EQ(goodbyes, 1);
}

// When A loses its last address, its goodbyes still leave from that address,
// so that B takes them as from its link, with and without a filter.
TEST(MdnsNetTwoHosts, GoodbyesAfterTheLastAddressLeaveFromIt)
{
	for (const char *filter : {(const char *)nullptr, "192.0.2.1"}) {
		SCOPED_TRACE(filter ? "filter" : "no filter");
		two_hosts n(true, filter);
		datagram d;
		bool announced = false;
		while (!announced && n.sniff->recv(&d, kWaitMs))
			announced = addr_text(d.src) == "192.0.2.1" && decode(d.bytes).response;
		ASSERT_TRUE(announced);
		ASSERT_TRUE(wait_until([&] { return n.b_cached() == 5; }));

		ASSERT_EQ(addr_del("a0", "192.0.2.1", 24), 0);
		bool goodbye = false;
		while (!goodbye && n.sniff->recv(&d, kWaitMs)) {
			decoded m = decode(d.bytes);
			goodbye = m.ok && m.response && !m.rr.empty() && m.rr[0].ttl == 0;
		}
		ASSERT_TRUE(goodbye) << "no goodbye after the last address went";
		EXPECT_EQ(addr_text(d.src), "192.0.2.1") << "a goodbye from no address of the link";
		EXPECT_EQ(ntohs(d.src.sin_port), MDNS_PORT);
		EXPECT_TRUE(n.a->wait_event("delif a0"));
		EXPECT_TRUE(wait_until([&] { return n.b_cached() == 0; })) << "B kept A's records";
	}
}

// Datagrams that arrive while the loop is busy are all read afterwards,
// without further traffic to wake it.
TEST(MdnsNetTwoHosts, NoDatagramIsStrandedWhileTheLoopIsBusy)
{
	two_hosts n(false);
	const u64 before = n.a->received();
	std::atomic<bool> sleeping{false};
	ruk_call_in_job(n.a->proc(), [](void *arg) {
		static_cast<std::atomic<bool> *>(arg)->store(true);
		usleep(100 * 1000);
	}, &sleeping);
	ASSERT_TRUE(wait_until([&] { return sleeping.load(); }));
	n.in_b([&] {
		udp_socket s("192.0.2.2", MDNS_PORT);
		const std::vector<u8> q = make_msg([](mdns_pkt *p) { add_question(p, "none.local", MDNS_T_A); });
		for (int i = 0; i < 50; i++)
			s.send_to(q, "192.0.2.1", MDNS_PORT);
	});
	EXPECT_TRUE(wait_until([&] { return n.a->received() >= before + 50; }))
		<< "processed " << n.a->received() - before << " of 50";
	EXPECT_EQ(n.a->received(), before + 50);
}

// A second host as a child process in its own namespace: the announcements
// of A reach its sniffer on its end of the pair, with its interface index.
TEST(MdnsNetTwoHosts, AnnouncementsReachAChildNamespace)
{
	// Forked before any loop thread of this test exists; held until go().
	netns_child child([] {
		if (addr_add("b0", "192.0.2.2", 24) || link_up("b0", true))
			return 2;
		const int b0 = (int)if_nametoindex("b0");
		sniffer sniff(b0);
		datagram d;
		while (sniff.recv(&d, kWaitMs)) {
			decoded m = decode(d.bytes);
			if (addr_text(d.src) == "192.0.2.1" && d.ifindex == b0 && m.ok && m.response &&
			    m.find('a', kHost, MDNS_T_A))
				return 0;
		}
		return 1;
	});
	veth pair("a0", "b0", child.pid());
	ASSERT_EQ(addr_add("a0", "192.0.2.1", 24), 0);
	EXPECT_EQ(if_nametoindex("b0"), 0u) << "the peer stayed in this namespace";
	child.go();
	advertiser adv{"192.0.2.1"};
	host a(nullptr, adv.on_newif());
	ASSERT_TRUE(a.wait_event("newif a0"));
	EXPECT_EQ(child.wait(), 0) << "the child saw no announcement of A on b0";
}

namespace {

// Live blocks of every allocation site in the library's sources.
s64 library_live_blocks()
{
	static const char *const kFiles[] = {"nameset.cpp", "rrtree.cpp",     "packet.cpp",
					     "dnstrace.cpp", "seam.cpp",      "mdnsd.cpp",
					     "ruk_netlink.cpp", "netlink.cpp", "interface.cpp", "querytree.cpp",
					     "announcetree.cpp", "mdns.cpp"};
	s64 n = 0;
	for (const char *f : kFiles)
		for (int line = 1; line < 1000; line++) {
			std::string tag = std::string(f) + ":" + std::to_string(line);
			if (ruk_alloc_site *s = ruk_alloc_site_find(tag.c_str()))
				n += ruk_alloc_site_live_blocks(s);
		}
	return n;
}

} // namespace

TEST(MdnsNetLifeCycle, RepeatedStartAndStopLeaveNothing)
{
	veth pair("a0", "a1");
	ASSERT_EQ(addr_add("a0", "192.0.2.1", 24), 0);
	const int fds = open_fds();
	for (int cycle = 0; cycle < 20; cycle++) {
		SCOPED_TRACE("cycle " + std::to_string(cycle));
		advertiser adv{"192.0.2.1"};
		auto h = std::make_unique<host>(nullptr, adv.on_newif());
		ASSERT_TRUE(h->wait_event("newif a0"));
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		std::vector<std::string> dump;
		{
			log_capture cap(10);
			h->stop();
			dump = cap.take();
		}
		auto first = std::find_if(dump.begin(), dump.end(), [](const std::string &l) {
			return l.find("res|nameset_dump: Nameset contents:") != std::string::npos;
		});
		ASSERT_NE(first, dump.end());
		ASSERT_NE(first + 1, dump.end());
		EXPECT_NE(first[1].find("res|mdns_deinit: terminating"), std::string::npos)
			<< "the name set still held: " << first[1];
		h.reset();
		EXPECT_EQ(open_fds(), fds) << "a descriptor was left open";
		EXPECT_EQ(library_live_blocks(), 0) << "a block of the library outlived it";
	}
}

int main(int argc, char **argv)
{
	netns_guard();
	// The first veth pair tells whether links can be made here at all.
	veth_add_or_skip("probe0", "probe1");
	link_del("probe0");
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
