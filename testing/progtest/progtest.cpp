// ruk-progtest: runs one program for a CTest entry and judges the run.
//
//   ruk-progtest [options] -- <program> [args...]
//
// The program runs in its own process group with stdout and stderr captured
// through pipes; everything it writes is echoed to our own stdout/stderr so
// that ctest --output-on-failure shows it. Exit status: 0 pass, 1 fail,
// 2 usage error, 77 skipped (no network namespace could be made).

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPass = 0, kFail = 1, kUsage = 2, kSkip = 77;
constexpr double kKillGrace = 5.0; // seconds between SIGTERM and SIGKILL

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

struct Options {
	int expect_exit = 0;
	int expect_signal = 0;
	bool expect_nonzero = false;
	double timeout_ok = 0;
	double timeout = 0;
	std::vector<Pattern> fail_lines;
	std::vector<Pattern> expect_lines;
	std::string golden;
	int golden_stream = 1; // 1 stdout, 2 stderr
	std::vector<Pattern> drops;
	std::string workdir;
	bool core = false;
	bool netns = false;
	std::vector<char *> argv; // program and its arguments, NULL-terminated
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
	      "         [--timeout-ok S] [--timeout S] [--fail-line RE]... [--table]\n"
	      "         [--expect-line RE]... [--golden FILE [--stream stdout|stderr] [--drop RE]...]\n"
	      "         [--workdir DIR] [--core | --no-core] [--netns] -- PROGRAM [ARGS...]\n",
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
			if (*end || n < 0 || n > 255)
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
		} else if (a == "--fail-line") {
			o.fail_lines.push_back(make_pattern("--fail-line", value("--fail-line")));
		} else if (a == "--table") {
			o.fail_lines.push_back(make_pattern("--table", "\\*\\*\\*FAIL\\*\\*\\*"));
		} else if (a == "--expect-line") {
			o.expect_lines.push_back(make_pattern("--expect-line", value("--expect-line")));
		} else if (a == "--golden") {
			o.golden = value("--golden");
		} else if (a == "--stream") {
			std::string_view s = value("--stream");
			if (s != "stdout" && s != "stderr")
				usage("--stream is stdout or stderr");
			o.golden_stream = s == "stdout" ? 1 : 2;
		} else if (a == "--drop") {
			o.drops.push_back(make_pattern("--drop", value("--drop")));
		} else if (a == "--workdir") {
			o.workdir = value("--workdir");
		} else if (a == "--core") {
			o.core = true;
		} else if (a == "--no-core") {
			o.core = false;
		} else if (a == "--netns") {
			o.netns = true;
		} else {
			usage(("unknown option " + std::string(a)).c_str());
		}
	}
	if (i >= argc)
		usage("no program given after --");
	int modes = (o.expect_signal != 0) + o.expect_nonzero + (o.expect_exit != 0);
	if (modes > 1)
		usage("--expect-exit, --expect-signal and --expect-nonzero exclude each other");
	if ((!o.drops.empty()) && o.golden.empty())
		usage("--drop needs --golden");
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
}

// ---- output capture ----

// Splits one stream into lines and checks each line as it completes.
struct Stream {
	int fd; // read end of the pipe, -1 at EOF
	int echo_fd;
	std::string partial;
	bool keep = false; // store lines for the golden comparison
	std::vector<std::string> lines;
};

struct Checks {
	const Options &o;
	std::vector<bool> expect_seen;
	std::string fail_reason; // first --fail-line match
	bool long_line_noted = false;

	explicit Checks(const Options &opts) : o(opts), expect_seen(opts.expect_lines.size()) {}

	void line(const std::string &l)
	{
		if (l.size() > g_check_bytes && !long_line_noted) {
			say("note: lines longer than %zu bytes are checked on their first %zu bytes only",
			    g_check_bytes, g_check_bytes);
			long_line_noted = true;
		}
		for (size_t i = 0; i < o.expect_lines.size(); i++)
			if (!expect_seen[i] && search(l, o.expect_lines[i].re))
				expect_seen[i] = true;
		if (!fail_reason.empty())
			return;
		for (const auto &p : o.fail_lines)
			if (search(l, p.re)) {
				fail_reason = "output line matched --fail-line '" + p.text + "': " + l.substr(0, 300);
				return;
			}
	}
};

void write_all(int fd, const char *p, size_t n)
{
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return;
		p += w;
		n -= size_t(w);
	}
}

void take_line(Stream &s, Checks &c, std::string line)
{
	c.line(line);
	if (s.keep)
		s.lines.push_back(std::move(line));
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
	write_all(s.echo_fd, buf, size_t(n));
	std::string_view data(buf, size_t(n));
	for (size_t nl; (nl = data.find('\n')) != data.npos; data.remove_prefix(nl + 1)) {
		s.partial.append(data.substr(0, nl));
		take_line(s, c, std::exchange(s.partial, {}));
	}
	s.partial.append(data);
	return true;
}

// ---- running ----

volatile sig_atomic_t g_group = 0; // the program's process group, for our own signal handlers

void on_fatal_signal(int sig)
{
	if (g_group > 0)
		kill(-g_group, SIGKILL);
	signal(sig, SIG_DFL);
	raise(sig);
}

[[noreturn]] void child(const Options &o, int out_w, int err_w)
{
	setpgid(0, 0);
	if (!o.core) {
		rlimit rl{0, 0};
		setrlimit(RLIMIT_CORE, &rl);
	}
	for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
		signal(s, SIG_DFL);
	int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (devnull >= 0)
		dup2(devnull, 0);
	dup2(out_w, 1);
	dup2(err_w, 2);
	execvp(o.argv[0], o.argv.data());
	dprintf(2, "ruk-progtest: cannot run %s: %s\n", o.argv[0], strerror(errno));
	_exit(127);
}

struct Outcome {
	int status = 0;
	bool timed_out_ok = false; // still running at --timeout-ok
	bool timed_out = false;    // hit the hard --timeout
	double seconds = 0;
};

Outcome run(const Options &o, Stream &out, Stream &err, Checks &checks)
{
	int po[2], pe[2];
	if (pipe2(po, O_CLOEXEC) || pipe2(pe, O_CLOEXEC)) {
		say("FAIL: pipe: %s", strerror(errno));
		exit(kFail);
	}
	auto start = Clock::now();
	pid_t pid = fork();
	if (pid < 0) {
		say("FAIL: fork: %s", strerror(errno));
		exit(kFail);
	}
	if (pid == 0)
		child(o, po[1], pe[1]);
	setpgid(pid, pid); // also here, so a kill never races the child's own call
	g_group = pid;
	close(po[1]);
	close(pe[1]);
	out.fd = po[0];
	err.fd = pe[0];
	int pidfd = int(syscall(SYS_pidfd_open, pid, 0));

	auto at = [&](double s) {
		return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
	};
	std::optional<Clock::time_point> term_at, kill_at;
	bool hard = false;
	if (o.timeout_ok > 0 || o.timeout > 0) {
		hard = o.timeout > 0 && (o.timeout_ok <= 0 || o.timeout < o.timeout_ok);
		term_at = at(hard ? o.timeout : o.timeout_ok);
	}

	Outcome r;
	bool exited = false;
	while (!exited) {
		auto now = Clock::now();
		if (term_at && now >= *term_at) {
			(hard ? r.timed_out : r.timed_out_ok) = true;
			kill(-pid, SIGTERM);
			term_at.reset();
			kill_at = now + std::chrono::duration_cast<Clock::duration>(
			                    std::chrono::duration<double>(kKillGrace));
		}
		if (kill_at && now >= *kill_at) {
			kill(-pid, SIGKILL);
			kill_at.reset();
		}
		int wait_ms = 200; // also the poll interval when pidfd_open is missing
		for (auto &t : {term_at, kill_at})
			if (t)
				wait_ms = std::min<int>(wait_ms,
				    int(std::chrono::ceil<std::chrono::milliseconds>(*t - now).count()));
		pollfd fds[3];
		int nfds = 0;
		for (int fd : {out.fd, err.fd, pidfd})
			if (fd >= 0)
				fds[nfds++] = {fd, POLLIN, 0};
		if (poll(fds, nfds, std::max(wait_ms, 0)) < 0 && errno != EINTR) {
			say("FAIL: poll: %s", strerror(errno));
			exit(kFail);
		}
		for (Stream *s : {&out, &err})
			if (s->fd >= 0)
				for (int k = 0; k < nfds; k++)
					if (fds[k].fd == s->fd && fds[k].revents)
						drain(*s, checks);
		exited = waitpid(pid, &r.status, WNOHANG) == pid;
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

// Returns an empty string when the status is what the options expect.
std::string judge_status(const Options &o, const Outcome &r)
{
	if (r.timed_out)
		return "still running at the hard limit of " + seconds(o.timeout) + " s (--timeout)";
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

// Runs the program and judges the run; returns the runner's exit status.
int run_and_judge(const Options &o, const std::vector<std::string> &golden)
{
	Stream out{-1, 1, {}, o.golden_stream == 1 && !o.golden.empty(), {}};
	Stream err{-1, 2, {}, o.golden_stream == 2 && !o.golden.empty(), {}};
	Checks checks(o);
	Outcome r = run(o, out, err, checks);
	fflush(stdout);

	std::vector<std::string> failures;
	if (auto why = judge_status(o, r); !why.empty())
		failures.push_back(std::move(why));
	if (!checks.fail_reason.empty())
		failures.push_back(checks.fail_reason);
	for (size_t i = 0; i < o.expect_lines.size(); i++)
		if (!checks.expect_seen[i])
			failures.push_back("no output line matched --expect-line '" + o.expect_lines[i].text + "'");
	if (!o.golden.empty())
		if (auto why = judge_golden(o, golden, o.golden_stream == 1 ? out : err); !why.empty())
			failures.push_back(std::move(why));

	for (const auto &f : failures)
		say("FAIL: %s: %s", o.argv[0], f.c_str());
	if (!failures.empty())
		return kFail;
	if (r.timed_out_ok)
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
	std::string program;
	if (!o.workdir.empty()) {
		// A program path relative to the caller's directory must survive the chdir.
		if (strchr(o.argv[0], '/')) {
			program = std::filesystem::absolute(o.argv[0]).string();
			o.argv[0] = program.data();
		}
		std::error_code ec;
		std::filesystem::remove_all(o.workdir, ec);
		if (!ec)
			std::filesystem::create_directories(o.workdir, ec);
		if (ec || chdir(o.workdir.c_str()) != 0) {
			say("FAIL: cannot make a fresh working directory %s: %s", o.workdir.c_str(),
			    ec ? ec.message().c_str() : strerror(errno));
			return kFail;
		}
	}
	// If ctest kills us, the program's whole group goes too.
	for (int s : {SIGTERM, SIGINT, SIGHUP})
		signal(s, on_fatal_signal);
	signal(SIGPIPE, SIG_IGN);
	return run_on_big_stack(o, golden);
}
