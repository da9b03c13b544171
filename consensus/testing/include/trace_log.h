// The runtime's log in a file at a chosen level, for the life of the object:
// tests read back the traces they expect.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "ruk/log.h"

namespace simnet {

struct trace_log {
	std::string path;
	int level = __ruk_log_level;
	trace_log(const char *name, int at_level)
	    : path(std::string(name) + "." + std::to_string(getpid()) + ".log")
	{
		ruk_set_logfile(path.c_str());
		__ruk_log_level = at_level;
	}
	~trace_log()
	{
		__ruk_log_level = level;
		ruk_set_log_stderr();
		unlink(path.c_str());
	}
	trace_log(const trace_log &) = delete;
	trace_log &operator=(const trace_log &) = delete;
	std::string text() const
	{
		std::ifstream f(path);
		std::stringstream ss;
		ss << f.rdbuf();
		return ss.str();
	}
};

} // namespace simnet
