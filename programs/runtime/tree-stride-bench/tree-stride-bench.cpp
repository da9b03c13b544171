// tree-stride-bench: red-black tree lookups with the nodes spread s bytes
// apart, s = 64, 80, ... 512: 2^21 nodes with random keys, then the time of
// 2^22 lookups of random keys, one line per stride. Checks nothing.
#include <stdio.h>

#include <ruk/clock.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/random.h>
#include <ruk/rbtree.h>

#include <ruk/args.h>

namespace {

constexpr u64 kNodes = u64(1) << 21;
constexpr u64 kLookups = u64(1) << 22;
constexpr u64 kAlign = 64;
constexpr u32 kMinStride = 64, kMaxStride = 512, kStrideStep = 16;

struct node {
	struct rb_node rb;
	u64 key;
};
static_assert(sizeof(node) <= 32, "the smallest stride must hold a node");

// Smaller keys to the left; an equal key goes after the existing ones.
void insert(rb_root *root, node *n)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = n->key < rb_entry(parent, node, rb)->key ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&n->rb, parent, link);
	rb_insert_fixup(root, &n->rb);
}

const node *lookup(const rb_root *root, u64 key)
{
	for (const rb_node *p = root->rb_node; p;) {
		const node *n = rb_entry(p, node, rb);
		if (key == n->key)
			return n;
		p = key < n->key ? p->rb_left : p->rb_right;
	}
	return nullptr;
}

// One stride: returns the lookup time in milliseconds.
u64 run_stride(ruk_rand_state *rs, u32 stride)
{
	RUK_CHECK(stride >= 32);
	char *block = static_cast<char *>(ruk_malloc_nofail(stride * kNodes + kAlign));
	// The start rounded down to 64 plus 64: inside the block's first 64 bytes
	// past its start, so the last node ends within the extra 64 bytes.
	char *first = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(block) & ~(kAlign - 1)) + kAlign);
	rb_root root = RB_ROOT_INIT;
	for (u64 i = 0; i < kNodes; i++) {
		node *n = reinterpret_cast<node *>(first + i * stride);
		n->key = ruk_random(rs);
		insert(&root, n);
	}
	const u64 start = get_abs_time_us();
	u64 found = 0;
	for (u64 i = 0; i < kLookups; i++)
		found += lookup(&root, ruk_random(rs)) != nullptr;
	const u64 elapsed_ms = (get_abs_time_us() - start) / 1000;
	// Keeps the lookups from being optimised away.
	asm volatile("" : : "r"(found));
	ruk_free(block);
	return elapsed_ms;
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	for (u32 s = kMinStride; s <= kMaxStride; s += kStrideStep) {
		printf("%#x : %llu msec\n", s, (unsigned long long)run_stride(&rs, s));
		fflush(stdout);
	}
	return 0;
}
