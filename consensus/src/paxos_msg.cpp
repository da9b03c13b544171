// Paxos messages: output messages, builders, validation and print.
#include "paxos_msg.h"

#include <cstdarg>
#include <cstdio>

#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "paxos.h"

// The last field of each fixed part ends at its size.
static_assert(int(PAXOS_MSG_OFF_I + 8) == int(PAXOS_MSG_HDR_SIZE));
// The header part ends with round i, so the common ballot-and-round part fills it exactly; the
// other asserts pin each message's fixed part to its last field the same way.
static_assert(int(PAXOS_MSG_OFF_N + 8) == int(PAXOS_MSG_LEARN_NEEDED_SIZE));
static_assert(int(PAXOS_MSG_OFF_CUR_I + 8) == int(PAXOS_MSG_REJECTED_SIZE));
static_assert(int(PAXOS_MSG_OFF_PROMISED_LEN + 4) == int(PAXOS_MSG_PROMISED_FIXED));
// The promise's value begins right where its fixed part ends, so a value of len bytes makes the
// message PAXOS_MSG_PROMISED_FIXED + len long.
static_assert(int(PAXOS_MSG_OFF_PROMISED_VALUE) == int(PAXOS_MSG_PROMISED_FIXED));
static_assert(int(PAXOS_MSG_OFF_LEN + 4) == int(PAXOS_MSG_VALUE_FIXED));
static_assert(int(PAXOS_MSG_OFF_VALUE) == int(PAXOS_MSG_VALUE_FIXED));
// The sender field begins right after the RPC header, which is the smallest size
// paxos_msg_validate accepts.
static_assert(int(PAXOS_MSG_OFF_SENDER) == int(PAXOS_RPC_HDR_SIZE));

namespace {

// The free callback paxos_init_output_msg installs: the message and its inline data are one block
// from ruk_malloc, so one ruk_free releases both.
void free_output_msg(ruk_msg *m)
{
	ruk_free(m);
}

// The common part with ballot n and round i.
void put_ni(void *msg, u32 type, u32 size, u32 sender, u64 n, u64 i)
{
	msg_put_hdr(msg, type, size, sender);
	msg_put_u64(msg, PAXOS_MSG_OFF_N, n);
	msg_put_u64(msg, PAXOS_MSG_OFF_I, i);
}

// PREPARE_REJECTED and PROPOSE_REJECTED share this layout: the common part, then the promised
// ballot and the rejecting side's current round.
void put_rejected(void *msg, u32 type, u32 sender, u64 n, u64 i, u64 promised_n, u64 cur_i)
{
	put_ni(msg, type, PAXOS_MSG_REJECTED_SIZE, sender, n, i);
	msg_put_u64(msg, PAXOS_MSG_OFF_PROMISED_N, promised_n);
	msg_put_u64(msg, PAXOS_MSG_OFF_CUR_I, cur_i);
}

// PROPOSE and LEARN: {u32 zero or batch flag, u32 len} after the common part.
void put_value_hdr(void *msg, u32 type, u32 sender, u64 n, u64 i, u32 flag, u32 len)
{
	// The size counts the value, which the caller writes after the fixed part; the builder writes
	// only the header fields.
	put_ni(msg, type, PAXOS_MSG_VALUE_FIXED + len, sender, n, i);
	msg_put_u32(msg, PAXOS_MSG_OFF_BATCH, flag);
	msg_put_u32(msg, PAXOS_MSG_OFF_LEN, len);
}

constexpr int kInvalid = -RUK_ERR_BADDATA;

// Fixed-size messages must match their size exactly: a longer frame is rejected, not truncated.
int exact(u32 size, u32 want)
{
	return size == want ? 0 : kInvalid;
}

// The value is exactly the bytes after the fixed part. Compared without an
// addition, so that no len can wrap the sum.
int value_fits(const void *data, u32 size, u32 fixed, u32 len_off)
{
	if (size < fixed)
		return kInvalid;
	// Example: size = fixed + 10 passes only with len 10. Had the test been fixed + len == size, a
	// len near 2^32 could wrap the sum to equal size.
	return size - fixed == msg_get_u32(data, len_off) ? 0 : kInvalid;
}

// A batch: {u32 L, L bytes} with L > 0, repeated, then a u32 0 that is
// exactly the last 4 bytes. 64-bit offsets: no L can wrap them.
int batch_fits(const void *data, u32 size)
{
	// Example: the value {u32 3, 3 bytes, u32 0} moves off to OFF_VALUE + 7, reads 0 there, and
	// passes because off + 4 is the end. A batch of only the closing 0 passes; a batch with an
	// empty value fails at the first read.
	const u64 end = size;
	u64 off = PAXOS_MSG_OFF_VALUE;
	for (;;) {
		if (off + 4 > end)
			return kInvalid;
		const u32 len = msg_get_u32(data, u32(off));
		if (!len)
			return off + 4 == end ? 0 : kInvalid;
		off += 4 + u64(len);
	}
}

int learn_fits(const void *data, u32 size)
{
	// learn_fits checks the value length first, so batch_fits can rely on the frame ending exactly
	// where the value does.
	if (value_fits(data, size, PAXOS_MSG_VALUE_FIXED, PAXOS_MSG_OFF_LEN))
		return kInvalid;
	// Only 0 (plain value) and 1 (batch, from msg_learn_batch) are valid flag values.
	switch (msg_get_u32(data, PAXOS_MSG_OFF_BATCH)) {
	case 0:
		return 0;
	case 1:
		return batch_fits(data, size);
	default:
		return kInvalid;
	}
}

// Name of a Paxos message type; NULL where no message exists.
const char *type_name(u32 type)
{
	switch (type) {
	case PAXOS_MSG_PREPARE: return "PREPARE";
	case PAXOS_MSG_PREPARE_REJECTED: return "PREPARE_REJECTED";
	case PAXOS_MSG_PREPARE_PROMISED: return "PREPARE_PROMISED";
	case PAXOS_MSG_PROPOSE: return "PROPOSE";
	case PAXOS_MSG_PROPOSE_ACCEPTED: return "PROPOSE_ACCEPTED";
	case PAXOS_MSG_PROPOSE_REJECTED: return "PROPOSE_REJECTED";
	case PAXOS_MSG_LEARN: return "LEARN";
	case PAXOS_MSG_LEARN_NEEDED: return "LEARN_NEEDED";
	case PAXOS_MSG_LEARN_NOCACHE: return "LEARN_NOCACHE";
	default: return nullptr;
	}
}

long long ll(const void *data, u32 off)
{
	return (long long)msg_get_u64(data, off);
}

// The tail of a promise line: empty when nothing was accepted.
void promised_tail(const void *data, char (&tail)[256])
{
	// Empty tail by default, so a promise with accepted round 0 prints with no accepted part.
	tail[0] = 0;
	if (msg_get_u64(data, PAXOS_MSG_OFF_ACC_I))
		msg_snprintf(tail, sizeof(tail), ", accepted %lld.%lld with len %d",
			     ll(data, PAXOS_MSG_OFF_ACC_I), ll(data, PAXOS_MSG_OFF_ACC_N),
			     int(msg_get_u32(data, PAXOS_MSG_OFF_PROMISED_LEN)));
}

} // namespace

int msg_snprintf(char *buf, u32 size, const char *fmt, ...)
{
	// With size 0 not even the terminator fits, so buf is left untouched.
	if (!size)
		return 0;
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	// On an encoding error the buffer is left as an empty string.
	if (n < 0) {
		buf[0] = 0;
		return 0;
	}
	// Returns the characters actually kept, not the would-be length: with size 8 and a
	// 20-character result it returns 7.
	return u32(n) < size ? n : int(size - 1);
}

void msg_put_hdr(void *msg, u32 type, u32 size, u32 sender)
{
	msg_put_u32(msg, PAXOS_MSG_OFF_SIZE, size);
	msg_put_u32(msg, PAXOS_MSG_OFF_TYPE, type);
	// The 16 bytes after the type are always zero in these messages.
	memset(static_cast<u8 *>(msg) + PAXOS_MSG_OFF_RPC_ZERO, 0, 16);
	msg_put_u32(msg, PAXOS_MSG_OFF_SENDER, sender);
	msg_put_u32(msg, PAXOS_MSG_OFF_ZERO, 0);
}

// ---- output messages ----

ruk_msg *paxos_alloc_output_msg(u32 size)
{
	// The message data lives inline right after the ruk_msg struct, which is why
	// paxos_alloc_msg_w_hdr writes to m + 1.
	auto *m = static_cast<ruk_msg *>(ruk_malloc(sizeof(ruk_msg) + size));
	if (!m)
		return nullptr;
	m->flags = 0;
	m->size = size;
	// user[0] is where the receive path records the sending node, so a new message starts with
	// none.
	m->user[0] = m->user[1] = nullptr;
	paxos_init_output_msg(m);
	return m;
}

void paxos_init_output_msg(ruk_msg *m)
{
	ruk_msg_init(m, m->size, paxos_get_chunk_inline, free_output_msg);
}

void *paxos_get_chunk_inline(ruk_msg *m, u32 off, u32 *len)
{
	return ruk_msg_chunk_inline(m, off, len);
}

// Writes only size, type and the zeroed RPC bytes; the caller fills the sender and everything
// after.
ruk_msg *paxos_alloc_msg_w_hdr(u32 type, u32 size)
{
	RUK_ASSERT(size >= PAXOS_RPC_HDR_SIZE);
	ruk_msg *m = paxos_alloc_output_msg(size);
	if (!m)
		return nullptr;
	void *data = m + 1;
	msg_put_u32(data, PAXOS_MSG_OFF_SIZE, size);
	msg_put_u32(data, PAXOS_MSG_OFF_TYPE, type);
	memset(static_cast<u8 *>(data) + PAXOS_MSG_OFF_RPC_ZERO, 0, 16);
	return m;
}

// ---- builders ----

void msg_prepare(void *msg, u32 sender, u64 n, u64 i)
{
	put_ni(msg, PAXOS_MSG_PREPARE, PAXOS_MSG_HDR_SIZE, sender, n, i);
}

void msg_prepare_rejected(void *msg, u32 sender, u64 n, u64 i, u64 promised_n, u64 cur_i)
{
	put_rejected(msg, PAXOS_MSG_PREPARE_REJECTED, sender, n, i, promised_n, cur_i);
}

void msg_prepare_promised(void *msg, u32 sender, u64 n, u64 i, u64 acc_n, u64 acc_i, u32 len)
{
	put_ni(msg, PAXOS_MSG_PREPARE_PROMISED, PAXOS_MSG_PROMISED_FIXED + len, sender, n, i);
	msg_put_u64(msg, PAXOS_MSG_OFF_ACC_N, acc_n);
	msg_put_u64(msg, PAXOS_MSG_OFF_ACC_I, acc_i);
	msg_put_u32(msg, PAXOS_MSG_OFF_PROMISED_ZERO, 0);
	msg_put_u32(msg, PAXOS_MSG_OFF_PROMISED_LEN, len);
}

void msg_propose(void *msg, u32 sender, u64 n, u64 i, u32 len)
{
	put_value_hdr(msg, PAXOS_MSG_PROPOSE, sender, n, i, 0, len);
}

void msg_propose_rejected(void *msg, u32 sender, u64 n, u64 i, u64 promised_n, u64 cur_i)
{
	put_rejected(msg, PAXOS_MSG_PROPOSE_REJECTED, sender, n, i, promised_n, cur_i);
}

void msg_propose_accepted(void *msg, u32 sender, u64 n, u64 i)
{
	put_ni(msg, PAXOS_MSG_PROPOSE_ACCEPTED, PAXOS_MSG_HDR_SIZE, sender, n, i);
}

void msg_learn(void *msg, u32 sender, u64 n, u64 i, u32 len)
{
	put_value_hdr(msg, PAXOS_MSG_LEARN, sender, n, i, 0, len);
}

void msg_learn_batch(void *msg, u32 sender, u64 i, u32 len)
{
	// A batch has no single ballot, so n is 0 and the batch flag is 1; len covers all entries and
	// the closing u32 0.
	put_value_hdr(msg, PAXOS_MSG_LEARN, sender, 0, i, 1, len);
}

void msg_learn_needed(void *msg, u32 sender, u64 round)
{
	// Only the round goes out, in the ballot slot; the message ends there, so OFF_I is never
	// written.
	msg_put_hdr(msg, PAXOS_MSG_LEARN_NEEDED, PAXOS_MSG_LEARN_NEEDED_SIZE, sender);
	msg_put_u64(msg, PAXOS_MSG_OFF_N, round);
}

void msg_learn_nocache(void *msg, u32 sender, u64 asked_i, u64 cur_i)
{
	// The asked round goes in the ballot slot and the current round in the round slot;
	// paxos_msg_print reads them back as req_i and cur_i.
	put_ni(msg, PAXOS_MSG_LEARN_NOCACHE, PAXOS_MSG_HDR_SIZE, sender, asked_i, cur_i);
}

// ---- receiving ----

int paxos_msg_validate(const void *data)
{
	// Reads up to the size claimed in the header; paxos_nodes_link_rcv has already checked that
	// the frame holds exactly that many bytes.
	const u32 size = msg_get_u32(data, PAXOS_MSG_OFF_SIZE);
	if (size < PAXOS_RPC_HDR_SIZE)
		return kInvalid;
	switch (msg_get_u32(data, PAXOS_MSG_OFF_TYPE)) {
	case PAXOS_MSG_PREPARE:
	case PAXOS_MSG_PROPOSE_ACCEPTED:
	case PAXOS_MSG_LEARN_NOCACHE:
		return exact(size, PAXOS_MSG_HDR_SIZE);
	case PAXOS_MSG_PREPARE_REJECTED:
	case PAXOS_MSG_PROPOSE_REJECTED:
		return exact(size, PAXOS_MSG_REJECTED_SIZE);
	case PAXOS_MSG_LEARN_NEEDED:
		return exact(size, PAXOS_MSG_LEARN_NEEDED_SIZE);
	case PAXOS_MSG_PREPARE_PROMISED:
		return value_fits(data, size, PAXOS_MSG_PROMISED_FIXED, PAXOS_MSG_OFF_PROMISED_LEN);
	case PAXOS_MSG_PROPOSE:
		return value_fits(data, size, PAXOS_MSG_VALUE_FIXED, PAXOS_MSG_OFF_LEN);
	case PAXOS_MSG_LEARN:
		return learn_fits(data, size);
	default:
		return kInvalid;
	}
}

int paxos_msg_print(const void *data, char *buf, u32 size)
{
	const u32 type = msg_get_u32(data, PAXOS_MSG_OFF_TYPE);
	const char *name = type_name(type);
	if (!name)
		return msg_snprintf(buf, size, "UNKNOWN (type: %d)", int(type));
	const int node = int(msg_get_u32(data, PAXOS_MSG_OFF_SENDER));
	const long long n = ll(data, PAXOS_MSG_OFF_N);
	switch (type) {
	case PAXOS_MSG_PREPARE_REJECTED:
		// The rejected messages print as i.n pairs: the message's own round and ballot, then the
		// rejecting side's current round and promised ballot.
		return msg_snprintf(buf, size, "%s (node %d, i.n %lld.%lld, promised i.n %lld.%lld)", name,
				    node, ll(data, PAXOS_MSG_OFF_I), n, ll(data, PAXOS_MSG_OFF_CUR_I),
				    ll(data, PAXOS_MSG_OFF_PROMISED_N));
	case PAXOS_MSG_PROPOSE_REJECTED:
		return msg_snprintf(buf, size, "%s (node %d, i.n %lld.%lld, promised %lld.%lld)", name,
				    node, ll(data, PAXOS_MSG_OFF_I), n, ll(data, PAXOS_MSG_OFF_CUR_I),
				    ll(data, PAXOS_MSG_OFF_PROMISED_N));
	case PAXOS_MSG_PREPARE_PROMISED: {
		char tail[256];
		promised_tail(data, tail);
		return msg_snprintf(buf, size, "%s (node %d, i.n %lld.%lld%s)", name, node,
				    ll(data, PAXOS_MSG_OFF_I), n, tail);
	}
	case PAXOS_MSG_LEARN:
		// A batch shows as "-..." after the round, since it covers rounds from i on.
		return msg_snprintf(buf, size, "%s (node %d, i.n %lld.%lld%s)", name, node,
				    ll(data, PAXOS_MSG_OFF_I), n,
				    msg_get_u32(data, PAXOS_MSG_OFF_BATCH) ? "-..." : "");
	case PAXOS_MSG_LEARN_NEEDED:
		return msg_snprintf(buf, size, "%s (node %d, i %lld)", name, node, n);
	case PAXOS_MSG_LEARN_NOCACHE:
		return msg_snprintf(buf, size, "%s (node %d, req_i %lld, cur_i %lld)", name, node, n,
				    ll(data, PAXOS_MSG_OFF_I));
	default: // PREPARE, PROPOSE, PROPOSE_ACCEPTED
		return msg_snprintf(buf, size, "%s (node %d, i.n %lld.%lld)", name, node,
				    ll(data, PAXOS_MSG_OFF_I), n);
	}
}

// The instance of the node's set takes the message; the sending node is the
// connection's (m->user[0]).
void paxos_msg_rcv(paxos_node *node, ruk_msg *m)
{
	paxos_nodes *nodes = node->nodes;
	constexpr u32 ready = PAXOS_NODES_F_NODEID | PAXOS_NODES_F_CLUSTER_ID;
	paxos *p = nodes->paxos;
	// Messages that arrive before the node id and cluster id are both set, or before a Paxos
	// instance is attached, are dropped without a reply.
	if ((nodes->flags & ready) != ready || !p)
		return;
	u32 len = 0;
	// Only the first chunk is read, and only for the type; each role handler gets the whole
	// message.
	const void *d = m->get_chunk(m, 0, &len);
	switch (msg_get_u32(d, PAXOS_MSG_OFF_TYPE)) {
	case PAXOS_MSG_PREPARE:
		acceptor_rcv_prepare(&p->acceptor, m);
		break;
	case PAXOS_MSG_PROPOSE:
		acceptor_rcv_propose(&p->acceptor, m);
		break;
	case PAXOS_MSG_PREPARE_REJECTED:
		proposer_rcv_prepare_rejected(&p->proposer, m);
		break;
	case PAXOS_MSG_PREPARE_PROMISED:
		proposer_rcv_prepare_promised(&p->proposer, m);
		break;
	case PAXOS_MSG_PROPOSE_ACCEPTED:
		proposer_rcv_propose_accepted(&p->proposer, m);
		break;
	case PAXOS_MSG_PROPOSE_REJECTED:
		proposer_rcv_propose_rejected(&p->proposer, m);
		break;
	case PAXOS_MSG_LEARN:
		learner_rcv_learn(&p->learner, m);
		break;
	case PAXOS_MSG_LEARN_NEEDED:
		learner_rcv_learn_needed(&p->learner, m);
		break;
	case PAXOS_MSG_LEARN_NOCACHE:
		learner_rcv_learn_nocache(&p->learner, m);
		break;
	default:
		break;
	}
}

// find_ops picks the first registered ops whose range covers a type, so types 1 to 99 arrive here
// through rcv, print and validate.
struct msg_ops paxos_msg_ops = {
	.link = {},
	.first_type = 1,
	.last_type = 99,
	.rcv = paxos_msg_rcv,
	.print = paxos_msg_print,
	.validate = paxos_msg_validate,
};
