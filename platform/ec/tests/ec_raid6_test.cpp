// RAID-6 tables: the library and generic syndromes equal a bytewise model
// for every shape, length and alignment, and every one- and two-strip loss
// is rebuilt byte for byte without touching anything but the lost strips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ec_test_util.h"

using namespace ect;

namespace {

// Pairs a table with the label used in SCOPED_TRACE.
struct named_table {
	const char *name;
	raid6_calls *t;
};

// Both tables are initialised before their addresses are handed out, so each caller gets ready
// tables.
std::vector<named_table> raid6_tables()
{
	raid6_lib_init();
	raid6_generic_init();
	return {{"library", &raid6_ops}, {"generic", &raid6_gen_ops}};
}

using misalign_fn = size_t (*)(int strip);

// P and Q of random (or all-zero) data from both tables against the model.
void check_syndrome(std::mt19937_64 &rng, int disks, size_t bytes, misalign_fn at, bool zero)
{
	// Data strip i is placed at(i) bytes off alignment; P and Q below take at(disks) and at(disks
	// + 1).
	std::vector<strip> data = make_strips(disks, bytes, at);
	if (!zero)
		for (strip &s : data)
			s.randomize(rng);
	// The model and a snapshot of the data are taken before either table runs, so a table that
	// alters its inputs is caught.
	std::vector<u8> p, q;
	model_pq(data, p, q);
	std::vector<std::vector<u8>> before;
	for (const strip &s : data)
		before.push_back(s.bytes());
	for (auto [name, t] : raid6_tables()) {
		SCOPED_TRACE(name);
		strip P(bytes, at(disks)), Q(bytes, at(disks + 1));
		// Pre-filling with 0x5a makes a byte the table skips differ from the model, even in the
		// all-zero case where P and Q must come out zero.
		P.fill(0x5a);
		Q.fill(0x5a);
		ASSERT_EQ(t->gen_syndrome(disks, bytes, ptrs(data).data(), P.data(), Q.data()), 0);
		EXPECT_TRUE(P.bytes() == p) << "P differs from the model";
		EXPECT_TRUE(Q.bytes() == q) << "Q differs from the model";
		EXPECT_TRUE(P.guards_intact() && Q.guards_intact() && guards_intact(data))
			<< "wrote outside the strips";
		for (int i = 0; i < disks; i++)
			EXPECT_TRUE(data[i].bytes() == before[i]) << "data strip " << i << " changed";
	}
}

TEST(EcSyndrome, Agreement)
{
	struct offsets {
		const char *name;
		misalign_fn at;
	};
	// In "mixed", strips whose index is a multiple of 3 are aligned and the others sit at i * 7 %
	// 64, e.g. strip 1 at 7, strip 10 at 6.
	const offsets offs[] = {
		{"aligned", [](int) { return size_t(0); }},
		{"all +1", [](int) { return size_t(1); }},
		{"all +31", [](int) { return size_t(31); }},
		{"mixed", [](int i) { return size_t(i % 3 == 0 ? 0 : i * 7 % 64); }},
	};
	std::mt19937_64 rng(36);
	// Lengths that are multiples of 32 on aligned strips take pq_gen; the
	// rest, and a single data strip, the ec_encode_data path.
	for (int disks : {1, 2, 3, 13, 64, 253})
		for (size_t bytes : {1, 31, 32, 33, 4096, 4099})
			for (const offsets &o : offs) {
				SCOPED_TRACE(std::to_string(disks) + " disks, " + std::to_string(bytes) +
					     " bytes, " + o.name);
				check_syndrome(rng, disks, bytes, o.at, false);
			}
	{
		SCOPED_TRACE("13 disks of 512 KiB");
		// One large stripe of 512 KiB per strip, aligned.
		check_syndrome(rng, 13, 524288, offs[0].at, false);
	}
	for (const offsets &o : {offs[0], offs[3]}) {
		SCOPED_TRACE(std::string("all-zero data, ") + o.name);
		// All-zero data, aligned and mixed, on 13 strips of 4096 bytes.
		check_syndrome(rng, 13, 4096, o.at, true);
	}
}

// Every loss of one table on one stripe: slots 2 and 3 for every strip,
// slot 1 for every pair.
void every_loss(const named_table &nt, int disks, size_t bytes, size_t misalign)
{
	SCOPED_TRACE(std::string(nt.name) + ", " + std::to_string(disks) + " disks, " +
		     std::to_string(bytes) + " bytes, misaligned by " + std::to_string(misalign));
	// Seeded from the shape, e.g. 13 disks of 4096 bytes give 17096, so each shape's data is
	// reproducible.
	std::mt19937_64 rng(disks * 1000 + bytes);
	auto at = [misalign](int) { return misalign; };
	std::vector<strip> data = make_strips(disks, bytes, at);
	for (strip &s : data)
		s.randomize(rng);
	std::vector<u8> p, q;
	model_pq(data, p, q);
	strip P(bytes, misalign), Q(bytes, misalign);
	// P and Q are copies of the model, so recovery starts from known-good parity.
	memcpy(P.data(), p.data(), bytes);
	memcpy(Q.data(), q.data(), bytes);
	std::vector<std::vector<u8>> orig;
	for (const strip &s : data)
		orig.push_back(s.bytes());

	// scratch[0] and scratch[1] stand in for lost strips a and b; scratch[2] receives rebuilt
	// parity, all pre-filled with 0xee.
	std::vector<strip> scratch = make_strips(3, bytes, at);
	auto run = [&](const char *what, int a, int b, auto &&call, const std::vector<u8> *parity) {
		SCOPED_TRACE(std::string(what) + " a=" + std::to_string(a) + " b=" + std::to_string(b));
		for (strip &s : scratch)
			s.fill(0xee);
		std::vector<void *> v = ptrs(data);
		v[a] = scratch[0].data();
		if (b >= 0)
			v[b] = scratch[1].data();
		ASSERT_EQ(call(v.data(), scratch[2].data()), 0);
		EXPECT_TRUE(scratch[0].bytes() == orig[a]) << "strip a not rebuilt";
		if (b >= 0) {
			EXPECT_TRUE(scratch[1].bytes() == orig[b]) << "strip b not rebuilt";
		}
		if (parity) {
			EXPECT_TRUE(scratch[2].bytes() == *parity) << "parity not rebuilt";
		}
		for (int i = 0; i < disks; i++)
			EXPECT_TRUE(data[i].bytes() == orig[i]) << "surviving strip " << i << " changed";
		EXPECT_TRUE(P.bytes() == p && Q.bytes() == q) << "input parity changed";
		EXPECT_TRUE(guards_intact(data) && guards_intact(scratch) && P.guards_intact() &&
			    Q.guards_intact())
			<< "wrote outside the strips";
	};
	raid6_calls &t = *nt.t;
	for (int a = 0; a < disks; a++) {
		// Data strip a and P are lost: Q is given and P is rebuilt into the out slot.
		run("data+P", a, -1, [&](void **v, void *out) {
			return t.recov_datap(disks, bytes, a, v, out, Q.data());
		}, &p);
		run("data+Q", a, -1, [&](void **v, void *out) {
			return t.recov_dataq(disks, bytes, a, v, P.data(), out);
		}, &q);
		for (int b = a + 1; b < disks; b++)
			run("two data", a, b, [&](void **v, void *) {
				return t.recov_2data(disks, bytes, a, b, v, P.data(), Q.data());
			}, nullptr);
	}
}

TEST(EcRaid6, EveryLoss)
{
	for (const named_table &nt : raid6_tables()) {
		every_loss(nt, 13, 4096, 0);
		every_loss(nt, 13, 4099, 1);
		every_loss(nt, 2, 100, 0);
		// With one disk the pair loop never runs, so only the data+P and data+Q losses are
		// checked.
		every_loss(nt, 1, 100, 0);
	}
}

} // namespace
