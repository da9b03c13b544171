// The random check's own steps in a scratch directory: the exit status that
// a simulated and a real first error of the store lead to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "random_check.h"
#include "ruk/errors.h"

namespace {

class RandomCheckSteps : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "rc-steps-XXXXXX").string();
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir_ = tmpl;
		old_ = std::filesystem::current_path();
		std::filesystem::current_path(dir_);
	}
	void TearDown() override
	{
		std::filesystem::current_path(old_);
		std::filesystem::remove_all(dir_);
	}
	// One run of the program's steps with the given options; returns the
	// exit status main would give.
	int run(const rc_options &opt)
	{
		rc_reset();
		rc_setup();
		const int level = g_rc.opt.log_level;
		g_rc.opt = opt;
		g_rc.opt.log_level = level;
		g_rc.opt.have_seed = 1;
		rc_prepare();
		EXPECT_EQ(ruk_process_start(&g_rc.proc, "event loop"), 0);
		EXPECT_EQ(ruk_process_wait(&g_rc.proc), 0);
		EXPECT_EQ(g_rc.lsm.status, u32(EXT_LSM2_FINISHED));
		rc_finish();
		const int status = rc_exit_status();
		ruk_cache_fini(&g_rc.cache);
		ruk_process_fini(&g_rc.proc);
		return status;
	}
	// How many of this process's descriptors name a file in the scratch directory.
	int files_open_here() const
	{
		const std::filesystem::path here = std::filesystem::canonical(dir_);
		int n = 0;
		std::error_code ec;
		for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
			const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
			if (!ec && target.parent_path() == here)
				n++;
		}
		return n;
	}
	std::filesystem::path dir_, old_;
};

TEST_F(RandomCheckSteps, SimulatedErrorEndsInAnOrderlyExit)
{
	rc_options opt{};
	opt.create = 1;
	opt.sim_errors = 1;
	opt.seed = 9;
	EXPECT_EQ(run(opt), 0);
	EXPECT_TRUE(g_rc.simulated);
	EXPECT_EQ(g_rc.real_error, 0u);
	EXPECT_EQ(g_rc.lsm.error, u32(RUK_ERR_RETRY));
}

TEST_F(RandomCheckSteps, RunClosesEveryFileItOpened)
{
	rc_options opt{};
	opt.create = 1;
	opt.verify = 1;
	ASSERT_EQ(run(opt), 0);
	EXPECT_EQ(files_open_here(), 0) << "a file of the finished run is still open";
}

TEST_F(RandomCheckSteps, StoreThatFailsForRealExitsNonZero)
{
	rc_options opt{};
	opt.create = 1;
	opt.verify = 1;
	ASSERT_EQ(run(opt), 0);
	{
		std::fstream f("lsm.super", std::ios::in | std::ios::out | std::ios::binary);
		f.seekg(100);
		const char b = char(f.get() ^ 0xff);
		f.seekp(100);
		f.put(b);
	}
	opt.create = 0;
	EXPECT_EQ(run(opt), 1);
	EXPECT_FALSE(g_rc.simulated);
	EXPECT_EQ(g_rc.real_error, u32(RUK_ERR_BADDATA));
}

} // namespace
