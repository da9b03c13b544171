/*
 * Predicts the answer a file or lease request should get from a model of path prefixes. m.p[l]
 * describes the prefix of length l (exists, is_dir, id, lease bits), and m.posix turns on the
 * directory rules. expect_file_result and expect_lease_result return a negative RUK error or the
 * reply's result bits, and the first check that fails decides which error. Renames go through
 * expect_rename, which finds the source by id with lease_model_source.
 */
#include "lease_model.h"

#include <ruk/errors.h>

#include "mds_proto.h"

namespace {

// True when any longer prefix up to lease_model_len exists; not_empty uses this for a '/'-ended
// prefix.
bool longer_exists(const lease_model &m, u32 l)
{
	for (u32 i = l + 1; i <= lease_model_len; i++)
		if (m.p[i].exists)
			return true;
	return false;
}

// Every "/"-ended prefix shorter than l is an existing directory.
bool ancestors_are_dirs(const lease_model &m, u32 l)
{
	for (u32 i = 1; i < l; i++)
		if (lease_model_dir_end(i) && !(m.p[i].exists && m.p[i].is_dir))
			return false;
	return true;
}

// Only the exclusive bit counts; a shared lease allows no change.
bool has_exclusive(const lease_model &m, u32 l)
{
	return m.p[l].lease & MDS_LEASE_EXCL;
}

bool not_empty(const lease_model &m, u32 l)
{
	return lease_model_dir_end(l) && longer_exists(m, l);
}

// Checks run in this order: source lookup, leases on both ends, then the POSIX rules, so a missing
// source wins over a missing lease. Renaming onto itself gives 0; otherwise RENAMED, plus DELETED
// when the target existed.
int expect_rename(const lease_model &m, u64 id, u32 target)
{
	u32 src = lease_model_source(m, id);
	if (!src)
		return -RUK_ERR_NOTFOUND;
	if (!has_exclusive(m, src) || !has_exclusive(m, target))
		return -RUK_ERR_LEASE;
	if (m.posix) {
		if (not_empty(m, src))
			return -RUK_ERR_NOTEMPTY;
		if (!ancestors_are_dirs(m, target))
			return -RUK_ERR_NOTFOUND;
		if (not_empty(m, target))
			return -RUK_ERR_NOTEMPTY;
	}
	if (src == target)
		return 0;
	return static_cast<int>(MDS_FILE_RENAMED | (m.p[target].exists ? MDS_FILE_DELETED : 0));
}

} // namespace

// Scans down from the longest prefix, so the longest match wins; 0 means none, since prefix
// lengths start at 1.
u32 lease_model_source(const lease_model &m, u64 id)
{
	for (u32 l = lease_model_len; l >= 1; l--)
		if (m.p[l].exists && m.p[l].id == id)
			return l;
	return 0;
}

int expect_file_result(const lease_model &m, u32 op, u32 flags, u64 id, u32 l)
{
	if (op == MDS_FILE_RESOLVE && m.posix && !ancestors_are_dirs(m, l))
		return -RUK_ERR_NOTFOUND;
	if (op == MDS_FILE_RENAME)
		return expect_rename(m, id, l);
	bool exists = m.p[l].exists;
	if (!exists && !(flags & (MDS_FILE_FL_CREATE | MDS_FILE_FL_DELETE)))
		return -RUK_ERR_NOTFOUND;
	// A delete of a missing name gives 0 before the lease check, so it needs no lease.
	if (!exists && (flags & MDS_FILE_FL_DELETE))
		return 0;
	if ((flags & (MDS_FILE_FL_1 | MDS_FILE_FL_CREATE | MDS_FILE_FL_DELETE)) && !has_exclusive(m, l))
		return -RUK_ERR_LEASE;
	if (m.posix && (flags & MDS_FILE_FL_DELETE) && not_empty(m, l))
		return -RUK_ERR_NOTEMPTY;
	if (flags & MDS_FILE_FL_DELETE)
		return exists ? MDS_FILE_DELETED : 0;
	return (flags & MDS_FILE_FL_CREATE) && !exists ? MDS_FILE_CREATED : 0;
}

int expect_lease_result(const lease_model &m, u32 flags, u32 l)
{
	bool held = m.p[l].lease != 0;
	if ((flags & MDS_LEASE_IF_HELD) && !held)
		return -RUK_ERR_NOTFOUND;
	u32 r = 0;
	// Shared or exclusive grants. A request with neither releases a held lease unless flags are
	// exactly MDS_LEASE_QUERY: flags 0 on a held lease give RELEASED, 0x100 gives 0.
	if (flags & (MDS_LEASE_SHARED | MDS_LEASE_EXCL))
		r = MDS_LEASE_GRANTED;
	else if (held && flags != MDS_LEASE_QUERY)
		r = MDS_LEASE_RELEASED;
	if ((flags & MDS_LEASE_WANT_ID) && m.p[l].exists && (!m.posix || ancestors_are_dirs(m, l)))
		r |= MDS_LEASE_DETAILS;
	return static_cast<int>(r);
}
