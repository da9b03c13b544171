// The log sent to standard error through the descriptor itself.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <ruk/log.h>

namespace {

std::string read_all(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Standard output and error go to two files (not in append mode: the log
// must write through the same descriptor, sharing its offset).
TEST(LogStderr, SwitchesBetweenStandardStreams)
{
	const std::string out = "log_stderr_test.out", err = "log_stderr_test.err";
	int saved[2] = {dup(1), dup(2)};
	int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fo, 0);
	ASSERT_GE(fe, 0);
	dup2(fo, 1);
	dup2(fe, 2);
	ruk_log(RUK_LOG_NOPREFIX | 0, "out 1");
	ruk_set_log_stderr();
	ruk_log(RUK_LOG_NOPREFIX | 0, "err 1");
	ASSERT_EQ(write(2, "own\n", 4), 4);
	ruk_log(RUK_LOG_NOPREFIX | 0, "err 2");
	ruk_set_logfile("-");
	ruk_log(RUK_LOG_NOPREFIX | 0, "out 2");
	ruk_set_log_stderr();
	ruk_log_terminate();
	ruk_log(RUK_LOG_NOPREFIX | 0, "out 3");
	dup2(saved[0], 1);
	dup2(saved[1], 2);
	for (int fd : {fo, fe, saved[0], saved[1]})
		close(fd);
	EXPECT_EQ(read_all(out), "out 1\nout 2\nout 3\n");
	EXPECT_EQ(read_all(err), "err 1\nown\nerr 2\n");
	unlink(out.c_str());
	unlink(err.c_str());
}

} // namespace
