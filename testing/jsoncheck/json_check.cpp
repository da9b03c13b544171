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
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "json_parse.h"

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
	json_check::parser p{in};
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
