// Synchronous-I/O files and the error-kind table.
#include "ruk_sync_io_file.h"

#include <cerrno>

// Several errno values share one kind, so callers cannot tell them apart afterwards: ENFILE and
// EMFILE report the same kind as ENOMEM.
u32 ruk_sync_io_file_translate_error(int err)
{
	switch (err) {
	case 0:
		return RUK_FILE_ERR_NONE;
	case ENOENT:
		return RUK_FILE_ERR_NOENT;
	case ENOMEM:
	case ENFILE:
	case EMFILE:
		return RUK_FILE_ERR_NOMEM;
	case EEXIST:
		return RUK_FILE_ERR_EXIST;
	case ENOTDIR:
		return RUK_FILE_ERR_NOTDIR;
	case EISDIR:
		return RUK_FILE_ERR_ISDIR;
	case ENOSPC:
	case EDQUOT:
		return RUK_FILE_ERR_NOSPC;
	// Any unlisted value, including a negative one, falls here as kind 6.
	default:
		return RUK_FILE_ERR_OTHER;
	}
}
