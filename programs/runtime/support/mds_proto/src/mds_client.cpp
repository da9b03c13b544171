/*
 * Runs one RPC client for the metadata-server tools on the global g_mds. mds_client_create sets up
 * the process, the engine and the endpoint with client_ops, and one address setter then picks the
 * peer. mds_client_run starts the caller's job on the event loop and waits for it. The job sends
 * requests with mds_call, whose done callback gets the reply, while hook_response updates mds_gen
 * from every reply without error. mds_client_create must come first, since the other calls use
 * g_mds.ep.
 */
#include "mds_client.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ruk/args.h>
#include <ruk/auth.h>
#include <ruk/clock.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/version.h>

#include "rpc_testkit.h"

mds_client g_mds;

namespace {

int hook_response(ruk_rpc_ep *, ruk_rpc_msg *reply)
{
	mds_reply r = mds_reply_of(reply);
	// Error replies leave mds_gen alone.
	if (r.code == 0)
		mds_gen_update(r.data, r.len);
	return 0;
}

void on_auth(ruk_rpc_ep *ep, int peer)
{
	RUK_TRACE(7, "(%d, id=%llu)", peer, (unsigned long long)g_mds.engine.node_id);
	ruk_rpc_enable(ep, 0);
}

void on_eof(ruk_rpc_ep *ep, int kind)
{
	RUK_TRACE(7, "(%d)", kind);
	ruk_rpc_close(ep);
	// A lost connection ends the process with status 3.
	exit(3);
}

const rpc_ops client_ops = [] {
	rpc_ops o{};
	o.input = rpc_input_not_handled;
	o.hook_response = hook_response;
	o.eof = on_eof;
	o.auth = on_auth;
	return o;
}();

} // namespace

void mds_client_create(const char *version, const rpc_param *param)
{
	// Seeds random() from the clock, and ignores SIGPIPE so a write to a closed socket returns an
	// error rather than killing the process.
	srandom(static_cast<unsigned>(get_abs_time_ms()));
	signal(SIGPIPE, SIG_IGN);
	ruk_check_build_version(version);
	if (ruk_process_init(&g_mds.proc))
		ruk_fatal("ruk_process_init failed");
	if (int r = ruk_rpc_engine_init(&g_mds.proc, &g_mds.engine, 0))
		ruk_fatal("ruk_rpc_engine_init failed (%d)", r);
	g_mds.ep = ruk_rpc_create(&g_mds.engine, param, &client_ops);
	if (!g_mds.ep)
		ruk_fatal("Failed to create rpc object");
}

void mds_client_node_address(const char *arg)
{
	// The id before the at sign: decimal digits only, whole in 64 bits.
	const char *at = strchr(arg, '@');
	u64 id;
	ruk_netaddr addr;
	// A missing at sign, a bad id and an unparsable address are all fatal with the same message.
	if (!at || !arg_number(std::string(arg, at).c_str(), &id) || ruk_parse_netaddr(at + 1, &addr))
		ruk_fatal("Can't resolve addr '%s'", arg);
	if (ruk_rpc_set_address(g_mds.ep, &addr))
		ruk_fatal("Can't set addr '%s'", arg);
	ruk_rpc_set_peer_id(g_mds.ep, id, 3);
	g_mds.ep->flags |= MDS_EP_FLAG_40;
}

void mds_client_plain_address(const char *arg)
{
	ruk_netaddr addr;
	if (ruk_parse_netaddr(arg, &addr))
		ruk_fatal("Can't resolve addr '%s'", arg);
	if (ruk_rpc_set_address(g_mds.ep, &addr))
		ruk_fatal("Can't set addr '%s'", arg);
	// A plain address has no node id and requires digest authentication instead.
	g_mds.ep->flags |= RUK_RPC_EP_AUTH_REQUIRED;
	g_mds.engine.method = "digest";
}

int mds_client_run(void (*job)(void *))
{
	ruk_job_init(&g_mds.proc, &g_mds.job, job, nullptr);
	ruk_job_wakeup(&g_mds.job);
	if (ruk_process_start(&g_mds.proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	return ruk_process_wait(&g_mds.proc);
}

void mds_client_fini()
{
	ruk_rpc_close(g_mds.ep);
	ruk_rpc_engine_fini(&g_mds.engine);
	ruk_process_fini(&g_mds.proc);
	ruk_auth_fini();
}

void mds_call(const u8 *buf, int len, void (*done)(ruk_rpc_msg *), uintptr_t user)
{
	RUK_BUG_ON(len < static_cast<int>(RUK_RPC_HDR_SIZE));
	// The message type is read from the request's own header word at 4. The bytes are copied, so
	// the caller's buffer can be reused once this returns.
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(mds_get<u32>(buf, 4), static_cast<u32>(len));
	if (!m)
		RUK_BUG();
	memcpy(ruk_rpc_msg_data(m), buf, static_cast<size_t>(len));
	m->done = done;
	m->user[0] = user;
	if (int r = ruk_rpc_call(g_mds.ep, m))
		ruk_fatal("ruk_rpc_call failed (%d)", r);
}

mds_reply mds_reply_of(ruk_rpc_msg *reply)
{
	const auto *d = static_cast<const u8 *>(ruk_rpc_msg_data(reply));
	u32 len = reply->msg.size;
	// Once a whole header has arrived, the length is clipped to the header's length word: 4096
	// bytes received with a length word of 200 give 200.
	if (len >= RUK_RPC_HDR_SIZE)
		len = std::min(len, mds_get<u32>(d, 0));
	return {d, len, static_cast<int>(rpc_code(reply))};
}

int mds_take_file_reply(ruk_rpc_msg *reply, mds_file_reply *out)
{
	mds_reply r = mds_reply_of(reply);
	// An RPC error code wins. Otherwise a reply too short to parse gives RUK_ERR_BADDATA. The
	// message is freed either way, which mds_file_reply allows because it holds only values.
	int code = r.code ? r.code : mds_read_file_reply(r.data, r.len, out) ? RUK_ERR_BADDATA : 0;
	ruk_free_msg(&reply->msg);
	return code;
}

int mds_take_lease_reply(ruk_rpc_msg *reply, mds_lease_reply *out)
{
	mds_reply r = mds_reply_of(reply);
	int code = r.code ? r.code : mds_read_lease_reply(r.data, r.len, out) ? RUK_ERR_BADDATA : 0;
	ruk_free_msg(&reply->msg);
	return code;
}
