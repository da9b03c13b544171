// File-store instance fixture: a configured instance on one of the test
// disks that outlives it, create/open/free helpers, crashes through the
// volatile disk, a key-space dump and a record driver that writes through
// the data journal as the object interface does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine_co.h"
#include "fake_zoned.h"
#include "stor_fs_int.h"
#include "volatile_disk.h"

namespace fstest {

// volatile_plain: the cached fake with its append_only byte cleared, so that
// functional tests get a plain store on it. volatile_cached: the same disk
// as it reports itself (byte 1, as a regular file: no rewrite zones).
// volatile_wt: the write-through fake (byte 0: rewrite zones).
enum class disk_kind { mem_ao, mem_plain, volatile_ao, volatile_plain, file, zoned, volatile_cached, volatile_wt };

const char *disk_name(disk_kind k);

struct inst_config {
	disk_kind disk = disk_kind::volatile_plain;
	u32 key_len = 0;
	bool pmem = false;
	u32 zone_pages = 128;
	u32 zones = 130;
	bool small_lsm = true; // small tree and levels: flushes and merges happen
	bool gc_worker = true; // false: the data collector starts no worker (seams drive it)
	u32 cache_zones = 0;   // > 0: a volatile cache disk without zones, of that many zones
};

// The small LSM options of the file-store tests.
lsm_options small_lsm_options();

// The instance and its disks. Memory and volatile disks and the pmem file
// live as long as the object; each instance reopens them.
struct instance_env {
	inst_config cfg;
	fs_instance *fs = nullptr;
	stor_disk mem{};
	std::unique_ptr<engine_test::VolatileDisk> vd;
	std::unique_ptr<fake_zoned::TempDir> dir;
	std::unique_ptr<fake_zoned::Installed> zsys;
	std::unique_ptr<fake_zoned::Device> zdev;
	std::string pmem_path;
	std::array<u8, 32> owner{};
	std::vector<u8> key;
	lsm_options opts{};
	stor_disk *disk_override = nullptr; // used instead of the env's disk
	// Given to every configured instance as its cache disk (no zones); the
	// instance closes it, so its close slot should do nothing.
	stor_disk *cache = nullptr;
	// The cache disk of cfg.cache_zones (used when `cache` is not set); it
	// crashes with the main disk.
	std::unique_ptr<engine_test::VolatileDisk> cache_vd;
	void (*saved_close)(stor_disk *) = nullptr;

	explicit instance_env(const inst_config &c);
	~instance_env();
	instance_env(const instance_env &) = delete;
	instance_env &operator=(const instance_env &) = delete;

	// The main disk given to instances (memory and volatile kinds).
	stor_disk *disk();
	// A configured instance (not initialised).
	fs_instance *configure(bool readonly = false);
	int create();
	int open(bool readonly = false);
	int shutdown();
	// fs_instance_free without a shutdown.
	void free_instance();
	// Free without shutdown, then the volatile disk's crash plan; a dead
	// disk's image moves into a new disk object.
	void crash(engine_test::VolatileDisk::Plan plan = engine_test::VolatileDisk::Plan::KeepAll,
		   u64 seed = 0);
};

// Every (key, value) of the key space in key order.
using kv_dump = std::vector<std::pair<std::array<u64, 2>, std::vector<u8>>>;
kv_dump dump_key_space(fs_instance *fs);
// The dump without physical-segment records: how the reverse map is split
// into records, and which neighbouring keys its ranges cover, depends on
// in-memory builder state.
kv_dump without_reverse_map(const kv_dump &d);
// "" when every segment with an extent in a zone is listed by a
// physical-segment record of that zone, else the first one missing.
std::string reverse_map_gaps(const kv_dump &d, u32 zone_pages);
// "" when equal, else the first difference.
std::string dump_diff(const kv_dump &a, const kv_dump &b);

// Writes records the way the object interface will: data through the data
// journal, the record and its transaction (built by the replay's own
// builder, reverse map and usage under the transaction mutex) through the
// key-value store, then the zone rules.
struct record_driver {
	fs_instance *fs;

	// Places pages of one byte value through the data journal; the first
	// page in *phys, the pages placed (may be fewer) as result or an error.
	int place(u32 pages, u8 fill, u64 *phys);
	// Journals one record with its transaction; its sequence in *seq.
	int write_record(const void *rec, u32 size, u64 *seq = nullptr);
	int write_data(u64 id, u32 page, u32 pages, u8 fill);
	int write_zero(u64 id, u32 page, u32 pages);
	int write_meta(u32 key, const void *value, u32 len);
	// Reads logical pages of an object with verification; bytes of
	// unmapped pages are 0.
	int read(u64 id, u32 page, u32 pages, std::vector<u8> *out);
};

// Forwards to a disk, fails writes that touch one page and counts the
// reads (by first page) and writes (by every page written).
struct FailPageDisk {
	stor_disk d{}; // first: the operations receive &d
	stor_disk *inner;
	u64 fail_page = ~0ull;
	std::map<u64, u32> reads; // by first page
	std::map<u64, u32> writes; // by page

	explicit FailPageDisk(stor_disk *in) : inner(in)
	{
		d = *in;
		d.read = [](stor_disk *s, u64 p, int n, iovec *v) {
			self(s)->reads[p]++;
			return self(s)->inner->read(self(s)->inner, p, n, v);
		};
		d.write = [](stor_disk *s, u64 p, int n, iovec *v) {
			FailPageDisk *f = self(s);
			u64 pages = 0;
			for (int i = 0; i < n; i++)
				pages += v[i].iov_len / STOR_PAGE_SIZE;
			if (f->fail_page >= p && f->fail_page < p + pages)
				return -EIO;
			for (u64 k = 0; k < pages; k++)
				f->writes[p + k]++;
			return f->inner->write(f->inner, p, n, v);
		};
		d.is_append_only = [](stor_disk *s, u64 p) { return self(s)->inner->is_append_only(self(s)->inner, p); };
		d.get_write_ptr = [](stor_disk *s, u64 p, u32 *w) { return self(s)->inner->get_write_ptr(self(s)->inner, p, w); };
		d.flush = [](stor_disk *s, u64 p, u32 n) { return self(s)->inner->flush(self(s)->inner, p, n); };
		d.finish = [](stor_disk *s, u64 p, u32 n) { return self(s)->inner->finish(self(s)->inner, p, n); };
		d.erase = [](stor_disk *s, u64 p, u32 n) { return self(s)->inner->erase(self(s)->inner, p, n); };
		d.close = [](stor_disk *) {};
	}
	static FailPageDisk *self(stor_disk *s) { return reinterpret_cast<FailPageDisk *>(s); }
};

// Writes one page of `fill` bytes straight to the data journal's disk at
// `page`, sealed at IV `page` when the data journal is encrypted, and
// returns its check value (CRC-32C or tag prefix).
u32 write_page_raw(fs_instance *fs, u64 page, u8 fill);

// A fresh data zone prepared for rewriting as the data collector does it:
// locked in the data journal's table, with a used-page bitmap (the given
// indexes set) and its CRC area read, put on the rewrite list at the data
// journal's current epoch. It is handed over once the journal is durable
// there (fs_sync_all). Returns the zone, or STOR_NO_ZONE when no zone is
// free.
u32 inject_rewrite_zone(fs_instance *fs, const std::vector<u32> &used = {});

} // namespace fstest
