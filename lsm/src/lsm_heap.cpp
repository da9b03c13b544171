// Binary heap over pointers to objects that begin with a 16-byte key.
#include "lsm/lsm_db.h"

namespace {

inline const lsm_key &key_of(void *p) { return *static_cast<const lsm_key *>(p); }

// True when a must sit above b.
inline bool before(void *a, void *b, int order)
{
	int c = lsm_key_cmp(key_of(a), key_of(b));
	if (order < 0)
		c = -c;
	return c < 0 || (c == 0 && a < b);
}

void heapify(void **h, u32 n, u32 i, int order)
{
	for (;;) {
		u32 best = i, l = 2 * i + 1, r = l + 1;
		if (l < n && before(h[l], h[best], order))
			best = l;
		if (r < n && before(h[r], h[best], order))
			best = r;
		if (best == i)
			return;
		void *t = h[i];
		h[i] = h[best];
		h[best] = t;
		i = best;
	}
}

} // namespace

void lsm_bin_heap_init(void **heap, u32 n, int order)
{
	for (u32 i = n / 2; i-- > 0;)
		heapify(heap, n, i, order);
}

void lsm_bin_heap_update(void **heap, u32 n, int order)
{
	if (n > 1)
		heapify(heap, n, 0, order);
}
