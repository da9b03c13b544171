// interprocess-range-claim-check: a byte-range lock held by one process
// refuses another. The parent write-locks the first byte of the lock file;
// a forked child, acting only on the parent's commands over a pipe, must
// then fail to take it, and must get it once the parent has unlocked.
//
// Messages on both pipes are two host-order u32: {command or result,
// cookie}. Commands: 1 take the write lock, 0 release it. The reply carries
// the ruk_sync_lock result and the command's cookie.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ruk/sync_io.h>

#include <ruk/args.h>

namespace {

enum lock_cmd : uint32_t { CMD_UNLOCK = 0, CMD_LOCK = 1 };

struct lock_msg {
	uint32_t word; // command, or the result of the lock call
	uint32_t cookie;
};
static_assert(sizeof(lock_msg) == 8);

constexpr int kSetLk = 6; // F_SETLK: refuse instead of waiting
static_assert(kSetLk == F_SETLK && F_WRLCK == 1 && F_UNLCK == 2);

pid_t child_pid; // set in the parent only

// Reports `what` with perror, stops the child when in the parent, exits 1.
[[noreturn]] void fail(const char *what)
{
	perror(what);
	if (child_pid > 0)
		kill(child_pid, SIGTERM);
	exit(1);
}

int lock_byte0(int fd, uint32_t cmd)
{
	return ruk_sync_lock(fd, kSetLk, cmd == CMD_LOCK ? F_WRLCK : F_UNLCK, 0, 1);
}

[[noreturn]] void child_loop(int fd, int cmd_r, int reply_w)
{
	for (;;) {
		lock_msg m;
		if (read(cmd_r, &m, sizeof m) != (ssize_t)sizeof m)
			fail("read");
		if (m.word != CMD_LOCK && m.word != CMD_UNLOCK) {
			fprintf(stderr, "unknown command: %d\n", (int)m.word);
			exit(1);
		}
		m.word = (uint32_t)lock_byte0(fd, m.word);
		if (write(reply_w, &m, sizeof m) != (ssize_t)sizeof m)
			fail("reply");
	}
}

// Sends one command to the child; its result, also left in errno negated.
int ask_child(int cmd_w, int reply_r, uint32_t cmd)
{
	lock_msg m = {cmd, (uint32_t)random()};
	const uint32_t cookie = m.cookie;
	if (write(cmd_w, &m, sizeof m) != (ssize_t)sizeof m)
		fail("write");
	if (read(reply_r, &m, sizeof m) != (ssize_t)sizeof m)
		fail("read");
	if (m.cookie != cookie) {
		fputs("wrong cookie\n", stderr);
		if (child_pid > 0)
			kill(child_pid, SIGTERM);
		exit(1);
	}
	int rc = (int)m.word;
	errno = -rc;
	return rc;
}

// A lock call of the parent's own that must give `want`.
void expect_own(int rc, int want, const char *step)
{
	if (rc != want) {
		errno = -rc;
		fail(step);
	}
}

} // namespace

int main(int argc, char **argv)
{
	// At most the lock file, never an option: a misspelt option would
	// otherwise name the lock file.
	if (!operands_only(argc, argv, 0, 1)) {
		fprintf(stderr, "usage: %s [lockfile]\n", argv[0]);
		return 1;
	}
	// Progress lines reach a pipe whole and in order, and none is lost when
	// SIGQUIT ends the child.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	const char *path = argc > 1 ? argv[1] : "mylock";
	int fd = ruk_sync_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0) {
		errno = -fd;
		fail("open");
	}
	int cmd[2], reply[2];
	if (pipe(cmd) != 0)
		fail("pipe read");
	if (pipe(reply) != 0)
		fail("pipe write");
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0) {
		printf("child pid: %d\n", (int)getpid());
		close(cmd[1]);
		close(reply[0]);
		child_loop(fd, cmd[0], reply[1]);
	}
	child_pid = pid;
	printf("parent pid: %d child: %d\n", (int)getpid(), (int)pid);
	close(cmd[0]);
	close(reply[1]);

	puts("lock1");
	expect_own(lock_byte0(fd, CMD_LOCK), 0, "lock1");
	puts("lock2");
	if (ask_child(cmd[1], reply[0], CMD_LOCK) != -EAGAIN)
		fail("lock2");
	puts("unlock");
	expect_own(lock_byte0(fd, CMD_UNLOCK), 0, "unlock");
	puts("lock3");
	if (ask_child(cmd[1], reply[0], CMD_LOCK) != 0)
		fail("lock3");
	puts("OK");
	kill(pid, SIGQUIT);
	wait(nullptr);
	return 0;
}
