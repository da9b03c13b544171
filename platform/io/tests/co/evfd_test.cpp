// Descriptor registration: callbacks and coroutine waits on a pipe.
#include <atomic>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "co_int.h"
#include "co_testlib.h"
#include "evloop.h"

TEST(Evfd, CallbacksWaitsAndDeferredDestructor)
{
	cotest::proc p(1);
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
	struct rec {
		ruk::evfd cb_h, wait_h;
		int fds[2];
		std::atomic<int> cb_reads{0}, dtors{0}, wait_result{1}, timeout_result{1};
		std::atomic<bool> waiting{false}, unregistered{false};
	} r;
	r.fds[0] = fds[0];
	r.fds[1] = fds[1];
	// A level-triggered read callback on the read end.
	cotest::on_loop(p.get(), 0, [&] {
		ASSERT_EQ(ruk::evfd_register(p->priv, &r.cb_h, fds[0], false, [](ruk::evfd *h, void *x) {
			char c;
			while (read(h->fd, &c, 1) == 1)
				static_cast<rec *>(x)->cb_reads++;
		}, nullptr, &r), 0);
	});
	ASSERT_EQ(write(fds[1], "ab", 2), 2);
	ASSERT_TRUE(cotest::wait_until([&] { return r.cb_reads.load() == 2; }, 2000));
	cotest::on_loop(p.get(), 0, [&] {
		ruk::evfd_unregister(&r.cb_h, [](ruk::evfd *, void *x) {
			static_cast<rec *>(x)->dtors++;
		});
		EXPECT_EQ(r.dtors.load(), 0); // deferred to the end of the pass
	});
	ASSERT_TRUE(cotest::wait_until([&] { return r.dtors.load() == 1; }, 2000));

	// An edge-triggered coroutine wait, first timing out, then woken.
	cotest::on_loop(p.get(), 0, [&] {
		ruk_co_create(nullptr, [](void *x) {
			auto *r = static_cast<rec *>(x);
			ruk::evfd_register(ruk_process_current()->priv, &r->wait_h, r->fds[0], true,
					   nullptr, nullptr, nullptr);
			char c;
			while (read(r->fds[0], &c, 1) == 1) {
			}
			ruk::evfd_clear(&r->wait_h, EPOLLIN);
			r->timeout_result =
				ruk::evfd_wait(&r->wait_h, EPOLLIN, ruk_co_now_us() + 10000, false);
			r->waiting = true;
			r->wait_result = ruk::evfd_wait(&r->wait_h, EPOLLIN, 0, false);
			ruk::evfd_unregister(&r->wait_h, nullptr);
			r->unregistered = true;
		}, &r);
	});
	ASSERT_TRUE(cotest::wait_until([&] { return r.waiting.load(); }, 2000));
	EXPECT_EQ(r.timeout_result.load(), RUK_WAIT_TIMEDOUT);
	usleep(10000);
	EXPECT_EQ(r.wait_result.load(), 1);
	ASSERT_EQ(write(fds[1], "c", 1), 1);
	ASSERT_TRUE(cotest::wait_until([&] { return r.wait_result.load() != 1; }, 2000));
	EXPECT_EQ(r.wait_result.load(), 0);
	// The descriptors stay open until the loop is done with them.
	ASSERT_TRUE(cotest::wait_until([&] { return r.unregistered.load(); }, 2000));
	close(fds[0]);
	close(fds[1]);
}
