// Helpers shared by the RPC tests: runtime processes with an engine each,
// loopback addresses, messages and leak counts. The tests run inside the
// test runner's network namespace, on loopback only.
#pragma once

#include <functional>
#include <string>

#include "co_testlib.h"
#include "rpc_int.h"
#include "ruk/rpc.h"

namespace rpctest {

// A started one-loop process with an engine (node id 0: anonymous). The
// destructor ends the process, then finishes the engine, as programs do.
class node {
public:
	explicit node(u64 id, bool start = true);
	~node();
	node(const node &) = delete;
	node &operator=(const node &) = delete;
	ruk_process *proc() { return p_.get(); }
	ruk_rpc_engine *engine() { return &e_; }
	void start() { p_.start(); }
	// Runs fn on the loop and returns when it has run.
	void on_loop(const std::function<void()> &fn);
	// Terminates and waits for the process (idempotent).
	void end();
	// Finishes the engine and makes a fresh one (same node id).
	void new_engine();

private:
	cotest::proc p_;
	ruk_rpc_engine e_{};
	u64 id_;
	bool ended_ = false;
};

// An operations table: `set` fills the slots it uses, the rest stay NULL.
template <class F>
rpc_ops ops_with(F &&set)
{
	rpc_ops o{};
	set(o);
	return o;
}

rpc_param params(s32 connect_ms, s32 reconnect_ms, s32 call_ms, s32 max_timeouts,
		 s32 max_msg = 4096);
ruk_netaddr loopback(u16 port);
// The TCP address an endpoint listens on, as a client dials it.
ruk_netaddr bound(ruk_rpc_ep *ep);
void set_cluster(ruk_rpc_engine *e, u64 a, u64 b);

// A request of `size` bytes whose body holds a pattern of `seed`.
ruk_rpc_msg *request(u32 type, u32 size, u8 seed);
void fill(ruk_rpc_msg *m, u32 from, u8 seed);
bool check_fill(ruk_rpc_msg *m, u32 from, u8 seed);
u32 seq_of(ruk_rpc_msg *m);
u32 type_of(ruk_rpc_msg *m);
u32 code_of(ruk_rpc_msg *m); // the reply's status code

// Live blocks of one allocation site of the RPC library, and of all.
s64 live_blocks(const char *tag);
s64 live_rpc_blocks();

bool wait_for(const std::function<bool()> &cond, int ms = 20000);

// A path under the scratch directory of the running test.
std::string scratch_path(const std::string &name);

// The engine's counters.
ruk_rpc_engine_stats stats(ruk_rpc_engine *e);

} // namespace rpctest
