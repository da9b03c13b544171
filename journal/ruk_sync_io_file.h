/* Synchronous-I/O files: opened files of the generic file interface whose
 * data requests run inline or on the runtime's synchronous-I/O threads; and
 * the table that turns system errors into the error kinds of file objects.
 */
#ifndef JOURNAL_RUK_SYNC_IO_FILE_H
#define JOURNAL_RUK_SYNC_IO_FILE_H

#include "ruk_gio.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

/* Error kinds of file objects and journal completions. */
enum {
	RUK_FILE_ERR_NONE = 0,
	RUK_FILE_ERR_NOSPC = 5,	 /* ENOSPC, EDQUOT */
	RUK_FILE_ERR_OTHER = 6,	 /* any other failure */
	RUK_FILE_ERR_NOENT = 8,	 /* ENOENT */
	RUK_FILE_ERR_NOTDIR = 24, /* ENOTDIR */
	RUK_FILE_ERR_ISDIR = 25,	 /* EISDIR */
	RUK_FILE_ERR_NOMEM = 33,	 /* ENOMEM, ENFILE, EMFILE */
	RUK_FILE_ERR_EXIST = 70,	 /* EEXIST */
};

/* Error kind of a positive errno (0 for 0). */
u32 ruk_sync_io_file_translate_error(int err);
/* Error kind of a result: the translation of -result when negative, else 0. */
static inline u32 ruk_sync_io_file_result_kind(s64 result)
{
	return result < 0 ? ruk_sync_io_file_translate_error((int)-result) : 0;
}

RUK_EXTERN_C_END

#endif
