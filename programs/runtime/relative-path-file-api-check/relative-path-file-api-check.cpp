// relative-path-file-api-check: holds the runtime's synchronous
// directory-relative file calls and its directory listing to the Linux
// semantics of the matching system calls, in a fixed sequence of units run
// inside one test directory.
//
//   relative-path-file-api-check [DIR]     (DIR defaults to /root/test)
//
// Every expectation that fails stops the program through ruk_bug_at, naming
// the unit ("BUG at relative-path-file-api-check:<line> in <unit>()"). Each
// unit removes what it made, so DIR is left as it was found; the run exits 0.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>

#include <ruk/dirent.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/sync_io.h>

namespace {

// The stop names this program, not the source file, and the failing unit.
#define API_CHECK(cond) \
	do { \
		if (!(cond)) [[unlikely]] { \
			static const ruk_bug_site api_check_site_ = {"relative-path-file-api-check", \
								     __func__, __LINE__}; \
			ruk_bug_at(&api_check_site_); \
		} \
	} while (0)

// Allocation tags: a failed allocation stops naming one of them.
constexpr char kTagLinkBuf[] = "relative-path-file-api-check:268";
constexpr char kTagDanglingTarget[] = "relative-path-file-api-check:295";
constexpr char kTagFileLinkBuf[] = "relative-path-file-api-check:458";
constexpr char kTagFdArray[] = "relative-path-file-api-check:522";
constexpr char kTagFdArrayGrow[] = "relative-path-file-api-check:527";

constexpr int kDirMode = 0770;
constexpr size_t kLinkBufBytes = 1024;
constexpr size_t kFirstFdSlots = 4096;

// The test directory; every name below is relative to it unless another
// descriptor is named.
int D = -1;

u32 file_type(u32 mode)
{
	return mode & S_IFMT;
}

// open succeeds (and the descriptor is closed again) or fails.
bool opens(int dirfd, const char *name, int flags, int mode = 0)
{
	int fd = ruk_sync_openat(dirfd, name, flags, mode);
	if (fd < 0)
		return false;
	ruk_sync_close(fd);
	return true;
}

// fstatat's file type, or 0 when it fails.
u32 type_at(int dirfd, const char *name, int flags)
{
	struct stat st;
	if (ruk_sync_fstatat(dirfd, name, &st, flags) != 0)
		return 0;
	return file_type(st.st_mode);
}

void _mkfile(int dirfd, const char *name)
{
	API_CHECK(opens(dirfd, name, O_CREAT | O_EXCL | O_WRONLY, kDirMode));
	API_CHECK(!opens(dirfd, name, O_DIRECTORY));
	API_CHECK(!opens(dirfd, name, O_CREAT | O_EXCL | O_WRONLY, kDirMode));
	int fd = ruk_sync_openat(dirfd, name, O_WRONLY, 0);
	API_CHECK(fd >= 0);
	unsigned char data[1024];
	for (size_t i = 0; i < sizeof data; i++)
		data[i] = (unsigned char)i;
	API_CHECK(ruk_sync_nwrite(fd, 0, data, sizeof data) == (s64)sizeof data);
	API_CHECK(ruk_sync_close(fd) == 0);
}

void unit_test_open_self_dir()
{
	API_CHECK(opens(D, ".", O_DIRECTORY));
	API_CHECK(!opens(D, ".", O_DIRECTORY | O_CREAT, kDirMode));
	API_CHECK(!opens(D, ".", O_DIRECTORY | O_WRONLY));
	API_CHECK(!opens(D, ".", O_DIRECTORY | O_RDWR));
}

void unit_test_mkrmdir()
{
	struct stat st;
	API_CHECK(ruk_sync_mkdirat(D, "dir1", kDirMode) == 0);
	API_CHECK(ruk_sync_renameat(D, "dir1", D, "dir2") == 0);
	API_CHECK(ruk_sync_fstatat(D, "dir2", &st, 0) == 0);
	API_CHECK(!opens(D, "dir2", O_DIRECTORY | O_CREAT, kDirMode));
	API_CHECK(!opens(D, "dir2", O_DIRECTORY | O_WRONLY));
	API_CHECK(!opens(D, "dir2", O_DIRECTORY | O_RDWR));
	int E = ruk_sync_openat(D, "dir2", O_DIRECTORY, 0);
	API_CHECK(E >= 0);
	_mkfile(E, "file1");
	API_CHECK(ruk_sync_fstatat(D, "dir2", &st, 0) == 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir2") != 0);
	API_CHECK(ruk_sync_unlinkat(E, "file1", 0) == 0);
	API_CHECK(ruk_sync_close(E) == 0);
	API_CHECK(ruk_sync_mkdirat(D, "dir2", kDirMode) != 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir2") == 0);
}

void unit_test_mkrmfile()
{
	struct stat st;
	_mkfile(D, "file1");
	API_CHECK(ruk_sync_renameat(D, "file1", D, "file2") == 0);
	API_CHECK(ruk_sync_fstatat(D, "file2", &st, 0) == 0);
	API_CHECK(!opens(D, "file2", O_CREAT | O_EXCL | O_WRONLY, kDirMode));
	API_CHECK(!opens(D, "file2", O_DIRECTORY));
	API_CHECK(opens(D, "file2", O_RDONLY));
	API_CHECK(ruk_sync_unlinkat(D, "file2", 0) == 0);
}

// A symbolic link "link1" to the directory "dir1".
void _test_dir_link()
{
	API_CHECK(ruk_sync_symlinkat("dir1", D, "link1") == 0);
	API_CHECK(ruk_sync_symlinkat("dir1", D, "link1") != 0);
	API_CHECK(!opens(D, "link1", O_DIRECTORY | O_NOFOLLOW));
	API_CHECK(!opens(D, "link1", O_NOFOLLOW));
	API_CHECK(opens(D, "link1", O_DIRECTORY));
	API_CHECK(opens(D, "link1", O_RDONLY));

	int fd = ruk_sync_openat(D, "link1", O_PATH | O_NOFOLLOW, 0);
	API_CHECK(fd >= 0);
	struct stat st;
	API_CHECK(ruk_sync_fstat(fd, &st) == 0);
	API_CHECK(file_type(st.st_mode) == S_IFLNK);
	API_CHECK(ruk_sync_close(fd) == 0);

	API_CHECK(type_at(D, "link1", AT_SYMLINK_NOFOLLOW) == S_IFLNK);
	API_CHECK(type_at(D, "link1", 0) == S_IFDIR);
	API_CHECK(type_at(D, "link1/", AT_SYMLINK_NOFOLLOW) == S_IFDIR);
	API_CHECK(ruk_sync_renameat(D, "link1", D, "link2") == 0);
	API_CHECK(type_at(D, "link2", AT_SYMLINK_NOFOLLOW) == S_IFLNK);

	static ruk_alloc_site site;
	char *buf = (char *)__ruk_malloc(&site, kTagLinkBuf, 1, kLinkBufBytes);
	API_CHECK(ruk_sync_readlinkat(D, "link2/", buf, kLinkBufBytes) < 0);
	API_CHECK(ruk_sync_readlinkat(D, "link2", buf, kLinkBufBytes) == 4);
	API_CHECK(memcmp(buf, "dir1", 4) == 0);
	__ruk_free(buf);

	API_CHECK(ruk_sync_rmdirat(D, "link2") != 0);
	API_CHECK(ruk_sync_unlinkat(D, "link2", AT_REMOVEDIR) != 0);
	API_CHECK(ruk_sync_unlinkat(D, "link2", 0) == 0);
}

// A dangling symbolic link: "dlink1" to "dir12", which does not exist.
void _create_dir_link()
{
	static ruk_alloc_site site;
	char *target = (char *)__ruk_zmalloc(&site, kTagDanglingTarget, 1, 6);
	memcpy(target, "dir12", 5);
	API_CHECK(ruk_sync_symlinkat(target, D, "dlink1") == 0);
	API_CHECK(ruk_sync_symlinkat(target, D, "dlink1") != 0);
	__ruk_free(target);
	API_CHECK(ruk_sync_renameat(D, "dlink1", D, "dlink2") == 0);
	struct stat st;
	API_CHECK(ruk_sync_fstatat(D, "dlink2", &st, 0) != 0);
	API_CHECK(type_at(D, "dlink2", AT_SYMLINK_NOFOLLOW) == S_IFLNK);
	API_CHECK(ruk_sync_unlinkat(D, "dlink2", 0) == 0);
}

void unit_test_dir_link()
{
	API_CHECK(ruk_sync_mkdirat(D, "dir1", kDirMode) == 0);
	API_CHECK(ruk_sync_linkat(D, "dir1", D, "hlink1", 0) != 0);
	API_CHECK(ruk_sync_linkat(D, "dir1", D, "hlink1", AT_SYMLINK_FOLLOW) != 0);
	_test_dir_link();
	_create_dir_link();
	API_CHECK(ruk_sync_unlinkat(D, "dir1", 0) != 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir1") == 0);
}

// A symbolic link "slink1" to the regular file "file1".
void _test_file_slink()
{
	API_CHECK(ruk_sync_symlinkat("file1", D, "slink1") == 0);
	API_CHECK(ruk_sync_symlinkat("file1", D, "slink1") != 0);
	API_CHECK(!opens(D, "slink1", O_NOFOLLOW));
	API_CHECK(opens(D, "slink1", O_RDONLY));

	int fd = ruk_sync_openat(D, "slink1", O_PATH | O_NOFOLLOW, 0);
	API_CHECK(fd >= 0);
	struct stat st;
	API_CHECK(ruk_sync_fstat(fd, &st) == 0);
	API_CHECK(file_type(st.st_mode) == S_IFLNK);
	API_CHECK(ruk_sync_close(fd) == 0);

	API_CHECK(ruk_sync_renameat(D, "slink1", D, "slink2") == 0);
	API_CHECK(type_at(D, "slink2", AT_SYMLINK_NOFOLLOW) == S_IFLNK);
	API_CHECK(type_at(D, "slink2", 0) == S_IFREG);

	static ruk_alloc_site site;
	char *buf = (char *)__ruk_malloc(&site, kTagFileLinkBuf, 1, kLinkBufBytes);
	API_CHECK(ruk_sync_readlinkat(D, "slink2", buf, kLinkBufBytes) == 5);
	API_CHECK(memcmp(buf, "file1", 5) == 0);
	__ruk_free(buf);

	API_CHECK(ruk_sync_unlinkat(D, "slink2", AT_REMOVEDIR) != 0);
	API_CHECK(ruk_sync_unlinkat(D, "slink2", 0) == 0);
}

// A hard link "hlink1" to the regular file "file1".
void _test_file_hlink()
{
	API_CHECK(ruk_sync_linkat(D, "file2", D, "hlink1", 0) != 0);
	API_CHECK(ruk_sync_linkat(D, "file1", D, "hlink1", 0) == 0);
	API_CHECK(ruk_sync_linkat(D, "file1", D, "hlink1", 0) != 0);
	API_CHECK(opens(D, "hlink1", O_RDONLY));
	API_CHECK(opens(D, "hlink1", O_NOFOLLOW));
	API_CHECK(ruk_sync_renameat(D, "hlink1", D, "hlink2") == 0);

	struct stat file, link;
	API_CHECK(ruk_sync_fstatat(D, "file1", &file, 0) == 0);
	API_CHECK(ruk_sync_fstatat(D, "hlink2", &link, 0) == 0);
	API_CHECK(file_type(file.st_mode) == S_IFREG);
	API_CHECK(link.st_nlink == 2);
	API_CHECK(file.st_ino == link.st_ino);
	API_CHECK(ruk_sync_unlinkat(D, "hlink2", AT_REMOVEDIR) != 0);
	API_CHECK(ruk_sync_unlinkat(D, "hlink2", 0) == 0);
}

void unit_test_file_link()
{
	_mkfile(D, "file1");
	_test_file_slink();
	_test_file_hlink();

	// Hard links made through a symbolic link: following it links the file,
	// otherwise the link itself.
	if (ruk_sync_symlinkat("file1", D, "slink3") == 0) {
		API_CHECK(ruk_sync_linkat(D, "slink3", D, "hlink3", AT_SYMLINK_FOLLOW) == 0);
		API_CHECK(ruk_sync_unlinkat(D, "hlink3", 0) == 0);
		API_CHECK(ruk_sync_linkat(D, "slink3", D, "hlink4", 0) == 0);
		API_CHECK(type_at(D, "hlink4", AT_SYMLINK_NOFOLLOW) == S_IFLNK);
		API_CHECK(type_at(D, "hlink4", 0) == S_IFREG);
		API_CHECK(ruk_sync_unlinkat(D, "hlink4", AT_REMOVEDIR) != 0);
		API_CHECK(ruk_sync_unlinkat(D, "hlink4", 0) == 0);
		API_CHECK(ruk_sync_unlinkat(D, "slink3", 0) == 0);
	}
	API_CHECK(ruk_sync_unlinkat(D, "file1", AT_REMOVEDIR) != 0);
	API_CHECK(ruk_sync_unlinkat(D, "file1", 0) == 0);
}

// Opens descriptors until the process limit refuses one, which must be
// reported as -EMFILE, then closes them all, the last one first.
void unit_test_fdleak()
{
	static ruk_alloc_site site, grow_site;
	size_t slots = kFirstFdSlots;
	int *fds = (int *)__ruk_malloc(&site, kTagFdArray, 1, slots * sizeof(int));
	u32 fd_count = 0;
	int rc;
	while ((rc = ruk_sync_openat(D, ".", O_DIRECTORY, 0)) >= 0) {
		if (fd_count == slots) {
			slots *= 2;
			fds = (int *)__ruk_realloc(&grow_site, kTagFdArrayGrow, 1, fds, slots * sizeof(int));
		}
		fds[fd_count++] = rc;
	}
	ruk_log(2, "rc=%d, fd_count=%u", rc, fd_count);
	API_CHECK(rc == -EMFILE);
	while (fd_count > 0)
		API_CHECK(ruk_sync_close(fds[--fd_count]) == 0);
	__ruk_free(fds);
}

char type_letter(u32 mode)
{
	switch (file_type(mode)) {
	case S_IFBLK: return 'b';
	case S_IFCHR: return 'c';
	case S_IFDIR: return 'd';
	case S_IFIFO: return 'p';
	case S_IFLNK: return 'l';
	case S_IFSOCK: return 's';
	case S_IFREG: return '-';
	default: return '?';
	}
}

// Logs the entries from `entry` on while the last result is positive, and
// returns the last result: 0 at the end, negative on an error.
int _print_dir(ruk_dirent *entry, int rc)
{
	while (rc > 0) {
		time_t secs = (time_t)(entry->mtime_ns / 1000000000ull);
		struct tm tm;
		char when[128] = "";
		if (localtime_r(&secs, &tm))
			strftime(when, sizeof when, "%x %X", &tm);
		ruk_log(2, "  %c %10llu %s %06o %10llu %10llu %10llu %s", type_letter(entry->mode),
			(unsigned long long)entry->ino, when, entry->mode, (unsigned long long)entry->size,
			(unsigned long long)entry->nlink, (unsigned long long)entry->blocks, entry->name);
		rc = ruk_dirent_next(entry);
	}
	return rc;
}

void unit_test_dir()
{
	API_CHECK(ruk_sync_mkdirat(D, "dir1", kDirMode) == 0);
	_mkfile(D, "file1");
	ruk_dirent *entry = nullptr;
	int rc = ruk_dirent_firstat(D, ".", RUK_DIRENT_STAT, &entry);
	if (rc < 0) {
		ruk_log(0, "ruk_dirent_firstat() failed (err=%d)", rc);
		API_CHECK(rc >= 0);
	}
	rc = _print_dir(entry, rc);
	if (rc < 0) {
		ruk_log(0, "ruk_dirent_next() failed (err=%d)", rc);
		API_CHECK(rc >= 0);
	}
	ruk_dirent_close(entry);
	API_CHECK(ruk_sync_unlinkat(D, "file1", 0) == 0);
	API_CHECK(ruk_sync_unlinkat(D, "dir1", AT_REMOVEDIR) == 0);
}

// Whether the listing of `path` has at least one entry and `first` first.
bool first_entry_is(const char *path, const char *first)
{
	ruk_dirent *entry = nullptr;
	int rc = ruk_dirent_firstat(D, path, 0, &entry);
	bool ok = rc >= 1 && strcmp(entry->name, first) == 0;
	ruk_dirent_close(entry);
	return ok;
}

void unit_test_paths()
{
	API_CHECK(ruk_sync_mkdirat(D, "dir1", kDirMode) == 0);
	API_CHECK(ruk_sync_mkdirat(D, "dir3", kDirMode) == 0);
	API_CHECK(ruk_sync_mkdirat(D, "dir1/dir2", kDirMode) == 0);
	API_CHECK(ruk_sync_mkdirat(D, "dir3/dir4", kDirMode) == 0);
	_mkfile(D, "dir1/dir2/file1");
	API_CHECK(first_entry_is("dir1", "dir2"));
	API_CHECK(first_entry_is("dir1/dir2", "file1"));
	API_CHECK(type_at(D, "dir1/dir2/file1", 0) == S_IFREG);

	// A trailing slash names the same directory.
	ruk_dirent *entry = nullptr;
	int rc = ruk_dirent_firstat(D, "dir1/", RUK_DIRENT_STAT, &entry);
	if (rc < 1 || strcmp(entry->name, "dir2") != 0) {
		_print_dir(entry, rc);
		ruk_bug("relative-path-file-api-check", __LINE__, __func__);
	}
	ruk_dirent_close(entry);

	API_CHECK(!opens(D, "dir2", O_RDONLY));
	API_CHECK(!opens(D, "dir2/file2", O_CREAT | O_WRONLY, kDirMode));
	API_CHECK(!opens(D, "dir1/dir2/file1/", O_RDONLY));
	API_CHECK(ruk_sync_symlinkat("../dir1/dir2", D, "dir3/link1") == 0);
	API_CHECK(!opens(D, "dir3/link1", O_NOFOLLOW));
	API_CHECK(opens(D, "dir3/link1/", O_NOFOLLOW));
	API_CHECK(opens(D, "dir3/link1/file1", O_NOFOLLOW));
	API_CHECK(ruk_sync_rmdirat(D, "dir3/link1") != 0);
	API_CHECK(ruk_sync_unlinkat(D, "dir3/link1", 0) == 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir1") != 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir1/dir2") != 0);
	API_CHECK(ruk_sync_unlinkat(D, "dir1/dir2/file1", AT_REMOVEDIR) != 0);
	API_CHECK(ruk_sync_unlinkat(D, "dir1/dir2/file1", 0) == 0);
	API_CHECK(ruk_sync_unlinkat(D, "dir1/dir2", 0) != 0);
	API_CHECK(ruk_sync_unlinkat(D, "dir1/dir2", AT_REMOVEDIR) == 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir1") == 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir3/dir4") == 0);
	API_CHECK(ruk_sync_rmdirat(D, "dir3") == 0);
}

} // namespace

int main(int argc, char **argv)
{
	const char *dir = argc > 1 ? argv[1] : "/root/test";
	ruk_malloc_debug_enable();
	__ruk_log_level = 9;
	D = ruk_sync_open(dir, O_DIRECTORY, 0);
	if (D < 0)
		ruk_log_syserror(0, -D, "relative-path-file-api-check: can't open the test directory %s",
				 dir);
	API_CHECK(D >= 0);

	unit_test_open_self_dir();
	unit_test_mkrmdir();
	unit_test_mkrmfile();
	unit_test_dir_link();
	unit_test_file_link();
	unit_test_fdleak();
	unit_test_dir();
	unit_test_paths();

	API_CHECK(ruk_sync_close(D) == 0);
	return 0;
}
