/* A strict JSON (RFC 8259) parser for tests: json-check and the unit tests
 * of JSON writers share it.
 *
 * parser{text}.value(...) reads one value at pos and leaves pos after it;
 * on failure `why` says what was wrong and pos is near the fault. Strings
 * decode into UTF-8, except that the escapes \u0080 to \u00FF become the
 * single bytes 0x80 to 0xFF, the inverse of how the key-value tools escape
 * bytes that are not UTF-8. Nesting deeper than max_depth is refused.
 * Numbers are checked for their form and kept as text (see `numbers`), so
 * that a test can compare 64-bit values exactly.
 */
#ifndef JSON_PARSE_H
#define JSON_PARSE_H

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace json_check {

constexpr int max_depth = 512; // nesting beyond this is refused, not recursed into

struct parser {
	const std::string &s;
	size_t pos = 0;
	const char *why = nullptr;
	// When set, every number met, in document order, as its text with the
	// name of the member it is the value of ("" inside an array).
	std::vector<std::pair<std::string, std::string>> *numbers = nullptr;
	std::string member{}; // the member whose value is being read

	bool fail(const char *w)
	{
		if (!why)
			why = w;
		return false;
	}
	bool eof() const { return pos >= s.size(); }
	unsigned char peek() const { return eof() ? 0 : static_cast<unsigned char>(s[pos]); }
	void skip_ws()
	{
		while (!eof() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r'))
			pos++;
	}
	bool literal(const char *word)
	{
		size_t n = strlen(word);
		if (s.compare(pos, n, word) != 0)
			return fail("invalid literal");
		pos += n;
		return true;
	}

	bool hex4(unsigned *out)
	{
		unsigned v = 0;
		for (int i = 0; i < 4; i++, pos++) {
			unsigned char c = peek();
			v <<= 4;
			if (c >= '0' && c <= '9')
				v |= c - '0';
			else if (c >= 'a' && c <= 'f')
				v |= c - 'a' + 10;
			else if (c >= 'A' && c <= 'F')
				v |= c - 'A' + 10;
			else
				return fail("bad \\u escape");
		}
		*out = v;
		return true;
	}

	static void put_utf8(std::string *out, unsigned cp)
	{
		if (cp < 0x80) {
			out->push_back(static_cast<char>(cp));
		} else if (cp < 0x800) {
			out->push_back(static_cast<char>(0xC0 | cp >> 6));
			out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
		} else if (cp < 0x10000) {
			out->push_back(static_cast<char>(0xE0 | cp >> 12));
			out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
			out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
		} else {
			out->push_back(static_cast<char>(0xF0 | cp >> 18));
			out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
			out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
			out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
		}
	}

	// One UTF-8 sequence starting at pos (its first byte is >= 0x80):
	// shortest form, no surrogates, at most U+10FFFF.
	bool utf8_seq(std::string *out)
	{
		unsigned char c = peek();
		int n;
		unsigned cp, min;
		if (c >= 0xC2 && c <= 0xDF)
			n = 1, cp = c & 0x1F, min = 0x80;
		else if (c >= 0xE0 && c <= 0xEF)
			n = 2, cp = c & 0x0F, min = 0x800;
		else if (c >= 0xF0 && c <= 0xF4)
			n = 3, cp = c & 0x07, min = 0x10000;
		else
			return fail("invalid UTF-8");
		size_t start = pos++;
		for (int i = 0; i < n; i++, pos++) {
			unsigned char d = peek();
			if ((d & 0xC0) != 0x80) {
				pos = start;
				return fail("invalid UTF-8");
			}
			cp = cp << 6 | (d & 0x3F);
		}
		if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
			pos = start;
			return fail("invalid UTF-8");
		}
		if (out)
			out->append(s, start, pos - start);
		return true;
	}

	bool escape(std::string *out)
	{
		pos++; // the backslash
		char c = static_cast<char>(peek());
		const char *simple = strchr("\"\\/bfnrt", c);
		if (c && simple) {
			static const char map[] = "\"\\/\b\f\n\r\t";
			if (out)
				out->push_back(map[simple - "\"\\/bfnrt"]);
			pos++;
			return true;
		}
		if (c != 'u')
			return fail("bad escape");
		pos++;
		unsigned cp;
		if (!hex4(&cp))
			return false;
		if (cp >= 0xDC00 && cp <= 0xDFFF)
			return fail("lone low surrogate");
		if (cp >= 0xD800 && cp <= 0xDBFF) {
			unsigned lo;
			if (s.compare(pos, 2, "\\u") != 0)
				return fail("lone high surrogate");
			pos += 2;
			if (!hex4(&lo))
				return false;
			if (lo < 0xDC00 || lo > 0xDFFF)
				return fail("lone high surrogate");
			cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
		}
		if (out) {
			if (cp >= 0x80 && cp <= 0xFF)
				out->push_back(static_cast<char>(cp)); // a byte the printer escaped
			else
				put_utf8(out, cp);
		}
		return true;
	}

	bool string(std::string *out)
	{
		pos++; // the opening quote
		for (;;) {
			if (eof())
				return fail("unterminated string");
			unsigned char c = peek();
			if (c == '"') {
				pos++;
				return true;
			}
			if (c < 0x20)
				return fail("control byte in string");
			if (c == '\\') {
				if (!escape(out))
					return false;
			} else if (c >= 0x80) {
				if (!utf8_seq(out))
					return false;
			} else {
				if (out)
					out->push_back(static_cast<char>(c));
				pos++;
			}
		}
	}

	bool digits()
	{
		if (!isdigit(peek()))
			return fail("digit expected");
		while (isdigit(peek()))
			pos++;
		return true;
	}

	bool number()
	{
		const size_t start = pos;
		if (!number_text())
			return false;
		if (numbers)
			numbers->emplace_back(member, s.substr(start, pos - start));
		return true;
	}

	bool number_text()
	{
		if (peek() == '-')
			pos++;
		if (peek() == '0') {
			pos++;
			if (isdigit(peek()))
				return fail("leading zero");
		} else if (!digits()) {
			return false;
		}
		if (peek() == '.') {
			pos++;
			if (!digits())
				return false;
		}
		if (peek() == 'e' || peek() == 'E') {
			pos++;
			if (peek() == '+' || peek() == '-')
				pos++;
			if (!digits())
				return false;
		}
		return true;
	}

	// A value; when `want` is set and this is the top-level object, the
	// string value of member *want goes to *got (first occurrence).
	bool value(int depth, const std::string *want, std::string *got, bool *found)
	{
		if (depth > max_depth)
			return fail("nested too deeply");
		skip_ws();
		switch (peek()) {
		case '{':
			return object(depth, want, got, found);
		case '[':
			pos++;
			skip_ws();
			if (peek() == ']') {
				pos++;
				return true;
			}
			for (;;) {
				member.clear();
				if (!value(depth + 1, nullptr, nullptr, nullptr))
					return false;
				skip_ws();
				if (peek() == ']') {
					pos++;
					return true;
				}
				if (peek() != ',')
					return fail("',' or ']' expected");
				pos++;
			}
		case '"':
			return string(nullptr);
		case 't':
			return literal("true");
		case 'f':
			return literal("false");
		case 'n':
			return literal("null");
		default:
			if (peek() == '-' || isdigit(peek()))
				return number();
			return fail(eof() ? "value expected, input ended" : "value expected");
		}
	}

	bool object(int depth, const std::string *want, std::string *got, bool *found)
	{
		pos++;
		skip_ws();
		if (peek() == '}') {
			pos++;
			return true;
		}
		for (;;) {
			skip_ws();
			if (peek() != '"')
				return fail("member name expected");
			std::string name;
			if (!string(&name))
				return false;
			skip_ws();
			if (peek() != ':')
				return fail("':' expected");
			pos++;
			skip_ws();
			member = name;
			if (want && !*found && name == *want && peek() == '"') {
				got->clear();
				if (!string(got))
					return false;
				*found = true;
			} else if (!value(depth + 1, nullptr, nullptr, nullptr)) {
				return false;
			}
			skip_ws();
			if (peek() == '}') {
				pos++;
				return true;
			}
			if (peek() != ',')
				return fail("',' or '}' expected");
			pos++;
		}
	}

	// Exactly one value, with nothing but white space after it.
	bool one_document()
	{
		if (!value(0, nullptr, nullptr, nullptr))
			return false;
		skip_ws();
		return eof() || fail("text after the document");
	}
};

} // namespace json_check

#endif
