// Options, image updates, the operation log and its history filter.
#include "file_integrity.h"

#include <iterator>

#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <ruk/args.h>
#include <ruk/log.h>
#include <ruk/parse.h>

namespace {

// Long options without a short letter.
enum {
	// Numbering starts at 256 so that none of these codes can equal a short option letter that
	// getopt_long returns.
	OPT_NO_FSYNC = 256,
	OPT_NO_CLOSE,
	OPT_NO_READ,
	OPT_NO_SHRINK,
	OPT_NO_PUNCH_HOLE,
	OPT_LOW_ENTROPY,
	OPT_ZERO_DATA,
	OPT_ENCODE_OFFSET,
	OPT_IGNORE_EBUSY,
	OPT_BIO_HDR,
	OPT_BIO_REG_HDR,
	OPT_BIO_BLK,
	OPT_BIO_REG_BLKS,
	OPT_BIO_REG_HDR_OFF,
	OPT_BIO_MAX_PENDING,
};

// getopt_long needs the all-null entry at the end. The short letters here must also appear in the
// optstring "s:danx:r:m:", where a colon marks an option that takes a value.
const struct option kLongOptions[] = {
	{"seed", required_argument, nullptr, 's'},
	{"no-fsync", no_argument, nullptr, OPT_NO_FSYNC},
	{"no-close", no_argument, nullptr, OPT_NO_CLOSE},
	{"no-read", no_argument, nullptr, OPT_NO_READ},
	{"no-shrink", no_argument, nullptr, OPT_NO_SHRINK},
	{"no-punch-hole", no_argument, nullptr, OPT_NO_PUNCH_HOLE},
	{"direct", no_argument, nullptr, 'd'},
	{"aligned", no_argument, nullptr, 'a'},
	{"low-entropy", no_argument, nullptr, OPT_LOW_ENTROPY},
	{"zero-data", no_argument, nullptr, OPT_ZERO_DATA},
	{"encode-offset", no_argument, nullptr, OPT_ENCODE_OFFSET},
	{"ignore-ebusy", no_argument, nullptr, OPT_IGNORE_EBUSY},
	{"rounds", required_argument, nullptr, 'r'},
	{"max-size", required_argument, nullptr, 'x'},
	{"max-chunk", required_argument, nullptr, 'm'},
	{"dry-run", no_argument, nullptr, 'n'},
	{"bio-hdr", required_argument, nullptr, OPT_BIO_HDR},
	{"bio-reg-hdr", required_argument, nullptr, OPT_BIO_REG_HDR},
	{"bio-blk", required_argument, nullptr, OPT_BIO_BLK},
	{"bio-reg-blks", required_argument, nullptr, OPT_BIO_REG_BLKS},
	{"bio-reg-hdr-off", required_argument, nullptr, OPT_BIO_REG_HDR_OFF},
	{"bio-max-pending", required_argument, nullptr, OPT_BIO_MAX_PENDING},
	{nullptr, 0, nullptr, 0},
};

const char *const kUsage[] = {
	"Usage: file-integrity-stress [options] path",
	"Options available:",
	"   --seed, -s SEED     - set random seed",
	"   --no-fsync          - never issue fsync",
	"   --no-close          - never close file",
	"   --no-read           - don't read data",
	"   --no-shrink         - don't reduce file size",
	"   --no-punch-hole     - never discard written data",
	"   --direct, -d        - enable O_DIRECT IO",
	"   --aligned, -a       - align ops on page boundary",
	"   --low-entropy       - use low entropy data (for compression testing)",
	"   --zero-data         - use zero data (for compression testing)",
	"   --encode-offset     - encode offset in data",
	"   --rounds, -r N      - stop test after N rounds",
	"   --max-size, -x SIZE - set maximum file size in bytes",
	"   --max-chunk, -m SIZE - set maximum io size in bytes",
	"   --dry-run, -n       - no IO, print log of operations",
	"   --bio-hdr SIZE      - block IO header size",
	"   --bio-reg-hdr SIZE  - block IO region header size",
	"   --bio-blk SIZE      - block IO block size",
	"   --bio-reg-blks N    - block IO region blocks",
	"   --bio-reg-hdr-off N - block IO region header offset",
	"   --bio-max-pending N - block IO max pending blocks",
};

// A size through parse_diskspace, within [lo, hi].
bool parse_size(const char *text, u64 lo, u64 hi, u64 *out)
{
	// On a parse failure or an out-of-range value, *out is left untouched and the caller's option
	// stays as it was.
	u64 v;
	if (parse_diskspace(text, &v) != 0 || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

bool parse_size32(const char *text, u32 *out)
{
	u64 v;
	// The UINT32_MAX bound makes the narrowing cast below exact.
	if (!parse_size(text, 0, UINT32_MAX, &v))
		return false;
	*out = u32(v);
	return true;
}

// Applies one option; false for a bad value.
bool apply_option(int c, const char *arg, fis_options *o)
{
	// Every option that is not a block IO option returns from this switch. Only the bio codes,
	// plus getopt's error codes, reach the second switch.
	switch (c) {
	// seed_given is set before the value is checked. A bad seed still fails the whole parse, so
	// the flag never outlives an error.
	case 's': o->seed_given = true; return arg_number(arg, &o->seed);
	case OPT_NO_FSYNC: o->no_fsync = true; return true;
	case OPT_NO_CLOSE: o->no_close = true; return true;
	case OPT_NO_READ: o->no_read = true; return true;
	case OPT_NO_SHRINK: o->no_shrink = true; return true;
	case OPT_NO_PUNCH_HOLE: o->no_punch_hole = true; return true;
	// Repeats are counted. With direct at 1, each open picks O_DIRECT at random; at 2 or more,
	// every open uses it. Writes are aligned only when aligned is 2 and the descriptor is
	// uncached. Any nonzero aligned value aligns punches and zero ranges.
	case 'd': o->direct++; return true;
	case 'a': o->aligned++; return true;
	case OPT_LOW_ENTROPY: o->low_entropy = true; return true;
	case OPT_ZERO_DATA: o->zero_data = true; return true;
	case OPT_ENCODE_OFFSET: o->encode_offset = true; return true;
	case OPT_IGNORE_EBUSY: o->ignore_ebusy = true; return true;
	case 'r': return arg_number(arg, &o->rounds);
	case 'x': return parse_size(arg, kFisMinSize, kFisMaxSize, &o->max_size);
	case 'm': return parse_size(arg, kFisMinChunk, kFisMaxChunk, &o->max_chunk);
	case 'n': o->dry_run = true; return true;
	}
	o->bio_given = true;
	switch (c) {
	case OPT_BIO_HDR: return parse_size32(arg, &o->bio.hdr_size);
	case OPT_BIO_REG_HDR: return parse_size32(arg, &o->bio.reg_hdr_size);
	case OPT_BIO_BLK: return parse_size32(arg, &o->bio.blk_size);
	case OPT_BIO_REG_BLKS: return arg_number(arg, &o->bio.reg_blks);
	case OPT_BIO_REG_HDR_OFF: return arg_number(arg, &o->bio.reg_hdr_off);
	case OPT_BIO_MAX_PENDING: return arg_number(arg, &o->bio.max_pending);
	}
	return false; // '?' or ':' from getopt_long
}

} // namespace

int fis_parse_options(int argc, char **argv, fis_options *o)
{
	optind = 0; // a full rescan, so the parser may run more than once
	int c;
	while ((c = getopt_long(argc, argv, "s:danx:r:m:", kLongOptions, nullptr)) != -1)
		if (!apply_option(c, optarg, o))
			return -1;
	// Exactly one positional argument, the path, must remain. getopt_long permutes argv, so
	// options may also follow the path.
	if (argc - optind != 1)
		return -1;
	o->path = argv[optind];
	return 0;
}

void fis_usage(void)
{
	for (const char *line : kUsage)
		puts(line);
}

void fis_encode(u8 *dst, const u8 *src, u64 position, size_t len)
{
	// The high four bits come from the source and the low four from fis_nibble of the byte's file
	// offset. A byte read back therefore carries a mark of the offset it was written for.
	for (size_t j = 0; j < len; j++)
		dst[j] = u8((src[j] & 0xF0) | fis_nibble(position + j));
}

void fis_image_write(fis_image *img, u64 position, const u8 *data, size_t len)
{
	// The write must lie inside the current size, so the image has to be resized before anything
	// is written past its end.
	RUK_ASSERT(position + len <= img->size && img->size <= img->max_size);
	memcpy(img->bytes + position, data, len);
}

void fis_image_zero(fis_image *img, u64 position, u64 end)
{
	// Bytes past the size are already zero, because calloc and shrinking both clear them. Clamping
	// therefore loses nothing. For example, with size 100, zeroing [90, 4096) clears only bytes 90
	// to 99.
	end = end < img->size ? end : img->size;
	RUK_ASSERT(end <= img->max_size);
	if (position < end)
		memset(img->bytes + position, 0, end - position);
}

void fis_image_resize(fis_image *img, u64 new_size)
{
	RUK_ASSERT(new_size <= img->max_size);
	// A shrink clears the dropped tail, so a later grow reads zeros there, as the file does after
	// truncate extends it.
	if (new_size < img->size)
		memset(img->bytes + new_size, 0, img->size - new_size);
	img->size = new_size;
}

size_t fis_log_grow_bytes(const fis_log *log)
{
	// The capacity doubles, starting at 4096 records. The result is in bytes so that the
	// allocation-failure message can print it.
	size_t records = log->capacity ? log->capacity * 2 : 4096;
	return records * sizeof(fis_log_rec);
}

bool fis_log_append(fis_log *log, const fis_log_rec &rec)
{
	// When realloc fails, the old records and count stay valid.
	if (log->count == log->capacity) {
		size_t bytes = fis_log_grow_bytes(log);
		auto *grown = static_cast<fis_log_rec *>(realloc(log->recs, bytes));
		if (!grown)
			return false;
		log->recs = grown;
		log->capacity = bytes / sizeof(fis_log_rec);
	}
	log->recs[log->count++] = rec;
	return true;
}

void fis_log_free(fis_log *log)
{
	free(log->recs);
	*log = fis_log{};
}

bool fis_rec_touches(const fis_log_rec &rec, u64 from, u64 to)
{
	// A truncation is logged with its new size as position. It touches any range that reaches that
	// size. For example, a shrink to 100 touches [150, 160], since those bytes became zero.
	if (rec.type == FIS_OP_FTRUNCATE || rec.type == FIS_OP_TRUNCATE)
		return rec.position <= to;
	// Widening to 64 bits keeps position plus length from wrapping in 32 bits.
	u64 end = u64(rec.position) + rec.length; // exclusive
	return rec.position <= to && end > from;
}

bool fis_rec_wrote_at(const fis_log_rec &rec, u64 from)
{
	// Only writes carry data whose byte can be shown.
	bool write = rec.type == FIS_OP_WRITE_CACHED || rec.type == FIS_OP_WRITE_DIRECT;
	return write && rec.position <= from && from < u64(rec.position) + rec.length;
}

u8 fis_rec_byte_at(const fis_log_rec &rec, const u8 *data, bool encoded, u64 from)
{
	// data_index is where the write's source began in the data buffer. For a write at 1000 from
	// index 20, the byte at offset 1003 is data[23]. The buffer holds raw source, so an encoded
	// byte is rebuilt the same way fis_encode built it.
	u8 byte = data[rec.data_index + (from - rec.position)];
	return encoded ? u8((byte & 0xF0) | fis_nibble(from)) : byte;
}

void fis_print_rec(FILE *out, const fis_log_rec &rec)
{
	static constexpr const char *names[] = {"wr", "wd", "ft", "tr", "ph", "vf", "vd", "zr", "fm"};
	const char *name = rec.type < std::size(names) ? names[rec.type] : "??";
	if (rec.type == FIS_OP_FTRUNCATE || rec.type == FIS_OP_TRUNCATE)
		fprintf(out, "%s @%u\n", name, rec.position);
	else
		fprintf(out, "%s [%u+%u]\n", name, rec.position, rec.length);
}

void fis_print_history(FILE *out, const fis_log &log, const u8 *data, bool encoded, u64 from,
		       u64 to)
{
	// Records are printed in log order, and only those touching [from, to] are shown. Each write
	// covering `from` also shows the byte it stored there, so the last such line gives the byte
	// expected at the first mismatch.
	for (size_t i = 0; i < log.count; i++) {
		const fis_log_rec &rec = log.recs[i];
		if (!fis_rec_touches(rec, from, to))
			continue;
		if (fis_rec_wrote_at(rec, from))
			fprintf(out, "%s [%u+%u] <- %#x\n", rec.type == FIS_OP_WRITE_DIRECT ? "wd" : "wr",
				rec.position, rec.length, fis_rec_byte_at(rec, data, encoded, from));
		else
			fis_print_rec(out, rec);
	}
}
