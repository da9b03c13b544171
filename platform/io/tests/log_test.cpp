// Logging: level filter and flags, sinks, rotation, reopen, gzip of rotated
// files and whole lines from many threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruk/bufqueue.h"
#include "ruk/log.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode. A file that cannot be opened yields an empty string.
std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Failures come back as marker strings, so a wrong result shows up in the expectation message.
// Corruption is checked before `gzdirect`, which reports input that was passed through as plain
// data rather than gzip.
std::string read_gzip(const fs::path &path)
{
	gzFile f = gzopen(path.c_str(), "rb");
	if (!f)
		return "<cannot open>";
	std::string out;
	char buf[4096];
	int n;
	while ((n = gzread(f, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	bool direct = gzdirect(f);
	gzclose(f);
	return n < 0 ? "<corrupt>" : direct ? "<not gzip>" : out;
}

// getline drops each newline and still returns a last line that has none. Callers that care about
// a final newline check the raw text.
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		lines.push_back(l);
	return lines;
}

std::set<std::string> dir_entries(const fs::path &dir)
{
	std::set<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.insert(e.path().filename());
	return names;
}

/* The line prefix "YYYY-MM-DD HH:MM:SS.mmm [tid] ". */
const std::regex kPrefix(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d+)\] )");

/* Each test gets a fresh directory and leaves the logger as it found it. */
class LogTest : public ::testing::Test {
protected:
	// mkdtemp fills in the X's. The current level is saved so TearDown can restore it.
	void SetUp() override
	{
		char tmpl[] = "/tmp/ruk-log-XXXXXX";
		dir_ = mkdtemp(tmpl);
		level_ = __ruk_log_level;
	}
	// The logger is shut down first, so no file in the directory is still open or being written,
	// and only then is the directory removed.
	void TearDown() override
	{
		ruk_log_terminate();
		__ruk_log_level = level_;
		fs::remove_all(dir_);
	}
	fs::path path(const std::string &name) const { return dir_ / name; }

	fs::path dir_;
	int level_ = 4;
};

/* Sends standard output to a file while alive. */
class StdoutCapture {
public:
	// Flushing first sends earlier buffered output to the old target. After dup2, descriptor 1
	// refers to the file, so the temporary descriptor can be closed.
	explicit StdoutCapture(const fs::path &file)
	{
		fflush(stdout);
		saved_ = dup(STDOUT_FILENO);
		int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, STDOUT_FILENO);
		close(fd);
	}
	// Flushing before the restore lands captured output in the file.
	~StdoutCapture()
	{
		fflush(stdout);
		dup2(saved_, STDOUT_FILENO);
		close(saved_);
	}

private:
	int saved_;
};

// Counts calls to `evaluated()`, which shows whether a macro evaluated the arguments of a line it
// filtered out.
int g_evaluated;
int evaluated()
{
	return ++g_evaluated;
}

// At level 4, only the low byte of the first argument is compared with the level. Flag bits like
// 0x200 are ignored. The NONL line and its NOPREFIX continuation form one line, and the empty
// NOPREFIX message supplies its newline. Traces put the function name first, and RUK_TRACE inside
// a gtest body names TestBody. Level -1 hides even level 0.
TEST_F(LogTest, LevelFilterFlagsAndPrefixes)
{
	ASSERT_EQ(ruk_set_logfile(path("a.log").c_str()), 0);
	__ruk_log_level = 4;
	ruk_log(4, "at level %d", 4);
	ruk_log(5, "hidden");
	ruk_log(0x100 | 5, "hidden: only the low byte is the level");
	ruk_log(0x200 | 4, "other flag bits don't matter");
	ruk_log(RUK_LOG_NOPREFIX | 2, "raw");
	ruk_log(RUK_LOG_NONL | 3, "no newline, ");
	ruk_log(RUK_LOG_NOPREFIX | RUK_LOG_NONL | 3, "continued");
	ruk_log(RUK_LOG_NOPREFIX | 3, "%s", "");
	ruk_trace(1, "some_func", "x=%d", 7);
	RUK_TRACE(4, "macro %s", "trace");
	ruk_log_syserror(2, ENOENT, "open %s", "f");
	ruk_log_syserror(9, EIO, "hidden");
	g_evaluated = 0;
	RUK_LOG(5, "hidden %d", evaluated());
	RUK_TRACE(5, "hidden %d", evaluated());
	EXPECT_EQ(g_evaluated, 0) << "arguments of a disabled line were evaluated";
	RUK_LOG(4, "shown %d", evaluated());
	EXPECT_EQ(g_evaluated, 1);
	__ruk_log_level = 9;
	ruk_log(9, "level 9 now shown");
	__ruk_log_level = -1;
	ruk_log(0, "nothing at all");

	// The bracketed number in each prefix must be this thread's kernel thread id.
	std::string tid = std::to_string(syscall(SYS_gettid));
	// Each timestamp prefix becomes "P[tid]|", so the expected text does not depend on the time.
	std::string got = std::regex_replace(read_file(path("a.log")), kPrefix, "P[$1]|");
	std::string p = "P[" + tid + "]|";
	EXPECT_EQ(got, p + "at level 4\n" +
			       p + "other flag bits don't matter\n"
				   "raw\n" +
			       p + "no newline, continued" + "\n" +
			       p + "some_func: x=7\n" +
			       p + "TestBody: macro trace\n" +
			       p + "open f: No such file or directory\n" +
			       p + "shown 1\n" +
			       p + "level 9 now shown\n");
}

// 20000 bytes must be cut to one line under 8192 bytes that ends with the marker. The next message
// must still be its own line, so nothing of the cut text spills over.
TEST_F(LogTest, LongLineIsCutAndMarked)
{
	ASSERT_EQ(ruk_set_logfile(path("a.log").c_str()), 0);
	std::string big(20000, 'x');
	ruk_log(0, "%s", big.c_str());
	ruk_log(0, "next");
	auto lines = split_lines(read_file(path("a.log")));
	ASSERT_EQ(lines.size(), 2u);
	std::smatch m;
	ASSERT_TRUE(std::regex_search(lines[0], m, kPrefix));
	EXPECT_EQ(m.position(0), 0);
	std::string body = m.suffix();
	EXPECT_LT(lines[0].size(), 8192u);
	EXPECT_GT(lines[0].size(), 8000u);
	ASSERT_TRUE(body.ends_with(" [line cut]")) << body.substr(body.size() - 40);
	// Everything between the prefix and the marker must be the x's.
	EXPECT_EQ(body.find_first_not_of('x'), body.size() - strlen(" [line cut]"));
	EXPECT_TRUE(lines[1].ends_with("] next"));
}

/* Buffers linked by hand: the log call only reads the queue. */
TEST_F(LogTest, BufqueueContentsAsOneLine)
{
	struct Piece {
		std::string bytes;
		u32 start;
	};
	// The first piece starts at offset 1 to skip its "x". The third piece is built with an
	// explicit length because it holds a zero byte. The live bytes add up to 6 + 5 + 4 = 15.
	const Piece pieces[] = {
		{"xhello ", 1},
		{std::string("a\nb\t\\", 5), 0},
		{std::string("\x00\xff\"z", 4), 0},
	};
	// The queue is set up field by field, with its limit and chunk set to zero.
	bufqueue q;
	ruk_list_init(&q.bufs);
	q.total = 0;
	q.limit = 0;
	q.chunk = 0;
	std::vector<bufqueue_buf *> bufs;
	for (const Piece &p : pieces) {
		// Each buffer is allocated with 8 spare bytes past its data. `cap` records that space, and
		// `end` marks the last live byte.
		auto *b = static_cast<bufqueue_buf *>(malloc(sizeof(bufqueue_buf) + p.bytes.size() + 8));
		memcpy(b->data, p.bytes.data(), p.bytes.size());
		b->start = p.start;
		b->end = (u32)p.bytes.size();
		b->cap = (u32)p.bytes.size() + 8;
		ruk_list_add_tail(&b->link, &q.bufs);
		q.total += b->end - b->start;
		bufs.push_back(b);
	}
	ASSERT_EQ(ruk_set_logfile(path("a.log").c_str()), 0);
	// Only two lines are expected: a prefixed one, an unprefixed one, and none from level 5 at the
	// restored level.
	ruk_log_bufqueue(2, &q);
	ruk_log_bufqueue(RUK_LOG_NOPREFIX | 2, &q);
	ruk_log_bufqueue(5, &q);
	for (auto *b : bufs)
		free(b);

	// Newline, tab and backslash are escaped, and bytes 0 and 0xff are written as hex.
	std::string want = R"(bufqueue: 15 bytes in 3 buffers: "hello a\nb\t\\\x00\xff"z")";
	auto lines = split_lines(read_file(path("a.log")));
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_TRUE(lines[0].ends_with("] " + want)) << lines[0];
	EXPECT_EQ(lines[1], want);
}

TEST_F(LogTest, LogfileAndStandardOutput)
{
	fs::path file = path("a.log"), out = path("stdout");
	// Old content must survive: opening the log file adds to what is already there.
	std::ofstream(file) << "kept from before\n";
	{
		StdoutCapture cap(out);
		ruk_log(RUK_LOG_NOPREFIX | 0, "stdout 1");
		ASSERT_EQ(ruk_set_logfile(file.c_str()), 0);
		ruk_log(RUK_LOG_NOPREFIX | 0, "file 1");
		// Failed switches return the error and leave the current file in use, so "file 2" still
		// goes to the file.
		EXPECT_EQ(ruk_set_logfile(path("no/such/dir.log").c_str()), -ENOENT);
		EXPECT_EQ(ruk_set_logfile(nullptr), -EINVAL);
		ruk_log(RUK_LOG_NOPREFIX | 0, "file 2");
		// "-" selects standard output. After terminate, logging falls back to standard output.
		ASSERT_EQ(ruk_set_logfile("-"), 0);
		ruk_log(RUK_LOG_NOPREFIX | 0, "stdout 2");
		ASSERT_EQ(ruk_set_logfile(file.c_str()), 0);
		ruk_log(RUK_LOG_NOPREFIX | 0, "file 3");
		ruk_log_terminate();
		ruk_log(RUK_LOG_NOPREFIX | 0, "stdout 3");
	}
	EXPECT_EQ(read_file(out), "stdout 1\nstdout 2\nstdout 3\n");
	EXPECT_EQ(read_file(file), "kept from before\nfile 1\nfile 2\nfile 3\n");
}

/* Lines "t<thread> <seq> <padding>" written by several threads. */
std::string numbered_line(int t, int seq)
{
	// Padding is 60 to 109 copies of the thread's letter. For example, t=1, seq=2 gives 60 + 15 =
	// 75 b's.
	std::string s = "t" + std::to_string(t) + " " + std::to_string(seq) + " ";
	s.append(60 + (seq * 7 + t) % 50, (char)('a' + t));
	return s;
}

void log_from_threads(int threads, int per_thread, int level = 0)
{
	std::vector<std::thread> ts;
	// The latch holds every thread until all have arrived, so they start logging together and
	// contend for the log.
	std::latch start(threads);
	for (int t = 0; t < threads; t++)
		ts.emplace_back([=, &start] {
			start.arrive_and_wait();
			for (int i = 0; i < per_thread; i++)
				ruk_log(level, "%s", numbered_line(t, i).c_str());
		});
	for (auto &t : ts)
		t.join();
}

/* Parses the files' lines, oldest first, into per-thread sequence numbers;
 * any line that isn't exactly one written line fails. */
std::map<int, std::vector<int>> parse_lines(const std::vector<std::string> &texts)
{
	std::map<int, std::vector<int>> seqs;
	// Thread and sequence are captured. The whole body must then equal the regenerated line, which
	// catches a line mixed from two writers.
	const std::regex line(R"((t(\d+) (\d+) .*))");
	for (const std::string &text : texts) {
		// Every file must be empty or end with a newline, so no line is split across a rotation.
		EXPECT_TRUE(text.empty() || text.back() == '\n');
		for (const std::string &l : split_lines(text)) {
			std::smatch pm;
			EXPECT_TRUE(std::regex_search(l, pm, kPrefix) && pm.position(0) == 0) << l;
			std::string body = pm.suffix();
			std::smatch m;
			if (!std::regex_match(body, m, line)) {
				ADD_FAILURE() << "not a whole line: " << l;
				continue;
			}
			int t = std::stoi(m[2]), seq = std::stoi(m[3]);
			EXPECT_EQ(body, numbered_line(t, seq));
			seqs[t].push_back(seq);
		}
	}
	return seqs;
}

/* With 4 KiB files, about 30 KiB from 4 threads rotates about 7 times: keep
 * 10 loses nothing, keep 3 drops the oldest files. Either way the lines that
 * remain are whole, and each thread's are in order, without gaps, up to its
 * last line (a thread that finished early may be gone entirely). Ten lines
 * written last by one thread are all there. */
TEST_F(LogTest, RotationUnderConcurrentWriters)
{
	constexpr int kThreads = 4, kPerThread = 60;
	constexpr u64 kMax = 4096;
	// Each keep value uses its own file name, so files left by the first round do not count in the
	// second.
	for (u32 keep : {10u, 3u}) {
		SCOPED_TRACE("keep " + std::to_string(keep));
		fs::path file = path("rot" + std::to_string(keep) + ".log");
		// Rotation is set before the file is opened.
		ASSERT_EQ(ruk_log_set_rotation(keep, kMax), 0);
		ASSERT_EQ(ruk_set_logfile(file.c_str()), 0);
		log_from_threads(kThreads, kPerThread);
		// Written after every thread has joined, with thread number 4, so these are the newest
		// lines and must survive even with keep 3.
		for (int i = 0; i < 10; i++)
			ruk_log(0, "%s", numbered_line(kThreads, i).c_str());
		ruk_log_terminate();

		std::vector<std::string> texts;
		u32 rotated = 0;
		// Counts the consecutive rotated files. They are read from the highest number down, then
		// the live file, which puts them oldest first.
		while (fs::exists(file.string() + "." + std::to_string(rotated + 1)))
			rotated++;
		for (u32 k = rotated; k >= 1; k--) {
			std::string text = read_file(file.string() + "." + std::to_string(k));
			/* Rotated right after the line that took the file past the limit. */
			EXPECT_GT(text.size(), kMax);
			// Less than one line over the limit.
			EXPECT_LT(text.size(), kMax + 200);
			texts.push_back(text);
		}
		texts.push_back(read_file(file));
		std::set<std::string> names;
		for (const std::string &n : dir_entries(dir_))
			if (n.starts_with(file.filename().string()))
				names.insert(n);
		if (keep == 3) {
			EXPECT_EQ(names, (std::set<std::string>{"rot3.log", "rot3.log.1", "rot3.log.2",
								"rot3.log.3"}));
		} else {
			// With keep 10, 4 to 9 rotations mean nothing was dropped: the live file plus every
			// rotated one.
			EXPECT_GE(rotated, 4u);
			EXPECT_LT(rotated, 10u);
			EXPECT_EQ(names.size(), rotated + 1);
		}

		auto seqs = parse_lines(texts);
		EXPECT_EQ(seqs[kThreads], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
		seqs.erase(kThreads);
		if (keep == 10) {
			EXPECT_EQ(seqs.size(), (size_t)kThreads);
		}
		for (auto &[t, s] : seqs) {
			SCOPED_TRACE("thread " + std::to_string(t));
			ASSERT_FALSE(s.empty());
			// Each surviving thread ends at its last line with no gaps. With nothing dropped, each
			// also starts at 0.
			EXPECT_EQ(s.back(), kPerThread - 1);
			for (size_t i = 1; i < s.size(); i++)
				ASSERT_EQ(s[i], s[i - 1] + 1);
			if (keep == 10) {
				EXPECT_EQ(s.front(), 0);
			}
		}
	}
}

TEST_F(LogTest, ReopenAfterRename)
{
	fs::path main = path("main.log"), extra = path("extra.log");
	ASSERT_EQ(ruk_set_logfile(main.c_str()), 0);
	// A second logger in the same directory gets the same lines as the main file.
	ASSERT_EQ(ruk_add_logger(dir_.c_str(), "extra.log", nullptr, 0, 0), 0);
	ruk_log(RUK_LOG_NOPREFIX, "one");
	fs::rename(main, main.string() + ".old");
	fs::rename(extra, extra.string() + ".old");
	// The renamed files keep getting lines until a reopen.
	ruk_log(RUK_LOG_NOPREFIX, "two"); /* still the renamed files */
	ruk_log_reopen();
	ruk_log(RUK_LOG_NOPREFIX, "three");

	/* The same through SIGHUP. */
	struct sigaction old;
	// The SIGHUP disposition is saved and restored afterwards, so the handler does not outlive the
	// test.
	sigaction(SIGHUP, nullptr, &old);
	ruk_log_reopen_on_sighup();
	fs::rename(main, main.string() + ".older");
	fs::rename(extra, extra.string() + ".older");
	raise(SIGHUP);
	ruk_log(RUK_LOG_NOPREFIX, "four");
	sigaction(SIGHUP, &old, nullptr);

	for (const fs::path &p : {main, extra}) {
		EXPECT_EQ(read_file(p.string() + ".old"), "one\ntwo\n") << p;
		EXPECT_EQ(read_file(p.string() + ".older"), "three\n") << p;
		EXPECT_EQ(read_file(p), "four\n") << p;
	}
}

/* The second file rotates into gzip files in the background; the main file
 * keeps every line. */
TEST_F(LogTest, GzipRotationOfSecondLogger)
{
	constexpr int kLines = 300;
	// An unknown compression name and a missing directory are both refused. The directory check
	// below shows that neither left a file behind.
	EXPECT_EQ(ruk_add_logger(dir_.c_str(), "x.log", "zip", 0, 1), -EINVAL);
	EXPECT_EQ(ruk_add_logger(path("missing").c_str(), "x.log", "gz", 0, 1), -ENOENT);
	ASSERT_EQ(ruk_set_logfile(path("main.log").c_str()), 0);
	// A 4096-byte limit, keeping 3 compressed files.
	ASSERT_EQ(ruk_add_logger(dir_.c_str(), "gz.log", "gz", 4096, 3), 0);
	log_from_threads(1, kLines);
	ruk_log_terminate(); /* waits for the compression */

	// Exactly three gzip files and no uncompressed rotated file remain.
	EXPECT_EQ(dir_entries(dir_), (std::set<std::string>{"main.log", "gz.log", "gz.log.1.gz",
							    "gz.log.2.gz", "gz.log.3.gz"}));
	std::vector<std::string> texts;
	for (int k = 3; k >= 1; k--) {
		std::string text = read_gzip(path("gz.log." + std::to_string(k) + ".gz"));
		EXPECT_GT(text.size(), 4096u) << text.substr(0, 20);
		texts.push_back(text);
	}
	texts.push_back(read_file(path("gz.log")));
	// The single writer thread has number 0.
	auto seqs = parse_lines(texts)[0];
	ASSERT_FALSE(seqs.empty());
	EXPECT_EQ(seqs.back(), kLines - 1);
	for (size_t i = 1; i < seqs.size(); i++)
		ASSERT_EQ(seqs[i], seqs[i - 1] + 1);

	// The main file has no rotation here, so all 300 lines must be in it.
	auto all = parse_lines({read_file(path("main.log"))})[0];
	EXPECT_EQ(all.size(), (size_t)kLines);
}

TEST_F(LogTest, EightThreadsNeverInterleaveWithinALine)
{
	constexpr int kThreads = 8, kPerThread = 400;
	ASSERT_EQ(ruk_set_logfile(path("a.log").c_str()), 0);
	std::vector<std::thread> ts;
	for (int t = 0; t < kThreads; t++)
		ts.emplace_back([t] {
			for (int i = 0; i < kPerThread; i++) {
				// Lengths run from 1 to 3000, so lines of very different sizes race. For example,
				// t=1, i=2 gives 1 + (74 + 11) % 3000 = 86.
				std::string s((size_t)(1 + (i * 37 + t * 11) % 3000), (char)('a' + t));
				ruk_log(0, "t%d %d %s", t, i, s.c_str());
			}
		});
	for (auto &t : ts)
		t.join();
	auto lines = split_lines(read_file(path("a.log")));
	ASSERT_EQ(lines.size(), (size_t)(kThreads * kPerThread));
	std::vector<int> next(kThreads, 0);
	for (const std::string &l : lines) {
		std::smatch pm;
		ASSERT_TRUE(std::regex_search(l, pm, kPrefix) && pm.position(0) == 0) << l;
		int t, i, used;
		std::string body = pm.suffix();
		// `%n` records how far the parse got, so the padding after it can be compared exactly.
		ASSERT_EQ(sscanf(body.c_str(), "t%d %d %n", &t, &i, &used), 2) << body;
		ASSERT_TRUE(t >= 0 && t < kThreads);
		// Each thread's lines must appear in the order it wrote them.
		EXPECT_EQ(i, next[t]++);
		EXPECT_EQ(body.substr((size_t)used),
			  std::string((size_t)(1 + (i * 37 + t * 11) % 3000), (char)('a' + t)));
	}
}

/* RUK_LOG_LEVEL is read once at start: each row runs this binary again with
 * the variable set. The copy (RUK_LOG_LEVEL_PROBE names the level it sets)
 * prints its starting level and the level after ruk_set_log_level. */
TEST(LogLevelEnv, RaisesStartingAndSetLevels)
{
	// Only the re-run copy has the probe variable. It reports its levels and `_exit`s before the
	// rest of the test run.
	if (const char *set = getenv("RUK_LOG_LEVEL_PROBE")) {
		const int start = __ruk_log_level;
		ruk_set_log_level(atoi(set));
		printf("levels %d %d\n", start, __ruk_log_level.load());
		fflush(stdout);
		_exit(0);
	}
	struct row {
		const char *env; // nullptr: unset
		int set, start, after;
		bool warned;
	};
	// A valid value sets a floor for both levels. For example, "7" makes the start 7 and keeps
	// set(0) at 7, while set(9) gives 9. "2" leaves the start at 4, and set(0) gives 2. A value
	// that is not a plain number in 0..255 is ignored with a warning.
	const row rows[] = {
		{nullptr, 0, 4, 0, false}, {"2", 0, 4, 2, false}, {"7", 0, 7, 7, false},
		{"7", 9, 7, 9, false},	   {"255", 1, 255, 255, false}, {"abc", 0, 4, 0, true},
		{"", 0, 4, 0, true},	   {"-1", 0, 4, 0, true},	  {" 3", 0, 4, 0, true},
		{"256", 0, 4, 0, true},	   {"99999999999", 0, 4, 0, true},
	};
	const std::string self = fs::read_symlink("/proc/self/exe");
	for (const row &r : rows) {
		SCOPED_TRACE(r.env ? std::string("RUK_LOG_LEVEL='") + r.env + "'" : "unset");
		// `env -u` removes any inherited RUK_LOG_LEVEL, so the unset row really runs without it.
		std::string cmd = "env -u RUK_LOG_LEVEL ";
		if (r.env)
			cmd += std::string("RUK_LOG_LEVEL='") + r.env + "' ";
		cmd += "RUK_LOG_LEVEL_PROBE=" + std::to_string(r.set) + " '" + self +
		       "' --gtest_filter=LogLevelEnv.RaisesStartingAndSetLevels";
		// Only the child's standard output is read, so the warning checked for must appear there.
		FILE *f = popen(cmd.c_str(), "r");
		ASSERT_TRUE(f);
		std::string out;
		char buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
			out.append(buf, n);
		// A zero status means the copy reached its `_exit(0)`.
		EXPECT_EQ(pclose(f), 0) << out;
		const std::string want = "levels " + std::to_string(r.start) + " " + std::to_string(r.after) + "\n";
		EXPECT_NE(out.find(want), std::string::npos) << out;
		EXPECT_EQ(out.find("is not valid (0..255); ignored") != std::string::npos, r.warned) << out;
	}
}

} // namespace
