// tree-toggle-stress: toggles random keys of a 2^24 key space in the runtime's
// red-black tree, for as long as it is left running, and checks every
// lower-bound lookup and every membership against a flag array. A failed check
// is a bug stop naming it (and the key). No runtime process.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <ruk/args.h>
#include <ruk/log.h>
#include <ruk/rbtree.h>

namespace {

constexpr u32 nr_keys = 1u << 24;

// The key of an entry is its index. 32 bytes an entry, 512 MiB in all, of
// which only the pages of the keys used are ever written.
struct entry {
	rb_node node;
	u32 present;
};
static_assert(sizeof(entry) == 32);
entry entries[nr_keys];
rb_root root = RB_ROOT_INIT;

u32 key_of(const rb_node *n)
{
	return u32(rb_entry(n, const entry, node) - entries);
}

[[noreturn]] void check_failed(const ruk_bug_site *site, const char *what, u32 k)
{
	ruk_log(0, "key %u: %s", k, what);
	ruk_bug_cond_at(site, what);
}

#define CHECK(cond, what, k) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site site_ = {__FILE__, __func__, __LINE__}; \
			check_failed(&site_, what, k); \
		} \
	} while (0)

// The entry with the smallest key >= k, by descent: on a smaller key go to
// the larger child, or, with none, the answer is that node's successor.
rb_node *lower_bound(u32 k)
{
	rb_node *n = root.rb_node;
	while (n) {
		if (key_of(n) >= k) {
			if (!n->rb_left)
				return n;
			n = n->rb_left;
		} else {
			if (!n->rb_right)
				return rb_next(n);
			n = n->rb_right;
		}
	}
	return nullptr;
}

// The first key from k on whose flag is set; nr_keys when there is none.
u32 scan_flags(u32 k)
{
	while (k < nr_keys && !entries[k].present)
		k++;
	return k;
}

bool in_tree(u32 k)
{
	for (const rb_node *n = root.rb_node; n;) {
		u32 nk = key_of(n);
		if (nk == k)
			return true;
		n = k < nk ? n->rb_left : n->rb_right;
	}
	return false;
}

void insert(u32 k)
{
	rb_node **link = &root.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = k < key_of(parent) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&entries[k].node, parent, link);
	rb_insert_fixup(&root, &entries[k].node);
}

void check_and_toggle(u32 k)
{
	const u32 first = scan_flags(k);
	const rb_node *lb = lower_bound(k);
	CHECK(first == nr_keys ? !lb : lb == &entries[first].node, "lower bound differs from the scan", k);
	entry &e = entries[k];
	if (e.present) {
		CHECK(in_tree(k), "present key not in the tree", k);
		rb_delete(&root, &e.node);
		e.present = 0;
	} else {
		CHECK(!in_tree(k), "absent key in the tree", k);
		insert(k);
		e.present = 1;
	}
}

} // namespace

int main(int argc, char **argv)
{
	u32 seed;
	if (argc > 2 || (argc == 2 && !arg_number(argv[1], &seed))) {
		fputs("Usage: tree-toggle-stress [seed]\n", stderr);
		return 1;
	}
	if (argc < 2) {
		timeval tv;
		gettimeofday(&tv, nullptr);
		seed = u32(tv.tv_usec) ^ u32(tv.tv_sec);
	}
	printf("Testing %u keys\n", nr_keys);
	printf("Using seed=%u\n", seed);
	// The program only ends when it is killed: nothing may stay buffered.
	fflush(stdout);
	srandom(seed);
	for (;;)
		check_and_toggle(u32(random()) % nr_keys);
}
