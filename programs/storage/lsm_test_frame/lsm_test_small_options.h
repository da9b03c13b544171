// Options of the LSM programs that churn a database with tiny arenas and
// runs (16 KiB each), so that flushes, merges and punches never rest.
#pragma once

#include "lsm/lsm_db.h"

inline constexpr lsm_options lsm_test_small_options = {
	0, 128 << 10, 16 << 10, 1 << 20, 16 << 10, 2, 4, 128 << 10, 5000, 10, 0, 2, 8000,
};
