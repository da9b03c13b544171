// The neighbour set admits a peer only through a complete, matching and (when
// named) authenticated handshake, refuses every malformed or foreign frame
// without stopping, redials lost peers, and frees every object it made.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "neigh_testlib.h"
#include "paxos_msg.h"
#include "ruk/auth.h"
#include "ruk/log.h"
#include "ruk/stats.h"

using namespace neightest;

namespace {

class NeighTest : public ::testing::Test {
protected:
	void SetUp() override { log_start("neigh.log"); }
	void TearDown() override { ruk_set_logfile("-"); }
	ruk_process *P() { return p_.get(); }

	cotest::proc p_;
};

// Every configured neighbour of each set is established, and no incoming
// object is left beyond `extra` per set.
bool all_established(std::initializer_list<tset *> sets, int extra)
{
	for (tset *t : sets) {
		ruk_list_head *pos;
		int n = 0;
		ruk_list_for_each(pos, &t->ns.neighs) {
			n++;
			if (ruk_list_entry(pos, neigh, link)->state != NEIGH_ESTABLISHED)
				return false;
		}
		if (t->ns.nr_neighs != n + extra)
			return false;
	}
	return true;
}

neigh *find(tset &t, u32 id)
{
	return neigh_set_find_by_id(&t.ns, id);
}

double counter(tset &t)
{
	return ruk_stats_value(t.ns.conn_counter, 0);
}

int closed_by_reason(int reason)
{
	return log_count("aborted (" + std::to_string(reason) + ")\n");
}

void count_complete(ruk_msg *m)
{
	(*static_cast<int *>(m->user[1]))++;
	ruk_free_msg(m);
}

// Owner message: type 100, sender at 24, sequence at 28.
ruk_msg *owner_msg(u32 sender, u32 seq, u32 size, int *completions = nullptr)
{
	ruk_msg *m = paxos_alloc_msg_w_hdr(100, size);
	msg_put_u32(ruk_msg_data(m), 24, sender);
	msg_put_u32(ruk_msg_data(m), 28, seq);
	if (completions) {
		m->user[1] = completions;
		m->complete = count_complete;
	}
	return m;
}

std::vector<u32> seqs_from(const tset &t, u32 sender)
{
	std::vector<u32> v;
	for (auto [from, seq] : t.msgs)
		if (from == sender)
			v.push_back(seq);
	return v;
}

// Makes the configured neighbour `id` dial on the next loop pass once idle.
void dial_now(ruk_process *p, tset &t, u32 id)
{
	loop_until(p, [&] {
		neigh *n = find(t, id);
		if (n->state != NEIGH_IDLE)
			return false;
		mod_timer(&n->reconnect_timer, 0);
		return true;
	});
}

} // namespace

// ---------------------------------------------------------------- Establish

class Establish : public NeighTest {};

TEST_F(Establish, MeshOfThree)
{
	tset a, b, c;
	make_set(P(), a, 1, 1, {1, 2, 3}, test_cluster, test_cluster_name, 21);
	make_set(P(), b, 2, 2, {1, 2, 3}, test_cluster, test_cluster_name, 22);
	make_set(P(), c, 3, 3, {1, 2, 3}, test_cluster, test_cluster_name, 23);
	// Each set keeps the incoming object of its connection to itself.
	ASSERT_TRUE(loop_until(P(), [&] { return all_established({&a, &b, &c}, 1); }, 40000))
		<< log_text();

	on_loop(P(), [&] {
		for (tset *t : {&a, &b, &c}) {
			// Simultaneous dials replace connections, so a neighbour may
			// have come up more than once; it is up now, once per peer.
			EXPECT_GE(t->connected, 3);
		}
		int n, up;
		u32 lo, hi;
		neigh_set_info(&a.ns, &n, &up, &lo, &hi);
		EXPECT_EQ(n, 3);
		EXPECT_EQ(up, 3);
		EXPECT_EQ(lo, 21u);
		EXPECT_EQ(hi, 23u);
		ASSERT_NE(find(a, 2), nullptr);
		EXPECT_EQ(find(a, 2)->id, 2u);
		EXPECT_EQ(find(a, 9), nullptr);
	});

	// One sendall reaches every established neighbour once, in order; the
	// original completes once, after its last clone.
	int completions = 0;
	constexpr u32 count = 50;
	on_loop(P(), [&] {
		for (u32 i = 0; i < count; i++)
			neigh_set_sendall(&a.ns, owner_msg(1, i, 64 + i, &completions));
	});
	ASSERT_TRUE(loop_until(P(), [&] {
		return seqs_from(a, 1).size() == count && seqs_from(b, 1).size() == count &&
		       seqs_from(c, 1).size() == count;
	}));
	EXPECT_TRUE(loop_until(P(), [&] { return completions == (int)count; }));
	std::vector<u32> want(count);
	for (u32 i = 0; i < count; i++)
		want[i] = i;
	on_loop(P(), [&] {
		for (tset *t : {&a, &b, &c})
			EXPECT_EQ(seqs_from(*t, 1), want);
		EXPECT_EQ(completions, (int)count);
	});

	// The counters count every completed dial, successful or not.
	on_loop(P(), [&] {
		double dials = counter(a) + counter(b) + counter(c);
		EXPECT_EQ(dials, log_count("connected to #") + log_count("] failed "));
		EXPECT_GE(counter(a), 3);
	});

	// A new cluster id on A drops all of A's connections at once, incoming
	// ones included; with the same id on B and C they all come back.
	const u8 next_id[16] = {9, 9, 9};
	on_loop(P(), [&] {
		neigh_set_cluster_id(&a.ns, next_id);
		ruk_list_head *pos;
		ruk_list_for_each(pos, &a.ns.neighs)
			EXPECT_LT(ruk_list_entry(pos, neigh, link)->state, NEIGH_CONNECTED);
		EXPECT_TRUE(ruk_list_empty(&a.ns.incoming));
		neigh_set_cluster_id(&b.ns, next_id);
		neigh_set_cluster_id(&c.ns, next_id);
	});
	ASSERT_TRUE(loop_until(P(), [&] { return all_established({&a, &b, &c}, 1); }, 40000))
		<< log_text();

	// Deleting a neighbour while it dials aborts the dial with 9. The peer's
	// listener has a full backlog, so the dial stays pending.
	int lfd = raw_listen(4, 2510, 0);
	ASSERT_GE(lfd, 0);
	std::vector<raw_conn> fill;
	for (int i = 0; i < 3; i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		ruk_netaddr to = addr_of(4);
		sockaddr_storage ss;
		socklen_t len;
		ruk_netaddr2sockaddr(&to, &ss, &len);
		(void)connect(fd, (sockaddr *)&ss, len);
		fill.emplace_back(fd);
	}
	neigh *d = nullptr;
	on_loop(P(), [&] {
		ruk_netaddr to = addr_of(4);
		d = neigh_set_add(&a.ns, 4, &to);
	});
	ASSERT_TRUE(loop_until(P(), [&] { return d->state == NEIGH_CONNECTING; }));
	on_loop(P(), [&] { neigh_set_del(&a.ns, d); });
	EXPECT_EQ(log_count("connect to #4["), 1);
	EXPECT_EQ(log_count("failed 9("), 1);
	close(lfd);

	// Deleting an established neighbour closes its connection; B sees it go.
	int b_closed = 0;
	on_loop(P(), [&] {
		b_closed = b.closed;
		neigh_set_del(&a.ns, find(a, 2));
		EXPECT_EQ(find(a, 2), nullptr);
	});
	EXPECT_TRUE(loop_until(P(), [&] { return b.closed > b_closed; }));

	end_set(P(), a);
	end_set(P(), b);
	end_set(P(), c);
}

// ---------------------------------------------------------------- NoClusterId

class NoClusterId : public NeighTest {};

// Without cluster ids the acceptor refuses; the dialler comes up on the
// acceptor's hello, sees the close and redials 4 to 5 s later. A set without
// a cluster id never dials itself.
TEST_F(NoClusterId, RefusedAndRedialled)
{
	tset a, b, c;
	make_set(P(), a, 1, 1, {2}, nullptr);
	make_set(P(), b, 2, 2, {}, nullptr);
	make_set(P(), c, 3, 3, {3}, nullptr);
	ASSERT_TRUE(loop_until(P(), [&] { return a.closed >= 4; }, 40000)) << log_text();
	on_loop(P(), [&] {
		ASSERT_GE(a.connected_at.size(), 4u);
		for (int i = 1; i <= 3; i++) {
			double gap = a.connected_at[i] - a.closed_at[i - 1];
			EXPECT_GE(gap, 3.99) << "redial " << i;
			EXPECT_LE(gap, 6.5) << "redial " << i;
		}
		EXPECT_EQ(counter(c), 0) << "a set without a cluster id dialled itself";
		EXPECT_EQ(c.ns.nr_neighs, 1);
	});
	EXPECT_GE(log_count("and myself both have no cluster id yet. aborting."), 4);
	end_set(P(), a);
	end_set(P(), b);
	end_set(P(), c);
}

// ---------------------------------------------------------------- CrossDial

class CrossDial : public NeighTest {};

TEST_F(CrossDial, BothComeUpWithoutLeftovers)
{
	tset a, b;
	make_set(P(), a, 1, 1, {});
	make_set(P(), b, 2, 2, {});
	// Both peers are added in one loop pass, so both dial at the same moment.
	on_loop(P(), [&] {
		ruk_netaddr to_b = addr_of(2), to_a = addr_of(1);
		neigh_set_add(&a.ns, 2, &to_b);
		neigh_set_add(&b.ns, 1, &to_a);
	});
	ASSERT_TRUE(loop_until(P(), [&] { return all_established({&a, &b}, 0); }, 25000))
		<< log_text();
	on_loop(P(), [&] {
		EXPECT_EQ(a.ns.nr_neighs, 1);
		EXPECT_EQ(b.ns.nr_neighs, 1);
	});
	end_set(P(), a);
	end_set(P(), b);
}

// ---------------------------------------------------------------- Handshake

class Handshake : public NeighTest {};

namespace {

using frames_t = std::vector<std::vector<u8>>;

struct hs_row {
	const char *name;
	bool acceptor;	     // the set dials the raw peer instead
	frames_t (*frames)();
	int reason;	     // -1: aborted without a reason; 0: closed by the runtime
	const char *line;    // a further line expected in the log, or NULL
	u32 proto = test_proto;
	bool zero_cluster = false;
	const char *auth = nullptr;
};

hello_fields peer7()
{
	return good_hello(7, 7);
}

std::vector<u8> hello_with(void (*edit)(hello_fields &))
{
	hello_fields h = peer7();
	edit(h);
	return frame(h);
}

// The configured peer 2 answering the set's dial.
std::vector<u8> answer_with(void (*edit)(hello_fields &))
{
	hello_fields h = good_hello(2, 2);
	edit(h);
	return frame(h);
}

std::vector<u8> sec_auth(const std::string &payload)
{
	hello_fields h = peer7();
	h.type = NEIGH_MSG_SEC_AUTH;
	h.payload = payload;
	return frame(h);
}

const hs_row hs_rows[] = {
	{"hello of 60 bytes", false, []() -> frames_t { return frames_t{raw_frame(60, 666, 36)}; }, 3, nullptr},
	{"payload beyond the frame", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { h.payload_len = 40; })}; }, 3,
	 "invalid payload received (sz=40)"},
	{"payload length near 2^32", false,
	 []() -> frames_t {
		 return frames_t{hello_with([](hello_fields &h) {
			 h.payload = "0123";
			 h.payload_len = 0xFFFFFFF0;
		 })};
	 },
	 3, "invalid payload received (sz=4294967280)"},
	{"another protocol version", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { h.proto = 2; })}; }, 2,
	 "is using incompatible protocol version 2"},
	{"protocol version 0 against 0", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { h.proto = 0; })}; }, 2, nullptr, 0},
	{"another cluster name", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { h.digest[3] ^= 1; })}; }, 4,
	 "#7 belongs to different cluster"},
	{"both cluster ids zero", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { memset(h.cluster, 0, 16); })}; },
	 4, "and myself both have no cluster id yet", test_proto, true},
	{"another cluster id", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { h.cluster[0] ^= 1; })}; }, 4,
	 "has bad cluster id"},
	{"our id at another address", false,
	 []() -> frames_t {
		 return frames_t{hello_with([](hello_fields &h) {
			 h.id = 1;
			 h.addr = addr_of(5);
		 })};
	 },
	 4, "Misconfiguration! Two nodes with the same ID, but different local addresses "
	    "127.0.0.1:2510 and 127.0.0.5:2510 !"},
	{"configured id at a wrong address", false,
	 []() -> frames_t { return frames_t{hello_with([](hello_fields &h) { h.id = 2; })}; }, 4,
	 "has wrong address 127.0.0.7:2510, expected 127.0.0.2:2510. aborting."},
	{"owner message before establishment", false,
	 []() -> frames_t { return frames_t{raw_frame(40, 100, 16)}; }, -1, nullptr},
	{"header size 23", false, []() -> frames_t { return frames_t{raw_frame(23, 666, 0)}; }, 0, nullptr},
	{"header size above 33 MiB", false, []() -> frames_t { return frames_t{raw_frame(34603009, 666, 0)}; },
	 0, nullptr},
	{"auth name without its zero", false, []() -> frames_t { return frames_t{sec_auth("cluster")}; }, 5,
	 nullptr, test_proto, false, "cluster"},
	{"auth name a prefix of ours", false,
	 []() -> frames_t { return frames_t{sec_auth(std::string("clu", 4))}; }, 5, "can't use auth clu",
	 test_proto, false, "cluster"},
	{"auth name longer than ours", false,
	 []() -> frames_t { return frames_t{sec_auth(std::string("clusterX", 9))}; }, 5,
	 "can't use auth clusterX", test_proto, false, "cluster"},
	{"auth name empty", false, []() -> frames_t { return frames_t{sec_auth(std::string(1, '\0'))}; }, 5,
	 nullptr, test_proto, false, "cluster"},
	// The set dials the raw peer, which answers its hello.
	{"acceptor: wrong sender id", true,
	 []() -> frames_t { return frames_t{frame(good_hello(3, 2))}; }, 8, nullptr},
	{"acceptor: another cluster name", true,
	 []() -> frames_t { return {answer_with([](hello_fields &h) { h.digest[0] ^= 1; })}; }, 4,
	 "#2 belongs to different cluster"},
	{"acceptor: another cluster id", true,
	 []() -> frames_t { return {answer_with([](hello_fields &h) { h.cluster[15] ^= 1; })}; }, 4,
	 "has bad cluster id"},
};

} // namespace

// Each row: the connection closes well before the 3 s handshake limit with
// the reason traced, no owner callback runs, every object made goes, and the
// set keeps serving.
TEST_F(Handshake, RefusedFrames)
{
	tset s;
	s.keep_orphans = true;
	make_set(P(), s, 1, 1, {2});
	const int baseline = 1;
	for (const hs_row &row : hs_rows) {
		SCOPED_TRACE(row.name);
		on_loop(P(), [&] {
			s.ns.proto_version = row.proto;
			static const u8 zero[16] = {};
			neigh_set_cluster_id(&s.ns, row.zero_cluster ? zero : test_cluster);
			neigh_set_auth(&s.ns, row.auth);
		});
		int aborted_before = row.reason > 0 ? closed_by_reason(row.reason)
						    : log_count("] aborted\n");
		int any_aborted_before = log_count("] aborted");
		int lines_before = row.line ? log_count(row.line) : 0;
		int connected = s.connected, orphans = s.orphans, msgs = (int)s.msg_types.size();
		int lfd = -1;
		raw_conn c;
		if (row.acceptor) {
			lfd = raw_listen(2);
			ASSERT_GE(lfd, 0);
			dial_now(P(), s, 2);
			c = raw_accept(lfd, 10000);
			ASSERT_TRUE(c.ok());
			std::vector<u8> f;
			ASSERT_EQ(c.read_frame(f, 5000), 1);
			EXPECT_EQ(msg_get_u32(f.data(), 4), (u32)NEIGH_MSG_HELLO);
		} else {
			c = raw_dial(7, 1);
			ASSERT_TRUE(c.ok());
		}
		for (const auto &f : row.frames())
			c.send(f);
		double t0 = now_s();
		EXPECT_TRUE(c.wait_closed(10000));
		EXPECT_LT(now_s() - t0, 2.5) << "closed by the handshake timer, not refused";
		if (lfd >= 0)
			close(lfd);
		ASSERT_TRUE(loop_until(P(), [&] {
			return s.ns.nr_neighs == baseline && find(s, 2)->state <= NEIGH_CONNECTING;
		}));
		if (row.reason > 0) {
			EXPECT_EQ(closed_by_reason(row.reason), aborted_before + 1);
		} else if (row.reason < 0) {
			EXPECT_EQ(log_count("] aborted\n"), aborted_before + 1);
		} else {
			EXPECT_EQ(log_count("] aborted"), any_aborted_before)
				<< "a refused header is the runtime's to close";
		}
		if (row.line) {
			EXPECT_EQ(log_count(row.line), lines_before + 1) << row.line;
		}
		on_loop(P(), [&] {
			EXPECT_EQ(s.connected, connected);
			EXPECT_EQ(s.orphans, orphans);
			EXPECT_EQ((int)s.msg_types.size(), msgs);
		});
	}
	on_loop(P(), [&] {
		s.ns.proto_version = test_proto;
		neigh_set_auth(&s.ns, nullptr);
	});

	// A keepalive during the handshake is dropped and the handshake goes on;
	// the set still serves a good peer after all the rows.
	raw_conn c = raw_dial(7, 1);
	std::vector<u8> f;
	ASSERT_EQ(c.read_frame(f, 5000), 1);
	EXPECT_EQ(msg_get_u32(f.data(), 4), (u32)NEIGH_MSG_HELLO);
	c.send(raw_frame(NEIGH_KEEPALIVE_SIZE, NEIGH_MSG_KEEPALIVE, 32));
	c.send(frame(peer7()));
	ASSERT_TRUE(loop_until(P(), [&] { return s.orphans == 1; }));
	c.send(raw_frame(40, 100, 16));
	EXPECT_TRUE(loop_until(P(), [&] { return s.msg_types.size() == 1; }));
	c.close();
	end_set(P(), s);
}

// ---------------------------------------------------------------- Auth

class Auth : public NeighTest {
protected:
	void SetUp() override
	{
		NeighTest::SetUp();
		key_ = write_key_file("keys", "cluster1");
		ASSERT_EQ(ruk_auth_init("cluster1", key_.c_str(), 0), 0);
	}
	void TearDown() override
	{
		ruk_auth_fini();
		NeighTest::TearDown();
	}
	std::string key_;
};

TEST_F(Auth, NamedSetsVerifyEachOther)
{
	tset a, b;
	b.keep_orphans = true;
	make_set(P(), b, 2, 2, {}, test_cluster, test_cluster_name, 20, "cluster1");
	make_set(P(), a, 1, 1, {2}, test_cluster, test_cluster_name, 20, "cluster1");
	ASSERT_TRUE(loop_until(P(), [&] { return a.connected == 1 && b.orphans == 1; })) << log_text();
	EXPECT_EQ(log_count("] neigh #2 verified"), 1);
	EXPECT_EQ(log_count("] neigh #1 verified"), 1);
	EXPECT_EQ(log_count("send prefered auth_name = cluster1"), 1);
	on_loop(P(), [&] {
		neigh_set_sendall(&a.ns, owner_msg(1, 7, 100));
		neigh *in = ruk_list_first_entry(&b.ns.incoming, neigh, link);
		ASSERT_EQ(in->state, NEIGH_ESTABLISHED);
		ruk_sockio_send(in->sock, owner_msg(2, 8, 100));
	});
	EXPECT_TRUE(loop_until(P(), [&] { return a.msgs.size() == 1 && b.msgs.size() == 1; }));
	on_loop(P(), [&] {
		EXPECT_EQ(b.msgs[0], std::make_pair(1u, 7u));
		EXPECT_EQ(a.msgs[0], std::make_pair(2u, 8u));
	});
	end_set(P(), a);
	end_set(P(), b);

	// Pairs made, connected and torn down one after another all establish.
	for (int i = 0; i < 200; i++) {
		tset x, y;
		y.keep_orphans = true;
		make_set(P(), y, 2, 2, {}, test_cluster, test_cluster_name, 20, "cluster1");
		make_set(P(), x, 1, 1, {2}, test_cluster, test_cluster_name, 20, "cluster1");
		ASSERT_TRUE(loop_until(P(), [&] { return x.connected == 1 && y.orphans == 1; }))
			<< "pair " << i;
		end_set(P(), x);
		end_set(P(), y);
	}
}

// A named acceptor never establishes a dialler that skips authentication.
TEST_F(Auth, PlainHelloRefused)
{
	tset s;
	s.keep_orphans = true;
	make_set(P(), s, 1, 1, {}, test_cluster, test_cluster_name, 20, "cluster1");
	raw_conn c = raw_dial(7, 1);
	c.send(frame(peer7()));
	std::vector<u32> types;
	EXPECT_TRUE(c.wait_closed(10000, &types));
	EXPECT_TRUE(types.empty()) << "a named acceptor spoke first";
	EXPECT_EQ(closed_by_reason(10), 1);
	on_loop(P(), [&] { EXPECT_EQ(s.orphans, 0); });
	end_set(P(), s);
}

// A named dialler never establishes on an acceptor that skips authentication.
TEST_F(Auth, EarlyHelloRefusedByDialler)
{
	tset s;
	make_set(P(), s, 1, 1, {}, test_cluster, test_cluster_name, 20, "cluster1");
	int lfd = raw_listen(2);
	ASSERT_GE(lfd, 0);
	on_loop(P(), [&] {
		ruk_netaddr to = addr_of(2);
		neigh_set_add(&s.ns, 2, &to);
	});
	raw_conn c = raw_accept(lfd, 10000);
	ASSERT_TRUE(c.ok());
	c.send(frame(good_hello(2, 2)));
	std::vector<u32> types;
	EXPECT_TRUE(c.wait_closed(10000, &types));
	EXPECT_EQ(types, std::vector<u32>{NEIGH_MSG_SEC_AUTH});
	EXPECT_EQ(closed_by_reason(10), 1);
	on_loop(P(), [&] { EXPECT_EQ(s.connected, 0); });
	close(lfd);
	end_set(P(), s);
}

// A named set decides the authentication even before it has a cluster id.
TEST_F(Auth, NamedWithoutClusterIdRefusesOtherName)
{
	tset s;
	make_set(P(), s, 1, 1, {}, nullptr, test_cluster_name, 20, "cluster1");
	raw_conn c = raw_dial(7, 1);
	c.send(sec_auth(std::string("cluster2", 9)));
	EXPECT_TRUE(c.wait_closed(10000));
	EXPECT_EQ(closed_by_reason(5), 1);
	end_set(P(), s);
}

// An unnamed acceptor runs the authentication a dialler asks for.
TEST_F(Auth, UnnamedAcceptorAnswersName)
{
	tset s;
	make_set(P(), s, 1, 1, {});
	raw_conn c = raw_dial(7, 1);
	std::vector<u8> f;
	ASSERT_EQ(c.read_frame(f, 5000), 1);
	EXPECT_EQ(msg_get_u32(f.data(), 4), (u32)NEIGH_MSG_HELLO);
	std::string name("cluster1", 9);
	c.send(sec_auth(name));
	ASSERT_EQ(c.read_frame(f, 5000), 1);
	EXPECT_EQ(msg_get_u32(f.data(), 4), (u32)NEIGH_MSG_SEC_AUTH);
	EXPECT_EQ(msg_get_u32(f.data(), 56), (u32)name.size());
	EXPECT_EQ(std::string(f.begin() + 96, f.end()), name);
	c.close();
	end_set(P(), s);
}

// A peer with another secret for the same name: neither side establishes and
// both keep running. The peer is this program run again in a child.
TEST_F(Auth, SecretMismatch)
{
	std::string other = write_key_file("other-keys", "cluster1");
	std::string child_out = scratch("child.txt");
	setenv("NEIGH_CHILD_KEY", other.c_str(), 1);
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(child_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		execl("/proc/self/exe", "neigh_child", "--gtest_also_run_disabled_tests",
		      "--gtest_filter=AuthChild.DISABLED_Peer", (char *)nullptr);
		_exit(127);
	}
	unsetenv("NEIGH_CHILD_KEY");
	ASSERT_GT(pid, 0);
	tset a;
	a.keep_orphans = true;
	make_set(P(), a, 1, 1, {2}, test_cluster, test_cluster_name, 20, "cluster1");
	// Two failed attempts: the first dial and the redial 4 to 5 s later.
	EXPECT_TRUE(loop_until(P(), [&] { return a.closed >= 2; }, 30000)) << log_text();
	on_loop(P(), [&] {
		EXPECT_EQ(a.connected, 0);
		EXPECT_EQ(a.orphans, 0);
	});
	EXPECT_EQ(log_count("] neigh #2 verified"), 0);
	EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the peer stopped";
	kill(pid, SIGTERM);
	int st = 0;
	waitpid(pid, &st, 0);
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
	std::ifstream f(child_out);
	std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text.find("ESTABLISHED"), std::string::npos) << text;
	end_set(P(), a);
}

// The peer of SecretMismatch: node 2 with its own key file, until stopped.
TEST(AuthChild, DISABLED_Peer)
{
	const char *key = getenv("NEIGH_CHILD_KEY");
	ASSERT_NE(key, nullptr);
	ASSERT_EQ(ruk_auth_init("cluster1", key, 0), 0);
	cotest::proc p;
	tset b;
	b.keep_orphans = true;
	make_set(p.get(), b, 2, 2, {1}, test_cluster, test_cluster_name, 20, "cluster1");
	for (;;) {
		bool up = false;
		on_loop(p.get(), [&] { up = b.connected || b.orphans; });
		if (up) {
			fprintf(stderr, "ESTABLISHED\n");
			_exit(3);
		}
		usleep(20000);
	}
}

// A named acceptor says nothing first and gives a silent dialler 3 s.
TEST_F(Auth, SilentDiallerTimesOut)
{
	tset s;
	make_set(P(), s, 1, 1, {}, test_cluster, test_cluster_name, 20, "cluster1");
	raw_conn c = raw_dial(7, 1);
	double t0 = now_s();
	std::vector<u32> types;
	EXPECT_TRUE(c.wait_closed(10000, &types));
	double took = now_s() - t0;
	EXPECT_TRUE(types.empty());
	EXPECT_GE(took, 2.5);
	EXPECT_LE(took, 5.0);
	end_set(P(), s);
}

// ---------------------------------------------------------------- Keepalive

namespace {

// A raw peer `id` on 127.0.0.id that completes its handshake with the set.
raw_conn handshake_in(u32 id, u32 srv)
{
	raw_conn c = raw_dial((int)id, 1);
	std::vector<u8> f;
	if (c.read_frame(f, 5000) != 1)
		return raw_conn();
	hello_fields h = good_hello(id, (int)id);
	h.srv = srv;
	c.send(frame(h));
	return c;
}

} // namespace

class Keepalive : public NeighTest {};

// Peers of server version 20 get one keepalive after 15 s; version 19 none.
TEST_F(Keepalive, OnlyNewPeers)
{
	tset s;
	make_set(P(), s, 1, 1, {2, 3});
	raw_conn p20 = handshake_in(2, 20), p19 = handshake_in(3, 19);
	ASSERT_TRUE(p20.ok() && p19.ok());
	ASSERT_TRUE(loop_until(P(), [&] { return s.connected == 2; }));
	double t0 = now_s();
	std::vector<double> at20, at19;
	std::vector<u8> f;
	while (now_s() < t0 + 16.5) {
		if (p20.read_frame(f, 20) == 1 && msg_get_u32(f.data(), 4) == NEIGH_MSG_KEEPALIVE)
			at20.push_back(now_s() - t0);
		if (p19.read_frame(f, 20) == 1)
			at19.push_back(now_s() - t0);
	}
	ASSERT_EQ(at20.size(), 1u);
	EXPECT_GE(at20[0], 14.5);
	EXPECT_LE(at20[0], 16.5);
	EXPECT_TRUE(at19.empty());
	end_set(P(), s);
}

// A tick that finds output queued skips its keepalive and stays armed.
class KeepaliveBusy : public NeighTest {};

TEST_F(KeepaliveBusy, TickRearmsWhileQueued)
{
	tset s;
	make_set(P(), s, 1, 1, {2});
	raw_conn c = handshake_in(2, 20);
	ASSERT_TRUE(c.ok());
	ASSERT_TRUE(loop_until(P(), [&] { return s.connected == 1; }));
	double t0 = now_s();
	constexpr int chunks = 64;
	on_loop(P(), [&] {
		neigh *n = find(s, 2);
		for (int i = 0; i < chunks; i++)
			ruk_sockio_send(n->sock, owner_msg(1, (u32)i, 1 << 20));
		EXPECT_GT(ruk_sockio_out_bytes(n->sock), 0u);
	});
	// The peer reads nothing for 20 s.
	std::this_thread::sleep_for(std::chrono::duration<double>(t0 + 20 - now_s()));
	on_loop(P(), [&] { EXPECT_GT(ruk_sockio_out_bytes(find(s, 2)->sock), 0u); });
	int data = 0;
	double keepalive_at = -1;
	std::vector<u8> f;
	while (now_s() < t0 + 36 && keepalive_at < 0) {
		if (c.read_frame(f, 100) != 1)
			continue;
		if (msg_get_u32(f.data(), 4) == NEIGH_MSG_KEEPALIVE)
			keepalive_at = now_s() - t0;
		else
			data++;
	}
	EXPECT_EQ(data, chunks);
	EXPECT_GE(keepalive_at, 29.0) << "the busy tick sent a keepalive";
	EXPECT_LE(keepalive_at, 32.0);
	end_set(P(), s);
}

// ---------------------------------------------------------------- ParseAddr

TEST(ParseAddr, Table)
{
	struct row {
		const char *text;
		int result;
		u32 id;
		const char *addr; // formatted, or the expected log text
	};
	const row rows[] = {
		{"1@127.0.0.1", 0, 1, "127.0.0.1:2510"},
		{"2@127.0.0.2:2611", 0, 2, "127.0.0.2:2611"},
		{"7@[::1]:5", 0, 7, "[::1]:5"},
		{"4294967295@127.0.0.1", 0, 4294967295u, "127.0.0.1:2510"},
		{"@h", -1, 0, "ID not specified"},
		{"x@h", -1, 0, "ID not specified"},
		{"1h", -1, 0, "ID not specified"},
		{"4294967296@h", -1, 0, "ID not specified"},
		{"1@", -1, 0, nullptr},
		{"1@no-such-name.invalid", -1, 0, nullptr},
	};
	log_start("parse.log");
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		u32 id = 0;
		ruk_netaddr a{};
		ASSERT_EQ(neigh_parse_addr(r.text, &id, &a), r.result);
		std::string prefix = std::string("unable parse address '") + r.text + "': ";
		if (r.result == 0) {
			char buf[64];
			ASSERT_EQ(ruk_format_netaddr(&a, buf, sizeof(buf)), 0);
			EXPECT_EQ(id, r.id);
			EXPECT_STREQ(buf, r.addr);
		} else if (r.addr) {
			EXPECT_EQ(log_count(prefix + r.addr + "\n"), 1);
		} else {
			// The resolver's own text follows.
			std::string host = strchr(r.text, '@') + 1;
			ruk_netaddr tmp;
			int err = ruk_parse_netaddr_port(host.c_str(), "2510", &tmp);
			ASSERT_NE(err, 0);
			EXPECT_EQ(log_count(prefix + ruk_parse_netaddr_err(err) + "\n"), 1);
		}
	}
	ruk_set_logfile("-");
}
