/*
 * Writes the tools' JSON output into a caller's string. Item, event, range and dump documents
 * share item_fields, and all text goes through mds_json_escape, which checks each byte of 0x80 or
 * more with utf8_len. Numbers go through std::to_chars.
 */
#include "mds_json.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace {

void hex_escape(std::string *out, unsigned char c)
{
	char b[8];
	snprintf(b, sizeof(b), "\\u%04X", c);
	out->append(b);
}

// The length of the valid UTF-8 sequence (2 to 4 bytes) at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i)
{
	unsigned char c = s[i];
	size_t n;
	unsigned cp, min;
	if (c >= 0xC2 && c <= 0xDF)
		n = 2, cp = c & 0x1F, min = 0x80;
	else if (c >= 0xE0 && c <= 0xEF)
		n = 3, cp = c & 0x0F, min = 0x800;
	else if (c >= 0xF0 && c <= 0xF4)
		n = 4, cp = c & 0x07, min = 0x10000;
	else
		return 0;
	// A sequence cut off by the end of the text is invalid.
	if (s.size() - i < n)
		return 0;
	for (size_t j = 1; j < n; j++) {
		unsigned char d = s[i + j];
		if ((d & 0xC0) != 0x80)
			return 0;
		cp = cp << 6 | (d & 0x3F);
	}
	// Rejects overlong forms, code points past U+10FFFF and surrogates. E2 82 AC gives 0x20AC and
	// returns 3; E0 80 80 gives 0, which is below 0x800, so it returns 0.
	if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
		return 0;
	return n;
}

// A number in decimal, whole: the buffer holds the longest 64-bit value.
template <typename T>
void append_num(std::string *out, T v)
{
	char b[24];
	// digits10 is one less than the widest value's digit count, so +2 covers that digit and a
	// sign: 21 for u64, which fits in 24.
	static_assert(std::numeric_limits<T>::digits10 + 2 < sizeof(b), "sign and every digit fit");
	auto r = std::to_chars(b, b + sizeof(b), v);
	out->append(b, r.ptr);
}

void item_fields(std::string *out, const mds_kv_item &it)
{
	out->append("\"key\": \"");
	mds_json_escape(out, it.key);
	out->append("\", \"value\": \"");
	mds_json_escape(out, it.value);
	out->append("\", \"generation\": ");
	append_num(out, it.generation);
	out->append(", \"ttl\": ");
	append_num(out, it.ttl);
	out->append("}");
}

} // namespace

void mds_json_escape(std::string *out, std::string_view s)
{
	for (size_t i = 0; i < s.size();) {
		unsigned char c = s[i];
		// An invalid byte is escaped alone and the scan resumes at the next byte, so a valid
		// sequence right after it still passes.
		if (c >= 0x80) {
			size_t n = utf8_len(s, i);
			if (n) {
				out->append(s.substr(i, n));
				i += n;
			} else {
				hex_escape(out, c); // not UTF-8: lossy, see the header
				i++;
			}
			continue;
		}
		i++;
		switch (c) {
		case '"': out->append("\\\""); break;
		case '\\': out->append("\\\\"); break;
		case '\b': out->append("\\b"); break;
		case '\f': out->append("\\f"); break;
		case '\n': out->append("\\n"); break;
		case '\r': out->append("\\r"); break;
		case '\t': out->append("\\t"); break;
		default:
			if (c < 0x20 || c == 0x7F)
				hex_escape(out, c);
			else
				out->push_back(static_cast<char>(c));
		}
	}
}

void mds_json_item(std::string *out, const mds_kv_item &it)
{
	out->append("{");
	item_fields(out, it);
	out->append("\n");
}

void mds_json_event(std::string *out, const mds_kv_item &it)
{
	// EXPIRE is tested first because its bits include the DELETE bit 0x4; flags 0x4 give DELETE
	// and 0x1 gives UPDATE.
	const char *ev = (it.flags & MDS_KV_EV_EXPIRED) == MDS_KV_EV_EXPIRED ? "EXPIRE"
			 : it.flags & MDS_KV_EV_DELETED			  ? "DELETE"
									  : "UPDATE";
	out->append("{\"event\": \"").append(ev).append("\", ");
	item_fields(out, it);
	out->append("\n");
}

void mds_json_error(std::string *out, int id, std::string_view text)
{
	out->append("{\"error\": {\"id\": ");
	append_num(out, id);
	out->append(", \"value\": \"");
	mds_json_escape(out, text);
	out->append("\"}}\n");
}

void mds_json_range::add(const mds_kv_item &it)
{
	// The first record opens the document, so a range with no records never writes this list, and
	// end() then writes the other form.
	out->append(any ? ",\n    {" : "{\n  \"items\": [    {");
	any = true;
	item_fields(out, it);
}

void mds_json_range::end(u64 generation, bool more)
{
	if (!any) {
		out->append("{\"generation\": ");
		append_num(out, generation);
		out->append(", \"items\": []}\n");
		return;
	}
	out->append("\n  ],\n  \"generation\": ");
	append_num(out, generation);
	// has_more_data appears only in the form with records.
	if (more)
		out->append(",\n  \"has_more_data\": true");
	out->append("\n}\n");
}

void mds_json_dump(std::string *out, const mds_item_tree &items, u64 generation)
{
	out->append("{\n  \"items\": {");
	bool first = true;
	// The output follows the tree's key order, and item generations are not written.
	for (const auto &[key, item] : items) {
		out->append(first ? "    \"" : ",\n    \"");
		first = false;
		mds_json_escape(out, key);
		out->append("\": \"");
		mds_json_escape(out, item.value);
		out->append("\"");
	}
	if (!first)
		out->append("\n");
	out->append("  },\n  \"generation\": ");
	append_num(out, generation);
	out->append("\n}\n");
}
