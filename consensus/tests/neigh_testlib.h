// Helpers for the neighbour-set tests and benchmark: neighbour sets on one
// runtime process, raw peers that speak the wire by hand over blocking
// sockets, and the log. Everything runs inside the test runner's network
// namespace, each node on its own loopback address (127.0.0.N:2510).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "co_testlib.h"
#include "neigh.h"

namespace neightest {

inline constexpr u32 test_proto = 5;
inline constexpr u8 test_cluster[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr const char *test_cluster_name = "test-cluster";

ruk_netaddr addr_of(int host, u16 port = 2510); // 127.0.0.host:port
std::string addr_str(int host, u16 port = 2510);

// A neighbour set with counting callbacks; fields are read on the loop.
struct tset {
	neigh_set ns{};
	ruk_netaddr listen{};
	int connected = 0, orphans = 0, closed = 0;
	std::vector<double> connected_at, closed_at; // now_s() of each call
	std::vector<std::pair<u32, u32>> msgs; // (sender id at 24, sequence at 28)
	std::vector<u32> msg_types;
	bool keep_orphans = false; // orphan_connected set
	struct ruk_stats *stats = nullptr;
};

// Made on the loop of p: init, stats, callbacks, cluster id and name (unless
// zero / NULL), listen on 127.0.0.host:2510, then add each peer id at
// 127.0.0.id:2510.
void make_set(ruk_process *p, tset &t, u32 id, int host, const std::vector<u32> &peers,
	      const u8 *cluster = test_cluster, const char *cluster_name = test_cluster_name,
	      u32 srv_version = 20, const char *auth_name = nullptr);
// fini on the loop and wait for the live count to reach 0; frees the stats.
void end_set(ruk_process *p, tset &t);

// Runs fn on the loop; waits on the loop for cond.
void on_loop(ruk_process *p, const std::function<void()> &fn);
bool loop_until(ruk_process *p, const std::function<bool()> &cond, int ms = 20000);

// A frame of the handshake: 666 or 667. size_override 0: 96 + payload.
struct hello_fields {
	u32 type = NEIGH_MSG_HELLO;
	u32 id = 2;
	u32 srv = 20;
	ruk_netaddr addr{};
	u32 proto = test_proto;
	u8 cluster[16]{};
	u8 digest[16]{};
	std::string payload;
	s64 payload_len = -1; // -1: the payload's length
	u32 size = 0;	      // 0: 96 + payload
};
hello_fields good_hello(u32 id, int host);
std::vector<u8> frame(const hello_fields &h);
std::vector<u8> raw_frame(u32 size, u32 type, u32 body_bytes); // zero body
void digest_of(const char *name, u8 out[16]);

// A blocking TCP connection of the test thread.
class raw_conn {
public:
	raw_conn() = default;
	explicit raw_conn(int fd) : fd_(fd) {}
	raw_conn(raw_conn &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
	raw_conn &operator=(raw_conn &&o) noexcept;
	~raw_conn();
	int fd() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	bool send(const std::vector<u8> &bytes);
	// One frame: 1 read, 0 the peer closed, -1 nothing within ms.
	int read_frame(std::vector<u8> &out, int ms);
	// Reads frames until the peer closes: true when it closed within ms.
	bool wait_closed(int ms, std::vector<u32> *types = nullptr);
	void close();

private:
	int fd_ = -1;
};

// Dials 127.0.0.to:port from 127.0.0.from (port chosen by the kernel).
raw_conn raw_dial(int from, int to, u16 port = 2510);
// A listener on 127.0.0.host:port, and one accept with a deadline.
int raw_listen(int host, u16 port = 2510, int backlog = 16);
raw_conn raw_accept(int lfd, int ms);

// The log of the running test, at level 8, in a scratch file.
void log_start(const std::string &name);
std::string log_text();
int log_count(const std::string &what);

std::string scratch(const std::string &name);
// A key file "name secret" of mode 0600; a fresh secret each call.
std::string write_key_file(const std::string &file, const char *name);

double now_s();

} // namespace neightest
