// txlog-file-exerciser: drives the transaction journal on one local file.
//
// It creates the file (-n), opens and replays it, logging every record, and
// then appends random text records with auto-commit until it is killed; with
// -r it only replays and closes. -s does the create and the replay in main
// through the inline file manager. Findings go to the runtime log; a failed
// create, open, replay or close ends the program with exit status 2. A bad
// command line, a log file that cannot be opened and a journal to create
// whose path is a directory end it with status 1, before the journal is
// touched.

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "journal.h"
#include "ruk/args.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/process.h"
#include "ruk/timer.h"
#include "ruk/version.h"
#include "ruk_local_io.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;
constexpr int kPatternLen = 16384;
constexpr int kRecordBuf = 16400;
constexpr int kAutoCommitMs = 100;

struct Options {
	const char *path = nullptr;
	const char *log_file = nullptr;
	bool create = false;
	bool replay_only = false;
	bool sync = false;
	int version = -1; // creation version; -1 keeps the default
};

Options g_opt;
journal g_journal;
ruk_process g_process;
ruk_local_file_mgr g_mgr;
ruk_job g_start_job;
ruk_timer g_rec_timer;
long g_counter; // records replayed and added so far
bool g_replay_failed;
char g_pattern[kPatternLen];
bool g_pattern_made;
char g_record[kRecordBuf];

[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("txlog-file-exerciser: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputs("\n\n", stderr);
	va_end(ap);
	exit(kExitUsage);
}

// Creating a journal removes whatever has its name first; a directory there
// is a mistake to refuse, not something to delete.
void refuse_directory(const char *path)
{
	struct stat st;
	if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode))
		usage_error("cannot create journal %s: %s", path, strerror(EISDIR));
}

Options parse(int argc, char **argv)
{
	Options o;
	int c;
	while ((c = getopt(argc, argv, "d:l:nsrj:v:")) != -1) {
		switch (c) {
		case 'd': {
			char why[128];
			int level;
			if (!arg_log_level(optarg, &level))
				usage_error("%s", arg_refusal(why, sizeof(why), "-d", optarg));
			__ruk_log_level = level;
			break;
		}
		case 'l':
			o.log_file = optarg;
			break;
		case 'n':
			o.create = true;
			break;
		case 's':
			o.sync = true;
			break;
		case 'r':
			o.replay_only = true;
			break;
		case 'j':
			o.path = optarg;
			break;
		case 'v':
			// "0" -> 0x10 ... "4" -> 0x14; anything else is refused here
			// rather than stopping on the journal's version assertion.
			if (optarg[0] < '0' || optarg[0] > '4' || optarg[1])
				usage_error("Invalid journal version");
			o.version = optarg[0] - 32;
			break;
		default:
			usage_error("Unknown option");
		}
	}
	if (optind < argc)
		usage_error("Junk in command line");
	if (!o.path)
		usage_error("Journal path is missing");
	return o;
}

// ---- callbacks ----

void record_logger(journal *, void *, const void *data, u32 len)
{
	RUK_LOG(4, "txlog-file-exerciser: replay <%.*s>", int(len), static_cast<const char *>(data));
	g_counter++;
}

void commit_logger(journal *, void *arg, u32 kind, const void *, u32)
{
	RUK_LOG(4, "txlog-file-exerciser: commit callback seq=%ld, err=%d",
		long(reinterpret_cast<intptr_t>(arg)), int(kind));
}

// ---- event-loop path ----

void fail_and_terminate()
{
	g_process.exit_status = kExitFailed;
	ruk_process_terminate(&g_process);
}

void add_step(void *)
{
	if (!g_pattern_made) {
		for (char &ch : g_pattern)
			ch = char(rand() % 75 + '0');
		g_pattern_made = true;
	}
	int take = rand() % kPatternLen + 1;
	int len = snprintf(g_record, sizeof g_record, "%ld:%.*s", g_counter, take, g_pattern);
	RUK_LOG(4, "txlog-file-exerciser: add <%.*s>", len, g_record);
	journal_add(&g_journal, g_record, len, commit_logger,
		    reinterpret_cast<void *>(intptr_t(g_counter)));
	g_counter++;
	mod_timer(&g_rec_timer, u32(rand() % 2));
}

void close_done(journal *, void *, u32 kind)
{
	ruk_log(2, "txlog-file-exerciser: closed, err=%d", int(kind));
	if (kind || g_replay_failed)
		g_process.exit_status = kExitFailed;
	ruk_process_terminate(&g_process);
}

void replay_done(journal *j, void *, u32 kind)
{
	ruk_log(2, "txlog-file-exerciser: done replaying, err=%d", int(kind));
	g_replay_failed = kind != 0;
	if (g_opt.replay_only || g_replay_failed) {
		journal_completion c{close_done, nullptr};
		journal_close(j, &c);
		return;
	}
	journal_set_auto_commit(j, kAutoCommitMs);
	mod_timer(&g_rec_timer, 1);
}

void open_done(journal *j, void *, u32 kind)
{
	if (kind) {
		ruk_log(0, "txlog-file-exerciser: journal open failed with code %d", int(kind));
		fail_and_terminate();
		return;
	}
	ruk_log(2, "txlog-file-exerciser: start replaying");
	journal_completion c{replay_done, nullptr};
	journal_replay(j, record_logger, nullptr, &c);
}

void open_step()
{
	ruk_log(2, "txlog-file-exerciser: opening journal '%s'", g_opt.path);
	journal_completion c{open_done, nullptr};
	journal_open(&g_journal, &g_mgr.gio, g_opt.path, g_opt.replay_only, 0, &c);
}

void create_done(journal *, void *, u32 kind)
{
	if (kind) {
		ruk_log(0, "txlog-file-exerciser: journal create failed with code %d", int(kind));
		fail_and_terminate();
		return;
	}
	ruk_log(2, "txlog-file-exerciser: created");
	open_step();
}

void start_job(void *)
{
	if (!g_opt.create) {
		open_step();
		return;
	}
	ruk_log(2, "txlog-file-exerciser: creating journal '%s'", g_opt.path);
	journal_completion c{create_done, &g_journal};
	journal_create(&g_mgr.gio, g_opt.path, &g_process, &c);
}

int run_event_loop()
{
	ruk_check_build_version(RUK_BUILD_VERSION);
	if (int rc = ruk_process_init(&g_process)) {
		ruk_log(0, "txlog-file-exerciser: can't initialise the process, res=%d", rc);
		return kExitFailed;
	}
	if (int rc = ruk_local_file_mgr_init(&g_mgr, &g_process, 1)) {
		ruk_log(0, "txlog-file-exerciser: can't initialise the file manager, res=%d", rc);
		ruk_process_fini(&g_process);
		return kExitFailed;
	}
	ruk_job_init(&g_process, &g_start_job, start_job, nullptr);
	ruk_job_wakeup(&g_start_job);
	init_timer(&g_process, &g_rec_timer, add_step, nullptr);
	if (ruk_process_start(&g_process, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	int status = ruk_process_wait(&g_process);
	journal_deinit(&g_journal);
	ruk_log(2, "txlog-file-exerciser: terminated");
	return status;
}

// ---- synchronous paths ----

int terminated(int status)
{
	journal_deinit(&g_journal);
	ruk_log(2, "txlog-file-exerciser: terminated");
	return status;
}

// Replays read-only in main and closes; the program's exit status.
int sync_replay()
{
	ruk_log(2, "txlog-file-exerciser: replaying journal synchronously...");
	int res = journal_open(&g_journal, g_local_file_mgr_sync, g_opt.path, 1, 0, nullptr);
	if (res) {
		ruk_log(0, "txlog-file-exerciser: failed to open journal, res=%d", res);
		return terminated(kExitFailed);
	}
	res = journal_replay(&g_journal, record_logger, nullptr, nullptr);
	ruk_log(2, "txlog-file-exerciser: done replaying, res=%d", res);
	int status = res ? kExitFailed : 0;
	int cres = journal_close(&g_journal, nullptr);
	if (cres) {
		ruk_log(0, "txlog-file-exerciser: failed to close journal, res=%d", cres);
		status = kExitFailed;
	} else {
		ruk_log(2, "txlog-file-exerciser: closed");
	}
	return terminated(status);
}

int run(int argc, char **argv)
{
	__ruk_log_level = 2;
	ruk_log(2, "txlog-file-exerciser: starting...");
	g_opt = parse(argc, argv);
	if (g_opt.log_file) {
		if (int rc = ruk_set_logfile(g_opt.log_file))
			usage_error("cannot open log file %s: %s", g_opt.log_file, strerror(-rc));
	}
	if (g_opt.create)
		refuse_directory(g_opt.path);
	if (g_opt.version >= 0)
		journal_set_default_version(g_opt.version);
	journal_init(&g_journal, &g_process);

	if (g_opt.sync && g_opt.create) {
		ruk_log(2, "txlog-file-exerciser: creating journal synchronously...");
		int res = journal_create(g_local_file_mgr_sync, g_opt.path, nullptr, nullptr);
		if (res) {
			ruk_log(0, "txlog-file-exerciser: failed to create journal, res=%d", res);
			return terminated(kExitFailed);
		}
		g_opt.create = false;
	}
	if (g_opt.sync && g_opt.replay_only)
		return sync_replay();
	return run_event_loop();
}

} // namespace

int main(int argc, char **argv)
{
	return run(argc, argv);
}
