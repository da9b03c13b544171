// Build-version check: a program runs on this library when it was built for
// the same major.minor and a patch level the library already covers.
#include <optional>
#include <string_view>

#include "ruk/log.h"
#include "ruk/version.h"

namespace {

struct version {
	u32 major, minor, patch;
};

// Strict "major.minor.patch": decimal digits only, no sign, no leading zero
// (except "0" itself), at most 9 digits per part, nothing after the patch.
constexpr std::optional<u32> parse_part(std::string_view &s, bool last)
{
	size_t n = 0;
	while (n < s.size() && s[n] >= '0' && s[n] <= '9')
		n++;
	if (n == 0 || n > 9 || (n > 1 && s[0] == '0'))
		return std::nullopt;
	u32 v = 0;
	for (size_t i = 0; i < n; i++)
		v = v * 10 + (u32)(s[i] - '0');
	s.remove_prefix(n);
	if (last)
		return s.empty() ? std::optional<u32>(v) : std::nullopt;
	if (s.empty() || s[0] != '.')
		return std::nullopt;
	s.remove_prefix(1);
	return v;
}

constexpr std::optional<version> parse(std::string_view s)
{
	if (s.size() > 32)
		return std::nullopt;
	const auto major = parse_part(s, false);
	if (!major)
		return std::nullopt;
	const auto minor = parse_part(s, false);
	if (!minor)
		return std::nullopt;
	const auto patch = parse_part(s, true);
	if (!patch)
		return std::nullopt;
	return version{*major, *minor, *patch};
}

constexpr version library = *parse(RUK_IO_BUILD_VERSION);
static_assert(library.major == 7 && library.minor == 27 && library.patch == 314);

} // namespace

const char *ruk_build_version(void)
{
	return RUK_IO_BUILD_VERSION;
}

bool ruk_build_version_compatible(const char *program_version)
{
	if (!program_version)
		return false;
	const auto v = parse(program_version);
	return v && v->major == library.major && v->minor == library.minor &&
	       v->patch <= library.patch;
}

void ruk_check_build_version(const char *program_version)
{
	const char *shown = program_version ? program_version : "(null)";
	ruk_log(7, "build version: program %s, library %s", shown, RUK_IO_BUILD_VERSION);
	if (!ruk_build_version_compatible(program_version))
		ruk_fatal("build version mismatch: program %s, library %s", shown,
			  RUK_IO_BUILD_VERSION);
}
