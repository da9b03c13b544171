// The write cache's hot path against its bare copy routine: runs of 4 KiB
// and 256 KiB written through pmem_write into an area on /dev/shm, side by
// side with the chosen non-temporal copy of the same bytes into a second
// area of the same size in the same mapping. The write-out runs on the same
// loop whenever the writer waits for ring space: against a memory disk it
// adds its own copy of every page; against a disk that drops its writes the
// ratio is the cache's own overhead (expected near 1 at 256 KiB).
#include <fcntl.h>
#include <immintrin.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <ruk/ruk_io.h>

#include "pmem_cache.h"
#include "ruk_bench.h"

namespace {

constexpr u32 zone_pages = 256;
constexpr u32 zones = 64;
constexpr u64 area_bytes = 4ull << 20; // each of the two areas

// Writes run after run through the cache, zone after zone, reusing zones
// once the write-out has finished them.
class Writer {
public:
	// Starts at the zone after `pos`, where the previous writer stopped.
	Writer(pmem_cache *c, u32 run_pages, u64 &pos) : c_(c), pages_(run_pages), pos_(pos)
	{
		pos_ = (pos_ + zone_pages - 1) / zone_pages * zone_pages % (u64(zones) * zone_pages);
		buf_ = static_cast<u8 *>(stor_page_alloc_nofail(size_t(run_pages) << STOR_PAGE_SHIFT));
		memset(buf_, 0x5A, size_t(run_pages) << STOR_PAGE_SHIFT);
	}
	~Writer() { stor_page_free(buf_); }

	int write()
	{
		stor_disk *d = pmem_cache_disk(c_);
		if (pos_ % zone_pages == 0)
			pmem_cache_wait_zone_finish(c_, pos_, zone_pages);
		iovec v{buf_, size_t(pages_) << STOR_PAGE_SHIFT};
		const int r = d->write(d, pos_, 1, &v);
		pos_ = (pos_ + pages_) % (u64(zones) * zone_pages);
		return r;
	}

	// The same bytes with the copy routine alone, over the other area.
	void copy(u8 *area, u64 len)
	{
		const u64 bytes = u64(pages_) << STOR_PAGE_SHIFT;
		if (off_ + bytes > len)
			off_ = 0;
		c_->copy(area + off_, buf_, bytes);
		_mm_sfence();
		off_ += bytes;
	}

private:
	pmem_cache *c_;
	u32 pages_;
	u8 *buf_;
	u64 &pos_;
	u64 off_ = 0;
};

// A plain disk that drops what is written to it.
stor_disk null_disk()
{
	stor_disk d{};
	d.read = [](stor_disk *, u64, int, iovec *) { return 0; };
	d.write = [](stor_disk *, u64, int, iovec *) { return 0; };
	d.is_append_only = [](stor_disk *, u64) { return false; };
	d.get_write_ptr = [](stor_disk *, u64, u32 *) { return -RUK_ERR_NOTSUP; };
	d.flush = [](stor_disk *, u64, u32) { return 0; };
	d.finish = [](stor_disk *, u64, u32) { return 0; };
	d.erase = [](stor_disk *, u64, u32) { return 0; };
	d.close = [](stor_disk *) {};
	return d;
}

// The cache uses the first half of the mapping, the bare copies the second.
int bench(u8 *area, u64 len, stor_disk *backing, const char *label)
{
	len /= 2;
	u8 *other = area + len;
	stor_info info{};
	info.zone_size = zone_pages;
	info.zones = zones;
	pmem_cache c;
	pmem_cache_init(&c, backing, &info);
	u64 id;
	int rc = pmem_cache_format(&c, area, len, &id);
	u64 pos = 0;
	for (u32 pages : {1u, 64u}) {
		if (rc)
			break;
		Writer w(&c, pages, pos);
		const std::string name = std::string("pmem_write (") + label + ") vs copy " +
					 std::to_string(pages * 4) + " KiB";
		ruk::bench::compare(name.c_str(), pages == 1 ? 20000 : 400,
				    [&] { rc |= w.write(); }, [&] { w.copy(other, len); });
	}
	pmem_cache_fini(&c);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	if (access("/dev/shm", W_OK) != 0) {
		fprintf(stderr, "no /dev/shm\n");
		return 77;
	}
	const std::string path = "/dev/shm/pmem_cache_bench." + std::to_string(getpid());
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	void *area = nullptr;
	u64 len = 0;
	int rc = fd < 0 || ftruncate(fd, off_t(2 * area_bytes)) < 0 ? -1 : pmem_mmap(fd, &area, &len);
	if (fd >= 0)
		close(fd);
	if (rc) {
		fprintf(stderr, "%s: can't map (%d)\n", path.c_str(), rc);
		unlink(path.c_str());
		return 1;
	}

	ruk_process proc{};
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop")) {
		fprintf(stderr, "can't start the runtime process\n");
		return 1;
	}
	ruk_move_to_coroutine(&proc);
	stor_disk mem, null = null_disk();
	mem_disk_create(&mem, u64(zones) * zone_pages, zone_pages, false);
	rc = bench(static_cast<u8 *>(area), len, &mem, "memory disk");
	rc = rc ? rc : bench(static_cast<u8 *>(area), len, &null, "no-op disk");
	mem.close(&mem);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	pmem_munmap(area, len);
	unlink(path.c_str());
	if (rc)
		fprintf(stderr, "pmem_write failed: %d\n", rc);
	return rc ? 1 : 0;
}
