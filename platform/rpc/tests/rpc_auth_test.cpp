// Authentication in the handshake: both sides prove the cluster secret named
// by a key file, in four frames; a wrong secret, a missing one, a failed
// ruk_auth_init and a mismatch of who authenticates all refuse the
// connection, and nothing falls back to no authentication. A second program
// with its own key file is refused or admitted by its secret alone. A
// level-9 log of it all shows no secret.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "auth_testlib.h"
#include "rpc_testlib.h"
#include "ruk/auth.h"
#include "ruk/errors.h"

extern char **environ;

using namespace rpctest;

namespace {

using authtest::random_hex;

// Secrets made by random_hex when the binary starts; other_alpha_hex is a different secret that
// will be filed under the same name alpha, so a child holding it is refused by its secret although
// its name matches.
const std::string alpha_hex = random_hex(64);
const std::string beta_hex = random_hex(64);
const std::string other_alpha_hex = random_hex(32);
// child_env marks the spawned copy so RpcAuthChild.Serve runs there instead of skipping; port_mark
// prefixes the one stdout line the parent parses for the port.
constexpr char child_env[] = "RUK_RPC_AUTH_CHILD";
constexpr char port_mark[] = "rpc-child-port ";

// Writes the key-file text and sets its mode, 0600 unless asked otherwise; the "mode 0644" case
// below expects ruk_auth_init to refuse such a file with RUK_ERR_ACCESS.
std::string write_keys(const std::string &name, const std::string &text, mode_t mode = 0600)
{
	std::string p = scratch_path(name);
	std::ofstream(p) << text;
	chmod(p.c_str(), mode);
	return p;
}

int echo(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	ruk_rpc_send(req, ruk_alloc_response(req, 24));
	return 0;
}

// Peer id the server's auth op last received; -1 until it runs, and reset before the first case,
// which expects the client node's number 1.
std::atomic<int> g_auth_peer{-1};

void record_auth(ruk_rpc_ep *ep, int peer)
{
	g_auth_peer = peer;
	ruk_rpc_enable(ep, 0);
}

// Shared by a call's done and its endpoint's eof callback; status starts at ~0u so a done that
// never ran is not mistaken for success 0, and eof_kind 0 means no eof has arrived.
struct result {
	std::atomic<int> done{0}, eof_kind{0};
	std::atomic<u32> status{~0u};
};

void result_done(ruk_rpc_msg *reply)
{
	auto *r = reinterpret_cast<result *>(reply->user[0]);
	r->status = code_of(reply);
	r->done++;
	ruk_free_msg(&reply->msg);
}

void result_eof(ruk_rpc_ep *ep, int kind)
{
	reinterpret_cast<result *>(ep->user[0])->eof_kind = kind;
}

const rpc_ops server_ops = ops_with([](rpc_ops &o) {
	o.input = echo;
	o.auth = record_auth;
});
const rpc_ops client_ops = ops_with([](rpc_ops &o) { o.eof = result_eof; });
const rpc_param prm = params(2000, 100, 5000, 3);

// One call from a fresh client engine to `to`; the status it got.
u32 call_once(node &client, const char *name, u32 ep_flags, const ruk_netaddr &to, int *eof_kind)
{
	// A new engine for each call, so the auth name set here is the only one that engine has.
	client.new_engine();
	EXPECT_EQ(ruk_rpc_set_auth_name(client.engine(), name), 0);
	// r lives on this stack frame; its address rides in user[0] of both the endpoint and the
	// message.
	result r;
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, &client_ops);
	c->flags |= ep_flags;
	c->user[0] = reinterpret_cast<uintptr_t>(&r);
	EXPECT_EQ(ruk_rpc_set_address(c, &to), 0);
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
	m->done = result_done;
	m->user[0] = reinterpret_cast<uintptr_t>(&r);
	EXPECT_EQ(ruk_rpc_call(c, m), 0);
	EXPECT_TRUE(wait_for([&] { return r.done == 1; }));
	// A refused call reports through done first and the eof kind may come later, so the eof is
	// waited for separately, and only when the status is not 0.
	if (r.status) {
		EXPECT_TRUE(wait_for([&] { return r.eof_kind != 0; }));
	}
	*eof_kind = r.eof_kind;
	// c is closed on the client loop before r, which the endpoint and the message point at, leaves
	// scope.
	client.on_loop([&] { ruk_rpc_close(c); });
	return r.status;
}

// A listening endpoint on a fresh server engine.
ruk_rpc_ep *serve(node &server, const char *name)
{
	server.new_engine();
	EXPECT_EQ(ruk_rpc_set_auth_name(server.engine(), name), 0);
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &server_ops);
	// Port 0 lets the system choose a free port; callers read the real one back with bound(s).
	ruk_netaddr any = loopback(0);
	EXPECT_EQ(ruk_rpc_listen_ext(s, &any), 0);
	return s;
}

// ------------------------------------------------- the second program

// The test binary again, serving in its own namespace-shared loopback with
// its own key file; it prints its port and serves until its input closes.
struct child {
	pid_t pid = -1;
	int in = -1;
	u16 port = 0;

	explicit child(const std::string &keys)
	{
		// Both pipes are close-on-exec; the dup2 actions give the child copies as stdin and
		// stdout, so only those two ends reach it.
		int to[2], from[2];
		if (pipe2(to, O_CLOEXEC) || pipe2(from, O_CLOEXEC))
			abort();
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		posix_spawn_file_actions_adddup2(&fa, to[0], 0);
		posix_spawn_file_actions_adddup2(&fa, from[1], 1);
		// The child's environment: the marker, the key-file setting pointing at its own file, then
		// every inherited variable except an existing key-file setting, so the parent's file never
		// reaches the child.
		std::vector<std::string> env_s = {std::string(child_env) + "=1",
						  std::string(RUK_AUTH_KEY_FILE_ENV) + "=" + keys};
		for (char **e = environ; *e; e++)
			if (strncmp(*e, RUK_AUTH_KEY_FILE_ENV "=", strlen(RUK_AUTH_KEY_FILE_ENV) + 1))
				env_s.emplace_back(*e);
		std::vector<char *> env;
		for (auto &s : env_s)
			env.push_back(s.data());
		env.push_back(nullptr);
		std::string filter = "--gtest_filter=RpcAuthChild.Serve";
		// /proc/self/exe re-runs this same test binary, filtered to the child test.
		char exe[] = "/proc/self/exe";
		char *argv[] = {exe, filter.data(), nullptr};
		if (posix_spawn(&pid, exe, &fa, nullptr, argv, env.data()))
			abort();
		posix_spawn_file_actions_destroy(&fa);
		close(to[0]);
		close(from[1]);
		in = to[1];
		std::string out;
		char c;
		// Reads one byte at a time until the marker has appeared and the text ends in a newline;
		// if the child exits first, read fails, the loop stops and port stays 0, which the caller
		// asserts on.
		while (out.find(port_mark) == std::string::npos || out.back() != '\n') {
			if (read(from[0], &c, 1) != 1)
				break;
			out += c;
		}
		close(from[0]);
		size_t at = out.find(port_mark);
		if (at != std::string::npos)
			port = (u16)atoi(out.c_str() + at + strlen(port_mark));
	}
	~child()
	{
		// The child sees end of input, closes its endpoint and exits; waitpid then reaps it.
		close(in);
		int st;
		waitpid(pid, &st, 0);
	}
};

// ------------------------------------------------- a dialler by hand

// The wire of an authenticated handshake, spoken with the auth library over
// a plain socket: HELLO with T1, CHALLENGE, PROOF, ACCEPT; then a request
// is answered. Four handshake frames, no more.
bool send_all(int fd, const void *p, size_t n)
{
	// MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; a short
	// send counts as failure.
	return send(fd, p, n, MSG_NOSIGNAL) == (ssize_t)n;
}

// Reads one frame: a 24-byte header whose first 4 bytes give the whole frame length,
// little-endian. A length below 24 or above 4096, or any short read, gives an empty vector; for
// length 58, 34 more bytes are read after the header.
std::vector<u8> recv_frame(int fd)
{
	std::vector<u8> f(24);
	if (recv(fd, f.data(), 24, MSG_WAITALL) != 24)
		return {};
	u32 len = ruk_load_le32(f.data());
	if (len < 24 || len > 4096)
		return {};
	f.resize(len);
	if (len > 24 && recv(fd, f.data() + 24, len - 24, MSG_WAITALL) != (ssize_t)(len - 24))
		return {};
	return f;
}

struct token_sink {
	std::vector<u8> reply;
	int done = 0, result = 0, error = 0;
};

void sink(ruk_auth_req *r)
{
	auto *s = static_cast<token_sink *>(r->owner);
	// The token is copied out because the request is freed two lines below.
	s->reply.assign(r->reply, r->reply + r->reply_len);
	s->done = r->done;
	s->result = r->result;
	s->error = r->error;
	ruk_free_auth_req(r);
}

// s is returned by value, so the copy holds only what sink wrote before ruk_auth_submit returned.
token_sink submit(ruk_auth_ctx *ctx, const u8 *data, u32 len)
{
	token_sink s;
	ruk_auth_req *r = ruk_alloc_auth_req(&s, data, len);
	r->complete = sink;
	ruk_auth_submit(ctx, r);
	return s;
}

void four_frames(const ruk_netaddr &to)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	// to.port is already in network byte order, as the ntohs in the child's print shows, so it is
	// copied unchanged; to.addr supplies the 4 IPv4 bytes.
	sa.sin_port = to.port;
	memcpy(&sa.sin_addr, to.addr, 4);
	ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
	ruk_auth_ctx *ctx = ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL);
	ASSERT_NE(ctx, nullptr);
	// An empty first input yields the dialler's opening token.
	token_sink t1 = submit(ctx, nullptr, 0);
	// The 114-byte hello: total length at 0, frame kind at 4, fields from 24 on, and the 34-byte
	// token at 80 to 113, which fills the frame exactly.
	u8 hello[114] = {};
	ruk_store_le32(hello, sizeof(hello));
	ruk_store_le32(hello + 4, 0xFFFFFF01);
	ruk_store_le32(hello + 24, 1);
	ruk_store_le32(hello + 28, 3); // node id, token
	ruk_store_le64(hello + 32, 1);
	memcpy(hello + 64, "digest", 6);
	memcpy(hello + 80, t1.reply.data(), 34);
	ASSERT_TRUE(send_all(fd, hello, sizeof(hello)));
	std::vector<u8> ch = recv_frame(fd);
	// 58 bytes is the 24-byte header plus one 34-byte token.
	ASSERT_EQ(ch.size(), 58u);
	EXPECT_EQ(ruk_load_le32(ch.data() + 4), 0xFFFFFF02u);
	token_sink t3 = submit(ctx, ch.data() + 24, 34);
	u8 proof[58] = {};
	ruk_store_le32(proof, sizeof(proof));
	ruk_store_le32(proof + 4, 0xFFFFFF03);
	memcpy(proof + 24, t3.reply.data(), 34);
	ASSERT_TRUE(send_all(fd, proof, sizeof(proof)));
	std::vector<u8> acc = recv_frame(fd);
	// The 90-byte accept ends with the listener's 34-byte token at offset 56; the dial context
	// must verify it.
	ASSERT_EQ(acc.size(), 90u);
	EXPECT_EQ(ruk_load_le32(acc.data() + 4), 0xFFFFFF04u);
	token_sink end = submit(ctx, acc.data() + 56, 34);
	EXPECT_EQ(end.result, RUK_AUTH_RESULT_VERIFIED) << "the listener did not prove the secret";
	ruk_free_auth_ctx(ctx);
	// A bare 24-byte request with 77 at offset 16; the echo server's reply must carry 77 back at
	// the same offset and RUK_RPC_STATUS_REPLY at offset 20.
	u8 req[24] = {};
	ruk_store_le32(req, 24);
	ruk_store_le32(req + 4, 4);
	ruk_store_le32(req + 16, 77);
	ASSERT_TRUE(send_all(fd, req, sizeof(req)));
	std::vector<u8> rep = recv_frame(fd);
	ASSERT_EQ(rep.size(), 24u);
	EXPECT_EQ(ruk_load_le32(rep.data() + 16), 77u);
	EXPECT_EQ(ruk_load_le32(rep.data() + 20), RUK_RPC_STATUS_REPLY);
	close(fd);
}

std::string read_all(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Turns each pair of hex digits into one byte; an odd final digit is dropped.
std::string unhex(const std::string &h)
{
	std::string out;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
	return out;
}

} // namespace

TEST(RpcAuth, Secrets)
{
	// Starts from no key-file setting and no process-wide auth table, so only what each case sets
	// is in effect.
	unsetenv(RUK_AUTH_KEY_FILE_ENV);
	ruk_auth_fini();
	std::string log = scratch_path("level9.log");
	ASSERT_EQ(ruk_set_logfile(log.c_str()), 0);
	// The saved level and the log target are restored before the log is searched.
	int level = __ruk_log_level;
	__ruk_log_level = 9;
	std::string keys = write_keys("keys", "alpha " + alpha_hex + "\nbeta " + beta_hex + "\n");
	node server(2), client(1);
	int eof = 0;

	// Names per engine, the table from the setting.
	setenv(RUK_AUTH_KEY_FILE_ENV, keys.c_str(), 1);
	{
		SCOPED_TRACE("alpha to alpha");
		g_auth_peer = -1;
		ruk_rpc_ep *s = serve(server, "alpha");
		EXPECT_EQ(call_once(client, "alpha", 0, bound(s), &eof), 0u);
		EXPECT_EQ(g_auth_peer.load(), 1) << "auth did not get the peer's id";
		// The same listener then takes the handshake spoken by hand, which checks the frames on
		// the wire and not only the outcome.
		four_frames(bound(s));
		ruk_rpc_close(s);
	}
	{
		SCOPED_TRACE("alpha to beta");
		ruk_rpc_ep *s = serve(server, "beta");
		// Both names are in the file but hold different secrets, so the call is refused and the
		// listener counts exactly one refusal.
		EXPECT_EQ(call_once(client, "alpha", 0, bound(s), &eof), (u32)RUK_ERR_ACCESS);
		EXPECT_EQ(eof, RUK_RPC_ERR_AUTH_REFUSED);
		EXPECT_TRUE(wait_for([&] {
			return stats(server.engine()).errors[RUK_RPC_ERR_AUTH_REFUSED] == 1;
		})) << "the listener did not count its refusal";
		ruk_rpc_close(s);
	}
	// Either side authenticating alone is refused; neither falls back to a handshake without
	// authentication.
	for (bool dialler_authenticates : {true, false}) {
		SCOPED_TRACE(dialler_authenticates ? "alpha to none" : "none to alpha");
		ruk_rpc_ep *s = serve(server, dialler_authenticates ? nullptr : "alpha");
		EXPECT_EQ(call_once(client, dialler_authenticates ? "alpha" : nullptr, 0, bound(s), &eof),
			  (u32)RUK_ERR_ACCESS);
		EXPECT_EQ(eof, RUK_RPC_ERR_AUTH_REFUSED);
		ruk_rpc_close(s);
	}
	{
		SCOPED_TRACE("flag 0x800 without a secret");
		// With no setting and no table, the client marked RUK_RPC_EP_AUTH_REQUIRED refuses before
		// sending anything, so the listener counts neither a connection nor a refusal.
		unsetenv(RUK_AUTH_KEY_FILE_ENV);
		ruk_auth_fini();
		ruk_rpc_ep *s = serve(server, nullptr);
		EXPECT_EQ(call_once(client, nullptr, RUK_RPC_EP_AUTH_REQUIRED, bound(s), &eof),
			  (u32)RUK_ERR_ACCESS);
		EXPECT_EQ(eof, RUK_RPC_ERR_AUTH_REFUSED);
		ruk_rpc_engine_stats st = stats(server.engine());
		EXPECT_EQ(st.connections + st.errors[RUK_RPC_ERR_AUTH_REFUSED], 0u)
			<< "a frame reached the listener";
		ruk_rpc_close(s);
	}

	// A failed ruk_auth_init leaves every handshake failing closed.
	std::string open_keys = write_keys("open", "alpha " + alpha_hex + "\n", 0644);
	std::string bad_keys = write_keys("bad", "alpha " + alpha_hex + "\nbroken\n");
	struct failed_init {
		const char *name, *file, *cluster;
		int err;
	};
	// Each row gives the cluster name and file for ruk_auth_init and the negative error it must
	// return.
	const failed_init inits[] = {
		{"no file", nullptr, "any", -RUK_ERR_NOTFOUND},
		{"unknown name", keys.c_str(), "gamma", -RUK_ERR_NOTFOUND},
		{"mode 0644", open_keys.c_str(), "alpha", -RUK_ERR_ACCESS},
		{"bad line", bad_keys.c_str(), "alpha", -RUK_ERR_BADDATA},
	};
	for (const failed_init &fi : inits) {
		SCOPED_TRACE(fi.name);
		// fini first so each init starts from an empty table; both sides then run unnamed and are
		// still refused.
		ruk_auth_fini();
		EXPECT_EQ(ruk_auth_init(fi.cluster, fi.file, 0), fi.err);
		ruk_rpc_ep *s = serve(server, nullptr);
		EXPECT_EQ(call_once(client, nullptr, 0, bound(s), &eof), (u32)RUK_ERR_ACCESS);
		EXPECT_EQ(eof, RUK_RPC_ERR_AUTH_REFUSED);
		ruk_rpc_close(s);
	}

	// Another program: the secret decides, not the name.
	ruk_auth_fini();
	ASSERT_EQ(ruk_auth_init("alpha", keys.c_str(), 0), 0);
	for (bool same : {false, true}) {
		SCOPED_TRACE(same ? "child with the same secret" : "child with another secret");
		std::string ck = write_keys(same ? "child_same" : "child_other",
					    "alpha " + (same ? alpha_hex : other_alpha_hex) + "\n");
		child ch(ck);
		ASSERT_NE(ch.port, 0) << "the child did not start";
		// The client passes no name; the outcome rests on whether the child's alpha secret equals
		// the parent's.
		EXPECT_EQ(call_once(client, nullptr, 0, loopback(ch.port), &eof),
			  same ? 0u : (u32)RUK_ERR_ACCESS);
	}
	ruk_auth_fini();
	server.end();
	client.end();
	__ruk_log_level = level;
	ruk_set_logfile("-");
	// Read after the log target is set back to "-".
	std::string text = read_all(log);
	EXPECT_NE(text.find("refused the connection: authentication not available"),
		  std::string::npos);
	EXPECT_NE(text.find("refused the connection: authentication\n"), std::string::npos);
	// Each secret is searched for as its first 16 hex digits in lower and in upper case and as its
	// first 8 raw bytes; any hit fails.
	for (const std::string *hex : {&alpha_hex, &beta_hex, &other_alpha_hex}) {
		std::string lower = *hex, upper = *hex;
		std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
		for (const std::string &needle : {lower.substr(0, 16), upper.substr(0, 16),
						  unhex(*hex).substr(0, 8)})
			EXPECT_EQ(text.find(needle), std::string::npos) << "a secret in the log";
	}
}

// The second program of RpcAuth.Secrets; skipped unless started by it.
TEST(RpcAuthChild, Serve)
{
	if (!getenv(child_env))
		GTEST_SKIP() << "run by RpcAuth.Secrets";
	ruk_set_log_stderr();
	// No file argument: the key file reaches the child only through the environment its parent
	// built.
	ASSERT_EQ(ruk_auth_init("alpha", nullptr, 0), 0);
	node server(2);
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &server_ops);
	ruk_netaddr any = loopback(0);
	ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0);
	printf("%s%u\n", port_mark, ntohs(bound(s).port));
	fflush(stdout);
	dup2(2, 1); // the parent reads no further
	char c;
	// Serves until the parent's destructor closes the pipe and read returns 0.
	while (read(0, &c, 1) > 0) {
	}
	ruk_rpc_close(s);
	ruk_auth_fini();
}
