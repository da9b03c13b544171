// sandbox-filter-check: before ruk_process_secure(0), starting programs,
// executable anonymous mappings and writes into a traced child all work;
// after it they are refused, while reading the traced child still works.
// Runs in main, without a runtime process.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <ruk/log.h>
#include <ruk/secure.h>

#include <ruk/args.h>

namespace {

// A failed expectation: a stop naming the step's function and line.
#define CHECK(cond) \
	do { \
		if (!(cond)) { \
			static const ruk_bug_site site_ = {"sandbox-filter-check", __func__, __LINE__}; \
			ruk_bug_at(&site_); \
		} \
	} while (0)

// PTRACE_PEEKUSER offset of the system-call number (orig_rax).
constexpr long kOrigRaxOffset = 120;
static_assert(kOrigRaxOffset == offsetof(struct user, regs) + offsetof(struct user_regs_struct, orig_rax));
static_assert(offsetof(struct user, regs) == 0);

constexpr long kPageBytes = 4096;

// Reads len (at most 7) bytes at addr of the tracee, from one word.
void peek_data(pid_t pid, unsigned long long addr, void *buf, size_t len)
{
	CHECK(len <= 7);
	errno = 0;
	long word = ptrace(PTRACE_PEEKDATA, pid, (void *)addr, nullptr);
	CHECK(errno == 0);
	memcpy(buf, &word, len);
}

// Writes len (at most 7) bytes at addr of the tracee, keeping the rest of
// the word. errno is left as PTRACE_POKEDATA set it.
void poke_data(pid_t pid, unsigned long long addr, const void *buf, size_t len)
{
	CHECK(len <= 7);
	errno = 0;
	long word = ptrace(PTRACE_PEEKDATA, pid, (void *)addr, nullptr);
	CHECK(errno == 0);
	memcpy(&word, buf, len);
	errno = 0;
	ptrace(PTRACE_POKEDATA, pid, (void *)addr, (void *)word);
}

void exec_usr_bin_true()
{
	(void)system("/usr/bin/true");
}

// The traced child: echo prints "1234". When it cannot be started the
// child ends here; _exit leaves the parent's buffered output alone.
[[noreturn]] void run_child()
{
	errno = 0;
	ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
	CHECK(errno == 0);
	execl("/usr/bin/echo", "echo", "1234", (char *)nullptr);
	_exit(127);
}

// At the child's first write: read its registers and buffer, then try to
// change both.
void check_write_stop(pid_t pid, bool writes_refused)
{
	const int expected = writes_refused ? EPERM : 0;
	user_regs_struct regs;
	errno = 0;
	ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
	CHECK(errno == 0);
	CHECK(regs.rdx <= 7);
	char seen[4];
	peek_data(pid, regs.rsi, seen, sizeof seen);
	CHECK(memcmp(seen, "1234", 4) == 0);

	static const char text[] = "ABCD";
	poke_data(pid, regs.rsi, text, std::min<size_t>(regs.rdx, sizeof text));
	CHECK(errno == expected);
	regs.rdi = 1;
	errno = 0;
	ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
	CHECK(errno == expected);
}

void check_ptrace(bool writes_refused)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		run_child();
	bool write_seen = false;
	for (;;) {
		int status;
		CHECK(wait(&status) == pid);
		if (!WIFSTOPPED(status))
			break;
		errno = 0;
		long nr = ptrace(PTRACE_PEEKUSER, pid, (void *)kOrigRaxOffset, nullptr);
		CHECK(errno == 0);
		if (nr == SYS_write && !write_seen) {
			write_seen = true;
			check_write_stop(pid, writes_refused);
		}
		errno = 0;
		ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
		CHECK(errno == 0);
	}
	// Unsandboxed, the child must have run and been traced; sandboxed, it
	// cannot start echo at all and ends without a stop.
	CHECK(write_seen || writes_refused);
}

void ensure_syscalls_unblocked()
{
	errno = 0;
	exec_usr_bin_true();
	CHECK(errno == 0);

	errno = 0;
	void *p = mmap(nullptr, kPageBytes, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	munmap(p, kPageBytes);

	p = mmap(nullptr, kPageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	errno = 0;
	mprotect(p, kPageBytes, PROT_EXEC);
	CHECK(errno == 0);
	munmap(p, kPageBytes);

	check_ptrace(false);
}

void ensure_syscalls_blocked()
{
	errno = 0;
	exec_usr_bin_true();
	CHECK(errno == EPERM);

	errno = 0;
	void *p = mmap(nullptr, kPageBytes, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p == MAP_FAILED && errno == EPERM);

	p = mmap(nullptr, kPageBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	errno = 0;
	mprotect(p, kPageBytes, PROT_EXEC);
	CHECK(errno == EACCES);
	munmap(p, kPageBytes);

	check_ptrace(true);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ensure_syscalls_unblocked();
	CHECK(ruk_process_secure(0) == 0);
	ensure_syscalls_blocked();
	return 0;
}
