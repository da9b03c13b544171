/* Runtime messages: the record that framed sockets send and receive.
 *
 * Components lay the record out directly in front of their own data (one
 * allocation: record, then bytes); the size is a multiple of 16, so the data
 * after it stays 16-byte aligned. The runtime reaches the bytes only through
 * get_chunk, so the data may also live elsewhere, in pieces.
 *
 * Completion. A message handed to a socket is completed exactly once through
 * its `complete` callback, with `err` set (0, or a negative runtime code).
 * The default completion is ruk_free_msg.
 *
 * I/O count. To send one message to many sockets, the builder starts the
 * count (its own hold), sends a clone to each socket, counting each clone with
 * ruk_msg_io_sched, and ends its hold with ruk_msg_io_end. A clone releases
 * its hold when it is freed; the count reaching 0 calls the original's
 * `complete`. The count is atomic, so clones may sit on sockets of several
 * loops. A message whose count was started is never sent itself (bug stop).
 *
 * Thread rules: a message belongs to one owner at a time; only the I/O count
 * and the clone free list are shared between threads.
 */
#ifndef RUK_MSG_H
#define RUK_MSG_H

#include "list.h"
#include "types.h"

RUK_EXTERN_C_BEGIN

struct ruk_sockio;
struct iovec;
typedef struct ruk_msg ruk_msg;

/* Pointer to data byte `off` of m, and in *len the contiguous length from
 * there (at least 1). Called only with off < size. */
typedef void *(*ruk_msg_chunk_fn)(ruk_msg *m, u32 off, u32 *len);

/* Flags. Bit 31 belongs to the owner and survives ruk_msg_init; the low bits
 * belong to the runtime. */
#define RUK_MSG_F_CLONE 0x1u	   /* a clone: data read through orig */
#define RUK_MSG_F_INLINE 0x2u	   /* data directly after the record */
#define RUK_MSG_F_OWNER 0x80000000u

struct ruk_msg {
	u32 flags;
	s32 io_count; /* atomic; see above */
	u32 size;     /* data bytes the runtime reads or writes through get_chunk */
	u32 rx_off;   /* a receive fills [rx_off, size); the owner filled the rest */
	int err;      /* the result handed to complete */
	void (*complete)(ruk_msg *m);
	void (*destructor)(ruk_msg *m); /* frees the storage; may be NULL */
	ruk_msg_chunk_fn get_chunk;
	struct ruk_sockio *sock; /* the socket a received message arrived on */
	ruk_msg *orig;		 /* clones: the original */
	struct ruk_list_head link; /* internal: socket output queues */
	void *user[2];		   /* the owner's words */
};

/* Resets the runtime's fields: flags except bit 31, I/O count 0, complete
 * ruk_free_msg, rx_off, err, sock and orig 0. `user` is left alone. */
void ruk_msg_init(ruk_msg *m, u32 size, ruk_msg_chunk_fn get_chunk,
		  void (*destructor)(ruk_msg *m));
/* Accessor of data laid out directly after the record: len = size - off.
 * off >= size is a bug stop. */
void *ruk_msg_chunk_inline(ruk_msg *m, u32 off, u32 *len);

/* One tracked allocation of the record and `len` data bytes, with the inline
 * accessor and a destructor that frees it; user words zero. NULL on failure. */
ruk_msg *ruk_alloc_input_msg(u32 len);
/* The data of a message, or NULL when its size is 0. */
void *ruk_msg_data(ruk_msg *m);

/* A clone drops its hold on the original (ruk_msg_io_end) and frees itself;
 * any other message calls its destructor, if it has one. */
void ruk_free_msg(ruk_msg *m);
/* A record that reads the original's data, no copy; a clone of a clone points
 * at the first original. It does not count itself: pair it with
 * ruk_msg_io_sched on the original. NULL on failure. */
ruk_msg *ruk_clone_msg(ruk_msg *m);

/* Output queues of messages linked by `link`: fills iov (at most max_iov
 * entries) with the data from byte `head_off` of the first message on,
 * through get_chunk, without copying; *total is the byte count. Returns the
 * entries filled. */
int ruk_msg_gather(const struct ruk_list_head *q, u32 head_off, struct iovec *iov, int max_iov,
		   u64 *total);

/* Requires a count of 0 and sets 1 (the builder's hold). */
void ruk_msg_io_start(ruk_msg *m);
/* Adds 1. */
void ruk_msg_io_sched(ruk_msg *m);
/* Subtracts 1; at 0 calls complete. Going below 0 is a bug stop. */
void ruk_msg_io_end(ruk_msg *m);

RUK_EXTERN_C_END

#endif
