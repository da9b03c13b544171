// chunk-location-failover-check: creates a file, asks the metadata server for
// chunk maps at random offsets, then reports a failed chunk server (-f) or a
// stale map and asks again, round after round. With -n N the N-th round ends
// in the fatal stop "done".
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <ruk/args.h>
#include <ruk/bufqueue.h>
#include <ruk/errors.h>
#include <ruk/log.h>

#include "mds_client.h"
#include "rpc_testkit.h"

namespace {

// The round's steps; every answer wakes the worker for the next.
enum state : int {
	ST_LEASE_NEW,	   // exclusive lease on a new random name
	ST_CREATE,	   // resolve with create, 4 GiB
	ST_MAP_START,	   // map at offset 0
	ST_LEASE_RENEW,	   // lease 0x12
	ST_RESOLVE,	   // resolve with a random size, kept
	ST_MAP_RANDOM,	   // map at a random offset; seven times back to ST_LEASE_RENEW
	ST_REPORT,	   // report a failure or a stale map; once back to ST_MAP_START
	ST_DELETE,	   // delete (not with -k)
	ST_RELEASE,	   // release the lease; the round ends
};

constexpr u32 lease_excl_if_held = MDS_LEASE_EXCL | MDS_LEASE_IF_HELD;
constexpr u32 lease_release = 0x200;
constexpr int map_random_rounds = 8, report_rounds = 2;

struct check {
	u64 fail_cs = 0;
	bool simulate_failure = false;
	u32 rounds = 0; // -n; 0 endless
	bool keep = false;
	int st = ST_LEASE_NEW;
	std::string name;
	u64 file_id = 0;
	u64 size = 0;
	int map_random_seen = 0, reports_seen = 0;
	u32 rounds_done = 0;
	u8 token[mds_map_token_len] = {};
	u8 buf[mds_max_msg];
};

check c;

std::string random_name()
{
	std::string n;
	while (n.size() < 3) {
		long r = random() % 11;
		bool slash = r == 10;
		if (slash && (n.empty() || n.size() == 2 || n.back() == '/'))
			continue;
		n.push_back(slash ? '/' : static_cast<char>('0' + r));
	}
	return n;
}

void wake(int next)
{
	c.st = next;
	ruk_job_wakeup(&g_mds.job);
}

void file_resp(ruk_rpc_msg *reply)
{
	mds_file_reply f{};
	if (int code = mds_take_file_reply(reply, &f))
		ruk_fatal("file_resp: failed (%d)", code);
	if (f.result & MDS_FILE_CREATED)
		ruk_log(7, "[%" PRIu64 "] created %s", f.id, c.name.c_str());
	if (f.result & MDS_FILE_DELETED) {
		ruk_log(7, "[%" PRIu64 "] deleted %s", f.id, c.name.c_str());
		c.file_id = 0;
	} else {
		c.file_id = f.id;
	}
	wake(c.st == ST_CREATE ? ST_MAP_START : c.st == ST_RESOLVE ? ST_MAP_RANDOM : ST_RELEASE);
}

void lease_resp(ruk_rpc_msg *reply)
{
	mds_lease_reply l{};
	if (int code = mds_take_lease_reply(reply, &l))
		ruk_fatal("lease_resp: failed (%d)", code);
	if (c.st == ST_RELEASE) {
		if (c.rounds && ++c.rounds_done == c.rounds)
			ruk_fatal("done");
		return wake(ST_LEASE_NEW);
	}
	wake(c.st == ST_LEASE_NEW ? ST_CREATE : ST_RESOLVE);
}

void append_id(bufqueue *q, const char *sep, u64 id)
{
	bool k = id & MDS_CS_ID_TOP;
	bufqueue_printf(q, "%s%s%" PRIu64, sep, k ? "K" : "", id & ~MDS_CS_ID_TOP);
}

void map_resp(ruk_rpc_msg *reply)
{
	mds_reply r = mds_reply_of(reply);
	mds_map_reply m{};
	int code = r.code ? r.code : mds_read_map_reply(r.data, r.len, &m) ? RUK_ERR_BADDATA : 0;
	if (code == RUK_ERR_RETRY) {
		ruk_free_msg(&reply->msg);
		return wake(c.st); // the same request again
	}
	if (code)
		RUK_BUG();
	bufqueue q;
	bufqueue_init(&q, 1024);
	bufqueue_printf(&q, "map created ");
	append_id(&q, "", m.value);
	for (u32 i = 0; i < m.count; i++)
		append_id(&q, ", ", m.entry_id(i));
	ruk_log_bufqueue(7, &q);
	bufqueue_clear(&q);
	if (m.token_flag == 0)
		memcpy(c.token, m.token.data(), sizeof(c.token));
	ruk_free_msg(&reply->msg);
	switch (c.st) {
	case ST_MAP_START:
		return wake(ST_LEASE_RENEW);
	case ST_MAP_RANDOM:
		if (++c.map_random_seen < map_random_rounds)
			return wake(ST_LEASE_RENEW);
		c.map_random_seen = 0;
		return wake(ST_REPORT);
	default:
		if (++c.reports_seen < report_rounds)
			return wake(ST_MAP_START);
		c.reports_seen = 0;
		return wake(c.keep ? ST_RELEASE : ST_DELETE);
	}
}

void lease(u32 flags)
{
	int n = mds_lease_req(c.buf, sizeof(c.buf), MDS_FAILOVER_CHECK, flags, c.name);
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, lease_resp);
}

void resolve(u32 flags, u64 size)
{
	int n = mds_file_req(c.buf, sizeof(c.buf), MDS_FAILOVER_CHECK, MDS_FILE_RESOLVE, flags, 0, size, c.name);
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, file_resp);
}

void map(u64 offset, u32 flags, u32 reason, u64 cs)
{
	int n = mds_map_req(c.buf, sizeof(c.buf), c.file_id, offset, flags, reason, cs,
			    flags == MDS_MAP_FL_REPORT ? std::span<const u8>(c.token) : std::span<const u8>());
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, map_resp);
}

void worker(void *)
{
	switch (c.st) {
	case ST_LEASE_NEW:
		c.name = random_name();
		return lease(MDS_LEASE_EXCL);
	case ST_CREATE:
		return resolve(MDS_FILE_FL_1 | MDS_FILE_FL_CREATE, 0x100000000ull);
	case ST_MAP_START:
		return map(0, MDS_MAP_FL_GET, 0, 0);
	case ST_LEASE_RENEW:
		return lease(lease_excl_if_held);
	case ST_RESOLVE:
		c.size = static_cast<u64>(random()) + 1;
		return resolve(MDS_FILE_FL_1, c.size);
	case ST_MAP_RANDOM:
		return map(static_cast<u64>(random()) % c.size, MDS_MAP_FL_GET, 0, 0);
	case ST_REPORT:
		if (c.simulate_failure) {
			ruk_log(7, "simulate CS %" PRIu64 " failure", c.fail_cs);
			return map(0, MDS_MAP_FL_REPORT, MDS_MAP_CS_FAILURE, c.fail_cs);
		}
		ruk_log(7, "retry stale map");
		return map(0, MDS_MAP_FL_REPORT, MDS_MAP_STALE, 0);
	case ST_DELETE:
		return resolve(MDS_FILE_FL_DELETE, 0);
	case ST_RELEASE:
		return lease(lease_release);
	}
}

// The value of option -<option>, whole and within the range of *out; any
// other is a fatal stop that names it.
template <class T> void take_number(const char *option, T *out)
{
	char why[128];
	if (!arg_number(optarg, out))
		ruk_fatal("%s", arg_refusal(why, sizeof(why), option, optarg));
}

} // namespace

int main(int argc, char **argv)
{
	const char *addr = nullptr;
	for (int o; (o = getopt(argc, argv, "m:f:n:k")) != -1;) {
		switch (o) {
		case 'm': addr = optarg; break;
		case 'f': take_number("-f", &c.fail_cs); c.simulate_failure = true; break;
		case 'n': take_number("-n", &c.rounds); break;
		case 'k': c.keep = true; break;
		default: ruk_fatal("Incomplete options");
		}
	}
	if (!addr)
		ruk_fatal("Incomplete options");
	ruk_set_log_level(7);
	mds_client_create(RUK_BUILD_VERSION, &rpc_param_failover);
	mds_client_node_address(addr);
	ruk_log(0, "chunk-location-failover-check: started...");
	mds_client_run(worker);
	ruk_log(0, "chunk-location-failover-check: terminated...");
	return 0;
}
