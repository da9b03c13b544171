// Network namespaces for the library's network tests: links and addresses
// made with rtnetlink calls alone, a second namespace (a thread or a child
// process), and a sniffer of mDNS traffic on one link.
//
// Every binary that uses this first calls netns_guard(), which exits 77
// unless lo is its only link, so it never touches a real machine's
// interfaces, also when started by hand; its first veth pair goes through
// veth_add_or_skip(), which exits 77 when links cannot be made here.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruk/types.h"

namespace mdns_test {

// Exits 77 with one line unless lo is the only link of this namespace.
void netns_guard();

// rtnetlink calls in the calling thread's namespace: 0 or a negative errno.
// A veth pair; the peer goes into the namespace of the thread or process
// `peer_ns_pid` when it is not 0.
int veth_add(const char *name, const char *peer, pid_t peer_ns_pid = 0);
// veth_add, exiting 77 when links cannot be made (EPERM, EOPNOTSUPP).
void veth_add_or_skip(const char *name, const char *peer, pid_t peer_ns_pid = 0);
int link_up(const char *name, bool up);
int link_multicast(const char *name, bool on);
int link_del(const char *name);
int addr_add(const char *name, const char *ipv4, int prefix);
int addr_del(const char *name, const char *ipv4, int prefix);

// A thread in a network namespace of its own: sockets made by calls it runs
// stay in that namespace.
class netns_thread {
public:
	netns_thread();
	~netns_thread();
	netns_thread(const netns_thread &) = delete;
	netns_thread &operator=(const netns_thread &) = delete;
	// Runs fn on the thread and waits for it.
	void run(const std::function<void()> &fn);
	pid_t tid() const { return tid_; }

private:
	void main();
	std::mutex mu_;
	std::condition_variable cv_;
	const std::function<void()> *job_ = nullptr;
	bool done_ = false, stop_ = false;
	pid_t tid_ = 0;
	std::thread thread_;
};

// A child process in a network namespace of its own, held until go().
class netns_child {
public:
	// fn's result is the child's exit status.
	explicit netns_child(std::function<int()> fn);
	~netns_child();
	netns_child(const netns_child &) = delete;
	netns_child &operator=(const netns_child &) = delete;
	pid_t pid() const { return pid_; }
	// Lets the child run fn.
	void go();
	// Its exit status, or -1 when it did not exit normally.
	int wait();

private:
	pid_t pid_ = -1;
	int go_fd_ = -1;
};

struct datagram {
	std::vector<u8> bytes;
	sockaddr_in src{};
	int ifindex = 0;
};

// A UDP socket on 0.0.0.0:5335 beside the library's, joined to 224.0.0.251
// on one link only.
class sniffer {
public:
	explicit sniffer(int ifindex);
	~sniffer();
	sniffer(const sniffer &) = delete;
	sniffer &operator=(const sniffer &) = delete;
	// The next datagram within timeout_ms; false when none came.
	bool recv(datagram *out, int timeout_ms);

private:
	int fd_ = -1;
};

// A UDP socket bound to addr:port (port 0: ephemeral) for hand-made queries.
class udp_socket {
public:
	udp_socket(const char *addr, u16 port);
	~udp_socket();
	udp_socket(const udp_socket &) = delete;
	udp_socket &operator=(const udp_socket &) = delete;
	void send_to(const std::vector<u8> &msg, const char *addr, u16 port);
	bool recv(datagram *out, int timeout_ms);

private:
	int fd_ = -1;
};

// Entries of /proc/self/fd.
int open_fds();

} // namespace mdns_test
