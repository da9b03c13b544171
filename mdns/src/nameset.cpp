// The name set: every name interned once, with a reference count.
#include <cstring>

#include "mdns_int.h"

// Interns name strings in a red-black tree ordered by exact strcmp, so each distinct string is
// stored once and shared through a reference count. nameset_get either holds the matching entry or
// allocates and links a new one with count 1. nameset_put drops a reference and unlinks and frees
// the entry at zero. mdns_name_cmp compares separately, folding ASCII case.
int mdns_alloc_countdown = -1;

void mdns_test_fail_alloc_after(int n)
{
	// Any negative n becomes -1, e.g. -5 is stored as -1.
	mdns_alloc_countdown = n < 0 ? -1 : n;
}

namespace {

mdns_name *name_of(rb_node *n)
{
	return rb_entry(n, mdns_name, node);
}

// Only ASCII letters fold: the bytes of a label are not text in any
// character set, and the escapes of dn_expand never hide a letter.
int fold(unsigned char c)
{
	return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

} // namespace

int mdns_name_cmp(const mdns_name *a, const mdns_name *b)
{
	if (a == b)
		return 0;
	const auto *x = reinterpret_cast<const unsigned char *>(a->name);
	const auto *y = reinterpret_cast<const unsigned char *>(b->name);
	while (*x && fold(*x) == fold(*y)) {
		x++;
		y++;
	}
	// A prefix sorts first: "a" against "ab" returns 0 - 'b', a negative value.
	return fold(*x) - fold(*y);
}

mdns_name *nameset_get(nameset *set, const char *text)
{
	rb_node **link = &set->root.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		mdns_name *cur = name_of(parent);
		// Case counts here, so "Host" and "host" become two separate entries.
		int c = strcmp(text, cur->name);
		if (c == 0)
			return nameset_hold(cur);
		link = c < 0 ? &parent->rb_left : &parent->rb_right;
	}
	size_t len = strlen(text);
	// The text is stored after the struct; the extra byte holds its terminator.
	auto *name = static_cast<mdns_name *>(MDNS_MALLOC(sizeof(mdns_name) + len + 1));
	if (!name) {
		MDNS_LOG_NOMEM();
		return nullptr;
	}
	name->ref = 1;
	memcpy(name->name, text, len + 1);
	rb_link_node(&name->node, parent, link);
	rb_insert_fixup(&set->root, &name->node);
	set->count++;
	return name;
}

void nameset_put(nameset *set, mdns_name *name)
{
	RUK_ASSERT(name->ref > 0);
	if (--name->ref)
		return;
	rb_delete(&set->root, &name->node);
	set->count--;
	ruk_free(name);
}

void nameset_dump(const nameset *set)
{
	if (!ruk_log_enabled(10))
		return;
	ruk_log(10, "res|%s: Nameset contents:", __func__);
	for (rb_node *n = rb_first(&set->root); n; n = rb_next(n))
		ruk_log(10, "res|%s: %s %d", __func__, name_of(n)->name, name_of(n)->ref);
}

void nameset_flush(nameset *set)
{
	// Frees every node whatever its reference count.
	while (rb_node *n = set->root.rb_node) {
		rb_delete(&set->root, n);
		ruk_free(name_of(n));
	}
	set->count = 0;
}

size_t nameset_size(const nameset *set)
{
	return set->count;
}
