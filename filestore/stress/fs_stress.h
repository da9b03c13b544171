// The misaligned-I/O stress run: one large object on memory disks under
// random reads, writes and zeroings at any byte offset, length and buffer
// alignment, checked against a shadow copy, then shut down, reopened
// read-only, read back and checked for consistency. Any failure is a fatal
// stop naming the failing call.
#pragma once

#include <functional>

#include <ruk/random.h>

#include "stor_fs.h"
#include "stor_fs_io.h"

namespace fs_stress {

constexpr u64 OBJECT_ID = 0x123456789abcdefull;
constexpr u64 OBJECT_BYTES = 0x6b00000;	// 107 MiB
constexpr u64 MAIN_PAGES = 0x8100;
constexpr u32 MAIN_ZONE_PAGES = 256;
constexpr u64 CACHE_PAGES = 2048;
constexpr u64 PROGRAM_OPS = 500000;

struct config {
	bool append_only = false;
	bool cache = false;
	u32 key_len = 0; // 0, 16 or 32
};

enum class phase {
	after_op,	 // after operation `op` of the random phase
	before_shutdown, // the full read passed; the object is still open
	after_reopen,	 // the read-only instance's full read passed
};

// What a hook sees; the instance and handle are those of the phase.
struct view {
	phase ph;
	u64 op;	  // after_op: the operation's index
	fs_instance *fs;
	fs_file *f;
	stor_disk *disk;
	stor_disk *cache; // null without a cache disk
	u8 *shadow;	  // OBJECT_BYTES
};

using hook = std::function<void(const view &)>;

// Fills len bytes: one ruk_random per 8 bytes, the tail from the low bytes
// of one more.
void randomize(ruk_rand_state *rs, void *buf, u32 len);

// One operation of the random phase, drawn from one ruk_random.
struct op {
	enum kind : u32 { read = 0, write = 1, zero = 2 };
	u32 kind;
	u64 len;
	u64 off; // in the object and the shadow
	u64 pos; // of the buffer in the scratch area
};
op draw_op(ruk_rand_state *rs);

// Draws and runs one operation against the shadow and scratch areas; with a
// null handle only the driver's own work is done (randomize, shadow copy,
// compare), for measuring it apart from the store.
void run_op(ruk_rand_state *rs, fs_file *f, u8 *shadow, u8 *scratch);

// A memory disk whose close slot does nothing, so that it outlives the
// instances; its own close is kept for the very end.
struct kept_disk {
	stor_disk d{};
	void (*close)(stor_disk *) = nullptr;

	void make(u64 pages, u32 zone_pages, bool append_only);
};

// One run's disks, identity, instance and areas, for the steps around the
// operations.
struct session {
	config cfg;
	kept_disk main_disk;
	kept_disk cache_disk;
	u8 key[32];
	u8 owner[32];
	fs_instance *fs = nullptr;
	fs_file *f = nullptr;
	u8 *shadow = nullptr;
	u8 *scratch = nullptr;

	stor_disk *cache() { return cfg.cache ? &cache_disk.d : nullptr; }
	view view_of(phase ph, u64 op) { return {ph, op, fs, f, &main_disk.d, cache(), shadow}; }
};

// Disks, key bytes, owner record, the instance and the object written whole.
void start(session &s, ruk_rand_state *rs, const config &cfg);
// The full read, shutdown, read-only reopen, full read and check; then
// everything is released.
void finish(session &s, const hook &h = {});

// Everything after the configuration draw: start, `ops` operations (the
// hook after each), finish.
void run(ruk_rand_state *rs, const config &cfg, u64 ops, const hook &h = {});

// The configuration drawn from rs (append-only bit, cache bit, key bit and
// length), then run with the program's operation count.
void run_test(ruk_rand_state *rs);

} // namespace fs_stress
