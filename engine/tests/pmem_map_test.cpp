// The persistent-memory mapping routine, device-DAX detection on a fake sysfs
// tree, and the non-temporal copy routines against memcpy.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <ruk/cpu.h>

#include "engine_test.h"
#include "pmem_int.h"
#include "pmem_map.h"

namespace {

using engine_test::fill_pattern;
using engine_test::PageBuf;
namespace fs = std::filesystem;

struct Routine {
	const char *name;
	void (*copy)(void *, const void *, u64);
	u64 unit;
	bool (*supported)();
};

const Routine routines[] = {
	{"sse2", pmem_memcpy_sse2, 64, [] { return true; }},
	{"avx", pmem_memcpy_avx, 128, ruk_is_avx_supported},
	{"avx512f", pmem_memcpy_avx512f, 256, ruk_is_avx512f_supported},
};

// Every length from 1 to 64 units and a few multiples of 4096 bytes; the
// bytes past the length stay untouched.
TEST(PmemMap, CopiesMatchMemcpy)
{
	for (const Routine &rt : routines) {
		SCOPED_TRACE(rt.name);
		if (!rt.supported())
			continue;
		PageBuf from(34), to(34), want(34);
		fill_pattern(from.data(), from.size(), rt.unit);
		std::vector<u64> lens;
		for (u64 u = 1; u <= 64; u++)
			lens.push_back(u * rt.unit);
		for (u64 pages : {1, 3, 16, 33})
			lens.push_back(pages * 4096);
		for (u64 len : lens) {
			memset(to.data(), 0xA5, to.size());
			memset(want.data(), 0xA5, want.size());
			memcpy(want.data(), from.data(), len);
			rt.copy(to.data(), from.data(), len);
			_mm_sfence();
			ASSERT_EQ(memcmp(to.data(), want.data(), to.size()), 0) << len;
		}
	}
}

// A unique file on /dev/shm of `size` bytes, removed with the object.
struct ShmFile {
	std::string path;
	explicit ShmFile(off_t size)
	{
		path = "/dev/shm/pmem_map_test." + std::to_string(getpid());
		int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(ftruncate(fd, size), 0);
		close(fd);
	}
	~ShmFile() { unlink(path.c_str()); }
};

// The protection of the mapping at `p` from /proc/self/maps ("rw-s", ...).
std::string mapping_perms(const void *p)
{
	std::ifstream maps("/proc/self/maps");
	std::string line;
	const auto at = reinterpret_cast<uintptr_t>(p);
	while (std::getline(maps, line)) {
		unsigned long lo, hi;
		char perms[8];
		if (sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) == 3 && at >= lo && at < hi)
			return perms;
	}
	return "";
}

int map_path(const char *path, int flags, void **addr, u64 *len)
{
	int fd = open(path, flags);
	if (fd < 0)
		return -errno;
	int r = pmem_mmap(fd, addr, len);
	close(fd);
	return r;
}

TEST(PmemMap, MapsShmFilesByAccessMode)
{
	if (!fs::is_directory("/dev/shm"))
		GTEST_SKIP() << "no /dev/shm";
	ShmFile f(65536);
	void *addr = nullptr;
	u64 len = 0;
	ASSERT_EQ(map_path(f.path.c_str(), O_RDWR, &addr, &len), 0);
	EXPECT_EQ(len, 65536u);
	EXPECT_EQ(mapping_perms(addr), "rw-s");
	static_cast<u8 *>(addr)[4096] = 0x5A; // shared: visible through the file
	int fd = open(f.path.c_str(), O_RDONLY);
	u8 b = 0;
	ASSERT_EQ(pread(fd, &b, 1, 4096), 1);
	close(fd);
	EXPECT_EQ(b, 0x5A);
	EXPECT_EQ(pmem_munmap(addr, len), 0);

	ASSERT_EQ(map_path(f.path.c_str(), O_RDONLY, &addr, &len), 0);
	EXPECT_EQ(mapping_perms(addr), "r--s");
	EXPECT_EQ(static_cast<u8 *>(addr)[4096], 0x5A);
	EXPECT_EQ(pmem_munmap(addr, len), 0);
	EXPECT_EQ(pmem_munmap(nullptr, 0), 0);
}

TEST(PmemMap, RefusesWhatIsNoPersistentMemory)
{
	void *addr = nullptr;
	u64 len = 0;
	if (fs::is_directory("/dev/shm")) {
		ShmFile empty(0);
		EXPECT_EQ(map_path(empty.path.c_str(), O_RDWR, &addr, &len), -EINVAL);
	}
	EXPECT_EQ(map_path("/dev/null", O_RDWR, &addr, &len), -EINVAL);

	// A disk file system refuses the synchronous mapping.
	struct statfs sfs;
	ASSERT_EQ(statfs(".", &sfs), 0);
	if (sfs.f_type == 0x01021994)
		GTEST_SKIP() << "build directory on tmpfs";
	const std::string path = "pmem_map_test.disk." + std::to_string(getpid());
	int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, 65536), 0);
	const int r = pmem_mmap(fd, &addr, &len);
	close(fd);
	unlink(path.c_str());
	EXPECT_LT(r, 0);
	EXPECT_NE(r, -EINVAL);
}

// A fake sysfs tree: dev/char/M:m/subsystem links to a class directory, and
// the size file holds `size`.
struct FakeSys {
	fs::path root;
	FakeSys(const char *cls, const std::string &size)
	{
		root = fs::absolute("devdax_tree." + std::to_string(getpid()));
		fs::remove_all(root);
		fs::create_directories(root / "class" / cls);
		const fs::path dev = root / "dev" / "char" / "250:7";
		fs::create_directories(dev);
		fs::create_directory_symlink(root / "class" / cls, dev / "subsystem");
		std::ofstream(dev / "size") << size;
	}
	~FakeSys() { fs::remove_all(root); }
};

TEST(PmemMap, DetectsDevDaxOnFakeTree)
{
	struct Case {
		const char *cls;
		const char *size;
		bool detected;
	} cases[] = {
		{"dax", "1048576\n", true},
		{"dax", "1048576", false},
		{"dax", "18446744073709551615\n", false},
		{"mem", "1048576\n", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.cls) + " " + c.size);
		FakeSys sys(c.cls, c.size);
		struct stat st {};
		st.st_mode = S_IFCHR | 0600;
		st.st_rdev = makedev(250, 7);
		st.st_size = 0;
		const struct stat before = st;
		detect_devdax_at(sys.root.c_str(), &st);
		if (c.detected) {
			EXPECT_TRUE(S_ISREG(st.st_mode));
			EXPECT_EQ(st.st_size, 1048576);
		} else {
			EXPECT_EQ(st.st_mode, before.st_mode);
			EXPECT_EQ(st.st_size, before.st_size);
		}
	}
	// A character device that is no dax device, through the real tree.
	struct stat st;
	ASSERT_EQ(stat("/dev/null", &st), 0);
	const struct stat before = st;
	detect_devdax(&st);
	EXPECT_EQ(st.st_mode, before.st_mode);
	EXPECT_EQ(st.st_size, before.st_size);
}

} // namespace
