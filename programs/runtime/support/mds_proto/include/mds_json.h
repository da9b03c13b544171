/* The JSON answers of the key-value tools, built in a std::string.
 *
 * Keys, values and error texts are escaped: '"' and '\' get a backslash; \b,
 * \f, \n, \r and \t use their short forms; other bytes below 0x20 and 0x7F
 * become \u00XX; valid UTF-8 passes through. A byte that is not part of valid
 * UTF-8 becomes \u00XX too, which is the one lossy case: a reader cannot tell
 * it from the character U+00XX, so decoders meant for these tools map \u0080
 * to \u00FF back to single bytes.
 */
#ifndef MDS_JSON_H
#define MDS_JSON_H

#include <map>
#include <string>
#include <string_view>

#include <ruk/types.h>

#include "mds_proto.h"

void mds_json_escape(std::string *out, std::string_view s);

/* {"key": …, "value": …, "generation": G, "ttl": T}\n */
void mds_json_item(std::string *out, const mds_kv_item &it);
/* {"event": "EXPIRE"|"DELETE"|"UPDATE", "key": …, …}\n */
void mds_json_event(std::string *out, const mds_kv_item &it);
/* {"error": {"id": N, "value": "…"}}\n */
void mds_json_error(std::string *out, int id, std::string_view text);

/* A range get's answer, built record by record. */
struct mds_json_range {
	std::string *out;
	bool any = false;
	void add(const mds_kv_item &it);
	/* Closes the document; with no records it is the empty-range form. */
	void end(u64 generation, bool more);
};

/* The byte order of the range dump: bytes, the shorter first on a common
 * prefix (std::string_view's order). */
struct mds_key_less {
	bool operator()(const std::string &a, const std::string &b) const { return a < b; }
};
struct mds_dump_item {
	std::string value;
	u64 generation;
};
using mds_item_tree = std::map<std::string, mds_dump_item, mds_key_less>;

/* The range dump's document: {"items": {…}, "generation": N}. */
void mds_json_dump(std::string *out, const mds_item_tree &items, u64 generation);

#endif
