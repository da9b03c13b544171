// TLS sockets against real peers: the openssl command's server (-www) and
// client on 127.0.0.1, inside the test runner's network namespace. The
// client-check steps (reading an answer to the end, cipher lists), the
// verification of every peer against the trust file SSL_CERT_FILE names,
// and our server verified by the openssl client.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <openssl/pem.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "ssl_testlib.h"

extern char **environ;

namespace {

// The files the peers use, under this process's scratch directory: our key
// and certificate for "localhost" (the trust file), and a second pair for
// the same name that nothing trusts.
struct scratch_files {
	std::string dir, key, trusted, other_key, untrusted, no_dir;
} files;

bool write_pem(const std::string &path, const std::function<int(FILE *)> &write)
{
	FILE *f = fopen(path.c_str(), "w");
	bool ok = f && write(f) > 0;
	if (f)
		fclose(f);
	return ok;
}

// Makes the files and points the trust store at them before ruk_ssl_init.
class net_env : public testing::Environment {
	void SetUp() override
	{
		files.dir = std::string(RUK_TLS_SCRATCH) + "/" + std::to_string(getpid());
		files.no_dir = files.dir + "/no-certs";
		std::filesystem::create_directories(files.no_dir);
		files.key = files.dir + "/key.pem";
		files.trusted = files.dir + "/trusted.pem";
		files.other_key = files.dir + "/other-key.pem";
		files.untrusted = files.dir + "/untrusted.pem";
		EVP_PKEY *other = ruk_gen_rsa_pkey(2048);
		X509 *other_cert = other ? ruk_create_cert(other, "localhost") : nullptr;
		ASSERT_NE(other_cert, nullptr);
		auto key_writer = [](EVP_PKEY *k) {
			return [k](FILE *f) { return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr); };
		};
		auto cert_writer = [](X509 *x) { return [x](FILE *f) { return PEM_write_X509(f, x); }; };
		ASSERT_TRUE(write_pem(files.key, key_writer(tlstest::key())));
		ASSERT_TRUE(write_pem(files.trusted, cert_writer(tlstest::cert())));
		ASSERT_TRUE(write_pem(files.other_key, key_writer(other)));
		ASSERT_TRUE(write_pem(files.untrusted, cert_writer(other_cert)));
		X509_free(other_cert);
		EVP_PKEY_free(other);
		setenv("SSL_CERT_FILE", files.trusted.c_str(), 1);
		setenv("SSL_CERT_DIR", files.no_dir.c_str(), 1);
		ASSERT_EQ(ruk_ssl_init(), 0);
	}
	void TearDown() override
	{
		ruk_ssl_fini();
		std::filesystem::remove_all(files.dir);
	}
};
const auto *const env = testing::AddGlobalTestEnvironment(new net_env);

bool have_openssl()
{
	const char *path = getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/bin:/bin");
	std::string d;
	while (std::getline(dirs, d, ':'))
		if (!d.empty() && access((d + "/openssl").c_str(), X_OK) == 0)
			return true;
	return false;
}

#define SKIP_WITHOUT_OPENSSL() \
	if (!have_openssl()) \
	GTEST_SKIP() << "the openssl command is missing (scripts/deps.sh installs it)"

// Sleeps in a coroutine, or on the thread outside one.
void pause_ms(int ms)
{
	if (ruk_co_current())
		tlstest::sleep_ms(ms);
	else
		std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int next_port()
{
	static int port = 24430;
	return port++;
}

// The openssl command as a peer: its output goes to a file under the scratch
// directory; standard input is a pipe when asked for. Stopped, if still
// running, by the destructor.
class openssl_peer {
public:
	openssl_peer(const std::vector<std::string> &args, bool with_stdin)
	{
		static int n = 0;
		log_ = files.dir + "/openssl-" + std::to_string(n++) + ".log";
		int in[2] = {-1, -1};
		if (with_stdin && pipe2(in, O_CLOEXEC))
			return;
		posix_spawn_file_actions_t fa;
		posix_spawn_file_actions_init(&fa);
		if (with_stdin)
			posix_spawn_file_actions_adddup2(&fa, in[0], 0);
		else
			posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
		std::vector<char *> argv{const_cast<char *>("openssl")};
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ))
			pid_ = -1;
		posix_spawn_file_actions_destroy(&fa);
		if (with_stdin) {
			close(in[0]);
			in_ = in[1];
		}
	}
	~openssl_peer()
	{
		close_stdin();
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
	}
	bool started() const { return pid_ > 0; }
	std::string output() const
	{
		std::ifstream f(log_);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
	// Polls the output for `what` for up to ms.
	bool wait_output(const char *what, int ms)
	{
		for (int waited = 0; waited < ms; waited += 10) {
			if (output().find(what) != std::string::npos)
				return true;
			pause_ms(10);
		}
		return false;
	}
	void send(const std::string &s)
	{
		ASSERT_GE(in_, 0);
		EXPECT_EQ(write(in_, s.data(), s.size()), (ssize_t)s.size());
	}
	void close_stdin()
	{
		if (in_ >= 0)
			close(in_);
		in_ = -1;
	}
	// The exit status, or -1 when it has not ended within ms (it is then
	// stopped).
	int wait_exit(int ms)
	{
		for (int waited = 0; pid_ > 0; waited += 10) {
			int st;
			if (waitpid(pid_, &st, WNOHANG) == pid_) {
				pid_ = -1;
				return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
			}
			if (waited >= ms)
				break;
			pause_ms(10);
		}
		return -1;
	}

private:
	pid_t pid_ = -1;
	int in_ = -1;
	std::string log_;
};

// An `openssl s_server -www` on 127.0.0.1, ready to accept.
struct www_server {
	int port = next_port();
	openssl_peer peer;
	www_server(const std::string &cert, const std::string &key)
		: peer({"s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
			"-key", key},
		       false)
	{
		if (!peer.started() || !peer.wait_output("ACCEPT", 20000))
			ADD_FAILURE() << "openssl s_server did not start: " << peer.output();
	}
};

const char request[] = "GET /en-us/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

struct fetch_result {
	s64 err = 0;	   // 0, or the failing write's or read's result
	u64 total = 0;	   // bytes of the answer
	std::string body;  // its start
	std::string cipher, version, write_err, read_err;
};

// The client check's request: connect, set up the TLS socket, write the
// request and read the answer in 1024-byte pieces to its end. From a
// coroutine.
fetch_result fetch(int port, const std::function<void(ruk_co_file *)> &setup)
{
	fetch_result r;
	ruk_netaddr a;
	ruk_co_file *conn = nullptr;
	EXPECT_EQ(ruk_co_parse_netaddr_port("127.0.0.1", std::to_string(port).c_str(), &a), 0);
	EXPECT_EQ(ruk_co_connect(&a, &conn), 0);
	if (!conn)
		return r;
	ruk_co_file *t = ruk_ssl_socket(conn);
	setup(t);
	EXPECT_EQ(ruk_ssl_socket_co_connect(t), 0);
	s64 w = ruk_co_file_write_ex(t, request, sizeof(request) - 1, 0);
	if (w != (s64)sizeof(request) - 1)
		r.err = w;
	char buf[1024];
	for (s64 n; !r.err && (n = ruk_co_file_read_ex(t, buf, sizeof(buf), 0)) != 0;) {
		if (n < 0)
			r.err = n;
		else if ((r.total += (u64)n) < 4096)
			r.body.append(buf, (size_t)n);
	}
	r.cipher = ruk_ssl_socket_get_cipher_name(t);
	r.version = ruk_ssl_socket_get_cipher_version(t);
	r.write_err = ruk_ssl_socket_last_write_err(t);
	r.read_err = ruk_ssl_socket_last_read_err(t);
	ruk_co_file_close(t);
	return r;
}

TEST(OpensslServer, ReadsTheAnswerToItsEnd)
{
	SKIP_WITHOUT_OPENSSL();
	www_server srv(files.trusted, files.key);
	fetch_result r;
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(10000);
		r = fetch(srv.port, [](ruk_co_file *t) { EXPECT_EQ(ruk_ssl_socket_set_server_name(t, "localhost"), 0); });
	});
	EXPECT_EQ(r.err, 0) << r.write_err << r.read_err;
	EXPECT_GT(r.total, 0u);
	EXPECT_EQ(r.body.rfind("HTTP/1.0 200 ok", 0), 0u) << r.body;
}

const char default_ciphers[] = "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
			       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
			       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
			       "AES128-GCM-SHA256:AES128-SHA256";

// The cipher steps of the client check, and a refused list that leaves the
// one set before it in force.
TEST(OpensslServer, CipherListsAsTheClientCheckSetsThem)
{
	SKIP_WITHOUT_OPENSSL();
	www_server srv(files.trusted, files.key);
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(10000);
		fetch_result r = fetch(srv.port, [](ruk_co_file *t) {
			EXPECT_EQ(ruk_ssl_socket_set_server_name(t, "localhost"), 0);
			EXPECT_EQ(ruk_ssl_socket_set_ciphers(t, "BLA-BLA-BLA"), -RUK_ERR_INVAL);
			EXPECT_EQ(ruk_ssl_socket_set_ciphers(
					  t, "BLA-BLA-BLA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"),
				  0);
			EXPECT_EQ(ruk_ssl_socket_set_proto_version(t, 0x303, 0x303), 0);
			EXPECT_EQ(ruk_ssl_socket_set_ciphers(t, default_ciphers), 0);
		});
		EXPECT_EQ(r.err, 0) << r.write_err << r.read_err;
		EXPECT_EQ(r.version, "TLSv1.2");
		EXPECT_NE((std::string(":") + default_ciphers + ":").find(":" + r.cipher + ":"), std::string::npos)
			<< r.cipher << " is not in the list";

		r = fetch(srv.port, [](ruk_co_file *t) {
			EXPECT_EQ(ruk_ssl_socket_set_server_name(t, "localhost"), 0);
			EXPECT_EQ(ruk_ssl_socket_set_proto_version(t, 0x303, 0x303), 0);
			EXPECT_EQ(ruk_ssl_socket_set_ciphers(t, "PSK-AES256-CBC-SHA"), 0);
		});
		EXPECT_EQ(r.err, -99999);
		EXPECT_NE(r.write_err, "");
		EXPECT_EQ(r.read_err, "");

		r = fetch(srv.port, [](ruk_co_file *t) {
			EXPECT_EQ(ruk_ssl_socket_set_ciphers(t, "ECDHE-RSA-AES128-GCM-SHA256"), 0);
			EXPECT_EQ(ruk_ssl_socket_set_proto_version(t, 0x303, 0x303), 0);
			EXPECT_EQ(ruk_ssl_socket_set_ciphers(t, "BLA-BLA-BLA"), -RUK_ERR_INVAL);
		});
		EXPECT_EQ(r.err, 0) << r.write_err << r.read_err;
		EXPECT_EQ(r.cipher, "ECDHE-RSA-AES128-GCM-SHA256");
	});
}

// Every peer is verified against the trust file, named or not; its names
// only against a name that was set. Only an explicit opt-out skips it.
TEST(OpensslVerify, PeersAreVerifiedAgainstTheTrustFile)
{
	SKIP_WITHOUT_OPENSSL();
	www_server trusted(files.trusted, files.key);
	www_server untrusted(files.untrusted, files.other_key);
	struct row {
		const char *what;
		int port;
		const char *name;
		bool no_verify;
		s64 err;
		const char *text;
	} rows[] = {
		{"trusted, named localhost", trusted.port, "localhost", false, 0, ""},
		{"trusted, no name", trusted.port, nullptr, false, 0, ""},
		{"untrusted, named localhost", untrusted.port, "localhost", false, -99999, "certificate verify failed"},
		{"trusted, named wrong.test", trusted.port, "wrong.test", false, -99999, "certificate verify failed"},
		{"untrusted, no name", untrusted.port, nullptr, false, -99999, "certificate verify failed"},
		{"untrusted, no name, opted out", untrusted.port, nullptr, true, 0, ""},
	};
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(10000);
		for (const auto &row : rows) {
			SCOPED_TRACE(row.what);
			fetch_result r = fetch(row.port, [&](ruk_co_file *t) {
				if (row.name) {
					EXPECT_EQ(ruk_ssl_socket_set_server_name(t, row.name), 0);
				}
				if (row.no_verify) {
					EXPECT_EQ(ruk_ssl_socket_set_no_verify(t), 0);
				}
			});
			EXPECT_EQ(r.err, row.err);
			EXPECT_NE(r.write_err.find(row.text), std::string::npos) << r.write_err;
			if (row.err == 0) {
				EXPECT_GT(r.total, 0u);
			}
		}
	});
}

// Our server, as the programs set it up, against `openssl s_client`:
// what the client printed and what our read returned.
struct server_run {
	int hellos = 0;
	s64 read_result = 0;
	int client_status = -2;
	std::string client_output;
};

server_run serve_one(int (*hello)(ruk_co_file *, void *))
{
	server_run run;
	int port = next_port();
	cotest::run_in_co([&] {
		ruk_co_ctx_set_timeout(20000);
		ruk_netaddr a;
		ruk_co_file *l = nullptr, *conn = nullptr;
		ASSERT_EQ(ruk_co_parse_netaddr_port("127.0.0.1", std::to_string(port).c_str(), &a), 0);
		ASSERT_EQ(ruk_co_listen(&a, 1, &l), 0);
		openssl_peer client({"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
				     "localhost", "-verify_hostname", "localhost", "-CAfile", files.trusted,
				     "-verify_return_error", "-ign_eof"},
				    true);
		ASSERT_TRUE(client.started());
		client.send("GET / HTTP/1.0\r\n\r\n");
		client.close_stdin();
		ASSERT_EQ(ruk_co_accept(l, nullptr, &conn), 0);
		ruk_co_file_close(l);
		ruk_co_file *t = ruk_ssl_socket(conn);
		EXPECT_EQ(ruk_ssl_socket_set_cert(t, tlstest::cert(), tlstest::key()), 0);
		EXPECT_EQ(ruk_ssl_socket_set_hello_cb(t, hello, &run.hellos), 0);
		EXPECT_EQ(ruk_ssl_socket_co_accept(t), 0);
		std::string req;
		char buf[512];
		while (req.find("\r\n\r\n") == std::string::npos) {
			run.read_result = ruk_co_file_read_ex(t, buf, sizeof(buf), 0);
			if (run.read_result <= 0)
				break;
			req.append(buf, (size_t)run.read_result);
		}
		if (run.read_result > 0) {
			const char reply[] = "HTTP/1.0 200 ok\r\n\r\nhello from the ruk server\n";
			EXPECT_EQ(ruk_co_file_write_ex(t, reply, sizeof(reply) - 1, 0), (s64)sizeof(reply) - 1);
			EXPECT_EQ(ruk_co_file_shutdown(t, SHUT_RDWR), 0);
		}
		ruk_co_file_close(t);
		run.client_status = client.wait_exit(20000);
		run.client_output = client.output();
	});
	return run;
}

int count_hello(ruk_co_file *, void *arg)
{
	++*static_cast<int *>(arg);
	return 1;
}

int refuse_hello(ruk_co_file *, void *arg)
{
	++*static_cast<int *>(arg);
	return 0;
}

TEST(OpensslClient, VerifiesOurServerAndPrintsItsReply)
{
	SKIP_WITHOUT_OPENSSL();
	server_run run = serve_one(count_hello);
	EXPECT_GT(run.read_result, 0);
	EXPECT_NE(run.client_output.find("Verify return code: 0 (ok)"), std::string::npos) << run.client_output;
	EXPECT_NE(run.client_output.find("hello from the ruk server"), std::string::npos) << run.client_output;
	EXPECT_EQ(run.hellos, 1);
}

TEST(OpensslClient, RefusedHelloFailsTheClientAndOurRead)
{
	SKIP_WITHOUT_OPENSSL();
	server_run run = serve_one(refuse_hello);
	EXPECT_EQ(run.read_result, -99999);
	EXPECT_EQ(run.hellos, 1);
	EXPECT_NE(run.client_status, 0) << run.client_output;
	EXPECT_NE(run.client_output.find("handshake failure"), std::string::npos) << run.client_output;
}

} // namespace
