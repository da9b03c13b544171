// The key-value tools' JSON: exact text for ordinary keys, keys and values
// holding quotes, backslashes, control bytes and bytes that are not UTF-8 come
// back byte for byte through a decoder, and every document stays whole and
// valid with numbers of any width.
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_parse.h"
#include "mds_json.h"

namespace {

// Decodes the JSON string starting at s[*pos] (the opening quote), mapping
// \u0080-\u00FF to single bytes as the tools' readers do. Empty on a fault.
bool decode(const std::string &s, size_t *pos, std::string *out)
{
	// The string must start at pos; member passes the position just after the key's ": ".
	if (s[*pos] != '"')
		return false;
	// Running off the end without a closing quote falls through to the final return false.
	for (size_t i = *pos + 1; i < s.size(); i++) {
		char c = s[i];
		if (c == '"') {
			*pos = i + 1;
			return true;
		}
		// JSON does not allow a raw control byte inside a string, so seeing one means the encoder
		// failed to escape it.
		if (static_cast<unsigned char>(c) < 0x20)
			return false;
		if (c != '\\') {
			out->push_back(c);
			continue;
		}
		// If the backslash is the last character, s[s.size()] is the string's terminating '\0'.
		// That reaches the default case and fails.
		c = s[++i];
		switch (c) {
		case '"': case '\\': case '/': out->push_back(c); break;
		case 'b': out->push_back('\b'); break;
		case 'f': out->push_back('\f'); break;
		case 'n': out->push_back('\n'); break;
		case 'r': out->push_back('\r'); break;
		case 't': out->push_back('\t'); break;
		case 'u': {
			unsigned v = std::stoul(s.substr(i + 1, 4), nullptr, 16);
			if (v > 0xFF)
				return false;
			out->push_back(static_cast<char>(v));
			// This skips the four hex digits; the loop's own i++ then steps past the last one.
			i += 4;
			break;
		}
		default:
			return false;
		}
	}
	return false;
}

// The decoded value of the first member named `name` in s.
std::string member(const std::string &s, const std::string &name)
{
	size_t at = s.find("\"" + name + "\": ");
	EXPECT_NE(at, std::string::npos) << name << " in " << s;
	if (at == std::string::npos)
		return {};
	// The four extra bytes are the key's two quotes, the colon and the space, which puts pos on
	// the value's opening quote. For example, with "key" found at 1, pos is 1 + 3 + 4 = 8.
	size_t pos = at + name.size() + 4;
	std::string out;
	EXPECT_TRUE(decode(s, &pos, &out)) << s;
	return out;
}

// The key mixes a quote, a backslash followed by the letter n (which must not turn into a
// newline), a real newline, bytes 0x01, 0xFF and 0x7F, and a valid two-byte UTF-8 sequence that
// must stay unescaped.
const std::string hard_key = std::string("q\"b\\n\nx\x01y\xFF\x7F") + "\xC3\xA9"; // é passes

TEST(MdsJson, OneLineAnswers)
{
	std::string out;
	mds_json_item(&out, {.generation = 7, .ttl = 3, .flags = 0, .key = "k1", .value = "v1"});
	EXPECT_EQ(out, "{\"key\": \"k1\", \"value\": \"v1\", \"generation\": 7, \"ttl\": 3}\n");
	out.clear();
	mds_json_event(&out, {.generation = 9, .ttl = 0, .flags = MDS_KV_EV_EXPIRED, .key = "a", .value = ""});
	mds_json_event(&out, {.generation = 10, .ttl = 0, .flags = MDS_KV_EV_DELETED, .key = "a", .value = ""});
	mds_json_event(&out, {.generation = 11, .ttl = 0, .flags = 0, .key = "a", .value = "b"});
	EXPECT_EQ(out,
		  "{\"event\": \"EXPIRE\", \"key\": \"a\", \"value\": \"\", \"generation\": 9, \"ttl\": 0}\n"
		  "{\"event\": \"DELETE\", \"key\": \"a\", \"value\": \"\", \"generation\": 10, \"ttl\": 0}\n"
		  "{\"event\": \"UPDATE\", \"key\": \"a\", \"value\": \"b\", \"generation\": 11, \"ttl\": 0}\n");
	out.clear();
	mds_json_error(&out, 29, "invalid \"data\"");
	EXPECT_EQ(out, "{\"error\": {\"id\": 29, \"value\": \"invalid \\\"data\\\"\"}}\n");
}

TEST(MdsJson, EscapesRoundTrip)
{
	std::string out;
	mds_json_escape(&out, hard_key);
	EXPECT_EQ(out, "q\\\"b\\\\n\\nx\\u0001y\\u00FF\\u007F\xC3\xA9");
	out.clear();
	mds_json_item(&out, {.generation = 1, .ttl = 0, .flags = 0, .key = hard_key, .value = "\t\\\b\f\r"});
	EXPECT_EQ(member(out, "key"), hard_key);
	EXPECT_EQ(member(out, "value"), "\t\\\b\f\r");
	// A truncated sequence and an overlong form are bytes, not characters.
	out.clear();
	mds_json_escape(&out, "\xC3" "a\xC0\x80\xED\xA0\x80");
	// A lone C3 before 'a', the overlong C0 80 and ED A0 80, which would encode a UTF-16
	// surrogate, are each escaped byte by byte.
	EXPECT_EQ(out, "\\u00C3a\\u00C0\\u0080\\u00ED\\u00A0\\u0080");
}

TEST(MdsJson, RangeAndDumpDocuments)
{
	struct row {
		const char *name;
		int items;
		bool more;
		const char *want;
	};
	// An empty range is written on one line, and a non-empty one over several lines. has_more_data
	// appears only when more is set.
	const row rows[] = {
		{"empty", 0, false, "{\"generation\": 5, \"items\": []}\n"},
		{"one", 1, false,
		 "{\n  \"items\": [    {\"key\": \"k0\", \"value\": \"v0\", \"generation\": 1, \"ttl\": 0}\n"
		 "  ],\n  \"generation\": 5\n}\n"},
		{"three with more", 3, true,
		 "{\n  \"items\": [    {\"key\": \"k0\", \"value\": \"v0\", \"generation\": 1, \"ttl\": 0},\n"
		 "    {\"key\": \"k1\", \"value\": \"v1\", \"generation\": 2, \"ttl\": 0},\n"
		 "    {\"key\": \"k2\", \"value\": \"v2\", \"generation\": 3, \"ttl\": 0}\n"
		 "  ],\n  \"generation\": 5,\n  \"has_more_data\": true\n}\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string out;
		// range appends to out. Each add writes one item, and end closes the document with the
		// generation and the more flag, so end must come last.
		mds_json_range range{&out};
		std::string keys[3] = {"k0", "k1", "k2"}, vals[3] = {"v0", "v1", "v2"};
		for (int i = 0; i < r.items; i++)
			range.add({.generation = u64(i + 1), .ttl = 0, .flags = 0, .key = keys[i], .value = vals[i]});
		range.end(5, r.more);
		EXPECT_EQ(out, r.want);
	}

	mds_item_tree items;
	std::string out;
	mds_json_dump(&out, items, 3);
	EXPECT_EQ(out, "{\n  \"items\": {  },\n  \"generation\": 3\n}\n");
	items["b"] = {"2", 1};
	items["a"] = {"1", 1};
	items["ab"] = {"3", 1};
	out.clear();
	// The expected text lists the keys in sorted order, "a", "ab", "b", not in the order they were
	// inserted.
	mds_json_dump(&out, items, 4);
	EXPECT_EQ(out, "{\n  \"items\": {    \"a\": \"1\",\n    \"ab\": \"3\",\n    \"b\": \"2\"\n  },\n"
		       "  \"generation\": 4\n}\n");
	items.clear();
	items[hard_key] = {hard_key, 1};
	out.clear();
	mds_json_dump(&out, items, 4);
	// The first line indented by four spaces and starting with a quote is the only item's key. The
	// +4 lands on that quote, and the later pos += 2 skips ": " to reach the value.
	size_t pos = out.find("    \"") + 4;
	std::string k, v;
	ASSERT_TRUE(decode(out, &pos, &k));
	pos += 2;
	ASSERT_TRUE(decode(out, &pos, &v));
	EXPECT_EQ(k, hard_key);
	EXPECT_EQ(v, hard_key);
}

// Generations and TTLs of every decimal width, 0 to 2^64 - 1.
std::vector<u64> widths()
{
	// These seeds cover the edges around 2^32, INT64_MAX, 2^63 and the maximum value.
	std::vector<u64> v = {0, u64(1) << 32, u64(INT64_MAX), u64(1) << 63, UINT64_MAX - 1, UINT64_MAX};
	// The loop adds 9, 10, 99, 100 and so on up to 10^19 - 1 and 10^19, which covers every width
	// from 1 to 20 digits. It stops once p exceeds UINT64_MAX / 10, because 10^19 * 10 would
	// overflow.
	for (u64 p = 10;; p *= 10) {
		v.push_back(p - 1);
		v.push_back(p);
		if (p > UINT64_MAX / 10)
			break;
	}
	return v;
}

using numbers = std::vector<std::pair<std::string, std::string>>;

// `doc` is one valid JSON document ending in its only newline when
// `one_line`, and its numbers are exactly `want`, in order.
void expect_document(const std::string &doc, bool one_line, const numbers &want)
{
	ASSERT_FALSE(doc.empty());
	EXPECT_EQ(doc.back(), '\n') << "document not ended: " << doc;
	if (one_line) {
		// A one-line document must contain exactly one newline, at its last byte.
		EXPECT_EQ(doc.find('\n'), doc.size() - 1) << doc;
	}
	numbers got;
	// The parser records each number with its member name in document order, and one_document
	// reports the reason and byte position of any fault.
	json_check::parser p{doc};
	p.numbers = &got;
	EXPECT_TRUE(p.one_document()) << p.why << " at byte " << p.pos << " of " << doc;
	EXPECT_EQ(got, want) << doc;
}

std::string dec(u64 v)
{
	return std::to_string(v);
}

TEST(MdsJson, NumbersOfEveryWidthStayWhole)
{
	const std::vector<u64> v = widths();
	for (size_t i = 0; i < v.size(); i++) {
		// Each generation is paired with a ttl of the same index, the mirror index and a scattered
		// index, (i * 7 + 3) mod size, so the two numbers vary in width independently.
		for (size_t j : {i, v.size() - 1 - i, (i * 7 + 3) % v.size()}) {
			const u64 gen = v[i], ttl = v[j];
			SCOPED_TRACE("generation " + dec(gen) + ", ttl " + dec(ttl));
			const mds_kv_item it{.generation = gen, .ttl = ttl, .flags = 0, .key = "k", .value = "v"};
			const numbers item = {{"generation", dec(gen)}, {"ttl", dec(ttl)}};
			std::string out;
			mds_json_item(&out, it);
			expect_document(out, true, item);
			out.clear();
			mds_json_event(&out, it);
			expect_document(out, true, item);

			for (bool more : {false, true}) {
				out.clear();
				mds_json_range range{&out};
				range.add(it);
				range.add(it);
				// Passing ttl as the range's generation makes the final number differ from the
				// items' generations, so the expected list is both items followed by that
				// generation.
				range.end(ttl, more);
				numbers both = item;
				both.insert(both.end(), item.begin(), item.end());
				both.emplace_back("generation", dec(ttl));
				expect_document(out, false, both);
			}
			out.clear();
			mds_json_range empty{&out};
			empty.end(gen, false);
			expect_document(out, true, {{"generation", dec(gen)}});

			mds_item_tree items;
			// The item's own generation is not printed by the dump, so the only number expected is
			// the dump's generation argument.
			items["k"] = {"v", gen};
			out.clear();
			mds_json_dump(&out, items, ttl);
			expect_document(out, false, {{"generation", dec(ttl)}});
		}
	}
	// Error ids are signed, so the check includes INT_MIN and -1.
	for (int id : {INT_MIN, -1, 0, 29, INT_MAX}) {
		std::string out;
		mds_json_error(&out, id, "text");
		expect_document(out, true, {{"id", std::to_string(id)}});
	}
}

} // namespace
