// Runtime error codes: conversion from errno and names.
#include <cerrno>
#include <climits>
#include <utility>

#include "ruk/errors.h"

namespace {

// Several errno values share one code; the first match in a linear search wins.
constexpr std::pair<int, int> errno_map[] = {
	{EACCES, RUK_ERR_ACCESS},	{EPERM, RUK_ERR_ACCESS},
	{EPIPE, RUK_ERR_CLOSED},	{ECONNABORTED, RUK_ERR_CLOSED},
	{ENOTCONN, RUK_ERR_CLOSED},	{ENOSPC, RUK_ERR_NOSPACE},
	{EDQUOT, RUK_ERR_NOSPACE},	{EIO, RUK_ERR_IO},
	{ENOENT, RUK_ERR_NOTFOUND},	{EAGAIN, RUK_ERR_RETRY},
	{EINTR, RUK_ERR_RETRY},		{ECONNRESET, RUK_ERR_CONNRESET},
	{ECONNREFUSED, RUK_ERR_CONNRESET}, {EHOSTUNREACH, RUK_ERR_CONNRESET},
	{ENETUNREACH, RUK_ERR_CONNRESET}, {ETIMEDOUT, RUK_ERR_TIMEDOUT},
	{ESHUTDOWN, RUK_ERR_STOPPING},	{EBUSY, RUK_ERR_BUSY},
	{ENOTDIR, RUK_ERR_NOTDIR},	{EISDIR, RUK_ERR_ISDIR},
	{ENOTEMPTY, RUK_ERR_NOTEMPTY},	{EBADMSG, RUK_ERR_BADDATA},
	{EILSEQ, RUK_ERR_BADDATA},	{EINVAL, RUK_ERR_INVAL},
	{ENOMEM, RUK_ERR_NOMEM},	{ENFILE, RUK_ERR_NOMEM},
	{EMFILE, RUK_ERR_NOMEM},	{EROFS, RUK_ERR_ROFS},
	{ENOTSUP, RUK_ERR_NOTSUP},	{EOPNOTSUPP, RUK_ERR_NOTSUP},
	{ENOSYS, RUK_ERR_NOTSUP},	{EEXIST, RUK_ERR_EXISTS},
};

// Text for each runtime code, matched by linear search.
constexpr std::pair<int, const char *> names[] = {
	{RUK_ERR_ACCESS, "access denied"},
	{RUK_ERR_CLOSED, "connection closed"},
	{RUK_ERR_NOSPACE, "no space"},
	{RUK_ERR_IO, "I/O error"},
	{RUK_ERR_NOTFOUND, "not found"},
	{RUK_ERR_RETRY, "retry"},
	{RUK_ERR_CONNRESET, "connection reset or refused"},
	{RUK_ERR_TIMEDOUT, "timed out"},
	{RUK_ERR_STOPPING, "stopping"},
	{RUK_ERR_LEASE, "lease needed"},
	{RUK_ERR_BUSY, "lock or mapping refused"},
	{RUK_ERR_NOTDIR, "not a directory"},
	{RUK_ERR_ISDIR, "is a directory"},
	{RUK_ERR_NOTEMPTY, "not empty"},
	{RUK_ERR_BADDATA, "invalid data"},
	{RUK_ERR_INVAL, "invalid argument"},
	{RUK_ERR_MISMATCH, "mismatch"},
	{RUK_ERR_NOMEM, "out of memory or descriptors"},
	{RUK_ERR_ROFS, "read-only"},
	{RUK_ERR_NOTSUP, "not supported"},
	{RUK_ERR_EXISTS, "exists"},
	{RUK_SSL_ERROR, "TLS error"},
};

} // namespace

int ruk_errno_to_err(int err)
{
	// Accepts errno in either sign, so -ENOENT and ENOENT both give RUK_ERR_NOTFOUND; INT_MIN maps
	// to INT_MAX because negating it would overflow.
	if (err < 0)
		err = err == INT_MIN ? INT_MAX : -err;
	if (err == 0)
		return 0;
	for (const auto &[e, code] : errno_map)
		if (e == err)
			return code;
	// Any nonzero errno missing from the table becomes RUK_ERR_IO.
	return RUK_ERR_IO;
}

const char *ruk_strerror(int code)
{
	// Same sign folding as ruk_errno_to_err, so a negated code gets the same text.
	if (code < 0)
		code = code == INT_MIN ? INT_MAX : -code;
	if (code == 0)
		return "success";
	for (const auto &[c, text] : names)
		if (c == code)
			return text;
	// Unlisted codes at or above RUK_ERR_STORAGE_BASE all share one generic storage text.
	if (code >= RUK_ERR_STORAGE_BASE)
		return "storage component error";
	return "unknown error";
}
