// Paxos message codec: every built message validates, prints and reads back;
// every malformed one is refused without a read beyond its size. Messages
// live in allocations of exactly their size, so the sanitizer build reports
// a read of even one byte past the end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "paxos_msg.h"
#include "ruk/msg.h"

#ifndef MSG_FUZZ_MESSAGES
#define MSG_FUZZ_MESSAGES 300000
#endif

extern "C" int consensus_c_headers_check(void);

namespace {

// A received message: exactly `size` bytes.
struct Msg {
	std::unique_ptr<u8[]> p;
	u32 size = 0;

	explicit Msg(u32 n, u8 fill = 0xA5) : p(new u8[n]), size(n) { memset(p.get(), fill, n); }
	u8 *data() { return p.get(); }
	u32 get32(u32 off) const { return msg_get_u32(p.get(), off); }
	u64 get64(u32 off) const { return msg_get_u64(p.get(), off); }
	void put32(u32 off, u32 v) { msg_put_u32(p.get(), off, v); }
	// The same bytes in a buffer of another size; the size field follows.
	Msg resized(u32 n) const
	{
		Msg m(n, 0);
		memcpy(m.data(), p.get(), std::min(n, size));
		m.put32(PAXOS_MSG_OFF_SIZE, n);
		return m;
	}
};

std::string print(const void *data, u32 size = 512)
{
	std::vector<char> buf(size);
	int n = paxos_msg_print(data, buf.data(), size);
	return std::string(buf.data(), size_t(n));
}

// Field values handed to the builders.
struct Vals {
	u32 sender;
	u64 n, i, a, b; // a, b: the type's other u64 fields, in layout order
	u32 len;
};

struct TypeRow {
	const char *name;
	u32 type;
	u32 fixed;
	u32 len_off; // 0: no value
	void (*build)(void *m, const Vals &v);
	std::vector<std::pair<u32, u64 Vals::*>> fields;
	std::vector<u32> zero32; // offsets of u32 zero fields beyond the header
};

const std::vector<TypeRow> &types()
{
	static const std::vector<TypeRow> rows = {
		{"PREPARE", PAXOS_MSG_PREPARE, 48, 0,
		 [](void *m, const Vals &v) { msg_prepare(m, v.sender, v.n, v.i); },
		 {{32, &Vals::n}, {40, &Vals::i}}, {}},
		{"PREPARE_REJECTED", PAXOS_MSG_PREPARE_REJECTED, 64, 0,
		 [](void *m, const Vals &v) { msg_prepare_rejected(m, v.sender, v.n, v.i, v.a, v.b); },
		 {{32, &Vals::n}, {40, &Vals::i}, {48, &Vals::a}, {56, &Vals::b}}, {}},
		{"PREPARE_PROMISED", PAXOS_MSG_PREPARE_PROMISED, 72, 68,
		 [](void *m, const Vals &v) {
			 msg_prepare_promised(m, v.sender, v.n, v.i, v.a, v.b, v.len);
		 },
		 {{32, &Vals::n}, {40, &Vals::i}, {48, &Vals::a}, {56, &Vals::b}}, {64}},
		{"PROPOSE", PAXOS_MSG_PROPOSE, 56, 52,
		 [](void *m, const Vals &v) { msg_propose(m, v.sender, v.n, v.i, v.len); },
		 {{32, &Vals::n}, {40, &Vals::i}}, {48}},
		{"PROPOSE_ACCEPTED", PAXOS_MSG_PROPOSE_ACCEPTED, 48, 0,
		 [](void *m, const Vals &v) { msg_propose_accepted(m, v.sender, v.n, v.i); },
		 {{32, &Vals::n}, {40, &Vals::i}}, {}},
		{"PROPOSE_REJECTED", PAXOS_MSG_PROPOSE_REJECTED, 64, 0,
		 [](void *m, const Vals &v) { msg_propose_rejected(m, v.sender, v.n, v.i, v.a, v.b); },
		 {{32, &Vals::n}, {40, &Vals::i}, {48, &Vals::a}, {56, &Vals::b}}, {}},
		{"LEARN", PAXOS_MSG_LEARN, 56, 52,
		 [](void *m, const Vals &v) { msg_learn(m, v.sender, v.n, v.i, v.len); },
		 {{32, &Vals::n}, {40, &Vals::i}}, {48}}, // batch flag 0
		{"LEARN_NEEDED", PAXOS_MSG_LEARN_NEEDED, 40, 0,
		 [](void *m, const Vals &v) { msg_learn_needed(m, v.sender, v.n); }, {{32, &Vals::n}}, {}},
		{"LEARN_NOCACHE", PAXOS_MSG_LEARN_NOCACHE, 48, 0,
		 [](void *m, const Vals &v) { msg_learn_nocache(m, v.sender, v.n, v.i); },
		 {{32, &Vals::n}, {40, &Vals::i}}, {}},
	};
	return rows;
}

// Builds a message of the row's type into an exact-size buffer over
// garbage, with the value appended (its bytes a pattern of its length).
Msg build(const TypeRow &r, const Vals &v)
{
	const u32 len = r.len_off ? v.len : 0;
	Msg m(r.fixed + len);
	r.build(m.data(), v);
	for (u32 k = 0; k < len; k++)
		m.data()[r.fixed + k] = u8(k * 31 + len);
	return m;
}

bool all_zero(const u8 *p, size_t n)
{
	for (size_t k = 0; k < n; k++)
		if (p[k])
			return false;
	return true;
}

TEST(PaxosMsg, RoundTrip)
{
	const u64 edge[] = {0, 1, u64(1) << 63, ~u64(0)};
	const u32 lens[] = {0, 1, 4096, 1 << 20};
	for (const TypeRow &r : types()) {
		for (u64 x : edge) {
			for (u32 len : lens) {
				if (!r.len_off && len)
					continue;
				SCOPED_TRACE(std::string(r.name) + " value " + std::to_string(x) + " len " +
					     std::to_string(len));
				const Vals v{u32(x) ^ 7, x, ~x, x + 1, x - 1, len};
				Msg m = build(r, v);
				EXPECT_EQ(paxos_msg_validate(m.data()), 0);
				EXPECT_EQ(m.get32(PAXOS_MSG_OFF_SIZE), r.fixed + len);
				EXPECT_EQ(m.get32(PAXOS_MSG_OFF_TYPE), r.type);
				EXPECT_TRUE(all_zero(m.data() + 8, 16));
				EXPECT_EQ(m.get32(PAXOS_MSG_OFF_SENDER), v.sender);
				EXPECT_EQ(m.get32(PAXOS_MSG_OFF_ZERO), 0u);
				for (auto [off, field] : r.fields)
					EXPECT_EQ(m.get64(off), v.*field) << "field at " << off;
				for (u32 off : r.zero32)
					EXPECT_EQ(m.get32(off), 0u) << "zero at " << off;
				if (r.len_off) {
					EXPECT_EQ(m.get32(r.len_off), len);
				}
			}
		}
	}
}

TEST(PaxosMsg, PrintLines)
{
	const u64 big = u64(1) << 63, max = ~u64(0);
	struct row {
		const char *want;
		const TypeRow &t;
		Vals v;
	};
	const auto &t = types();
	const row rows[] = {
		{"PREPARE (node 3, i.n 9.5)", t[0], {3, 5, 9, 0, 0, 0}},
		{"PREPARE_REJECTED (node 3, i.n 9.5, promised i.n 11.7)", t[1], {3, 5, 9, 7, 11, 0}},
		{"PREPARE_PROMISED (node 3, i.n 9.5)", t[2], {3, 5, 9, 4, 0, 0}},
		{"PREPARE_PROMISED (node 3, i.n 9.5, accepted 8.4 with len 10)", t[2], {3, 5, 9, 4, 8, 10}},
		{"PREPARE_PROMISED (node -1, i.n -1.-9223372036854775808, accepted "
		 "-9223372036854775808.-1 with len 4096)",
		 t[2], {~0u, big, max, max, big, 4096}},
		{"PROPOSE (node 3, i.n 0.1)", t[3], {3, 1, 0, 0, 0, 20}},
		{"PROPOSE_ACCEPTED (node 4294, i.n 18446744.9223372036854775807)", t[4],
		 {4294, big - 1, 18446744, 0, 0, 0}},
		{"PROPOSE_REJECTED (node 3, i.n 9.5, promised 11.7)", t[5], {3, 5, 9, 7, 11, 0}},
		{"LEARN (node 3, i.n 9.5)", t[6], {3, 5, 9, 0, 0, 1}},
		{"LEARN_NEEDED (node 3, i 12)", t[7], {3, 12, 0, 0, 0, 0}},
		{"LEARN_NOCACHE (node 3, req_i 12, cur_i 20)", t[8], {3, 12, 20, 0, 0, 0}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.want);
		Msg m = build(r.t, r.v);
		EXPECT_EQ(print(m.data()), r.want);
	}
	// A batch; and any other type, from the RPC header alone.
	Msg b(60);
	msg_learn_batch(b.data(), 3, 9, 4);
	b.put32(56, 0);
	EXPECT_EQ(paxos_msg_validate(b.data()), 0);
	EXPECT_EQ(print(b.data()), "LEARN (node 3, i.n 9.0-...)");
	for (u32 type : {0u, 5u, 23u, 201u, 0x80000000u}) {
		Msg u(24);
		msg_put_u32(u.data(), PAXOS_MSG_OFF_TYPE, type);
		EXPECT_EQ(print(u.data()), "UNKNOWN (type: " + std::to_string(int(type)) + ")");
	}
}

// Output buffers of any size: never written past, always terminated.
TEST(PaxosMsg, PrintIsBounded)
{
	Msg m(48);
	msg_prepare(m.data(), 123, 456, 789);
	const std::string full = "PREPARE (node 123, i.n 789.456)";
	for (u32 size : {0u, 1u, 2u, 16u, u32(full.size()), u32(full.size() + 1), 512u}) {
		SCOPED_TRACE(size);
		std::vector<char> buf(size + 1, '#');
		const int n = paxos_msg_print(m.data(), buf.data(), size);
		const size_t want = size ? std::min<size_t>(full.size(), size - 1) : 0;
		EXPECT_EQ(size_t(n), want);
		if (size) {
			EXPECT_EQ(std::string(buf.data()), full.substr(0, want));
		}
		EXPECT_EQ(buf[size], '#') << "written past the buffer";
	}
}

// ---- batches ----

// Builds a batch LEARN of the given values.
Msg batch(const std::vector<std::string> &values, u64 i = 100)
{
	u32 len = 4;
	for (auto &v : values)
		len += 4 + u32(v.size());
	Msg m(PAXOS_MSG_VALUE_FIXED + len);
	msg_learn_batch(m.data(), 2, i, len);
	u32 off = PAXOS_MSG_OFF_VALUE;
	for (auto &v : values) {
		m.put32(off, u32(v.size()));
		memcpy(m.data() + off + 4, v.data(), v.size());
		off += 4 + u32(v.size());
	}
	m.put32(off, 0);
	return m;
}

// The learner's walk over an accepted batch, trusting the validator: every
// read is checked here against the size all the same.
std::vector<std::string> walk_batch(const Msg &m)
{
	std::vector<std::string> out;
	u64 off = PAXOS_MSG_OFF_VALUE;
	for (;;) {
		EXPECT_LE(off + 4, m.size);
		const u32 len = m.get32(u32(off));
		if (!len)
			break;
		EXPECT_LE(off + 4 + len + 4, m.size);
		out.emplace_back(reinterpret_cast<const char *>(m.p.get() + off + 4), len);
		off += 4 + len;
	}
	EXPECT_EQ(off + 4, m.size);
	return out;
}

TEST(PaxosMsg, Batches)
{
	std::mt19937 rng(5);
	for (size_t count : {1, 2, 1309}) {
		SCOPED_TRACE(count);
		std::vector<std::string> values;
		for (size_t k = 0; k < count; k++)
			values.push_back(std::string(1 + rng() % 300, char('a' + k % 26)));
		Msg m = batch(values);
		EXPECT_EQ(paxos_msg_validate(m.data()), 0);
		EXPECT_EQ(m.get32(PAXOS_MSG_OFF_BATCH), 1u);
		EXPECT_EQ(m.get64(PAXOS_MSG_OFF_N), 0u);
		EXPECT_EQ(walk_batch(m), values);
	}
}

// ---- refusals ----

// Offsets 0 to 31 of a message of `size` bytes, the rest zero.
Msg header_only(u32 type, u32 size)
{
	u8 hdr[32];
	msg_put_hdr(hdr, type, size, 1);
	Msg m(size, 0);
	memcpy(m.data(), hdr, std::min<u32>(size, sizeof(hdr)));
	return m;
}

// A value message whose len field says `len` in a buffer of `size` bytes.
Msg with_len(const TypeRow &r, u32 size, u32 len)
{
	Msg m = header_only(r.type, size);
	if (r.len_off + 4 <= size)
		m.put32(r.len_off, len);
	return m;
}

TEST(PaxosMsg, InvalidTable)
{
	struct row {
		std::string name;
		Msg m;
	};
	std::vector<row> rows;
	for (u32 type : {0, 4, 5, 9, 13, 19, 23, 99})
		rows.push_back({"type " + std::to_string(type), header_only(type, 48)});
	for (const TypeRow &r : types()) {
		if (r.len_off)
			continue;
		for (int d : {-8, -1, 1, 8})
			rows.push_back({std::string(r.name) + " size " + std::to_string(int(r.fixed) + d),
					header_only(r.type, u32(int(r.fixed) + d))});
	}
	rows.push_back({"PREPARE_PROMISED at 48", header_only(PAXOS_MSG_PREPARE_PROMISED, 48)});
	rows.push_back({"PREPARE_PROMISED at 71", header_only(PAXOS_MSG_PREPARE_PROMISED, 71)});
	for (const TypeRow &r : {types()[2], types()[3], types()[6]}) {
		const u32 size = r.fixed + 100;
		for (u32 len : {99u, 101u, 0xFFFFFFFFu, 0xFFFFFFE8u})
			rows.push_back({std::string(r.name) + " len " + std::to_string(len),
					with_len(r, size, len)});
	}
	Msg past = batch({"abc"});
	past.put32(56, 200);
	rows.push_back({"batch: inner length past the end", std::move(past)});
	Msg huge = batch({"abc"});
	huge.put32(56, 0xFFFFFFFC); // wraps a 32-bit offset back to the start
	rows.push_back({"batch: inner length wrapping", std::move(huge)});
	Msg open = batch({"abc", "de"});
	open.put32(open.size - 4, 2); // the closing zero is a length
	rows.push_back({"batch: missing closing zero", std::move(open)});
	Msg early = batch({"abc", "de"});
	early.put32(63, 0); // a zero where the second length is
	rows.push_back({"batch: zero before the end", std::move(early)});
	Msg empty = batch({});
	rows.push_back({"batch: len below 4", empty.resized(59)});
	rows.back().m.put32(PAXOS_MSG_OFF_LEN, 3);
	Msg flag2 = batch({"abc"});
	flag2.put32(PAXOS_MSG_OFF_BATCH, 2);
	rows.push_back({"batch flag 2", std::move(flag2)});
	rows.push_back({"size below the RPC header", header_only(PAXOS_MSG_PREPARE, 23)});

	for (row &r : rows) {
		SCOPED_TRACE(r.name);
		ASSERT_EQ(r.m.get32(PAXOS_MSG_OFF_SIZE), r.m.size) << "fixture breaks the exact-size rule";
		EXPECT_NE(paxos_msg_validate(r.m.data()), 0);
	}
	// The empty batch itself is well formed: just the closing zero.
	EXPECT_EQ(paxos_msg_validate(empty.data()), 0);
}

// ---- fuzz ----

// A valid message of a random type, mostly small.
Msg random_valid(std::mt19937 &rng)
{
	const auto &t = types();
	const u32 pick = rng() % (t.size() + 1);
	if (pick == t.size()) {
		std::vector<std::string> values(rng() % 8);
		for (auto &v : values)
			v.assign(1 + rng() % 64, char(rng()));
		return batch(values);
	}
	const TypeRow &r = t[pick];
	Vals v{u32(rng()), rng(), rng(), rng(), rng() % 2 ? 0 : u64(rng()), u32(rng() % 200)};
	return build(r, v);
}

void mutate(Msg &m, std::mt19937 &rng)
{
	switch (rng() % 4) {
	case 0: // byte flips, leaving the size field alone
		for (u32 k = 1 + rng() % 4; k; k--)
			m.data()[4 + rng() % (m.size - 4)] ^= u8(1 << rng() % 8);
		break;
	case 1: // any size the neighbour layer lets through, here up to 70000
		m = m.resized(24 + (rng() % 8 ? rng() % 600 : rng() % (70000 - 24 + 1)));
		break;
	case 2: // truncation
		m = m.resized(24 + rng() % (m.size - 23));
		break;
	default: { // a length field at random, often close to consistent
		const u32 off = rng() % 2 ? PAXOS_MSG_OFF_LEN : PAXOS_MSG_OFF_PROMISED_LEN;
		if (off + 4 <= m.size)
			m.put32(off, rng() % 2 ? u32(rng()) : m.size - u32(rng() % 80));
	}
	}
}

// What the handlers of an accepted message read stays inside it.
void check_accepted(const Msg &m)
{
	const u32 type = m.get32(PAXOS_MSG_OFF_TYPE);
	for (u32 size : {0u, 1u, 16u, 512u}) {
		std::vector<char> buf(size + 1, '#');
		const int n = paxos_msg_print(m.p.get(), buf.data(), size);
		ASSERT_EQ(buf[size], '#');
		ASSERT_TRUE(size == 0 ? n == 0 : u32(n) < size && buf[size_t(n)] == 0);
	}
	for (const TypeRow &r : types()) {
		if (r.type != type || !r.len_off)
			continue;
		ASSERT_EQ(u64(r.fixed) + m.get32(r.len_off), m.size);
		if (type == PAXOS_MSG_LEARN && m.get32(PAXOS_MSG_OFF_BATCH))
			walk_batch(m);
	}
}

TEST(PaxosMsg, Fuzz)
{
	std::mt19937 rng(20240611);
	u64 accepted = 0;
	for (u64 k = 0; k < MSG_FUZZ_MESSAGES && !HasFailure(); k++) {
		Msg m = random_valid(rng);
		for (u32 rounds = 1 + rng() % 3; rounds; rounds--)
			mutate(m, rng);
		ASSERT_EQ(m.get32(PAXOS_MSG_OFF_SIZE), m.size);
		if (paxos_msg_validate(m.data()) == 0) {
			accepted++;
			check_accepted(m);
		}
	}
	EXPECT_GT(accepted, 0u);
}

// ---- output messages ----

TEST(PaxosMsg, OutputMessage)
{
	ruk_msg *m = paxos_alloc_msg_w_hdr(PAXOS_MSG_PROPOSE, 60);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->size, 60u);
	EXPECT_EQ(m->complete, ruk_free_msg);
	u32 len = 0;
	u8 *data = static_cast<u8 *>(paxos_get_chunk_inline(m, 0, &len));
	EXPECT_EQ(data, reinterpret_cast<u8 *>(m + 1));
	EXPECT_EQ(len, 60u);
	EXPECT_EQ(msg_get_u32(data, PAXOS_MSG_OFF_SIZE), 60u);
	EXPECT_EQ(msg_get_u32(data, PAXOS_MSG_OFF_TYPE), u32(PAXOS_MSG_PROPOSE));
	EXPECT_TRUE(all_zero(data + 8, 16));
	EXPECT_EQ(paxos_get_chunk_inline(m, 59, &len), data + 59);
	EXPECT_EQ(len, 1u);
	EXPECT_EQ(ruk_msg_data(m), data);

	// Re-initialising keeps only the owner's bit and restores the completion.
	m->flags |= RUK_MSG_F_OWNER | 0x4;
	m->complete = nullptr;
	m->io_count = 3;
	paxos_init_output_msg(m);
	EXPECT_EQ(m->flags, RUK_MSG_F_OWNER);
	EXPECT_EQ(m->io_count, 0);
	EXPECT_EQ(m->complete, ruk_free_msg);
	EXPECT_EQ(m->get_chunk, paxos_get_chunk_inline);
	m->complete(m); // frees it (the sanitizer build reports a leak otherwise)
}

TEST(PaxosMsg, HeadersCompileAsC)
{
	EXPECT_EQ(consensus_c_headers_check(), 0);
}

TEST(PaxosMsgDeathTest, OutputMessageStops)
{
	EXPECT_DEATH(paxos_alloc_msg_w_hdr(PAXOS_MSG_PREPARE, 23), "size >= PAXOS_RPC_HDR_SIZE");
	EXPECT_DEATH(
		{
			ruk_msg *m = paxos_alloc_output_msg(48);
			u32 len;
			paxos_get_chunk_inline(m, 48, &len);
		},
		"off < m->size");
}

} // namespace
