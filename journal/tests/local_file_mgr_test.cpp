// The local file manager: the error-kind table, real failures through the
// manager, and 64-bit inline results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ruk_local_io.h"
#include "ruk_sync_io_file.h"

namespace {

// Several errnos share one kind: ENOMEM, ENFILE and EMFILE all give 33, ENOSPC and EDQUOT both
// give 5, and EIO, EBADF, EINVAL and EACCES all give 6, while 0 gives 0.
TEST(LocalFileMgr, TranslateError)
{
	const std::pair<int, u32> rows[] = {
		{0, 0},	       {ENOENT, 8},  {ENOMEM, 33}, {ENFILE, 33}, {EMFILE, 33},
		{EEXIST, 70},  {ENOTDIR, 24}, {EISDIR, 25}, {ENOSPC, 5},  {EDQUOT, 5},
		{EIO, 6},      {EBADF, 6},   {EINVAL, 6},  {EACCES, 6},
	};
	for (auto [err, kind] : rows)
		EXPECT_EQ(ruk_sync_io_file_translate_error(err), kind) << err;
	// result_kind works on a whole operation result: a negated errno such as -ENOSPC gives that
	// errno's kind (5), and a positive byte count such as 4096 gives kind 0.
	EXPECT_EQ(ruk_sync_io_file_result_kind(-ENOSPC), 5u);
	EXPECT_EQ(ruk_sync_io_file_result_kind(4096), 0u);
}

struct Opened {
	s32 result;
	u32 kind;
	gio_file *file;
};

// Runs one path operation synchronously and returns its result, error kind and file. The file is
// taken out of the op and op->file is cleared before op_free, so the caller owns the returned file
// and closes it with close_file.
Opened open_path(gio_file_mgr *m, const std::string &path, u32 ro, bool create = false)
{
	gio_file_op *op = m->op_alloc(m, path.c_str());
	if (create)
		m->create(op);
	else
		m->open(op, ro);
	Opened o{op->result, m->get_error(op), op->file};
	op->file = nullptr;
	m->op_free(op);
	return o;
}

void close_file(gio_file_mgr *m, gio_file *f)
{
	// A close names no path: the op is allocated with nullptr and carries only the file.
	gio_file_op *op = m->op_alloc(m, nullptr);
	op->file = f;
	m->close(op);
	EXPECT_EQ(op->result, 0);
	m->op_free(op);
}

TEST(LocalFileMgr, RealFailures)
{
	std::string dir = std::filesystem::temp_directory_path() / "local-mgr-XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	gio_file_mgr *m = g_local_file_mgr_sync;

	// A file created through the manager must get permission bits 0600; the & 0777 drops the
	// file-type bits before comparing.
	Opened f = open_path(m, dir + "/plain", 0, true);
	ASSERT_EQ(f.result, 0);
	struct stat st;
	ASSERT_EQ(stat((dir + "/plain").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	close_file(m, f.file);

	struct Row {
		const char *name;
		std::string path;
		int err;
		u32 kind;
	};
	// Each row opens read-write (ro = 0) and expects the negated errno, its kind and no file.
	const Row rows[] = {
		{"missing file", dir + "/missing", -ENOENT, 8},
		{"directory opened read-write", dir, -EISDIR, 25},
		{"path through a regular file", dir + "/plain/x", -ENOTDIR, 24},
	};
	for (const Row &r : rows) {
		Opened o = open_path(m, r.path, 0);
		EXPECT_EQ(o.result, r.err) << r.name;
		EXPECT_EQ(o.kind, r.kind) << r.name;
		EXPECT_EQ(o.file, nullptr) << r.name;
	}
	std::filesystem::remove_all(dir);
}

TEST(LocalFileMgr, FullDevice)
{
	// /dev/full accepts the open but fails every write with ENOSPC, which exercises the write
	// path's error translation without filling a disk.
	if (access("/dev/full", W_OK) != 0)
		GTEST_SKIP() << "no /dev/full";
	gio_file_mgr *m = g_local_file_mgr_sync;
	Opened o = open_path(m, "/dev/full", 0);
	ASSERT_EQ(o.result, 0);
	gio_file *f = o.file;
	gio_io_op *op = f->op_alloc(f);
	char buf[4096] = {};
	f->write(op, buf, sizeof(buf), 0);
	EXPECT_EQ(op->result, -ENOSPC);
	EXPECT_EQ(f->get_error(op), 5u);
	f->op_free(op);
	close_file(m, f);
}

// Inline results keep all 64 bits: 2 GiB + 4 KiB to /dev/null from an
// untouched anonymous mapping costs neither memory nor disk.
TEST(LocalFileMgr, InlineResultKeeps64Bits)
{
	// 2 GiB + 4 KiB = 2147483648 + 4096 = 2147487744 bytes. That is past the largest signed 32-bit
	// value, so the result check below fails if the result is cut to 32 bits.
	const u64 len = (2ull << 30) + 4096;
	void *src = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	ASSERT_NE(src, MAP_FAILED);
	ruk_local_file_mgr lm;
	ASSERT_EQ(ruk_local_file_mgr_init(&lm, nullptr, 1), 0);
	EXPECT_EQ(lm.mode, 0600u);
	// The open hook sees every new file; the id stays empty unless it sets one.
	static int hooked;
	lm.open_hook = [](gio_file_mgr *, gio_file *f) {
		hooked++;
		EXPECT_EQ(f->persistent_id, nullptr);
		EXPECT_EQ(f->saved_op_alloc, nullptr);
	};
	Opened o = open_path(&lm.gio, "/dev/null", 0);
	ASSERT_EQ(o.result, 0);
	EXPECT_EQ(hooked, 1);
	EXPECT_STREQ(lm.gio.get_name(o.file), "/dev/null");
	gio_io_op *op = o.file->op_alloc(o.file);
	o.file->write(op, src, len, 0);
	EXPECT_EQ(op->result, 2147487744);
	o.file->op_free(op);
	close_file(&lm.gio, o.file);
	ruk_local_file_mgr_fini(&lm);
	munmap(src, len);
}

} // namespace
