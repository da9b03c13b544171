// metadata-file-lease-check: random create, delete and rename requests and
// shared or exclusive leases on the prefixes of one path, each answer checked
// against a model of the namespace. Strict by default: a mismatch stops the
// program naming this file's line; with -r the model follows the server.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <ruk/auth.h>
#include <ruk/errors.h>
#include <ruk/log.h>

#include "lease_model.h"
#include "mds_client.h"
#include "rpc_testkit.h"

namespace {

// Holds the namespace model and the one request now in flight: op, flags, the prefix length l, the
// rename source src, the id sent and the expected result let the response handlers check the
// answer and update the model.
struct check {
	lease_model m;
	bool relaxed = false;
	bool file_next = true; // the worker alternates file and lease requests
	// The request in flight.
	u32 op = 0, flags = 0, l = 0, src = 0;
	u64 id = 0;
	int expect = 0;
	u8 buf[mds_max_msg];
};

check c;

// Indexed directly by c.op, which file_request keeps in 0..2.
const char *const op_names[] = {"touch", "resolve", "rename"};

// A random prefix length that does not end before "/".
u32 random_prefix()
{
	// Picks l in 1..lease_model_len, then steps back past any '/' ending the prefix, stopping at
	// length 1.
	u32 l = static_cast<u32>(random() % lease_model_len) + 1;
	while (l > 1 && lease_model_path[l - 1] == '/')
		l--;
	return l;
}

char mark(u32 l)
{
	return c.m.p[l].exists ? '+' : '-';
}

// Converts a prefix length to int for the "%.*s" precision argument.
int plen(u32 l)
{
	return static_cast<int>(l);
}

const char *path()
{
	return lease_model_path.data();
}

void trace_request()
{
	if (c.op == MDS_FILE_RENAME)
		ruk_log(0, "%s %#x: %.*s[%c]->%.*s[%c]", op_names[c.op], c.flags, plen(c.src), path(), mark(c.src),
			plen(c.l), path(), mark(c.l));
	else
		ruk_log(0, "%s %#x: %.*s[%c]", op_names[c.op], c.flags, plen(c.l), path(), mark(c.l));
}

// Stops with this file's name and line unless -r was given; in relaxed mode the caller goes on and
// the model takes the server's answer.
#define CHECK_STOP()                                                           \
	do {                                                                   \
		if (!c.relaxed)                                                \
			ruk_bug(__FILE__, __LINE__, "file_check_resp");        \
	} while (0)

// Applies the server's result to the model at prefix c.l; result 0 means nothing changed.
void apply_file_result(const mds_file_reply &f)
{
	lease_prefix &t = c.m.p[c.l];
	switch (f.result) {
	case 0:
		return;
	case MDS_FILE_CREATED:
		ruk_log(7, f.is_dir ? "[%" PRIu64 "] created dir %.*s" : "[%" PRIu64 "] created %.*s", f.id,
			plen(c.l), path());
		t.exists = true;
		t.is_dir = f.is_dir;
		t.id = f.id;
		return;
	case MDS_FILE_RENAMED:
	case MDS_FILE_RENAMED | MDS_FILE_DELETED: {
		// The moved entry is found by the id the request carried, wherever the model holds it now.
		u32 src = lease_model_source(c.m, c.id);
		if (!src) {
			ruk_log(0, "renamed, but no prefix holds %" PRIu64, c.id);
			CHECK_STOP();
			return;
		}
		lease_prefix &s = c.m.p[src];
		ruk_log(7, s.is_dir ? "[%" PRIu64 "] renamed dir %.*s -> %.*s" : "[%" PRIu64 "] renamed %.*s -> %.*s",
			f.id, plen(src), path(), plen(c.l), path());
		if (f.id != c.id) {
			ruk_log(0, "renamed to id %" PRIu64 ", expected %" PRIu64, f.id, c.id);
			CHECK_STOP();
		}
		// The source keeps its lease but stops existing and takes the target's former id, while
		// the target takes the moved entry's kind and id.
		u64 former = t.id;
		bool dir = s.is_dir;
		s = {.exists = false, .is_dir = false, .id = former, .lease = s.lease};
		t.exists = true;
		t.is_dir = dir;
		t.id = f.id;
		return;
	}
	case MDS_FILE_DELETED:
		ruk_log(7, "[%" PRIu64 "] deleted %.*s", f.id, plen(c.l), path());
		t.exists = false;
		t.is_dir = false;
		return;
	default:
		ruk_bug(__FILE__, __LINE__, "file_check_resp");
	}
}

void file_check_resp(ruk_rpc_msg *reply)
{
	mds_file_reply f{};
	int code = mds_take_file_reply(reply, &f);
	if (code) {
		// RUK_ERR_RETRY is never a mismatch; an expected failure is kept in c.expect as the
		// negated error code.
		if (code != RUK_ERR_RETRY && -code != c.expect) {
			trace_request();
			ruk_log(0, "failed (%d), expected %d", code, c.expect);
			CHECK_STOP();
		}
	} else {
		if (static_cast<int>(f.result) != c.expect) {
			trace_request();
			ruk_log(0, "expected %d, got %d", c.expect, static_cast<int>(f.result));
			CHECK_STOP();
		}
		// Runs even after a mismatch, so in relaxed mode the model follows what the server did.
		apply_file_result(f);
	}
	// Lets the job issue the next request once this answer has been handled.
	ruk_job_wakeup(&g_mds.job);
}

void lease_check_resp(ruk_rpc_msg *reply)
{
	mds_lease_reply ls{};
	int code = mds_take_lease_reply(reply, &ls);
	lease_prefix &p = c.m.p[c.l];
	char name[32];
	snprintf(name, sizeof(name), "%.*s", plen(c.l), path());
	if (code) {
		if (code != RUK_ERR_RETRY && -code != c.expect) {
			ruk_log(0, "(%#x, %s) - failed (%d), expected %d", c.flags, name, code, c.expect);
			CHECK_STOP();
		}
		return ruk_job_wakeup(&g_mds.job);
	}
	if (static_cast<int>(ls.result) != c.expect) {
		ruk_log(0, "(%#x, %s) - expected %d, got %d", c.flags, name, c.expect, static_cast<int>(ls.result));
		CHECK_STOP();
	}
	// A released lease is cleared before a grant is applied, so a reply that does both ends with
	// the new bits.
	if (ls.result & MDS_LEASE_RELEASED) {
		ruk_log(7, "[%" PRIu64 "] released %s", p.id, name);
		p.lease = 0;
	}
	if (ls.result & MDS_LEASE_GRANTED) {
		ruk_log(7, "[%" PRIu64 "] granted %s %s", p.id, name, ls.lease_bits & MDS_LEASE_EXCL ? "ex" : "sh");
		p.lease = ls.lease_bits;
	}
	// The id check is skipped in relaxed mode, where the model may lag the server.
	if ((ls.result & MDS_LEASE_DETAILS) && !c.relaxed && ls.id != p.id) {
		ruk_log(0, "(%#x, %s) - id %" PRIu64 ", expected %" PRIu64, c.flags, name, ls.id, p.id);
		CHECK_STOP();
	}
	ruk_job_wakeup(&g_mds.job);
}

void file_request()
{
	long r = random();
	c.l = random_prefix();
	c.op = static_cast<u32>((r >> 24) % 3);
	// Random bits are masked to the flags each op may carry; a rename carries none, and a delete
	// is sent alone.
	u32 bits = c.op == MDS_FILE_TOUCH ? 0x101 : c.op == MDS_FILE_RESOLVE ? 0x111 : 0;
	c.flags = static_cast<u32>(r) & bits;
	if (c.flags & MDS_FILE_FL_DELETE)
		c.flags = MDS_FILE_FL_DELETE;
	if (c.m.posix)
		c.flags |= MDS_FL_POSIX;
	c.src = 0;
	// A rename moves the entry whose id is at a second random prefix; the model's source is the
	// prefix holding that id, or the second prefix when none does.
	if (c.op == MDS_FILE_RENAME) {
		u32 second = random_prefix();
		c.id = c.m.p[second].id;
		c.src = lease_model_source(c.m, c.id);
		if (!c.src)
			c.src = second;
	} else {
		c.id = c.op == MDS_FILE_TOUCH ? c.m.p[c.l].id : 0;
	}
	// The expected result is computed from the model before the server changes anything.
	c.expect = expect_file_result(c.m, c.op, c.flags, c.id, c.l);
	int n = mds_file_req(c.buf, sizeof(c.buf), MDS_LEASE_CHECK, static_cast<mds_file_op>(c.op), c.flags, c.id,
			     0, lease_model_path.substr(0, c.l));
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, file_check_resp);
}

void lease_request()
{
	u32 r = static_cast<u32>(random());
	c.l = random_prefix();
	// A query is sent with no other flag; otherwise the mask applied depends on whether the
	// exclusive bit came up.
	if (r & MDS_LEASE_QUERY) {
		c.flags = MDS_LEASE_QUERY;
	} else {
		c.flags = r & (r & MDS_LEASE_EXCL ? 0x1112u : 0x1113u);
		// IF_HELD is kept only with a shared or exclusive request.
		if (!(c.flags & (MDS_LEASE_SHARED | MDS_LEASE_EXCL)))
			c.flags &= ~MDS_LEASE_IF_HELD;
		if (c.m.posix && (c.flags & MDS_LEASE_WANT_ID))
			c.flags |= MDS_FL_POSIX;
	}
	c.expect = expect_lease_result(c.m, c.flags, c.l);
	int n = mds_lease_req(c.buf, sizeof(c.buf), MDS_LEASE_CHECK, c.flags, lease_model_path.substr(0, c.l));
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, lease_check_resp);
}

void worker(void *)
{
	// Alternates file and lease requests, one per wakeup.
	bool file = c.file_next;
	c.file_next = !file;
	if (file)
		file_request();
	else
		lease_request();
}

} // namespace

int main(int argc, char **argv)
{
	const char *addr = nullptr, *cluster = nullptr;
	for (int o; (o = getopt(argc, argv, "m:c:pr")) != -1;) {
		switch (o) {
		case 'm': addr = optarg; break;
		case 'c': cluster = optarg; break;
		case 'p': c.m.posix = true; break;
		case 'r': c.relaxed = true; break;
		default: ruk_fatal("Incomplete options");
		}
	}
	if (!cluster)
		ruk_fatal("cluster name is required (-c)");
	if (!addr)
		ruk_fatal("Incomplete options");
	// Level 7 prints the per-step created, renamed, granted and released traces.
	ruk_set_log_level(7);
	// A missing secret is only logged; the run still starts.
	if (ruk_auth_init(cluster, nullptr, 0))
		ruk_log(0, "metadata-file-lease-check: no secret for cluster '%s'", cluster);
	mds_client_create(RUK_BUILD_VERSION, &rpc_param_default);
	mds_client_node_address(addr);
	ruk_log(0, "metadata-file-lease-check: started, posix_path=%d", c.m.posix);
	mds_client_run(worker);
	ruk_log(0, "metadata-file-lease-check: terminated...");
	return 0;
}
