// Authentication: the mutual exchange between a dialling and an accepting
// context proves the shared secret in both directions, refuses wrong secrets,
// tampered, replayed and misplaced tokens, and the key file is loaded only
// when it is sound and private. Secrets never reach the log.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "auth_testlib.h"
#include "ruk/auth.h"
#include "ruk/errors.h"
#include "ruk/log.h"

extern "C" int quillbar_auth_c_compat_check(void);

namespace fs = std::filesystem;

namespace {

using authtest::random_hex;

const std::string alpha_secret = random_hex(64);
const std::string beta_secret = random_hex(64);

// A scratch directory of the running test, emptied first.
fs::path scratch()
{
	const auto *t = ::testing::UnitTest::GetInstance()->current_test_info();
	fs::path d = fs::path(RUK_AUTH_SCRATCH) / (std::string(t->test_suite_name()) + "." + t->name());
	fs::remove_all(d);
	fs::create_directories(d);
	return d;
}

std::string write_file(const fs::path &p, const std::string &text, mode_t mode = 0600)
{
	std::ofstream(p, std::ios::binary) << text;
	chmod(p.c_str(), mode);
	return p.string();
}

std::string read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Key names and the environment are process-wide: each test starts clean.
class Auth : public ::testing::Test {
protected:
	void SetUp() override
	{
		unsetenv(RUK_AUTH_KEY_FILE_ENV);
		ruk_auth_fini();
		dir = scratch();
		keys = write_file(dir / "keys", "# cluster keys\n\nalpha " + alpha_secret +
							"\nbeta\t" + beta_secret + "  \n");
	}
	void TearDown() override
	{
		unsetenv(RUK_AUTH_KEY_FILE_ENV);
		ruk_auth_fini();
	}
	fs::path dir;
	std::string keys;
};

// What a completion saw; it runs inside submit and frees the request.
struct outcome {
	bool completed = false;
	bool inside_submit = false;
	int done = 0, error = 0, result = 0;
	std::vector<u8> reply;
};

bool g_in_submit;

void record(ruk_auth_req *r)
{
	auto *o = static_cast<outcome *>(r->owner);
	o->completed = true;
	o->inside_submit = g_in_submit;
	o->done = r->done;
	o->error = r->error;
	o->result = r->result;
	o->reply.assign(r->reply, r->reply + r->reply_len);
	ruk_free_auth_req(r);
}

outcome submit(ruk_auth_ctx *ctx, const std::vector<u8> &data)
{
	outcome o;
	ruk_auth_req *r = ruk_alloc_auth_req(&o, data.data(), (u32)data.size());
	EXPECT_NE(r, nullptr);
	r->complete = record;
	g_in_submit = true;
	EXPECT_EQ(ctx->submit(ctx, r), 0);
	g_in_submit = false;
	EXPECT_TRUE(o.completed && o.inside_submit) << "completion did not run inside submit";
	return o;
}

struct pair_ctx {
	ruk_auth_ctx *dial, *acc;
	~pair_ctx()
	{
		ruk_free_auth_ctx(dial);
		ruk_free_auth_ctx(acc);
	}
};

} // namespace

// The dialler's state is set to 1 and its first request carries no data, as
// the neighbour layer does; then T1 to T4 cross over.
TEST_F(Auth, ExchangeProvesBothSides)
{
	ASSERT_EQ(ruk_auth_init("alpha", keys.c_str(), 0), 0);
	pair_ctx c{ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL),
		   ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_ACCEPT)};
	ASSERT_TRUE(c.dial && c.acc);
	c.dial->state = 1;
	outcome t1 = submit(c.dial, {});
	outcome t2 = submit(c.acc, t1.reply);
	outcome t3 = submit(c.dial, t2.reply);
	outcome t4 = submit(c.acc, t3.reply);
	outcome end = submit(c.dial, t4.reply);
	std::vector<size_t> lens = {t1.reply.size(), t2.reply.size(), t3.reply.size(),
				    t4.reply.size(), end.reply.size()};
	EXPECT_EQ(lens, (std::vector<size_t>{34, 34, 34, 34, 0}));
	for (const outcome *o : {&t1, &t2, &t3})
		EXPECT_FALSE(o->done || o->error);
	EXPECT_TRUE(t4.done && t4.result == RUK_AUTH_RESULT_VERIFIED && !t4.error);
	EXPECT_TRUE(end.done && end.result == RUK_AUTH_RESULT_VERIFIED && !end.error);
	EXPECT_TRUE(c.dial->state & RUK_AUTH_STATE_VERIFIED);
	EXPECT_TRUE(c.acc->state & RUK_AUTH_STATE_VERIFIED);
	// Nothing may follow the end of the exchange.
	outcome after = submit(c.acc, t3.reply);
	EXPECT_TRUE(after.error);
	// The default name gives a context for the same secret.
	pair_ctx d{ruk_alloc_auth_ctx_default(RUK_AUTH_SIDE_DIAL), nullptr};
	EXPECT_NE(d.dial, nullptr);
}

TEST_F(Auth, WrongSecretIsRefusedBeforeTheAcceptorProvesAnything)
{
	ASSERT_EQ(ruk_auth_init("alpha", keys.c_str(), 0), 0);
	pair_ctx c{ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL),
		   ruk_alloc_auth_ctx_by_name("beta", RUK_AUTH_SIDE_ACCEPT)};
	ASSERT_TRUE(c.dial && c.acc);
	outcome t2 = submit(c.acc, submit(c.dial, {}).reply);
	outcome t3 = submit(c.dial, t2.reply);
	outcome t4 = submit(c.acc, t3.reply);
	EXPECT_TRUE(t4.done && !t4.error);
	EXPECT_EQ(t4.result, RUK_AUTH_RESULT_FAILED);
	EXPECT_TRUE(t4.reply.empty()) << "the acceptor proved itself to an unproven dialler";
	EXPECT_TRUE(c.acc->state & RUK_AUTH_STATE_FAILED);
	EXPECT_FALSE(c.acc->state & RUK_AUTH_STATE_VERIFIED);
}

TEST_F(Auth, TamperedReplayedAndMisplacedTokensFail)
{
	ASSERT_EQ(ruk_auth_init("alpha", keys.c_str(), 0), 0);
	auto dial = [] { return ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL); };
	auto acc = [] { return ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_ACCEPT); };

	// A T4 with one bit flipped fails the dialler.
	pair_ctx a{dial(), acc()};
	outcome t2 = submit(a.acc, submit(a.dial, {}).reply);
	outcome t3 = submit(a.dial, t2.reply);
	outcome t4 = submit(a.acc, t3.reply);
	ASSERT_EQ(t4.reply.size(), 34u);
	t4.reply[20] ^= 0x08;
	outcome end = submit(a.dial, t4.reply);
	EXPECT_TRUE(end.done && end.result == RUK_AUTH_RESULT_FAILED);
	EXPECT_FALSE(a.dial->state & RUK_AUTH_STATE_VERIFIED);

	// A recorded T1 and T3 replayed into a fresh acceptor: its new nonce
	// makes the old proof worthless.
	pair_ctx b{nullptr, acc()};
	outcome t1 = submit(b.acc, {});
	EXPECT_TRUE(t1.error); // an acceptor never starts
	pair_ctx r{nullptr, acc()};
	pair_ctx orig{dial(), acc()};
	outcome o1 = submit(orig.dial, {});
	outcome o2 = submit(orig.acc, o1.reply);
	outcome o3 = submit(orig.dial, o2.reply);
	submit(r.acc, o1.reply);
	outcome replay = submit(r.acc, o3.reply);
	EXPECT_EQ(replay.result, RUK_AUTH_RESULT_FAILED);
	EXPECT_TRUE(replay.reply.empty());

	// Wrong step, wrong side and wrong length set the error flag.
	struct row {
		const char *name;
		int side;
		std::vector<u8> data;
	};
	std::vector<u8> t1_bytes = o1.reply, t2_bytes = o2.reply;
	std::vector<u8> short_t1(t1_bytes.begin(), t1_bytes.end() - 1);
	std::vector<u8> bad_version = t1_bytes;
	bad_version[0] = 2;
	const row rows[] = {
		{"dialler given data first", RUK_AUTH_SIDE_DIAL, t2_bytes},
		{"acceptor given T2", RUK_AUTH_SIDE_ACCEPT, t2_bytes},
		{"acceptor given a short T1", RUK_AUTH_SIDE_ACCEPT, short_t1},
		{"acceptor given version 2", RUK_AUTH_SIDE_ACCEPT, bad_version},
	};
	for (const row &rw : rows) {
		SCOPED_TRACE(rw.name);
		pair_ctx c{ruk_alloc_auth_ctx_by_name("alpha", rw.side), nullptr};
		outcome o = submit(c.dial, rw.data);
		EXPECT_TRUE(o.error);
		EXPECT_TRUE(o.reply.empty());
		EXPECT_TRUE(c.dial->state & RUK_AUTH_STATE_FAILED);
	}

	EXPECT_EQ(ruk_alloc_auth_ctx_by_name("gamma", RUK_AUTH_SIDE_DIAL), nullptr);
	EXPECT_EQ(ruk_alloc_auth_ctx_by_name("alpha", 7), nullptr);
	ruk_free_auth_ctx(nullptr);
	EXPECT_EQ(ruk_auth_submit(nullptr, nullptr), -RUK_ERR_INVAL);
	EXPECT_EQ(ruk_alloc_auth_req(nullptr, t1_bytes.data(), RUK_AUTH_REQ_MAX + 1), nullptr);
}

// Each row is one key file given to ruk_auth_init("alpha", file). The log of
// the whole table, at level 9, names no secret.
TEST_F(Auth, KeyFileTable)
{
	const std::string ok_line = "alpha " + alpha_secret + "\n";
	struct row {
		const char *name;
		std::string text;
		mode_t mode;
		int expect;
	};
	const row rows[] = {
		{"comments and blank lines", "# c\n\n   \n#alpha 00\n" + ok_line, 0600, 0},
		{"no final newline", "alpha " + alpha_secret, 0600, 0},
		{"crlf line ends", "alpha " + alpha_secret + "\r\n", 0600, 0},
		{"longest secret", "alpha " + std::string(256, 'F') + "\n", 0600, 0},
		{"longest name", std::string(255, 'n') + " " + beta_secret + "\n" + ok_line, 0600, 0},
		{"short secret", "alpha " + std::string(30, 'a') + "\n", 0600, -RUK_ERR_BADDATA},
		{"secret too long", "alpha " + std::string(258, 'a') + "\n", 0600, -RUK_ERR_BADDATA},
		{"odd hex", "alpha " + std::string(33, 'a') + "\n", 0600, -RUK_ERR_BADDATA},
		{"not hex", "alpha " + std::string(31, 'a') + "zz\n", 0600, -RUK_ERR_BADDATA},
		{"duplicate name", ok_line + "alpha " + beta_secret + "\n", 0600, -RUK_ERR_BADDATA},
		{"256-byte name", std::string(256, 'n') + " " + beta_secret + "\n" + ok_line, 0600,
		 -RUK_ERR_BADDATA},
		{"name without secret", "alpha\n", 0600, -RUK_ERR_BADDATA},
		{"third field", "alpha " + alpha_secret + " x\n", 0600, -RUK_ERR_BADDATA},
		{"name not in the file", "beta " + beta_secret + "\n", 0600, -RUK_ERR_NOTFOUND},
		{"mode 0640", ok_line, 0640, -RUK_ERR_ACCESS},
		{"mode 0604", ok_line, 0604, -RUK_ERR_ACCESS},
		{"mode 0620", ok_line, 0620, -RUK_ERR_ACCESS},
		{"mode 0400", ok_line, 0400, 0},
	};
	fs::path log = dir / "log";
	ASSERT_EQ(ruk_set_logfile(log.c_str()), 0);
	int level = __ruk_log_level;
	__ruk_log_level = 9;
	int i = 0;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string path = write_file(dir / ("k" + std::to_string(i++)), r.text, r.mode);
		EXPECT_EQ(ruk_auth_init("alpha", path.c_str(), 0), r.expect);
		ruk_auth_ctx *c = ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL);
		EXPECT_EQ(c != nullptr, r.expect == 0) << "a context after a failed init";
		ruk_free_auth_ctx(c);
	}
	EXPECT_EQ(ruk_auth_init("alpha", dir.c_str(), 0), -RUK_ERR_ACCESS) << "a directory";
	EXPECT_EQ(ruk_auth_init("alpha", (dir / "none").c_str(), 0), -RUK_ERR_NOTFOUND);
	__ruk_log_level = level;
	ruk_set_logfile("-");
	std::string text = read_file(log);
	EXPECT_NE(text.find("line 1"), std::string::npos) << text;
	for (const std::string *s : {&alpha_secret, &beta_secret})
		EXPECT_EQ(text.find(s->substr(0, 32)), std::string::npos) << "a secret in the log";
}

TEST_F(Auth, SettingAndLifecycle)
{
	// Nothing set: no file, so no secret and nothing to fall back to.
	EXPECT_FALSE(ruk_auth_requested());
	EXPECT_EQ(ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL), nullptr);
	ruk_auth_fini();
	EXPECT_EQ(ruk_auth_init("any", nullptr, 0), -RUK_ERR_NOTFOUND);
	EXPECT_TRUE(ruk_auth_requested()) << "a failed init must leave authentication requested";
	EXPECT_EQ(ruk_alloc_auth_ctx_default(RUK_AUTH_SIDE_DIAL), nullptr);
	EXPECT_EQ(ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL), nullptr);

	// The environment names the file; the first context loads it.
	ruk_auth_fini();
	EXPECT_FALSE(ruk_auth_requested());
	setenv(RUK_AUTH_KEY_FILE_ENV, keys.c_str(), 1);
	pair_ctx before{ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_DIAL), nullptr};
	ASSERT_NE(before.dial, nullptr);
	EXPECT_EQ(ruk_alloc_auth_ctx_default(RUK_AUTH_SIDE_DIAL), nullptr) << "no default name yet";
	ASSERT_EQ(ruk_auth_init("beta", nullptr, 0), 0);

	// A new table: a context made before keeps its key.
	std::string other = write_file(dir / "other", "alpha " + beta_secret + "\n");
	ASSERT_EQ(ruk_auth_init("alpha", other.c_str(), 0), 0);
	pair_ctx after{nullptr, ruk_alloc_auth_ctx_by_name("alpha", RUK_AUTH_SIDE_ACCEPT)};
	ASSERT_NE(after.acc, nullptr);
	outcome t2 = submit(after.acc, submit(before.dial, {}).reply);
	outcome t4 = submit(after.acc, submit(before.dial, t2.reply).reply);
	EXPECT_EQ(t4.result, RUK_AUTH_RESULT_FAILED) << "the old context took the new secret";
}

TEST(AuthCompat, HeaderCompilesAsC)
{
	EXPECT_EQ(quillbar_auth_c_compat_check(), 0);
}
