// Callback listeners and connectors: bound and refused dials, where the
// listener's callback and flags come from, unregistering inside the
// callback, an abort that completes inside the call, and a listener that
// runs out of descriptors without spinning.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "evloop.h"
#include "net_testlib.h"
#include "ruk/ruk_io.h"

namespace {

sockaddr_in loopback(u16 port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

// A blocking client connect from the test's thread; the descriptor.
int plain_connect(u16 port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in a = loopback(port);
	if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a))) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	return fd;
}

struct accepts {
	std::atomic<int> n{0};
	std::vector<int> fds;
	bool unregister_in_cb = false;
	bool keep = false; // keep the descriptors open
};

void on_accept(ruk_socklisten *l, int fd, const sockaddr *peer, socklen_t len)
{
	auto *a = static_cast<accepts *>(l->arg);
	EXPECT_TRUE(peer && len >= sizeof(sockaddr_in) && peer->sa_family == AF_INET);
	if (a->keep)
		a->fds.push_back(fd);
	else
		close(fd);
	if (a->unregister_in_cb)
		ruk_socklisten_unregister(l);
	a->n++;
}

ruk_socklisten *start_listener(ruk_process *p, u16 port, accepts *a, int *err = nullptr)
{
	sockaddr_in sa = loopback(port);
	ruk_socklisten *l = ruk_socklisten_alloc_sa(reinterpret_cast<sockaddr *>(&sa), sizeof(sa), on_accept);
	if (!l)
		return nullptr;
	l->arg = a;
	int e = ruk_socklisten_start(p, l, 0, nullptr);
	if (err)
		*err = e;
	if (e) {
		ruk_socklisten_unregister(l);
		return nullptr;
	}
	return l;
}

struct dial {
	std::atomic<int> calls{0};
	int err = -1;
	int fd = -1;
	bool in_start = false;
	bool called_in_start = false;
	sockaddr_in local{};
};

void on_done(ruk_sockconnect *h)
{
	auto *d = static_cast<dial *>(h->arg);
	d->called_in_start |= d->in_start;
	d->err = h->err;
	d->fd = h->fd;
	if (h->fd >= 0) {
		socklen_t len = sizeof(d->local);
		getsockname(h->fd, reinterpret_cast<sockaddr *>(&d->local), &len);
		close(h->fd);
	}
	ruk_sockconnect_unregister(h);
	d->calls++;
}

// Starts a connect to 127.0.0.1:port on loop 0, optionally bound.
void start_dial(ruk_process *p, u16 port, const char *bind_to, dial *d)
{
	cotest::on_loop(p, 0, [&] {
		ruk_netaddr to = nettest::addr(("127.0.0.1:" + std::to_string(port)).c_str());
		ruk_sockconnect *h = ruk_sockconnect_init(p, &to);
		ASSERT_NE(h, nullptr);
		if (bind_to)
			h->bind_addr = nettest::addr(bind_to);
		h->done = on_done;
		h->arg = d;
		d->in_start = true;
		ASSERT_EQ(ruk_sockconnect_start(h), 0);
		d->in_start = false;
	});
}

TEST(SockCb, BoundDialReachesItsListenerAndARefusedOneReports111)
{
	cotest::proc p(1);
	accepts acc;
	ruk_socklisten *l = nullptr;
	cotest::on_loop(p.get(), 0, [&] { l = start_listener(p.get(), 2222, &acc); });
	ASSERT_NE(l, nullptr);
	dial ok, refused;
	start_dial(p.get(), 2222, "127.0.0.1:0", &ok);
	start_dial(p.get(), 44314, nullptr, &refused);
	ASSERT_TRUE(cotest::wait_until([&] { return ok.calls == 1 && refused.calls == 1 && acc.n == 1; }, 10000));
	EXPECT_EQ(ok.err, 0);
	EXPECT_GE(ok.fd, 0);
	EXPECT_EQ(ok.local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
	EXPECT_EQ(refused.err, ECONNREFUSED);
	EXPECT_EQ(refused.fd, -1);
	EXPECT_FALSE(ok.called_in_start || refused.called_in_start) << "done ran inside start";
	cotest::on_loop(p.get(), 0, [&] { ruk_socklisten_unregister(l); });
}

// Dials to a refused port, each started from the done of the one before.
// A new socket takes the lowest free descriptor number, which the refused
// dial has just given back; its clean-up must not touch that number again,
// or it would take the new dial out of the loop and that one never reports.
struct redial {
	ruk_process *p = nullptr;
	std::vector<int> fds;  // socket of each dial, at start
	std::vector<int> errs; // err of each report
	std::atomic<int> calls{0};
};

void redial_start(redial *r)
{
	sockaddr_in a = loopback(44314);
	ruk_sockconnect *h = ruk_sockconnect_init_sa(r->p, reinterpret_cast<sockaddr *>(&a), sizeof(a));
	ASSERT_NE(h, nullptr);
	r->fds.push_back(h->fd);
	h->arg = r;
	h->done = [](ruk_sockconnect *h) {
		auto *r = static_cast<redial *>(h->arg);
		r->errs.push_back(h->err);
		if (r->errs.size() < 3)
			redial_start(r);
		r->calls++;
	};
	ASSERT_EQ(ruk_sockconnect_start(h), 0);
}

TEST(SockCb, RefusedDialRetriedFromItsCallbackReportsAgain)
{
	cotest::proc p(1);
	redial r;
	r.p = p.get();
	cotest::on_loop(p.get(), 0, [&] { redial_start(&r); });
	ASSERT_TRUE(cotest::wait_until([&] { return r.calls == 3; }, 10000))
		<< "a dial started inside the done of a refused one never reported";
	cotest::on_loop(p.get(), 0, [&] {
		EXPECT_EQ(r.errs, std::vector<int>(3, ECONNREFUSED));
		EXPECT_EQ(r.fds[1], r.fds[0]) << "the retry did not reuse the descriptor number";
	});
}

TEST(SockCb, ListenerUnregisteredInItsCallbackGetsNoSecondClient)
{
	cotest::proc p(1);
	accepts acc;
	acc.unregister_in_cb = true;
	cotest::on_loop(p.get(), 0, [&] { ASSERT_NE(start_listener(p.get(), 41324, &acc), nullptr); });
	int c1 = plain_connect(41324);
	ASSERT_GE(c1, 0);
	ASSERT_TRUE(cotest::wait_until([&] { return acc.n == 1; }, 10000));
	EXPECT_EQ(plain_connect(41324), -1) << "the listening socket is still open";
	for (int i = 0; i < 3; i++)
		cotest::on_loop(p.get(), 0, [] {});
	EXPECT_EQ(acc.n.load(), 1);
	close(c1);
}

TEST(SockCb, CallbackAndFlagsAtAllocOrStart)
{
	cotest::proc p(1);
	cotest::on_loop(p.get(), 0, [&] {
		sockaddr_in sa = loopback(41324);
		const auto *s = reinterpret_cast<sockaddr *>(&sa);
		// No callback anywhere, and an unknown flag.
		ruk_socklisten *l = ruk_socklisten_alloc_sa(s, sizeof(sa), nullptr);
		EXPECT_EQ(ruk_socklisten_start(p.get(), l, 0, nullptr), -EINVAL);
		EXPECT_EQ(ruk_socklisten_start(p.get(), l, 2, on_accept), -EINVAL);
		ruk_socklisten_unregister(l);
		ruk_netaddr bad{};
		bad.type = 9;
		EXPECT_EQ(ruk_socklisten_alloc(&bad), nullptr);
	});
	// The callback given at alloc, and one given at start with the
	// no-delay flag.
	for (bool at_start : {false, true}) {
		SCOPED_TRACE(at_start ? "callback at start" : "callback at alloc");
		accepts acc;
		ruk_socklisten *l = nullptr;
		cotest::on_loop(p.get(), 0, [&] {
			ruk_netaddr a = nettest::addr("127.0.0.1:41324");
			if (at_start) {
				l = ruk_socklisten_alloc(&a);
				l->arg = &acc;
				ASSERT_EQ(ruk_socklisten_start(p.get(), l, RUK_SOCKLISTEN_NODELAY, on_accept), 0);
			} else {
				l = start_listener(p.get(), 41324, &acc);
			}
		});
		ASSERT_NE(l, nullptr);
		int c = plain_connect(41324);
		EXPECT_TRUE(cotest::wait_until([&] { return acc.n == 1; }, 10000));
		close(c);
		cotest::on_loop(p.get(), 0, [&] { ruk_socklisten_unregister(l); });
	}
}

TEST(SockCb, RestartRightAfterCloseWithTimeWait)
{
	cotest::proc p(1);
	accepts acc;
	acc.keep = true;
	ruk_socklisten *l = nullptr;
	cotest::on_loop(p.get(), 0, [&] { l = start_listener(p.get(), 41324, &acc); });
	int c = plain_connect(41324);
	ASSERT_TRUE(cotest::wait_until([&] { return acc.n == 1; }, 10000));
	// The server side closes first, so its port goes to TIME_WAIT.
	close(acc.fds[0]);
	char b;
	EXPECT_EQ(read(c, &b, 1), 0);
	close(c);
	cotest::on_loop(p.get(), 0, [&] { ruk_socklisten_unregister(l); });
	accepts again;
	int err = 1;
	cotest::on_loop(p.get(), 0, [&] { l = start_listener(p.get(), 41324, &again, &err); });
	EXPECT_EQ(err, 0) << "restarting the listener failed to bind";
	if (l)
		cotest::on_loop(p.get(), 0, [&] { ruk_socklisten_unregister(l); });
}

// The owner of a pending connect aborts it and frees itself at once: done
// must have run, exactly once, before the abort returned.
TEST(SockCb, AbortCompletesInsideTheCall)
{
	cotest::proc p(1);
	accepts acc;
	ruk_socklisten *l = nullptr;
	cotest::on_loop(p.get(), 0, [&] { l = start_listener(p.get(), 41324, &acc); });
	struct owner {
		ruk_sockconnect *pending = nullptr;
		int done_calls = 0, err = 0;
	};
	static std::atomic<int> total_done{0};
	total_done = 0;
	cotest::on_loop(p.get(), 0, [&] {
		auto *o = new owner;
		ruk_netaddr to = nettest::addr("127.0.0.1:41324");
		o->pending = ruk_sockconnect_init(p.get(), &to);
		o->pending->arg = o;
		o->pending->done = [](ruk_sockconnect *h) {
			auto *o = static_cast<owner *>(h->arg);
			o->done_calls++;
			o->err = h->err;
			o->pending = nullptr;
			total_done++;
		};
		ASSERT_EQ(ruk_sockconnect_start(o->pending), 0);
		ruk_sockconnect_abort(o->pending, 9);
		EXPECT_EQ(o->done_calls, 1);
		EXPECT_EQ(o->err, 9);
		EXPECT_EQ(o->pending, nullptr);
		delete o; // a later callback would touch freed memory
		// A handle that never started goes without a callback.
		ruk_sockconnect *idle = ruk_sockconnect_init(p.get(), &to);
		idle->done = [](ruk_sockconnect *) { total_done++; };
		ruk_sockconnect_abort(idle, 9);
	});
	// Whatever reached the listener, no connect reports again.
	int c = plain_connect(41324);
	ASSERT_TRUE(cotest::wait_until([&] { return acc.n >= 1; }, 10000));
	for (int i = 0; i < 5; i++)
		cotest::on_loop(p.get(), 0, [] {});
	EXPECT_EQ(total_done.load(), 1);
	close(c);
	cotest::on_loop(p.get(), 0, [&] { ruk_socklisten_unregister(l); });
}

u64 thread_cpu_ns(pthread_t t)
{
	clockid_t id;
	timespec ts{};
	if (pthread_getcpuclockid(t, &id) || clock_gettime(id, &ts))
		return 0;
	return (u64)ts.tv_sec * 1000000000u + (u64)ts.tv_nsec;
}

// With the descriptor table full, the listener backs off instead of spinning
// on its level-triggered readiness, and accepts everyone once there is room.
TEST(SockCb, ListenerUnderDescriptorExhaustion)
{
	cotest::proc p(1);
	accepts acc;
	acc.keep = true;
	acc.fds.reserve(32);
	ruk_socklisten *l = nullptr;
	cotest::on_loop(p.get(), 0, [&] { l = start_listener(p.get(), 41324, &acc); });
	ASSERT_NE(l, nullptr);
	int clients[20];
	for (int &fd : clients)
		ASSERT_GE(fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
	rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
	// The limit bounds descriptor numbers: at the lowest free number, no
	// descriptor can be made.
	int lowest_free = dup(0);
	ASSERT_GE(lowest_free, 0);
	close(lowest_free);
	rlimit low = old;
	low.rlim_cur = (rlim_t)lowest_free;
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
	sockaddr_in sa = loopback(41324);
	for (int fd : clients)
		ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
	pthread_t loop = p->priv->loops[0]->thread;
	u64 cpu0 = thread_cpu_ns(loop);
	timespec one_second{1, 0};
	nanosleep(&one_second, nullptr); // the measured interval itself
	u64 spent = thread_cpu_ns(loop) - cpu0;
	EXPECT_EQ(acc.n.load(), 0);
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
	EXPECT_LT(spent, 100000000u) << "the loop spun while descriptors ran out: " << spent / 1000000
				     << " ms of CPU in 1 s";
	EXPECT_TRUE(cotest::wait_until([&] { return acc.n.load() == 20; }, 10000)) << acc.n;
	cotest::on_loop(p.get(), 0, [&] { ruk_socklisten_unregister(l); });
	for (int fd : acc.fds)
		close(fd);
	for (int fd : clients)
		close(fd);
}

} // namespace
