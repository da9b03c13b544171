// The sandbox refuses what it promises to refuse, in the calling process, its
// other threads and its children, leaves the rest working, and cannot be
// bypassed through a foreign system-call ABI. Every case runs in a forked
// child, because a filter cannot be removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "ruk/secure.h"

namespace {

constexpr int kNoSandbox = 77; // the host refuses seccomp filters or ptrace

// A child's step: `cond` must hold, otherwise the child exits with the line.
#define STEP(cond) \
	do { \
		if (!(cond)) \
			return __LINE__; \
	} while (0)

// Runs fn in a forked child; its wait status.
int in_child(const std::function<int()> &fn)
{
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

// Judges a child that returns 0, kNoSandbox, or the line of a failed step.
void expect_passed(int status)
{
	ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
	if (WEXITSTATUS(status) == kNoSandbox)
		GTEST_SKIP() << "the host forbids seccomp filters or ptrace here";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "step at secure_test.cpp:" << WEXITSTATUS(status)
					  << " failed";
}

bool secure()
{
	return ruk_process_secure(0) == 0;
}

// errno of a call that must fail, -1 when it succeeded.
template <typename F> int failure_errno(F call)
{
	errno = 0;
	return call() ? -1 : errno;
}

bool exec_true()
{
	char *argv[] = {const_cast<char *>("true"), nullptr};
	return execve("/usr/bin/true", argv, environ) == 0;
}

bool mmap_anon_exec()
{
	void *p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	munmap(p, 4096);
	return true;
}

// Maps a page readable, then asks `protect` to make it executable.
template <typename F> bool make_exec(F protect)
{
	void *p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return false;
	bool ok = protect(p) == 0;
	munmap(p, 4096);
	return ok;
}

bool mprotect_exec()
{
	return make_exec([](void *p) { return mprotect(p, 4096, PROT_READ | PROT_EXEC); });
}

bool pkey_mprotect_exec()
{
	return make_exec([](void *p) {
		return (int)syscall(SYS_pkey_mprotect, p, 4096, PROT_READ | PROT_EXEC, -1);
	});
}

// A file-backed executable mapping, as the dynamic loader makes.
bool map_file_exec()
{
	int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	void *p = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	close(fd);
	if (p == MAP_FAILED)
		return false;
	munmap(p, 4096);
	return true;
}

TEST(ProcessSecure, RefusesExecAndExecutableAnonymousMemory)
{
	expect_passed(in_child([] {
		// Everything works before the call.
		STEP(mmap_anon_exec() && mprotect_exec() && map_file_exec());
		if (!secure())
			return kNoSandbox;
		STEP(failure_errno(exec_true) == EPERM);
		STEP(failure_errno([] {
			char *argv[] = {const_cast<char *>("true"), nullptr};
			return syscall(SYS_execveat, AT_FDCWD, "/usr/bin/true", argv, environ, 0) == 0;
		}) == EPERM);
		STEP(failure_errno(mmap_anon_exec) == EPERM);
		STEP(failure_errno(mprotect_exec) == EACCES);
		STEP(failure_errno(pkey_mprotect_exec) == EACCES || errno == ENOSYS);
		// What stays allowed: plain anonymous memory and file-backed code.
		void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		STEP(p != MAP_FAILED);
		STEP(mprotect(p, 4096, PROT_READ) == 0);
		munmap(p, 4096);
		STEP(map_file_exec());
		// A child inherits the filter.
		int st = in_child([] { return failure_errno(exec_true) == EPERM ? 0 : 1; });
		STEP(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		return 0;
	}));
}

// A word the tracer reads and tries to overwrite in its tracee (a fork, so
// the address is the same in both).
volatile long g_word = 0x1234;

// Forks a tracee that stops itself; its pid once stopped, or -1.
pid_t stopped_tracee()
{
	pid_t pid = fork();
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
			_exit(kNoSandbox);
		raise(SIGSTOP);
		_exit(0);
	}
	int st = 0;
	if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
		return -1;
	return pid;
}

int trace_checks(pid_t pid)
{
	errno = 0;
	long word = ptrace(PTRACE_PEEKDATA, pid, (void *)&g_word, nullptr);
	STEP(errno == 0 && word == 0x1234);
	user_regs_struct regs;
	STEP(ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0);
	STEP(failure_errno([&] { return ptrace(PTRACE_POKEDATA, pid, (void *)&g_word, 7L) == 0; }) ==
	     EPERM);
	STEP(failure_errno([&] { return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0; }) == EPERM);
	long v = 7;
	iovec local{&v, sizeof v}, remote{(void *)&g_word, sizeof v};
	STEP(failure_errno([&] { return process_vm_writev(pid, &local, 1, &remote, 1, 0) >= 0; }) ==
	     EPERM);
	// The word is unchanged in the tracee.
	errno = 0;
	STEP(ptrace(PTRACE_PEEKDATA, pid, (void *)&g_word, nullptr) == 0x1234 && errno == 0);
	return 0;
}

TEST(ProcessSecure, TracerCanReadButNotWriteItsTracee)
{
	expect_passed(in_child([] {
		pid_t pid = stopped_tracee();
		if (pid < 0)
			return kNoSandbox;
		int rc = secure() ? trace_checks(pid) : kNoSandbox;
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
		return rc;
	}));
}

TEST(ProcessSecure, CoversThreadsStartedBefore)
{
	expect_passed(in_child([] {
		int go[2];
		STEP(pipe(go) == 0);
		int seen = 0;
		std::thread t([&] {
			char c;
			if (read(go[0], &c, 1) == 1)
				seen = failure_errno(mmap_anon_exec);
		});
		bool ok = secure();
		STEP(write(go[1], "x", 1) == 1);
		t.join();
		if (!ok)
			return kNoSandbox;
		STEP(seen == EPERM);
		return 0;
	}));
}

// A raw i386 system call through int 0x80: returns the kernel's result.
long int80(long nr)
{
	long ret;
	asm volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(0), "c"(0), "d"(0) : "memory");
	return ret;
}

constexpr long kI386Getpid = 20, kI386Execve = 11, kX32Execve = 520;

TEST(ProcessSecure, X32CallKillsTheProcess)
{
	int st = in_child([] { return secure() ? 0 : kNoSandbox; });
	if (WIFEXITED(st) && WEXITSTATUS(st) == kNoSandbox)
		GTEST_SKIP() << "the host forbids seccomp filters here";
	// Without the filter an x32 call is refused by a kernel without x32, or
	// runs; under it the call must not reach the kernel at all.
	st = in_child([] {
		secure();
		syscall(__X32_SYSCALL_BIT + kX32Execve, "/usr/bin/true", nullptr, nullptr);
		return 0;
	});
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS) << "x32 call not stopped: " << st;
}

TEST(ProcessSecure, I386CallKillsTheProcess)
{
	int probe = in_child([] { return int80(kI386Getpid) == getpid() ? 0 : 1; });
	if (!WIFEXITED(probe) || WEXITSTATUS(probe) != 0)
		GTEST_SKIP() << "this kernel runs no i386 system calls";
	int st = in_child([] {
		if (!secure())
			return kNoSandbox;
		int80(kI386Execve);
		return 0;
	});
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGSYS) << "int 0x80 call not stopped: " << st;
}

TEST(ProcessSecure, RefusesUnknownFlags)
{
	// Refused before anything is installed, so the test process stays as it is.
	EXPECT_EQ(ruk_process_secure(1), -22);
	EXPECT_TRUE(mprotect_exec());
}

} // namespace
