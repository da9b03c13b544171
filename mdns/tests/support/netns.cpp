/*
 * Sets up private network namespaces and the links, addresses and sockets that tests need inside
 * them. Links and IPv4 addresses are changed by hand-built rtnetlink messages. nl_request packs a
 * header, a fixed body and possibly nested attributes into one buffer, sends it to the kernel and
 * returns the acknowledgement's error. netns_thread and netns_child each unshare a new network
 * namespace and report the result back, through a condition variable or a pipe. A caller can then
 * move a veth peer into that namespace by thread or process id. sniffer and udp_socket read
 * through one poll-and-recvmsg helper that also records the arrival interface.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mdns_test {

namespace {

// The skip status the header documents; a child also exits with it when its unshare fails.
constexpr int kSkip = 77;

[[noreturn]] void skip(const char *why)
{
	printf("SKIP: %s\n", why);
	fflush(stdout);
	exit(kSkip);
}

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "netns support: %s: %s\n", what, strerror(errno));
	// Aborts rather than exits, so a setup failure cannot be mistaken for a skip or a pass.
	abort();
}

// One rtnetlink request with nested attributes.
class nl_request {
public:
	nl_request(u16 type, u16 flags)
	{
		h_ = reinterpret_cast<nlmsghdr *>(buf_);
		// The message starts as a bare header, and each put_raw call grows nlmsg_len.
		h_->nlmsg_len = NLMSG_LENGTH(0);
		h_->nlmsg_type = type;
		// NLM_F_ACK makes the kernel answer even on success; call() reads that answer as error 0.
		h_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
		h_->nlmsg_seq = 1;
	}

	template <class T>
	T *body()
	{
		// put_raw zero-fills the body, so callers set only the fields they need.
		T *b = static_cast<T *>(put_raw(nullptr, sizeof(T)));
		return b;
	}

	void attr(u16 type, const void *data, size_t len)
	{
		auto *a = static_cast<rtattr *>(put_raw(nullptr, RTA_LENGTH(len)));
		a->rta_type = type;
		a->rta_len = RTA_LENGTH(len);
		// A zero length leaves a header-only attribute, which nest_begin relies on.
		if (len)
			memcpy(RTA_DATA(a), data, len);
	}
	void attr_str(u16 type, const char *s) { attr(type, s, strlen(s) + 1); }
	void attr_u32(u16 type, u32 v) { attr(type, &v, sizeof(v)); }

	// Returns the offset of the nest's header so nest_end can patch its length once the inner
	// attributes are in; nests must be closed innermost first.
	size_t nest_begin(u16 type)
	{
		size_t off = h_->nlmsg_len;
		attr(type, nullptr, 0);
		return off;
	}
	void nest_end(size_t off)
	{
		// The length covers the nest's header and everything appended after it; a header at 32
		// with nlmsg_len 80 gives rta_len 48.
		reinterpret_cast<rtattr *>(buf_ + off)->rta_len = (u16)(h_->nlmsg_len - off);
	}

	// Sends it and reads the acknowledgement: 0 or a negative errno.
	int call()
	{
		// Each request opens its own socket, so the reply read below can only answer this request.
		int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
		if (fd < 0)
			return -errno;
		sockaddr_nl kernel{};
		kernel.nl_family = AF_NETLINK;
		// -EIO remains when the reply is not an NLMSG_ERROR message, that is, not an
		// acknowledgement.
		int rc = -EIO;
		if (sendto(fd, buf_, h_->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
			   sizeof(kernel)) < 0) {
			rc = -errno;
		} else {
			alignas(nlmsghdr) u8 reply[4096];
			ssize_t n = recv(fd, reply, sizeof(reply), 0);
			auto *r = reinterpret_cast<nlmsghdr *>(reply);
			if (n < 0)
				rc = -errno;
			else if (NLMSG_OK(r, (int)n) && r->nlmsg_type == NLMSG_ERROR)
				rc = static_cast<nlmsgerr *>(NLMSG_DATA(r))->error;
		}
		close(fd);
		return rc;
	}

private:
	void *put_raw(const void *data, size_t len)
	{
		// Appends at the aligned end of the message; the memset zeroes the padding as well as the
		// payload.
		size_t at = NLMSG_ALIGN(h_->nlmsg_len);
		size_t end = at + RTA_ALIGN(len);
		// Aborts rather than write past the 1024-byte buffer.
		if (end > sizeof(buf_))
			abort();
		void *p = buf_ + at;
		memset(p, 0, RTA_ALIGN(len));
		if (data)
			memcpy(p, data, len);
		h_->nlmsg_len = (u32)end;
		return p;
	}

	alignas(nlmsghdr) u8 buf_[1024] = {};
	nlmsghdr *h_;
};

int index_of(const char *name)
{
	// if_nametoindex returns 0 when no link has that name, which becomes -ENODEV.
	int i = (int)if_nametoindex(name);
	return i ? i : -ENODEV;
}

// A link request of `type` for the named link, with flags to change.
int link_request(u16 type, const char *name, u32 flags, u32 change)
{
	int index = index_of(name);
	if (index < 0)
		return index;
	nl_request r(type, 0);
	auto *ifi = r.body<ifinfomsg>();
	ifi->ifi_family = AF_UNSPEC;
	ifi->ifi_index = index;
	// Only the bits set in ifi_change are changed, each to its value in ifi_flags; flags 0 with
	// change IFF_UP brings the link down and leaves other bits alone.
	ifi->ifi_flags = flags;
	ifi->ifi_change = change;
	return r.call();
}

int set_flags(const char *name, u32 flags, u32 change)
{
	return link_request(RTM_NEWLINK, name, flags, change);
}

int addr_change(u16 type, u16 flags, const char *name, const char *ipv4, int prefix)
{
	int index = index_of(name);
	if (index < 0)
		return index;
	in_addr a;
	// Accepts only IPv4 text; anything else returns -EINVAL before any request is made.
	if (inet_pton(AF_INET, ipv4, &a) != 1)
		return -EINVAL;
	nl_request r(type, flags);
	auto *ifa = r.body<ifaddrmsg>();
	ifa->ifa_family = AF_INET;
	ifa->ifa_prefixlen = (u8)prefix;
	ifa->ifa_index = (u32)index;
	// Both attributes carry the same address, as for a link that is not point-to-point.
	r.attr(IFA_LOCAL, &a, sizeof(a));
	r.attr(IFA_ADDRESS, &a, sizeof(a));
	return r.call();
}

int set_int(int fd, int level, int opt, int v)
{
	return setsockopt(fd, level, opt, &v, sizeof(v));
}

bool recv_datagram(int fd, datagram *out, int timeout_ms)
{
	pollfd p = {fd, POLLIN, 0};
	// Timeout and poll error both return false, as does a recvmsg failure below.
	if (poll(&p, 1, timeout_ms) <= 0)
		return false;
	u8 buf[10000];
	alignas(cmsghdr) u8 cbuf[CMSG_SPACE(sizeof(in_pktinfo))];
	iovec iov = {buf, sizeof(buf)};
	msghdr msg{};
	msg.msg_name = &out->src;
	msg.msg_namelen = sizeof(out->src);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = cbuf;
	msg.msg_controllen = sizeof(cbuf);
	ssize_t n = recvmsg(fd, &msg, 0);
	if (n < 0)
		return false;
	out->bytes.assign(buf, buf + n);
	// Stays 0 unless an IP_PKTINFO control message arrives, which needs IP_PKTINFO enabled on the
	// socket; both socket classes enable it.
	out->ifindex = 0;
	for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
			in_pktinfo info;
			memcpy(&info, CMSG_DATA(c), sizeof(info));
			out->ifindex = info.ipi_ifindex;
		}
	return true;
}

sockaddr_in inet(const char *addr, u16 port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	// Aborts on address text that does not parse.
	if (inet_pton(AF_INET, addr, &a.sin_addr) != 1)
		abort();
	return a;
}

} // namespace

void netns_guard()
{
	struct if_nameindex *ifs = if_nameindex();
	if (!ifs)
		skip("cannot list the links of this namespace");
	// The list ends with an entry whose index is 0, so ifs[1].if_index == 0 means there is no
	// second link; the only link must also be named lo.
	bool only_lo = ifs[0].if_index && !strcmp(ifs[0].if_name, "lo") && !ifs[1].if_index;
	if_freenameindex(ifs);
	if (!only_lo)
		skip("lo is not the only link: not in a private network namespace");
}

int veth_add(const char *name, const char *peer, pid_t peer_ns_pid)
{
	// NLM_F_EXCL makes an existing link with this name an error instead of a reuse.
	nl_request r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
	r.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
	r.attr_str(IFLA_IFNAME, name);
	size_t info = r.nest_begin(IFLA_LINKINFO);
	r.attr_str(IFLA_INFO_KIND, "veth");
	size_t data = r.nest_begin(IFLA_INFO_DATA);
	// The peer is described by its own ifinfomsg and attributes, nested three deep under
	// IFLA_LINKINFO, IFLA_INFO_DATA and VETH_INFO_PEER.
	size_t peer_info = r.nest_begin(VETH_INFO_PEER);
	r.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
	r.attr_str(IFLA_IFNAME, peer);
	// With a pid, the kernel creates the peer in that task's namespace; netns_thread::tid() can
	// serve as one.
	if (peer_ns_pid)
		r.attr_u32(IFLA_NET_NS_PID, (u32)peer_ns_pid);
	r.nest_end(peer_info);
	r.nest_end(data);
	r.nest_end(info);
	return r.call();
}

void veth_add_or_skip(const char *name, const char *peer, pid_t peer_ns_pid)
{
	int rc = veth_add(name, peer, peer_ns_pid);
	// Only these two errors mean links cannot be made here and lead to a skip; any other nonzero
	// result aborts below.
	if (rc == -EPERM || rc == -EOPNOTSUPP) {
		errno = -rc;
		std::string why = std::string("cannot make a veth pair here: ") + strerror(-rc);
		skip(why.c_str());
	}
	if (rc) {
		// errno is set so die's strerror(errno) shows the rtnetlink error.
		errno = -rc;
		die("veth_add");
	}
}

int link_up(const char *name, bool up)
{
	return set_flags(name, up ? IFF_UP : 0, IFF_UP);
}

int link_multicast(const char *name, bool on)
{
	return set_flags(name, on ? IFF_MULTICAST : 0, IFF_MULTICAST);
}

int link_del(const char *name)
{
	return link_request(RTM_DELLINK, name, 0, 0);
}

int addr_add(const char *name, const char *ipv4, int prefix)
{
	return addr_change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, name, ipv4, prefix);
}

int addr_del(const char *name, const char *ipv4, int prefix)
{
	// No create flags; the kernel matches the address to remove by link, address and prefix.
	return addr_change(RTM_DELADDR, 0, name, ipv4, prefix);
}

/* ---- Second namespaces ---- */

netns_thread::netns_thread()
{
	std::unique_lock lk(mu_);
	thread_ = std::thread([this] { main(); });
	// Blocks until main has tried unshare: tid_ stays 0 until then, then becomes the thread id or
	// -1.
	cv_.wait(lk, [this] { return tid_ != 0; });
	if (tid_ < 0)
		die("unshare(CLONE_NEWNET) on a thread");
}

netns_thread::~netns_thread()
{
	{
		std::lock_guard lk(mu_);
		// Set under the lock so main's predicate sees it; stop takes precedence over a pending
		// job.
		stop_ = true;
	}
	cv_.notify_all();
	thread_.join();
}

void netns_thread::main()
{
	// unshare moves only this thread into the new namespace, so sockets made by jobs land there.
	bool made = unshare(CLONE_NEWNET) == 0;
	std::unique_lock lk(mu_);
	tid_ = made ? gettid() : -1;
	cv_.notify_all();
	for (;;) {
		cv_.wait(lk, [this] { return job_ || stop_; });
		if (stop_)
			return;
		(*job_)();
		job_ = nullptr;
		done_ = true;
		cv_.notify_all();
	}
}

void netns_thread::run(const std::function<void()> &fn)
{
	std::unique_lock lk(mu_);
	// job_ points at the caller's fn, which stays alive because run does not return until done_ is
	// set.
	job_ = &fn;
	done_ = false;
	cv_.notify_all();
	cv_.wait(lk, [this] { return done_; });
}

netns_child::netns_child(std::function<int()> fn)
{
	int ready[2], go[2];
	// ready carries the child's unshare result to the parent; go holds the child until go() writes
	// to it.
	if (pipe2(ready, O_CLOEXEC) || pipe2(go, O_CLOEXEC))
		die("pipe2");
	pid_ = fork();
	if (pid_ < 0)
		die("fork");
	if (pid_ == 0) {
		close(ready[0]);
		close(go[1]);
		char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
		if (write(ready[1], &c, 1) != 1 || c != 'y')
			_exit(kSkip);
		// read returns 0 when the parent closes go without writing, so the child exits 1 and never
		// runs fn.
		if (read(go[0], &c, 1) != 1)
			_exit(1);
		_exit(fn());
	}
	close(ready[1]);
	close(go[0]);
	go_fd_ = go[1];
	char c = 0;
	// A failed unshare in the child aborts the parent here, while the child itself exits with the
	// skip status.
	bool made = read(ready[0], &c, 1) == 1 && c == 'y';
	close(ready[0]);
	if (!made)
		die("unshare(CLONE_NEWNET) in a child");
}

netns_child::~netns_child()
{
	if (go_fd_ >= 0)
		close(go_fd_); // a child never let go exits
	if (pid_ > 0)
		wait();
}

void netns_child::go()
{
	char c = 'g';
	if (write(go_fd_, &c, 1) != 1)
		die("netns_child::go");
	// Closed and reset after the write so the destructor does not close it again; a second go()
	// would write to -1 and die.
	close(go_fd_);
	go_fd_ = -1;
}

int netns_child::wait()
{
	int status = 0;
	pid_t p = pid_;
	// pid_ is cleared first, so a second wait, or the destructor, returns -1 instead of waiting
	// again.
	pid_ = -1;
	if (p <= 0 || waitpid(p, &status, 0) != p)
		return -1;
	// A child killed by a signal gives -1.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* ---- Sockets ---- */

sniffer::sniffer(int ifindex)
{
	fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// SO_REUSEADDR and SO_REUSEPORT let this socket share port 5335 with the library's own socket.
	sockaddr_in any = inet("0.0.0.0", 5335);
	ip_mreqn m{};
	m.imr_multiaddr.s_addr = htonl(0xe00000fbu);
	m.imr_ifindex = ifindex;
	// IP_MULTICAST_ALL 0 limits delivery to groups this socket joined itself, here only on the
	// given link.
	if (fd_ < 0 || set_int(fd_, SOL_SOCKET, SO_REUSEADDR, 1) ||
	    set_int(fd_, SOL_SOCKET, SO_REUSEPORT, 1) || set_int(fd_, IPPROTO_IP, IP_MULTICAST_ALL, 0) ||
	    set_int(fd_, IPPROTO_IP, IP_PKTINFO, 1) ||
	    bind(fd_, reinterpret_cast<sockaddr *>(&any), sizeof(any)) ||
	    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)))
		die("sniffer");
}

sniffer::~sniffer()
{
	close(fd_);
}

bool sniffer::recv(datagram *out, int timeout_ms)
{
	return recv_datagram(fd_, out, timeout_ms);
}

udp_socket::udp_socket(const char *addr, u16 port)
{
	fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_in a = inet(addr, port);
	if (fd_ < 0 || set_int(fd_, SOL_SOCKET, SO_REUSEADDR, 1) ||
	    set_int(fd_, SOL_SOCKET, SO_REUSEPORT, 1) || set_int(fd_, IPPROTO_IP, IP_PKTINFO, 1) ||
	    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)))
		die("udp_socket");
}

udp_socket::~udp_socket()
{
	close(fd_);
}

void udp_socket::send_to(const std::vector<u8> &msg, const char *addr, u16 port)
{
	sockaddr_in to = inet(addr, port);
	// A short send counts as a failure, the same as an error.
	if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) !=
	    (ssize_t)msg.size())
		die("udp_socket::send_to");
}

bool udp_socket::recv(datagram *out, int timeout_ms)
{
	return recv_datagram(fd_, out, timeout_ms);
}

int open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	int n = 0;
	// Skips "." and ".."; descriptor entries are digit names, so no real entry starts with a dot.
	while (dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1; // the directory's own descriptor
}

} // namespace mdns_test
