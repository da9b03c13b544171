// json-check [--get NAME]: a strict JSON (RFC 8259) validator for test
// scripts. It reads a stream of JSON documents, separated by optional
// whitespace, from standard input and exits 0 when there is at least one and
// every one is valid; otherwise it prints "json-check: error at byte N: WHY"
// to standard error and exits 1. An empty stream is an error, so that a
// pipeline whose producer printed nothing fails.
//
// With --get NAME it also writes the decoded string value of member NAME of
// the first document (an object) to standard output: UTF-8 as it stands, and
// the escapes \u0080 to \u00FF as the single bytes 0x80 to 0xFF, the inverse
// of how the key-value tools escape bytes that are not UTF-8. Other escapes
// above 0x7F are written as UTF-8. A missing member, or one whose value is not
// a string, exits 1.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

constexpr int max_depth = 512; // nesting beyond this is refused, not recursed into

struct parser {
	const std::string &s;
	size_t pos = 0;
	const char *why = nullptr;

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
};

} // namespace

int main(int argc, char **argv)
{
	const std::string *want = nullptr;
	std::string name;
	if (argc == 3 && strcmp(argv[1], "--get") == 0) {
		name = argv[2];
		want = &name;
	} else if (argc != 1) {
		fprintf(stderr, "usage: json-check [--get NAME] < documents\n");
		return 2;
	}
	std::string in;
	char buf[65536];
	for (ssize_t n; (n = read(0, buf, sizeof(buf))) != 0;) {
		if (n < 0) {
			perror("json-check: read");
			return 1;
		}
		in.append(buf, static_cast<size_t>(n));
	}
	parser p{in};
	std::string got;
	bool found = false;
	int docs = 0;
	for (p.skip_ws(); !p.eof(); p.skip_ws(), docs++) {
		bool first = docs == 0;
		if (!p.value(0, first ? want : nullptr, &got, &found)) {
			fprintf(stderr, "json-check: error at byte %zu: %s\n", p.pos, p.why);
			return 1;
		}
	}
	if (docs == 0) {
		fprintf(stderr, "json-check: error at byte %zu: no document\n", p.pos);
		return 1;
	}
	if (want) {
		if (!found) {
			fprintf(stderr, "json-check: member \"%s\" not found\n", name.c_str());
			return 1;
		}
		fwrite(got.data(), 1, got.size(), stdout);
	}
	return 0;
}
