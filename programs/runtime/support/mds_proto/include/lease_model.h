/* The model metadata-file-lease-check keeps of the namespace: the prefixes of
 * one path that do not end in "/", each with whether it exists, whether it is
 * a directory, the file id last seen for it and the lease held on it. The
 * expectations are pure functions of the model and a request, so tests run
 * them as tables.
 *
 * A result >= 0 is the reply's result bits; a negative one is the error the
 * reply must carry (its code is the value negated).
 */
#ifndef LEASE_MODEL_H
#define LEASE_MODEL_H

#include <string_view>

#include <ruk/types.h>

constexpr std::string_view lease_model_path = "ab/cd/efg/hklm/1234567890";
constexpr u32 lease_model_len = 25;

struct lease_prefix {
	bool exists = false;
	bool is_dir = false;
	u64 id = 0;
	u32 lease = 0; /* 0 none, else the granted lease bits */
};

struct lease_model {
	lease_prefix p[lease_model_len + 1]; /* by length; [0] unused */
	bool posix = false;
};

/* The prefix of length l is followed by "/" in the path. */
constexpr bool lease_model_dir_end(u32 l)
{
	return l < lease_model_len && lease_model_path[l] == '/';
}

/* The longest existing prefix holding `id`, or 0. */
u32 lease_model_source(const lease_model &m, u64 id);

/* A file request on the prefix of length l: operation, flags, and for a
 * rename the id of the source. */
int expect_file_result(const lease_model &m, u32 op, u32 flags, u64 id, u32 l);
/* A lease request with `flags` on the prefix of length l. */
int expect_lease_result(const lease_model &m, u32 flags, u32 l);

#endif
