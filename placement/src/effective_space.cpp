// Usable space of a cluster: one replica count, or the whole table at once.
#include "effective_space.h"

#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/rbtree.h"

namespace {

// The 32 bytes of scratch behind each record's list link.
struct scratch {
	struct rb_node rb;
	u32 pos;
};
static_assert(sizeof(struct rb_node) + sizeof(u32) <= 32, "scratch space of a record");

inline scratch *scratch_of(ruk_list_head *link)
{
	return reinterpret_cast<scratch *>(link + 1);
}

inline u64 capacity_of(const scratch *s, u32 offset)
{
	u64 c;
	memcpy(&c, reinterpret_cast<const char *>(s) - sizeof(ruk_list_head) + offset, sizeof(c));
	return c;
}

inline scratch *rb_scratch(rb_node *n)
{
	return rb_entry(n, scratch, rb);
}

// Puts every record in a tree by capacity: ascending with equal ones going
// left, or descending. Returns the number of records.
u32 build_tree(ruk_list_head *list, u32 offset, rb_root *root, bool descending)
{
	u32 n = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, list) {
		scratch *s = scratch_of(pos);
		const u64 c = capacity_of(s, offset);
		rb_node **link = &root->rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			const u64 pc = capacity_of(rb_scratch(parent), offset);
			const bool right = descending ? c < pc : c > pc;
			link = right ? &parent->rb_right : &parent->rb_left;
		}
		rb_link_node(&s->rb, parent, link);
		rb_insert_fixup(root, &s->rb);
		n++;
	}
	return n;
}

// In a descending tree: the number of capacities strictly greater than x.
u32 count_greater(const rb_root *root, u32 offset, u64 x)
{
	const scratch *found = nullptr;
	const rb_node *n = root->rb_node;
	while (n) {
		const scratch *s = rb_scratch(const_cast<rb_node *>(n));
		if (capacity_of(s, offset) > x) {
			found = s;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return found ? found->pos + 1 : 0;
}

} // namespace

u64 cl_get_effective_space(ruk_list_head *list, u32 offset, u32 replicas, u32 min_domains)
{
	RUK_BUG_ON(min_domains < 1);
	RUK_BUG_ON(replicas < min_domains);
	rb_root root = RB_ROOT_INIT;
	const u32 n = build_tree(list, offset, &root, false);
	if (n < min_domains)
		return 0;
	// Domains are taken from the smallest up; `i` counts the records from
	// the current one to the largest. Groups of capacities above the
	// running mean are levelled to it.
	u64 sum = 0, base = 0, k = 0;
	u32 i = n;
	for (rb_node *rn = rb_first(&root); rn; rn = rb_next(rn), i--) {
		const u64 c = capacity_of(rb_scratch(rn), offset);
		if (i > replicas) {
			sum += c;
		} else if (k == 0) {
			sum += c;
			k = 1;
		} else {
			const u64 mean = base + sum / k;
			if (mean < c) {
				if (i < min_domains)
					return mean;
				base = mean;
				sum = c - base;
				k = 1;
			} else {
				sum += c - base;
				k++;
			}
		}
	}
	return base + sum / k;
}

void cl_get_effective_space_table(ruk_list_head *list, u32 offset,
				  u64 out[CL_EFFECTIVE_SPACE_MAX_R])
{
	memset(out, 0, CL_EFFECTIVE_SPACE_MAX_R * sizeof(u64));
	rb_root root = RB_ROOT_INIT;
	const u32 n = build_tree(list, offset, &root, true);
	if (!n)
		return;
	u64 *p = static_cast<u64 *>(ruk_malloc_nofail((n + 2) * sizeof(u64)));
	p[0] = 0;
	u32 j = 0;
	for (rb_node *rn = rb_first(&root); rn; rn = rb_next(rn), j++) {
		scratch *s = rb_scratch(rn);
		s->pos = j;
		p[j + 1] = p[j] + capacity_of(s, offset);
	}
	out[0] = p[n];
	// For each r the answer is X = (sum of the capacities not above X) /
	// (r - j), j being the number of capacities above X. As r grows X falls,
	// so j only grows.
	const u32 rmax = n < CL_EFFECTIVE_SPACE_MAX_R ? n : CL_EFFECTIVE_SPACE_MAX_R;
	j = 0;
	for (u32 r = 2; r <= rmax; r++) {
		u64 x = (p[n] - p[j]) / (r - j);
		while (p[j + 1] - p[j] > x) {
			const u32 nj = count_greater(&root, offset, x);
			RUK_BUG_ON(nj <= j);
			RUK_BUG_ON(nj >= r);
			j = nj;
			x = (p[n] - p[j]) / (r - j);
		}
		out[r - 1] = x;
	}
	ruk_free(p);
}
