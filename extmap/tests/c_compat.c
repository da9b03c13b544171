/* The extent-map headers compiled as C11. */
#include "ext_btree.h"
#include "ext_mtree.h"
#include "ext_tree.h"
#include "ruk_async.h"

#include <stddef.h>

_Static_assert(offsetof(ext_node, ext) + offsetof(ext_extent, xdata) == 40,
	       "xdata starts 40 bytes into a node");
_Static_assert(offsetof(ext_btree_cursor, levels) + 8 * sizeof(ext_btree_level) == sizeof(ext_btree_cursor),
	       "eight level entries end the cursor");

size_t extmap_c_sizeof_cursor(void);
size_t extmap_c_fail_now(void);

size_t extmap_c_sizeof_cursor(void)
{
	return sizeof(ext_btree_cursor);
}

/* The inline synchronous failure, as C code calls it. */
size_t extmap_c_fail_now(void)
{
	ruk_async w = {0};
	ruk_async_fail_now(&w, 29);
	return w.state == RUK_ASYNC_FAILED && w.error == 29 ? sizeof(ruk_async) : 0;
}
