// file-integrity-stress: hammers one file with random writes, reads,
// truncations, hole punches, zero ranges, extent maps, fsyncs and reopens,
// and keeps an image of what the file must contain. A read that differs
// from the image prints every differing byte and the history of the
// operations that touched them, saves the image as
// "file-integrity-stress.expected" in the current directory and ends the run
// with 255. Operations the file system does not support are switched off
// with a message. See file_integrity.h for the pure parts.
#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <ruk/log.h>

#include "file_integrity.h"

namespace {

constexpr int kExitFailure = 255;
constexpr size_t kBufferAlign = 512;
constexpr u64 kDirectAlign = 512;
constexpr u64 kPunchAlign = 4096;
constexpr u32 kFiemapExtents = 1024;
constexpr char kExpectedFile[] = "file-integrity-stress.expected";

struct Desc {
	int fd = -1; // -1 closed; 0 while open in a dry run
	bool cached = false;
	const char *name;
};

struct State {
	fis_options opt;
	u8 *data = nullptr; // 2 x max_chunk
	u8 *aux = nullptr;  // max_chunk: reads and encoded writes
	fis_image img = {};
	fis_log log;
	Desc wr{.name = "write"}, rd{.name = "read"};
	int open_count = 0;
	bool opened_once = false;
	bool zero_range_off = false, punch_hole_off = false, fiemap_off = false;

	~State()
	{
		free(data);
		free(aux);
		free(img.bytes);
		fis_log_free(&log);
	}
};

// Prints "<what> failed with error %d (%s)" for errno and ends the run.
[[noreturn]] void fail_errno(const char *what)
{
	int err = errno;
	printf("%s failed with error %d (%s)\n", what, err, strerror(err));
	exit(kExitFailure);
}

void log_rec(State &s, fis_op type, u64 position, u64 length, u64 data_index = 0)
{
	fis_log_rec rec = {.type = type, .length = u32(length), .position = u32(position),
			   .data_index = u32(data_index)};
	if (!fis_log_append(&s.log, rec)) {
		printf("failed to allocate operation log (%zu bytes)\n", fis_log_grow_bytes(&s.log));
		exit(kExitFailure);
	}
}

u64 rnd()
{
	return u64(random());
}

// Opens d: 0, or the negated errno (already printed).
int open_desc(State &s, Desc &d, int flags)
{
	if (s.opt.direct >= 2 || (s.opt.direct == 1 && (random() & 0x100)))
		flags |= O_DIRECT;
	if (s.opt.dry_run) {
		d.fd = 0;
	} else {
		d.fd = open(s.opt.path, flags | O_CLOEXEC, 0666);
		if (d.fd < 0) {
			int err = errno;
			printf("open failed with error %d (%s)\n", err, strerror(err));
			return -err;
		}
	}
	s.open_count++;
	d.cached = !(flags & O_DIRECT);
	if (!s.opened_once && s.opt.bio_given && !s.opt.dry_run &&
	    ioctl(d.fd, RUK_IOC_BLOCK_IO_SETUP, &s.opt.bio) != 0) {
		int err = errno;
		printf("ioctl(RUK_IOC_BLOCK_IO_SETUP) failed with error %d (%s)\n", err, strerror(err));
		return -err;
	}
	s.opened_once = true;
	return 0;
}

// Opens d inside an operation when it is closed: false skips the operation
// (EBUSY under --ignore-ebusy); any other failure ends the run.
bool ensure_open(State &s, Desc &d, int flags)
{
	if (d.fd >= 0)
		return true;
	int rc = open_desc(s, d, flags);
	if (rc == 0)
		return true;
	d.fd = -1;
	if (rc == -EBUSY && s.opt.ignore_ebusy)
		return false;
	exit(kExitFailure);
}

void close_desc(State &s, Desc &d)
{
	if (s.opt.no_close || d.fd < 0)
		return;
	if (--s.open_count < 0) {
		printf("closing the %s descriptor with no descriptor open\n", d.name);
		abort();
	}
	if (!s.opt.dry_run && close(d.fd) != 0)
		fail_errno("close");
	d.fd = -1;
}

void do_write(State &s)
{
	if (s.img.size == 0 || !ensure_open(s, s.wr, O_RDWR))
		return;
	u64 size = s.img.size, chunk = s.opt.max_chunk;
	bool align = s.opt.aligned == 2 && !s.wr.cached;
	u64 index = rnd() % chunk;
	u64 position = rnd() % size;
	if (align) {
		index &= ~(kDirectAlign - 1);
		position &= ~(kDirectAlign - 1);
	}
	u64 length = rnd() % std::min(chunk, size - position) + 1;
	if (align)
		length &= ~(kDirectAlign - 1);
	if (length == 0)
		return;
	const u8 *buf = s.data + index;
	if (s.opt.encode_offset) {
		fis_encode(s.aux, buf, position, length);
		buf = s.aux;
	}
	for (u64 done = 0; !s.opt.dry_run && done < length;) {
		ssize_t n = pwrite(s.wr.fd, buf + done, length - done, off_t(position + done));
		if (n == 0) // no progress would loop forever
			errno = EIO;
		if (n <= 0)
			fail_errno("pwrite");
		done += u64(n);
	}
	fis_image_write(&s.img, position, buf, length);
	log_rec(s, s.wr.cached ? FIS_OP_WRITE_CACHED : FIS_OP_WRITE_DIRECT, position, length, index);
}

// One FIEMAP request from `start` over `length` bytes: the number of
// extents mapped and, when all slots were used, the end of the last one.
// false when the file system does not support it.
bool fiemap_once(State &s, fiemap *fm, u64 start, u64 length, u32 *mapped, u64 *last_end)
{
	memset(fm, 0, sizeof *fm);
	fm->fm_start = start;
	fm->fm_length = length;
	fm->fm_flags = FIEMAP_FLAG_SYNC;
	fm->fm_extent_count = kFiemapExtents;
	if (ioctl(s.rd.fd, FS_IOC_FIEMAP, fm) != 0) {
		int err = errno;
		if (err == EOPNOTSUPP)
			return false;
		printf("fiemap %llu@%llu failed with error %d (%s)\n", (unsigned long long)length,
		       (unsigned long long)start, err, strerror(err));
		exit(kExitFailure);
	}
	*mapped = fm->fm_mapped_extents;
	if (*mapped)
		*last_end = fm->fm_extents[*mapped - 1].fe_logical + fm->fm_extents[*mapped - 1].fe_length;
	return true;
}

void do_fiemap(State &s)
{
	if (s.img.size == 0 || s.opt.no_read || s.fiemap_off || !ensure_open(s, s.rd, O_RDONLY))
		return;
	u64 start = rnd() % s.img.size;
	u64 length = rnd() % (s.img.size - start) + 1;
	const u64 end = start + length;
	if (!s.opt.dry_run) {
		static fiemap *fm = static_cast<fiemap *>(
			calloc(1, sizeof(fiemap) + kFiemapExtents * sizeof(fiemap_extent)));
		if (!fm) {
			printf("failed to allocate fiemap request\n");
			exit(kExitFailure);
		}
		u32 mapped = 0;
		u64 last_end = 0;
		// A full answer continues from the end of its last extent; an
		// answer that does not move forward ends the walk.
		for (;;) {
			if (!fiemap_once(s, fm, start, length, &mapped, &last_end)) {
				puts("FIEMAP disabled as not supported on this file");
				s.fiemap_off = true;
				return;
			}
			if (mapped < kFiemapExtents || last_end <= start || last_end >= end)
				break;
			start = last_end;
			length = end - start;
		}
	}
	log_rec(s, FIS_OP_FIEMAP, start, length);
}

// fallocate over [position, position + length): false when the file
// system does not support the mode.
bool fallocate_mode(State &s, int mode, u64 position, u64 length, const char *what)
{
	if (s.opt.dry_run || fallocate(s.wr.fd, mode, off_t(position), off_t(length)) == 0)
		return true;
	if (errno == EOPNOTSUPP)
		return false;
	fail_errno(what);
}

void do_zero_range(State &s)
{
	if (s.img.size == 0 || s.opt.no_punch_hole || s.zero_range_off || s.wr.fd < 0)
		return;
	u64 end = s.img.min_size + rnd() % (s.img.max_size - s.img.min_size);
	u64 position = rnd() % end;
	bool below = position < s.img.size;
	if (s.opt.aligned && below) {
		position &= ~(kPunchAlign - 1);
		end &= ~(kPunchAlign - 1);
		if (position == end)
			return;
	}
	if (!fallocate_mode(s, FALLOC_FL_ZERO_RANGE, position, end - position,
			    "fallocate(FALLOC_FL_ZERO_RANGE)")) {
		puts("ZERO_RANGE disabled as not supported on this file");
		s.zero_range_off = true;
		return;
	}
	if (below) {
		fis_image_zero(&s.img, position, end);
		log_rec(s, FIS_OP_ZERO_RANGE, position, end - position);
	}
	if (end > s.img.size)
		fis_image_resize(&s.img, end);
}

void do_punch_hole(State &s)
{
	if (s.img.size == 0 || s.opt.no_punch_hole || s.punch_hole_off || s.wr.fd < 0)
		return;
	u64 position = rnd() % s.img.size;
	if (s.opt.aligned)
		position &= ~(kPunchAlign - 1);
	u64 length = rnd() % std::min(s.opt.max_chunk, s.img.size - position);
	length = s.opt.aligned ? (length + kPunchAlign) & ~(kPunchAlign - 1) : length + 1;
	if (!fallocate_mode(s, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, position, length,
			    "fallocate")) {
		puts("PUNCH_HOLE disabled as not supported on this file");
		s.punch_hole_off = true;
		return;
	}
	// An aligned punch may pass the size (and max_size): the image stops there.
	fis_image_zero(&s.img, position, position + length);
	log_rec(s, FIS_OP_PUNCH_HOLE, position, length);
}

// Prints every differing byte and their history, saves the image and ends
// the run.
[[noreturn]] void report_mismatch(State &s, u64 position, u64 count)
{
	const u8 *want = s.img.bytes + position;
	u64 first = UINT64_MAX, last = 0;
	for (u64 j = 0; j < count; j++) {
		if (want[j] == s.aux[j])
			continue;
		printf("data mismatch at [%ld]: expected %#x, read %#x\n", long(position + j), want[j],
		       s.aux[j]);
		first = std::min(first, position + j);
		last = position + j;
	}
	fis_print_history(stdout, s.log, s.data, s.opt.encode_offset, first, last);
	int fd = open(kExpectedFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		printf("cannot save %s: %s\n", kExpectedFile, strerror(errno));
	for (u64 done = 0; fd >= 0 && done < s.img.size;) {
		ssize_t n = write(fd, s.img.bytes + done, s.img.size - done);
		if (n <= 0) {
			printf("cannot save %s: %s\n", kExpectedFile, n < 0 ? strerror(errno) : "no progress");
			break;
		}
		done += u64(n);
	}
	if (fd >= 0)
		close(fd);
	puts("terminating");
	exit(kExitFailure);
}

void do_read(State &s)
{
	if (s.img.size == 0 || s.opt.no_read || !ensure_open(s, s.rd, O_RDONLY))
		return;
	u64 position = rnd() % s.img.size;
	u64 n = rnd() % s.opt.max_chunk;
	u64 expected = position + n > s.img.size ? s.img.size - position : n;
	if (!s.opt.dry_run) {
		ssize_t got = pread(s.rd.fd, s.aux, n, off_t(position));
		if (got != ssize_t(expected)) {
			int err = got < 0 ? errno : 0;
			printf("pread returned %lld != %lld, error %d (%s)\n", (long long)got,
			       (long long)expected, err, strerror(err));
			exit(kExitFailure);
		}
	}
	log_rec(s, s.rd.cached ? FIS_OP_READ_CACHED : FIS_OP_READ_DIRECT, position, n);
	if (!s.opt.dry_run && memcmp(s.aux, s.img.bytes + position, expected) != 0)
		report_mismatch(s, position, expected);
}

// A new size for a truncation, or false to skip it (--no-shrink).
bool draw_size(State &s, u64 *new_size)
{
	*new_size = s.img.min_size + rnd() % (s.img.max_size - s.img.min_size);
	return !(s.opt.no_shrink && *new_size < s.img.size);
}

void apply_truncate(State &s, fis_op type, u64 new_size)
{
	if (new_size < s.img.size)
		log_rec(s, type, new_size, 0);
	fis_image_resize(&s.img, new_size);
}

void do_ftruncate(State &s)
{
	u64 new_size;
	if (!ensure_open(s, s.wr, O_RDWR) || !draw_size(s, &new_size))
		return;
	if (!s.opt.dry_run && ftruncate(s.wr.fd, off_t(new_size)) != 0) {
		if (errno == EBUSY && s.opt.ignore_ebusy)
			return;
		fail_errno("ftruncate");
	}
	apply_truncate(s, FIS_OP_FTRUNCATE, new_size);
}

void do_truncate(State &s)
{
	u64 new_size;
	if (!draw_size(s, &new_size))
		return;
	if (!s.opt.dry_run && truncate(s.opt.path, off_t(new_size)) != 0) {
		int err = errno;
		printf("truncate failed with error %d (%s)\n", err, strerror(err));
		if (err == 0 || (err == EBUSY && s.opt.ignore_ebusy))
			return;
		exit(kExitFailure);
	}
	apply_truncate(s, FIS_OP_TRUNCATE, new_size);
}

void do_fsync(State &s)
{
	if (s.opt.no_fsync || s.wr.fd < 0 || s.opt.dry_run)
		return;
	if (fsync(s.wr.fd) != 0)
		fail_errno("fsync");
}

void run_op(State &s, unsigned op)
{
	switch (op) {
	case 0 ... 6: do_write(s); break;
	case 7: do_fiemap(s); break;
	case 8: do_zero_range(s); break;
	case 9: do_punch_hole(s); break;
	case 10: do_read(s); break;
	case 11: do_ftruncate(s); break;
	case 12: do_truncate(s); break;
	case 13: do_fsync(s); break;
	case 14: close_desc(s, s.wr); break;
	case 15: close_desc(s, s.rd); break;
	}
}

u8 *alloc_buffer(size_t bytes)
{
	void *p = nullptr;
	if (posix_memalign(&p, kBufferAlign, bytes) != 0) {
		printf("failed to allocate io buffer (%lu bytes)\n", (unsigned long)bytes);
		exit(kExitFailure);
	}
	return static_cast<u8 *>(p);
}

void fill_data(State &s)
{
	size_t bytes = 2 * s.opt.max_chunk;
	if (s.opt.zero_data) {
		memset(s.data, 0, bytes);
		return;
	}
	int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		puts("failed to open /dev/urandom");
		exit(kExitFailure);
	}
	for (size_t done = 0; done < bytes;) {
		ssize_t n = read(fd, s.data + done, bytes - done);
		if (n <= 0) {
			puts("failed to read /dev/urandom");
			exit(kExitFailure);
		}
		done += size_t(n);
	}
	close(fd);
	if (s.opt.low_entropy)
		for (size_t i = 0; i < bytes; i++)
			s.data[i] &= 0xC0;
}

void start(State &s)
{
	const fis_options &o = s.opt;
	s.data = alloc_buffer(2 * o.max_chunk);
	s.aux = alloc_buffer(o.max_chunk);
	u32 seed = o.seed_given ? o.seed : u32(time(nullptr)) + u32(getpid());
	printf("Using seed=%u\n", seed);
	if (o.no_fsync)
		puts("fsync disabled");
	if (o.no_close)
		puts("close disabled");
	srandom(seed);
	s.img = {.bytes = static_cast<u8 *>(calloc(1, o.max_size)), .max_size = o.max_size, .size = 0,
		 .min_size = o.max_size / 2};
	if (!s.img.bytes) {
		printf("failed to allocate content buffer (%llu bytes)\n", (unsigned long long)o.max_size);
		exit(kExitFailure);
	}
	fill_data(s);
	if (open_desc(s, s.wr, O_RDWR | O_CREAT | O_TRUNC) != 0)
		exit(kExitFailure);
}

} // namespace

int main(int argc, char **argv)
{
	State s;
	if (fis_parse_options(argc, argv, &s.opt) != 0) {
		fis_usage();
		return 1;
	}
	start(s);
	for (s64 count = 0;;) {
		run_op(s, unsigned(random() >> 8) & 15);
		if (s.opt.dry_run) {
			for (size_t i = 0; i < s.log.count; i++)
				fis_print_rec(stdout, s.log.recs[i]);
			s.log.count = 0;
		}
		if (s.opt.rounds > 0 && ++count >= s.opt.rounds)
			break;
	}
	close_desc(s, s.wr);
	close_desc(s, s.rd);
	return 0;
}
