// RPC library internals: engine, endpoint and connection records, and the
// calls between the library's files.
//
// Threads. Everything an endpoint does with sockets, timers and callbacks
// runs on its engine's loop ("loop-owned" below). Public calls made on that
// loop, or while the process has not started, run inline; from other threads
// they are posted to the loop (post_to_loop), except the checks and table
// updates whose result they return. Once the process has been waited for,
// teardown runs inline and quietly: no callback runs.
//
// Lock order. engine_priv::lock and ep_priv::lock are never held together,
// and neither is held while a callback, a destructor or a socket call runs.
#pragma once

#include <atomic>
#include <mutex>

#include "ruk/auth.h"
#include "ruk/byteorder.h"
#include "ruk/ioconn.h"
#include "ruk/list.h"
#include "ruk/log.h"
#include "ruk/process.h"
#include "ruk/rpc.h"
#include "ruk/sockcb.h"
#include "ruk/timer.h"

namespace ruk::rpc {

// Allocation tags, one per site, shared with the tests that look for leaks.
inline constexpr char tag_msg[] = "ruk_rpc_msg";
inline constexpr char tag_conn[] = "ruk_rpc_conn";
inline constexpr char tag_conn_buf[] = "ruk_rpc_conn_buf";
inline constexpr char tag_ep[] = "ruk_rpc_ep";
inline constexpr char tag_post[] = "ruk_rpc_post";
inline constexpr char tag_hash[] = "ruk_rpc_hash";
inline constexpr char tag_engine[] = "ruk_rpc_engine";
inline constexpr const char *all_tags[] = {tag_msg,  tag_conn, tag_conn_buf, tag_ep,
					   tag_post, tag_hash, tag_engine};

// Header offsets and the id's parts.
constexpr u32 hdr_size = RUK_RPC_HDR_SIZE;
constexpr u32 off_length = 0, off_type = 4, off_instance = 8, off_seq = 16, off_status = 20;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// Private message flags (ruk_rpc_msg::priv.flags).
enum : u32 {
	MF_LIB = 1u << 0,	 // allocated here: priv.data is the contiguous data
	MF_ACCOUNTED = 1u << 1,	 // its bytes count in the endpoint's held input
	MF_HOLDS_EP = 1u << 2,	 // holds a reference on ep
	MF_CALL = 1u << 3,	 // an outstanding call: hashed and on the deadline list
	MF_SENDQ = 1u << 4,	 // on the endpoint's queue of calls not yet written
	MF_OUTQ = 1u << 5,	 // on a connection's output queue
	MF_WRITTEN = 1u << 6,	 // a call handed to the current dialled connection
	MF_RESPONSE = 1u << 7,	 // a response: released once written
	MF_RELEASE = 1u << 8,	 // release once it leaves the output queue
	MF_SELF_REPLY = 1u << 9, // completed with itself as the reply (no memory)
};

struct conn;

} // namespace ruk::rpc

struct ruk_rpc_engine_priv {
	ruk_rpc_engine *pub = nullptr; // NULL once finished
	ruk_process *proc = nullptr;
	u32 loop = 0;
	u64 instance = 0;
	std::atomic<u32> seq{0};
	std::atomic<int> refs{1}; // the engine's own, and one per endpoint
	std::mutex lock;	  // guards eps, cluster_id, auth_name, metrics_*
	ruk_list_head eps;	  // every endpoint not yet destroyed
	u8 cluster_id[16] = {};
	char *auth_name = nullptr;
	void *metrics_owner = nullptr;
	void (*metrics_release)(ruk_rpc_engine *, void *) = nullptr;
	std::atomic<u64> calls{0}, replies{0}, connections{0}, late_replies{0};
	std::atomic<u64> errors[RUK_RPC_ERR_KINDS] = {};
};

namespace ruk::rpc {

using engine_priv = ::ruk_rpc_engine_priv;

struct ep_priv {
	ruk_rpc_ep pub{};
	engine_priv *eng = nullptr;
	ruk_process *proc = nullptr;
	rpc_param param{};
	const rpc_ops *ops = nullptr;
	ruk_list_head eng_link; // engine_priv::eps

	std::mutex lock; // guards the fields up to `calls_end`
	ruk_netaddr addr{};
	char local[108] = {};
	u64 peer_id = 0;
	int peer_mode = 0;
	bool listening = false;
	ruk_netaddr listen_addr{}; // type 0: not on TCP
	ruk_rpc_msg **hash = nullptr; // outstanding calls by sequence
	u32 hash_mask = 0;
	u32 n_calls = 0;
	ruk_list_head deadlines; // outstanding calls, oldest first (priv.dl)
	ruk_list_head sendq;	 // calls not yet written (msg.link)
	ruk_list_head posted;	 // loop work posted and not yet run
	char calls_end = 0;

	std::atomic<bool> closed{false};
	std::atomic<bool> kick_posted{false};
	std::atomic<u64> held{0}; // bytes of received messages not deaccounted

	// Loop-owned.
	conn *dial = nullptr;  // the dialled connection
	ruk_list_head conns;   // accepted connections (conn::link)
	ruk_socklisten *listener = nullptr;
	char *listen_path = nullptr; // the socket file to unlink at close
	u64 listen_dev = 0, listen_ino = 0;
	u64 next_dial_us = 0;	   // end of the reconnect pause
	bool dial_wanted = false;  // a call or connect waits for a dial
	ruk_timer dial_timer{};	   // dials when the pause ends
	ruk_timer deadline_timer{}; // the head of `deadlines`
	u64 armed_deadline_us = 0;
	ruk_timer done_timer{}; // runs completions queued outside a callback
	ruk_list_head doneq;	// completed calls (priv.dl), reply in priv.reply
	int pending_eof = 0;	// a kind, once the queued calls have completed
	conn *auth_conn = nullptr; // the connection whose auth op runs now
	bool held_ready = false;   // an enabled connection holds requests back
	int lib_depth = 0;	   // library callbacks on the stack
	bool quiet = false;	   // the process has ended: no callback runs
	bool timers_dead = false;  // timers deleted for good
};

inline ep_priv *priv(ruk_rpc_ep *ep)
{
	return reinterpret_cast<ep_priv *>(ep);
}

enum class cstate : u8 {
	connecting, // dialling: TCP not up yet
	handshake,  // handshake frames only
	open,	    // passed the handshake
	draining,   // refused: output drains, then the socket closes
	ended,
};

// One connection, dialled or accepted. Loop-owned, except `refs`.
struct conn {
	ep_priv *ep = nullptr; // referenced until the connection ends
	// The endpoint's (until the end), the registration's, the connect's,
	// and one per message that names the connection.
	std::atomic<int> refs{1};
	bool dialled = false;
	cstate state = cstate::connecting;
	bool enabled = false;
	int fd = -1;
	ruk_ioconn *ioc = nullptr;
	ruk_sockconnect *connect = nullptr;
	ruk_timer timer{}; // the handshake's deadline, from the dial or the accept
	u64 deadline_us = 0;
	ruk_list_head link; // ep_priv::conns, accepted connections

	// Handshake.
	ruk_auth_ctx *auth = nullptr; // set when this side authenticates
	u32 hs_step = 0;	      // frames of the handshake received so far
	u64 peer_node = 0;	      // 0: anonymous
	ruk_rpc_msg *hello = nullptr;	    // listening side: HELLO until decided
	ruk_rpc_msg *accept_resp = nullptr; // from ruk_rpc_complete_auth
	u8 proof[RUK_AUTH_TOKEN_SIZE] = {}; // listening side: T4 for ACCEPT

	// Reader: a 64 KiB staging buffer; a frame's header and look-ahead
	// collect in hdr, its message fills from rx_pos to rx_len.
	u8 *stage = nullptr;
	u32 st_pos = 0, st_len = 0;
	u8 hdr[RUK_RPC_LOOKAHEAD] = {};
	u32 hdr_got = 0, hdr_need = hdr_size;
	ruk_rpc_msg *rx = nullptr;
	u32 rx_pos = 0, rx_len = 0;
	ruk_list_head held; // requests received before enable (msg.link)

	// Writer: messages gathered from the head, the first partly written.
	ruk_list_head outq; // msg.link
	u32 head_sent = 0;
	bool write_on = false;
	bool in_rx = false; // reading: writes wait for the end of the read
	u32 timeouts = 0;   // consecutive call time-outs

	char peer[64] = "";
};

// ------------------------------------------------------------- rpc_conn.cpp

conn *conn_new(ep_priv *ep, bool dialled);
void conn_get(conn *c);
void conn_put(conn *c);
// Registers the connected descriptor on the loop; 0 or a negative code.
int conn_attach(conn *c, int fd);
// Queues m for writing and writes what the socket takes.
void conn_send(conn *c, ruk_rpc_msg *m);
// A failure: counts the kind, ends the connection; on the dialling side
// completes every call and queues eof. Ignored once ended.
void conn_fail(conn *c, int kind, u32 code);
// Ends the connection without counting: descriptor, timer, queues.
void conn_end(conn *c);
// Sends what is queued, then closes (after a REFUSE).
void conn_drain_close(conn *c);
void dial_start(ep_priv *ep);
void on_accept(ruk_socklisten *l, int fd, const struct sockaddr *peer, socklen_t len);

// ------------------------------------------------------------ rpc_handshake.cpp

// The header of a handshake frame: false refuses it.
bool hs_frame_ok(conn *c, u32 type, u32 len);
void hs_frame(conn *c, ruk_rpc_msg *m);
// Dialling side: the connection is up; makes the context, sends HELLO.
void hs_dialled(conn *c);
// A context when this endpoint authenticates: *want tells whether it does;
// NULL with *want set means it must fail closed.
ruk_auth_ctx *hs_auth_ctx(ep_priv *ep, int side, bool *want);
void enable_conn(conn *c);

// -------------------------------------------------------------- rpc_engine.cpp

void count_error(engine_priv *e, int kind);
void engine_put(engine_priv *e);
// The engine's cluster id and auth name, copied under its lock.
void engine_cluster_id(engine_priv *e, u8 out[16]);
char *engine_auth_name_dup(engine_priv *e);
// Links one metrics owner to the engine (rpc_stats.cpp); release(e, owner)
// runs when the engine is finished. -RUK_ERR_EXISTS when another is linked.
int engine_link_metrics(ruk_rpc_engine *e, void *owner, void (*release)(ruk_rpc_engine *, void *));
// Unlinks and returns the owner (NULL when none, or for a finished engine).
void *engine_unlink_metrics(ruk_rpc_engine *e);

// ------------------------------------------------------------------ rpc_ep.cpp

enum class where { loop, idle, foreign, ended };
// Where a call made now on this thread runs its loop work.
where locate(const engine_priv *e);
// Runs fn(ep, arg) on the engine's loop later, holding a reference.
void post_to_loop(ep_priv *ep, void (*fn)(ep_priv *, void *), void *arg);
// Library callbacks hold a reference and run the queued completions when
// the outermost one returns.
struct lib_scope {
	explicit lib_scope(ep_priv *ep);
	~lib_scope();
	lib_scope(const lib_scope &) = delete;
	lib_scope &operator=(const lib_scope &) = delete;
	ep_priv *ep;
};
// Dials when the endpoint is idle and its reconnect pause is over, else
// arms the dial timer.
void dial_kick(ep_priv *ep);
// Loop work of calls made off the loop: queued calls go out, deadlines arm.
void post_kick(ep_priv *ep);
void arm_timer_us(ruk_timer *t, u64 deadline_us);
u64 now_us();

// -------------------------------------------------------------- rpc_call.cpp

// A completed call goes to the endpoint's done queue with its reply.
void complete_call(ep_priv *ep, ruk_rpc_msg *req, ruk_rpc_msg *reply);
void fail_call(ep_priv *ep, ruk_rpc_msg *req, u32 code);
// Completes every outstanding call with `code`.
void fail_all_calls(ep_priv *ep, u32 code);
void run_done(ep_priv *ep);
void schedule_done(ep_priv *ep);
void arm_deadline(ep_priv *ep);
void deadline_fire(void *arg);
void done_fire(void *arg);
// Hands the queued calls to the enabled dialled connection.
void flush_sendq(ep_priv *ep);
void serve_request(conn *c, ruk_rpc_msg *req);
void take_reply(conn *c, ruk_rpc_msg *reply);
// A response with the status code, from the library.
void answer_error(conn *c, ruk_rpc_msg *req, u32 code);

// -------------------------------------------------------------- rpc_msg.cpp

ruk_rpc_msg *alloc_msg(u32 size, u32 align);
// Ties a received message to its connection and endpoint and counts it.
void tie_input(ruk_rpc_msg *m, conn *c, bool account);
void release(ruk_rpc_msg *m);
u8 *msg_bytes(ruk_rpc_msg *m, u32 need);
void msg_write(ruk_rpc_msg *m, u32 off, const void *src, u32 len);
void msg_read(ruk_rpc_msg *m, u32 off, void *dst, u32 len);
void msg_drop_conn(ruk_rpc_msg *m);

} // namespace ruk::rpc
