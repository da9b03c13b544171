// Lease message codec: built messages validate at their exact or padded
// sizes and print their lines; other sizes and types are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lease.h"

namespace {

// `size` is the message's fixed size; `padded` says whether larger sizes must also validate, and
// only those lines show the size in brackets.
struct LeaseRow {
	const char *name;
	u32 type, size;
	bool padded;
	void (*build)(void *m);
	const char *line; // with the fixed size as [%u]
};

const LeaseRow rows[] = {
	{"PREPARE", LEASE_MSG_PREPARE, 48, true, [](void *m) { msg_lease_prepare(m, 2, 65538, 77); },
	 "LEASE PREPARE [48] (node 2, n 65538, i 77)"},
	{"PREP_REJECTED", LEASE_MSG_PREP_REJECTED, 56, false,
	 [](void *m) { msg_lease_prepare_rejected(m, 3, 65538, 131073, 80); },
	 "LEASE PREP_REJECTED (node 3, n 65538, promised n 131073, cur_i 80)"},
	{"PREP_PROMISED none", LEASE_MSG_PREP_PROMISED, 56, true,
	 [](void *m) { msg_lease_prepare_promised(m, 3, 65538, 0, 0); },
	 "LEASE PREP_PROMISED [56] (node 3, n 65538)"},
	{"PREP_PROMISED", LEASE_MSG_PREP_PROMISED, 56, true,
	 [](void *m) { msg_lease_prepare_promised(m, 3, 65538, 65537, 1); },
	 "LEASE PREP_PROMISED [56] (node 3, n 65538, accepted 65537 with owner 1)"},
	{"PROPOSE", LEASE_MSG_PROPOSE, 48, true, [](void *m) { msg_lease_propose(m, 2, 65538, 4000000000u); },
	 "LEASE PROPOSE [48] (node 2, n 65538, owner 4000000000)"},
	{"PROPOSE_ACCEPTED", LEASE_MSG_PROPOSE_ACCEPTED, 40, true,
	 [](void *m) { msg_lease_propose_accepted(m, 3, ~u64(0)); },
	 "LEASE PROPOSE_ACCEPTED [40] (node 3, n -1)"},
	{"PROPOSE_REJECTED", LEASE_MSG_PROPOSE_REJECTED, 48, false,
	 [](void *m) { msg_lease_propose_rejected(m, 3, 65538, 131074); },
	 "LEASE PROPOSE_REJECTED (node 3, n 65538, promised 131074)"},
	{"LEARN", LEASE_MSG_LEARN, 48, false, [](void *m) { msg_lease_learn(m, 2, 65538, 2); },
	 "LEASE LEARN (node 2, n 65538, owner 2)"},
	{"RELEASE", LEASE_MSG_RELEASE, 32, false, [](void *m) { msg_lease_release(m, 2); },
	 "LEASE RELEASE (node 2)"},
};

// The row's message in a buffer of exactly `size` bytes: cut short, or
// followed by zeros (as the padding senders write them). The builder writes
// over garbage.
std::unique_ptr<u8[]> make(const LeaseRow &r, u32 size)
{
	// The buffer is filled with 0xEE first, so a field the builder does not write shows up as
	// non-zero in the checks.
	u8 fixed[LEASE_MSG_MAX_SIZE];
	memset(fixed, 0xEE, sizeof(fixed));
	r.build(fixed);
	std::unique_ptr<u8[]> p(new u8[size]());
	// Example: for size r.size - 1 the last byte is cut and the size field then says r.size - 1;
	// for 10240 the bytes after r.size stay zero from the value-initialised array.
	memcpy(p.get(), fixed, std::min(size, r.size));
	msg_put_u32(p.get(), PAXOS_MSG_OFF_SIZE, size);
	return p;
}

std::string print(const void *data)
{
	char buf[512];
	// The returned count is taken as the string length.
	int n = lease_msg_print(data, buf, sizeof(buf));
	return std::string(buf, size_t(n));
}

TEST(LeaseMsg, BuildValidatePrint)
{
	for (const LeaseRow &r : rows) {
		SCOPED_TRACE(r.name);
		auto m = make(r, r.size);
		EXPECT_EQ(msg_get_u32(m.get(), PAXOS_MSG_OFF_SIZE), r.size);
		EXPECT_EQ(msg_get_u32(m.get(), PAXOS_MSG_OFF_TYPE), r.type);
		// These header words must be zero in every built message.
		for (u32 off : {8u, 12u, 16u, 20u, 28u})
			EXPECT_EQ(msg_get_u32(m.get(), off), 0u) << "zero at " << off;
		EXPECT_EQ(lease_msg_validate(m.get()), 0);
		EXPECT_EQ(print(m.get()), r.line);
	}
	// The fields read back where the handlers look for them.
	u8 m[LEASE_MSG_MAX_SIZE];
	// Different values for each field, so a field read from another field's offset would give the
	// wrong number.
	msg_lease_prepare_promised(m, 9, 7, 5, 3);
	EXPECT_EQ(msg_get_u64(m, LEASE_MSG_OFF_N), 7u);
	EXPECT_EQ(msg_get_u64(m, LEASE_MSG_OFF_ACC_N), 5u);
	EXPECT_EQ(msg_get_u32(m, LEASE_MSG_OFF_ACC_OWNER), 3u);
	EXPECT_EQ(msg_get_u32(m, LEASE_MSG_OFF_ACC_OWNER + 4), 0u);
	msg_lease_prepare_rejected(m, 9, 7, 5, 3);
	EXPECT_EQ(msg_get_u64(m, LEASE_MSG_OFF_PROMISED_N), 5u);
	EXPECT_EQ(msg_get_u64(m, LEASE_MSG_OFF_CUR_I), 3u);
}

TEST(LeaseMsg, Padding)
{
	for (const LeaseRow &r : rows) {
		if (!r.padded)
			continue;
		SCOPED_TRACE(r.name);
		for (u32 size : {10240u, 16384u}) {
			auto m = make(r, size);
			EXPECT_EQ(lease_msg_validate(m.get()), 0) << size;
		}
		auto m = make(r, 10240);
		std::string want = r.line;
		// The bracket contents are replaced by the new size, e.g. "LEASE PREPARE [48] ..." becomes
		// "LEASE PREPARE [10240] ...".
		want.replace(want.find('[') + 1, want.find(']') - want.find('[') - 1, "10240");
		EXPECT_EQ(print(m.get()), want);
	}
}

TEST(LeaseMsg, Refused)
{
	for (const LeaseRow &r : rows) {
		SCOPED_TRACE(r.name);
		// One byte short is refused for every type; one byte long is refused only for the
		// fixed-size types.
		auto shorter = make(r, r.size - 1);
		EXPECT_NE(lease_msg_validate(shorter.get()), 0);
		if (!r.padded) {
			auto longer = make(r, r.size + 1);
			EXPECT_NE(lease_msg_validate(longer.get()), 0);
		}
	}
	// Types outside the lease range, and values in it that name no lease message, are refused and
	// print as UNKNOWN with their number.
	for (u32 type : {0u, 1u, 20u, 200u, 204u, 231u, 299u, 300u}) {
		SCOPED_TRACE(type);
		std::unique_ptr<u8[]> m(new u8[48]());
		msg_put_hdr(m.get(), type, 48, 1);
		EXPECT_NE(lease_msg_validate(m.get()), 0);
		EXPECT_EQ(print(m.get()), "UNKNOWN (type: " + std::to_string(type) + ")");
	}
}

} // namespace
