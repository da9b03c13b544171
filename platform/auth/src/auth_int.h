// Private interface between the key table and the contexts.
#pragma once

#include "ruk/auth.h"

namespace ruk::auth {

constexpr size_t key_size = 32; // K, the per-name HMAC key

// Fills `key` with K for `name` (nullptr: the default name), loading the
// table from the environment setting when nothing has loaded it yet. 0, or
// a negative code with a level-2 line naming the name.
int derive_key(const char *name, u8 key[key_size]);

} // namespace ruk::auth
