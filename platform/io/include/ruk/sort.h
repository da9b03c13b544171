/* Selection and sorting through callbacks, without allocation.
 *
 * quick_partition: selection of the k-th smallest of n elements that the
 * caller reaches only by index. Afterwards position k holds the element a
 * full sort would put there, nothing before k compares greater and nothing
 * after k compares smaller. cmp returns <0, 0 or >0. Neither callback is ever
 * called with i == j; n of 0 or 1 makes no call. Expected linear time
 * (median-of-three pivots, equal elements gathered three-way, so inputs of
 * few distinct values stay linear); after too many unbalanced rounds the
 * remaining range is finished by heap selection, O(n log n) at worst.
 * k must be below n (when n > 0).
 *
 * cd_list_sort: stable sort of the circular doubly-linked list whose sentinel
 * is `head`, by cmp (<0, 0, >0). Nodes that compare equal keep their order.
 * O(n log n) comparisons, no allocation: a bottom-up merge over the next
 * links, then one pass that rebuilds the prev links.
 */
#ifndef RUK_SORT_H
#define RUK_SORT_H

#include "list.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

void quick_partition(void *ctx, size_t n, size_t k, int (*cmp)(void *ctx, size_t i, size_t j),
		     void (*swap)(void *ctx, size_t i, size_t j));

void cd_list_sort(struct ruk_list_head *head,
		  int (*cmp)(const struct ruk_list_head *, const struct ruk_list_head *));

RUK_EXTERN_C_END

#endif
