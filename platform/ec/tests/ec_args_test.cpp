// Refused calls: every bad count, index or pointer gives -RUK_ERR_INVAL and
// writes nothing. Also: strips longer than one ISA-L call, and the header
// used from C.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ec_int.h"
#include "ec_test_util.h"
#include "ruk/errors.h"

using namespace ect;

// Defined with C linkage in the C11 source; it returns 0 when every step passes, otherwise the
// number of the failed step.
extern "C" int ruk_ec_c_compat_check(void);

namespace {

// Every strip in these tests is 64 bytes, and the rs8 wrappers below capture this constant, so no
// row varies the length.
constexpr size_t len = 64;

// 255 strips of a known pattern, whose guards and contents must survive a
// refused call.
struct arena {
	// All 255 strips sit on a 64-byte boundary; v is taken from them once, so a row that nulls an
	// entry of v changes only this arena's copy.
	std::vector<strip> s = make_strips(255, len, [](int) { return size_t(0); });
	std::vector<void *> v = ptrs(s);
	// Holds 0 .. 254 so a row can pass &idx[1] (indices 1 .. n, strip 0 missing) or &idx[0], and
	// can overwrite one entry to make a repeated or out-of-range index.
	std::vector<u8> idx;

	// Strip i holds byte i throughout, so untouched() also catches one strip copied over another,
	// not only stray writes.
	arena()
	{
		for (int i = 0; i < 255; i++)
			s[i].fill(u8(i));
		for (int i = 0; i < 255; i++)
			idx.push_back(u8(i));
	}
	// Checks guards and contents of all 255 strips, P at 253 and Q at 254 included, so any write
	// by a refused call fails.
	bool untouched() const
	{
		for (int i = 0; i < 255; i++)
			if (!s[i].guards_intact() || s[i].bytes() != std::vector<u8>(len, u8(i)))
				return false;
		return true;
	}
};

TEST(EcArgs, Refused)
{
	// Both RAID-6 and both RS8 tables are set up first, since every row runs against each of them.
	raid6_lib_init();
	raid6_generic_init();
	rs8_lib_init();
	rs8_lib_gen_init();

	// Strip pointers: data in v[0 ..], P at v[253], Q at v[254].
	using raid6_call = std::function<int(raid6_calls &, arena &)>;
	// Each row makes one call that must be refused; a fresh arena per row keeps a nulled pointer
	// from leaking into the next row.
	const struct {
		const char *name;
		raid6_call call;
	} raid6_rows[] = {
		{"0 disks", [](raid6_calls &t, arena &m) {
			 return t.gen_syndrome(0, len, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"254 disks", [](raid6_calls &t, arena &m) {
			 // 254 data strips plus P and Q make 256 strips; the row expects this count to be
			 // refused.
			 return t.gen_syndrome(254, len, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"NULL data strip", [](raid6_calls &t, arena &m) {
			 m.v[5] = nullptr;
			 return t.gen_syndrome(13, len, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"NULL data array", [](raid6_calls &t, arena &m) {
			 return t.gen_syndrome(13, len, nullptr, m.v[253], m.v[254]);
		 }},
		{"NULL Q", [](raid6_calls &t, arena &m) {
			 return t.gen_syndrome(13, len, m.v.data(), m.v[253], nullptr);
		 }},
		{"a = b", [](raid6_calls &t, arena &m) {
			 // recov_2data takes the lost data indices a and b; this row and the next three expect
			 // a = b, a > b, b = disks and a one-disk stripe to be refused.
			 return t.recov_2data(13, len, 4, 4, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"a > b", [](raid6_calls &t, arena &m) {
			 return t.recov_2data(13, len, 5, 4, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"b = disks", [](raid6_calls &t, arena &m) {
			 return t.recov_2data(13, len, 4, 13, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"two data of 1 disk", [](raid6_calls &t, arena &m) {
			 return t.recov_2data(1, len, 0, 1, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"NULL P in two data", [](raid6_calls &t, arena &m) {
			 return t.recov_2data(13, len, 1, 2, m.v.data(), nullptr, m.v[254]);
		 }},
		{"data+P a = disks", [](raid6_calls &t, arena &m) {
			 // With 13 disks the data indices run 0 .. 12, so a = 13 is one past the last.
			 return t.recov_datap(13, len, 13, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"data+P a < 0", [](raid6_calls &t, arena &m) {
			 return t.recov_datap(13, len, -1, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"data+Q a = disks", [](raid6_calls &t, arena &m) {
			 return t.recov_dataq(13, len, 13, m.v.data(), m.v[253], m.v[254]);
		 }},
		{"data+Q 254 disks", [](raid6_calls &t, arena &m) {
			 return t.recov_dataq(254, len, 0, m.v.data(), m.v[253], m.v[254]);
		 }},
	};
	// Every row runs against the library and the generic table; the trace names the table and the
	// row that failed.
	for (auto [name, t] : {std::pair{"library", &raid6_ops}, {"generic", &raid6_gen_ops}})
		for (const auto &row : raid6_rows) {
			SCOPED_TRACE(std::string(name) + ": " + row.name);
			arena m;
			EXPECT_EQ(row.call(*t, m), -RUK_ERR_INVAL);
			EXPECT_TRUE(m.untouched()) << "a refused call wrote";
		}

	// Data in v[0 ..], parity from v[240], output v[254]; idx holds 0 .. 254.
	struct rs8_path {
		const char *name;
		std::function<int(int, int, void **, void **)> encode;
		std::function<int(int, int, void **, const u8 *, int, void *)> recover;
	};
	// Wraps an rs8_calls table so its encode and recover have the n+k functions' shape, passing
	// the table itself as first argument and the fixed len.
	auto table = [](const char *name, rs8_calls *t) {
		return rs8_path{name,
				[t](int n, int k, void **d, void **p) {
					return t->encode(t, n, k, d, len, p);
				},
				[t](int n, int k, void **a, const u8 *i, int l, void *o) {
					return t->recover(t, n, k, a, i, len, l, o);
				}};
	};
	// Two tables and the free n+k functions must refuse the same rows.
	const rs8_path rs8_paths[] = {
		table("library", &rs8_ops),
		table("generic", &rs8_gen_ops),
		{"n+k", [](int n, int k, void **d, void **p) { return nk_encode(n, k, d, len, p); },
		 [](int n, int k, void **a, const u8 *i, int l, void *o) {
			 return nk_recover_1data_strip(n, k, a, i, len, l, o);
		 }},
	};
	using rs8_call = std::function<int(const rs8_path &, arena &)>;
	const struct {
		const char *name;
		rs8_call call;
	} rs8_rows[] = {
		{"n + k = 256", [](const rs8_path &p, arena &m) {
			 return p.encode(250, 6, m.v.data(), &m.v[240]);
		 }},
		{"n = 0", [](const rs8_path &p, arena &m) {
			 return p.encode(0, 2, m.v.data(), &m.v[240]);
		 }},
		{"k = 0", [](const rs8_path &p, arena &m) {
			 return p.encode(13, 0, m.v.data(), &m.v[240]);
		 }},
		{"NULL parity strip", [](const rs8_path &p, arena &m) {
			 m.v[241] = nullptr;
			 return p.encode(13, 2, m.v.data(), &m.v[240]);
		 }},
		{"recover n + k = 256", [](const rs8_path &p, arena &m) {
			 // The available list starts at v[1] and idx[1], so data strip 0 is absent and lost =
			 // 0 names it; only n + k = 256 is wrong.
			 return p.recover(250, 6, &m.v[1], &m.idx[1], 0, m.v[254]);
		 }},
		{"repeated index", [](const rs8_path &p, arena &m) {
			 // With the list starting at idx[1], this makes the indices 1, 2, 2, 4, ...: strip 2
			 // listed twice.
			 m.idx[3] = 2;
			 return p.recover(13, 2, &m.v[0], &m.idx[1], 0, m.v[254]);
		 }},
		{"index = n + k", [](const rs8_path &p, arena &m) {
			 // With n = 13 and k = 2 the strip indices run 0 .. 14, so 15 is one past the last.
			 m.idx[5] = 15;
			 return p.recover(13, 2, &m.v[0], &m.idx[1], 0, m.v[254]);
		 }},
		{"lost among the available", [](const rs8_path &p, arena &m) {
			 // Lost strip 5 is itself among the listed indices 1 .. 13.
			 return p.recover(13, 2, &m.v[0], &m.idx[1], 5, m.v[254]);
		 }},
		{"lost parity index", [](const rs8_path &p, arena &m) {
			 // Starting at idx[0] lists all data strips 0 .. 12; lost 13 is the first parity
			 // strip, which this call must refuse.
			 return p.recover(13, 2, &m.v[0], &m.idx[0], 13, m.v[254]);
		 }},
		{"lost < 0", [](const rs8_path &p, arena &m) {
			 return p.recover(13, 2, &m.v[0], &m.idx[1], -1, m.v[254]);
		 }},
		{"NULL indices", [](const rs8_path &p, arena &m) {
			 return p.recover(13, 2, &m.v[0], nullptr, 0, m.v[254]);
		 }},
		{"NULL output", [](const rs8_path &p, arena &m) {
			 return p.recover(13, 2, &m.v[0], &m.idx[1], 0, nullptr);
		 }},
		{"NULL available strip", [](const rs8_path &p, arena &m) {
			 m.v[7] = nullptr;
			 return p.recover(13, 2, &m.v[0], &m.idx[1], 0, m.v[254]);
		 }},
	};
	for (const rs8_path &p : rs8_paths)
		for (const auto &row : rs8_rows) {
			SCOPED_TRACE(std::string(p.name) + ": " + row.name);
			arena m;
			EXPECT_EQ(row.call(p, m), -RUK_ERR_INVAL);
			EXPECT_TRUE(m.untouched()) << "a refused call wrote";
		}

	// A valid 13+2 shape with a null table as the first argument must still be refused.
	arena m;
	EXPECT_EQ(rs8_ops.encode(nullptr, 13, 2, m.v.data(), len, &m.v[240]), -RUK_ERR_INVAL)
		<< "NULL table";
}

// A length of 0 is accepted and writes nothing.
TEST(EcArgs, ZeroLength)
{
	raid6_lib_init();
	rs8_lib_init();
	arena m;
	EXPECT_EQ(raid6_ops.gen_syndrome(13, 0, m.v.data(), m.v[253], m.v[254]), 0);
	EXPECT_EQ(raid6_ops.recov_2data(13, 0, 0, 1, m.v.data(), m.v[253], m.v[254]), 0);
	EXPECT_EQ(rs8_ops.encode(&rs8_ops, 13, 2, m.v.data(), 0, &m.v[240]), 0);
	// Recovery with length 0 and lost strip 0 returns 0; untouched() then shows that neither the
	// output at v[254] nor any other strip was written.
	EXPECT_EQ(rs8_ops.recover(&rs8_ops, 13, 2, &m.v[1], &m.idx[1], 0, 0, m.v[254]), 0);
	EXPECT_TRUE(m.untouched());
}

// Strips longer than one ISA-L call go through in chunks; a small chunk
// shows each chunk at its own offset.
TEST(EcLibrary, LongStripsInChunks)
{
	// Puts the global chunk size back on scope exit, including an early return from a failed
	// ASSERT, so later tests see the original value.
	struct restore {
		size_t saved = ec_isal_chunk_bytes;
		~restore() { ec_isal_chunk_bytes = saved; }
	} guard;
	// With 64-byte chunks, 4128 bytes split into 64 full chunks plus a 32-byte tail, and 4097
	// bytes into 64 chunks plus one byte.
	ec_isal_chunk_bytes = 64;
	raid6_lib_init();
	rs8_lib_init();
	std::mt19937_64 rng(64);
	for (size_t misalign : {0, 1}) {
		SCOPED_TRACE("misaligned by " + std::to_string(misalign));
		// Aligned strips get 4096 + 32 = 4128 bytes; the misaligned run gets 4096 + 1 = 4097, so
		// both end in a partial chunk.
		const size_t bytes = 4096 + 32 * (misalign ? 0 : 1) + misalign;
		std::vector<strip> data = make_strips(13, bytes, [=](int) { return misalign; });
		for (strip &s : data)
			s.randomize(rng);
		std::vector<u8> p, q;
		model_pq(data, p, q);
		strip P(bytes, misalign), Q(bytes, misalign), out(bytes, misalign);
		ASSERT_EQ(raid6_ops.gen_syndrome(13, bytes, ptrs(data).data(), P.data(), Q.data()), 0);
		EXPECT_TRUE(P.bytes() == p && Q.bytes() == q) << "chunked syndrome wrong";

		std::vector<std::vector<u8>> parity = model_parity(data, 2);
		std::vector<strip> par = make_strips(2, bytes, [=](int) { return misalign; });
		ASSERT_EQ(rs8_ops.encode(&rs8_ops, 13, 2, ptrs(data).data(), bytes, ptrs(par).data()),
			  0);
		EXPECT_TRUE(par[0].bytes() == parity[0] && par[1].bytes() == parity[1])
			<< "chunked encode wrong";
		std::vector<void *> avail = ptrs(data);
		// Position 4 now holds parity strip 1, whose index is n + 1 = 14, matching the 14 in idx;
		// lost = 4 asks for data strip 4 back.
		avail[4] = par[1].data();
		std::vector<u8> idx = {0, 1, 2, 3, 14, 5, 6, 7, 8, 9, 10, 11, 12};
		ASSERT_EQ(rs8_ops.recover(&rs8_ops, 13, 2, avail.data(), idx.data(), bytes, 4,
					  out.data()),
			  0);
		EXPECT_TRUE(out.bytes() == data[4].bytes()) << "chunked recovery wrong";
		// Guards on every strip, inputs and outputs alike, catch a chunk written at the wrong
		// offset past a strip's end.
		EXPECT_TRUE(guards_intact(data) && guards_intact(par) && P.guards_intact() &&
			    Q.guards_intact() && out.guards_intact());
	}
}

TEST(EcHeader, UsableFromC)
{
	EXPECT_EQ(ruk_ec_c_compat_check(), 0);
}

} // namespace
