// Logging: line formatting, the sinks, rotation, reopen and gzip of rotated files.
//
// A line is built in a thread-local buffer and written with one write(2) per
// sink while the sink lock is held, so rotation and reopen never split or lose
// a line. File descriptors of open log files stay the same across rotation and
// reopen (the new file is dup2()'d onto the old number), so the fatal reporter
// can write to them without taking the lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log_internal.h"
#include "ruk/args.h"
#include "ruk/bufqueue.h"
#include "ruk/log.h"
#include "ruk/write_all.h"

std::atomic<int> __ruk_log_level{4};

namespace {

/* The value of RUK_LOG_LEVEL, or -1 when it is unset or not a decimal 0..255.
 * Raises the starting level at once. */
int read_level_floor()
{
	const char *env = getenv("RUK_LOG_LEVEL");
	if (!env)
		return -1;
	int v;
	if (!arg_log_level(env, &v)) {
		ruk_log(1, "RUK_LOG_LEVEL=\"%s\" is not valid (0..255); ignored", env);
		return -1;
	}
	__ruk_log_level = std::max(ruk_log_level_now(), v);
	return v;
}

const int g_level_floor = read_level_floor();

} // namespace

void ruk_set_log_level(int level)
{
	__ruk_log_level.store(std::max(level, g_level_floor), std::memory_order_relaxed);
}

namespace {

constexpr size_t kLineMax = 8192;		/* longest line, newline included */
constexpr char kCutMark[] = " [line cut]";
constexpr u64 kDefaultMaxBytes = 100ull << 20;

/* Room kept at the end of the buffer for the cut mark and the newline. */
constexpr size_t kTailRoom = sizeof(kCutMark) + 1;
thread_local char tl_line[kLineMax];

/* A line under construction in the thread's buffer. */
class Line {
public:
	void put(const char *s, size_t n)
	{
		size_t room = kLineMax - kTailRoom - len_;
		if (n > room) {
			n = room;
			cut_ = true;
		}
		memcpy(tl_line + len_, s, n);
		len_ += n;
	}
	void put(const char *s) { put(s, strlen(s)); }
	void put_char(char c) { put(&c, 1); }

	void vformat(const char *fmt, va_list ap)
	{
		size_t room = kLineMax - kTailRoom - len_;
		int n = vsnprintf(tl_line + len_, room + 1, fmt, ap);
		if (n < 0)
			return;
		if ((size_t)n > room) {
			n = (int)room;
			cut_ = true;
		}
		len_ += (size_t)n;
	}

	void prefix();

	bool full() const { return cut_; }

	/* Closes the line; returns its text and length. */
	const char *finish(bool newline, size_t *len)
	{
		if (cut_) {
			memcpy(tl_line + len_, kCutMark, sizeof(kCutMark) - 1);
			len_ += sizeof(kCutMark) - 1;
		}
		if (newline)
			tl_line[len_++] = '\n';
		*len = len_;
		return tl_line;
	}

private:
	size_t len_ = 0;
	bool cut_ = false;
};

/* Wall-clock second as text, cached per thread, and the thread id. */
struct PrefixCache {
	time_t sec = -1;
	char text[32];
	pid_t tid = 0;
};
thread_local PrefixCache tl_prefix;

/* "YYYY-MM-DD HH:MM:SS.mmm [tid] " */
void Line::prefix()
{
	PrefixCache &c = tl_prefix;
	if (!c.tid)
		c.tid = (pid_t)syscall(SYS_gettid);
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	if (ts.tv_sec != c.sec) {
		tm t;
		localtime_r(&ts.tv_sec, &t);
		strftime(c.text, sizeof(c.text), "%Y-%m-%d %H:%M:%S", &t);
		c.sec = ts.tv_sec;
	}
	char buf[64];
	int n = snprintf(buf, sizeof(buf), "%s.%03ld [%d] ", c.text, ts.tv_nsec / 1000000, (int)c.tid);
	put(buf, (size_t)n);
}

int open_append(const char *path)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	return fd < 0 ? -errno : fd;
}

std::string numbered(const std::string &path, u32 k, const char *suffix = "")
{
	return path + "." + std::to_string(k) + suffix;
}

/* Rotated files are compressed one after the other by one background thread,
 * which also shifts the older .gz files up, so the numbering stays in order. */
class Compressor {
public:
	struct Job {
		std::string pending; /* the rotated file, renamed out of the way */
		std::string base;    /* path of the live file */
		u32 keep;
	};

	void push(Job job)
	{
		std::lock_guard lk(mu_);
		if (!thread_.joinable())
			start();
		jobs_.push_back(std::move(job));
		cv_.notify_one();
	}

	/* Finishes the queued jobs and joins the thread. */
	void drain()
	{
		std::unique_lock lk(mu_);
		if (!thread_.joinable())
			return;
		stop_ = true;
		cv_.notify_one();
		lk.unlock();
		thread_.join();
		lk.lock();
		stop_ = false;
	}

private:
	void start()
	{
		/* Signals are for the program's threads, not this one. */
		sigset_t all, old;
		sigfillset(&all);
		pthread_sigmask(SIG_BLOCK, &all, &old);
		thread_ = std::thread([this] { run(); });
		pthread_sigmask(SIG_SETMASK, &old, nullptr);
	}

	void run()
	{
		std::unique_lock lk(mu_);
		for (;;) {
			cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
			if (jobs_.empty())
				return;
			Job job = std::move(jobs_.front());
			jobs_.pop_front();
			lk.unlock();
			process(job);
			lk.lock();
		}
	}

	static void process(const Job &job)
	{
		if (!job.keep) {
			unlink(job.pending.c_str());
			return;
		}
		for (u32 k = job.keep - 1; k >= 1; k--)
			rename(numbered(job.base, k, ".gz").c_str(),
			       numbered(job.base, k + 1, ".gz").c_str());
		std::string tmp = numbered(job.base, 1, ".gz.tmp");
		std::string dst = numbered(job.base, 1, ".gz");
		if (gzip_file(job.pending, tmp) == 0 && rename(tmp.c_str(), dst.c_str()) == 0) {
			unlink(job.pending.c_str());
			return;
		}
		/* Keep the lines uncompressed rather than lose them. */
		unlink(tmp.c_str());
		rename(job.pending.c_str(), numbered(job.base, 1).c_str());
		ruk_log(0, "log: can't compress %s into %s", job.pending.c_str(), dst.c_str());
	}

	static int gzip_file(const std::string &src, const std::string &dst)
	{
		int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
		if (in < 0)
			return -errno;
		gzFile out = gzopen(dst.c_str(), "wb");
		if (!out) {
			close(in);
			return -EIO;
		}
		int rc = 0;
		static thread_local char buf[64 << 10];
		for (;;) {
			ssize_t n = read(in, buf, sizeof(buf));
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0) {
				rc = -errno;
				break;
			}
			if (n == 0)
				break;
			if (gzwrite(out, buf, (unsigned)n) != (int)n) {
				rc = -EIO;
				break;
			}
		}
		if (gzclose(out) != Z_OK && !rc)
			rc = -EIO;
		close(in);
		return rc;
	}

	std::mutex mu_;
	std::condition_variable cv_;
	std::deque<Job> jobs_;
	std::thread thread_;
	bool stop_ = false;
};

/* One log file with its rotation. */
struct LogFile {
	std::string path;
	int fd = -1;
	u64 size = 0;
	u64 max_bytes = 0; /* 0: never rotated */
	u32 keep = 0;
	bool gz = false;

	~LogFile()
	{
		if (fd >= 0)
			close(fd);
	}

	int open_file()
	{
		fd = open_append(path.c_str());
		if (fd < 0)
			return fd;
		struct stat st;
		size = fstat(fd, &st) == 0 ? (u64)st.st_size : 0;
		return 0;
	}

	/* Opens `path` anew onto the same descriptor number. */
	int reopen()
	{
		int nfd = open_append(path.c_str());
		if (nfd < 0)
			return nfd;
		dup3(nfd, fd, O_CLOEXEC);
		close(nfd);
		struct stat st;
		size = fstat(fd, &st) == 0 ? (u64)st.st_size : 0;
		return 0;
	}

	void write_line(const char *p, size_t n, Compressor &gz_worker)
	{
		ruk_write_all(fd, p, n);
		size += n;
		if (max_bytes && size > max_bytes)
			rotate(gz_worker);
	}

	void rotate(Compressor &gz_worker)
	{
		if (gz) {
			/* A process-wide number keeps waiting files apart even when the
			 * logger is replaced before the compressor got to them. */
			static u64 rotations;
			std::string pending = path + ".rotated." + std::to_string(++rotations);
			if (rename(path.c_str(), pending.c_str()) == 0)
				gz_worker.push({pending, path, keep});
		} else if (keep) {
			for (u32 k = keep - 1; k >= 1; k--)
				rename(numbered(path, k).c_str(), numbered(path, k + 1).c_str());
			rename(path.c_str(), numbered(path, 1).c_str());
		} else {
			unlink(path.c_str());
		}
		reopen();
	}
};

struct Sinks {
	std::mutex lock;
	std::unique_ptr<LogFile> main; /* null: standard output */
	std::unique_ptr<LogFile> extra;
	u64 main_max = 0; /* rotation of the main file; 0: none */
	u32 main_keep = 0;
	Compressor gz_worker;

	/* Copies of the descriptors for the fatal reporter. */
	std::atomic<int> main_fd{STDOUT_FILENO};
	std::atomic<int> extra_fd{-1};
	/* The standard stream written while no main file is set. */
	int std_fd = STDOUT_FILENO;
};

/* Never destroyed: threads may log while the program exits. */
Sinks &sinks()
{
	static Sinks *s = new Sinks;
	return *s;
}

std::atomic<int> g_reopen{0};
static_assert(std::atomic<int>::is_always_lock_free);

void reopen_locked(Sinks &s)
{
	if (!g_reopen.exchange(0))
		return;
	for (LogFile *f : {s.main.get(), s.extra.get()})
		if (f && f->reopen() < 0)
			ruk_write_all(STDERR_FILENO, "log: can't reopen a log file\n", 29);
}

void emit(const char *p, size_t n)
{
	Sinks &s = sinks();
	std::lock_guard lk(s.lock);
	if (g_reopen.load(std::memory_order_relaxed))
		reopen_locked(s);
	if (s.main)
		s.main->write_line(p, n, s.gz_worker);
	else
		ruk_write_all(s.std_fd, p, n);
	if (s.extra)
		s.extra->write_line(p, n, s.gz_worker);
}

bool enabled(int level_flags)
{
	return (level_flags & 0xff) <= ruk_log_level_now();
}

/* Formats `head` (may be null), the message and `tail` (may be null) as one line. */
void log_line(int level_flags, const char *head, const char *fmt, va_list ap, const char *tail)
{
	Line line;
	if (!(level_flags & RUK_LOG_NOPREFIX))
		line.prefix();
	if (head) {
		line.put(head);
		line.put(": ");
	}
	line.vformat(fmt, ap);
	if (tail) {
		line.put(": ");
		line.put(tail);
	}
	size_t n;
	const char *p = line.finish(!(level_flags & RUK_LOG_NONL), &n);
	emit(p, n);
}

void put_escaped(Line &line, const u8 *p, size_t n)
{
	static constexpr char hex[] = "0123456789abcdef";
	for (size_t i = 0; i < n && !line.full(); i++) {
		u8 c = p[i];
		switch (c) {
		case '\n': line.put("\\n", 2); break;
		case '\r': line.put("\\r", 2); break;
		case '\t': line.put("\\t", 2); break;
		case '\\': line.put("\\\\", 2); break;
		default:
			if (c >= 0x20 && c < 0x7f) {
				line.put_char((char)c);
			} else {
				char e[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
				line.put(e, 4);
			}
		}
	}
}

} // namespace

namespace ruk::log_detail {

int sink_fds(int fds[2])
{
	Sinks &s = sinks();
	int n = 0;
	fds[n++] = s.main_fd.load(std::memory_order_relaxed);
	int extra = s.extra_fd.load(std::memory_order_relaxed);
	if (extra >= 0)
		fds[n++] = extra;
	return n;
}

} // namespace ruk::log_detail

void ruk_vlog(int level_flags, const char *fmt, va_list ap)
{
	if (!enabled(level_flags))
		return;
	log_line(level_flags, nullptr, fmt, ap, nullptr);
}

void ruk_log(int level_flags, const char *fmt, ...)
{
	if (!enabled(level_flags))
		return;
	va_list ap;
	va_start(ap, fmt);
	log_line(level_flags, nullptr, fmt, ap, nullptr);
	va_end(ap);
}

void ruk_trace(int level, const char *func, const char *fmt, ...)
{
	if (!enabled(level))
		return;
	va_list ap;
	va_start(ap, fmt);
	log_line(level, func ? func : "?", fmt, ap, nullptr);
	va_end(ap);
}

void ruk_log_syserror(int level, int err, const char *fmt, ...)
{
	if (!enabled(level))
		return;
	char text[256];
	const char *msg = strerror_r(err, text, sizeof(text));
	va_list ap;
	va_start(ap, fmt);
	log_line(level, nullptr, fmt, ap, msg);
	va_end(ap);
}

/* "bufqueue: N bytes in M buffers: "<bytes, escaped>"" */
void ruk_log_bufqueue(int level, struct bufqueue *q)
{
	if (!enabled(level))
		return;
	size_t nbufs = 0;
	for (ruk_list_head *l = q->bufs.next; l != &q->bufs; l = l->next)
		nbufs++;
	Line line;
	if (!(level & RUK_LOG_NOPREFIX))
		line.prefix();
	char head[96];
	int n = snprintf(head, sizeof(head), "bufqueue: %llu bytes in %zu buffers: \"",
			 (unsigned long long)q->total, nbufs);
	line.put(head, (size_t)n);
	for (ruk_list_head *l = q->bufs.next; l != &q->bufs && !line.full(); l = l->next) {
		auto *b = ruk_container_of(l, struct bufqueue_buf, link);
		put_escaped(line, b->data + b->start, b->end - b->start);
	}
	line.put_char('"');
	size_t len;
	const char *p = line.finish(!(level & RUK_LOG_NONL), &len);
	emit(p, len);
}

int ruk_set_logfile(const char *path)
{
	if (!path || !*path)
		return -EINVAL;
	Sinks &s = sinks();
	std::unique_ptr<LogFile> f;
	if (strcmp(path, "-") != 0) {
		f = std::make_unique<LogFile>();
		f->path = path;
		if (int rc = f->open_file(); rc < 0)
			return rc;
	}
	std::lock_guard lk(s.lock);
	if (f) {
		f->max_bytes = s.main_max;
		f->keep = s.main_keep;
	}
	s.std_fd = STDOUT_FILENO;
	s.main_fd.store(f ? f->fd : STDOUT_FILENO);
	s.main = std::move(f);
	return 0;
}

void ruk_set_log_stderr(void)
{
	Sinks &s = sinks();
	std::lock_guard lk(s.lock);
	s.std_fd = STDERR_FILENO;
	s.main_fd.store(STDERR_FILENO);
	s.main.reset();
}

int ruk_add_logger(const char *dir, const char *name, const char *compress, u64 max_bytes,
		   u32 keep)
{
	if (!name || !*name)
		return -EINVAL;
	bool gz = false;
	if (compress && *compress && strcmp(compress, "none") != 0) {
		if (strcmp(compress, "gz") != 0)
			return -EINVAL;
		gz = true;
	}
	auto f = std::make_unique<LogFile>();
	f->path = std::string(dir && *dir ? dir : ".") + "/" + name;
	f->max_bytes = max_bytes ? max_bytes : kDefaultMaxBytes;
	f->keep = keep;
	f->gz = gz;
	if (int rc = f->open_file(); rc < 0)
		return rc;
	Sinks &s = sinks();
	std::lock_guard lk(s.lock);
	s.extra_fd.store(f->fd);
	s.extra = std::move(f);
	return 0;
}

/* As for the second file, max_bytes 0 means 100 MiB; keep 0 removes the full
 * file instead of keeping it. */
int ruk_log_set_rotation(u32 keep, u64 max_bytes)
{
	Sinks &s = sinks();
	std::lock_guard lk(s.lock);
	s.main_keep = keep;
	s.main_max = max_bytes ? max_bytes : kDefaultMaxBytes;
	if (s.main) {
		s.main->keep = s.main_keep;
		s.main->max_bytes = s.main_max;
	}
	return 0;
}

void ruk_log_reopen(void)
{
	g_reopen.store(1, std::memory_order_relaxed);
}

void ruk_log_reopen_on_sighup(void)
{
	struct sigaction sa = {};
	sa.sa_handler = [](int) { ruk_log_reopen(); };
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = SA_RESTART;
	sigaction(SIGHUP, &sa, nullptr);
}

/* Back to the initial state: standard output, no second file, no rotation. */
void ruk_log_terminate(void)
{
	Sinks &s = sinks();
	{
		std::lock_guard lk(s.lock);
		s.std_fd = STDOUT_FILENO;
		s.main_fd.store(STDOUT_FILENO);
		s.extra_fd.store(-1);
		s.main.reset();
		s.extra.reset();
		s.main_max = 0;
		s.main_keep = 0;
	}
	s.gz_worker.drain();
}
