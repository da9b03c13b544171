/*
 * Provides the test scaffolding for the neighbour set. Callbacks on a tset count connects, closes
 * and orphans and log message headers, reaching their tset through ns.owner. on_loop and
 * loop_until run code on the process loop, or poll a condition there, from the test thread. frame
 * and raw_frame build handshake frames by hand, and raw_conn sends and reads them over blocking
 * loopback sockets. make_set must come before any traffic, and end_set after, because end_set
 * waits for the live neighbour count to reach zero and only then frees the stats.
 */
#include "neigh_testlib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "auth_testlib.h"
#include "paxos_msg.h"
#include "ruk/log.h"
#include "ruk/stats.h"

#ifndef NEIGH_SCRATCH
#define NEIGH_SCRATCH "/tmp/neigh_scratch"
#endif

namespace neightest {

// Goes through the string form, and aborts if ruk_parse_netaddr fails, so a bad host stops the run
// instead of yielding a zeroed address.
ruk_netaddr addr_of(int host, u16 port)
{
	ruk_netaddr a;
	std::string s = addr_str(host, port);
	if (ruk_parse_netaddr(s.c_str(), &a))
		abort();
	return a;
}

std::string addr_str(int host, u16 port)
{
	return "127.0.0." + std::to_string(host) + ":" + std::to_string(port);
}

namespace {

// Only valid for sets built by make_set, which points ns.owner at the tset.
tset *of(neigh *n)
{
	return static_cast<tset *>(n->set->owner);
}

// The type at offset 4 is logged for every message, but the pair only when the message has at
// least 32 bytes, so msgs can be shorter than msg_types. The callback frees m, so it owns it.
void t_get_msg(neigh *n, ruk_msg *m)
{
	const void *d = ruk_msg_data(m);
	tset *t = of(n);
	t->msg_types.push_back(msg_get_u32(d, 4));
	if (m->size >= 32)
		t->msgs.emplace_back(msg_get_u32(d, 24), msg_get_u32(d, 28));
	ruk_free_msg(m);
}

void t_connected(neigh *n)
{
	of(n)->connected++;
	of(n)->connected_at.push_back(now_s());
}

void t_orphan(neigh *n)
{
	of(n)->orphans++;
}

void t_closed(neigh *n)
{
	of(n)->closed++;
	of(n)->closed_at.push_back(now_s());
}

} // namespace

void on_loop(ruk_process *p, const std::function<void()> &fn)
{
	cotest::on_loop(p, 0, fn);
}

// cond is evaluated on the loop at each poll, so it may read tset fields. Returns false if it is
// still not true after ms.
bool loop_until(ruk_process *p, const std::function<bool()> &cond, int ms)
{
	return cotest::wait_until([&] {
		bool r = false;
		on_loop(p, [&] { r = cond(); });
		return r;
	}, ms);
}

void make_set(ruk_process *p, tset &t, u32 id, int host, const std::vector<u32> &peers,
	      const u8 *cluster, const char *cluster_name, u32 srv_version, const char *auth_name)
{
	t.listen = addr_of(host);
	int r = -1;
	on_loop(p, [&] {
		neigh_set_init(&t.ns, p);
		t.ns.owner = &t;
		t.ns.get_msg = t_get_msg;
		t.ns.connected = t_connected;
		t.ns.closed = t_closed;
		if (t.keep_orphans)
			t.ns.orphan_connected = t_orphan;
		t.stats = ruk_prometheus_alloc();
		if (!t.stats || neigh_set_init_stats(&t.ns, t.stats))
			abort();
		if (cluster)
			neigh_set_cluster_id(&t.ns, cluster);
		if (cluster_name)
			neigh_set_cluster_name(&t.ns, cluster_name);
		if (auth_name)
			neigh_set_auth(&t.ns, auth_name);
		t.ns.payload = &t.listen;
		t.ns.payload_len = sizeof(t.listen);
		r = neigh_set_local(&t.ns, id, &t.listen, test_proto, srv_version);
		for (u32 peer : peers) {
			ruk_netaddr a = addr_of((int)peer);
			if (!neigh_set_add(&t.ns, peer, &a))
				abort();
		}
	});
	ASSERT_EQ(r, 0) << "listen on " << addr_str(host);
}

void end_set(ruk_process *p, tset &t)
{
	on_loop(p, [&] { neigh_set_fini(&t.ns); });
	// The stats are freed only after this wait ends, whether the count reached 0 or the wait timed
	// out.
	EXPECT_TRUE(loop_until(p, [&] { return t.ns.nr_neighs == 0; }, 10000))
		<< "neighbour objects left after fini";
	if (t.stats)
		ruk_prometheus_free(t.stats);
	t.stats = nullptr;
}

void digest_of(const char *name, u8 out[16])
{
	// len is in/out for EVP_Digest; MD5 writes exactly 16 bytes.
	unsigned len = 16;
	EVP_Digest(name, strlen(name), out, &len, EVP_md5(), nullptr);
}

hello_fields good_hello(u32 id, int host)
{
	hello_fields h;
	h.id = id;
	h.addr = addr_of(host);
	memcpy(h.cluster, test_cluster, 16);
	digest_of(test_cluster_name, h.digest);
	h.payload.assign(reinterpret_cast<const char *>(&h.addr), sizeof(h.addr));
	return h;
}

std::vector<u8> frame(const hello_fields &h)
{
	// payload_len and size may both disagree with the real payload, so malformed hellos can be
	// sent. The buffer is first made large enough for every field and the payload, and is then cut
	// or zero-padded to size. With a 24-byte payload: size 0 gives 120 bytes, and size 200 gives
	// 200 bytes, the last 80 of them zero.
	u32 plen = h.payload_len < 0 ? (u32)h.payload.size() : (u32)h.payload_len;
	u32 size = h.size ? h.size : NEIGH_HELLO_FIXED + (u32)h.payload.size();
	std::vector<u8> b(std::max<u32>(size, NEIGH_HELLO_FIXED + (u32)h.payload.size()));
	u8 *d = b.data();
	msg_put_u32(d, 0, size);
	msg_put_u32(d, 4, h.type);
	msg_put_u32(d, 24, h.id);
	msg_put_u32(d, 28, h.srv);
	memcpy(d + 32, &h.addr, 24);
	msg_put_u32(d, 56, plen);
	msg_put_u32(d, 60, h.proto);
	memcpy(d + 64, h.cluster, 16);
	memcpy(d + 80, h.digest, 16);
	memcpy(d + 96, h.payload.data(), h.payload.size());
	b.resize(size);
	return b;
}

std::vector<u8> raw_frame(u32 size, u32 type, u32 body_bytes)
{
	// The declared size is independent of the buffer length, and the body stays zero, so the
	// header can lie about the frame's length.
	std::vector<u8> b(NEIGH_HDR_SIZE + body_bytes);
	msg_put_u32(b.data(), 0, size);
	msg_put_u32(b.data(), 4, type);
	return b;
}

raw_conn &raw_conn::operator=(raw_conn &&o) noexcept
{
	close();
	fd_ = o.fd_;
	o.fd_ = -1;
	return *this;
}

raw_conn::~raw_conn()
{
	close();
}

void raw_conn::close()
{
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
}

bool raw_conn::send(const std::vector<u8> &bytes)
{
	size_t off = 0;
	while (off < bytes.size()) {
		// Partial sends are looped until done. MSG_NOSIGNAL turns a closed peer into a false
		// return instead of SIGPIPE.
		ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return false;
		off += (size_t)n;
	}
	return true;
}

namespace {

// Reads exactly len bytes before the deadline: 1, 0 closed, -1 timed out.
int read_full(int fd, u8 *p, size_t len, double deadline)
{
	size_t got = 0;
	while (got < len) {
		// A poll timeout or error just loops back to recheck the deadline; a recv of 0 or an error
		// is reported as closed.
		int left = (int)((deadline - now_s()) * 1000);
		if (left <= 0)
			return -1;
		pollfd pf{fd, POLLIN, 0};
		if (poll(&pf, 1, left) <= 0)
			continue;
		ssize_t n = ::recv(fd, p + got, len - got, 0);
		if (n <= 0)
			return 0;
		got += (size_t)n;
	}
	return 1;
}

} // namespace

int raw_conn::read_frame(std::vector<u8> &out, int ms)
{
	double deadline = now_s() + ms / 1000.0;
	u8 hdr[NEIGH_HDR_SIZE];
	int r = read_full(fd_, hdr, sizeof(hdr), deadline);
	if (r <= 0)
		return r;
	u32 size = msg_get_u32(hdr, 0);
	// A size out of range is reported as closed (0), and the stream is left mid-frame.
	if (size < NEIGH_HDR_SIZE || size > NEIGH_MAX_FRAME)
		return 0;
	out.assign(hdr, hdr + NEIGH_HDR_SIZE);
	out.resize(size);
	// A body may take long behind a large queue: the deadline counts for the
	// header only.
	return read_full(fd_, out.data() + NEIGH_HDR_SIZE, size - NEIGH_HDR_SIZE, now_s() + 60);
}

bool raw_conn::wait_closed(int ms, std::vector<u32> *types)
{
	double deadline = now_s() + ms / 1000.0;
	std::vector<u8> f;
	for (;;) {
		int left = (int)((deadline - now_s()) * 1000);
		if (left <= 0)
			return false;
		// Each frame gets only the time left, so a peer that keeps sending still ends in false at
		// the deadline.
		int r = read_frame(f, left);
		if (r == 0)
			return true;
		if (r < 0)
			return false;
		if (types)
			types->push_back(msg_get_u32(f.data(), 4));
	}
}

namespace {

sockaddr_in sin_of(int host, u16 port)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port);
	// The host goes in the low byte: host 3 gives 127.0.0.3.
	sa.sin_addr.s_addr = htonl((127u << 24) | (u32)host);
	return sa;
}

} // namespace

raw_conn raw_dial(int from, int to, u16 port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// Port 0 lets the kernel pick the source port, while the source address is fixed so the set
	// sees the dial coming from 127.0.0.from.
	sockaddr_in src = sin_of(from, 0), dst = sin_of(to, port);
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	if (bind(fd, (sockaddr *)&src, sizeof(src)) || connect(fd, (sockaddr *)&dst, sizeof(dst))) {
		::close(fd);
		return raw_conn();
	}
	return raw_conn(fd);
}

int raw_listen(int host, u16 port, int backlog)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	// SO_REUSEADDR lets consecutive tests rebind the same port while old connections sit in
	// TIME_WAIT.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in sa = sin_of(host, port);
	if (bind(fd, (sockaddr *)&sa, sizeof(sa)) || listen(fd, backlog)) {
		::close(fd);
		return -1;
	}
	return fd;
}

raw_conn raw_accept(int lfd, int ms)
{
	pollfd pf{lfd, POLLIN, 0};
	// A timeout or poll error gives an empty conn; a failed accept4 stores -1, so ok() is false.
	if (poll(&pf, 1, ms) <= 0)
		return raw_conn();
	return raw_conn(accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
}

std::string scratch(const std::string &name)
{
	const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
	// Builds NEIGH_SCRATCH/pid/Suite.Test/name. It must be called inside a running test, since
	// current_test_info is dereferenced.
	std::filesystem::path d = std::filesystem::path(NEIGH_SCRATCH) / std::to_string(getpid()) /
				  (std::string(t->test_suite_name()) + "." + t->name());
	std::filesystem::create_directories(d);
	return (d / name).string();
}

namespace {
std::string g_log;
}

void log_start(const std::string &name)
{
	g_log = scratch(name);
	// The old file is removed so log_text and log_count see only this test's lines.
	unlink(g_log.c_str());
	ASSERT_EQ(ruk_set_logfile(g_log.c_str()), 0);
	ruk_set_log_level(8);
}

std::string log_text()
{
	std::ifstream f(g_log);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

int log_count(const std::string &what)
{
	std::string text = log_text();
	int n = 0;
	// The search restarts at p+1, so overlapping matches count: "aa" in "aaa" counts 2.
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
		n++;
	return n;
}

std::string write_key_file(const std::string &file, const char *name)
{
	std::string path = scratch(file);
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	// Any open failure or short write aborts. fchmod forces 0600 even on an existing file, since
	// the open mode applies only on creation.
	std::string line = std::string(name) + " " + authtest::random_hex(64) + "\n";
	if (fd < 0 || write(fd, line.data(), line.size()) != (ssize_t)line.size())
		abort();
	fchmod(fd, 0600);
	::close(fd);
	return path;
}

double now_s()
{
	using namespace std::chrono;
	// The steady clock is monotonic, so the callbacks' timestamps compare reliably within one run.
	return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace neightest
