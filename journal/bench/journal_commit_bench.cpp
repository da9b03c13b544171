// Commit throughput of the journal against a plain write-and-fdatasync loop.
//
//	journal_commit_bench [DIR] [--quick] [--rounds N]
//
// The operation is one durable record. The loop side appends each record,
// padded to a multiple of 4096 bytes, with write and fdatasync on a fresh
// file. The journal side runs a fresh journal file through the local file
// manager with 1, 16 or 32 committer coroutines (add, commit, wait for the record
// callback), with LZ4 (version 0x14, its default flags) and without; each
// round of 32 records runs on the loop, so that the bench's own thread
// hand-offs are paid once per round, not per record. A last
// line per journal sets its replay beside a plain sequential read of the file.
// fdatasync is free on tmpfs: only a disk-backed DIR gives meaningful ratios.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_on_disk.h"
#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/log.h"
#include "ruk/process.h"
#include "ruk_bench.h"
#include "ruk_local_io.h"

namespace {

using Sem = std::counting_semaphore<1 << 30>;

// Records per timed round: a whole number of waves of 1, 16 or 32 committers.
constexpr u64 kOpsPerRound = 32;

struct Env {
	std::string dir = ".";
	ruk_process p{};
	ruk_local_file_mgr mgr{};
};

Env g_env;

// Runs fn in a coroutine on the process's loop and waits for it.
void on_loop(const std::function<void()> &fn)
{
	struct Call {
		const std::function<void()> *fn;
		std::binary_semaphore done{0};
	} call{&fn};
	ruk_call_in_job(&g_env.p, [](void *a) {
		ruk_co_create(nullptr, [](void *a) {
			auto *c = static_cast<Call *>(a);
			(*c->fn)();
			c->done.release();
		}, a);
	}, &call);
	call.done.acquire();
}

// Compressible text: words, varied by the record's number.
std::string make_text(size_t len, u64 n)
{
	static constexpr const char *kWords[] = {"journal ", "commit ", "record ", "sector ",
						 "replay ", "durable ", "batch ", "epoch "};
	std::string s;
	s.reserve(len + 16);
	s += std::to_string(n) + ':';
	for (u64 i = n; s.size() < len; i = i * 6364136223846793005ull + 1442695040888963407ull)
		s += kWords[(i >> 33) % 8];
	s.resize(len);
	return s;
}

// A journal file with committers on the loop.
struct JournalSide {
	journal j{};
	std::string path;
	std::string rec;
	std::atomic<bool> stop{false};
	ruk_co_sem go;	    // one unit per record to commit
	ruk_co_sem durable; // one unit per durable record
	Sem exited{0};
	u32 committers = 0;

	JournalSide(const std::string &name, size_t rec_len, bool lz4) : path(name), rec(make_text(rec_len, 1))
	{
		if (lz4)
			unsetenv("RUK_JOURNAL_LZ4");
		else
			setenv("RUK_JOURNAL_LZ4", "0", 1);
		journal_init(&j, &g_env.p);
		on_loop([this] {
			journal_set_default_version(0x14);
			if (journal_create(&g_env.mgr.gio, path.c_str(), nullptr, nullptr) ||
			    journal_open(&j, &g_env.mgr.gio, path.c_str(), 0, 0, nullptr) ||
			    journal_replay(&j, [](journal *, void *, const void *, u32) {}, nullptr, nullptr))
				ruk_fatal("journal_commit_bench: cannot set up %s", path.c_str());
		});
		unsetenv("RUK_JOURNAL_LZ4");
	}
	~JournalSide()
	{
		on_loop([this] { journal_close(&j, nullptr); });
		journal_deinit(&j);
	}

	static void acked(journal *, void *arg, u32 kind, const void *, u32)
	{
		if (kind)
			ruk_fatal("journal_commit_bench: commit failed with kind %u", kind);
		ruk_co_event_signal(static_cast<ruk_co_event *>(arg));
	}

	// Commits one record per unit of `go` until stopped.
	static void committer(void *arg)
	{
		auto *s = static_cast<JournalSide *>(arg);
		for (;;) {
			ruk_co_sem_get_timeout(&s->go, nullptr);
			if (s->stop.load(std::memory_order_relaxed))
				break;
			ruk_co_event ev;
			ruk_co_event_init(&ev);
			journal_add(&s->j, s->rec.data(), static_cast<int>(s->rec.size()), acked, &ev);
			journal_commit(&s->j);
			ruk_co_event_wait(&ev);
			ruk_co_sem_put(&s->durable);
		}
		s->exited.release();
	}

	void start(u32 n)
	{
		committers = n;
		stop = false;
		ruk_co_sem_init(&go, 0);
		ruk_co_sem_init(&durable, 0);
		ruk_call_in_job(&g_env.p, [](void *a) {
			auto *s = static_cast<JournalSide *>(a);
			for (u32 i = 0; i < s->committers; i++)
				ruk_co_create(nullptr, committer, s);
		}, this);
	}
	void finish()
	{
		stop = true;
		for (u32 i = 0; i < committers; i++)
			ruk_co_sem_put(&go);
		for (u32 i = 0; i < committers; i++)
			exited.acquire();
	}
	// A round of n records on the loop: waves in which each committer
	// commits one record, each wave waited for, so nothing is in flight
	// between rounds. The bench's thread hands over once per round, so its
	// own thread hand-offs stay out of the time per record.
	void round(u64 n)
	{
		on_loop([this, n] {
			for (u64 w = 0; w < n / committers; w++) {
				for (u32 k = 0; k < committers; k++)
					ruk_co_sem_put(&go);
				for (u32 k = 0; k < committers; k++)
					ruk_co_sem_get_timeout(&durable, nullptr);
			}
		});
	}
};

// Appends padded records with write and fdatasync.
struct LoopSide {
	int fd;
	std::string path;
	std::vector<char> buf;
	u64 off = 0;

	LoopSide(const std::string &name, size_t rec_len) : path(name)
	{
		fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
		if (fd < 0)
			ruk_fatal("journal_commit_bench: cannot create %s", path.c_str());
		buf.resize((rec_len + 4095) / 4096 * 4096);
		std::string t = make_text(rec_len, 1);
		std::copy(t.begin(), t.end(), buf.begin());
	}
	~LoopSide()
	{
		close(fd);
		unlink(path.c_str());
	}
	void one()
	{
		if (pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) !=
			    static_cast<ssize_t>(buf.size()) ||
		    fdatasync(fd))
			ruk_fatal("journal_commit_bench: write or fdatasync failed");
		off += buf.size();
	}
};

u64 replay_once(const std::string &path)
{
	journal j;
	journal_init(&j, nullptr);
	u64 n = 0;
	if (journal_open(&j, g_local_file_mgr_sync, path.c_str(), 1, 0, nullptr) ||
	    journal_replay(&j, [](journal *, void *a, const void *, u32) { ++*static_cast<u64 *>(a); }, &n,
			   nullptr) ||
	    journal_close(&j, nullptr))
		ruk_fatal("journal_commit_bench: replay of %s failed", path.c_str());
	journal_deinit(&j);
	return n;
}

u64 read_once(const std::string &path)
{
	static std::vector<char> buf(1 << 20);
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		ruk_fatal("journal_commit_bench: cannot open %s", path.c_str());
	u64 total = 0;
	for (ssize_t r; (r = read(fd, buf.data(), buf.size())) > 0;)
		total += static_cast<u64>(r);
	close(fd);
	return total;
}

void run_journal(size_t rec_len, bool lz4)
{
	std::string tag = (rec_len < 1024 ? std::to_string(rec_len) + " B" : std::to_string(rec_len / 1024) + " KiB") +
			  (lz4 ? ", lz4" : ", no lz4");
	std::string jpath = g_env.dir + "/bench-journal";
	JournalSide js(jpath, rec_len, lz4);
	for (u32 n : {1u, 16u, 32u}) {
		LoopSide loop(g_env.dir + "/bench-loop", rec_len);
		u64 batches0 = js.j.stats.finished;
		js.start(n);
		std::string name = tag + ", " + std::to_string(n) + (n == 1 ? " committer" : " committers");
		u64 ops = 0;
		ruk::bench::compare_rounds(name.c_str(), kOpsPerRound, [&](u64 n) { js.round(n); ops += n; },
					   [&](u64 n) {
						   for (u64 i = 0; i < n; i++)
							   loop.one();
					   });
		js.finish();
		printf("  %s: %llu batches written for %llu records\n", name.c_str(),
		       static_cast<unsigned long long>(js.j.stats.finished - batches0),
		       static_cast<unsigned long long>(ops));
	}
	std::string name = "replay vs read, " + tag;
	ruk::bench::compare(name.c_str(), 1, [&] { return replay_once(jpath); }, [&] { return read_once(jpath); });
	unlink(jpath.c_str());
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<char *> args{argv[0]};
	int dirs = 0;
	for (int i = 1; i < argc; i++) {
		if (argv[i][0] != '-' && (i == 1 || strcmp(argv[i - 1], "--rounds")))
			g_env.dir = argv[i], dirs++;
		else
			args.push_back(argv[i]);
	}
	if (dirs > 1) {
		fprintf(stderr, "usage: %s [DIR] [--quick] [--rounds N]\n", argv[0]);
		return 2;
	}
	if (ruk::bench::parse_args(static_cast<int>(args.size()), args.data()))
		return 2;
	if (!ruk::bench::usable_dir("journal_commit_bench", g_env.dir.c_str()))
		return 2;
	// With --quick: one round per pair, at full length.
	ruk::bench::config().quick_round_ns = 1e15;
	ruk::bench::config().quick_rounds = 1;
	__ruk_log_level = 1;
	if (!ruk::bench::print_fs_type("journal_commit_bench", g_env.dir.c_str()))
		return 2;
	if (ruk_process_init(&g_env.p) || ruk_local_file_mgr_init(&g_env.mgr, &g_env.p, 1) ||
	    ruk_process_start(&g_env.p, "eventloop")) {
		fprintf(stderr, "journal_commit_bench: cannot start the runtime\n");
		return 2;
	}
	for (size_t len : {size_t{256}, size_t{16384}})
		for (bool lz4 : {true, false})
			run_journal(len, lz4);
	on_loop([] { ruk_local_file_mgr_fini(&g_env.mgr); });
	ruk_process_terminate(&g_env.p);
	ruk_process_wait(&g_env.p);
	ruk_process_fini(&g_env.p);
	return 0;
}
