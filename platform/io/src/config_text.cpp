// Configuration text: parsed in place into one tracked block.
//
// The block holds the record, the nodes in file order, the newest node of
// each name sorted by name (binary-searched by lookups), and room for a copy
// of a last value that reaches the end of the buffer and so cannot be
// terminated in place.
#include "ruk/config_text.h"

#include <algorithm>
#include <cstring>

#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"

struct ruk_config {
	ruk_config_node *nodes;	       // every value, in file order
	const ruk_config_node **heads; // newest node per name, sorted by name
	size_t nheads;
	char *tail; // room for the last value when it ends the buffer
};

namespace {

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool name_less(const ruk_config_node *a, const ruk_config_node *b)
{
	const int r = strcmp(a->name, b->name);
	return r < 0 || (r == 0 && a < b); // file order within a name
}

// Where a line's name and value end, found before anything is written.
struct line_ends {
	char *name, *value;
};

// The block for a text of `lines` lines whose last line has `tail` bytes.
ruk_config *allocate(size_t lines, size_t tail, line_ends **ends)
{
	const size_t bytes = sizeof(ruk_config) +
			     lines * (sizeof(ruk_config_node) + sizeof(void *) + sizeof(line_ends)) + tail + 1;
	auto *c = static_cast<ruk_config *>(ruk_malloc(bytes));
	if (!c)
		return nullptr;
	c->nodes = reinterpret_cast<ruk_config_node *>(c + 1);
	c->heads = reinterpret_cast<const ruk_config_node **>(c->nodes + lines);
	c->nheads = 0;
	*ends = reinterpret_cast<line_ends *>(c->heads + lines);
	c->tail = reinterpret_cast<char *>(*ends + lines);
	return c;
}

// Parses the lines of [buf, end) into c->nodes and `ends` without writing to
// the buffer; the node count in *count, or false after logging the line at
// fault.
bool parse_lines(ruk_config *c, char *buf, char *end, line_ends *ends, size_t *count)
{
	size_t n = 0, line_no = 0;
	for (char *p = buf; p < end;) {
		line_no++;
		char *nl = static_cast<char *>(memchr(p, '\n', end - p));
		char *s = p, *le = nl ? nl : end;
		p = nl ? nl + 1 : end;
		if (le > s && le[-1] == '\r')
			le--;
		while (s < le && is_blank(*s))
			s++;
		if (s == le || *s == '#')
			continue;
		char *eq = static_cast<char *>(memchr(s, '=', le - s));
		char *name_end = eq;
		while (name_end && name_end > s && is_blank(name_end[-1]))
			name_end--;
		if (!eq || name_end == s) {
			ruk_log(2, "config: line %zu: %s", line_no, eq ? "empty name" : "no '='");
			return false;
		}
		char *v = eq + 1, *ve = le;
		while (v < ve && is_blank(*v))
			v++;
		while (ve > v && is_blank(ve[-1]))
			ve--;
		ends[n] = {name_end, ve};
		c->nodes[n++] = {s, v, nullptr};
	}
	*count = n;
	return true;
}

// Terminates every name and value in place; a value that reaches `limit`
// (the end of the buffer) is copied to the block's tail instead.
void terminate(ruk_config *c, const line_ends *ends, size_t n, char *limit)
{
	for (size_t i = 0; i < n; i++) {
		*ends[i].name = '\0';
		char *ve = ends[i].value;
		if (ve < limit) {
			*ve = '\0';
			continue;
		}
		const char *v = c->nodes[i].value;
		memcpy(c->tail, v, ve - v);
		c->tail[ve - v] = '\0';
		c->nodes[i].value = c->tail;
	}
}

const ruk_config_node **find_head(const ruk_config *c, const char *name)
{
	const ruk_config_node **end = c->heads + c->nheads;
	const ruk_config_node **it = std::lower_bound(
		c->heads, end, name, [](const ruk_config_node *n, const char *k) { return strcmp(n->name, k) < 0; });
	return it != end && strcmp((*it)->name, name) == 0 ? it : nullptr;
}

} // namespace

ruk_config *ruk_read_config_mem(char *buf, size_t len)
{
	char empty = '\0';
	if (!len)
		buf = &empty; // an empty text may come as a null buffer
	char *limit = buf + len;
	char *end = static_cast<char *>(memchr(buf, '\0', len));
	if (!end)
		end = limit;
	size_t lines = 1;
	char *last_line = buf;
	for (char *p = buf; (p = static_cast<char *>(memchr(p, '\n', end - p))); last_line = ++p)
		lines++;
	line_ends *ends;
	ruk_config *c = allocate(lines, end - last_line, &ends);
	if (!c)
		return nullptr;
	size_t n;
	if (!parse_lines(c, buf, end, ends, &n)) {
		ruk_free(c);
		return nullptr;
	}
	terminate(c, ends, n, limit);
	// Sort by name (file order within a name), chain each name's values
	// newest to oldest and keep the newest of each.
	for (size_t i = 0; i < n; i++)
		c->heads[i] = &c->nodes[i];
	std::sort(c->heads, c->heads + n, name_less);
	for (size_t i = 0; i < n; i++) {
		ruk_config_node *node = &c->nodes[c->heads[i] - c->nodes];
		const bool same = c->nheads && strcmp(c->heads[c->nheads - 1]->name, node->name) == 0;
		node->older = same ? c->heads[c->nheads - 1] : nullptr;
		c->heads[same ? c->nheads - 1 : c->nheads++] = node;
	}
	return c;
}

const ruk_config_node *ruk_config_get_node(const ruk_config *c, const char *name)
{
	const ruk_config_node **h = find_head(c, name);
	return h ? *h : nullptr;
}

const char *ruk_config_getstr(const ruk_config *c, const char *name)
{
	const ruk_config_node *n = ruk_config_get_node(c, name);
	return n ? n->value : nullptr;
}

int ruk_config_getint(const ruk_config *c, const char *name, void *place, u32 size)
{
	const char *s = ruk_config_getstr(c, name);
	if (!s)
		return -RUK_ERR_NOTFOUND;
	if (size != 1 && size != 2 && size != 4 && size != 8)
		return -RUK_ERR_INVAL;
	const bool neg = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	if (!is_digit(*s))
		return -RUK_ERR_INVAL;
	u64 mag = 0;
	for (; is_digit(*s); s++)
		if (__builtin_mul_overflow(mag, 10, &mag) || __builtin_add_overflow(mag, u64(*s - '0'), &mag))
			return -RUK_ERR_INVAL;
	const u32 bits = 8 * size;
	const u64 max_pos = bits == 64 ? UINT64_MAX : (u64(1) << bits) - 1;
	const u64 max_neg = u64(1) << (bits - 1);
	if (*s || mag > (neg ? max_neg : max_pos))
		return -RUK_ERR_INVAL;
	const u64 v = neg ? 0 - mag : mag;
	switch (size) {
	case 1: *static_cast<u8 *>(place) = u8(v); break;
	case 2: { const u16 x = u16(v); memcpy(place, &x, 2); break; }
	case 4: { const u32 x = u32(v); memcpy(place, &x, 4); break; }
	default: memcpy(place, &v, 8); break;
	}
	return 0;
}

int ruk_config_unset(ruk_config *c, const char *name)
{
	const ruk_config_node **h = find_head(c, name);
	if (!h)
		return 0;
	memmove(h, h + 1, (c->heads + c->nheads - (h + 1)) * sizeof(*h));
	c->nheads--;
	return 1;
}

void ruk_free_config(ruk_config *c)
{
	ruk_free(c);
}
