// The pure parts of file-integrity-stress: its options, the in-memory image
// of the file under test, the operation log and the filter that prints the
// history of a byte range, and the offset encoding of written data.
//
// Invariants the program relies on:
// - the image holds max_size bytes; every byte at or above `size` is zero
//   (truncations zero what they cut off and nothing writes above the size),
//   and no update reaches past max_size (a fatal stop otherwise);
// - a log record keeps position and length in u32, which is why max_size is
//   at most 2^32 - 1.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/ioctl.h>

#include <ruk/types.h>

// Operation types of the log, with their two-letter names.
enum fis_op : u32 {
	FIS_OP_WRITE_CACHED = 0, /* "wr" */
	FIS_OP_WRITE_DIRECT = 1, /* "wd" */
	FIS_OP_FTRUNCATE = 2,	 /* "ft" */
	FIS_OP_TRUNCATE = 3,	 /* "tr" */
	FIS_OP_PUNCH_HOLE = 4,	 /* "ph" */
	FIS_OP_READ_CACHED = 5,	 /* "vf" */
	FIS_OP_READ_DIRECT = 6,	 /* "vd" */
	FIS_OP_ZERO_RANGE = 7,	 /* "zr" */
	FIS_OP_FIEMAP = 8,	 /* "fm" */
};

struct fis_log_rec {
	u32 type; /* fis_op */
	u32 length;
	u32 position;
	u32 data_index; /* writes: offset of the data in the data buffer */
};

// Grows by doubling from 4096 records.
struct fis_log {
	fis_log_rec *recs = nullptr;
	size_t count = 0;
	size_t capacity = 0;
};

// The block-I/O setup record of the platform file system's ioctl.
struct fis_bio_setup {
	u32 hdr_size;
	u32 reg_hdr_size;
	u32 blk_size;
	u32 reg_blks;
	u32 reg_hdr_off;
	u32 max_pending;
};
static_assert(sizeof(fis_bio_setup) == 24);

#define RUK_IOC_BLOCK_IO_SETUP 0x4018560Fu
static_assert(RUK_IOC_BLOCK_IO_SETUP == _IOW('V', 15, fis_bio_setup));

struct fis_options {
	u32 seed = 0;
	bool seed_given = false;
	bool no_fsync = false;
	bool no_close = false;
	bool no_read = false;
	bool no_shrink = false;
	bool no_punch_hole = false;
	int direct = 0;	 /* -d count: 1 = each open at random, 2+ = always */
	int aligned = 0; /* -a count: 1+ = 4 KiB punches, exactly 2 = 512-byte direct writes */
	bool low_entropy = false;
	bool zero_data = false;
	bool encode_offset = false;
	bool ignore_ebusy = false;
	s64 rounds = 0; /* <= 0: never stop */
	u64 max_size = 16777216;
	u64 max_chunk = 524288;
	bool dry_run = false;
	bool bio_given = false;
	fis_bio_setup bio = {};
	const char *path = nullptr;
};

inline constexpr u64 kFisMinChunk = 16;
inline constexpr u64 kFisMaxChunk = (u64(1) << 31) - 2;
inline constexpr u64 kFisMinSize = 2;
inline constexpr u64 kFisMaxSize = (u64(1) << 32) - 1;

// Parses the command line into *o: 0, or -1 for anything the usage text must
// answer (a bad option or value, a path count other than one).
int fis_parse_options(int argc, char **argv, fis_options *o);
// The usage text, one puts per line.
void fis_usage(void);

// The low nibble that byte x of an encoded write carries: every 16 aligned
// bytes spell their own aligned offset, least significant nibble first.
constexpr u8 fis_nibble(u64 x)
{
	return u8(((x & ~u64(15)) >> (4 * (x & 15))) & 15);
}

// dst[j] = (src[j] & 0xF0) | fis_nibble(position + j) for j < len.
void fis_encode(u8 *dst, const u8 *src, u64 position, size_t len);

// The image of the file: what it must contain up to `size`, zeros above.
struct fis_image {
	u8 *bytes;
	u64 max_size;
	u64 size;
	u64 min_size; /* max_size / 2 */
};

// Copies len bytes to [position, position + len), below the size.
void fis_image_write(fis_image *img, u64 position, const u8 *data, size_t len);
// Zeroes [position, min(end, size)); the part above the size is zero already.
void fis_image_zero(fis_image *img, u64 position, u64 end);
// Sets the size; a smaller size zeroes what it cuts off.
void fis_image_resize(fis_image *img, u64 new_size);

// Appends a record: false when the log cannot grow (the caller reports it).
bool fis_log_append(fis_log *log, const fis_log_rec &rec);
void fis_log_free(fis_log *log);
// The bytes the next growth asks for.
size_t fis_log_grow_bytes(const fis_log *log);

// Whether a record belongs to the history of [from, to] (to inclusive):
// ranged records that meet it, truncations at or below `to`.
bool fis_rec_touches(const fis_log_rec &rec, u64 from, u64 to);
// Whether the record is a write that put a byte at `from`.
bool fis_rec_wrote_at(const fis_log_rec &rec, u64 from);
// The byte that write put at `from`, from the data buffer.
u8 fis_rec_byte_at(const fis_log_rec &rec, const u8 *data, bool encoded, u64 from);

// Prints one record as its log line ("wr [%u+%u]", "ft @%u", ...).
void fis_print_rec(FILE *out, const fis_log_rec &rec);
// Prints the records touching [from, to], a write that put the byte at
// `from` with "<- %#x" of that byte.
void fis_print_history(FILE *out, const fis_log &log, const u8 *data, bool encoded, u64 from,
		       u64 to);
