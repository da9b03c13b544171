// Descriptor registration: level-triggered callbacks, interest changes,
// unregistering inside a callback, registering before the loops start, and
// unregistering before they start or after they ended.
#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "ruk/ruk_io.h"

namespace {

// A UDP socket bound to an ephemeral loopback port.
struct udp {
	int fd = -1;
	sockaddr_in addr{};

	udp()
	{
		fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof(addr);
		if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) ||
		    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len))
			abort();
	}
	~udp() { close(fd); }
	void send_to(int n) const
	{
		int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		for (int i = 0; i < n; i++)
			if (sendto(s, &i, sizeof(i), 0, reinterpret_cast<const sockaddr *>(&addr),
				   sizeof(addr)) != sizeof(i))
				abort();
		close(s);
	}
};

struct counts {
	int fd = -1;
	std::atomic<int> reads{0}, writes{0}, destroys{0}, after_unregister{0};
	std::atomic<bool> unregistered{false};
	ruk_ioconn *c = nullptr;
	int write_limit = 0; // turn write interest off after this many
};

void read_one(ruk_ioconn *c, void *a)
{
	auto *k = static_cast<counts *>(a);
	int v;
	if (recv(ruk_ioconn_fd(c), &v, sizeof(v), 0) == sizeof(v))
		k->reads++;
}

void count_write(ruk_ioconn *c, void *a)
{
	auto *k = static_cast<counts *>(a);
	if (k->unregistered)
		k->after_unregister++;
	if (++k->writes == k->write_limit)
		ruk_ioconn_set_events(c, RUK_IO_READ);
}

void count_destroy(void *a)
{
	static_cast<counts *>(a)->destroys++;
}

TEST(IoConn, LevelTriggeredReadsEveryDatagram)
{
	cotest::proc p(1);
	udp u;
	counts k;
	cotest::on_loop(p.get(), 0, [&] {
		k.c = ruk_ioconn_register(p.get(), u.fd, RUK_IO_READ, read_one, nullptr, count_destroy, &k);
		ASSERT_NE(k.c, nullptr);
	});
	u.send_to(100);
	EXPECT_TRUE(cotest::wait_until([&] { return k.reads.load() == 100; }, 10000)) << k.reads;
	cotest::on_loop(p.get(), 0, [&] { ruk_ioconn_unregister(k.c); });
	EXPECT_TRUE(cotest::wait_until([&] { return k.destroys.load() == 1; }, 10000));
	EXPECT_NE(fcntl(u.fd, F_GETFD), -1) << "unregistering closed the descriptor";
}

TEST(IoConn, WriteInterestOffStopsTheWriteCallback)
{
	cotest::proc p(1);
	udp u;
	counts k;
	k.write_limit = 5;
	cotest::on_loop(p.get(), 0, [&] {
		k.c = ruk_ioconn_register(p.get(), u.fd, RUK_IO_READ | RUK_IO_WRITE, read_one, count_write,
					  count_destroy, &k);
	});
	ASSERT_TRUE(cotest::wait_until([&] { return k.writes.load() >= 5; }, 10000));
	// Each round trip runs the loop through at least one more epoll wait.
	for (int i = 0; i < 5; i++)
		cotest::on_loop(p.get(), 0, [] {});
	EXPECT_EQ(k.writes.load(), 5) << "write callback ran with write interest off";
	// On again, and reads still work beside it.
	k.write_limit = 8;
	cotest::on_loop(p.get(), 0, [&] { ruk_ioconn_set_events(k.c, RUK_IO_READ | RUK_IO_WRITE); });
	u.send_to(3);
	EXPECT_TRUE(cotest::wait_until([&] { return k.writes.load() == 8 && k.reads.load() == 3; }, 10000));
	cotest::on_loop(p.get(), 0, [&] { ruk_ioconn_unregister(k.c); });
	EXPECT_TRUE(cotest::wait_until([&] { return k.destroys.load() == 1; }, 10000));
}

TEST(IoConn, UnregisterInsideReadSkipsTheWriteOfTheSamePass)
{
	cotest::proc p(1);
	udp u;
	u.send_to(1); // readable and writable in the same epoll result
	counts k;
	cotest::on_loop(p.get(), 0, [&] {
		k.c = ruk_ioconn_register(p.get(), u.fd, RUK_IO_READ | RUK_IO_WRITE,
			[](ruk_ioconn *c, void *a) {
				auto *k = static_cast<counts *>(a);
				if (k->unregistered)
					k->after_unregister++;
				k->reads++;
				k->unregistered = true;
				ruk_ioconn_unregister(c);
				EXPECT_EQ(k->destroys.load(), 0) << "destroy ran inside the callback";
			},
			count_write, count_destroy, &k);
	});
	ASSERT_TRUE(cotest::wait_until([&] { return k.destroys.load() == 1; }, 10000));
	u.send_to(1);
	for (int i = 0; i < 5; i++)
		cotest::on_loop(p.get(), 0, [] {});
	EXPECT_EQ(k.reads.load(), 1);
	EXPECT_EQ(k.writes.load(), 0) << "write callback ran after unregister in the same pass";
	EXPECT_EQ(k.after_unregister.load(), 0);
	EXPECT_EQ(k.destroys.load(), 1);
}

TEST(IoConn, RegisterBeforeStartUnregisterAfterEnd)
{
	cotest::proc p(1, false);
	udp u;
	counts k;
	k.c = ruk_ioconn_register(p.get(), u.fd, RUK_IO_READ, read_one, nullptr, count_destroy, &k);
	ASSERT_NE(k.c, nullptr);
	u.send_to(1);
	p.start();
	EXPECT_TRUE(cotest::wait_until([&] { return k.reads.load() == 1; }, 10000));
	ruk_process_terminate(p.get());
	p.wait();
	ruk_ioconn_unregister(k.c); // from the test's thread, no loop running
	EXPECT_EQ(k.destroys.load(), 1) << "destroy did not run inside the call";
	EXPECT_NE(fcntl(u.fd, F_GETFD), -1) << "unregistering closed the descriptor";
}

// A record dropped before the loops start is gone for good: the loop never
// calls it, and its destroy ran once, inside the call.
TEST(IoConn, RegisterAndUnregisterBeforeStart)
{
	cotest::proc p(1, false);
	udp u;
	counts k;
	k.c = ruk_ioconn_register(p.get(), u.fd, RUK_IO_READ, read_one, nullptr, count_destroy, &k);
	ASSERT_NE(k.c, nullptr);
	ruk_ioconn_unregister(k.c);
	EXPECT_EQ(k.destroys.load(), 1) << "destroy did not run inside the call";
	u.send_to(1);
	p.start();
	// Each round trip runs the loop through at least one more epoll wait.
	for (int i = 0; i < 5; i++)
		cotest::on_loop(p.get(), 0, [] {});
	EXPECT_EQ(k.reads.load(), 0) << "callback ran for a record unregistered before start";
	EXPECT_EQ(k.destroys.load(), 1);
	EXPECT_NE(fcntl(u.fd, F_GETFD), -1) << "unregistering closed the descriptor";
}

TEST(IoConn, CallsOffTheLoopAreBugStops)
{
	auto r = cotest::fork_collect([] {
		cotest::proc p(1);
		udp u;
		ruk_ioconn_register(p.get(), u.fd, RUK_IO_READ, read_one, nullptr, nullptr, nullptr);
	});
	EXPECT_FALSE(r.exited && r.code == 0);
	EXPECT_NE(r.out.find("ruk_ioconn_register"), std::string::npos) << r.out;
}

} // namespace
