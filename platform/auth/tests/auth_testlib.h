// Test secrets for the authentication and RPC tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "ruk/random.h"

namespace authtest {

// A fresh secret of `digits` hex digits for every run, so no source holds
// key material.
inline std::string random_hex(size_t digits)
{
	std::vector<u8> b(digits / 2);
	if (ruk_get_urandom(b.data(), b.size()))
		abort();
	std::string h;
	for (u8 x : b)
		h += "0123456789abcdef"[x >> 4], h += "0123456789abcdef"[x & 15];
	return h;
}

} // namespace authtest
