// Configuration text: each syntax rule, multi-valued names, integer ranges
// at their exact edges, and a failed parse that leaves the buffer untouched.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ruk/config_text.h"
#include "ruk/errors.h"

namespace {

struct expect_value {
	const char *name;
	const char *value; // NULL: absent
};

// Each row parses its own copy of the text, so a failed parse can be compared with the original
// bytes and a successful one checked lookup by lookup.
TEST(ConfigText, Table)
{
	struct row {
		const char *name;
		std::string text;
		bool ok;
		std::vector<expect_value> values;
	};
	// Repeated names show that a lookup returns the last assignment: str1 gives one rather than
	// xx, val2 gives 2 rather than yy, and mult gives m3.
	const std::string sample = "# comment\n\nstr1 = xx\nstr1 = one\nmult = m1\nstr2 = two\nval1 = 1\n"
				   "mult = m2\nval2 = yy\nval2 = 2\nmult = m3\n";
	// If the literal is edited, this count has to change with it.
	ASSERT_EQ(sample.size(), 101u);
	const row rows[] = {
		{"sample text", sample, true, {{"str1", "one"}, {"str2", "two"}, {"mult", "m3"}, {"val2", "2"}}},
		{"comments and blanks", "  # x = 1\n\t\n\n#\na=1\n   \t# y = 2\n", true, {{"a", "1"}, {"x", nullptr}, {"y", nullptr}}},
		{"trimming", " \tkey \t=\t  some value \t \n", true, {{"key", "some value"}}},
		{"CRLF", "a = 1\r\nb = 2\r\n", true, {{"a", "1"}, {"b", "2"}}},
		{"last line without newline", "a = 1\nb = last", true, {{"a", "1"}, {"b", "last"}}},
		{"last value ends in blanks", "b = last  ", true, {{"b", "last"}}},
		{"empty value", "a =\nb = \n", true, {{"a", ""}, {"b", ""}}},
		{"value holds '='", "url = a=b\n", true, {{"url", "a=b"}}},
		{"empty text", "", true, {{"a", nullptr}}},
		{"missing '='", "a = 1\njust text\n", false, {}},
		{"empty name", "a = 1\n = 2\n", false, {}},
		{"empty name at end", "a = 1\n=", false, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// The parser gets writable bytes from a vector rather than the string's own storage, and
		// the failed-parse check below compares those bytes with r.text.
		std::vector<char> buf(r.text.begin(), r.text.end());
		ruk_config *c = ruk_read_config_mem(buf.data(), buf.size());
		if (!r.ok) {
			EXPECT_EQ(c, nullptr);
			EXPECT_EQ(std::string(buf.begin(), buf.end()), r.text) << "failed parse changed the text";
			continue;
		}
		ASSERT_NE(c, nullptr);
		// An absent name must give null and a present one the exact trimmed string; the "comments
		// and blanks" row uses this to show that commented-out assignments define nothing.
		for (const expect_value &e : r.values) {
			const char *got = ruk_config_getstr(c, e.name);
			if (!e.value)
				EXPECT_EQ(got, nullptr) << e.name;
			else
				EXPECT_STREQ(got, e.value) << e.name;
		}
		ruk_free_config(c);
	}
}

// Several assignments to one name form a chain from the node lookup: newest value first, each
// older link leading to the previous one, and null after the oldest. Unsetting removes the whole
// chain, returns 1 the first time and 0 once nothing is left, and leaves other names alone.
TEST(ConfigText, NewestFirstAndUnset)
{
	char text[] = "k = v1\nother = o\nk = v2\nk = v3\n";
	// sizeof(text) - 1 leaves out the literal's terminating zero, so the parser sees exactly the
	// 31 characters.
	ruk_config *c = ruk_read_config_mem(text, sizeof(text) - 1);
	ASSERT_NE(c, nullptr);
	const ruk_config_node *n = ruk_config_get_node(c, "k");
	for (const char *want : {"v3", "v2", "v1"}) {
		ASSERT_NE(n, nullptr);
		EXPECT_STREQ(n->name, "k");
		EXPECT_STREQ(n->value, want);
		n = n->older;
	}
	EXPECT_EQ(n, nullptr);
	EXPECT_EQ(ruk_config_unset(c, "k"), 1);
	EXPECT_EQ(ruk_config_getstr(c, "k"), nullptr);
	EXPECT_EQ(ruk_config_get_node(c, "k"), nullptr);
	EXPECT_EQ(ruk_config_unset(c, "k"), 0);
	EXPECT_STREQ(ruk_config_getstr(c, "other"), "o");
	ruk_free_config(c);
}

// Each width accepts values from its signed minimum to its unsigned maximum, so one byte takes
// -128 through 255. One past either end, a stray character, a lone sign, hex notation or a size of
// 3 gives -RUK_ERR_INVAL, and an absent name gives -RUK_ERR_NOTFOUND.
TEST(ConfigText, GetintRanges)
{
	char text[] = "s1min = -128\ns1max = 255\ns1over = 256\ns1under = -129\n"
		      "s2min = -32768\ns2max = 65535\ns2over = 65536\ns2under = -32769\n"
		      "s4min = -2147483648\ns4max = 4294967295\ns4over = 4294967296\ns4under = -2147483649\n"
		      "s8min = -9223372036854775808\ns8max = 18446744073709551615\n"
		      "s8over = 18446744073709551616\ns8under = -9223372036854775809\n"
		      "plus = +42\nminus0 = -0\nword = 12a\nspace = 1 2\nsign = -\nhex = 0x10\n";
	ruk_config *c = ruk_read_config_mem(text, sizeof(text) - 1);
	ASSERT_NE(c, nullptr);
	struct row {
		const char *name;
		u32 size;
		int rc;
		u64 bits; // the bytes written, read back as an unsigned number
	};
	// A negative value is stored in two's complement, so -128 in one byte reads back as 0x80. The
	// last "plus" row shows that size 3 is refused even for a value that fits.
	const row rows[] = {
		{"s1min", 1, 0, 0x80},
		{"s1max", 1, 0, 0xff},
		{"s1over", 1, -RUK_ERR_INVAL, 0},
		{"s1under", 1, -RUK_ERR_INVAL, 0},
		{"s2min", 2, 0, 0x8000},
		{"s2max", 2, 0, 0xffff},
		{"s2over", 2, -RUK_ERR_INVAL, 0},
		{"s2under", 2, -RUK_ERR_INVAL, 0},
		{"s4min", 4, 0, 0x80000000},
		{"s4max", 4, 0, 0xffffffff},
		{"s4over", 4, -RUK_ERR_INVAL, 0},
		{"s4under", 4, -RUK_ERR_INVAL, 0},
		{"s8min", 8, 0, 0x8000000000000000},
		{"s8max", 8, 0, ~0ULL},
		{"s8over", 8, -RUK_ERR_INVAL, 0},
		{"s8under", 8, -RUK_ERR_INVAL, 0},
		{"plus", 4, 0, 42},
		{"minus0", 4, 0, 0},
		{"word", 4, -RUK_ERR_INVAL, 0},
		{"space", 4, -RUK_ERR_INVAL, 0},
		{"sign", 4, -RUK_ERR_INVAL, 0},
		{"hex", 4, -RUK_ERR_INVAL, 0},
		{"plus", 3, -RUK_ERR_INVAL, 0},
		{"absent", 4, -RUK_ERR_NOTFOUND, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(r.name) + " size " + std::to_string(r.size));
		// Guard bytes around the place show writes past `size` or on error.
		unsigned char place[10];
		memset(place, 0xa5, sizeof(place));
		// Writing at place + 1 keeps byte 0 as a guard before the target as well as the bytes
		// after it.
		EXPECT_EQ(ruk_config_getint(c, r.name, place + 1, r.size), r.rc);
		u64 got = 0;
		if (r.rc == 0) {
			memcpy(&got, place + 1, r.size); // little-endian host
			EXPECT_EQ(got, r.bits);
		}
		// Byte 0 and every byte past size must keep 0xa5, and on an error no byte may change; for
		// size 4 the checked bytes are 0 and 5 through 9.
		for (u32 i = 0; i < sizeof(place); i++)
			if (r.rc != 0 || i == 0 || i > r.size) {
				EXPECT_EQ(place[i], 0xa5) << "byte " << i << " written";
			}
	}
	ruk_free_config(c);
}

} // namespace
