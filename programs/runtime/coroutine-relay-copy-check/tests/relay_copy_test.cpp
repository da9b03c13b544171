// The relay's copy loops: with direct I/O the reader writes whole pages
// however the stream splits them, and every failed transfer makes the relay
// fail instead of leaving a partial copy behind a success.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ruk/co.h>
#include <ruk/co_file.h>
#include <ruk/co_sync.h>
#include <ruk/process.h>

#include "relay_copy.h"

namespace {

constexpr size_t mib = 1 << 20;

// Runs body as a coroutine of a fresh process and returns once it is gone.
void run_in_co(const std::function<void()> &body)
{
	ruk_process p{};
	ASSERT_EQ(ruk_process_init(&p), 0);
	ASSERT_EQ(ruk_process_start(&p, "eventloop"), 0);
	ruk_move_to_coroutine(&p);
	body();
	ruk_move_from_coroutine();
	ruk_process_terminate(&p);
	ruk_process_wait(&p);
	ruk_process_fini(&p);
}

struct scratch {
	std::string dir;
	scratch()
	{
		std::string tmpl = testing::TempDir() + "relay_copy.XXXXXX";
		dir = mkdtemp(tmpl.data()) ? tmpl : "";
	}
	~scratch() { std::filesystem::remove_all(dir); }
	std::string path(const char *name) const { return dir + "/" + name; }
};

std::vector<char> random_bytes(size_t n)
{
	std::mt19937_64 rng(n);
	std::vector<char> v(n);
	for (char &c : v)
		c = char(rng());
	return v;
}

std::vector<char> read_all(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Writes `data` into the stream in pieces of `piece` bytes, yielding after
// each, then closes the stream end.
struct feeder {
	const std::vector<char> *data;
	size_t piece;
	ruk_co_file *wr;
	ruk_co_waitgroup *done;
};

void feed(void *arg)
{
	auto *f = static_cast<feeder *>(arg);
	for (size_t off = 0; off < f->data->size(); off += f->piece) {
		size_t n = std::min(f->piece, f->data->size() - off);
		if (ruk_co_file_write(f->wr, f->data->data() + off, n, 0) != s64(n))
			break; // the reader went away
		ruk_co_schedule();
	}
	ruk_co_file_close(f->wr);
	ruk_co_waitgroup_done(f->done);
}

// Feeds `data` through a kernel pipe to the reader, which writes into the
// file at out_path opened with out_flags; returns the relay afterwards.
relay feed_reader(const std::vector<char> &data, bool direct, const std::string &out_path,
		  int out_flags)
{
	relay r{};
	run_in_co([&] {
		ruk_co_waitgroup done = {.counter = 2 * 2, .waiter = nullptr};
		ruk_co_file *wr;
		ASSERT_EQ(ruk_co_file_pipe(&r.stream_rd, &wr), 0);
		ASSERT_EQ(ruk_co_file_open(out_path.c_str(), out_flags, 0666, &r.out), 0);
		r.direct = direct;
		r.done = &done;
		feeder f{&data, 1000, wr, &done};
		ruk_co_create(nullptr, feed, &f);
		ruk_co_create(nullptr, reader, &r);
		ruk_co_waitgroup_wait(&done);
		ruk_co_file_close(r.out);
	});
	return r;
}

TEST(RelayCopy, DirectReaderFillsPages)
{
	scratch s;
	ASSERT_FALSE(s.dir.empty());
	const std::vector<char> data = random_bytes(mib + 1000);
	struct row {
		const char *name;
		bool direct;
		size_t want_bytes;
	} rows[] = {
		{"whole pages only", true, mib},
		{"exact copy", false, mib + 1000},
	};
	for (const row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string out = s.path("out");
		relay r = feed_reader(data, row.direct, out, O_RDWR | O_CREAT | O_TRUNC);
		EXPECT_EQ(r.status, 0);
		std::vector<char> got = read_all(out);
		ASSERT_EQ(got.size(), row.want_bytes) << "copy ended early or kept a partial page";
		EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "copied bytes differ";
	}
}

TEST(RelayCopy, ErrorsAreFailures)
{
	scratch s;
	ASSERT_FALSE(s.dir.empty());
	const std::vector<char> data = random_bytes(3 * 4096);
	std::ofstream(s.path("in"), std::ios::binary).write(data.data(), std::streamsize(data.size()));

	// The output's writes fail.
	relay r = feed_reader(data, false, s.path("in"), O_RDONLY);
	EXPECT_EQ(r.error, -EBADF);
	EXPECT_EQ(r.status, 1) << "a failed output write reported as success";

	// The stream's reader is gone before the writer starts.
	relay w{};
	run_in_co([&] {
		ruk_co_waitgroup done = {.counter = 2 * 1, .waiter = nullptr};
		ruk_co_file *rd;
		ASSERT_EQ(ruk_co_file_pipe(&rd, &w.stream_wr), 0);
		ruk_co_file_close(rd);
		ASSERT_EQ(ruk_co_file_open(s.path("in").c_str(), O_RDONLY, 0, &w.in), 0);
		w.done = &done;
		ruk_co_create(nullptr, writer, &w);
		ruk_co_waitgroup_wait(&done);
		ruk_co_file_close(w.in);
	});
	EXPECT_EQ(w.error, -EPIPE);
	EXPECT_EQ(w.status, 1) << "a failed stream write reported as success";
}

} // namespace
