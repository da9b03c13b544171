// Stops and fatal-signal reports.
//
// The stops and the handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
// share one reporter. It only uses async-signal-safe calls (plus backtrace(),
// whose unwinder is loaded when the handlers are installed, and
// backtrace_symbols_fd(), which does not allocate), formats into fixed buffers
// and writes the same report to standard error and to every log sink; the exit
// line also goes to the exit-message file.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "log_internal.h"
#include "ruk/log.h"
#include "ruk/write_all.h"

int ruk_dbg_bugon_enable = 0;

bool ruk_chk_debug_enabled(void)
{
	return ruk_dbg_bugon_enable != 0;
}

namespace {

constexpr size_t kAltStackSize = 256 << 10;
/* Deep enough for a stack overflow of an 8 MiB stack with small frames. */
constexpr int kMaxFrames = 16384;
/* Past this many distinct entries only the innermost and outermost are shown. */
constexpr int kHeadFrames = 64;
constexpr int kTailFrames = 64;

pid_t self_tid()
{
	return (pid_t)syscall(SYS_gettid);
}

/* Fixed-size text built without allocation or stdio. */
template <size_t N>
class Text {
public:
	Text &str(const char *s)
	{
		if (!s)
			s = "(null)";
		while (*s && len_ < N)
			buf_[len_++] = *s++;
		return *this;
	}
	Text &str(const char *s, size_t n)
	{
		n = std::min(n, N - len_);
		memcpy(buf_ + len_, s, n);
		len_ += n;
		return *this;
	}
	Text &dec(long long v)
	{
		char tmp[24];
		int i = sizeof(tmp);
		unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
		do
			tmp[--i] = (char)('0' + u % 10);
		while (u /= 10);
		if (v < 0)
			tmp[--i] = '-';
		return str(tmp + i, sizeof(tmp) - i);
	}
	Text &hex(uintptr_t v)
	{
		char tmp[2 + 2 * sizeof(v)];
		int i = sizeof(tmp);
		do
			tmp[--i] = "0123456789abcdef"[v & 15];
		while (v >>= 4);
		tmp[--i] = 'x';
		tmp[--i] = '0';
		return str(tmp + i, sizeof(tmp) - i);
	}
	const char *data() const { return buf_; }
	size_t size() const { return len_; }
	size_t room() const { return N - len_; }
	char *end() { return buf_ + len_; }
	void grow(size_t n) { len_ += std::min(n, N - len_); }
	void truncate(size_t n) { len_ = std::min(len_, n); }

private:
	char buf_[N];
	size_t len_ = 0;
};

/* Standard error plus the log sinks, each file only once. */
class Targets {
public:
	Targets()
	{
		int sinks[2];
		add(STDERR_FILENO);
		int n = ruk::log_detail::sink_fds(sinks);
		for (int i = 0; i < n; i++)
			add(sinks[i]);
	}
	void write(const char *p, size_t n) const
	{
		for (int i = 0; i < n_; i++)
			ruk_write_all(fds_[i], p, n);
	}
	template <size_t N>
	void write(const Text<N> &t) const
	{
		write(t.data(), t.size());
	}
	std::span<const int> fds() const { return {fds_, (size_t)n_}; }

private:
	void add(int fd)
	{
		struct stat st;
		if (fd < 0 || fstat(fd, &st) != 0)
			return;
		for (int i = 0; i < n_; i++)
			if (fds_[i] == fd || (dev_[i] == st.st_dev && ino_[i] == st.st_ino))
				return;
		fds_[n_] = fd;
		dev_[n_] = st.st_dev;
		ino_[n_] = st.st_ino;
		n_++;
	}

	int fds_[3];
	dev_t dev_[3];
	ino_t ino_[3];
	int n_ = 0;
};

char g_exitmsg_path[PATH_MAX];
std::atomic<bool> g_exitmsg_set{false};
std::atomic<ruk_fatal_context_fn> g_context_hook{nullptr};

/* The thread making a report. It is never released: the process ends after
 * the report, and a stop keeps it claimed, so its abort() counts as a fault
 * inside the report and is not reported again. */
std::atomic<pid_t> g_reporter{0};

void *g_frames[kMaxFrames];
int g_repeats[kMaxFrames];

/* Claims the reporter. False when this thread already holds it (a fault
 * inside the report); another thread's report ends the process, so wait. */
bool begin_report()
{
	pid_t self = self_tid();
	pid_t expected = 0;
	if (g_reporter.compare_exchange_strong(expected, self))
		return true;
	if (expected == self)
		return false;
	for (;;)
		pause();
}

/* Collapses runs of one return address (recursion) in place; returns the
 * number of distinct entries. */
int collapse_frames(int n)
{
	int out = 0;
	for (int i = 0; i < n; out++) {
		int j = i;
		while (j + 1 < n && g_frames[j + 1] == g_frames[i])
			j++;
		g_frames[out] = g_frames[i];
		g_repeats[out] = j - i;
		i = j + 1;
	}
	return out;
}

/* Return addresses point after the call; when the call was a function's last
 * instruction (a noreturn call) they name the next function. One byte back
 * names the caller. The interrupted frame of a signal (its address is the
 * faulting pc) and the signal trampoline above it are exact already. */
void *lookup_address(int i, int n, uintptr_t fault_pc)
{
	auto pc = (uintptr_t)g_frames[i];
	bool exact = fault_pc &&
		     (pc == fault_pc || (i + 1 < n && (uintptr_t)g_frames[i + 1] == fault_pc));
	return (void *)(exact || !pc ? pc : pc - 1);
}

void write_frame(const Targets &t, int i, int n, uintptr_t fault_pc)
{
	void *addr = lookup_address(i, n, fault_pc);
	for (int fd : t.fds())
		backtrace_symbols_fd(&addr, 1, fd);
	if (g_repeats[i]) {
		Text<64> r;
		r.str("    ... repeated ").dec(g_repeats[i]).str(" more times\n");
		t.write(r);
	}
}

void write_backtrace(const Targets &t, uintptr_t fault_pc)
{
	int depth = backtrace(g_frames, kMaxFrames);
	Text<96> head;
	head.str("*** back-trace (").dec(depth).str(depth == kMaxFrames ? "+" : "").str(" frames):\n");
	t.write(head);
	int n = collapse_frames(depth);
	for (int i = 0; i < n; i++) {
		if (n > kHeadFrames + kTailFrames && i == kHeadFrames) {
			Text<64> skip;
			int omitted = n - kHeadFrames - kTailFrames;
			skip.str("    ... ").dec(omitted).str(" entries omitted ...\n");
			t.write(skip);
			i += omitted - 1;
			continue;
		}
		write_frame(t, i, n, fault_pc);
	}
}

/* Writes the exit line into the exit-message file; a file that cannot be
 * opened is said on the report's targets, so the message is not lost
 * without a word. */
void write_exitmsg(const Targets &t, const char *line, size_t len)
{
	if (!g_exitmsg_set.load())
		return;
	int fd = open(g_exitmsg_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		Text<PATH_MAX + 128> why;
		why.str("*** can't open exit message file ").str(g_exitmsg_path).str(": errno ")
			.dec(errno).str("\n");
		t.write(why);
		return;
	}
	ruk_write_all(fd, line, len);
	ruk_write_all(fd, "\n", 1);
	close(fd);
}

/* The whole report for `msg`, the exit line (message and location).
 * `fault_pc`: the interrupted instruction of a fatal signal, else 0;
 * `fault_addr`: the address the kernel names for the fault, else NULL. */
template <size_t N>
void report(const Text<N> &msg, uintptr_t fault_pc = 0, const void *fault_addr = nullptr)
{
	int saved_errno = errno;
	Targets t;
	Text<N + 512> head;
	head.str("*** ").str(msg.data(), msg.size()).str(", thread ").dec(self_tid());
	char name[17] = {};
	if (prctl(PR_GET_NAME, name) == 0)
		head.str(" \"").str(name).str("\"");
	if (ruk_fatal_context_fn hook = g_context_hook.load(); hook && head.room() > 3) {
		size_t mark = head.size();
		head.str(", ");
		size_t n = hook(head.end(), head.room() - 1, fault_addr); /* room for the newline */
		if (n)
			head.grow(n);
		else
			head.truncate(mark); /* no context: no separator either */
	}
	head.str("\n");
	t.write(head);
	write_backtrace(t, fault_pc);
	t.write("*** end of report\n", 18);
	write_exitmsg(t, msg.data(), msg.size());
	errno = saved_errno;
}

using Msg = Text<1024>;

/* `own`: this thread claimed the reporter (a stop made inside a report skips
 * its own report). */
[[noreturn]] void stop(bool own, const Msg &msg)
{
	if (own)
		report(msg);
	abort();
}

Msg location(const char *what, const char *file, int line, const char *func)
{
	Msg m;
	m.str(what).str(" at ").str(file).str(":").dec(line).str(" in ").str(func).str("()");
	return m;
}

struct SignalName {
	int sig;
	const char *name;
	const char *text;
};
constexpr SignalName kFatalSignals[] = {
	{SIGSEGV, "SIGSEGV", "segmentation fault"},
	{SIGBUS, "SIGBUS", "bus error"},
	{SIGILL, "SIGILL", "illegal instruction"},
	{SIGFPE, "SIGFPE", "arithmetic exception"},
	{SIGABRT, "SIGABRT", "aborted"},
};

uintptr_t fault_pc(void *uc)
{
	auto *ctx = static_cast<ucontext_t *>(uc);
#if defined(__x86_64__)
	return (uintptr_t)ctx->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
	return (uintptr_t)ctx->uc_mcontext.pc;
#else
	(void)ctx;
	return 0;
#endif
}

/* Restores the default action and delivers `sig` again, which ends the
 * process with that signal. */
[[noreturn]] void die_by(int sig)
{
	struct sigaction sa = {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	raise(sig);
	_exit(128 + sig);
}

void fatal_handler(int sig, siginfo_t *si, void *uc)
{
	if (!begin_report())
		die_by(sig);
	Msg m;
	m.str("Fatal signal ");
	const SignalName *sn = nullptr;
	for (const SignalName &s : kFatalSignals)
		if (s.sig == sig)
			sn = &s;
	if (sn)
		m.str(sn->name).str(" (").str(sn->text).str(")");
	else
		m.dec(sig);
	/* Only the kernel's own faults carry an address. */
	const void *addr = nullptr;
	if (si->si_code > 0 && sig != SIGABRT) {
		addr = si->si_addr;
		m.str(" at address ").hex((uintptr_t)addr);
	} else if (si->si_code <= 0) {
		m.str(" sent by pid ").dec(si->si_pid);
	}
	uintptr_t pc = fault_pc(uc);
	if (pc)
		m.str(", pc ").hex(pc);
	report(m, pc, addr);
	die_by(sig);
}

struct AltStack {
	char *base = nullptr;
	size_t size = 0;

	~AltStack()
	{
		if (!base)
			return;
		stack_t ss = {};
		ss.ss_flags = SS_DISABLE;
		sigaltstack(&ss, nullptr);
		munmap(base, size);
	}
};
thread_local AltStack tl_altstack;

} // namespace

void ruk_set_exitmsg_file(const char *path)
{
	g_exitmsg_set.store(false);
	if (!path || strlen(path) >= sizeof(g_exitmsg_path))
		return;
	strcpy(g_exitmsg_path, path);
	g_exitmsg_set.store(true);
}

void ruk_fatal_set_context_hook(ruk_fatal_context_fn fn)
{
	g_context_hook.store(fn);
}

void ruk_thread_altstack_init(void)
{
	if (tl_altstack.base)
		return;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	size_t size = kAltStackSize + page;
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		       -1, 0);
	if (p == MAP_FAILED)
		return;
	/* A guard page below, so an overflow of the handler's stack faults. */
	mprotect(p, page, PROT_NONE);
	stack_t ss = {};
	ss.ss_sp = static_cast<char *>(p) + page;
	ss.ss_size = kAltStackSize;
	if (sigaltstack(&ss, nullptr) != 0) {
		munmap(p, size);
		return;
	}
	tl_altstack.base = static_cast<char *>(p);
	tl_altstack.size = size;
}

void ruk_signal_set_fatal_handlers(void)
{
	/* The first backtrace() loads the unwinder, which allocates; do it now. */
	void *warm[4];
	backtrace(warm, 4);
	/* So does the first use of the log sinks, which every report writes to. */
	int fds[2];
	ruk::log_detail::sink_fds(fds);
	ruk_thread_altstack_init();
	struct sigaction sa = {};
	sa.sa_sigaction = fatal_handler;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigfillset(&sa.sa_mask);
	for (const SignalName &s : kFatalSignals)
		sigaction(s.sig, &sa, nullptr);
}

void ruk_bug_at(const ruk_bug_site *site)
{
	bool own = begin_report();
	stop(own, location("BUG", site->file, site->line, site->func));
}

void ruk_bug_cond_at(const ruk_bug_site *site, const char *cond)
{
	bool own = begin_report();
	Msg m = location("BUG", site->file, site->line, site->func);
	m.str(": ").str(cond);
	stop(own, m);
}

void ruk_bug(const char *file, int line, const char *func)
{
	bool own = begin_report();
	stop(own, location("BUG", file, line, func));
}

void ruk_err(const char *msg, const char *file, int line, const char *func)
{
	bool own = begin_report();
	stop(own, location(msg, file, line, func));
}

void ruk_fatal(const char *fmt, ...)
{
	void *caller = __builtin_return_address(0);
	bool own = begin_report();
	Msg m;
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(m.end(), m.room(), fmt, ap);
	va_end(ap);
	if (n > 0)
		m.grow(std::min((size_t)n, m.room() - 1));
	/* No location is passed; name the caller. */
	Dl_info info;
	if (dladdr(caller, &info) && info.dli_sname)
		m.str(" (called from ").str(info.dli_sname).str(")");
	stop(own, m);
}
