// The block disk: regular files, block devices and host-managed zoned drives
// behind the stor_disk table.
//
// The data path is one coroutine-file call per operation on the caller's
// iovecs. Zone state lives on the drive: the disk keeps only the zone size
// and where the sequential zones begin, and asks the drive for a write
// pointer when one is wanted.
#include <fcntl.h>
#include <linux/blkzoned.h>
#include <linux/fs.h>
#include <linux/nvme_ioctl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <ruk/errors.h>
#include <ruk/filejob.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/sync_io.h>

#include "blk_disk.h"
#include "stor_int.h"

namespace {

// Puts regular files, block devices and zoned drives behind the stor_disk table, with every system
// call going through a replaceable blk_sys_ops table. Opening is split in two: blk_disk_open_fd
// stats, opens and locks the path and copies it, then blk_disk_create_from_fd sizes the medium,
// walks any zones and chooses one of five fixed slot sets. After that, each operation recovers the
// blk_disk from the stor_disk pointer and works on its coroutine file. Zone write pointers are
// never cached: the drive is asked each time, and the only zone facts kept are the zone size and
// the page where sequential zones begin.
constexpr unsigned sectors_per_page = stor::page_size / 512;
constexpr u32 report_zones = 64;
constexpr u32 file_flags_rw = 0x4000;
constexpr u32 file_flags_ro = 0x4002;

int sys_flock(int fd, int op)
{
	return flock(fd, op) < 0 ? -errno : 0;
}

// The relaxed load in sys() is enough here because only the pointer is swapped; each ops table is
// itself a constant. This pointer starts at the default table.
std::atomic<const blk_sys_ops *> g_sys{&blk_default_sys_ops};

const blk_sys_ops &sys()
{
	return *g_sys.load(std::memory_order_relaxed);
}

// The cast expects the stor_disk to begin the blk_disk object. blk_disk_create_from_fd hands out
// &b->disk, and blk_disk_close casts it back the same way.
blk_disk *blk(stor_disk *d)
{
	return reinterpret_cast<blk_disk *>(d);
}

// Logs the system error `err` (positive) and returns it as a runtime code.
int sys_fail(int err, const char *what, const char *path)
{
	ruk_log_syserror(0, err, "'%s': %s", path, what);
	return -ruk_errno_to_err(err);
}

// Whether pages [page, page + count) end within `limit`, without overflow.
bool within(u64 page, u64 count, u64 limit)
{
	// Subtracting from the limit instead of adding to the page keeps the check free of wraparound.
	// For example, page 10, count 5, limit 12 fails, because 5 > 12 - 10.
	return page <= limit && count <= limit - page;
}

u64 iovec_bytes(int nvec, const struct iovec *vec)
{
	u64 total = 0;
	for (int i = 0; i < nvec; i++)
		total += vec[i].iov_len;
	return total;
}

char *copy_path(const char *path)
{
	size_t n = strlen(path) + 1;
	auto *p = static_cast<char *>(ruk_malloc_nofail(n));
	memcpy(p, path, n);
	return p;
}

// The operation slots of each kind of disk.
struct Slots {
	decltype(stor_disk::read) read;
	decltype(stor_disk::write) write;
	decltype(stor_disk::is_append_only) is_append_only;
	decltype(stor_disk::get_write_ptr) get_write_ptr;
	decltype(stor_disk::flush) flush;
	decltype(stor_disk::finish) finish;
	decltype(stor_disk::erase) erase;
};

// Read-only disks turn writes into -RUK_ERR_ROFS and turn flush, finish and erase into no-ops. In
// the writable sets, plain files and devices use the sync call as their finish.
constexpr Slots read_only_slots = {blk_disk_read, blk_disk_fail_write, blk_disk_plain_is_append_only,
				   blk_disk_plain_get_write_ptr, blk_disk_nop_flush, blk_disk_nop_flush,
				   blk_disk_nop_erase};
constexpr Slots file_slots = {blk_disk_read, blk_disk_write, blk_disk_plain_is_append_only,
			      blk_disk_plain_get_write_ptr, blk_disk_flush, blk_disk_flush,
			      blk_disk_nop_erase};
constexpr Slots bdev_slots = {blk_disk_read, blk_disk_write, blk_disk_plain_is_append_only,
			      blk_disk_plain_get_write_ptr, blk_disk_flush, blk_disk_flush,
			      blk_disk_ssd_erase};
constexpr Slots zoned_slots = {blk_disk_read, blk_disk_write, blk_disk_zoned_is_append_only,
			       blk_disk_zoned_get_write_ptr, blk_disk_flush, blk_disk_zoned_finish,
			       blk_disk_zoned_erase};
constexpr Slots zoned_read_only_slots = {blk_disk_read, blk_disk_fail_write,
					 blk_disk_zoned_is_append_only,
					 blk_disk_zoned_get_write_ptr, blk_disk_nop_flush,
					 blk_disk_nop_flush, blk_disk_nop_erase};

void set_slots(stor_disk *d, const Slots &s)
{
	d->read = s.read;
	d->write = s.write;
	d->is_append_only = s.is_append_only;
	d->get_write_ptr = s.get_write_ptr;
	d->flush = s.flush;
	d->finish = s.finish;
	d->erase = s.erase;
	// The close slot is the same for every kind of disk, so it is set outside the tables.
	d->close = blk_disk_close;
}

// What the zone walk found.
struct ZoneLayout {
	bool zoned = false;
	u64 zone_sectors = 0;
	u32 conventional = 0;
	u32 total = 0;
	u64 first_seq_sector = 0;
	bool seen_seq = false;
};

// One zone report buffer: the header and `n` records.
struct ZoneReport {
	// The buffer holds the report header followed by room for n zone records, zero-filled. Copying
	// is deleted so the buffer is never freed twice.
	explicit ZoneReport(u32 n)
		: buf(static_cast<blk_zone_report *>(
			  ruk_zmalloc_nofail(sizeof(blk_zone_report) + n * sizeof(blk_zone)))),
		  cap(n)
	{
	}
	~ZoneReport() { ruk_free(buf); }
	ZoneReport(const ZoneReport &) = delete;
	ZoneReport &operator=(const ZoneReport &) = delete;

	// 0 or a negative errno.
	int ask(int fd, u64 sector)
	{
		// Both fields are set on every call because the kernel rewrites nr_zones with the number
		// of records it returned.
		buf->sector = sector;
		buf->nr_zones = cap;
		return sys().ioctl(fd, BLKREPORTZONE, buf);
	}

	blk_zone_report *buf;
	u32 cap;
};

int layout_error(const char *fmt, const char *path, unsigned long long a = 0,
		 unsigned long long b = 0)
{
	ruk_log(0, fmt, path, a, b);
	return -RUK_ERR_NOTSUP;
}

// Walks the zones, 64 per call, checking that they tile the device with one
// length and that conventional zones come only before sequential ones.
int walk_zones(int fd, const char *path, u64 dev_sectors, ZoneLayout *out)
{
	// Records come back 64 at a time. Each batch continues the walk from where the previous zone
	// ended.
	ZoneReport rep(report_zones);
	u64 covered = 0;
	bool first = true;
	while (covered < dev_sectors) {
		int rc = rep.ask(fd, covered);
		if (rc < 0) {
			// ENOTTY on the very first report means the device has no zones. The walk then returns
			// 0 with zoned still false.
			if (first && rc == -ENOTTY)
				return 0;
			return sys_fail(-rc, "BLKREPORTZONE failed", path);
		}
		first = false;
		out->zoned = true;
		if (rep.buf->nr_zones == 0)
			break;
		// The i < cap bound keeps the loop inside the buffer even if the reported count is larger.
		for (u32 i = 0; i < rep.buf->nr_zones && i < rep.cap; i++) {
			const blk_zone &z = rep.buf->zones[i];
			// A zone of length 0 would never advance the walk.
			if (z.len == 0)
				return layout_error("'%s': drive reports an empty zone at %llu", path,
						    z.start);
			if (z.start != covered)
				return layout_error("'%s': unexpected zone start (%llu instead of %llu)",
						    path, z.start, covered);
			if (out->zone_sectors == 0)
				out->zone_sectors = z.len;
			else if (z.len != out->zone_sectors)
				return layout_error("'%s': drive has zones with different sizes (%llu and %llu)",
						    path, out->zone_sectors, z.len);
			if (z.type == BLK_ZONE_TYPE_CONVENTIONAL) {
				if (out->seen_seq)
					return layout_error("'%s': drive has multiple regions with conventional zones",
							    path);
				out->conventional++;
			} else if (!out->seen_seq) {
				out->seen_seq = true;
				out->first_seq_sector = z.start;
			}
			out->total++;
			covered = z.start + z.len;
		}
	}
	// An empty report before the device end is reached counts as an incomplete zone list.
	if (out->zoned && covered < dev_sectors)
		return layout_error("'%s': zone list is incomplete", path);
	return 0;
}

bool is_conventional(blk_disk *b, u64 page)
{
	// Pages before the first sequential zone are conventional. Non-zoned disks set the boundary to
	// the disk size, so every page counts as conventional there.
	return page < b->first_seq_page;
}

} // namespace

extern "C" {

const blk_sys_ops blk_default_sys_ops = {
	ruk_sync_stat,	   ruk_sync_open,	 ruk_sync_close,     sys_flock,
	ruk_sync_lseek,	   ruk_sync_ioctl,	 ruk_co_file_alloc_aio, ruk_co_file_readv,
	ruk_co_file_writev, ruk_co_file_sync, ruk_co_file_close,
};

const blk_sys_ops *blk_set_sys_ops(const blk_sys_ops *ops)
{
	// Passing NULL restores the default table. The previous table is returned so a caller can put
	// it back later.
	return g_sys.exchange(ops ? ops : &blk_default_sys_ops);
}

bool has_volatile_write_cache(int fd)
{
	constexpr size_t identify_len = 4096;
	auto *data = static_cast<u8 *>(ruk_zmalloc_nofail(identify_len));
	nvme_admin_cmd cmd{};
	cmd.opcode = 0x06;
	cmd.cdw10 = 1;
	cmd.addr = reinterpret_cast<uintptr_t>(data);
	cmd.data_len = identify_len;
	bool cache = true;
	// If the admin command fails, a cache is assumed to be present. Otherwise the first bit of
	// byte 525 of the returned data decides.
	if (sys().ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd) >= 0)
		cache = data[525] & 1;
	ruk_free(data);
	return cache;
}

int blk_disk_open_fd(blk_open_info *out, const char *path, bool read_only)
{
	*out = {};
	// A failed open leaves fd at -1, and write_cache defaults to present. Read-only devices and
	// regular files keep that default.
	out->fd = -1;
	out->read_only = read_only;
	out->write_cache = 1;
	struct stat st;
	if (int rc = sys().stat(path, &st); rc < 0)
		return sys_fail(-rc, "stat failed", path);
	const int access = read_only ? O_RDONLY : O_RDWR;
	int fd;
	if (S_ISBLK(st.st_mode)) {
		// O_EXCL on a block device makes the open fail while another exclusive user holds the
		// device.
		fd = sys().open(path, O_DIRECT | O_EXCL | access, 0);
		if (fd < 0)
			return sys_fail(-fd, "block device open failed", path);
		if (!read_only)
			out->write_cache = has_volatile_write_cache(fd);
	} else if (S_ISREG(st.st_mode)) {
		fd = sys().open(path, O_DIRECT | access, 0);
		if (fd < 0)
			return sys_fail(-fd, "file open failed", path);
		// The lock is non-blocking: shared for read-only opens, exclusive otherwise. A lock held
		// elsewhere gives -RUK_ERR_BUSY, and the new descriptor is closed first.
		int rc = sys().flock(fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB);
		if (rc < 0) {
			ruk_log_syserror(0, -rc, "'%s': file lock failed", path);
			sys().close(fd);
			return -RUK_ERR_BUSY;
		}
	} else {
		ruk_log(0, "'%s': not a block device", path);
		return -RUK_ERR_NOTSUP;
	}
	out->fd = fd;
	out->mode = st.st_mode & S_IFMT;
	// The caller now owns fd and path. blk_disk_create_from_fd either keeps both or, through its
	// fail lambda, closes and frees them.
	out->path = copy_path(path);
	return 0;
}

int blk_disk_create_from_fd(const blk_open_info *info, ruk_co_aio_ctx *ctx, stor_disk **out)
{
	const char *path = info->path;
	// Every error path after the open releases the descriptor and the path copy through this
	// lambda, so neither leaks.
	auto fail = [&](int rc) {
		sys().close(info->fd);
		ruk_free(info->path);
		return rc;
	};
	u64 bytes = 0;
	ZoneLayout zl;
	if (S_ISREG(info->mode)) {
		s64 end = sys().lseek(info->fd, 0, SEEK_END);
		if (end < 0)
			return fail(-ruk_errno_to_err(int(-end)));
		bytes = u64(end);
	} else {
		RUK_BUG_ON(!S_ISBLK(info->mode));
		if (int rc = sys().ioctl(info->fd, BLKGETSIZE64, &bytes); rc < 0)
			return fail(sys_fail(-rc, "BLKGETSIZE64 failed", path));
		if (int rc = walk_zones(info->fd, path, bytes / 512, &zl); rc < 0)
			return fail(rc);
	}

	auto *b = static_cast<blk_disk *>(ruk_zmalloc_nofail(sizeof(blk_disk)));
	stor_disk *d = &b->disk;
	// Shifting by the page shift drops any trailing partial page of a file or device.
	d->size = bytes >> stor::page_shift;
	// The descriptor passes into the coroutine file here. From this point blk_disk_close is what
	// releases it.
	b->file = sys().file_alloc(ctx, info->fd, info->read_only ? file_flags_ro : file_flags_rw);
	b->path = info->path;
	if (!zl.zoned) {
		ruk_log(2, "'%s': disk size %llu Mb, write cache %s", path,
			(unsigned long long)(bytes >> 20), info->write_cache ? "present" : "absent");
		if (info->read_only) {
			set_slots(d, read_only_slots);
		} else if (S_ISREG(info->mode)) {
			set_slots(d, file_slots);
		} else {
			set_slots(d, bdev_slots);
			// Without a write cache there is nothing to make durable, so flush and finish become
			// no-ops.
			if (!info->write_cache)
				d->flush = d->finish = blk_disk_nop_flush;
		}
		d->zone_size = 0;
		d->append_only = info->write_cache;
		// Setting the boundary to the disk size marks every page conventional. blk_disk_zoned_* is
		// not installed on this path anyway.
		b->first_seq_page = d->size;
	} else {
		ruk_log(2, "'%s': zone size %u Mb, %u conventional zones, %u zones total", path,
			u32((zl.zone_sectors * 512) >> 20), zl.conventional, zl.total);
		set_slots(d, info->read_only ? zoned_read_only_slots : zoned_slots);
		// There are 8 sectors per page. For example, zones of 524288 sectors become 65536 pages.
		d->zone_size = zl.zone_sectors / sectors_per_page;
		d->append_only = 1;
		b->first_seq_page = zl.seen_seq ? zl.first_seq_sector / sectors_per_page : d->size;
	}
	*out = d;
	return 0;
}

int blk_disk_create(const char *path, ruk_co_aio_ctx *ctx, bool read_only, stor_disk **out)
{
	blk_open_info info;
	// The synchronous stat, open and flock calls run between these two migrate calls. The pair
	// must stay balanced even when the open fails.
	ruk_co_migrate_to_thread(nullptr);
	int rc = blk_disk_open_fd(&info, path, read_only);
	ruk_co_migrate_from_thread();
	if (rc < 0)
		return rc;
	return blk_disk_create_from_fd(&info, ctx, out);
}

int blk_disk_read(stor_disk *disk, u64 page, int nvec, struct iovec *vec)
{
	blk_disk *b = blk(disk);
	const u64 total = iovec_bytes(nvec, vec);
	// Bounds are checked in pages and must hold for the iovec total. Disk offsets are bytes, page
	// << 12.
	RUK_BUG_ON(!within(page, total >> stor::page_shift, disk->size));
	s64 n = sys().file_readv(b->file, vec, nvec, page << stor::page_shift);
	if (n < 0)
		return sys_fail(int(-n), "read failed", b->path);
	// A short transfer is treated as an I/O error rather than a partial success. The same rule
	// applies to writes below.
	if (u64(n) < total) {
		ruk_log(0, "'%s': incomplete read", b->path);
		return -RUK_ERR_IO;
	}
	return 0;
}

int blk_disk_write(stor_disk *disk, u64 page, int nvec, struct iovec *vec)
{
	blk_disk *b = blk(disk);
	const u64 total = iovec_bytes(nvec, vec);
	RUK_BUG_ON(!within(page, total >> stor::page_shift, disk->size));
	s64 n = sys().file_writev(b->file, vec, nvec, page << stor::page_shift);
	if (n < 0)
		return sys_fail(int(-n), "write failed", b->path);
	if (u64(n) < total) {
		ruk_log(0, "'%s': incomplete write", b->path);
		return -RUK_ERR_IO;
	}
	return 0;
}

int blk_disk_fail_write(stor_disk *, u64, int, struct iovec *)
{
	return -RUK_ERR_ROFS;
}

bool blk_disk_plain_is_append_only(stor_disk *, u64)
{
	return false;
}

int blk_disk_plain_get_write_ptr(stor_disk *, u64, u32 *)
{
	return -RUK_ERR_NOTSUP;
}

bool blk_disk_zoned_is_append_only(stor_disk *disk, u64 page)
{
	// The page must be the start of a zone; anything else stops the program.
	RUK_BUG_ON(page >= disk->size || page % disk->zone_size != 0);
	return !is_conventional(blk(disk), page);
}

int blk_disk_zoned_get_write_ptr(stor_disk *disk, u64 page, u32 *pages)
{
	blk_disk *b = blk(disk);
	RUK_BUG_ON(page >= disk->size || page % disk->zone_size != 0);
	if (is_conventional(b, page))
		return -RUK_ERR_NOTSUP;
	// A one-record report is asked for at the zone's first sector. A count other than 1 is an I/O
	// error.
	ZoneReport rep(1);
	if (int rc = rep.ask(ruk_co_file_fd(b->file), page * sectors_per_page); rc < 0)
		return sys_fail(-rc, "BLKREPORTZONE failed", b->path);
	if (rep.buf->nr_zones != 1) {
		ruk_log(0, "'%s': unexpect BLKREPORTZONE result (%u)", b->path, rep.buf->nr_zones);
		return -RUK_ERR_IO;
	}
	const blk_zone &z = rep.buf->zones[0];
	RUK_BUG_ON(z.cond == BLK_ZONE_COND_NOT_WP);
	// A full zone reports the whole zone size. Its recorded write pointer is not used.
	if (z.cond == BLK_ZONE_COND_FULL) {
		*pages = u32(disk->zone_size);
		return 0;
	}
	RUK_BUG_ON(z.wp % sectors_per_page != 0);
	*pages = u32(z.wp / sectors_per_page - page);
	return 0;
}

int blk_disk_flush(stor_disk *disk, u64, u32)
{
	blk_disk *b = blk(disk);
	if (int rc = sys().file_sync(b->file); rc < 0)
		return sys_fail(-rc, "fsync failed", b->path);
	return 0;
}

int blk_disk_nop_flush(stor_disk *, u64, u32)
{
	return 0;
}

// A zone command over exactly the zone starting at `page`.
static int zone_ioctl(blk_disk *b, unsigned long req, u64 page, const char *what)
{
	blk_zone_range r{};
	r.sector = page * sectors_per_page;
	// The range always covers the whole zone, whatever page count the caller passed.
	r.nr_sectors = b->disk.zone_size * sectors_per_page;
	if (int rc = sys().ioctl(ruk_co_file_fd(b->file), req, &r); rc < 0)
		return sys_fail(-rc, what, b->path);
	return 0;
}

int blk_disk_zoned_finish(stor_disk *disk, u64 page, u32 pages)
{
	blk_disk *b = blk(disk);
	RUK_BUG_ON(page >= disk->size || page % disk->zone_size != 0);
	RUK_BUG_ON(pages != disk->zone_size);
	// Conventional zones have no write pointer to close, so finishing one only syncs the file.
	if (is_conventional(b, page)) {
		if (int rc = sys().file_sync(b->file); rc < 0)
			return sys_fail(-rc, "fsync failed", b->path);
		return 0;
	}
	return zone_ioctl(b, BLKFINISHZONE, page, "BLKFINISHZONE failed");
}

int blk_disk_nop_erase(stor_disk *, u64, u32)
{
	return 0;
}

int blk_disk_ssd_erase(stor_disk *disk, u64 page, u32 pages)
{
	blk_disk *b = blk(disk);
	// BLKDISCARD takes a byte start and a byte length, not pages.
	u64 range[2] = {page << stor::page_shift, u64(pages) << stor::page_shift};
	int rc = sys().ioctl(ruk_co_file_fd(b->file), BLKDISCARD, range);
	// When discard is unsupported, the slot is rewritten to the no-op. Later erases on this disk
	// then skip the ioctl and return 0.
	if (rc == -EOPNOTSUPP) {
		disk->erase = blk_disk_nop_erase;
		return 0;
	}
	if (rc < 0)
		return sys_fail(-rc, "BLKDISCARD failed", b->path);
	return 0;
}

int blk_disk_zoned_erase(stor_disk *disk, u64 page, u32 pages)
{
	blk_disk *b = blk(disk);
	RUK_BUG_ON(page >= disk->size || page % disk->zone_size != 0);
	RUK_BUG_ON(pages != disk->zone_size);
	// Conventional zones need no reset before being rewritten, so erasing one does nothing.
	if (is_conventional(b, page))
		return 0;
	return zone_ioctl(b, BLKRESETZONE, page, "BLKRESETZONE failed");
}

void blk_disk_close(stor_disk *disk)
{
	blk_disk *b = blk(disk);
	// Closing the coroutine file comes before freeing the object that holds it. After close
	// returns, the stor_disk pointer is freed memory.
	sys().file_close(b->file);
	ruk_free(b->path);
	ruk_free(b);
}

} // extern "C"
