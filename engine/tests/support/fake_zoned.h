// A fake zoned block device behind the block disk's system-call table.
//
// A Device registers a path and answers for it; every other path and
// descriptor goes to the real calls. The data live in a sparse file opened
// with O_DIRECT, and the coroutine-file calls go to the real coroutine file
// on it, so the direct-I/O path is the real one. Writes first pass the rules
// a host-managed drive enforces on sequential zones.
#pragma once

#include <linux/blkzoned.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <ruk/types.h>

#include "blk_disk.h"

namespace fake_zoned {

// How the device answers a command family.
struct Config {
	// Equal zones: `zones` zones of `zone_sectors`, the first `conventional`
	// of them conventional. Ignored when `records` is not empty.
	u64 zone_sectors = 256 * 8;
	u32 conventional = 0;
	u32 zones = 0;
	// Explicit zones (start, len, type); sequential ones start empty.
	std::vector<blk_zone> records;
	// Device size; 0: the end of the last zone.
	u64 bytes = 0;
	// 0: zones are reported; ENOTTY: a plain block device; else that errno.
	int report_errno = 0;
	// BLKDISCARD answer: 0 success (the range is zeroed) or the errno.
	int discard_errno = 0;
	// NVMe Identify: -1 fails, 0 or 1 the volatile-write-cache bit.
	int identify = -1;
	// A second open with O_EXCL fails with EBUSY.
	bool exclusive = true;
};

// Commands seen, for assertions.
struct Counters {
	std::atomic<u32> report{0}, reset{0}, finish{0}, discard{0}, identify{0}, getsize{0},
		sync{0}, other_ioctl{0};
	u32 ioctls() const { return report + reset + finish + discard + identify + getsize + other_ioctl; }
};

class Device {
public:
	// Registers `path`; the data go to `data_path` (created sparse).
	Device(std::string path, std::string data_path, Config cfg);
	~Device();
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	const std::string &path() const { return path_; }
	const std::string &data_path() const { return data_path_; }
	u64 bytes() const { return bytes_; }
	Counters &count() { return count_; }

	// The zone record as the drive would report it.
	blk_zone zone(u32 i);
	u32 nr_zones() const { return u32(zones_.size()); }
	// Write pointer in pages from the zone start (the zone size when full).
	u64 wp_pages(u32 i);
	// Descriptors open on the device.
	u32 opens();

	// Reports return at most this many zones (-1: no limit).
	std::atomic<int> force_count{-1};
	// One-shot errors (errno) of the next read, write or sync.
	std::atomic<int> read_error{0}, write_error{0}, sync_error{0};

	// Called by the table below.
	int open(int flags);
	void closed();
	int ioctl(unsigned long req, void *arg);
	int check_write(u64 off, u64 len);

private:
	int report(blk_zone_report *rep);
	int zone_cmd(const blk_zone_range *r, bool reset);
	int zero(u64 off, u64 len);
	u32 zone_at(u64 sector) const; // nr_zones() when none starts at or after

	std::string path_, data_path_;
	Config cfg_;
	u64 bytes_ = 0;
	int zero_fd_ = -1; // buffered descriptor for zeroing
	std::mutex lock_;  // zone state and open count
	std::vector<blk_zone> zones_;
	u32 opens_ = 0;
	Counters count_;
};

// The system-call table that routes registered paths to their devices.
extern const blk_sys_ops ops;

// Installs `ops` for its lifetime and restores the previous table.
class Installed {
public:
	Installed() : prev_(blk_set_sys_ops(&ops)) {}
	~Installed() { blk_set_sys_ops(prev_); }
	Installed(const Installed &) = delete;
	Installed &operator=(const Installed &) = delete;

private:
	const blk_sys_ops *prev_;
};

// A fresh directory under the working directory (on the build tree's disk
// file system, which takes direct I/O), removed with its files.
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::string file(const std::string &name) const { return dir_ + "/" + name; }

private:
	std::string dir_;
};

// Creates (or truncates) a sparse file of `bytes` bytes.
void make_sparse(const std::string &path, u64 bytes);

} // namespace fake_zoned
