#include "fake_zoned.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/nvme_ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>

#include <ruk/co_file.h>
#include <ruk/sync_io.h>

namespace fake_zoned {

namespace {

constexpr u8 cond_empty = BLK_ZONE_COND_EMPTY;
constexpr u8 cond_open = BLK_ZONE_COND_IMP_OPEN;
constexpr u8 cond_full = BLK_ZONE_COND_FULL;

// Paths, descriptors and coroutine files that belong to fake devices. Opens
// run on worker threads, so every lookup holds the mutex.
struct Registry {
	std::mutex lock;
	std::map<std::string, Device *> paths;
	std::map<int, Device *> fds;
	std::map<const ruk_co_file *, Device *> files;
};

Registry &reg()
{
	static Registry r;
	return r;
}

template <class K>
Device *find(std::map<K, Device *> &m, const K &k)
{
	std::lock_guard lk(reg().lock);
	auto it = m.find(k);
	return it == m.end() ? nullptr : it->second;
}

Device *by_path(const char *p)
{
	return find(reg().paths, std::string(p));
}

Device *by_fd(int fd)
{
	return find(reg().fds, fd);
}

Device *by_file(const ruk_co_file *f)
{
	return find(reg().files, f);
}

int take(std::atomic<int> &err)
{
	return err.exchange(0);
}

int fake_stat(const char *path, struct stat *st)
{
	Device *d = by_path(path);
	if (!d)
		return ruk_sync_stat(path, st);
	*st = {};
	st->st_mode = S_IFBLK | 0660;
	return 0;
}

int fake_open(const char *path, int flags, int mode)
{
	Device *d = by_path(path);
	if (!d)
		return ruk_sync_open(path, flags, mode);
	int fd = d->open(flags);
	if (fd >= 0) {
		std::lock_guard lk(reg().lock);
		reg().fds[fd] = d;
	}
	return fd;
}

void forget_fd(int fd)
{
	Device *d;
	{
		std::lock_guard lk(reg().lock);
		auto it = reg().fds.find(fd);
		if (it == reg().fds.end())
			return;
		d = it->second;
		reg().fds.erase(it);
	}
	d->closed();
}

int fake_close(int fd)
{
	forget_fd(fd);
	return ruk_sync_close(fd);
}

int fake_flock(int fd, int op)
{
	return blk_default_sys_ops.flock(fd, op);
}

int fake_ioctl(int fd, unsigned long req, void *arg)
{
	Device *d = by_fd(fd);
	return d ? d->ioctl(req, arg) : ruk_sync_ioctl(fd, req, arg);
}

ruk_co_file *fake_file_alloc(ruk_co_aio_ctx *ctx, int fd, u32 flags)
{
	ruk_co_file *f = ruk_co_file_alloc_aio(ctx, fd, flags);
	if (Device *d = by_fd(fd)) {
		std::lock_guard lk(reg().lock);
		reg().files[f] = d;
	}
	return f;
}

u64 total(const struct iovec *iov, int cnt)
{
	u64 n = 0;
	for (int i = 0; i < cnt; i++)
		n += iov[i].iov_len;
	return n;
}

s64 fake_readv(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off)
{
	if (Device *d = by_file(f))
		if (int e = take(d->read_error))
			return -e;
	return ruk_co_file_readv(f, iov, cnt, off);
}

s64 fake_writev(ruk_co_file *f, const struct iovec *iov, int cnt, u64 off)
{
	if (Device *d = by_file(f)) {
		if (int e = take(d->write_error))
			return -e;
		if (int rc = d->check_write(off, total(iov, cnt)); rc < 0)
			return rc;
	}
	return ruk_co_file_writev(f, iov, cnt, off);
}

int fake_sync(ruk_co_file *f)
{
	if (Device *d = by_file(f)) {
		d->count().sync++;
		if (int e = take(d->sync_error))
			return -e;
	}
	return ruk_co_file_sync(f);
}

int fake_file_close(ruk_co_file *f)
{
	{
		std::lock_guard lk(reg().lock);
		reg().files.erase(f);
	}
	forget_fd(ruk_co_file_fd(f));
	return ruk_co_file_close(f);
}

} // namespace

const blk_sys_ops ops = {
	fake_stat,	 fake_open,	fake_close, fake_flock, ruk_sync_lseek, fake_ioctl,
	fake_file_alloc, fake_readv, fake_writev, fake_sync,	fake_file_close,
};

Device::Device(std::string path, std::string data_path, Config cfg)
	: path_(std::move(path)), data_path_(std::move(data_path)), cfg_(std::move(cfg))
{
	if (cfg_.records.empty()) {
		for (u32 i = 0; i < cfg_.zones; i++) {
			blk_zone z{};
			z.start = u64(i) * cfg_.zone_sectors;
			z.len = cfg_.zone_sectors;
			z.type = i < cfg_.conventional ? BLK_ZONE_TYPE_CONVENTIONAL
						       : BLK_ZONE_TYPE_SEQWRITE_REQ;
			zones_.push_back(z);
		}
	} else {
		zones_ = cfg_.records;
	}
	u64 end = 0;
	for (blk_zone &z : zones_) {
		z.capacity = z.len;
		if (z.type == BLK_ZONE_TYPE_CONVENTIONAL) {
			z.cond = BLK_ZONE_COND_NOT_WP;
			z.wp = ~0ull;
		} else {
			z.cond = cond_empty;
			z.wp = z.start;
		}
		end = std::max<u64>(end, (z.start + z.len) * 512);
	}
	bytes_ = cfg_.bytes ? cfg_.bytes : end;
	make_sparse(data_path_, bytes_);
	zero_fd_ = ::open(data_path_.c_str(), O_RDWR | O_CLOEXEC);
	if (zero_fd_ < 0)
		throw std::runtime_error("fake_zoned: cannot open " + data_path_);
	std::lock_guard lk(reg().lock);
	reg().paths[path_] = this;
}

Device::~Device()
{
	std::lock_guard lk(reg().lock);
	reg().paths.erase(path_);
	std::erase_if(reg().fds, [this](auto &kv) { return kv.second == this; });
	std::erase_if(reg().files, [this](auto &kv) { return kv.second == this; });
	::close(zero_fd_);
	::unlink(data_path_.c_str());
}

blk_zone Device::zone(u32 i)
{
	std::lock_guard lk(lock_);
	return zones_.at(i);
}

u64 Device::wp_pages(u32 i)
{
	blk_zone z = zone(i);
	if (z.cond == cond_full)
		return z.len / 8;
	return (z.wp - z.start) / 8;
}

u32 Device::opens()
{
	std::lock_guard lk(lock_);
	return opens_;
}

int Device::open(int flags)
{
	{
		std::lock_guard lk(lock_);
		if (cfg_.exclusive && (flags & O_EXCL) && opens_ > 0)
			return -EBUSY;
		opens_++;
	}
	int fd = ruk_sync_open(data_path_.c_str(), flags & ~O_EXCL, 0);
	if (fd < 0)
		closed();
	return fd;
}

void Device::closed()
{
	std::lock_guard lk(lock_);
	opens_--;
}

u32 Device::zone_at(u64 sector) const
{
	for (u32 i = 0; i < zones_.size(); i++)
		if (sector < zones_[i].start + zones_[i].len)
			return i;
	return u32(zones_.size());
}

int Device::check_write(u64 off, u64 len)
{
	const u64 sector = off / 512, end = (off + len) / 512;
	std::lock_guard lk(lock_);
	u32 i = zone_at(sector);
	if (i == zones_.size() || cfg_.report_errno != 0)
		return 0;
	blk_zone &z = zones_[i];
	if (z.type == BLK_ZONE_TYPE_CONVENTIONAL) {
		// A write may not run from a conventional zone into a sequential one.
		for (u32 j = i + 1; j < zones_.size() && zones_[j].start < end; j++)
			if (zones_[j].type != BLK_ZONE_TYPE_CONVENTIONAL)
				return -EIO;
		return 0;
	}
	if (z.cond == cond_full || sector != z.wp || end > z.start + z.len)
		return -EIO;
	z.wp = end;
	z.cond = z.wp == z.start + z.len ? cond_full : cond_open;
	return 0;
}

int Device::report(blk_zone_report *rep)
{
	count_.report++;
	if (cfg_.report_errno)
		return -cfg_.report_errno;
	std::lock_guard lk(lock_);
	u32 limit = rep->nr_zones;
	if (int f = force_count.load(); f >= 0)
		limit = std::min<u32>(limit, u32(f));
	u32 n = 0;
	for (u32 i = zone_at(rep->sector); i < zones_.size() && n < limit; i++, n++)
		rep->zones[n] = zones_[i];
	rep->nr_zones = n;
	rep->flags = BLK_ZONE_REP_CAPACITY;
	return 0;
}

int Device::zero(u64 off, u64 len)
{
	if (fallocate(zero_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len)) < 0)
		return -errno;
	return 0;
}

int Device::zone_cmd(const blk_zone_range *r, bool reset)
{
	std::lock_guard lk(lock_);
	u32 i = zone_at(r->sector);
	if (i == zones_.size() || zones_[i].start != r->sector || zones_[i].len != r->nr_sectors ||
	    zones_[i].type == BLK_ZONE_TYPE_CONVENTIONAL)
		return -EINVAL;
	blk_zone &z = zones_[i];
	if (reset) {
		z.cond = cond_empty;
		z.wp = z.start;
		return zero(z.start * 512, z.len * 512);
	}
	z.cond = cond_full;
	z.wp = z.start + z.len;
	return 0;
}

int Device::ioctl(unsigned long req, void *arg)
{
	switch (req) {
	case BLKGETSIZE64:
		count_.getsize++;
		*static_cast<u64 *>(arg) = bytes_;
		return 0;
	case BLKREPORTZONE:
		return report(static_cast<blk_zone_report *>(arg));
	case BLKRESETZONE:
		count_.reset++;
		if (cfg_.report_errno)
			return -ENOTTY;
		return zone_cmd(static_cast<const blk_zone_range *>(arg), true);
	case BLKFINISHZONE:
		count_.finish++;
		if (cfg_.report_errno)
			return -ENOTTY;
		return zone_cmd(static_cast<const blk_zone_range *>(arg), false);
	case BLKDISCARD: {
		count_.discard++;
		if (cfg_.discard_errno)
			return -cfg_.discard_errno;
		auto *range = static_cast<const u64 *>(arg);
		return zero(range[0], range[1]);
	}
	case NVME_IOCTL_ADMIN_CMD: {
		count_.identify++;
		auto *cmd = static_cast<nvme_admin_cmd *>(arg);
		if (cfg_.identify < 0 || cmd->opcode != 0x06 || cmd->cdw10 != 1 || cmd->data_len < 4096)
			return -ENOTTY;
		auto *data = reinterpret_cast<u8 *>(uintptr_t(cmd->addr));
		memset(data, 0, 4096);
		data[525] = u8(cfg_.identify & 1);
		return 0;
	}
	default:
		count_.other_ioctl++;
		return -ENOTTY;
	}
}

// Directories left behind by processes that died (death-test children stop
// before their destructors run).
void remove_stale_dirs()
{
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator(".", ec)) {
		const std::string name = e.path().filename().string();
		constexpr std::string_view prefix = "blkdisk-tmp.";
		if (name.rfind(prefix, 0) != 0)
			continue;
		const pid_t pid = pid_t(atol(name.c_str() + prefix.size()));
		if (pid > 0 && kill(pid, 0) < 0 && errno == ESRCH)
			std::filesystem::remove_all(e.path(), ec);
	}
}

TempDir::TempDir()
{
	static std::atomic<int> seq{0};
	remove_stale_dirs();
	dir_ = "blkdisk-tmp." + std::to_string(getpid()) + "." + std::to_string(seq++);
	std::filesystem::remove_all(dir_);
	std::filesystem::create_directories(dir_);
}

TempDir::~TempDir()
{
	std::error_code ec;
	std::filesystem::remove_all(dir_, ec);
	remove_stale_dirs();
}

void make_sparse(const std::string &path, u64 bytes)
{
	int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0 || ftruncate(fd, off_t(bytes)) < 0)
		throw std::runtime_error("cannot create " + path);
	::close(fd);
}

} // namespace fake_zoned
