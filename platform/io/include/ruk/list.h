/* Intrusive circular doubly-linked list. An empty list is a head that points
 * at itself; a wait queue is such a head. */
#ifndef RUK_LIST_H
#define RUK_LIST_H

#include "types.h"

struct ruk_list_head {
	struct ruk_list_head *next, *prev;
};

#define RUK_LIST_HEAD_INIT(name) { &(name), &(name) }

static inline void ruk_list_init(struct ruk_list_head *h)
{
	h->next = h;
	h->prev = h;
}

static inline void __ruk_list_insert(struct ruk_list_head *n, struct ruk_list_head *prev,
				     struct ruk_list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}

/* Insert `n` right after `h` (at the front of the list `h`). */
static inline void ruk_list_add(struct ruk_list_head *n, struct ruk_list_head *h)
{
	__ruk_list_insert(n, h, h->next);
}

/* Insert `n` right before `h` (at the back of the list `h`). */
static inline void ruk_list_add_tail(struct ruk_list_head *n, struct ruk_list_head *h)
{
	__ruk_list_insert(n, h->prev, h);
}

/* Unlink `n`; it is left pointing at itself, so a second del is harmless. */
static inline void ruk_list_del(struct ruk_list_head *n)
{
	n->next->prev = n->prev;
	n->prev->next = n->next;
	n->next = n;
	n->prev = n;
}

static inline bool ruk_list_empty(const struct ruk_list_head *h)
{
	return h->next == h;
}

/* First element, or NULL for an empty list. */
static inline struct ruk_list_head *ruk_list_first(const struct ruk_list_head *h)
{
	return h->next == h ? NULL : h->next;
}

#define ruk_list_entry(ptr, type, member) ruk_container_of(ptr, type, member)

#define ruk_list_first_entry(h, type, member) \
	(ruk_list_empty(h) ? (type *)NULL : ruk_list_entry((h)->next, type, member))

#define ruk_list_for_each(pos, h) \
	for ((pos) = (h)->next; (pos) != (h); (pos) = (pos)->next)

/* Iteration that tolerates deletion of `pos`. */
#define ruk_list_for_each_safe(pos, tmp, h) \
	for ((pos) = (h)->next, (tmp) = (pos)->next; (pos) != (h); \
	     (pos) = (tmp), (tmp) = (pos)->next)

#endif
