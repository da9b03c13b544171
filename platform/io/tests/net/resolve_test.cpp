// The coroutine resolver: concurrent lookups on the pool, failures, and a
// wait that ends at the deadline or on cancellation while the lookup runs
// (through a fake getaddrinfo that blocks until released).
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "net_int.h"
#include "net_testlib.h"
#include "ruk/ruk_io.h"

namespace {

bool has_ipv4_loopback(const addrinfo *res)
{
	for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
		ruk_netaddr a;
		char text[64];
		if (!ruk_sockaddr2netaddr(ai->ai_addr, &a) && !ruk_format_netaddr(&a, text, sizeof(text)) &&
		    std::string(text).rfind("127.0.0.1:", 0) == 0)
			return true;
	}
	return false;
}

TEST(Resolver, ConcurrentLookupsAndAFailure)
{
	cotest::run_in_co([] {
		// The 20 s budget covers real system lookups, including the failing one.
		ruk_co_ctx_set_timeout(20000);
		int r[3] = {1, 1, 1};
		addrinfo *res[3] = {};
		const char *names[3] = {"localhost", "localhost", "no-such-name.invalid"};
		// The three lookups run side by side. Slots start at 1 so an untouched slot stands apart
		// from success (0) and from failure (negative).
		nettest::run_all({
			[&] { r[0] = ruk_co_getaddrinfo(names[0], nullptr, nullptr, &res[0]); },
			[&] { r[1] = ruk_co_getaddrinfo(names[1], nullptr, nullptr, &res[1]); },
			[&] { r[2] = ruk_co_getaddrinfo(names[2], nullptr, nullptr, &res[2]); },
		});
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(r[i], 0);
			EXPECT_TRUE(has_ipv4_loopback(res[i])) << "127.0.0.1 missing from localhost";
			ruk_freeaddrinfo(res[i]);
		}
		// A failed lookup returns a negative code, leaves its result null and has a known message;
		// freeing a null list must also be accepted.
		EXPECT_LT(r[2], 0);
		EXPECT_EQ(res[2], nullptr);
		EXPECT_STRNE(ruk_strerror(r[2]), "unknown error");
		ruk_freeaddrinfo(nullptr);
	});
}

TEST(Resolver, ResultCodes)
{
	struct row {
		int rc, sys_errno, expect;
	} rows[] = {
		{0, 0, 0},
		{EAI_NONAME, 0, -RUK_ERR_NOTFOUND},
		{EAI_NODATA, 0, -RUK_ERR_NOTFOUND},
		{EAI_ADDRFAMILY, 0, -RUK_ERR_NOTFOUND},
		{EAI_AGAIN, 0, -RUK_ERR_RETRY},
		{EAI_MEMORY, 0, -RUK_ERR_NOMEM},
		{EAI_SYSTEM, ENOENT, -RUK_ERR_NOTFOUND},
		{EAI_SYSTEM, 0, -RUK_ERR_IO},
		{EAI_SERVICE, 0, -RUK_ERR_INVAL},
		{EAI_FAMILY, 0, -RUK_ERR_INVAL},
		{EAI_SOCKTYPE, 0, -RUK_ERR_INVAL},
		{EAI_BADFLAGS, 0, -RUK_ERR_INVAL},
		{EAI_FAIL, 0, -RUK_ERR_IO},
	};
	// EAI_SYSTEM is the only code whose mapping depends on errno: ENOENT means not found, and
	// anything else is an I/O error.
	for (const auto &r : rows) {
		SCOPED_TRACE(gai_strerror(r.rc));
		EXPECT_EQ(ruk::eai_to_err(r.rc, r.sys_errno), r.expect);
	}
}

// A getaddrinfo that blocks until released, answering 127.0.0.1 from
// tracked memory so that a result nobody frees shows up as a leak.
struct fake_resolver {
	// mtx and cv guard released; every blocked lookup thread waits on them.
	std::mutex mtx;
	std::condition_variable cv;
	bool released = false;
	// calls counts lookups that ever entered; running counts those that have not yet produced an
	// answer.
	std::atomic<int> calls{0}, running{0};
	ruk::resolver_fns saved;
	// The resolver hooks are plain function pointers that carry no object, so they reach the
	// instance through self; only one fake can exist at a time.
	static fake_resolver *self;

	struct answer {
		addrinfo ai;
		sockaddr_in sin;
	};

	// Installs the fake in place of the global resolver; the destructor releases any blocked
	// lookup before restoring the saved one, so no pool thread stays stuck.
	fake_resolver()
	{
		self = this;
		saved = ruk::g_resolver;
		ruk::g_resolver = {lookup, release_answer};
	}
	~fake_resolver()
	{
		release();
		ruk::g_resolver = saved;
		self = nullptr;
	}
	void release()
	{
		std::lock_guard g(mtx);
		released = true;
		cv.notify_all();
	}

	static int lookup(const char *, const char *, const addrinfo *, addrinfo **res)
	{
		self->calls++;
		self->running++;
		{
			std::unique_lock g(self->mtx);
			self->cv.wait(g, [] { return self->released; });
		}
		static ruk_alloc_site site;
		// One zeroed block holds both the addrinfo and its sockaddr, under the "fake_resolver"
		// tag, so live() can count answers nobody freed.
		auto *a = static_cast<answer *>(__ruk_zmalloc(&site, "fake_resolver", 1, sizeof(answer)));
		a->sin.sin_family = AF_INET;
		a->sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		a->ai.ai_family = AF_INET;
		a->ai.ai_addr = reinterpret_cast<sockaddr *>(&a->sin);
		a->ai.ai_addrlen = sizeof(a->sin);
		*res = &a->ai;
		// running drops only after *res is set, so running == 0 means every answer exists.
		self->running--;
		return 0;
	}
	static void release_answer(addrinfo *ai)
	{
		// ai is a member of an answer block, so container_of recovers the whole allocation to
		// free.
		ruk_free(ruk_container_of(ai, answer, ai));
	}
};
fake_resolver *fake_resolver::self;

s64 live(const char *tag)
{
	// A tag that has no site yet counts as zero live blocks.
	ruk_alloc_site *s = ruk_alloc_site_find(tag);
	return s ? ruk_alloc_site_live_blocks(s) : 0;
}

// Polls cond once a millisecond from a coroutine, for up to 10 s.
bool co_wait_until(const std::function<bool()> &cond)
{
	// 10000 polls of 1 ms give about 10 s, then one last check.
	for (int i = 0; i < 10000; i++) {
		if (cond())
			return true;
		int32_t one = 1;
		ruk_co_wait_timeout(&one);
	}
	return cond();
}

TEST(Resolver, DeadlineEndsTheWaitWhileTheLookupRuns)
{
	// Baselines are taken first, since blocks under these tags may already be live.
	s64 base_req = live(ruk::resolve_req_tag), base_ans = live("fake_resolver");
	fake_resolver fake;
	cotest::run_in_co([&] {
		ruk_ctx *t = ruk_context_alloc_child();
		// A 50 ms deadline on a child context; the fake blocks until released, so the wait must
		// end with -ETIMEDOUT while the lookup is still inside the fake.
		ruk_context_set_timeout(t, 50);
		ruk_co_set_ctx(t);
		addrinfo *res = nullptr;
		EXPECT_EQ(ruk_co_getaddrinfo("slow.invalid", nullptr, nullptr, &res), -ETIMEDOUT);
		EXPECT_EQ(res, nullptr);
		ruk_co_set_ctx(nullptr);
		ruk_context_put(t);
		// running == 1 shows the lookup was left behind, not finished.
		EXPECT_EQ(fake.running.load(), 1) << "the lookup should still be running";
		fake.release();
		// The abandoned lookup ends on its thread and frees its own result.
		EXPECT_TRUE(co_wait_until([&] {
			return fake.running.load() == 0 && live(ruk::resolve_req_tag) == base_req &&
			       live("fake_resolver") == base_ans;
		})) << "request " << live(ruk::resolve_req_tag) - base_req << ", answer "
		    << live("fake_resolver") - base_ans << " blocks left";
	});
}

TEST(Resolver, TwoLookupsRunAtOnceOnThePool)
{
	fake_resolver fake;
	cotest::run_in_co([&] {
		int r[2] = {1, 1};
		addrinfo *res[2] = {};
		nettest::run_all({
			[&] { r[0] = ruk_co_getaddrinfo("a.invalid", nullptr, nullptr, &res[0]); },
			[&] { r[1] = ruk_co_getaddrinfo("b.invalid", nullptr, nullptr, &res[1]); },
			[&] {
				// The fake blocks both lookups until released, so seeing two running at once
				// proves the pool ran them on separate threads.
				EXPECT_TRUE(co_wait_until([&] { return fake.running.load() == 2; }))
					<< "the lookups did not run side by side";
				fake.release();
			},
		});
		for (int i = 0; i < 2; i++) {
			EXPECT_EQ(r[i], 0);
			ruk_freeaddrinfo(res[i]);
		}
	});
}

TEST(Resolver, CancelledQueuedLookupsNeverRun)
{
	fake_resolver fake;
	cotest::run_in_co([&] {
		ruk_file_job_pool *pool = ruk_process_file_job_pool(ruk_process_current());
		u32 threads = ruk_file_job_nr_threads(pool);
		// With a single pool thread, the first lookup holds it and the three later ones stay
		// queued behind it.
		ASSERT_EQ(ruk_file_job_set_threads(pool, 1), 0);
		ruk_ctx *ctx = ruk_context_alloc_child();
		int first = 1, queued[3] = {1, 1, 1};
		addrinfo *res = nullptr;
		std::vector<std::function<void()>> cos = {
			[&] { first = ruk_co_getaddrinfo("first.invalid", nullptr, nullptr, &res); },
		};
		for (int &q : queued)
			cos.push_back([&] {
				// Each queued lookup runs under ctx, which is cancelled while they wait in the
				// queue.
				ruk_co_set_ctx(ctx);
				addrinfo *r = nullptr;
				q = ruk_co_getaddrinfo("queued.invalid", nullptr, nullptr, &r);
				ruk_co_set_ctx(nullptr);
			});
		cos.push_back([&] {
			co_wait_until([&] { return fake.running.load() == 1; });
			ruk_context_cancel(ctx);
			// Only once the cancelled ones are out may the running lookup end.
			co_wait_until([&] { return queued[0] != 1 && queued[1] != 1 && queued[2] != 1; });
			fake.release();
		});
		nettest::run_all(cos);
		ruk_context_put(ctx);
		EXPECT_EQ(first, 0);
		ASSERT_NE(res, nullptr);
		ruk_freeaddrinfo(res);
		for (int q : queued)
			EXPECT_EQ(q, -ECANCELED);
		// One call in total shows the cancelled lookups never reached the resolver.
		EXPECT_EQ(fake.calls.load(), 1) << "a cancelled lookup still ran";
		// Puts back the pool's thread count for later tests.
		ruk_file_job_set_threads(pool, threads);
	});
}

} // namespace
