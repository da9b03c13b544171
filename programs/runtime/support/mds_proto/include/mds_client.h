/* The common set-up of the metadata-server clients: one runtime process, one
 * RPC engine and one dialling endpoint, and a job that drives the program.
 *
 * mds_client_start seeds random() with the clock, ignores SIGPIPE, checks the
 * build version, makes the process, the engine and the endpoint (input
 * answers "not handled"; hook_response keeps mds_gen; auth traces and enables
 * the endpoint; eof traces, closes the endpoint and exits with 3), posts the
 * job and starts the "eventloop" thread. Every callback and the job run on
 * that one loop, so the programs' state needs no lock.
 *
 * Replies are read with mds_reply: its error code, and its bytes and their
 * count as received; a reply that a reader finds malformed is handled as an
 * error reply with code 29 (RUK_ERR_BADDATA).
 */
#ifndef MDS_CLIENT_H
#define MDS_CLIENT_H

#include <ruk/job.h>
#include <ruk/net.h>
#include <ruk/process.h>
#include <ruk/rpc.h>

#include "mds_proto.h"

constexpr char mds_build_version[] = "7.27.312";

/* Endpoint owner's flag of the node-id clients (kept, no effect). */
constexpr u32 MDS_EP_FLAG_40 = 0x40;

struct mds_client {
	ruk_process proc;
	ruk_rpc_engine engine;
	ruk_rpc_ep *ep;
	ruk_job job;
};
extern mds_client g_mds;

/* "-m id@address": sets the address, the peer id (mode 3) and flag 0x40.
 * The id is decimal digits only, at most 2^64 - 1. Fatal stops: "Can't
 * resolve addr '%s'" (a bad id, no at sign, an address that does not parse),
 * "Can't set addr '%s'". */
void mds_client_node_address(const char *arg);
/* "-m address" of the key-value programs: flag 0x800 and method "digest". */
void mds_client_plain_address(const char *arg);

/* Runs the process until it ends; returns its exit status. Call after the
 * endpoint is made (mds_client_create) and its address set. */
int mds_client_run(void (*job)(void *));
/* After the run: closes the endpoint, finishes the engine and the process,
 * and drops the secrets a ruk_auth_init loaded. */
void mds_client_fini();
/* Makes the engine and the endpoint with `param`; "Failed to create rpc
 * object" when the library refuses. Called before any address is set. */
void mds_client_create(const char *version, const rpc_param *param);

/* Sends the first `len` bytes of buf as a request; the reply goes to done
 * with user word 0 set to `user`. An allocation failure is a bug stop. */
void mds_call(const u8 *buf, int len, void (*done)(ruk_rpc_msg *), uintptr_t user = 0);

/* A reply's bytes and count, and its status code. */
struct mds_reply {
	const u8 *data;
	u32 len;
	int code;
};
mds_reply mds_reply_of(ruk_rpc_msg *reply);

/* A file or lease reply read and released: 0, the reply's error code, or 29
 * when it is malformed. */
int mds_take_file_reply(ruk_rpc_msg *reply, mds_file_reply *out);
int mds_take_lease_reply(ruk_rpc_msg *reply, mds_lease_reply *out);

#endif
