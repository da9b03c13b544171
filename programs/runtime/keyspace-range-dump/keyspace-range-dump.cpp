// keyspace-range-dump: a consistent snapshot of the key range [start, end) of
// the metadata server's key-value store, printed as one JSON document.
//
// Paged range reads fill the tree at rising storage generations; watches from
// the first read's generation then replay every change up to the last read's
// generation N, so the document is the range as it stood at N. The log goes
// to standard error, so standard output holds only the document.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <ruk/auth.h>
#include <ruk/errors.h>
#include <ruk/log.h>

#include "mds_client.h"
#include "mds_dump.h"
#include "rpc_testkit.h"

namespace {

mds_dump_state st;
ruk_job watch_job;
u8 req_buf[mds_max_msg];

void next_step()
{
	switch (mds_dump_step(&st)) {
	case MDS_DUMP_READ:
		return ruk_job_wakeup(&g_mds.job);
	case MDS_DUMP_WATCH:
		return ruk_job_wakeup(&watch_job);
	case MDS_DUMP_DONE:
		return ruk_process_terminate(&g_mds.proc);
	}
}

// The reply's records, or nothing when it is an error reply or malformed (29):
// the error is logged and printed, and the dump goes on by the same rule.
bool read_reply(ruk_rpc_msg *reply, mds_kv_reply *kv)
{
	mds_reply r = mds_reply_of(reply);
	int code = r.code;
	if (code == 0 && mds_read_kv_reply(r.data, r.len, kv))
		code = RUK_ERR_BADDATA;
	if (code == 0)
		return true;
	ruk_log(0, "keyspace-range-dump: failed (%d) - %s", code, ruk_strerror(code));
	std::string out;
	mds_json_error(&out, code, ruk_strerror(code));
	fwrite(out.data(), 1, out.size(), stdout);
	return false;
}

void range_resp(ruk_rpc_msg *reply)
{
	mds_kv_reply kv{};
	if (read_reply(reply, &kv)) {
		mds_dump_add_range(&st, kv);
		if (st.has_cont)
			RUK_LOG(7, "keyspace-range-dump: has more data starting from key %s and gen %" PRIu64,
				st.cont.c_str(), st.N);
	}
	ruk_free_msg(&reply->msg);
	next_step();
}

void log_event(bool deleted, std::string_view key)
{
	RUK_LOG(7, "keyspace-range-dump: %s \"%.*s\"", deleted ? "DELETED" : "UPDATED",
		static_cast<int>(key.size()), key.data());
}

void watch_resp(ruk_rpc_msg *reply)
{
	mds_kv_reply kv{};
	if (read_reply(reply, &kv))
		mds_dump_apply_watch(&st, kv, log_event);
	ruk_free_msg(&reply->msg);
	next_step();
}

void send(const mds_kv_args &a, void (*done)(ruk_rpc_msg *))
{
	int len = mds_kvstore_req(req_buf, sizeof(req_buf), a);
	RUK_BUG_ON(len < 0); // the keys were checked before the start
	mds_call(req_buf, len, done);
}

void read_state(void *)
{
	send({.op = MDS_KV_RANGE,
	      .flags = st.has_cont ? MDS_KV_FL_SKIP_EQUAL : 0u,
	      .key = st.has_cont ? st.cont : st.start,
	      .value = st.end},
	     range_resp);
}

void watch_state(void *)
{
	RUK_LOG(7, "keyspace-range-dump: watch gen %" PRIu64, st.G);
	send({.op = MDS_KV_WATCH, .flags = MDS_KV_FL_NON_BLOCKING, .gen56 = st.G, .key = st.start,
	      .value = st.end},
	     watch_resp);
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	ruk_set_log_stderr();
	ruk_set_log_level(0);
	const char *addr = nullptr, *cluster = nullptr;
	for (int c; (c = getopt(argc, argv, "m:c:dh")) != -1;) {
		switch (c) {
		case 'm': addr = optarg; break;
		case 'c': cluster = optarg; break;
		case 'd': ruk_set_log_level(7); break;
		case 'h':
			printf("%s -m <ip>:<port> -c <cluster_name> <opts> <command-with-args>\n", argv[0]);
			printf("\t-d - enable trace logging\n");
			return 0;
		default: ruk_fatal("Incomplete options");
		}
	}
	if (argc - optind < 2)
		ruk_fatal("two keys are required");
	if (!addr)
		ruk_fatal("Incomplete options");
	st.start = argv[optind];
	st.end = argv[optind + 1];
	// A continuation key is one of the range's keys, so start and end bound
	// every request.
	if (mds_kv_req_len(st.start.size() > st.end.size() ? st.start.size() : st.end.size(),
			   st.end.size()) > mds_max_msg) {
		fprintf(stderr, "key and value too long\n");
		return 1;
	}
	if (cluster && ruk_auth_init(cluster, nullptr, 0))
		ruk_log(0, "keyspace-range-dump: no secret for cluster '%s'", cluster);
	mds_client_create(RUK_BUILD_VERSION, &rpc_param_default);
	mds_client_plain_address(addr);
	ruk_job_init(&g_mds.proc, &watch_job, watch_state, nullptr);
	mds_client_run(read_state);
	mds_client_fini();
	std::string out;
	mds_json_dump(&out, st.items, st.N);
	fwrite(out.data(), 1, out.size(), stdout);
	st.items.clear();
	return 0;
}
