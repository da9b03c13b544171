// Lease messages: builders, validation and print.
#include "lease.h"

#include "ruk/errors.h"

// The last field of each fixed part ends at its size.
static_assert(int(LEASE_MSG_OFF_PAXOS_I + 8) == int(LEASE_MSG_PREPARE_SIZE));
static_assert(int(LEASE_MSG_OFF_CUR_I + 8) == int(LEASE_MSG_PREP_REJECTED_SIZE));
// Each owner field is a u32 followed by a u32 zero that put_u32_pair writes, so these fixed parts
// end eight bytes past the owner offset.
static_assert(int(LEASE_MSG_OFF_ACC_OWNER + 8) == int(LEASE_MSG_PREP_PROMISED_SIZE));
static_assert(int(LEASE_MSG_OFF_OWNER + 8) == int(LEASE_MSG_PROPOSE_SIZE));
static_assert(int(LEASE_MSG_OFF_N + 8) == int(LEASE_MSG_PROPOSE_ACCEPTED_SIZE));
static_assert(int(LEASE_MSG_OFF_PROMISED_N + 8) == int(LEASE_MSG_PROPOSE_REJECTED_SIZE));
static_assert(int(LEASE_MSG_OFF_OWNER + 8) == int(LEASE_MSG_LEARN_SIZE));
// A RELEASE carries no n: its fixed part ends where the n field would begin.
static_assert(int(PAXOS_MSG_OFF_N) == int(LEASE_MSG_RELEASE_SIZE));

namespace {

// Size rule of a lease message type.
struct lease_shape {
	u32 size;
	bool padded; // "at least" size: zero padding may follow
};

// Returns false for an unknown type and leaves *s unset. The padded types are the ones the lease
// sends through its padded senders: PREPARE, PREP_PROMISED, PROPOSE and PROPOSE_ACCEPTED.
// Rejections and LEARN go out at their exact size.
bool shape_of(u32 type, lease_shape *s)
{
	switch (type) {
	case LEASE_MSG_PREPARE: *s = {LEASE_MSG_PREPARE_SIZE, true}; return true;
	case LEASE_MSG_PREP_REJECTED: *s = {LEASE_MSG_PREP_REJECTED_SIZE, false}; return true;
	case LEASE_MSG_PREP_PROMISED: *s = {LEASE_MSG_PREP_PROMISED_SIZE, true}; return true;
	case LEASE_MSG_PROPOSE: *s = {LEASE_MSG_PROPOSE_SIZE, true}; return true;
	case LEASE_MSG_PROPOSE_ACCEPTED: *s = {LEASE_MSG_PROPOSE_ACCEPTED_SIZE, true}; return true;
	case LEASE_MSG_PROPOSE_REJECTED: *s = {LEASE_MSG_PROPOSE_REJECTED_SIZE, false}; return true;
	case LEASE_MSG_LEARN: *s = {LEASE_MSG_LEARN_SIZE, false}; return true;
	case LEASE_MSG_RELEASE: *s = {LEASE_MSG_RELEASE_SIZE, false}; return true;
	default: return false;
	}
}

// The common part and n; the fixed size of the type.
void put_n(void *msg, u32 type, u32 sender, u64 n)
{
	lease_shape s;
	// Every builder here passes a type that shape_of knows, so s is always filled. The size
	// written is the fixed part, which padded_pieces may raise later.
	shape_of(type, &s);
	msg_put_hdr(msg, type, s.size, sender);
	msg_put_u64(msg, LEASE_MSG_OFF_N, n);
}

// A u32 field followed by a u32 zero.
void put_u32_pair(void *msg, u32 off, u32 v)
{
	msg_put_u32(msg, off, v);
	// Fills the rest of the eight-byte slot, so the builders' uninitialised stack buffers send no
	// stale bytes there.
	msg_put_u32(msg, off + 4, 0);
}

// Signed, to suit the %lld formats below.
long long ll(const void *data, u32 off)
{
	return (long long)msg_get_u64(data, off);
}

} // namespace

void msg_lease_prepare(void *msg, u32 sender, u64 n, u64 paxos_i)
{
	put_n(msg, LEASE_MSG_PREPARE, sender, n);
	msg_put_u64(msg, LEASE_MSG_OFF_PAXOS_I, paxos_i);
}

void msg_lease_prepare_rejected(void *msg, u32 sender, u64 n, u64 promised_n, u64 cur_i)
{
	put_n(msg, LEASE_MSG_PREP_REJECTED, sender, n);
	msg_put_u64(msg, LEASE_MSG_OFF_PROMISED_N, promised_n);
	msg_put_u64(msg, LEASE_MSG_OFF_CUR_I, cur_i);
}

void msg_lease_prepare_promised(void *msg, u32 sender, u64 n, u64 acc_n, u32 acc_owner)
{
	put_n(msg, LEASE_MSG_PREP_PROMISED, sender, n);
	msg_put_u64(msg, LEASE_MSG_OFF_ACC_N, acc_n);
	put_u32_pair(msg, LEASE_MSG_OFF_ACC_OWNER, acc_owner);
}

void msg_lease_propose(void *msg, u32 sender, u64 n, u32 owner)
{
	put_n(msg, LEASE_MSG_PROPOSE, sender, n);
	put_u32_pair(msg, LEASE_MSG_OFF_OWNER, owner);
}

void msg_lease_propose_rejected(void *msg, u32 sender, u64 n, u64 promised_n)
{
	put_n(msg, LEASE_MSG_PROPOSE_REJECTED, sender, n);
	msg_put_u64(msg, LEASE_MSG_OFF_PROMISED_N, promised_n);
}

void msg_lease_propose_accepted(void *msg, u32 sender, u64 n)
{
	put_n(msg, LEASE_MSG_PROPOSE_ACCEPTED, sender, n);
}

void msg_lease_learn(void *msg, u32 sender, u64 n, u32 owner)
{
	put_n(msg, LEASE_MSG_LEARN, sender, n);
	put_u32_pair(msg, LEASE_MSG_OFF_OWNER, owner);
}

void msg_lease_release(void *msg, u32 sender)
{
	// The header alone, with the fixed RELEASE size and no n.
	msg_put_hdr(msg, LEASE_MSG_RELEASE, LEASE_MSG_RELEASE_SIZE, sender);
}

int lease_msg_validate(const void *data)
{
	const u32 size = msg_get_u32(data, PAXOS_MSG_OFF_SIZE);
	lease_shape s;
	// The size is checked against the header size before the type is trusted. Then an unknown type
	// fails the same way as a short message.
	if (size < PAXOS_RPC_HDR_SIZE || !shape_of(msg_get_u32(data, PAXOS_MSG_OFF_TYPE), &s))
		return -RUK_ERR_BADDATA;
	// A padded type accepts any size from its fixed part up. For example, a PREPARE padded to
	// padding_size passes, while a LEARN even one byte longer than LEARN_SIZE is rejected.
	const bool ok = s.padded ? size >= s.size : size == s.size;
	return ok ? 0 : -RUK_ERR_BADDATA;
}

int lease_msg_print(const void *data, char *buf, u32 size)
{
	const u32 type = msg_get_u32(data, PAXOS_MSG_OFF_TYPE);
	const u32 msg_size = msg_get_u32(data, PAXOS_MSG_OFF_SIZE);
	lease_shape s;
	// Unknown types are printed before any field past the header is read, since no size rule has
	// vouched for them.
	if (!shape_of(type, &s))
		return msg_snprintf(buf, size, "UNKNOWN (type: %d)", int(type));
	const int node = int(msg_get_u32(data, PAXOS_MSG_OFF_SENDER));
	// RELEASE is handled before n is read, because its message ends where n would start.
	if (type == LEASE_MSG_RELEASE)
		return msg_snprintf(buf, size, "LEASE RELEASE (node %d)", node);
	const long long n = ll(data, LEASE_MSG_OFF_N);
	switch (type) {
	case LEASE_MSG_PREPARE:
		return msg_snprintf(buf, size, "LEASE PREPARE [%u] (node %d, n %lld, i %lld)", msg_size,
				    node, n, ll(data, LEASE_MSG_OFF_PAXOS_I));
	case LEASE_MSG_PREP_REJECTED:
		return msg_snprintf(buf, size,
				    "LEASE PREP_REJECTED (node %d, n %lld, promised n %lld, cur_i %lld)",
				    node, n, ll(data, LEASE_MSG_OFF_PROMISED_N), ll(data, LEASE_MSG_OFF_CUR_I));
	case LEASE_MSG_PREP_PROMISED: {
		char tail[64] = "";
		// An acc_n of 0 means the acceptor has accepted nothing since its last reset, so the
		// accepted owner is only shown when there is one.
		if (msg_get_u64(data, LEASE_MSG_OFF_ACC_N))
			msg_snprintf(tail, sizeof(tail), ", accepted %lld with owner %u",
				     ll(data, LEASE_MSG_OFF_ACC_N), msg_get_u32(data, LEASE_MSG_OFF_ACC_OWNER));
		return msg_snprintf(buf, size, "LEASE PREP_PROMISED [%u] (node %d, n %lld%s)", msg_size,
				    node, n, tail);
	}
	case LEASE_MSG_PROPOSE:
		return msg_snprintf(buf, size, "LEASE PROPOSE [%u] (node %d, n %lld, owner %u)", msg_size,
				    node, n, msg_get_u32(data, LEASE_MSG_OFF_OWNER));
	case LEASE_MSG_PROPOSE_ACCEPTED:
		return msg_snprintf(buf, size, "LEASE PROPOSE_ACCEPTED [%u] (node %d, n %lld)", msg_size,
				    node, n);
	case LEASE_MSG_PROPOSE_REJECTED:
		return msg_snprintf(buf, size, "LEASE PROPOSE_REJECTED (node %d, n %lld, promised %lld)",
				    node, n, ll(data, LEASE_MSG_OFF_PROMISED_N));
	// Only LEARN is left here: shape_of has rejected unknown types above, and RELEASE has already
	// returned.
	default: // LEASE_MSG_LEARN
		return msg_snprintf(buf, size, "LEASE LEARN (node %d, n %lld, owner %u)", node, n,
				    msg_get_u32(data, LEASE_MSG_OFF_OWNER));
	}
}
