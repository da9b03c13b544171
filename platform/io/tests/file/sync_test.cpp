// Synchronous calls: whole transfers under injected short transfers and
// EINTR, directory-relative calls, record locks and directory listing.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "file_testlib.h"
#include "ruk/ruk_io.h"
#include "sysio.h"

namespace {

// The seam moves at most 1000 bytes per call and fails every third call
// with EINTR; after `fail_after` bytes it fails with EIO.
struct seam {
	// The counter is shared by the pread and pwrite hooks, so every third call through either one
	// fails with EINTR. It is static because the hook lambdas capture nothing and can reach state
	// only through statics.
	static inline int calls = 0;
	// `moved` counts the bytes let through so far. `fail_after` defaults to all ones, which means
	// no EIO limit.
	static inline u64 moved = 0, fail_after = ~0ull;
	// Each call either fails or shrinks `n` to what may move now. With `fail_after` 2500: calls 1
	// and 2 move 1000 bytes each, call 3 gets EINTR, call 4 moves the remaining 500, call 5 gets
	// EIO, and call 6 gets EINTR again. The EINTR check comes first, so it keeps firing even after
	// the limit is reached.
	static bool step(size_t &n)
	{
		if (++calls % 3 == 0) {
			errno = EINTR;
			return false;
		}
		if (moved >= fail_after) {
			errno = EIO;
			return false;
		}
		// `moved` is below `fail_after` on this path, so the difference is positive. With the
		// default limit, this third bound never wins.
		n = std::min<size_t>({n, 1000, (size_t)(fail_after - moved)});
		moved += n;
		return true;
	}
	// Every seam resets the shared counters and reinstalls both hooks. A second seam built while
	// the first is alive therefore starts the count afresh.
	seam(u64 fail = ~0ull)
	{
		calls = 0;
		moved = 0;
		fail_after = fail;
		ruk::sys.pread = [](int fd, void *b, size_t n, off_t o) -> ssize_t {
			return step(n) ? ::pread(fd, b, n, o) : -1;
		};
		ruk::sys.pwrite = [](int fd, const void *b, size_t n, off_t o) -> ssize_t {
			return step(n) ? ::pwrite(fd, b, n, o) : -1;
		};
	}
	// Both hooks are undone by copying the real table back. With nested seams, each destructor
	// restores the same real table.
	~seam() { ruk::sys = ruk::sys_real; }
};

// Builds deterministic test bytes. The `i / 251` term keeps the `i * 7` sequence from repeating
// every 256 bytes. For example, seed 3 gives 3 at index 0 and (1757 + 3 + 1) mod 256 = 225 at
// index 251.
std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(i * 7 + seed + i / 251);
	return v;
}

// 10007 bytes need at least eleven calls of at most 1000 bytes, with EINTR on every third call. So
// both nwrite and nread must retry until the transfer is whole.
TEST(SyncCalls, WholeTransfersOverShortAndInterruptedCalls)
{
	std::string dir = ftest::scratch_dir();
	int fd = ruk_sync_open((dir + "/f").c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	auto data = pattern(10007, 3);
	{
		seam s;
		EXPECT_EQ(ruk_sync_nwrite(fd, 100, data.data(), data.size()), (s64)data.size());
		// The buffer is 500 bytes longer than the data, so the read reaches the end of the file at
		// offset 10107 and must report only the 10007 bytes that exist.
		std::vector<u8> back(data.size() + 500);
		// Reads stop at the end of the file.
		EXPECT_EQ(ruk_sync_nread(fd, 100, back.data(), back.size()), (s64)data.size());
		back.resize(data.size());
		EXPECT_EQ(back, data);
	}
	{
		seam s(2500); // fails after 2500 bytes: the error wins over the count
		EXPECT_EQ(ruk_sync_nwrite(fd, 0, data.data(), data.size()), -EIO);
		std::vector<u8> back(data.size());
		// Building `t` resets `calls` and `moved`, so the read also gets its own 2500 bytes before
		// failing.
		seam t(2500);
		EXPECT_EQ(ruk_sync_nread(fd, 0, back.data(), back.size()), -EIO);
	}
	EXPECT_EQ(ruk_sync_close(fd), 0);
	// The first close released the descriptor, so closing it again is an error, not a no-op.
	EXPECT_EQ(ruk_sync_close(fd), -EBADF);
}

// Directory-relative calls keep the Linux semantics.
TEST(SyncCalls, DirectoryRelativeTable)
{
	std::string dir = ftest::scratch_dir();
	int d = ruk_sync_open(dir.c_str(), O_DIRECTORY, 0);
	ASSERT_GE(d, 0);
	struct stat st;
	// Returns -1 if the stat fails, otherwise only the file type bits.
	auto type = [&](const char *p, int fl) {
		return ruk_sync_fstatat(d, p, &st, fl) < 0 ? -1 : (int)(st.st_mode & S_IFMT);
	};
	// Any descriptor that opens is closed at once, so the table leaks nothing. The result is 0 on
	// success or the negative error.
	auto open_ok = [&](const char *p, int fl) {
		int fd = ruk_sync_openat(d, p, fl, 0600);
		if (fd >= 0)
			ruk_sync_close(fd);
		return fd >= 0 ? 0 : fd;
	};
	ASSERT_EQ(ruk_sync_mkdirat(d, "dir1", 0770), 0);
	ASSERT_EQ(open_ok("file1", O_CREAT | O_EXCL | O_WRONLY), 0);
	ASSERT_EQ(ruk_sync_symlinkat("dir1", d, "dlink"), 0);
	ASSERT_EQ(ruk_sync_symlinkat("file1", d, "flink"), 0);
	char buf[64];
	// The initializers run in order as the array is built, so each call sees the effects of the
	// earlier ones. `h2` is made by linkat, renamed to `h3`, then unlinked. `dlink` is gone before
	// `dir1` is removed. The readlink case fills `buf`.
	const struct {
		const char *what;
		int got, want;
	} cases[] = {
		{"mkdir exists", ruk_sync_mkdirat(d, "dir1", 0770), -EEXIST},
		{"O_EXCL on existing", open_ok("file1", O_CREAT | O_EXCL | O_WRONLY), -EEXIST},
		{"file as directory", open_ok("file1", O_DIRECTORY), -ENOTDIR},
		{"trailing slash on file", open_ok("file1/", O_RDONLY), -ENOTDIR},
		{"directory written", open_ok("dir1", O_DIRECTORY | O_RDWR), -EISDIR},
		{"directory with slash", open_ok("dir1/", O_DIRECTORY), 0},
		{"O_NOFOLLOW on dir link", open_ok("dlink", O_NOFOLLOW), -ELOOP},
		{"O_NOFOLLOW with slash", open_ok("dlink/", O_NOFOLLOW | O_DIRECTORY), 0},
		{"O_PATH|O_NOFOLLOW", open_ok("flink", O_PATH | O_NOFOLLOW), 0},
		{"no-follow type of link", type("dlink", AT_SYMLINK_NOFOLLOW), S_IFLNK},
		{"followed type of link", type("dlink", 0), S_IFDIR},
		{"no-follow with slash", type("dlink/", AT_SYMLINK_NOFOLLOW), S_IFDIR},
		{"file link followed", type("flink", 0), S_IFREG},
		{"hard link of directory", ruk_sync_linkat(d, "dir1", d, "h1", 0), -EPERM},
		{"hard link followed", ruk_sync_linkat(d, "dir1", d, "h1", AT_SYMLINK_FOLLOW), -EPERM},
		{"hard link of file", ruk_sync_linkat(d, "file1", d, "h2", 0), 0},
		{"readlink", (int)ruk_sync_readlinkat(d, "dlink", buf, sizeof(buf)), 4},
		{"readlink with slash", (int)ruk_sync_readlinkat(d, "dlink/", buf, sizeof(buf)), -EINVAL},
		{"rmdir a link", ruk_sync_rmdirat(d, "dlink"), -ENOTDIR},
		{"unlink dir", ruk_sync_unlinkat(d, "dir1", 0), -EISDIR},
		{"rmdir a file", ruk_sync_unlinkat(d, "file1", AT_REMOVEDIR), -ENOTDIR},
		{"rename", ruk_sync_renameat(d, "h2", d, "h3"), 0},
		{"unlink", ruk_sync_unlinkat(d, "h3", 0), 0},
		{"unlink link", ruk_sync_unlinkat(d, "dlink", 0), 0},
		{"rmdir", ruk_sync_rmdirat(d, "dir1"), 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// readlink adds no terminator, so exactly the four returned bytes are compared.
	EXPECT_EQ(std::string(buf, 4), "dir1");
	ruk_sync_close(d);
}

// EMFILE is 24 on Linux. The work runs in a forked child, so lowering RLIMIT_NOFILE there leaves
// the test process's limit alone.
TEST(SyncCalls, OutOfDescriptorsGivesMinus24)
{
	std::string dir = ftest::scratch_dir();
	auto r = cotest::fork_collect([&] {
		struct rlimit rl{64, 64};
		setrlimit(RLIMIT_NOFILE, &rl);
		int last = 0, n = 0;
		// Opens the same directory until an open fails. Descriptors are never closed, so the 64
		// limit ends the loop.
		while ((last = ruk_sync_openat(AT_FDCWD, dir.c_str(), O_DIRECTORY, 0)) >= 0)
			n++;
		// The child passes only if the final failure is EMFILE and at least one open worked first.
		// `_exit` skips the child's exit handlers.
		_exit(last == -EMFILE && n > 0 ? 0 : 1);
	});
	EXPECT_TRUE(r.exited && r.code == 0) << r.out;
}

// Per-process record locks: the parent's lock keeps a forked child out
// through the same open file description, until the parent unlocks.
TEST(SyncCalls, RecordLockBetweenProcesses)
{
	std::string path = ftest::scratch_dir() + "/lock";
	// The descriptor is opened before the fork, so the child uses the same open file description.
	int fd = ruk_sync_open(path.c_str(), O_RDWR | O_CREAT, 0666);
	ASSERT_GE(fd, 0);
	int cmd[2], rep[2];
	ASSERT_EQ(pipe(cmd), 0);
	ASSERT_EQ(pipe(rep), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(cmd[1]);
		close(rep[0]);
		char c;
		// Each command byte makes the child try a nonblocking write lock on the first byte of the
		// file and reply with the result. A read of 0, after the parent closes its write end, ends
		// the loop.
		while (read(cmd[0], &c, 1) == 1) {
			int r = ruk_sync_lock(fd, F_SETLK, F_WRLCK, 0, 1);
			if (write(rep[1], &r, sizeof(r)) != sizeof(r))
				_exit(2);
		}
		_exit(0);
	}
	// The unused ends are closed so that closing `cmd[1]` later gives the child end-of-file.
	close(cmd[0]);
	close(rep[1]);
	auto ask = [&] {
		// Starting at 99 makes a reply that never arrived stand out from any real result.
		int r = 99;
		EXPECT_EQ(write(cmd[1], "l", 1), 1);
		EXPECT_EQ(read(rep[0], &r, sizeof(r)), (ssize_t)sizeof(r));
		return r;
	};
	EXPECT_EQ(ruk_sync_lock(fd, 6, F_WRLCK, 0, 1), 0);
	EXPECT_EQ(ask(), RUK_WAIT_WOULDBLOCK);
	EXPECT_EQ(ruk_sync_lock(fd, 6, F_UNLCK, 0, 1), 0);
	EXPECT_EQ(ask(), 0);
	// Closing the command pipe lets the child exit. `waitpid` reaps it before the shared
	// descriptor is closed.
	close(cmd[1]);
	close(rep[0]);
	int st;
	waitpid(pid, &st, 0);
	ruk_sync_close(fd);
}

// ------------------------------------------------------------ listing

struct listing {
	// Holds the first call's result: negative for an error, 0 for an empty directory, positive
	// when an entry is ready.
	int first;
	std::vector<std::string> names;
	std::vector<ruk_dirent> entries;
};

// Walks one listing and keeps each entry's name as a string and the entry by value, with both
// vectors at the same index. After a successful start the last result must be 0. If the start
// failed, the loop never runs and `r` is compared with itself.
listing list_sync(int dirfd, const char *path, u32 flags)
{
	listing l{};
	ruk_dirent *d = nullptr;
	int r = l.first = ruk_dirent_firstat(dirfd, path, flags, &d);
	while (r > 0) {
		l.names.push_back(d->name);
		ruk_dirent copy = *d;
		l.entries.push_back(copy);
		r = ruk_dirent_next(d);
	}
	EXPECT_GE(r, l.first < 0 ? r : 0);
	// Called even when the first call failed and `d` may still be null.
	ruk_dirent_close(d);
	return l;
}

// The same walk through the coroutine calls with a full path. It keeps only names and does no
// final error check.
listing list_co(const std::string &path, u32 flags)
{
	listing l{};
	cotest::run_in_co([&] {
		ruk_dirent *d = nullptr;
		int r = l.first = ruk_co_dirent_first(path.c_str(), flags, &d);
		while (r > 0) {
			l.names.push_back(d->name);
			r = ruk_co_dirent_next(d);
		}
		ruk_co_dirent_close(d);
	});
	return l;
}

TEST(Dirent, ListingTable)
{
	std::string dir = ftest::scratch_dir();
	int d = ruk_sync_open(dir.c_str(), O_DIRECTORY, 0);
	// `dir1` comes before `dir1/dir2` in this list, so the parent exists before its child.
	for (const char *p : {"empty", "abc", "many", "dir1", "dir1/dir2"})
		ASSERT_EQ(ruk_sync_mkdirat(d, p, 0770), 0);
	for (const char *n : {"abc/a", "abc/b", "abc/c"})
		ruk_sync_close(ruk_sync_openat(d, n, O_CREAT | O_WRONLY, 0600));
	for (int i = 0; i < 1000; i++)
		ruk_sync_close(ruk_sync_openat(d, ("many/" + std::to_string(i)).c_str(),
					       O_CREAT | O_WRONLY, 0600));
	std::set<std::string> many;
	for (int i = 0; i < 1000; i++)
		many.insert(std::to_string(i));
	const struct {
		const char *path;
		int first;
		std::set<std::string> names;
	} cases[] = {
		{"empty", 0, {}},
		{"abc", 1, {"a", "b", "c"}},
		{"many", 1, many},
		{"missing", -ENOENT, {}},
		{"abc/a", -ENOTDIR, {}},
		{"dir1/", 1, {"dir2"}},
	};
	for (const auto &c : cases)
		for (u32 flags : {0u, 1u}) {
			listing s = list_sync(d, c.path, flags);
			listing co = list_co(dir + "/" + c.path, flags);
			EXPECT_EQ(s.first, c.first) << c.path;
			EXPECT_EQ(co.first, c.first) << c.path;
			std::set<std::string> got(s.names.begin(), s.names.end());
			// A set smaller than the vector means some name was listed twice.
			EXPECT_EQ(got.size(), s.names.size()) << c.path << ": a name came twice";
			EXPECT_EQ(got, c.names) << c.path;
			// The coroutine listing must match the synchronous one in order, not just as a set.
			EXPECT_EQ(co.names, s.names) << c.path;
			for (size_t i = 0; i < s.entries.size(); i++) {
				const ruk_dirent &e = s.entries[i];
				struct stat st;
				std::string rel = std::string(c.path) + "/" + s.names[i];
				ASSERT_EQ(fstatat(d, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
				// With the flag set, each entry must carry the same fields as lstat. Without it,
				// only the type bits are checked.
				if (flags) {
					EXPECT_EQ(e.mode, st.st_mode);
					EXPECT_EQ(e.ino, st.st_ino);
					EXPECT_EQ(e.size, (u64)st.st_size);
					EXPECT_EQ(e.nlink, st.st_nlink);
					EXPECT_EQ(e.blocks, (u64)st.st_blocks);
					// Nanoseconds since the epoch. For example, 2 s and 5 ns gives 2000000005.
					EXPECT_EQ(e.mtime_ns, (u64)st.st_mtim.tv_sec * 1000000000u +
								      (u64)st.st_mtim.tv_nsec);
				} else {
					EXPECT_EQ(e.mode, st.st_mode & S_IFMT);
				}
			}
		}
	ruk_sync_close(d);
}

} // namespace
