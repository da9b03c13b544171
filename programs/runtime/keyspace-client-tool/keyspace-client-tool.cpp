// keyspace-client-tool: one put, get, range get, watch, keep-alive or delete
// on the metadata server's key-value store, answered as JSON on standard
// output (the log goes to standard error, so the output can be piped).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <ruk/auth.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/parse.h>

#include "mds_client.h"
#include "mds_json.h"
#include "rpc_testkit.h"

namespace {

// Sends one key-value request to the metadata server and prints the reply as JSON. main reads the
// options into the global t.req, and parse_command picks the operation and keys. The size is
// checked before the client starts worker, which encodes the request into t.buf and calls mds_call
// with on_reply. on_reply decodes the reply and prints items, a range or watch events, then ends
// the process. With -p, a watch is sent again from the last generation seen. on_error prints a
// JSON error; with -p it resends a watch only after a timeout.
struct tool {
	mds_kv_args req;
	bool resend = false; // -p
	u8 buf[mds_max_msg];
	int len = 0;
};

tool t;

void send_request();

void print(const std::string &s)
{
	fwrite(s.data(), 1, s.size(), stdout);
}

void finish()
{
	ruk_process_terminate(&g_mds.proc);
}

// An error reply, or a reply a reader found malformed (29).
void on_error(int code)
{
	ruk_log(0, "keyspace-client-tool: failed (%d) - %s", code, ruk_strerror(code));
	// With -p, a timed-out watch is sent again unchanged, with the same gen56; any other error
	// ends the run.
	if (t.resend && t.req.op == MDS_KV_WATCH && code == RUK_ERR_TIMEDOUT)
		return send_request();
	t.resend = false;
	std::string out;
	mds_json_error(&out, code, ruk_strerror(code));
	print(out);
	finish();
}

void on_reply(ruk_rpc_msg *reply)
{
	mds_reply r = mds_reply_of(reply);
	mds_kv_reply kv{};
	int code = r.code;
	// A zero code with an undecodable body becomes RUK_ERR_BADDATA, so both failures take the same
	// error path.
	if (code == 0 && mds_read_kv_reply(r.data, r.len, &kv))
		code = RUK_ERR_BADDATA;
	if (code) {
		// The message is freed before on_error, which may start a new request.
		ruk_free_msg(&reply->msg);
		return on_error(code);
	}
	// The decoded operation must match the one sent; a mismatch is a bug stop.
	if (kv.op != t.req.op)
		RUK_BUG();
	std::string out;
	mds_kv_item it;
	switch (t.req.op) {
	case MDS_KV_PUT:
	case MDS_KV_GET:
		// A put or get reply must carry at least one item, and only the first is printed; an empty
		// reply counts as bad data.
		if (!kv.next(&it)) {
			ruk_free_msg(&reply->msg);
			return on_error(RUK_ERR_BADDATA);
		}
		mds_json_item(&out, it);
		break;
	case MDS_KV_RANGE: {
		mds_json_range range{&out};
		while (kv.next(&it))
			range.add(it);
		// MDS_KV_REPLY_MORE tells the JSON that the server cut the range short.
		range.end(kv.storage_gen, kv.flags & MDS_KV_REPLY_MORE);
		break;
	}
	case MDS_KV_WATCH: {
		// gen starts at the reply's storage generation and ends at the last event's generation.
		// For example, events at 7 and 9 leave gen56 at 9, which the next watch sends.
		u64 gen = kv.storage_gen;
		while (kv.next(&it)) {
			mds_json_event(&out, it);
			gen = it.generation;
		}
		t.req.gen56 = gen;
		break;
	}
	default: // keep-alive and delete print nothing
		break;
	}
	ruk_free_msg(&reply->msg);
	print(out);
	if (t.resend && t.req.op == MDS_KV_WATCH)
		return send_request();
	finish();
}

void send_request()
{
	// The request is encoded again on every send, so a repeated watch carries the gen56 that
	// on_reply updated.
	t.len = mds_kvstore_req(t.buf, sizeof(t.buf), t.req);
	RUK_BUG_ON(t.len < 0); // the length was checked before the start
	mds_call(t.buf, t.len, on_reply);
}

void worker(void *)
{
	send_request();
}

[[noreturn]] void help(const char *argv0)
{
	printf("%s -m <ip>:<port> -c <cluster_name> <opts> <command-with-args>\n", argv0);
	static const char *const lines[] = {
		"\t-a - send keep alive instead of put",
		"\t-e - set EXPIRE_ON_MASTER_CHANGE flag",
		"\t-g <num> - set generation",
		"\t-s <num> - set storage generation",
		"\t-t <secs> - set ttl value",
		"\t-d - enable trace logging",
		"\t-f - force master check",
		"\t-n - set RUK_MDS_KVSTORE_FL_SKIP_EQUAL flag",
		"\t-b - set RUK_MDS_KVSTORE_FL_NON_BLOCKING flag",
		"\t-j - set RUK_MDS_KVSTORE_FL_TRANSACTIONAL flag",
		"\t-p - resend watch request after response",
		"commands: [put, get, watch]",
	};
	for (const char *l : lines)
		printf("%s\n", l);
	exit(0);
}

// The command and its keys from the arguments left after the options.
void parse_command(int argc, char **argv, bool keep_alive, bool *ep_flag_40)
{
	mds_kv_args &r = t.req;
	if (optind >= argc)
		ruk_fatal("command is missing. Use get, put, or watch command");
	const char *cmd = argv[optind];
	char **a = argv + optind + 1;
	int n = argc - optind - 1;
	if (!strcmp(cmd, "get")) {
		if (n < 1)
			ruk_fatal("get key is required");
		// Two keys make a range read, and the second key travels as the value.
		r.op = n >= 2 ? MDS_KV_RANGE : MDS_KV_GET;
		r.key = a[0];
		if (n >= 2)
			r.value = a[1];
	} else if (!strcmp(cmd, "put")) {
		if (n < 1)
			ruk_fatal("put key is required");
		// A keep-alive needs only the key; a put needs a value too.
		if (n < 2 && !keep_alive)
			ruk_fatal("put value is required");
		r.op = keep_alive ? MDS_KV_KEEPALIVE : MDS_KV_PUT;
		r.key = a[0];
		if (n >= 2)
			r.value = a[1];
		*ep_flag_40 = true;
	} else if (!strcmp(cmd, "watch")) {
		if (n < 1)
			ruk_fatal("watch key is required");
		if (n < 2)
			ruk_fatal("watch second key is required");
		r.op = MDS_KV_WATCH;
		r.key = a[0];
		r.value = a[1];
	} else if (!strcmp(cmd, "delete")) {
		if (n < 1)
			ruk_fatal("delete key is required");
		r.op = MDS_KV_DELETE;
		r.key = a[0];
		*ep_flag_40 = true;
	} else {
		ruk_fatal("unknown command '%s'. Use get, put, or watch command", cmd);
	}
}

// The value of option -opt: decimal, or hexadecimal or octal as strtoul takes
// them with base 0, but whole; anything else stops naming the value.
u64 number(int opt, const char *s)
{
	u64 v;
	if (parse_number(s, UINT64_MAX, &v))
		ruk_fatal("-%c: '%s' is not a number", opt, s);
	return v;
}

} // namespace

int main(int argc, char **argv)
{
	// Line buffering pushes each completed output line through a pipe as it is written.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	ruk_set_log_stderr();
	ruk_set_log_level(0);
	const char *addr = nullptr, *cluster = nullptr;
	bool keep_alive = false;
	u64 generation = 0, storage_gen = 0;
	mds_kv_args &r = t.req;
	for (int c; (c = getopt(argc, argv, "m:c:t:g:s:eahdpfnbj")) != -1;) {
		switch (c) {
		case 'm': addr = optarg; break;
		case 'c': cluster = optarg; break;
		case 't': r.ttl = number(c, optarg); break;
		case 'g': generation = number(c, optarg); break;
		case 's': storage_gen = number(c, optarg); break;
		case 'e': r.item_flags |= MDS_KV_ITEM_EXPIRE_ON_MASTER; break;
		case 'a': keep_alive = true; break;
		case 'h': help(argv[0]);
		case 'd': ruk_set_log_level(7); break;
		case 'p': t.resend = true; break;
		case 'f': r.header_flags |= MDS_KV_FORCE_MASTER; break;
		case 'n': r.flags |= MDS_KV_FL_SKIP_EQUAL; break;
		case 'b': r.flags |= MDS_KV_FL_NON_BLOCKING; break;
		case 'j': r.flags |= MDS_KV_FL_TRANSACTIONAL; break;
		default: ruk_fatal("Incomplete options");
		}
	}
	if (t.resend && (r.flags & MDS_KV_FL_NON_BLOCKING))
		ruk_fatal("Don't use -p and -b at the same time. You don't want to resend non-blocking "
			  "request in infinit loop.");
	bool ep_flag_40 = false;
	parse_command(argc, argv, keep_alive, &ep_flag_40);
	if (!cluster)
		ruk_fatal("cluster name is required (-c)");
	if (!addr)
		ruk_fatal("Incomplete options");
	// The size is checked once here, so send_request can treat an encoding failure as a bug.
	if (mds_kv_req_len(r.key.size(), r.value.size()) > mds_max_msg) {
		fprintf(stderr, "key and value too long\n");
		return 1;
	}
	// gen56 holds the -g generation for a watch and the -s storage generation for every other
	// operation.
	r.gen56 = r.op == MDS_KV_WATCH ? generation : storage_gen;
	r.generation = generation;
	// A missing secret is only logged, and the run goes on.
	if (ruk_auth_init(cluster, nullptr, 0))
		ruk_log(0, "keyspace-client-tool: no secret for cluster '%s'", cluster);
	mds_client_create(RUK_BUILD_VERSION, &rpc_param_default);
	mds_client_plain_address(addr);
	// The flag is set for put, keep-alive and delete, and only after the endpoint exists.
	if (ep_flag_40)
		g_mds.ep->flags |= MDS_EP_FLAG_40;
	mds_client_run(worker);
	mds_client_fini();
	ruk_log(0, "keyspace-client-tool: terminated...");
	return 0;
}
