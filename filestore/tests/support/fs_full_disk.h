// The full-disk setting: a disk of 160 zones of 128 pages whose objects fill
// about 80 % of it in a first pass. Operations then draw over the whole
// objects, so that holes spread over every zone and the available space stays
// below the collector's low-space limit. The workload runs writer coroutines
// on disjoint sets of objects and checks every read against a model at once.
#pragma once

#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "ruk/random.h"

namespace fstest {

struct full_disk {
	static constexpr u32 zones = 160;
	static constexpr u32 zone_pages = 128;
	static constexpr u32 objects = 32;
	static constexpr u32 object_pages = 512; // 32 x 512 pages: 80 % of the disk
	static constexpr u64 object_bytes = u64(object_pages) * 4096;

	// An instance configuration of the setting on `disk`.
	static inst_config config(disk_kind disk, u32 key_len = 0, bool pmem = false);
	// Object ids 1 .. objects.
	static u64 id(u32 obj) { return obj + 1; }
};

// One draw of the misaligned stress over an object of `size` bytes: a read, a
// write or a zeroing at any byte offset and length, or at whole pages, with
// a buffer position that shares the offset's place in a page or not.
struct fd_op {
	enum kind_t : u8 { read, write, zero } kind;
	u64 off;
	u64 len;
	u64 pos; // in the scratch buffer
};
fd_op fd_draw(ruk_rand_state *rs, u64 size);

struct full_disk_workload {
	fs_instance *fs = nullptr;
	std::vector<std::vector<u8>> model; // per object
	u64 ops_done = 0;
	int first_error = 0;  // of any operation
	std::string mismatch; // first read that differed from the model

	explicit full_disk_workload(fs_instance *f);
	// The first pass: creates every object and writes it whole.
	int fill();
	// `ops` operations in total, split over `writers` coroutines that each
	// own an equal share of the objects; returns the first error.
	int run(u32 ops, u32 writers, u64 seed);
	// Reads every object whole (verified) and compares it with the model.
	int compare();

private:
	void writer(u32 first, u32 count, u32 ops, u64 seed);
	int apply(fs_file *f, u32 obj, const fd_op &op, std::vector<u8> &scratch, ruk_rand_state *rs);
};

} // namespace fstest
