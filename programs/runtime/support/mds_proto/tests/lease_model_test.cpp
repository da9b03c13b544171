// The lease check's expectations against cases worked out by hand from the
// namespace rules: "ab" (length 2) and "ab/cd" (5) are followed by "/".
#include <gtest/gtest.h>

#include <ruk/errors.h>

#include "lease_model.h"
#include "mds_proto.h"

namespace {

// X and S are short names for the two lease kinds a prefix can hold in the model. Every row below
// gives a prefix one of them or 0 (no lease).
constexpr u32 X = MDS_LEASE_EXCL, S = MDS_LEASE_SHARED;

// One prefix of the path, keyed by its length l; for example 2 stands for "ab" and 5 for "ab/cd".
// The other fields are copied into the model slot for that length.
struct pre {
	u32 l;
	bool is_dir;
	u64 id;
	u32 lease;
};

// Builds the model for one row. Entries in existing become prefixes that exist, with their
// directory flag, id and lease. Entries in leases_only set only the lease of their slot and leave
// its other fields alone, which is how rows describe a missing prefix that is still leased, such
// as {7, 0, 0, X}.
lease_model model(bool posix, std::initializer_list<pre> existing, std::initializer_list<pre> leases_only = {})
{
	lease_model m;
	m.posix = posix;
	for (const pre &p : existing)
		m.p[p.l] = {.exists = true, .is_dir = p.is_dir, .id = p.id, .lease = p.lease};
	// This loop runs after existing, so a leases_only entry for a length already in existing
	// replaces only that prefix's lease.
	for (const pre &p : leases_only)
		m.p[p.l].lease = p.lease;
	return m;
}

TEST(LeaseModel, FileResults)
{
	// The first five fields after name are passed unchanged to expect_file_result. want is either
	// a set of MDS_FILE_* result bits or a negative error code.
	struct row {
		const char *name;
		lease_model m;
		u32 op, flags;
		u64 id;
		u32 l;
		int want;
	};
	const u32 touch = MDS_FILE_TOUCH, resolve = MDS_FILE_RESOLVE, rename = MDS_FILE_RENAME;
	const u32 C = MDS_FILE_FL_CREATE, D = MDS_FILE_FL_DELETE, F1 = MDS_FILE_FL_1;
	// In "rename picks the longest holder", id 7 sits at lengths 2 and 5, and only length 5 holds
	// X. The row expects success, so the source's lease must be taken from the longest prefix that
	// carries the id. In "posix rename under a file", the target at length 4 lies below an
	// existing non-directory at length 1, so the row expects NOTFOUND even though every lease is
	// present.
	const row rows[] = {
		{"rename onto the same prefix", model(false, {{2, false, 1001, X}}), rename, 0, 1001, 2, 0},
		{"rename onto an existing prefix", model(false, {{2, false, 1001, X}, {5, false, 1002, X}}),
		 rename, 0, 1001, 5, MDS_FILE_RENAMED | MDS_FILE_DELETED},
		{"rename onto a missing prefix", model(false, {{2, false, 1001, X}}, {{7, 0, 0, X}}), rename, 0,
		 1001, 7, MDS_FILE_RENAMED},
		{"rename of an unknown id", model(false, {{2, false, 1001, X}}), rename, 0, 999, 2, -RUK_ERR_NOTFOUND},
		{"rename picks the longest holder", model(false, {{2, false, 7, 0}, {5, false, 7, X}}, {{6, 0, 0, X}}),
		 rename, 0, 7, 6, MDS_FILE_RENAMED},
		{"rename without the target's lease", model(false, {{2, false, 1001, X}}), rename, 0, 1001, 5,
		 -RUK_ERR_LEASE},
		{"rename without the source's lease", model(false, {{2, false, 1001, S}}, {{5, 0, 0, X}}), rename, 0,
		 1001, 5, -RUK_ERR_LEASE},
		{"posix rename of a non-empty source", model(true, {{2, true, 1001, X}, {4, false, 1002, 0}},
							  {{1, 0, 0, X}}),
		 rename, MDS_FL_POSIX, 1001, 1, -RUK_ERR_NOTEMPTY},
		{"posix rename under a file", model(true, {{2, false, 1001, X}, {1, false, 1002, X}}, {{4, 0, 0, X}}),
		 rename, MDS_FL_POSIX, 1002, 4, -RUK_ERR_NOTFOUND},
		{"touch of a missing prefix", model(false, {}), touch, F1, 0, 4, -RUK_ERR_NOTFOUND},
		{"resolve of a missing prefix", model(false, {}), resolve, 0, 0, 4, -RUK_ERR_NOTFOUND},
		{"delete of a missing prefix", model(false, {}), touch, D, 0, 4, 0},
		{"create without a lease", model(false, {}), resolve, C, 0, 4, -RUK_ERR_LEASE},
		{"create under a shared lease", model(false, {}, {{4, 0, 0, S}}), resolve, C, 0, 4, -RUK_ERR_LEASE},
		{"create", model(false, {}, {{4, 0, 0, X}}), resolve, C | F1, 0, 4, MDS_FILE_CREATED},
		{"create of an existing prefix", model(false, {{4, false, 1, X}}), resolve, C, 0, 4, 0},
		{"delete", model(false, {{4, false, 1, X}}), resolve, D, 0, 4, MDS_FILE_DELETED},
		{"resolve needs no lease", model(false, {{4, false, 1, 0}}), resolve, 0, 0, 4, 0},
		{"posix resolve under a file", model(true, {{2, false, 1, 0}, {4, false, 2, 0}}), resolve, MDS_FL_POSIX,
		 0, 4, -RUK_ERR_NOTFOUND},
		{"posix resolve under a missing directory", model(true, {{4, false, 2, 0}}), resolve, MDS_FL_POSIX, 0,
		 4, -RUK_ERR_NOTFOUND},
		{"posix touch skips the ancestor check", model(true, {{4, false, 2, 0}}), touch, MDS_FL_POSIX, 0, 4, 0},
		{"posix delete of a non-empty directory", model(true, {{2, true, 1, X}, {4, false, 2, 0}}), resolve,
		 D | MDS_FL_POSIX, 0, 2, -RUK_ERR_NOTEMPTY},
		{"posix delete of a prefix not followed by a slash", model(true, {{1, false, 1, X}, {4, false, 2, 0}}),
		 resolve, D | MDS_FL_POSIX, 0, 1, MDS_FILE_DELETED},
	};
	for (const row &r : rows) {
		// All rows share one EXPECT_EQ, so the trace names the failing row.
		SCOPED_TRACE(r.name);
		EXPECT_EQ(expect_file_result(r.m, r.op, r.flags, r.id, r.l), r.want);
	}
}

TEST(LeaseModel, LeaseResults)
{
	// flags combine the MDS_LEASE_* bits with MDS_FL_POSIX. want is the granted or released bits
	// as an int, 0, or a negative error code.
	struct row {
		const char *name;
		lease_model m;
		u32 flags, l;
		int want;
	};
	const u32 G = MDS_LEASE_GRANTED, R = MDS_LEASE_RELEASED, DET = MDS_LEASE_DETAILS;
	const u32 IF = MDS_LEASE_IF_HELD, ID = MDS_LEASE_WANT_ID, P = MDS_FL_POSIX;
	// DET comes back only when the prefix exists: "details of a missing prefix" yields G alone.
	// Under POSIX it also needs the ancestor at length 2 to be a directory, which is why the two
	// last rows differ only in that is_dir flag.
	const row rows[] = {
		{"only 0x10 without a lease", model(false, {}), IF, 4, -RUK_ERR_NOTFOUND},
		{"0x12 without a lease", model(false, {}), IF | X, 4, -RUK_ERR_NOTFOUND},
		{"grant", model(false, {}), X, 4, int(G)},
		{"grant while held", model(false, {}, {{4, 0, 0, S}}), X | IF, 4, int(G)},
		{"release", model(false, {}, {{4, 0, 0, X}}), 0, 4, int(R)},
		{"query while held", model(false, {}, {{4, 0, 0, X}}), MDS_LEASE_QUERY, 4, 0},
		{"release of nothing", model(false, {}), 0, 4, 0},
		{"details of an existing prefix", model(false, {{4, false, 1, 0}}), S | ID, 4, int(G | DET)},
		{"details of a missing prefix", model(false, {}), S | ID, 4, int(G)},
		{"details on release", model(false, {{4, false, 1, X}}), ID, 4, int(R | DET)},
		{"posix details under a file", model(true, {{2, false, 1, 0}, {4, false, 2, 0}}), S | ID | P, 4, int(G)},
		{"posix details under a directory", model(true, {{2, true, 1, 0}, {4, false, 2, 0}}), S | ID | P, 4,
		 int(G | DET)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(expect_lease_result(r.m, r.flags, r.l), r.want);
	}
}

} // namespace
