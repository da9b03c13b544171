#include "ruk_async.h"

#include "extmap_check.h"

#define ASYNC_CHECK(cond) EXTMAP_CHECK("ruk_async", cond)

void ruk_async_enqueue(ruk_async *rec, struct ruk_list_head *list)
{
	ASYNC_CHECK(rec->state == RUK_ASYNC_IDLE);
	ASYNC_CHECK(rec->callback != nullptr);
	rec->state = RUK_ASYNC_PENDING;
	ruk_list_add_tail(&rec->link, list);
}

void ruk_async_complete(ruk_async *rec, u32 error)
{
	ASYNC_CHECK(rec->state == RUK_ASYNC_PENDING);
	if (error) {
		rec->state = RUK_ASYNC_FAILED;
		rec->error = (s32)error;
	} else {
		rec->state = RUK_ASYNC_IDLE;
	}
	rec->callback(rec, error);
}

void ruk_async_wake_up(struct ruk_list_head *list, u32 error)
{
	if (ruk_list_empty(list))
		return;
	// Take the whole chain onto a private head and leave `list` empty.
	struct ruk_list_head batch;
	batch.next = list->next;
	batch.prev = list->prev;
	batch.next->prev = &batch;
	batch.prev->next = &batch;
	ruk_list_init(list);

	// Each record leaves the batch before its callback, which may free it,
	// queue it again, or take a later record off the batch.
	while (!ruk_list_empty(&batch)) {
		struct ruk_list_head *pos = batch.next;
		ruk_list_del(pos);
		ruk_async_complete(ruk_list_entry(pos, ruk_async, link), error);
	}
}
