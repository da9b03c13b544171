// Helpers shared by the engine's tests.
#pragma once

#include <sys/uio.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ruk/log.h>
#include <ruk/types.h>

namespace engine_test {

constexpr size_t page = 4096;

// The stop message of a RUK_BUG_ON in the engine source `source` (the file
// name without ".cpp") and function `func`, as a death-test pattern.
inline std::string stop_at(const char *source, const char *func)
{
	return std::string("BUG at ([^ ]*/)?") + source + "\\.cpp:[0-9]+ in " + func + "\\(\\)";
}

// Page-aligned bytes owned by the test.
class PageBuf {
public:
	explicit PageBuf(size_t pages)
		: mem_((pages + 1) * page), len_(pages * page)
	{
		auto at = reinterpret_cast<uintptr_t>(mem_.data());
		data_ = mem_.data() + ((page - at % page) % page);
	}
	u8 *data() { return data_; }
	const u8 *data() const { return data_; }
	size_t size() const { return len_; }
	u8 *page_at(size_t i) { return data_ + i * page; }
	iovec vec(size_t first, size_t pages) { return {page_at(first), pages * page}; }
	std::vector<u8> bytes() const { return {data_, data_ + len_}; }

private:
	std::vector<u8> mem_;
	u8 *data_;
	size_t len_;
};

inline void fill_pattern(u8 *p, size_t len, u64 seed)
{
	u64 x = seed * 0x9E3779B97F4A7C15ull + 1;
	for (size_t i = 0; i < len; i++) {
		x ^= x << 13;
		x ^= x >> 7;
		x ^= x << 17;
		p[i] = u8(x);
	}
}

// The runtime log goes to a file while the object lives.
class LogCapture {
public:
	explicit LogCapture(std::string path) : path_(std::move(path))
	{
		EXPECT_EQ(ruk_set_logfile(path_.c_str()), 0);
	}
	~LogCapture() { ruk_set_logfile("-"); }
	std::string text() const
	{
		std::ifstream in(path_);
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
	bool has(const std::string &s) const { return text().find(s) != std::string::npos; }

private:
	std::string path_;
};

} // namespace engine_test
