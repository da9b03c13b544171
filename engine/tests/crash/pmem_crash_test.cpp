// Process crashes of the write cache: a child maps an area on /dev/shm,
// writes through the cache onto a disk in a second /dev/shm file and reports
// every acknowledged write; the parent kills it at a random moment. The next
// child analyses what was left, checks that every acknowledged page is
// there (through the cache, then on the disk after write-out) and continues.
//
// The parent forks before any runtime process exists and creates none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <ruk/co.h>
#include <ruk/process.h>

#include "engine_test.h"
#include "pmem_cache.h"
#include "shm_disk.h"

namespace {

using namespace engine_test;

constexpr u32 zone_pages = 32;
constexpr u32 zones = 96;
constexpr u64 area_pages = 80;

// Pipe messages from a child.
struct Msg {
	u32 kind; // 'I' the new pmem id, 'R' ready to write, 'A' an acknowledged
		  // write, 'F' a finished zone
	u32 zone;
	u64 value; // the id, or the zone's acknowledged end
};

// What the parent knows, copied into each child by fork.
struct Known {
	u64 id = 0;
	std::vector<u32> acked = std::vector<u32>(zones, 0);
	std::vector<bool> finished = std::vector<bool>(zones, false);
	u32 zone = 0; // the zone the last child wrote in
};

struct Child {
	const std::string &area_path;
	const std::string &disk_path;
	const Known &known;
	int out;
	u32 seed;
	bool last; // check and exit instead of writing

	void send(u32 kind, u32 zone, u64 value)
	{
		const Msg m{kind, zone, value};
		if (write(out, &m, sizeof(m)) != sizeof(m))
			_exit(3);
	}

	static void check(bool ok, int code)
	{
		if (!ok)
			_exit(code);
	}

	// Pages [0, acked) of every zone hold their bytes on `d`.
	void check_acked(stor_disk *d, int code)
	{
		for (u32 z = 0; z < zones; z++) {
			const u32 n = known.acked[z];
			if (!n)
				continue;
			PageBuf got(n), want(n);
			iovec io{got.data(), got.size()};
			check(d->read(d, u64(z) * zone_pages, 1, &io) == 0, code);
			for (u32 p = 0; p < n; p++)
				fill_pattern(want.page_at(p), page, u64(z) * zone_pages + p);
			check(memcmp(got.data(), want.data(), got.size()) == 0, code);
		}
	}

	// Where writing continues: the last zone at its acknowledged end (or the
	// write pointer past it); the next zone once that one is full or finished.
	u64 resume_point(stor_disk *backing)
	{
		u32 z = known.zone, end = known.acked[z];
		u32 wp = 0;
		if (backing->get_write_ptr(backing, u64(z) * zone_pages, &wp) == 0)
			end = std::max(end, wp);
		if (known.finished[z] || end == zone_pages)
			return u64(z + 1) * zone_pages;
		return u64(z) * zone_pages + end;
	}

	void write_on(stor_disk *d, stor_disk *backing, pmem_cache *c)
	{
		std::mt19937 rng(seed);
		u64 pos = resume_point(backing);
		while (pos < u64(zones) * zone_pages) {
			const u32 z = u32(pos / zone_pages), off = u32(pos % zone_pages);
			if (off == 0 && backing->is_append_only(backing, pos))
				check(d->erase(d, pos, zone_pages) == 0, 11);
			const u32 n = std::min<u32>(1 + rng() % 8, zone_pages - off);
			PageBuf b(n);
			for (u32 p = 0; p < n; p++)
				fill_pattern(b.page_at(p), page, pos + p);
			iovec io{b.data(), b.size()};
			check(d->write(d, pos, 1, &io) == 0, 12);
			pos += n;
			send('A', z, off + n);
			if (pos % zone_pages && rng() % 16 == 0) { // finish the zone early
				check(d->finish(d, u64(z) * zone_pages, zone_pages) == 0, 13);
				check(pmem_cache_wait_zone_finish(c, u64(z) * zone_pages, zone_pages) == 0, 14);
				send('F', z, 0);
				pos = u64(z + 1) * zone_pages;
			}
			int32_t ms = 1; // a pace that leaves zones for every round
			ruk_co_wait_timeout(&ms);
		}
		for (;;)
			pause();
	}

	void body()
	{
		ShmDisk disk(disk_path);
		check(disk.ok(), 4);
		int fd = open(area_path.c_str(), O_RDWR);
		check(fd >= 0, 5);
		void *area;
		u64 len;
		check(pmem_mmap(fd, &area, &len) == 0, 6);
		close(fd);
		const stor_info info = [] {
			stor_info i{};
			i.zone_size = zone_pages;
			i.zones = zones;
			return i;
		}();
		pmem_cache c;
		pmem_cache_init(&c, disk.disk(), &info);
		stor_disk *d = pmem_cache_disk(&c);
		if (!known.id) {
			u64 id;
			check(pmem_cache_format(&c, area, len, &id) == 0, 7);
			send('I', 0, id);
		} else {
			check(pmem_cache_analyze(&c, area, len, known.id) == 0, 8);
			check_acked(d, 9);
			check(pmem_cache_write_out(&c) == 0, 10);
			check_acked(disk.disk(), 10);
		}
		if (last) {
			pmem_cache_fini(&c);
			_exit(0);
		}
		send('R', 0, 0);
		write_on(d, disk.disk(), &c);
	}

	[[noreturn]] void run()
	{
		ruk_process proc{};
		check(ruk_process_init(&proc) == 0, 2);
		check(ruk_process_start(&proc, "eventloop") == 0, 2);
		ruk_move_to_coroutine(&proc);
		body();
		_exit(1);
	}
};

// Reads every message the child sends for `ms` milliseconds (-1: until the
// pipe closes, or until it is ready to write with `until_ready`); true at
// end of file.
bool take_messages(int in, Known &k, int ms, bool until_ready = false)
{
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		pollfd p{in, POLLIN, 0};
		int left = -1;
		if (ms >= 0)
			left = int(std::max<s64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
							      until - std::chrono::steady_clock::now())
							      .count()));
		if (poll(&p, 1, left) <= 0)
			return false;
		Msg m;
		const ssize_t n = read(in, &m, sizeof(m));
		if (n <= 0)
			return true;
		EXPECT_EQ(n, ssize_t(sizeof(m)));
		if (m.kind == 'R' && until_ready) {
			return false;
		} else if (m.kind == 'I') {
			k.id = m.value;
		} else if (m.kind == 'A') {
			k.acked[m.zone] = u32(m.value);
			k.zone = m.zone;
		} else if (m.kind == 'F') {
			k.finished[m.zone] = true;
		}
	}
}

// One child: killed `kill_ms` after it is ready to write (or after its
// start with `early`) unless `last`; returns its wait status.
int run_child(const std::string &area, const std::string &disk, Known &k, u32 seed, int kill_ms,
	      bool early, bool last)
{
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	const pid_t pid = fork();
	if (pid == 0) {
		close(fds[0]);
		Child{area, disk, k, fds[1], seed, last}.run();
	}
	close(fds[1]);
	if (!last && (early || !take_messages(fds[0], k, -1, true)) &&
	    !take_messages(fds[0], k, kill_ms))
		kill(pid, SIGKILL);
	while (!take_messages(fds[0], k, -1)) {
	}
	close(fds[0]);
	int status = 0;
	EXPECT_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

TEST(PmemCrash, KilledWritersLoseNoAcknowledgedPage)
{
	if (access("/dev/shm", W_OK) != 0)
		GTEST_SKIP() << "no /dev/shm";
	for (bool ao : {true, false}) {
		SCOPED_TRACE(ao);
		const std::string base = "/dev/shm/pmem_crash_test." + std::to_string(getpid());
		const std::string area = base + ".area", disk = base + ".disk";
		struct Remove {
			const std::string &a, &b;
			~Remove()
			{
				unlink(a.c_str());
				unlink(b.c_str());
			}
		} remove{area, disk};
		ASSERT_TRUE(ShmDisk::create(disk, u64(zones) * zone_pages, zone_pages, ao));
		int fd = open(area.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, off_t(area_pages * page)), 0);
		close(fd);

		Known k;
		std::mt19937 rng(ao ? 21 : 22);
		// Ten rounds, and more while the children have not got past zone 0
		// (a loaded machine can kill them before they write much).
		for (int round = 0; round < 10 || (k.zone == 0 && round < 200); round++) {
			// Now and then the kill hits analysis or write-out.
			const bool early = rng() % 4 == 0;
			const int st = run_child(area, disk, k, rng(), int(rng() % 25), early, false);
			ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
				<< "round " << round << " status " << st;
		}
		EXPECT_GT(k.zone, 0u);
		const int st = run_child(area, disk, k, 0, 0, false, true);
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
	}
}

} // namespace
