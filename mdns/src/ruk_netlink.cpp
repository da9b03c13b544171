// The link tracker: follows the kernel's links and IPv4 addresses through
// an rtnetlink socket and calls its owner's hooks as they change.
//
// Once the loop runs, the writable socket sends the link dump request; the
// end of that dump turns the write interest on again for the address dump.
// Notifications of links and addresses arrive beside and after the dumps.
// The reader takes one datagram per call: the registration is
// level-triggered, so it is called again while more are queued. Every
// message and attribute is read inside its own bounds, and only messages
// from the kernel are read.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mdns_int.h"
#include "ruk/ioconn.h"

namespace {

// Links, IPv4 addresses and IPv6 addresses.
constexpr u32 kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
// The bind in ruk_netlink_init subscribes to exactly these groups, and the assertion fails the
// build if the constants ever combine to another mask.
static_assert(kGroups == 0x111);
// Each recvmsg reads into a stack buffer of this size. A datagram longer than this arrives with
// MSG_TRUNC, and nl_readable skips it whole.
constexpr size_t kReadBuf = 8192;
// AF_PACKET: the link dump lists every link, the address dump every family.
constexpr u8 kDumpFamily = 17;
// Both dump requests carry this sequence number. Replies are never matched against it: only the
// NLMSG_DONE type ends a dump.
constexpr u32 kDumpSeq = 1;

// The registration's argument: the tracker for the callbacks, the
// descriptor for destroy, which may run after the tracker is gone.
struct nl_conn {
	// Read only by the read and write callbacks. nl_destroy uses fd alone.
	ruk_netlink *nl;
	int fd;
};

// Recovers the link from its node embedded in nl->links.
ruk_netlink_link *link_of(rb_node *n)
{
	return rb_entry(n, ruk_netlink_link, node);
}

ruk_netlink_addr *addr_of(rb_node *n)
{
	return rb_entry(n, ruk_netlink_addr, node);
}

// The slot where `key` is or would go, and its parent.
template <class Key, class KeyOf>
rb_node **find_slot(rb_root *root, Key key, KeyOf key_of, rb_node **parent)
{
	// Walks down from the root, left for a smaller key and right for a larger one, and stops at an
	// equal key or an empty child. For example, with 4 at the root and 9 as its right child, key 6
	// goes right of 4, then left of 9 to an empty slot whose parent is 9. The add functions link
	// new nodes into that slot.
	rb_node **link = &root->rb_node;
	*parent = nullptr;
	while (*link && key_of(*link) != key) {
		*parent = *link;
		link = key < key_of(*link) ? &(*link)->rb_left : &(*link)->rb_right;
	}
	return link;
}

template <class Key, class KeyOf>
rb_node *find_node(rb_root *root, Key key, KeyOf key_of)
{
	rb_node *parent;
	// The parent is discarded. The slot holds either the matching node or null.
	return *find_slot(root, key, key_of, &parent);
}

int link_index(rb_node *n)
{
	return link_of(n)->index;
}

u32 addr_key(rb_node *n)
{
	return addr_of(n)->addr;
}

void free_link(ruk_netlink_link *link)
{
	// Takes the root each time, because rb_delete rebalances the tree. Every address node is freed
	// before the name and the link. Callers must first unlink the link from nl->links.
	while (rb_node *n = link->addrs.rb_node) {
		rb_delete(&link->addrs, n);
		ruk_free(addr_of(n));
	}
	ruk_free(link->name);
	ruk_free(link);
}

char *copy_name(const char *name)
{
	size_t n = strlen(name) + 1;
	// Copies the terminator too. Returns null on a failed allocation, and callers then keep the
	// name they had.
	auto *copy = static_cast<char *>(MDNS_MALLOC(n));
	if (copy)
		memcpy(copy, name, n);
	return copy;
}

void set_write_interest(ruk_netlink *nl, bool on)
{
	// Read interest stays on in both cases. Write interest alone drives the dump requests.
	ruk_ioconn_set_events(nl->conn, on ? RUK_IO_READ | RUK_IO_WRITE : RUK_IO_READ);
}

/* ---- Dump requests ---- */

// Sends the request of the current dump state. 0 or a negative errno.
int send_dump(ruk_netlink *nl, int fd)
{
	// The request's nlmsg_pid is the port id the kernel assigned at bind, and it is read back on
	// every send.
	sockaddr_nl self{};
	socklen_t len = sizeof(self);
	if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) < 0) {
		int e = errno;
		RUK_TRACE(7, "getsockname() for netlink socket failed: %s", strerror(e));
		return -e;
	}
	// A short address or another family means fd is not a bound netlink socket, so no request is
	// sent.
	if (len != sizeof(self) || self.nl_family != AF_NETLINK) {
		RUK_TRACE(7, "Got invalid netlink socket address");
		return -EINVAL;
	}
	struct {
		nlmsghdr h;
		union {
			ifinfomsg link;
			ifaddrmsg addr;
		};
	} req{};
	// Any state other than links sends the address request. The done state never gets here,
	// because nl_writable returns first.
	const bool links = nl->dump_state == RUK_NL_DUMP_LINKS;
	// NLMSG_LENGTH adds the aligned header size to the body size, so the request ends right after
	// the ifinfomsg or ifaddrmsg and carries no attributes.
	req.h.nlmsg_len = NLMSG_LENGTH(links ? sizeof(ifinfomsg) : sizeof(ifaddrmsg));
	req.h.nlmsg_type = links ? RTM_GETLINK : RTM_GETADDR;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = kDumpSeq;
	req.h.nlmsg_pid = self.nl_pid;
	if (links)
		req.link.ifi_family = kDumpFamily;
	else
		req.addr.ifa_family = kDumpFamily;
	// A zero nl_pid addresses the kernel.
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
		   sizeof(kernel)) < 0) {
		int e = errno;
		RUK_TRACE(7, "Failed to send netlink message: %s", strerror(e));
		return -e;
	}
	return 0;
}

void nl_writable(ruk_ioconn *, void *arg)
{
	auto *c = static_cast<nl_conn *>(arg);
	ruk_netlink *nl = c->nl;
	// With a dump in flight, or every dump finished, there is nothing to send. Write interest is
	// dropped so the level-triggered loop stops calling here.
	if (nl->dumping || nl->dump_state == RUK_NL_DUMP_DONE) {
		set_write_interest(nl, false);
		return;
	}
	int e = send_dump(nl, c->fd);
	// dumping stays set until NLMSG_DONE arrives, and dump_done then moves the state on.
	if (!e)
		nl->dumping = true;
	// A full socket buffer clears; anything else would fail again at once.
	if (e != -EAGAIN && e != -EINTR && e != -ENOBUFS)
		set_write_interest(nl, false);
}

void dump_done(ruk_netlink *nl)
{
	// An NLMSG_DONE with no dump in flight is ignored, and the state stays where it is.
	if (!nl->dumping)
		return;
	nl->dumping = false;
	// A loss during the dump restarts at links instead of going on, since the dump that just ended
	// may have missed changes.
	if (nl->redump) {
		nl->redump = false;
		nl->dump_state = RUK_NL_DUMP_LINKS;
	} else {
		// Advances to the next state. Write interest is turned back on unless the new state is
		// done.
		nl->dump_state++;
	}
	if (nl->dump_state != RUK_NL_DUMP_DONE)
		set_write_interest(nl, true);
}

// The kernel dropped notifications: dump again, after a running dump ends.
void notifications_lost(ruk_netlink *nl)
{
	ruk_log(3, "mdns|netlink: notifications lost, requesting the links and addresses again");
	// A second request cannot overlap a running dump, so the restart is only recorded here, and
	// dump_done acts on it.
	if (nl->dumping) {
		nl->redump = true;
		return;
	}
	// When idle or finished, the state goes back to links at once, and nl_writable sends the
	// request once the socket is writable.
	nl->dump_state = RUK_NL_DUMP_LINKS;
	set_write_interest(nl, true);
}

/* ---- Messages ---- */

bool attr_u32(const rtattr *a, u32 *out)
{
	// Only a payload of exactly four bytes is accepted. Otherwise out is left unchanged and false
	// is returned.
	if (RTA_PAYLOAD(a) != sizeof(u32))
		return false;
	memcpy(out, RTA_DATA(a), sizeof(u32));
	return true;
}

// Attributes of one RTM_NEWLINK message. name points into the read buffer, so it lives only while
// that message is handled. The has_ flags tell an absent link or master apart from an index of 0.
struct link_attrs {
	const char *name = nullptr;
	u32 mtu = 0;
	u32 link = 0, master = 0;
	bool has_link = false, has_master = false;
};

link_attrs read_link_attrs(nlmsghdr *h, ifinfomsg *ifi)
{
	link_attrs at;
	// IFLA_PAYLOAD is the length after the ifinfomsg. RTA_OK stops at the first attribute that
	// would run past it, so a malformed tail just ends the loop.
	int len = (int)IFLA_PAYLOAD(h);
	for (rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
		switch (a->rta_type) {
		case IFLA_IFNAME:
			// Only a name that ends inside its attribute.
			if (RTA_PAYLOAD(a) && memchr(RTA_DATA(a), 0, RTA_PAYLOAD(a)))
				at.name = static_cast<const char *>(RTA_DATA(a));
			break;
		case IFLA_MTU:
			// A malformed MTU leaves mtu at 0, which new_link treats as absent.
			attr_u32(a, &at.mtu);
			break;
		case IFLA_LINK:
			at.has_link = attr_u32(a, &at.link);
			break;
		case IFLA_MASTER:
			at.has_master = attr_u32(a, &at.master);
			break;
		}
	}
	return at;
}

void new_link(ruk_netlink *nl, nlmsghdr *h)
{
	RUK_LOG(9, "netlink: RTM_NEWLINK");
	// A message too short for its ifinfomsg is dropped before NLMSG_DATA is read.
	if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return;
	auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
	// Bridge port notices describe a port's bridge state, not the link.
	if (ifi->ifi_family == AF_BRIDGE)
		return;
	link_attrs at = read_link_attrs(h, ifi);
	ruk_netlink_link *link = ruk_netlink_get_iface(nl, ifi->ifi_index);
	const bool known = link;
	// An unknown link is created only when the notice carries both a name and a nonzero MTU.
	// Otherwise the notice is dropped, and a later one may add the link.
	if (!known) {
		if (!at.name || !at.mtu)
			return;
		link = ruk_netlink_add_link(nl, ifi->ifi_index, at.name);
		if (!link) {
			ruk_log(0, "Memory allocation failed");
			return;
		}
	} else if (at.name && strcmp(at.name, link->name)) {
		// A renamed link gets a fresh copy. If the copy fails, the old name stays.
		if (char *copy = copy_name(at.name)) {
			ruk_free(link->name);
			link->name = copy;
		}
	}
	// Flags are replaced on every notice. MTU, link and master change only when the message
	// carries them, so a partial notice keeps the earlier values.
	link->flags = ifi->ifi_flags;
	if (at.mtu)
		link->mtu = at.mtu;
	if (at.has_link)
		link->link = (int)at.link;
	if (at.has_master)
		link->master = (int)at.master;
	// The hooks run after the fields are set: newlink for a link first seen here, modlink for
	// every later notice, whether or not anything changed.
	if (!known) {
		RUK_LOG(9, "netlink: found interface %s(%d)", link->name, link->index);
		if (nl->newlink)
			nl->newlink(link);
	} else {
		RUK_LOG(9, "netlink: updated interface %s(%d)", link->name, link->index);
		if (nl->modlink)
			nl->modlink(link);
	}
}

void del_link(ruk_netlink *nl, nlmsghdr *h)
{
	RUK_LOG(9, "netlink: RTM_DELLINK");
	if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return;
	auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
	// Skipped for the same reason as in new_link, so a bridge port notice does not delete the
	// link.
	if (ifi->ifi_family == AF_BRIDGE)
		return;
	ruk_netlink_link *link = ruk_netlink_get_iface(nl, ifi->ifi_index);
	if (!link) {
		RUK_LOG(9, "netlink: interface is already deleted: %u", (unsigned)ifi->ifi_index);
		return;
	}
	RUK_LOG(9, "netlink: deleting interface %s(%d)", link->name, link->index);
	// The link leaves the tree before dellink runs, so the hook still sees its addresses but can
	// no longer find it by index. free_link then releases everything.
	rb_delete(&nl->links, &link->node);
	if (nl->dellink)
		nl->dellink(link);
	free_link(link);
}

void addr_change(ruk_netlink *nl, nlmsghdr *h, bool added)
{
	RUK_LOG(9, added ? "netlink: RTM_NEWADDR" : "netlink: RTM_DELADDR");
	if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
		return;
	auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
	// Only IPv4 addresses are kept, even though the socket also joins the IPv6 address group.
	if (ifa->ifa_family != AF_INET)
		return;
	// Addresses of links not yet known are dropped. Since links are dumped before addresses, the
	// links are known first.
	ruk_netlink_link *link = ruk_netlink_get_iface(nl, (int)ifa->ifa_index);
	if (!link) {
		RUK_LOG(9, "netlink: Unknown interface: %u", ifa->ifa_index);
		return;
	}
	u32 addr = 0;
	bool found = false;
	int len = (int)IFA_PAYLOAD(h);
	// found reflects the last IFA_ADDRESS attribute. Only a four-byte payload sets it, and addr
	// then holds those bytes unchanged.
	for (rtattr *a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len))
		if (a->rta_type == IFA_ADDRESS)
			found = attr_u32(a, &addr);
	if (!found)
		return;
	ruk_netlink_addr *node = ruk_netlink_get_addr(link, addr);
	// A duplicate add returns without calling newaddr, so a dump that repeats known addresses does
	// not notify twice.
	if (added) {
		if (node)
			return;
		node = ruk_netlink_add_addr(link, addr);
		if (!node) {
			ruk_log(0, "Memory allocation failed");
			return;
		}
		RUK_LOG(9, "netlink: new address for %s(%d)", link->name, link->index);
		if (nl->newaddr)
			nl->newaddr(link, node);
		return;
	}
	if (!node) {
		RUK_LOG(9, "netlink: Trying to delete an unknown address");
		return;
	}
	// As with links, the node leaves the tree before deladdr runs and is freed after it.
	rb_delete(&link->addrs, &node->node);
	if (nl->deladdr)
		nl->deladdr(link, node);
	ruk_free(node);
}

void handle_message(ruk_netlink *nl, nlmsghdr *h)
{
	switch (h->nlmsg_type) {
	case NLMSG_ERROR:
		// Error replies, acknowledgements included, are only logged and do not end a dump.
		RUK_LOG(9, "netlink: NLMSG_ERROR");
		break;
	case NLMSG_DONE:
		RUK_LOG(9, "netlink: NLMSG_DONE");
		dump_done(nl);
		break;
	case RTM_NEWLINK:
		new_link(nl, h);
		break;
	case RTM_DELLINK:
		del_link(nl, h);
		break;
	case RTM_NEWADDR:
	case RTM_DELADDR:
		addr_change(nl, h, h->nlmsg_type == RTM_NEWADDR);
		break;
	default:
		RUK_LOG(9, "netlink: message type %d, length %d", h->nlmsg_type, (int)h->nlmsg_len);
		break;
	}
}

void nl_readable(ruk_ioconn *, void *arg)
{
	auto *c = static_cast<nl_conn *>(arg);
	// Aligned for nlmsghdr so that messages can be read in place.
	alignas(nlmsghdr) u8 buf[kReadBuf];
	sockaddr_nl from{};
	iovec iov = {buf, sizeof(buf)};
	msghdr msg = mdns_msghdr(&from, sizeof(from), &iov, nullptr, 0);
	ssize_t n = recvmsg(c->fd, &msg, 0);
	if (n < 0) {
		int e = errno;
		// ENOBUFS means the kernel dropped notifications for this socket. The tables may be stale,
		// so both dumps are requested again.
		if (e == ENOBUFS)
			notifications_lost(c->nl);
		else if (e != EAGAIN && e != EINTR)
			RUK_TRACE(7, "Failed to receive netlink message: %s", strerror(e));
		return;
	}
	// The part of the datagram beyond the buffer is already gone, so nothing of it is parsed.
	if (msg.msg_flags & MSG_TRUNC) {
		ruk_log(3, "mdns|netlink: message of %zd bytes truncated, skipped", n);
		return;
	}
	// Port id 0 is the kernel. Datagrams from any other sender are ignored.
	if (n < (ssize_t)sizeof(nlmsghdr) || from.nl_pid != 0)
		return;
	int left = (int)n;
	// NLMSG_OK checks each header against the bytes left, and NLMSG_NEXT moves on by the aligned
	// length. One dump datagram may hold many messages.
	for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
		handle_message(c->nl, h);
}

void nl_destroy(void *arg)
{
	auto *c = static_cast<nl_conn *>(arg);
	// Closes the socket opened by ruk_netlink_init and frees only its own argument.
	close(c->fd);
	ruk_free(c);
}

} // namespace

ruk_netlink_link *ruk_netlink_add_link(ruk_netlink *nl, int ifindex, const char *name)
{
	rb_node *parent;
	rb_node **slot = find_slot(&nl->links, ifindex, link_index, &parent);
	// Precondition: the index is not in the tree yet. new_link and the test context look it up
	// first.
	RUK_ASSERT(!*slot);
	// The zeroed allocation leaves flags, mtu, link and master at 0 and gives addrs a null root,
	// which free_link treats as empty.
	auto *link = static_cast<ruk_netlink_link *>(MDNS_ZMALLOC(sizeof(ruk_netlink_link)));
	char *copy = link ? copy_name(name) : nullptr;
	if (!copy) {
		ruk_free(link);
		return nullptr;
	}
	link->nl = nl;
	link->index = ifindex;
	link->name = copy;
	// Links the node into the slot found above and rebalances, so the tree stays ordered by index.
	rb_link_node(&link->node, parent, slot);
	rb_insert_fixup(&nl->links, &link->node);
	return link;
}

ruk_netlink_addr *ruk_netlink_add_addr(ruk_netlink_link *link, u32 addr)
{
	rb_node *parent;
	rb_node **slot = find_slot(&link->addrs, addr, addr_key, &parent);
	// An address already present is returned as is, so adding the same address twice yields one
	// node.
	if (*slot)
		return addr_of(*slot);
	auto *node = static_cast<ruk_netlink_addr *>(MDNS_ZMALLOC(sizeof(ruk_netlink_addr)));
	if (!node)
		return nullptr;
	node->addr = addr;
	rb_link_node(&node->node, parent, slot);
	rb_insert_fixup(&link->addrs, &node->node);
	return node;
}

ruk_netlink_link *ruk_netlink_get_iface(ruk_netlink *nl, int ifindex)
{
	rb_node *n = find_node(&nl->links, ifindex, link_index);
	return n ? link_of(n) : nullptr;
}

ruk_netlink_addr *ruk_netlink_get_addr(ruk_netlink_link *link, u32 addr)
{
	rb_node *n = find_node(&link->addrs, addr, addr_key);
	return n ? addr_of(n) : nullptr;
}

int ruk_netlink_init(ruk_netlink *nl, ruk_process *process)
{
	nl->process = process;
	nl->links = RB_ROOT_INIT;
	// Starts in the link state with no dump running. The first writable event sends the link dump.
	nl->dump_state = RUK_NL_DUMP_LINKS;
	nl->dumping = nl->redump = false;
	nl->conn = nullptr;
	// Non-blocking, because both callbacks run from the event loop and must not wait.
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (fd < 0) {
		RUK_TRACE(7, "Failed to open netlink socket: %s", strerror(errno));
		return -1;
	}
	sockaddr_nl addr{};
	addr.nl_family = AF_NETLINK;
	addr.nl_groups = kGroups;
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
		RUK_TRACE(7, "Failed to bind netlink socket: %s", strerror(errno));
		close(fd);
		return -1;
	}
	auto *c = static_cast<nl_conn *>(MDNS_MALLOC(sizeof(nl_conn)));
	if (c) {
		*c = {nl, fd};
		// Registered for writing too, so the loop calls nl_writable as soon as the socket is
		// writable, and the link dump request goes out.
		nl->conn = ruk_ioconn_register(process, fd, RUK_IO_READ | RUK_IO_WRITE, nl_readable,
					       nl_writable, nl_destroy, c);
	}
	// Covers both a failed nl_conn allocation and a failed registration. Either way the descriptor
	// is closed here.
	if (!nl->conn) {
		ruk_log(3, "mdns|mdns: memory allocation failed");
		ruk_free(c);
		close(fd);
		return -1;
	}
	return 0;
}

void ruk_netlink_deinit(ruk_netlink *nl)
{
	// Every remaining link goes through dellink, just as if the kernel had deleted it, before the
	// socket is unregistered.
	while (rb_node *n = rb_first(&nl->links)) {
		ruk_netlink_link *link = link_of(n);
		rb_delete(&nl->links, n);
		if (nl->dellink)
			nl->dellink(link);
		free_link(link);
	}
	if (nl->conn) {
		ruk_ioconn_unregister(nl->conn);
		nl->conn = nullptr;
	}
}
