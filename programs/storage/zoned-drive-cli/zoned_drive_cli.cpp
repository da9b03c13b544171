// zoned-drive-cli <disk> <command> [command options]
//
// Opens the disk with the block-disk back-end and runs one operation on it.
// Arguments are checked before anything is opened, and ranges against the
// disk before any I/O, so that no command line reaches the back-end's fatal
// stops. The runtime log goes to standard error: standard output carries
// only the dump of `read` and the write pointer.
#include "zoned_drive_cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include <ruk/args.h>
#include <ruk/cpu.h>
#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/ruk_io.h>
#include <ruk/version.h>

#include "blk_disk.h"
#include "stor_io.h"

namespace {

constexpr const char build_version[] = "7.27.312";
constexpr u64 piece_pages = 1024; // at most 4 MiB per read or write call

constexpr const char *usage_lines[] = {
	"zoned-drive-cli <disk> <command> [command options]",
	"Commands:",
	"  read <offset> <size>   - read <size> data from zone at <offset> ",
	"                           and dump the content onto stdout.",
	"  write <offset> <size> <pattern> - write <size> data of <pattern> ",
	"                                    to zone at <offset>.",
	"  get-write-ptr <offset> - print write pointer for the zone at <offset>.",
	"  flush <offset> <cnt>  - flush <cnt> zones starting at <offset>.",
	"  finish <offset> <cnt> - finish <cnt> zones starting at <offset>.",
	"  erase <offset> <cnt>  - erase <cnt> zones starting at <offset>.",
};

// Parsed options: offset, then size or cnt, then the pattern of write.
struct Opts {
	u64 offset = 0;
	u64 count = 0;
	char pattern = 0;
	const char *count_text = "";
};

// A command's checks against the open disk come first; 1 when they fail.
using Handler = int (*)(stor_disk *disk, const Opts &o);

struct Command {
	const char *name;
	Handler handler;
	int min_opts;
	const char *count_name; // "size" or "cnt"; nullptr: no count
	u64 min_count;		// a size may be 0 pages, a zone count not
};

void usage()
{
	for (const char *l : usage_lines)
		dprintf(STDERR_FILENO, "%s\n", l);
}

// Whether pages [page, page + count) end within `limit`, without overflow.
bool within(u64 page, u64 count, u64 limit)
{
	return page <= limit && count <= limit - page;
}

int range_error(const char *what, const Opts &o, u64 pages, stor_disk *disk)
{
	dprintf(STDERR_FILENO, "invalid <%s> '%s': offset %llu + %llu pages is beyond the disk end (%llu pages)\n",
		what, o.count_text, (unsigned long long)o.offset, (unsigned long long)pages,
		(unsigned long long)disk->size);
	return 1;
}

// On a disk with zones `offset` must be a zone start within the disk.
bool zone_start_ok(stor_disk *disk, u64 offset)
{
	if (disk->zone_size == 0)
		return true;
	if (offset < disk->size && offset % disk->zone_size == 0)
		return true;
	dprintf(STDERR_FILENO, "invalid <offset> '%llu': not a zone start within the disk (zone size %llu pages, %llu pages)\n",
		(unsigned long long)offset, (unsigned long long)disk->zone_size,
		(unsigned long long)disk->size);
	return false;
}

// A negative runtime code, or 1 when the checks failed before any I/O.
struct Result {
	int rc;
	bool checked;
};

class PieceBuffer {
public:
	explicit PieceBuffer(u64 pages)
		: pages_(std::min(pages, piece_pages)),
		  p_(static_cast<u8 *>(stor_page_alloc_nofail(pages_ * STOR_PAGE_SIZE)))
	{
	}
	~PieceBuffer() { stor_page_free(p_); }
	PieceBuffer(const PieceBuffer &) = delete;
	PieceBuffer &operator=(const PieceBuffer &) = delete;
	u8 *data() { return p_; }
	u64 pages() const { return pages_; }

private:
	u64 pages_;
	u8 *p_;
};

int write_out(const u8 *p, size_t len)
{
	ssize_t n;
	do
		n = write(STDOUT_FILENO, p, len);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -ruk_errno_to_err(errno);
	return size_t(n) < len ? -RUK_ERR_MISMATCH : 0;
}

int cmd_read(stor_disk *disk, const Opts &o)
{
	if (!within(o.offset, o.count, disk->size))
		return range_error("size", o, o.count, disk);
	if (o.count == 0)
		return 0;
	PieceBuffer buf(o.count);
	for (u64 done = 0; done < o.count;) {
		const u64 n = std::min(buf.pages(), o.count - done);
		iovec v = {buf.data(), n * STOR_PAGE_SIZE};
		if (int rc = disk->read(disk, o.offset + done, 1, &v); rc < 0)
			return rc;
		if (int rc = write_out(buf.data(), v.iov_len); rc < 0)
			return rc;
		done += n;
	}
	return 0;
}

int cmd_write(stor_disk *disk, const Opts &o)
{
	if (!within(o.offset, o.count, disk->size))
		return range_error("size", o, o.count, disk);
	if (o.count == 0)
		return 0;
	PieceBuffer buf(o.count);
	memset(buf.data(), o.pattern, buf.pages() * STOR_PAGE_SIZE);
	for (u64 done = 0; done < o.count;) {
		const u64 n = std::min(buf.pages(), o.count - done);
		iovec v = {buf.data(), n * STOR_PAGE_SIZE};
		if (int rc = disk->write(disk, o.offset + done, 1, &v); rc < 0)
			return rc;
		done += n;
	}
	return 0;
}

int cmd_get_write_ptr(stor_disk *disk, const Opts &o)
{
	if (!zone_start_ok(disk, o.offset))
		return 1;
	u32 wp = 0;
	if (int rc = disk->get_write_ptr(disk, o.offset, &wp); rc < 0)
		return rc;
	dprintf(STDOUT_FILENO, "Write pointer: %u\n", wp);
	return 0;
}

// The zone run [offset, offset + cnt zones) must lie within the disk, from a
// zone start.
bool zone_run_ok(stor_disk *disk, const Opts &o)
{
	const u64 zs = disk->zone_size;
	const u64 pages = zs && o.count > ~0ull / zs ? ~0ull : o.count * zs;
	if (!within(o.offset, pages, disk->size)) {
		range_error("cnt", o, pages, disk);
		return false;
	}
	return zone_start_ok(disk, o.offset);
}

int cmd_flush(stor_disk *disk, const Opts &o)
{
	if (!zone_run_ok(disk, o))
		return 1;
	// The range is advisory: every back-end flush syncs the whole disk.
	const u64 pages = o.count * disk->zone_size;
	return disk->flush(disk, o.offset, u32(std::min<u64>(pages, std::numeric_limits<u32>::max())));
}

// One call per zone: zoned finish and erase take exactly one zone.
int per_zone(stor_disk *disk, const Opts &o, int (*op)(stor_disk *, u64, u32))
{
	const u64 zs = disk->zone_size;
	for (u64 i = 0; i < o.count; i++)
		if (int rc = op(disk, o.offset + i * zs, u32(zs)); rc < 0)
			return rc;
	return 0;
}

int cmd_finish(stor_disk *disk, const Opts &o)
{
	if (!zone_run_ok(disk, o))
		return 1;
	if (disk->zone_size == 0)
		return disk->finish(disk, o.offset, 0);
	return per_zone(disk, o, disk->finish);
}

// cnt zones of a disk without zones are no pages: nothing to erase.
int cmd_erase(stor_disk *disk, const Opts &o)
{
	if (!zone_run_ok(disk, o))
		return 1;
	if (disk->zone_size == 0)
		return 0;
	return per_zone(disk, o, disk->erase);
}

constexpr Command commands[] = {
	{"read", cmd_read, 2, "size", 0},
	{"write", cmd_write, 3, "size", 0},
	{"get-write-ptr", cmd_get_write_ptr, 1, nullptr, 0},
	{"flush", cmd_flush, 2, "cnt", 1},
	{"finish", cmd_finish, 2, "cnt", 1},
	{"erase", cmd_erase, 2, "cnt", 1},
};

const Command *find_command(std::string_view name)
{
	for (const Command &c : commands)
		if (name == c.name)
			return &c;
	return nullptr;
}

// Checks and converts the options; prints the offending one.
bool parse_opts(const Command &c, std::span<char *> args, Opts *o)
{
	auto bad = [](const char *what, const char *text) {
		dprintf(STDERR_FILENO, "invalid <%s> '%s'\n", what, text);
		return false;
	};
	if (!arg_number(args[0], &o->offset))
		return bad("offset", args[0]);
	if (c.count_name) {
		if (!arg_number(args[1], c.min_count, std::numeric_limits<u64>::max(), &o->count))
			return bad(c.count_name, args[1]);
		o->count_text = args[1];
	}
	if (c.min_opts > 2)
		o->pattern = args[2][0];
	return true;
}

struct Runtime {
	ruk_process proc{};
	bool inited = false, started = false;

	bool start()
	{
		if (ruk_process_init(&proc) != 0)
			return false;
		inited = true;
		if (ruk_process_start(&proc, "eventloop") != 0)
			return false;
		started = true;
		ruk_move_to_coroutine(&proc);
		return true;
	}
	~Runtime()
	{
		if (started) {
			ruk_move_from_coroutine();
			ruk_process_terminate(&proc);
			ruk_process_wait(&proc);
		}
		if (inited)
			ruk_process_fini(&proc);
	}
};

int run(const char *path, const Command &c, const Opts &o)
{
	stor_disk *disk = nullptr;
	int rc = blk_disk_create(path, nullptr, false, &disk);
	if (rc < 0) {
		dprintf(STDERR_FILENO, "failed to create disk: %d (%s)\n", rc, ruk_strerror(-rc));
		return 1;
	}
	rc = c.handler(disk, o);
	if (rc < 0)
		dprintf(STDERR_FILENO, "command failed: %d (%s)\n", rc, ruk_strerror(-rc));
	disk->close(disk);
	return rc == 0 ? 0 : 1;
}

} // namespace

int zoned_drive_cli_main(int argc, char **argv)
{
	__ruk_log_level = 7;
	// The log must not mix with the dump of `read` on standard output.
	ruk_set_log_stderr();
	ruk_profile_enable(0);
	ruk_check_build_version(build_version);

	const Command *c = argc >= 3 ? find_command(argv[2]) : nullptr;
	if (!c || argc - 3 < c->min_opts) {
		usage();
		ruk_set_logfile("-");
		return 1;
	}
	Opts o;
	if (!parse_opts(*c, std::span<char *>(argv + 3, size_t(argc - 3)), &o)) {
		ruk_set_logfile("-");
		return 1;
	}
	int status = 1;
	{
		Runtime rt;
		if (rt.start())
			status = run(argv[1], *c, o);
		else
			dprintf(STDERR_FILENO, "cannot start the runtime\n");
	}
	ruk_set_logfile("-");
	return status;
}
