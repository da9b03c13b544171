// Statistics: the Prometheus text of registered counters (golden), name
// rules, registering twice, exact concurrent adds, stopping a registry, and
// the RPC engine's metrics, whose error kinds appear only once counted.
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ruk/errors.h"
#include "ruk/process.h"
#include "ruk/rpc.h"
#include "ruk/rpc_stats.h"
#include "ruk/stats.h"

// Defined in c_compat.c, which is compiled as C; the C linkage lets this C++ file call it by its
// plain name.
extern "C" int ruk_stats_c_compat_check(void);

namespace {

// Returns the text of every registry still allocated, not just one test's, so GoldenText can
// compare it whole only because each earlier test's registry object has already freed its
// registry.
std::string serialize()
{
	bufqueue q;
	bufqueue_init(&q, 1024);
	EXPECT_EQ(ruk_stats_serialize_all(&q), 0);
	// The string is sized to q.total first, so the copy fills exactly the bytes the queue holds.
	std::string s(q.total, '\0');
	bufqueue_get_copy(&q, s.data(), (u32)s.size());
	bufqueue_clear(&q);
	return s;
}

// A registry freed at the end of the test.
struct registry {
	// Allocated when the object is built; because the destructor frees it, a failing ASSERT that
	// leaves the test early still releases the registry.
	ruk_stats *s = ruk_prometheus_alloc();
	~registry() { ruk_prometheus_free(s); }
};

} // namespace

TEST(Stats, GoldenText)
{
	registry r;
	ruk_stats_counter *conn = ruk_stats_new_counter_v(r.s, "rjournal_connections",
							  "Total amount of connection attempts.", 0);
	ASSERT_NE(conn, nullptr);
	// Three adds of 1.0 print as "3", with no decimal point.
	for (int i = 0; i < 3; i++)
		ruk_stats_addv(conn, 0, 1.0);
	ruk_stats_counter *lab = ruk_stats_new_counter_v(r.s, "odd:bytes_total", "A \\ help\nline.",
							 2, "path", "op");
	ASSERT_NE(lab, nullptr);
	// In a label value, the backslash, the double quote and the newline are each escaped.
	ruk_stats_addv(lab, 2, "C:\\dir \"x\"\nnext", "read", 0.5);
	// 1e21 is printed in exponent form, as 1e+21.
	ruk_stats_addv(lab, 2, "plain", "write", 1e21);
	ruk_stats_addv(lab, 2, "C:\\dir \"x\"\nnext", "read", 0.25);
	EXPECT_EQ(serialize(),
		  "# HELP rjournal_connections Total amount of connection attempts.\n"
		  "# TYPE rjournal_connections counter\n"
		  "rjournal_connections 3\n"
		  "# HELP odd:bytes_total A \\\\ help\\nline.\n"
		  "# TYPE odd:bytes_total counter\n"
		  "odd:bytes_total{path=\"C:\\\\dir \\\"x\\\"\\nnext\",op=\"read\"} 0.75\n"
		  "odd:bytes_total{path=\"plain\",op=\"write\"} 1e+21\n");
	EXPECT_EQ(ruk_stats_value(lab, 2, "plain", "write"), 1e21);
	// A label set that was never added reads 0.
	EXPECT_EQ(ruk_stats_value(lab, 2, "never", "added"), 0);
}

TEST(Stats, NamesAndRegisteringTwice)
{
	registry r;
	struct row {
		const char *name, *label;
		bool ok;
	};
	// Metric names may start with a letter, '_' or ':', but not a digit, and may not be empty or
	// hold '-' or a space. Label names may not hold ':', start with "__" or start with a digit.
	const row rows[] = {
		{"a", nullptr, true},		{"_a:b_9", nullptr, true}, {":x", nullptr, true},
		{"9a", nullptr, false},		{"a-b", nullptr, false},   {"", nullptr, false},
		{"a b", nullptr, false},	{"l_ok", "le", true},	   {"l_colon", "a:b", false},
		{"l_dunder", "__x", false},	{"l_digit", "1x", false},  {"l_under", "_x", true},
	};
	for (const row &w : rows) {
		SCOPED_TRACE(w.name);
		ruk_stats_counter *c = w.label ? ruk_stats_new_counter_v(r.s, w.name, "h", 1, w.label)
					       : ruk_stats_new_counter_v(r.s, w.name, "h", 0);
		EXPECT_EQ(c != nullptr, w.ok);
	}
	// Two labels with the same name are refused.
	EXPECT_EQ(ruk_stats_new_counter_v(r.s, "dup", "h", 2, "x", "x"), nullptr);
	// Two neighbour sets sharing one object register the same counter.
	ruk_stats_counter *a = ruk_stats_new_counter_v(r.s, "rjournal_connections", "T.", 0);
	// The same name, help and label count return the pointer already registered.
	ruk_stats_counter *b = ruk_stats_new_counter_v(r.s, "rjournal_connections", "T.", 0);
	EXPECT_EQ(a, b);
	// The same name with a different help text, or a different label count, is refused.
	EXPECT_EQ(ruk_stats_new_counter_v(r.s, "rjournal_connections", "Other.", 0), nullptr);
	EXPECT_EQ(ruk_stats_new_counter_v(r.s, "rjournal_connections", "T.", 1, "x"), nullptr);
	// Refused amounts change nothing.
	ruk_stats_addv(a, 0, -1.0);
	ruk_stats_addv(a, 0, std::nan(""));
	ruk_stats_addv(a, 0, 2.0);
	// Only the 2.0 was counted, so the -1.0 and NaN left the value at 0.
	EXPECT_EQ(ruk_stats_value(a, 0), 2.0);
}

TEST(Stats, ConcurrentAddsAreExact)
{
	registry r;
	ruk_stats_counter *plain = ruk_stats_new_counter_v(r.s, "adds_total", "h", 0);
	ruk_stats_counter *lab = ruk_stats_new_counter_v(r.s, "ladds_total", "h", 1, "t");
	constexpr int threads = 8, per = 100000;
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([&, t] {
			std::string v = t % 2 ? "odd" : "even";
			for (int i = 0; i < per; i++) {
				ruk_stats_addv(plain, 0, 1.0);
				// i % 16 == 0 holds for i = 0, 16, ..., 99984. That is (100000 + 15) / 16 = 6250
				// times per thread, or 50000 over 8 threads.
				if (i % 16 == 0)
					ruk_stats_addv(lab, 1, v.c_str(), 1.0);
			}
		});
	for (auto &t : ts)
		t.join();
	// Exact equality means no add was lost. The total, 800000, is an integer a double holds
	// exactly.
	EXPECT_EQ(ruk_stats_value(plain, 0), double(threads * per));
	EXPECT_EQ(ruk_stats_value(lab, 1, "odd") + ruk_stats_value(lab, 1, "even"),
		  double(threads * ((per + 15) / 16)));
}

TEST(Stats, StopTakesARegistryOutOfTheText)
{
	registry a, b;
	ruk_stats_addv(ruk_stats_new_counter_v(a.s, "first_total", "h", 0), 0, 1.0);
	ruk_stats_addv(ruk_stats_new_counter_v(b.s, "second_total", "h", 0), 0, 1.0);
	std::string both = serialize();
	// Registry a's lines come before those of b, which was allocated after it.
	EXPECT_LT(both.find("first_total 1"), both.find("second_total 1"));
	// Stopping hides a's lines while a stays allocated; its destructor still frees it.
	ruk_prometheus_stop(a.s);
	std::string one = serialize();
	EXPECT_EQ(one.find("first_total"), std::string::npos);
	EXPECT_NE(one.find("second_total 1"), std::string::npos);
}

// The engine's lines: no error kind until one is counted; a dial that must
// authenticate without a secret counts kind 2 before any socket is opened.
TEST(Stats, RpcEngineMetrics)
{
	static const char *kinds[] = {"connect_failed", "auth_refused", "auth_timeout",
				      "response_timeout", "connection_lost"};
	registry r;
	ruk_process p{};
	ASSERT_EQ(ruk_process_init(&p), 0);
	ruk_rpc_engine e;
	ASSERT_EQ(ruk_rpc_engine_init(&p, &e, 0), 0);
	// With the flag set, node_id appears as the label node="7".
	e.flags |= RUK_RPC_ENGINE_NODE_ID;
	e.node_id = 7;
	ASSERT_EQ(ruk_stats_init_rpc_metrics(&e, r.s), 0);
	ruk_stats *other = ruk_prometheus_alloc();
	// One engine takes only one registry; a second one gets -RUK_ERR_EXISTS.
	EXPECT_EQ(ruk_stats_init_rpc_metrics(&e, other), -RUK_ERR_EXISTS);
	ruk_prometheus_free(other);

	std::string idle = serialize();
	// The call and connection counters show 0 even when idle. Error series appear only after their
	// first add.
	EXPECT_NE(idle.find("ruk_rpc_calls_total{node=\"7\"} 0\n"), std::string::npos) << idle;
	EXPECT_NE(idle.find("ruk_rpc_connections_total{node=\"7\"} 0\n"), std::string::npos);
	for (const char *k : kinds)
		EXPECT_EQ(idle.find(k), std::string::npos) << "an idle engine shows " << k;

	rpc_param prm = {24, 4096, 100, 100, 100, 1, 0};
	ruk_rpc_ep *ep = ruk_rpc_create(&e, &prm, nullptr);
	ASSERT_NE(ep, nullptr);
	ep->flags |= RUK_RPC_EP_AUTH_REQUIRED;
	ruk_netaddr a{};
	a.type = RUK_NETADDR_TCP;
	ASSERT_EQ(ruk_rpc_set_address(ep, &a), 0);
	// The connect call still returns 0, yet it counted auth_refused and not connect_failed.
	ASSERT_EQ(ruk_rpc_connect(ep), 0);
	std::string after = serialize();
	EXPECT_NE(after.find("ruk_rpc_errors_total{node=\"7\",kind=\"auth_refused\"} 1\n"),
		  std::string::npos) << after;
	EXPECT_EQ(after.find("connect_failed"), std::string::npos);

	// After release the engine's lines leave the text. The endpoint, engine and process are then
	// torn down in reverse order of creation.
	ruk_stats_release_rpc_metrics(&e);
	EXPECT_EQ(serialize().find("ruk_rpc_calls_total{"), std::string::npos);
	ruk_rpc_close(ep);
	ruk_rpc_engine_fini(&e);
	ruk_process_fini(&p);
}

TEST(Stats, HeaderCompilesAsC)
{
	// A non-zero result is the number of the failed step in c_compat.c.
	EXPECT_EQ(ruk_stats_c_compat_check(), 0);
}
