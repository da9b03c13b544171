// ruk-progtest: runs one program for a CTest entry and judges the run.
//
//   ruk-progtest [options] -- <program> [args...]
//
// The program runs in its own process group with stdout and stderr captured
// through pipes; everything it writes is echoed to our own stdout/stderr so
// that ctest --output-on-failure shows it. With --workdir the two streams go
// to stdout.txt and stderr.txt there instead and only their last lines are
// echoed at the end; the directory is removed after a pass and kept after a
// failure. Exit status: 0 pass, 1 fail, 2 usage error, 77 skipped (no
// network namespace could be made, or --setup exited 77).
//
// --timeout-ok S lets a never-ending program run for S seconds, then stops
// it; the run passes if nothing else failed. With --expect-line as well, S is
// only the least time the program runs: when a line is still missing at S,
// the program goes on until the last one appears (then it is stopped and the
// run passes), a --fail-line appears, or the hard limit comes (--timeout, or
// else a little before the entry's CTest limit given by --ctest-timeout).
//
// A companion (--with) is a second program started after --setup, in the
// same namespace and directory, in a process group of its own. Its output
// (both streams, one pipe) is kept apart and shown, prefixed, when the run
// fails. The program starts once the companion is ready; the companion must
// live until the program has ended, then gets SIGTERM (SIGKILL later).
//
// --workdir DIR runs the program in a fresh, empty DIR. The runner creates DIR
// and leaves a marker file in it; it empties and re-creates only a directory
// that carries its marker (or an empty one), and refuses anything else.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
// GCC 12 warns inside <regex> (std::function in its NFA states) under
// -fsanitize=address,undefined; the warning is in the library header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ruk/write_all.h"

namespace {

constexpr int kPass = 0, kFail = 1, kUsage = 2, kSkip = 77;
// The file that marks a work directory as made by the runner.
constexpr char kWorkdirMarker[] = ".ruk-progtest-workdir";
constexpr double kKillGrace = 5.0; // seconds between SIGTERM and SIGKILL
constexpr size_t kTailLines = 200;  // lines of each saved stream echoed at the end
constexpr double kReadyLimit = 10.0; // seconds a companion has to get ready
constexpr int kReadyPollMs = 20;
constexpr double kExpectGrace = 10.0; // seconds a companion's expect-line may lag
// The hard limit taken from --ctest-timeout leaves this long (at most a quarter
// of the limit) for stopping the program and judging the run before CTest
// kills the runner.
constexpr double kCtestMargin = 2 * kKillGrace;

// std::regex matching recurses about once per character of the subject, so
// output lines are checked on a thread with a large (lazily committed) stack,
// and only on their first g_check_bytes bytes.
constexpr size_t kBigStack = size_t(64) << 20;
constexpr size_t kBigStackCheckBytes = size_t(64) << 10;
constexpr size_t kMainStackCheckBytes = size_t(16) << 10;
size_t g_check_bytes = kMainStackCheckBytes;

bool search(std::string_view line, const std::regex &re)
{
	line = line.substr(0, g_check_bytes);
	return std::regex_search(line.begin(), line.end(), re);
}

using Clock = std::chrono::steady_clock;

struct Pattern {
	std::string text;
	std::regex re;
};

struct TimedSignal {
	int sig;
	double at; // seconds after the start
};

struct Limit {
	int resource;
	rlim_t value;
};

struct Options {
	int expect_exit = 0;
	int expect_signal = 0;
	bool expect_nonzero = false;
	double timeout_ok = 0;
	double timeout = 0;
	double ctest_timeout = 0; // the entry's CTest limit, not scaled
	std::vector<Pattern> fail_lines;
	std::vector<Pattern> expect_lines;
	std::string golden;
	int golden_stream = 1; // 1 stdout, 2 stderr
	std::vector<Pattern> drops;
	std::string workdir;
	std::string setup;
	std::string check;
	std::vector<TimedSignal> signals;
	long max_cpu_ms = -1;
	std::vector<Limit> limits;
	std::vector<std::pair<std::string, std::string>> env; // set in the program only
	bool core = false;
	bool netns = false;
	std::vector<char *> argv; // program and its arguments, NULL-terminated
	// The companion: its argv (empty without --with), one readiness
	// condition, and the patterns that judge its output.
	std::vector<char *> with_argv;
	std::optional<Pattern> with_ready;
	int with_listen = -1; // TCP port
	std::string with_path;
	std::vector<Pattern> with_expect_lines;
	std::vector<Pattern> with_fail_lines;
};

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
	char buf[4096];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
	va_end(ap);
	n = std::clamp(n, 0, int(sizeof buf) - 2);
	buf[n++] = '\n';
	fflush(stdout);
	(void)!write(2, "ruk-progtest: ", 14);
	(void)!write(2, buf, n);
}

[[noreturn]] void usage(const char *why)
{
	say("%s", why);
	fputs("usage: ruk-progtest [--expect-exit N | --expect-signal NAME | --expect-nonzero]\n"
	      "         [--timeout-ok S] [--timeout S] [--ctest-timeout S] [--timeout-scale F]\n"
	      "         [--fail-line RE]... [--table]\n"
	      "         [--expect-line RE]... [--golden FILE [--stream stdout|stderr] [--drop RE]...]\n"
	      "         [--workdir DIR] [--setup CMD] [--check CMD] [--signal NAME@S]...\n"
	      "         [--max-cpu-ms N] [--rlimit stack|fsize|nofile|as=N[K|M|G]|unlimited]...\n"
	      "         [--env NAME=VALUE]...\n"
	      "         [--core | --no-core] [--netns]\n"
	      "         [--with PROGRAM [--with-arg ARG]... (--with-ready RE | --with-listen PORT |\n"
	      "          --with-path FILE) [--with-expect-line RE]... [--with-fail-line RE]...]\n"
	      "         -- PROGRAM [ARGS...]\n"
	      "  --timeout-ok S  stop the program at S s and pass; with --expect-line, S is\n"
	      "                  the least time it runs: a missing line is waited for up to\n"
	      "                  the hard limit, and the program is stopped once all came\n"
	      "  --timeout S     the hard limit: still running then fails\n"
	      "  --ctest-timeout S  the entry's CTest limit; without --timeout, the wait for\n"
	      "                  lines after --timeout-ok ends a little before it\n"
	      "  --workdir DIR   run in a fresh DIR; output saved in DIR/stdout.txt and\n"
	      "                  DIR/stderr.txt, the last 200 lines of each echoed; DIR is\n"
	      "                  removed after a pass and kept after a failure\n"
	      "  --setup CMD     /bin/sh -c CMD before the program; 77 skips, other non-zero fails\n"
	      "  --check CMD     /bin/sh -c CMD after a passing run; non-zero fails\n"
	      "  --signal NAME@S send the signal S seconds after the start; it is blocked\n"
	      "                  in the program until the program takes it\n"
	      "  --max-cpu-ms N  fail above N ms of user plus system CPU time\n"
	      "  --timeout-scale F  multiply --timeout-ok, --timeout and --max-cpu-ms (slow builds;\n"
	      "                  --ctest-timeout is given already scaled)\n"
	      "  --rlimit R=N    resource limit set in the program before exec\n"
	      "                  (under fsize, SIGXFSZ is ignored: writes past it fail)\n"
	      "  --env N=V       environment variable set in the program only (not in the\n"
	      "                  runner, the setup, the check or the companion)\n"
	      "  --with PROGRAM  start a companion after --setup, in the same namespace and\n"
	      "                  directory; --with-arg adds one argument to it\n"
	      "  --with-ready RE, --with-listen PORT, --with-path FILE\n"
	      "                  the program starts when the companion printed a line\n"
	      "                  matching RE, listens on TCP PORT, or FILE exists; polled\n"
	      "                  every 20 ms for up to 10 s\n"
	      "  --with-expect-line RE, --with-fail-line RE\n"
	      "                  judge the companion's output after the program ended (an\n"
	      "                  expected line may still come for 10 s); the companion then\n"
	      "                  gets SIGTERM, and SIGKILL 5 s later; it must not exit\n"
	      "                  before the program has ended\n",
	      stderr);
	exit(kUsage);
}

// "SIGABRT", "ABRT" or a number.
int parse_signal(std::string_view name)
{
	if (name.starts_with("SIG"))
		name.remove_prefix(3);
	for (int s = 1; s < NSIG; s++) {
		const char *abbrev = sigabbrev_np(s);
		if (abbrev && name == abbrev)
			return s;
	}
	char *end;
	std::string str(name);
	long v = strtol(str.c_str(), &end, 10);
	return (*end == 0 && v > 0 && v < NSIG) ? int(v) : 0;
}

std::string signal_name(int s)
{
	const char *abbrev = sigabbrev_np(s);
	return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(s);
}

double parse_seconds(const char *opt, const char *v)
{
	char *end;
	double d = strtod(v, &end);
	if (*end || !(d > 0))
		usage((std::string(opt) + " needs a positive number of seconds").c_str());
	return d;
}

// "USR2@0.4"
TimedSignal parse_timed_signal(const char *v)
{
	std::string_view a = v;
	size_t at = a.find('@');
	if (at == a.npos)
		usage("--signal needs NAME@SECONDS");
	int sig = parse_signal(a.substr(0, at));
	if (!sig)
		usage("--signal: unknown signal");
	std::string secs(a.substr(at + 1));
	char *end;
	double d = strtod(secs.c_str(), &end);
	if (secs.empty() || *end || !(d >= 0))
		usage("--signal needs a time of 0 or more seconds");
	return {sig, d};
}

// "nofile=16", "as=512M", "stack=unlimited"
Limit parse_limit(const char *v)
{
	static constexpr std::pair<std::string_view, int> names[] = {
		{"stack", RLIMIT_STACK}, {"fsize", RLIMIT_FSIZE}, {"nofile", RLIMIT_NOFILE}, {"as", RLIMIT_AS}};
	std::string_view a = v;
	size_t eq = a.find('=');
	std::string_view key = a.substr(0, eq);
	const auto *name = std::find_if(std::begin(names), std::end(names),
					[&](const auto &n) { return n.first == key; });
	if (eq == a.npos || name == std::end(names))
		usage("--rlimit needs stack, fsize, nofile or as, then =VALUE");
	std::string value(a.substr(eq + 1));
	if (value == "unlimited")
		return {name->second, RLIM_INFINITY};
	char *end;
	errno = 0;
	unsigned long long n = strtoull(value.c_str(), &end, 10);
	int shift = 0;
	if (*end && !end[1])
		shift = *end == 'K' ? 10 : *end == 'M' ? 20 : *end == 'G' ? 30 : -1;
	else if (*end)
		shift = -1;
	if (value.empty() || !isdigit((unsigned char)value[0]) || errno || shift < 0 || n > (~0ull >> shift))
		usage("--rlimit: the value is a number with an optional K, M or G, or unlimited");
	return {name->second, rlim_t(n << shift)};
}

Pattern make_pattern(const char *opt, const char *v)
{
	try {
		return {v, std::regex(v, std::regex::ECMAScript)};
	} catch (const std::regex_error &e) {
		usage((std::string(opt) + ": bad regex '" + v + "': " + e.what()).c_str());
	}
}

Options parse(int argc, char **argv)
{
	Options o;
	std::vector<char *> with_args;
	int readiness = 0;
	double timeout_scale = 1; // multiplies the hard limit and the CPU limit (slow builds)
	int i = 1;
	auto value = [&](const char *opt) -> const char * {
		if (i + 1 >= argc)
			usage((std::string(opt) + " needs a value").c_str());
		return argv[++i];
	};
	for (; i < argc; i++) {
		std::string_view a = argv[i];
		if (a == "--") {
			i++;
			break;
		} else if (a == "--expect-exit") {
			char *end;
			const char *v = value("--expect-exit");
			long n = strtol(v, &end, 10);
			if (end == v || *end || n < 0 || n > 255)
				usage("--expect-exit needs a status 0..255");
			o.expect_exit = int(n);
		} else if (a == "--expect-signal") {
			o.expect_signal = parse_signal(value("--expect-signal"));
			if (!o.expect_signal)
				usage("--expect-signal: unknown signal");
		} else if (a == "--expect-nonzero") {
			o.expect_nonzero = true;
		} else if (a == "--timeout-ok") {
			o.timeout_ok = parse_seconds("--timeout-ok", value("--timeout-ok"));
		} else if (a == "--timeout") {
			o.timeout = parse_seconds("--timeout", value("--timeout"));
		} else if (a == "--ctest-timeout") {
			o.ctest_timeout = parse_seconds("--ctest-timeout", value("--ctest-timeout"));
		} else if (a == "--timeout-scale") {
			timeout_scale = parse_seconds("--timeout-scale", value("--timeout-scale"));
		} else if (a == "--fail-line") {
			o.fail_lines.push_back(make_pattern("--fail-line", value("--fail-line")));
		} else if (a == "--table") {
			o.fail_lines.push_back(make_pattern("--table", "\\*\\*\\*FAIL\\*\\*\\*"));
		} else if (a == "--expect-line") {
			o.expect_lines.push_back(make_pattern("--expect-line", value("--expect-line")));
		} else if (a == "--golden") {
			o.golden = value("--golden");
			struct stat st;
			if (stat(o.golden.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
				usage(("--golden " + o.golden + ": not a regular file").c_str());
		} else if (a == "--stream") {
			std::string_view s = value("--stream");
			if (s != "stdout" && s != "stderr")
				usage("--stream is stdout or stderr");
			o.golden_stream = s == "stdout" ? 1 : 2;
		} else if (a == "--drop") {
			o.drops.push_back(make_pattern("--drop", value("--drop")));
		} else if (a == "--workdir") {
			o.workdir = value("--workdir");
		} else if (a == "--setup") {
			o.setup = value("--setup");
		} else if (a == "--check") {
			o.check = value("--check");
		} else if (a == "--signal") {
			o.signals.push_back(parse_timed_signal(value("--signal")));
		} else if (a == "--max-cpu-ms") {
			char *end;
			const char *v = value("--max-cpu-ms");
			long n = strtol(v, &end, 10);
			if (*end || end == v || n < 0)
				usage("--max-cpu-ms needs a number of milliseconds");
			o.max_cpu_ms = n;
		} else if (a == "--rlimit") {
			o.limits.push_back(parse_limit(value("--rlimit")));
		} else if (a == "--env") {
			std::string_view v = value("--env");
			size_t eq = v.find('=');
			if (eq == 0 || eq == v.npos)
				usage("--env needs NAME=VALUE");
			o.env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
		} else if (a == "--core") {
			o.core = true;
		} else if (a == "--no-core") {
			o.core = false;
		} else if (a == "--netns") {
			o.netns = true;
		} else if (a == "--with") {
			if (!o.with_argv.empty())
				usage("only one --with");
			o.with_argv.push_back(const_cast<char *>(value("--with")));
		} else if (a == "--with-arg") {
			with_args.push_back(const_cast<char *>(value("--with-arg")));
		} else if (a == "--with-ready") {
			o.with_ready = make_pattern("--with-ready", value("--with-ready"));
			readiness++;
		} else if (a == "--with-listen") {
			char *end;
			const char *v = value("--with-listen");
			long n = strtol(v, &end, 10);
			if (*end || end == v || n < 1 || n > 65535)
				usage("--with-listen needs a TCP port 1..65535");
			o.with_listen = int(n);
			readiness++;
		} else if (a == "--with-path") {
			o.with_path = value("--with-path");
			readiness++;
		} else if (a == "--with-expect-line") {
			o.with_expect_lines.push_back(make_pattern("--with-expect-line", value("--with-expect-line")));
		} else if (a == "--with-fail-line") {
			o.with_fail_lines.push_back(make_pattern("--with-fail-line", value("--with-fail-line")));
		} else {
			usage(("unknown option " + std::string(a)).c_str());
		}
	}
	if (i >= argc)
		usage("no program given after --");
	o.timeout *= timeout_scale;
	o.timeout_ok *= timeout_scale;
	if (o.max_cpu_ms > 0)
		o.max_cpu_ms = long(double(o.max_cpu_ms) * timeout_scale);
	if (o.timeout_ok > 0 && !o.expect_lines.empty() && o.timeout <= 0 && o.ctest_timeout <= 0)
		usage("--timeout-ok with --expect-line needs a hard limit: --timeout or --ctest-timeout");
	int modes = (o.expect_signal != 0) + o.expect_nonzero + (o.expect_exit != 0);
	if (modes > 1)
		usage("--expect-exit, --expect-signal and --expect-nonzero exclude each other");
	if ((!o.drops.empty()) && o.golden.empty())
		usage("--drop needs --golden");
	bool with_options = !with_args.empty() || readiness || !o.with_expect_lines.empty() ||
			    !o.with_fail_lines.empty();
	if (o.with_argv.empty() && with_options)
		usage("the --with-... options need --with");
	if (!o.with_argv.empty() && readiness != 1)
		usage("--with needs one of --with-ready, --with-listen and --with-path");
	if (!o.with_argv.empty()) {
		o.with_argv.insert(o.with_argv.end(), with_args.begin(), with_args.end());
		o.with_argv.push_back(nullptr);
	}
	o.argv.assign(argv + i, argv + argc);
	o.argv.push_back(nullptr);
	return o;
}

// ---- network namespace ----

bool write_file(const char *path, const std::string &s)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool ok = write(fd, s.data(), s.size()) == ssize_t(s.size());
	close(fd);
	return ok;
}

// A user namespace that maps our own uid and gid onto themselves, so the
// program keeps its identity, plus a network namespace owned by it.
bool unshare_as_user(std::string &why)
{
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
		why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + strerror(errno);
		return false;
	}
	if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
	    !write_file("/proc/self/setgroups", "deny") ||
	    !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
		why = std::string("writing the uid/gid maps: ") + strerror(errno);
		return false;
	}
	return true;
}

// The program runs under a non-zero uid of our user namespace, so exec would
// drop every capability: it could use lo but not make links, set addresses
// or make a further namespace. Keeping CAP_NET_ADMIN and CAP_SYS_ADMIN as
// ambient capabilities carries them across exec. They are capabilities over
// the namespaces made here and grant nothing on the machine. Capabilities
// belong to each thread, so this runs before the runner starts any thread.
bool keep_ns_caps(std::string &why)
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &hdr, data) != 0) {
		why = std::string("capget: ") + strerror(errno);
		return false;
	}
	const int caps[] = {CAP_NET_ADMIN, CAP_SYS_ADMIN};
	for (int c : caps)
		data[CAP_TO_INDEX(c)].inheritable |= CAP_TO_MASK(c);
	if (syscall(SYS_capset, &hdr, data) != 0) {
		why = std::string("capset: ") + strerror(errno);
		return false;
	}
	for (int c : caps)
		if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0) != 0) {
			why = std::string("raising ambient capabilities: ") + strerror(errno);
			return false;
		}
	return true;
}

bool loopback_up(std::string &why)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		why = std::string("socket: ") + strerror(errno);
		return false;
	}
	ifreq ifr{};
	strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
	bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
	if (ok) {
		ifr.ifr_flags |= IFF_UP;
		ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
	}
	if (!ok)
		why = std::string("bringing lo up: ") + strerror(errno);
	close(fd);
	return ok;
}

// Moves this process (and so the program) into a fresh network namespace,
// or exits 77: a net test never runs on the machine's own interfaces.
void enter_netns()
{
	std::string why;
	bool made = false;
	if (geteuid() == 0) {
		made = unshare(CLONE_NEWNET) == 0;
		if (!made)
			why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
	}
	// A root without CAP_SYS_ADMIN (a container) may still make a user namespace.
	if (!made) {
		std::string user_why;
		made = unshare_as_user(user_why);
		why += (why.empty() ? "" : "; ") + user_why;
		// Without them a program can still use lo; one that needs more skips.
		std::string cap_why;
		if (made && !keep_ns_caps(cap_why))
			say("note: the program runs without namespace capabilities: %s", cap_why.c_str());
	}
	if (!made || !loopback_up(why)) {
		say("SKIP: no network namespace: %s", why.c_str());
		exit(kSkip);
	}
	// Programs run by an ordinary user keep only the two capabilities above
	// across exec, yet some play servers on ports below 1024 (HTTPS on 443).
	// Lower the bound while we still hold CAP_NET_ADMIN over the namespace;
	// the setting is the namespace's own, so the machine's stays untouched.
	if (!write_file("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0\n"))
		say("note: cannot open ports below 1024 to every user: %s", strerror(errno));
}

// ---- output capture ----

// Splits one stream into lines and checks each line as it completes.
struct Stream {
	int fd = -1;	 // read end of the pipe, -1 at EOF
	int echo_fd = 1; // our stdout or stderr
	std::string partial;
	bool keep = false; // store lines for the golden comparison
	std::vector<std::string> lines;
	// With a working directory the output goes to this file instead of
	// echo_fd, and only the last lines are kept, to be echoed at the end.
	int save_fd = -1;
	std::string save_path;
	// A captured stream (the companion's) is neither echoed nor saved: only
	// its last lines are kept, to be shown when the run fails.
	bool captured = false;
	std::deque<std::string> tail;
	size_t nr_lines = 0;
};

// Judges the lines of one process's output.
struct Checks {
	const std::vector<Pattern> &expect_lines;
	const std::vector<Pattern> &fail_lines;
	const char *fail_what; // how a --fail-line match is reported
	const Pattern *ready = nullptr;
	bool ready_seen = false;
	std::vector<bool> expect_seen;
	std::string fail_reason; // first fail-line match
	bool long_line_noted = false;

	Checks(const std::vector<Pattern> &expect, const std::vector<Pattern> &fail, const char *what)
		: expect_lines(expect), fail_lines(fail), fail_what(what), expect_seen(expect.size())
	{
	}

	bool all_expected() const
	{
		return std::find(expect_seen.begin(), expect_seen.end(), false) == expect_seen.end();
	}

	// Also counts a match in what the streams hold of their unfinished last
	// lines: stopping the program ends those lines, and each is judged then.
	bool all_expected(std::initializer_list<const Stream *> streams) const
	{
		for (size_t i = 0; i < expect_lines.size(); i++)
			if (!expect_seen[i] && std::none_of(streams.begin(), streams.end(), [&](const Stream *s) {
				    return !s->partial.empty() && search(s->partial, expect_lines[i].re);
			    }))
				return false;
		return true;
	}

	void line(const std::string &l)
	{
		if (l.size() > g_check_bytes && !long_line_noted) {
			say("note: lines longer than %zu bytes are checked on their first %zu bytes only",
			    g_check_bytes, g_check_bytes);
			long_line_noted = true;
		}
		if (ready && !ready_seen)
			ready_seen = search(l, ready->re);
		for (size_t i = 0; i < expect_lines.size(); i++)
			if (!expect_seen[i] && search(l, expect_lines[i].re))
				expect_seen[i] = true;
		if (!fail_reason.empty())
			return;
		for (const auto &p : fail_lines)
			if (search(l, p.re)) {
				fail_reason = std::string(fail_what) + " '" + p.text + "': " + l.substr(0, 300);
				return;
			}
	}
};

void take_line(Stream &s, Checks &c, std::string line)
{
	c.line(line);
	s.nr_lines++;
	if (s.save_fd >= 0 || s.captured) {
		if (s.tail.size() == kTailLines)
			s.tail.pop_front();
		s.tail.push_back(s.keep ? line : std::move(line));
	}
	if (s.keep)
		s.lines.push_back(std::move(line));
}

// Echoes the saved stream's last lines, with a note where the rest is.
void echo_tail(Stream &s)
{
	if (s.save_fd < 0)
		return;
	close(s.save_fd);
	s.save_fd = -1;
	if (s.nr_lines > s.tail.size())
		say("last %zu of %zu lines of %s:", s.tail.size(), s.nr_lines, s.save_path.c_str());
	for (const std::string &l : s.tail) {
		ruk_write_all(s.echo_fd, l.data(), l.size());
		ruk_write_all(s.echo_fd, "\n", 1);
	}
	s.tail.clear();
}

// Reads what is there; returns false at EOF.
bool drain(Stream &s, Checks &c)
{
	char buf[65536];
	ssize_t n = read(s.fd, buf, sizeof buf);
	if (n < 0 && (errno == EINTR || errno == EAGAIN))
		return true;
	if (n <= 0) {
		if (!s.partial.empty())
			take_line(s, c, std::exchange(s.partial, {}));
		close(s.fd);
		s.fd = -1;
		return false;
	}
	if (!s.captured)
		ruk_write_all(s.save_fd >= 0 ? s.save_fd : s.echo_fd, buf, size_t(n));
	std::string_view data(buf, size_t(n));
	for (size_t nl; (nl = data.find('\n')) != data.npos; data.remove_prefix(nl + 1)) {
		s.partial.append(data.substr(0, nl));
		take_line(s, c, std::exchange(s.partial, {}));
	}
	s.partial.append(data);
	return true;
}

// ---- processes ----

std::string describe(int status)
{
	if (WIFEXITED(status))
		return "exited with status " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return std::string("killed by ") + signal_name(WTERMSIG(status)) +
		       (WCOREDUMP(status) ? " (core dumped)" : "");
	return "ended with wait status " + std::to_string(status);
}

std::string seconds(double s)
{
	char buf[32];
	snprintf(buf, sizeof buf, "%g", s);
	return buf;
}

std::optional<std::vector<std::string>> read_lines(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return std::nullopt;
	std::vector<std::string> lines;
	char *buf = nullptr;
	size_t cap = 0;
	ssize_t n;
	while ((n = getline(&buf, &cap, f)) >= 0) {
		if (n > 0 && buf[n - 1] == '\n')
			n--;
		lines.emplace_back(buf, size_t(n));
	}
	free(buf);
	fclose(f);
	return lines;
}

// Process groups of the program and the companion, for our own signal handlers.
volatile sig_atomic_t g_group = 0, g_with_group = 0;

void on_fatal_signal(int sig)
{
	for (pid_t group : {pid_t(g_group), pid_t(g_with_group)})
		if (group > 0)
			kill(-group, SIGKILL);
	signal(sig, SIG_DFL);
	raise(sig);
}

// The resource limits and --env apply to the program only, never to the
// companion (nor to the runner, whose own environment stays as it was).
[[noreturn]] void child(const Options &o, char *const *argv, bool limits, int out_w, int err_w)
{
	setpgid(0, 0);
	if (!o.core) {
		rlimit rl{0, 0};
		setrlimit(RLIMIT_CORE, &rl);
	}
	for (const Limit &l : limits ? o.limits : std::vector<Limit>{}) {
		rlimit rl;
		getrlimit(l.resource, &rl);
		rl.rlim_cur = l.value;
		if (rl.rlim_max != RLIM_INFINITY && (l.value == RLIM_INFINITY || l.value > rl.rlim_max))
			rl.rlim_max = l.value;
		if (setrlimit(l.resource, &rl) != 0) {
			dprintf(err_w, "ruk-progtest: --rlimit: setrlimit: %s\n", strerror(errno));
			_exit(127);
		}
	}
	// Under a file-size limit, writes and preallocations past it must fail
	// with EFBIG rather than kill the program: an ignored SIGXFSZ stays
	// ignored across exec.
	if (limits && std::any_of(o.limits.begin(), o.limits.end(),
				  [](const Limit &l) { return l.resource == RLIMIT_FSIZE; }))
		signal(SIGXFSZ, SIG_IGN);
	for (const auto &[name, value] : limits ? o.env : decltype(o.env){})
		setenv(name.c_str(), value.c_str(), 1);
	for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
		signal(s, SIG_DFL);
	int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (devnull >= 0)
		dup2(devnull, 0);
	dup2(out_w, 1);
	dup2(err_w, 2);
	execvp(argv[0], argv);
	dprintf(2, "ruk-progtest: cannot run %s: %s\n", argv[0], strerror(errno));
	_exit(127);
}

// Forks `argv` into a process group of its own, its output on the pipe ends.
pid_t spawn(const Options &o, char *const *argv, bool limits, int out_w, int err_w)
{
	// A timed signal stays blocked in the program until the program takes it
	// (it routes or waits for it), so one sent before the program is ready is
	// not lost and does not kill it. It is blocked before the fork, so even
	// one sent while the child is still being set up waits. The companion
	// keeps the runner's mask.
	sigset_t timed, old;
	sigemptyset(&timed);
	for (const TimedSignal &t : limits ? o.signals : std::vector<TimedSignal>{})
		sigaddset(&timed, t.sig);
	sigprocmask(SIG_BLOCK, &timed, &old);
	pid_t pid = fork();
	if (pid != 0)
		sigprocmask(SIG_SETMASK, &old, nullptr);
	if (pid < 0) {
		say("FAIL: fork: %s", strerror(errno));
		exit(kFail);
	}
	if (pid == 0)
		child(o, argv, limits, out_w, err_w);
	setpgid(pid, pid); // also here, so a kill never races the child's own call
	return pid;
}

void make_pipe(int p[2])
{
	if (pipe2(p, O_CLOEXEC)) {
		say("FAIL: pipe: %s", strerror(errno));
		exit(kFail);
	}
}

int pidfd_of(pid_t pid)
{
	return int(syscall(SYS_pidfd_open, pid, 0));
}

int ms_until(Clock::time_point t, Clock::time_point now)
{
	return std::max(0, int(std::chrono::ceil<std::chrono::milliseconds>(t - now).count()));
}

Clock::time_point after(Clock::time_point t, double seconds)
{
	return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct Source {
	Stream *s;
	Checks *c;
};

// Waits up to `ms` for output or for a pidfd to signal an exit, then reads
// what the streams hold. A null stream and a pidfd of -1 are left out.
void pump(std::initializer_list<Source> sources, std::initializer_list<int> pidfds, int ms)
{
	pollfd fds[8];
	int nfds = 0;
	for (const Source &src : sources)
		if (src.s && src.s->fd >= 0)
			fds[nfds++] = {src.s->fd, POLLIN, 0};
	for (int fd : pidfds)
		if (fd >= 0)
			fds[nfds++] = {fd, POLLIN, 0};
	if (poll(fds, nfds, ms) < 0 && errno != EINTR) {
		say("FAIL: poll: %s", strerror(errno));
		exit(kFail);
	}
	for (const Source &src : sources)
		for (int k = 0; k < nfds && src.s && src.s->fd >= 0; k++)
			if (fds[k].fd == src.s->fd && fds[k].revents)
				drain(*src.s, *src.c);
}

// ---- companion ----

struct Companion {
	pid_t pid = -1;
	int pidfd = -1;
	Stream out; // its stdout and stderr, one pipe
	Checks checks;
	bool exited = false;
	int status = 0;
	bool died_early = false; // exited while the program still ran

	explicit Companion(const Options &o)
		: checks(o.with_expect_lines, o.with_fail_lines, "companion output line matched --with-fail-line")
	{
		out.captured = true;
		if (o.with_ready)
			checks.ready = &*o.with_ready;
	}

	// The pidfd to poll while it may still exit.
	int live_pidfd() const { return exited ? -1 : pidfd; }

	bool reap()
	{
		if (!exited && waitpid(pid, &status, WNOHANG) == pid)
			exited = true;
		return exited;
	}
};

// True when a TCP socket of this namespace listens on `port`, read from
// /proc/net/tcp and tcp6, so that the companion never sees a probe.
bool port_listening(int port)
{
	constexpr std::string_view kListen = "0A";
	for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
		auto lines = read_lines(path);
		if (!lines)
			continue;
		// "  0: 0100007F:5C5E 00000000:0000 0A ...": local address, remote, state.
		for (size_t i = 1; i < lines->size(); i++) {
			char local[64], remote[64], state[8];
			if (sscanf((*lines)[i].c_str(), "%*s %63s %63s %7s", local, remote, state) != 3)
				continue;
			const char *colon = strrchr(local, ':');
			if (colon && strtol(colon + 1, nullptr, 16) == port && kListen == state)
				return true;
		}
	}
	return false;
}

bool companion_ready(const Options &o, const Companion &w)
{
	struct stat st;
	if (o.with_ready)
		return w.checks.ready_seen;
	if (o.with_listen > 0)
		return port_listening(o.with_listen);
	return stat(o.with_path.c_str(), &st) == 0;
}

std::string readiness_text(const Options &o)
{
	if (o.with_ready)
		return "--with-ready '" + o.with_ready->text + "'";
	if (o.with_listen > 0)
		return "--with-listen " + std::to_string(o.with_listen);
	return "--with-path " + o.with_path;
}

// Starts the companion and waits until it is ready; the reason when it is
// not. Checked before each 20 ms wait, so a ready companion costs no sleep.
std::string start_companion(const Options &o, Companion &w)
{
	int p[2];
	make_pipe(p);
	w.pid = spawn(o, o.with_argv.data(), false, p[1], p[1]);
	g_with_group = w.pid;
	close(p[1]);
	w.out.fd = p[0];
	w.pidfd = pidfd_of(w.pid);
	auto deadline = after(Clock::now(), kReadyLimit);
	for (;;) {
		if (companion_ready(o, w))
			return {};
		if (w.exited && w.out.fd < 0)
			return std::string("companion ") + o.with_argv[0] + " " + describe(w.status) +
			       " before it was ready (" + readiness_text(o) + ")";
		auto now = Clock::now();
		if (now >= deadline)
			return std::string("companion ") + o.with_argv[0] + " not ready within " +
			       seconds(kReadyLimit) + " s (" + readiness_text(o) + ")";
		pump({{&w.out, &w.checks}}, {w.live_pidfd()}, std::min(kReadyPollMs, ms_until(deadline, now)));
		w.reap();
	}
}

// Lets expected lines arrive (when `wait_lines`), then ends the companion:
// SIGTERM, SIGKILL after the grace, and the rest of its output read.
void stop_companion(Companion &w, bool wait_lines)
{
	auto now = Clock::now();
	for (auto until = after(now, kExpectGrace); wait_lines && !w.checks.all_expected() &&
						      w.out.fd >= 0 && now < until;
	     now = Clock::now()) {
		pump({{&w.out, &w.checks}}, {w.live_pidfd()}, std::min(200, ms_until(until, now)));
		w.reap();
	}
	if (!w.reap())
		kill(-w.pid, SIGTERM);
	bool killed = false;
	for (auto kill_at = after(now, kKillGrace); !w.reap(); now = Clock::now()) {
		if (!killed && now >= kill_at) {
			kill(-w.pid, SIGKILL);
			killed = true;
		}
		pump({{&w.out, &w.checks}}, {w.live_pidfd()}, killed ? 200 : std::min(200, ms_until(kill_at, now)));
	}
	kill(-w.pid, SIGKILL); // whatever it left in its group
	g_with_group = 0;
	while (w.out.fd >= 0)
		drain(w.out, w.checks);
	if (w.pidfd >= 0)
		close(w.pidfd);
	w.pidfd = -1;
}

// Shows the companion's kept lines, prefixed, on our stderr.
void show_companion(const Companion &w)
{
	fflush(stdout);
	if (w.out.nr_lines > w.out.tail.size())
		say("last %zu of %zu lines of the companion's output:", w.out.tail.size(), w.out.nr_lines);
	else
		say("companion output (%zu lines):", w.out.nr_lines);
	for (const std::string &l : w.out.tail) {
		ruk_write_all(2, "with| ", 6);
		ruk_write_all(2, l.data(), l.size());
		ruk_write_all(2, "\n", 1);
	}
}

// ---- running ----

struct Outcome {
	int status = 0;
	bool timed_out_ok = false; // stopped after --timeout-ok, its status not judged
	bool waited = false;       // ran past --timeout-ok for a missing expected line
	bool timed_out = false;    // hit the hard limit
	double stopped_at = 0;     // seconds after the start, when stopped by the runner
	double seconds = 0;
	double cpu_ms = 0; // user plus system time of the program itself
};

// The hard limit, in seconds after the start, of the wait for expected
// lines after --timeout-ok.
double line_wait_limit(const Options &o)
{
	if (o.timeout > 0)
		return o.timeout;
	return o.ctest_timeout - std::min(kCtestMargin, o.ctest_timeout / 4);
}

// Runs the program to its end. A companion that exits meanwhile is noted and
// the program is stopped: the run has failed.
Outcome run(const Options &o, Stream &out, Stream &err, Checks &checks, Companion *w)
{
	int po[2], pe[2];
	make_pipe(po);
	make_pipe(pe);
	auto start = Clock::now();
	pid_t pid = spawn(o, o.argv.data(), true, po[1], pe[1]);
	g_group = pid;
	close(po[1]);
	close(pe[1]);
	out.fd = po[0];
	err.fd = pe[0];
	int pidfd = pidfd_of(pid);

	std::optional<Clock::time_point> ok_at, hard_at, kill_at;
	if (o.timeout_ok > 0)
		ok_at = after(start, o.timeout_ok);
	if (o.timeout > 0)
		hard_at = after(start, o.timeout);
	std::vector<std::pair<Clock::time_point, int>> signals_due;
	for (const TimedSignal &t : o.signals)
		signals_due.emplace_back(after(start, t.at), t.sig);
	Outcome r;
	bool stopping = false;
	// SIGTERM to the group, SIGKILL after the grace; false when already stopping.
	auto stop = [&](Clock::time_point now) {
		if (stopping)
			return false;
		stopping = true;
		r.stopped_at = std::chrono::duration<double>(now - start).count();
		kill(-pid, SIGTERM);
		ok_at.reset();
		hard_at.reset();
		kill_at = after(now, kKillGrace);
		return true;
	};
	bool exited = false;
	while (!exited) {
		auto now = Clock::now();
		// A hard limit before the window ends the run first.
		if (ok_at && now >= *ok_at && !(hard_at && *hard_at < *ok_at)) {
			ok_at.reset();
			if (checks.all_expected({&out, &err})) {
				r.timed_out_ok |= stop(now);
			} else {
				r.waited = true;
				hard_at = after(start, line_wait_limit(o));
			}
		}
		if (r.waited && (checks.all_expected({&out, &err}) || !checks.fail_reason.empty()))
			r.timed_out_ok |= stop(now);
		if (hard_at && now >= *hard_at)
			r.timed_out |= stop(now);
		if (kill_at && now >= *kill_at) {
			kill(-pid, SIGKILL);
			kill_at.reset();
		}
		for (auto it = signals_due.begin(); it != signals_due.end();) {
			if (it->first > now) {
				++it;
				continue;
			}
			kill(pid, it->second);
			it = signals_due.erase(it);
		}
		int wait_ms = 200; // also the poll interval when pidfd_open is missing
		for (auto &t : {ok_at, hard_at, kill_at})
			if (t)
				wait_ms = std::min(wait_ms, ms_until(*t, now));
		for (const auto &d : signals_due)
			wait_ms = std::min(wait_ms, ms_until(d.first, now));
		pump({{&out, &checks}, {&err, &checks}, {w ? &w->out : nullptr, w ? &w->checks : nullptr}},
		     {pidfd, w ? w->live_pidfd() : -1}, wait_ms);
		rusage ru{};
		exited = wait4(pid, &r.status, WNOHANG, &ru) == pid;
		if (exited)
			r.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
				   (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
		else if (w && !w->died_early && w->reap()) {
			w->died_early = true;
			stop(now);
		}
	}
	r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
	// Whatever the program left behind in its group dies with it; then the
	// pipes reach EOF once the rest is read.
	kill(-pid, SIGKILL);
	g_group = 0;
	for (Stream *s : {&out, &err})
		while (s->fd >= 0)
			drain(*s, checks);
	if (pidfd >= 0)
		close(pidfd);
	return r;
}

// ---- judging ----

// Returns an empty string when the status is what the options expect.
std::string judge_status(const Options &o, const Outcome &r)
{
	if (r.timed_out) {
		std::string why = "still running at the hard limit of " + seconds(line_wait_limit(o)) + " s (";
		why += o.timeout > 0 ? "--timeout)"
				     : "a little before the CTest limit of " + seconds(o.ctest_timeout) + " s)";
		if (r.waited)
			why += ", waiting since --timeout-ok " + seconds(o.timeout_ok) + " s for an expected line";
		return why;
	}
	if (r.timed_out_ok)
		return {};
	int st = r.status;
	if (o.expect_signal) {
		if (WIFSIGNALED(st) && WTERMSIG(st) == o.expect_signal)
			return {};
		return describe(st) + ", expected to be killed by " + signal_name(o.expect_signal);
	}
	if (o.expect_nonzero) {
		if (WIFEXITED(st) && WEXITSTATUS(st) != 0)
			return {};
		return describe(st) + ", expected a non-zero exit status";
	}
	if (WIFEXITED(st) && WEXITSTATUS(st) == o.expect_exit)
		return {};
	return describe(st) + ", expected exit status " + std::to_string(o.expect_exit);
}

std::vector<std::string> without_dropped(std::vector<std::string> lines, const std::vector<Pattern> &drops)
{
	std::erase_if(lines, [&](const std::string &l) {
		return std::any_of(drops.begin(), drops.end(),
		                   [&](const Pattern &p) { return search(l, p.re); });
	});
	return lines;
}

// Prints the difference as "-golden" / "+actual" lines with their line numbers,
// aligned on a longest common subsequence (outputs here are small).
void print_diff(const std::vector<std::string> &want, const std::vector<std::string> &got)
{
	size_t n = want.size(), m = got.size();
	constexpr size_t kMaxCells = size_t(1) << 24;
	constexpr int kMaxShown = 60;
	int shown = 0;
	auto show = [&](char tag, size_t line, const std::string &text) {
		if (shown++ < kMaxShown)
			fprintf(stderr, "%c%5zu: %s\n", tag, line + 1, text.c_str());
	};
	fprintf(stderr, "--- golden (after --drop)\n+++ actual (after --drop)\n");
	if ((n + 1) * (m + 1) > kMaxCells) {
		size_t i = 0;
		while (i < n && i < m && want[i] == got[i])
			i++;
		if (i < n)
			show('-', i, want[i]);
		if (i < m)
			show('+', i, got[i]);
		return;
	}
	// lcs[i][j] = length of the LCS of want[i..] and got[j..]
	std::vector<unsigned> lcs((n + 1) * (m + 1), 0);
	auto L = [&](size_t i, size_t j) -> unsigned & { return lcs[i * (m + 1) + j]; };
	for (size_t i = n; i-- > 0;)
		for (size_t j = m; j-- > 0;)
			L(i, j) = want[i] == got[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
	size_t i = 0, j = 0;
	while (i < n || j < m) {
		if (i < n && j < m && want[i] == got[j]) {
			i++, j++;
		} else if (i < n && (j == m || L(i + 1, j) >= L(i, j + 1))) {
			show('-', i, want[i]);
			i++;
		} else {
			show('+', j, got[j]);
			j++;
		}
	}
	if (shown > kMaxShown)
		fprintf(stderr, "... %d more differing lines\n", shown - kMaxShown);
}

// Empty when the stream matches the golden file.
std::string judge_golden(const Options &o, const std::vector<std::string> &golden, const Stream &s)
{
	auto want = without_dropped(golden, o.drops);
	auto got = without_dropped(s.lines, o.drops);
	if (want == got)
		return {};
	fflush(stdout);
	print_diff(want, got);
	return std::string(o.golden_stream == 1 ? "stdout" : "stderr") + " differs from golden file " + o.golden;
}

// Runs CMD with /bin/sh -c in the current directory, sharing our output;
// returns its wait status.
int run_shell(const std::string &cmd)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
		_exit(127);
	}
	int st = -1;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
		;
	return st;
}

// Opens the file that keeps one saved stream.
bool save_to(Stream &s, const char *name)
{
	s.save_path = std::filesystem::absolute(name).string();
	s.save_fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (s.save_fd < 0)
		say("FAIL: cannot create %s: %s", s.save_path.c_str(), strerror(errno));
	return s.save_fd >= 0;
}

// The companion's own failures.
void judge_companion(const Options &o, const Companion &w, std::vector<std::string> &failures)
{
	if (w.died_early)
		failures.push_back(std::string("companion ") + o.with_argv[0] + " " + describe(w.status) +
				   " before the program ended");
	if (!w.checks.fail_reason.empty())
		failures.push_back(w.checks.fail_reason);
	for (size_t i = 0; i < o.with_expect_lines.size(); i++)
		if (!w.checks.expect_seen[i])
			failures.push_back("no companion output line matched --with-expect-line '" +
					   o.with_expect_lines[i].text + "'");
}

// Runs the program (after its companion, if any) and judges the run; returns
// the runner's exit status.
int run_and_judge(const Options &o, const std::vector<std::string> &golden)
{
	Stream out, err;
	out.echo_fd = 1;
	err.echo_fd = 2;
	(o.golden_stream == 1 ? out : err).keep = !o.golden.empty();
	if (!o.workdir.empty() && !(save_to(out, "stdout.txt") && save_to(err, "stderr.txt")))
		return kFail;
	std::vector<std::string> failures;
	std::optional<Companion> with;
	if (!o.with_argv.empty()) {
		with.emplace(o);
		if (std::string why = start_companion(o, *with); !why.empty()) {
			stop_companion(*with, false);
			show_companion(*with);
			say("FAIL: %s: %s", o.argv[0], why.c_str());
			return kFail;
		}
	}
	Checks checks(o.expect_lines, o.fail_lines, "output line matched --fail-line");
	Outcome r = run(o, out, err, checks, with ? &*with : nullptr);
	echo_tail(out);
	echo_tail(err);
	fflush(stdout);

	// A program stopped because its companion died has no status of its own.
	if (with && with->died_early)
		;
	else if (auto why = judge_status(o, r); !why.empty())
		failures.push_back(std::move(why));
	if (!checks.fail_reason.empty())
		failures.push_back(checks.fail_reason);
	for (size_t i = 0; i < o.expect_lines.size(); i++)
		if (!checks.expect_seen[i])
			failures.push_back("no output line matched --expect-line '" + o.expect_lines[i].text + "'");
	if (!o.golden.empty())
		if (auto why = judge_golden(o, golden, o.golden_stream == 1 ? out : err); !why.empty())
			failures.push_back(std::move(why));
	if (o.max_cpu_ms >= 0 && r.cpu_ms > double(o.max_cpu_ms))
		failures.push_back("used " + std::to_string(long(r.cpu_ms)) + " ms of CPU time, more than --max-cpu-ms " +
				   std::to_string(o.max_cpu_ms));
	if (with) {
		// Late expected lines are worth waiting for only while the run passes.
		stop_companion(*with, failures.empty() && !with->died_early);
		judge_companion(o, *with, failures);
	}
	if (failures.empty() && !o.check.empty())
		if (int st = run_shell(o.check); st != 0)
			failures.push_back("--check '" + o.check + "' " + describe(st));

	if (with && !failures.empty())
		show_companion(*with);
	for (const auto &f : failures)
		say("FAIL: %s: %s", o.argv[0], f.c_str());
	if (!failures.empty())
		return kFail;
	if (r.timed_out_ok && r.waited)
		say("pass: %s ran past --timeout-ok %g s until its last expected line at %.2f s, then %s",
		    o.argv[0], o.timeout_ok, r.stopped_at, describe(r.status).c_str());
	else if (r.timed_out_ok)
		say("pass: %s was still running at %g s (--timeout-ok), then %s", o.argv[0], o.timeout_ok,
		    describe(r.status).c_str());
	else
		say("pass: %s %s after %.2f s", o.argv[0], describe(r.status).c_str(), r.seconds);
	return kPass;
}

struct Job {
	const Options &o;
	const std::vector<std::string> &golden;
	int rc = kFail;
};

void *job_main(void *arg)
{
	auto *j = static_cast<Job *>(arg);
	j->rc = run_and_judge(j->o, j->golden);
	return nullptr;
}

// Without the big stack (a strict overcommit policy may refuse it) the run
// still works, checking a shorter prefix of each line.
int run_on_big_stack(const Options &o, const std::vector<std::string> &golden)
{
	Job job{o, golden};
	pthread_attr_t attr;
	pthread_t thread;
	pthread_attr_init(&attr);
	g_check_bytes = kBigStackCheckBytes;
	bool threaded = pthread_attr_setstacksize(&attr, kBigStack) == 0 &&
	                pthread_create(&thread, &attr, job_main, &job) == 0;
	pthread_attr_destroy(&attr);
	if (threaded) {
		pthread_join(thread, nullptr);
	} else {
		g_check_bytes = kMainStackCheckBytes;
		job_main(&job);
	}
	return job.rc;
}

// Makes `dir` a fresh, empty, marked directory and enters it. Whatever else
// is found there (a file, a link, a directory the runner did not make) is a
// usage error and stays untouched.
void make_workdir(const std::string &dir)
{
	namespace fs = std::filesystem;
	const std::string marker = dir + "/" + kWorkdirMarker;
	std::error_code ec;
	struct stat st;
	if (lstat(dir.c_str(), &st) == 0) {
		if (!S_ISDIR(st.st_mode))
			usage(("--workdir " + dir + ": exists and is not a directory").c_str());
		if (lstat(marker.c_str(), &st) == 0)
			fs::remove_all(dir, ec);
		else if (!fs::is_empty(dir, ec) && !ec)
			usage(("--workdir " + dir + ": a directory this runner did not make (no " +
			       kWorkdirMarker + " in it); remove it or name another").c_str());
	}
	if (!ec)
		fs::create_directories(dir, ec);
	if (!ec) {
		int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (fd < 0)
			ec.assign(errno, std::generic_category());
		else
			close(fd);
	}
	if (ec || chdir(dir.c_str()) != 0) {
		say("FAIL: cannot make a fresh working directory %s: %s", dir.c_str(),
		    ec ? ec.message().c_str() : strerror(errno));
		exit(kFail);
	}
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);

	// Read the golden file first: a relative path means the caller's directory.
	std::vector<std::string> golden;
	if (!o.golden.empty()) {
		auto lines = read_lines(o.golden);
		if (!lines) {
			say("FAIL: cannot read golden file %s: %s", o.golden.c_str(), strerror(errno));
			return kFail;
		}
		golden = std::move(*lines);
	}
	// Before any thread exists: a multithreaded process cannot make a user namespace.
	if (o.netns)
		enter_netns();
	std::string program, companion, workdir;
	if (!o.workdir.empty()) {
		workdir = std::filesystem::absolute(o.workdir).string();
		// Program paths relative to the caller's directory must survive the chdir.
		if (strchr(o.argv[0], '/')) {
			program = std::filesystem::absolute(o.argv[0]).string();
			o.argv[0] = program.data();
		}
		if (!o.with_argv.empty() && strchr(o.with_argv[0], '/')) {
			companion = std::filesystem::absolute(o.with_argv[0]).string();
			o.with_argv[0] = companion.data();
		}
		make_workdir(o.workdir);
	}
	// If ctest kills us, the program's whole group goes too.
	for (int s : {SIGTERM, SIGINT, SIGHUP})
		signal(s, on_fatal_signal);
	signal(SIGPIPE, SIG_IGN);
	int rc = kPass;
	if (!o.setup.empty()) {
		int st = run_shell(o.setup);
		if (WIFEXITED(st) && WEXITSTATUS(st) == kSkip) {
			say("SKIP: --setup '%s' exited with 77", o.setup.c_str());
			rc = kSkip;
		} else if (st != 0) {
			say("FAIL: --setup '%s' %s", o.setup.c_str(), describe(st).c_str());
			rc = kFail;
		}
	}
	if (rc == kPass)
		rc = run_on_big_stack(o, golden);
	if (!workdir.empty()) {
		std::error_code ec;
		if (rc == kFail)
			say("working directory kept: %s", workdir.c_str());
		else if (chdir("/") != 0 || (std::filesystem::remove_all(workdir, ec), ec))
			say("note: cannot remove the working directory %s", workdir.c_str());
	}
	return rc;
}
