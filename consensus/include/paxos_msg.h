/* Paxos messages: wire layout, output messages, builders, validation, print.
 *
 * Every message is little-endian and starts with the 24-byte RPC header
 * {u32 size of the whole message, u32 type, 16 zero bytes}, followed by
 * {u32 sender node id, u32 zero, u64 n, u64 i}; the PAXOS_MSG_OFF_*
 * constants give each field's byte offset. A received message may sit at any
 * alignment, so every field is read and written through msg_get_* and
 * msg_put_*, which copy bytes and compile to plain moves on x86-64.
 *
 * Validation contract. A validator gets only the data pointer and relies on
 * one rule: the buffer holds exactly `size` bytes (the u32 at offset 0). It
 * checks the size against the type's fixed part before it reads any other
 * field and never reads beyond `size`. A message it accepts can be read by
 * the handlers without further checks: for PREPARE_PROMISED, PROPOSE and
 * LEARN, the value is exactly `len` bytes after the fixed part; a LEARN batch
 * is a run of {u32 L, L bytes} with L > 0 ending in a u32 0 that is exactly
 * the last 4 bytes.
 *
 * A protocol plugs into the node set through one msg_ops record, which
 * claims an inclusive range of message types.
 */
#ifndef CONSENSUS_PAXOS_MSG_H
#define CONSENSUS_PAXOS_MSG_H

#include <string.h>

#include "ruk/byteorder.h"
#include "ruk/list.h"
#include "ruk/msg.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

struct paxos_node; /* defined by the node set */

/* A protocol's message handlers. */
struct msg_ops {
	struct ruk_list_head link;	/* in the node set's list */
	int first_type, last_type;	/* inclusive range claimed */
	/* Consumes a message that validate accepted. */
	void (*rcv)(struct paxos_node *node, struct ruk_msg *m);
	/* One line of text for a validated message, bounded like snprintf;
	 * returns the length written. */
	int (*print)(const void *data, char *buf, u32 size);
	/* 0 when the message is well formed, non-zero otherwise. */
	int (*validate)(const void *data);
};

enum paxos_msg_type {
	PAXOS_MSG_PREPARE = 1,
	PAXOS_MSG_PREPARE_REJECTED = 2,
	PAXOS_MSG_PREPARE_PROMISED = 3,
	PAXOS_MSG_PROPOSE = 10,
	PAXOS_MSG_PROPOSE_ACCEPTED = 11,
	PAXOS_MSG_PROPOSE_REJECTED = 12,
	PAXOS_MSG_LEARN = 20,
	PAXOS_MSG_LEARN_NEEDED = 21,
	PAXOS_MSG_LEARN_NOCACHE = 22,
};

enum paxos_msg_off {
	/* Common part (`paxos_msg`). */
	PAXOS_MSG_OFF_SIZE = 0,
	PAXOS_MSG_OFF_TYPE = 4,
	PAXOS_MSG_OFF_RPC_ZERO = 8,	/* 16 zero bytes: the rest of the RPC header */
	PAXOS_MSG_OFF_SENDER = 24,
	PAXOS_MSG_OFF_ZERO = 28,
	PAXOS_MSG_OFF_N = 32,		/* ballot; LEARN_NEEDED, LEARN_NOCACHE: a round */
	PAXOS_MSG_OFF_I = 40,		/* round; LEARN_NOCACHE: the sender's round */
	/* PREPARE_REJECTED and PROPOSE_REJECTED. */
	PAXOS_MSG_OFF_PROMISED_N = 48,
	PAXOS_MSG_OFF_CUR_I = 56,
	/* PREPARE_PROMISED. */
	PAXOS_MSG_OFF_ACC_N = 48,
	PAXOS_MSG_OFF_ACC_I = 56,	/* 0: nothing accepted */
	PAXOS_MSG_OFF_PROMISED_ZERO = 64,
	PAXOS_MSG_OFF_PROMISED_LEN = 68,
	PAXOS_MSG_OFF_PROMISED_VALUE = 72,
	/* PROPOSE (zero at 48) and LEARN (batch flag at 48). */
	PAXOS_MSG_OFF_BATCH = 48,
	PAXOS_MSG_OFF_LEN = 52,
	PAXOS_MSG_OFF_VALUE = 56,
};

/* Sizes, and the fixed parts of the messages that carry a value. */
enum paxos_msg_size {
	PAXOS_RPC_HDR_SIZE = 24,
	PAXOS_MSG_LEARN_NEEDED_SIZE = 40,
	PAXOS_MSG_HDR_SIZE = 48,	/* PREPARE, PROPOSE_ACCEPTED, LEARN_NOCACHE */
	PAXOS_MSG_REJECTED_SIZE = 64,	/* PREPARE_REJECTED, PROPOSE_REJECTED */
	PAXOS_MSG_PROMISED_FIXED = 72,	/* PREPARE_PROMISED: + len */
	PAXOS_MSG_VALUE_FIXED = 56,	/* PROPOSE, LEARN: + len */
};

/* ---- little-endian fields at any alignment ---- */

static inline u32 msg_get_u32(const void *p, u32 off)
{
	return ruk_load_le32((const u8 *)p + off);
}

static inline u64 msg_get_u64(const void *p, u32 off)
{
	return ruk_load_le64((const u8 *)p + off);
}

static inline void msg_put_u32(void *p, u32 off, u32 v)
{
	ruk_store_le32((u8 *)p + off, v);
}

static inline void msg_put_u64(void *p, u32 off, u64 v)
{
	ruk_store_le64((u8 *)p + off, v);
}

/* snprintf that returns the length written: at most size - 1, NUL-terminated
 * whenever size > 0. */
int msg_snprintf(char *buf, u32 size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Writes size, type and the 16 zero bytes of the RPC header, the sender and
 * the zero word after it: offsets 0 to 31 of every message of the stack. */
void msg_put_hdr(void *msg, u32 type, u32 size, u32 sender);

/* ---- output messages ---- */

/* One tracked allocation of the record and `size` data bytes, initialised
 * as below; NULL on failure. */
struct ruk_msg *paxos_alloc_output_msg(u32 size);
/* Resets the runtime fields (flags except bit 31, I/O count 0, completion
 * ruk_free_msg) with the inline accessor and a destructor that frees the
 * allocation. */
void paxos_init_output_msg(struct ruk_msg *m);
/* Pointer to data byte `off` and len = size - off; off >= size is a stop. */
void *paxos_get_chunk_inline(struct ruk_msg *m, u32 off, u32 *len);
/* An output message whose first 24 bytes hold size, type and zeros; a size
 * below 24 is a stop. NULL on failure. */
struct ruk_msg *paxos_alloc_msg_w_hdr(u32 type, u32 size);

/* ---- builders ----
 * Each fills the fixed part of a message in the caller's buffer: size,
 * type, sender (the own node id), the fields given and zeros in the zero
 * fields. The value of a value-carrying message is not copied: it travels
 * as a separate piece after the fixed part. */

void msg_prepare(void *msg, u32 sender, u64 n, u64 i);
void msg_prepare_rejected(void *msg, u32 sender, u64 n, u64 i, u64 promised_n, u64 cur_i);
/* acc_i 0: nothing accepted. Size 72 + len. */
void msg_prepare_promised(void *msg, u32 sender, u64 n, u64 i, u64 acc_n, u64 acc_i, u32 len);
/* Size 56 + len. */
void msg_propose(void *msg, u32 sender, u64 n, u64 i, u32 len);
void msg_propose_rejected(void *msg, u32 sender, u64 n, u64 i, u64 promised_n, u64 cur_i);
void msg_propose_accepted(void *msg, u32 sender, u64 n, u64 i);
/* Batch flag 0; size 56 + len. */
void msg_learn(void *msg, u32 sender, u64 n, u64 i, u32 len);
/* A batch of consecutive rounds from i: batch flag 1, n 0, size 56 + len,
 * where len counts every {u32 L, L bytes} and the closing u32 0. */
void msg_learn_batch(void *msg, u32 sender, u64 i, u32 len);
void msg_learn_needed(void *msg, u32 sender, u64 round);
void msg_learn_nocache(void *msg, u32 sender, u64 asked_i, u64 cur_i);

/* ---- receiving ---- */

/* 0 for a well-formed Paxos message; -RUK_ERR_BADDATA otherwise. */
int paxos_msg_validate(const void *data);
/* One line for a validated message (any other type: "UNKNOWN (type: %d)",
 * reading only the RPC header). */
int paxos_msg_print(const void *data, char *buf, u32 size);
/* Dispatches a validated message to the instance of the node's set; ignored
 * until the set has its own node id and its cluster id. */
void paxos_msg_rcv(struct paxos_node *node, struct ruk_msg *m);

/* Types 1..99: paxos_msg_rcv, paxos_msg_print, paxos_msg_validate. */
extern struct msg_ops paxos_msg_ops;

RUK_EXTERN_C_END

#endif
