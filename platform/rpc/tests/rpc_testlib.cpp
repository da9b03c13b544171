/*
 * Implements the RPC test helpers. A node pairs a cotest process with an engine that it creates,
 * finishes and recreates. Free functions build parameters, loopback addresses and patterned
 * requests, read header fields back, count live allocations and give each test its own scratch
 * directory. The constructor makes the engine before the process may start, and the destructor
 * ends the process before finishing the engine.
 */
#include "rpc_testlib.h"

#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

namespace rpctest {

node::node(u64 id, bool start) : p_(1, false), id_(id)
{
	new_engine();
	if (start)
		p_.start();
}

void node::new_engine()
{
	// e_ starts zeroed, so the first call skips fini; a later call finishes the old engine before
	// init reuses e_.
	if (e_.priv)
		ruk_rpc_engine_fini(&e_);
	if (ruk_rpc_engine_init(p_.get(), &e_, 0))
		abort();
	// Id 0 leaves RUK_RPC_ENGINE_NODE_ID unset, so the engine stays anonymous.
	if (id_) {
		e_.flags |= RUK_RPC_ENGINE_NODE_ID;
		e_.node_id = id_;
	}
}

void node::on_loop(const std::function<void()> &fn)
{
	cotest::on_loop(p_.get(), 0, fn);
}

void node::end()
{
	// ended_ makes a second call, including the destructor's, return at once.
	if (ended_)
		return;
	ended_ = true;
	ruk_process_terminate(p_.get());
	p_.wait();
}

node::~node()
{
	// Ends the process before finishing the engine it uses.
	end();
	ruk_rpc_engine_fini(&e_);
}

rpc_param params(s32 connect_ms, s32 reconnect_ms, s32 call_ms, s32 max_timeouts, s32 max_msg)
{
	return rpc_param{.hdr_size = 24,
			 .max_msg = max_msg,
			 .connect_timeout_ms = connect_ms,
			 .reconnect_ms = reconnect_ms,
			 .call_timeout_ms = call_ms,
			 .max_timeouts = max_timeouts,
			 .reserved = 0};
}

ruk_netaddr loopback(u16 port)
{
	ruk_netaddr a{};
	a.type = RUK_NETADDR_TCP;
	a.port = htons(port);
	a.family = RUK_NETADDR_IPV4;
	a.addr[0] = 127;
	a.addr[3] = 1;
	return a;
}

ruk_netaddr bound(ruk_rpc_ep *ep)
{
	ruk_netaddr a{};
	// The port and the other fields come from the listener; only the first and last address bytes
	// are set, to 127 and 1.
	EXPECT_EQ(ruk_rpc_listen_addr(ep, &a), 0);
	a.addr[0] = 127;
	a.addr[3] = 1;
	return a;
}

void set_cluster(ruk_rpc_engine *e, u64 a, u64 b)
{
	u8 id[16];
	memcpy(id, &a, 8);
	memcpy(id + 8, &b, 8);
	ruk_rpc_set_cluster_id(e, id);
}

void fill(ruk_rpc_msg *m, u32 from, u8 seed)
{
	u8 *d = static_cast<u8 *>(ruk_rpc_msg_data(m));
	// Byte i holds seed*31 + i*7 cut to 8 bits: seed 2 and i 24 give 62 + 168 = 230.
	for (u32 i = from; i < m->msg.size; i++)
		d[i] = (u8)(seed * 31 + i * 7);
}

bool check_fill(ruk_rpc_msg *m, u32 from, u8 seed)
{
	u8 *d = static_cast<u8 *>(ruk_rpc_msg_data(m));
	for (u32 i = from; i < m->msg.size; i++)
		if (d[i] != (u8)(seed * 31 + i * 7))
			return false;
	return true;
}

ruk_rpc_msg *request(u32 type, u32 size, u8 seed)
{
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(type, size);
	// Starts at 24, the hdr_size used in params, so the header is left alone and check_fill(m, 24,
	// seed) checks only the body.
	if (m)
		fill(m, 24, seed);
	return m;
}

u32 seq_of(ruk_rpc_msg *m)
{
	// The sequence number is the little-endian u32 at header offset 16; the type is at offset 4
	// (type_of).
	return ruk_load_le32(static_cast<u8 *>(ruk_rpc_msg_data(m)) + 16);
}

u32 type_of(ruk_rpc_msg *m)
{
	return ruk_load_le32(static_cast<u8 *>(ruk_rpc_msg_data(m)) + 4);
}

u32 code_of(ruk_rpc_msg *m)
{
	return m->status & RUK_RPC_STATUS_CODE;
}

s64 live_blocks(const char *tag)
{
	ruk_alloc_site *s = ruk_alloc_site_find(tag);
	// A tag with no allocation site yet counts as zero live blocks.
	return s ? ruk_alloc_site_live_blocks(s) : 0;
}

s64 live_rpc_blocks()
{
	s64 n = 0;
	for (const char *tag : ruk::rpc::all_tags)
		n += live_blocks(tag);
	return n;
}

bool wait_for(const std::function<bool()> &cond, int ms)
{
	return cotest::wait_until(cond, ms);
}

namespace {

// Scratch files of this process, so two runs of one suite never share key
// files or sockets. Removed at exit unless a test failed.
struct scratch_root {
	std::filesystem::path dir =
		std::filesystem::path(RUK_RPC_SCRATCH) / std::to_string(getpid());
	~scratch_root()
	{
		std::error_code ec;
		// Removes the directory only when the whole run passed, so a failed run keeps its files;
		// removal errors are dropped through ec.
		if (::testing::UnitTest::GetInstance()->Passed())
			std::filesystem::remove_all(dir, ec);
	}
};

} // namespace

std::string scratch_path(const std::string &name)
{
	// Built at the first call and destroyed at exit, so one per-process directory holds every
	// test's subdirectory; call it only while a test runs, since the test's name picks the
	// subdirectory.
	static scratch_root root;
	const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
	std::filesystem::path d = root.dir / t->name();
	std::filesystem::create_directories(d);
	return (d / name).string();
}

ruk_rpc_engine_stats stats(ruk_rpc_engine *e)
{
	ruk_rpc_engine_stats s;
	ruk_rpc_engine_get_stats(e, &s);
	return s;
}

} // namespace rpctest
