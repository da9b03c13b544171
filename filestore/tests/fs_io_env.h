// The instance fixture on the volatile-cache fake disk, as object I/O tests
// use it: open, reopen, crash and check, over the settings every suite runs.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "stor_fs_io.h"

namespace fstest {

// The disk of a plain setting. store: the cached fake with its append_only
// byte cleared, a plain store for functional tests. The crash modes: cached
// (byte 1, as a regular file: no rewrite zones) and write_through (byte 0:
// rewrite zones; crashes catch writes in flight).
enum class plain_disk : u8 { store, cached, write_through };

struct io_setting {
	bool append_only;
	u32 key_len;
	bool pmem = false;
	plain_disk plain = plain_disk::store;
	bool cache = false; // a volatile cache disk of 8 zones' worth
};

inline std::string name(const io_setting &s)
{
	const char *disk = s.append_only			 ? "append-only"
			 : s.plain == plain_disk::cached	 ? "plain cached"
			 : s.plain == plain_disk::write_through ? "write-through"
								 : "plain";
	return std::string(disk) + (s.key_len ? " encrypted" : "") + (s.pmem ? " pmem" : "") + (s.cache ? " cache" : "");
}

inline void PrintTo(const io_setting &s, std::ostream *os) { *os << name(s); }

// The name as a test-name part.
inline std::string test_name(const io_setting &s)
{
	std::string n = name(s);
	for (char &c : n)
		if (c == ' ' || c == '-')
			c = '_';
	return n;
}

// Plain and append-only, with and without a key.
inline const std::vector<io_setting> &io_settings()
{
	static const std::vector<io_setting> all = {{false, 0}, {false, 32}, {true, 0}, {true, 32}};
	return all;
}

// The same, each also with a pmem area.
inline const std::vector<io_setting> &io_settings_pmem()
{
	static const std::vector<io_setting> all = [] {
		std::vector<io_setting> v;
		for (io_setting s : io_settings())
			for (bool pmem : {false, true})
				v.push_back({s.append_only, s.key_len, pmem});
		return v;
	}();
	return all;
}

// The crash fixture's three disk modes.
inline const std::vector<io_setting> &crash_modes()
{
	static const std::vector<io_setting> all = {
		{true, 0}, {false, 0, false, plain_disk::cached}, {false, 0, false, plain_disk::write_through}};
	return all;
}

// A crash mode with and without a key and a pmem area, and twice with a
// cache disk (without a key or pmem area, and with both).
inline std::vector<io_setting> crash_settings(const io_setting &mode)
{
	std::vector<io_setting> v;
	for (u32 key_len : {0u, 32u})
		for (bool pmem : {false, true})
			v.push_back({mode.append_only, key_len, pmem, mode.plain});
	v.push_back({mode.append_only, 0, false, mode.plain, true});
	v.push_back({mode.append_only, 32, true, mode.plain, true});
	return v;
}

struct fs_io_env {
	instance_env env;
	fs_instance *&fs;

	explicit fs_io_env(io_setting s, u32 zones = 136, u32 zone_pages = 256)
		: env(config(s, zones, zone_pages)), fs(env.fs)
	{
	}

	// The disk now in use: a crash of a write-through disk replaces it.
	engine_test::VolatileDisk &disk() { return *env.vd; }

	static inst_config config(io_setting s, u32 zones, u32 zone_pages)
	{
		inst_config c;
		c.disk = s.append_only			      ? disk_kind::volatile_ao
		       : s.plain == plain_disk::cached	      ? disk_kind::volatile_cached
		       : s.plain == plain_disk::write_through ? disk_kind::volatile_wt
							      : disk_kind::volatile_plain;
		c.key_len = s.key_len;
		c.pmem = s.pmem;
		c.zones = zones;
		c.zone_pages = zone_pages;
		c.cache_zones = s.cache ? 8 : 0;
		return c;
	}

	int open(bool create, bool readonly = false) { return create ? env.create() : env.open(readonly); }
	int close()
	{
		const int rc = fs->readonly ? 0 : env.shutdown();
		env.free_instance();
		return rc;
	}
	int reopen(bool readonly = false)
	{
		if (int rc = close())
			return rc;
		return open(false, readonly);
	}
	// Power loss: the instance goes without a shutdown, then the disk's
	// unflushed or in-flight writes are resolved by the seeded plan.
	void crash(u64 seed) { env.crash(engine_test::VolatileDisk::Plan::Random, seed); }
	// Reopens read-only, runs the checker, and reopens writable.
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
