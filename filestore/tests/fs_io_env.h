// A file-store instance on the volatile-cache fake disk, for object I/O
// tests: open, reopen, crash, and the settings every suite runs over.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_env.h"
#include "stor_fs_io.h"
#include "volatile_disk.h"

namespace fstest {

struct io_setting {
	bool append_only;
	u32 key_len;
};

inline std::string name(const io_setting &s)
{
	return std::string(s.append_only ? "append-only" : "plain") + (s.key_len ? " encrypted" : "");
}

inline const std::vector<io_setting> &io_settings()
{
	static const std::vector<io_setting> all = {{false, 0}, {false, 32}, {true, 0}, {true, 32}};
	return all;
}

struct fs_io_env {
	engine_test::VolatileDisk disk;
	std::string key;
	lsm_options opts = small_options();
	fs_instance *fs = nullptr;

	explicit fs_io_env(io_setting s, u32 zones = 136, u32 zone_pages = 256)
		: disk(u64(zones) * zone_pages, zone_pages, s.append_only), key(s.key_len, 'k')
	{
	}
	~fs_io_env()
	{
		if (fs)
			fs_instance_free(fs);
	}

	int open(bool create, bool readonly = false)
	{
		fs = fs_instance_alloc();
		if (readonly)
			fs_set_readonly(fs);
		fs_set_disk_zbd(fs, disk.disk());
		const u8 owner[32] = {7};
		return fs_init(fs, owner, key.data(), u32(key.size()), create, &opts);
	}
	int close()
	{
		const int rc = fs->readonly ? 0 : fs_shutdown(fs);
		fs_instance_free(fs);
		fs = nullptr;
		return rc;
	}
	int reopen(bool readonly = false)
	{
		if (int rc = close())
			return rc;
		return open(false, readonly);
	}
	// Power loss: the instance goes without a shutdown, then the disk's
	// unflushed writes are resolved by the seeded plan.
	void crash(u64 seed)
	{
		fs_instance_free(fs);
		fs = nullptr;
		disk.crash(engine_test::VolatileDisk::Plan::Random, seed);
	}
	int check()
	{
		if (int rc = reopen(true))
			return rc;
		const int rc = fs_check_consistency(fs);
		if (int r = close())
			return r;
		return rc ? rc : open(false);
	}
};

} // namespace fstest
