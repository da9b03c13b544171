// Stops and fatal signals, each provoked in a forked child through
// frame3 -> frame2 -> frame1; the parent checks the report on standard error,
// its copy in the log file, the exit-message file and the wait status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ruk/log.h"

namespace {

enum class Fault { Bug, BugAt, BugOn, Err, Fatal, Segv, Fpe, Ill, Abort, Overflow };

}

/* Read by frame1; not static so that nothing is folded away. */
Fault g_fault;
volatile int g_sink;
int *volatile g_null_ptr = nullptr;
volatile int g_overflow_limit = INT_MAX;

/* Every level keeps a 12,120-byte array live until the stack runs out. */
__attribute__((noinline)) int overflow_recurse(int depth)
{
	volatile char frame[12120];
	frame[0] = (char)depth;
	if (depth == 0)
		ruk_log(0, "triggering stack overflow");
	if (depth >= g_overflow_limit)
		return frame[0];
	int r = overflow_recurse(depth + 1);
	return r + frame[depth % sizeof(frame)];
}

extern "C" {

/* The null read must reach the kernel as SIGSEGV, also when the undefined-
 * behaviour sanitizer would stop it first. */
__attribute__((noinline, no_sanitize("null"))) void frame1(void)
{
	switch (g_fault) {
	case Fault::Bug:
		ruk_bug(__FILE__, 88, "frame1");
	case Fault::BugAt: {
		static const ruk_bug_site site = {__FILE__, "frame1", 77};
		ruk_bug_at(&site);
	}
	case Fault::BugOn:
		RUK_BUG_ON(g_sink == 0);
		break;
	case Fault::Err:
		ruk_err("allocation failed", "journal", 625, "journal_replay_init");
	case Fault::Fatal:
		ruk_fatal("ruk_fatal() called");
	case Fault::Segv:
		ruk_log(0, "triggering SIGSEGV");
		g_sink = *g_null_ptr;
		break;
	case Fault::Fpe:
		ruk_log(0, "triggering div by 0");
		raise(SIGFPE);
		break;
	case Fault::Ill:
		ruk_log(0, "triggering illegal instruction");
		__builtin_trap();
	case Fault::Abort:
		abort();
		break;
	case Fault::Overflow:
		g_sink = overflow_recurse(0);
		break;
	}
	asm volatile("");
}

__attribute__((noinline)) void frame2(void)
{
	frame1();
	asm volatile("");
}

__attribute__((noinline)) void frame3(void)
{
	frame2();
	asm volatile("");
}

} // extern "C"

namespace {

constexpr char kContext[] = "coroutine test_co";
/* The crashing thread stands for one with no context to add. */
thread_local bool t_no_context;

size_t context_hook(char *buf, size_t len, const void *)
{
	if (t_no_context)
		return 0;
	size_t n = std::min(len, sizeof(kContext) - 1);
	memcpy(buf, kContext, n);
	return n;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

struct Outcome {
	int status = 0;
	std::string err, log, exitmsg;
};

void *thread_main(void *)
{
	pthread_setname_np(pthread_self(), "crasher");
	t_no_context = true;
	ruk_thread_altstack_init();
	frame3();
	return nullptr;
}

/* Child side: never returns. */
[[noreturn]] void child(Fault fault, bool in_thread, const std::string &dir, const char *exit_name)
{
	rlimit core = {0, 0};
	setrlimit(RLIMIT_CORE, &core);
	/* A bounded main stack, so an overflow comes quickly whatever the shell set. */
	rlimit st;
	getrlimit(RLIMIT_STACK, &st);
	if (st.rlim_cur == RLIM_INFINITY || st.rlim_cur > (8u << 20)) {
		st.rlim_cur = 8u << 20;
		setrlimit(RLIMIT_STACK, &st);
	}
	int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	dup2(err, STDERR_FILENO);
	dup2(out, STDOUT_FILENO);
	if (ruk_set_logfile((dir + "/log").c_str()) != 0)
		_exit(90);
	ruk_set_exitmsg_file((dir + exit_name).c_str());
	ruk_fatal_set_context_hook(context_hook);
	ruk_signal_set_fatal_handlers();
	g_fault = fault;
	if (in_thread) {
		pthread_attr_t attr;
		pthread_attr_init(&attr);
		pthread_attr_setstacksize(&attr, 1 << 20);
		pthread_t t;
		pthread_create(&t, &attr, thread_main, nullptr);
		pthread_join(t, nullptr);
	} else {
		frame3();
	}
	_exit(91);
}

/* exit_name: the exit-message file's name under the scenario's folder. */
Outcome run_scenario(Fault fault, bool in_thread, const char *exit_name = "/exit")
{
	char tmpl[] = "/tmp/ruk-fatal-XXXXXX";
	std::string dir = mkdtemp(tmpl);
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0)
		child(fault, in_thread, dir, exit_name);
	Outcome o;
	waitpid(pid, &o.status, 0);
	o.err = read_file(dir + "/stderr");
	o.log = read_file(dir + "/log");
	o.exitmsg = read_file(dir + "/exit");
	std::filesystem::remove_all(dir);
	return o;
}

size_t count(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
		n++;
	return n;
}

struct Case {
	const char *name;
	Fault fault;
	bool in_thread;
	int signal;
	const char *text; /* in the report line and the exit line */
};

const Case kCases[] = {
	{"ruk_bug", Fault::Bug, false, SIGABRT, "BUG at " __FILE__ ":88 in frame1()"},
	{"ruk_bug_at", Fault::BugAt, false, SIGABRT, "BUG at " __FILE__ ":77 in frame1()"},
	{"RUK_BUG_ON", Fault::BugOn, false, SIGABRT, "in frame1(): g_sink == 0"},
	{"ruk_err", Fault::Err, false, SIGABRT,
	 "allocation failed at journal:625 in journal_replay_init()"},
	{"ruk_fatal", Fault::Fatal, false, SIGABRT, "ruk_fatal() called (called from frame1)"},
	{"SIGSEGV", Fault::Segv, false, SIGSEGV,
	 "Fatal signal SIGSEGV (segmentation fault) at address 0x0, pc 0x"},
	{"SIGFPE", Fault::Fpe, false, SIGFPE, "Fatal signal SIGFPE (arithmetic exception) sent by pid"},
	{"SIGILL", Fault::Ill, false, SIGILL, "Fatal signal SIGILL (illegal instruction) at address 0x"},
	{"abort", Fault::Abort, false, SIGABRT, "Fatal signal SIGABRT (aborted) sent by pid"},
	{"stack_overflow", Fault::Overflow, false, SIGSEGV,
	 "Fatal signal SIGSEGV (segmentation fault) at address 0x"},
	{"stack_overflow_in_thread", Fault::Overflow, true, SIGSEGV,
	 "Fatal signal SIGSEGV (segmentation fault) at address 0x"},
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class FatalReport : public ::testing::TestWithParam<Case> {};

TEST_P(FatalReport, ShowsMessageFramesLogCopyAndExitLine)
{
	const Case &c = GetParam();
	Outcome o = run_scenario(c.fault, c.in_thread);

	ASSERT_TRUE(WIFSIGNALED(o.status)) << "status " << o.status << "\n" << o.err;
	EXPECT_EQ(WTERMSIG(o.status), c.signal) << strsignal(WTERMSIG(o.status));

	/* One report, even for stops, whose abort() must not be reported again. */
	ASSERT_EQ(count(o.err, "*** end of report\n"), 1u) << o.err;
	size_t begin = o.err.find("*** ");
	size_t end = o.err.find("*** end of report\n") + strlen("*** end of report\n");
	std::string report = o.err.substr(begin, end - begin);
	std::string head = report.substr(0, report.find('\n'));
	EXPECT_NE(head.find(c.text), std::string::npos) << head;
	if (c.in_thread) {
		/* No context: the line ends with the thread's name. */
		EXPECT_TRUE(head.ends_with(" \"crasher\"")) << head;
	} else {
		EXPECT_NE(head.find(std::string(", ") + kContext), std::string::npos) << head;
	}

	/* Innermost first: frame1 above frame2 above frame3. */
	size_t f1 = report.find("(frame1+"), f2 = report.find("(frame2+"),
	       f3 = report.find("(frame3+");
	ASSERT_NE(f1, std::string::npos) << report;
	ASSERT_NE(f2, std::string::npos) << report;
	ASSERT_NE(f3, std::string::npos) << report;
	EXPECT_LT(f1, f2);
	EXPECT_LT(f2, f3);

	EXPECT_NE(o.log.find(report), std::string::npos) << "log file:\n" << o.log;
	/* The exit line is the report line up to the thread. */
	ASSERT_FALSE(o.exitmsg.empty());
	EXPECT_EQ(o.exitmsg.back(), '\n');
	EXPECT_EQ(count(o.exitmsg, "\n"), 1u);
	std::string exit_line = o.exitmsg.substr(0, o.exitmsg.size() - 1);
	EXPECT_EQ(head.rfind("*** " + exit_line + ", thread ", 0), 0u) << head << "\n" << exit_line;

	if (c.fault == Fault::Overflow) {
		/* Hundreds of recursive frames shrink to one entry. */
		EXPECT_NE(report.find("(_Z16overflow_recursei+"), std::string::npos);
		EXPECT_NE(report.find(" more times\n"), std::string::npos);
		EXPECT_EQ(count(o.log, "triggering stack overflow"), 1u);
	}
}

/* An exit-message file that cannot be opened at the fault is named in the
 * report, not lost without a word. */
TEST(FatalReport, SaysWhenTheExitMessageFileCannotBeOpened)
{
	Outcome o = run_scenario(Fault::Fatal, false, "/missing/exit");
	ASSERT_TRUE(WIFSIGNALED(o.status)) << "status " << o.status << "\n" << o.err;
	EXPECT_NE(o.err.find("*** can't open exit message file /tmp/ruk-fatal-"), std::string::npos)
		<< o.err;
	EXPECT_NE(o.err.find("/missing/exit: errno 2\n"), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FatalReport, ::testing::ValuesIn(kCases),
			 [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

} // namespace
