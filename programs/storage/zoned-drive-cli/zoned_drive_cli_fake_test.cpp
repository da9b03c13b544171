// zoned-drive-cli run in-process against the fake zoned drive: 4 conventional
// and 12 sequential zones of 256 pages, the sequential ones empty.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ruk/log.h>

#include "fake_zoned.h"
#include "zoned_drive_cli.h"

namespace {

// Result of one in-process run: the tool's exit status and everything it wrote to standard output
// and standard error.
struct Outcome {
	int status;
	std::string out, err;
};

// Reads the whole file as bytes, so that page data returned by read compares byte for byte.
std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Runs the tool with standard output and error sent to files.
Outcome run_tool(const fake_zoned::TempDir &dir, const std::string &line)
{
	// argv[0] is the tool's name; arguments are split on white space, so none can contain a space.
	std::vector<std::string> words{"zoned-drive-cli"};
	std::istringstream ss(line);
	for (std::string w; ss >> w;)
		words.push_back(w);
	std::vector<char *> argv;
	// The pointers point into words, which outlives the call and is not changed after this loop.
	for (std::string &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	const std::string out = dir.file("out"), err = dir.file("err");
	// Copies of the test's own standard output and error, put back after the run.
	int saved[2] = {dup(1), dup(2)};
	int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	dup2(fo, 1);
	dup2(fe, 2);
	// Descriptors 1 and 2 now keep the files open, so these are no longer needed.
	close(fo);
	close(fe);
	// The tool can change the process-wide log level; restoring it keeps one run from changing the
	// next.
	const int log_level = __ruk_log_level;
	int status = zoned_drive_cli_main(int(words.size()), argv.data());
	__ruk_log_level = log_level;
	dup2(saved[0], 1);
	dup2(saved[1], 2);
	close(saved[0]);
	close(saved[1]);
	return {status, slurp(out), slurp(err)};
}

class ZonedDriveCli : public testing::Test {
protected:
	// 256 * 8 sectors of 512 bytes is 256 pages of 4096 bytes per zone, so 16 zones make 4096
	// pages and zone 4, the first sequential one, starts at page 1024.
	fake_zoned::Config cfg()
	{
		fake_zoned::Config c;
		c.zone_sectors = 256 * 8;
		c.conventional = 4;
		c.zones = 16;
		return c;
	}

	Outcome run(const std::string &args) { return run_tool(dir_, dev_.path() + " " + args); }
	void expect_ok(const std::string &args, const std::string &out = "")
	{
		Outcome o = run(args);
		EXPECT_EQ(o.status, 0) << args << "\n" << o.err;
		EXPECT_EQ(o.out, out) << args;
	}
	void expect_fail(const std::string &args, const std::string &err_text)
	{
		Outcome o = run(args);
		EXPECT_EQ(o.status, 1) << args;
		EXPECT_EQ(o.out, "") << args;
		// Only a substring is matched, so the text after it may vary.
		EXPECT_NE(o.err.find(err_text), std::string::npos) << args << "\n" << o.err;
	}

	fake_zoned::TempDir dir_;
	fake_zoned::Installed fake_;
	fake_zoned::Device dev_{dir_.file("zdev"), dir_.file("zdata"), cfg()};
};

TEST_F(ZonedDriveCli, Commands)
{
	// Page 0 is in a conventional zone.
	expect_fail("get-write-ptr 0", "command failed: -38 (");

	// Three pages at the start of zone 4 move its write pointer to 3.
	expect_ok("write 1024 3 A");
	expect_ok("get-write-ptr 1024", "Write pointer: 3\n");
	expect_fail("write 1030 1 B", "command failed: -6 (");
	expect_ok("read 1024 3", std::string(3 * 4096, 'A'));

	// Zones 4 and 5 (pages 1024 to 1535); zone 5 was still empty.
	expect_ok("finish 1024 2");
	// Page 1280 is zone 5's start; a full zone reports its pointer at 256.
	expect_ok("get-write-ptr 1280", "Write pointer: 256\n");
	EXPECT_EQ(dev_.zone(4).cond, BLK_ZONE_COND_FULL);
	EXPECT_EQ(dev_.zone(5).cond, BLK_ZONE_COND_FULL);

	expect_ok("erase 1024 2");
	expect_ok("get-write-ptr 1024", "Write pointer: 0\n");
	EXPECT_EQ(dev_.wp_pages(5), 0u);

	// A conventional zone inside the run: finish syncs it, erase skips it.
	const u32 syncs = dev_.count().sync, resets = dev_.count().reset;
	// Page 768 starts zone 3, a conventional zone, so this run is zones 3 and 4.
	expect_ok("finish 768 2");
	EXPECT_EQ(dev_.count().sync, syncs + 1);
	EXPECT_EQ(dev_.wp_pages(4), 256u);
	expect_ok("erase 768 2");
	EXPECT_EQ(dev_.count().reset, resets + 1);
	EXPECT_EQ(dev_.wp_pages(4), 0u);
}

// Bad command lines touch nothing: no zone command, no write.
TEST_F(ZonedDriveCli, BadArguments)
{
	// Zone 4 holds 5 pages, so the checks after the loop show that nothing was written or erased.
	expect_ok("write 1024 5 A");
	struct Case {
		const char *args, *text;
	};
	// 13 zones of 256 pages is 3328 pages, ending at page 4352, past the 4096-page disk; page 4095
	// plus 2 pages also runs past the end.
	const Case cases[] = {
		{"get-write-ptr 1000", "invalid <offset> '1000': not a zone start"},
		{"get-write-ptr 4096", "invalid <offset> '4096': not a zone start"},
		{"finish 1000 1", "invalid <offset> '1000': not a zone start"},
		{"erase 1025 1", "invalid <offset> '1025': not a zone start"},
		{"flush 1000 1", "invalid <offset> '1000': not a zone start"},
		{"erase 1024 13", "invalid <cnt> '13': offset 1024 + 3328 pages is beyond the disk end (4096 pages)"},
		{"finish 0 18446744073709551615", "invalid <cnt> '18446744073709551615'"},
		{"write 4095 2 Q", "invalid <size> '2'"},
		{"read x 1", "invalid <offset> 'x'"},
		{"erase 1024 0", "invalid <cnt> '0'"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		const u32 reports = dev_.count().report;
		expect_fail(c.args, c.text);
		// Opening the disk walks the zones in one report; nothing else goes out.
		EXPECT_LE(dev_.count().report - reports, 1u);
		// Totals since the device was made; only a write came before, so any zone command would
		// show here.
		EXPECT_EQ(dev_.count().reset + dev_.count().finish + dev_.count().sync, 0u);
	}
	EXPECT_EQ(dev_.wp_pages(4), 5u);
	// Zone 15, the last one, is still empty.
	EXPECT_EQ(dev_.wp_pages(15), 0u);
}

} // namespace
