// Helpers of the file-layer tests.
#pragma once

#include <string>

#include "co_testlib.h"

namespace ftest {

// A fresh scratch directory under the build tree for the running test.
std::string scratch_dir();

// gettid() of the calling thread.
int tid();

} // namespace ftest
