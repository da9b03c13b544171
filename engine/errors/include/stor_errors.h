/* Error codes of the storage components.
 *
 * The engine, the LSM tree and the file store return these, negated like the
 * runtime's codes (-STOR_ERR_CHECKSUM is -500), in the range the runtime
 * leaves to storage (RUK_ERR_STORAGE_BASE and up). The engine owns them; the
 * LSM tree, which does not stand on the engine, links only this header's
 * target (stor_errors), so that each code is defined once.
 */
#ifndef STOR_ERRORS_H
#define STOR_ERRORS_H

#include "ruk/errors.h"

RUK_EXTERN_C_BEGIN

enum stor_err_code {
	/* page checksum or authentication-tag mismatch, or a failed page encryption */
	STOR_ERR_CHECKSUM = RUK_ERR_STORAGE_BASE + 0,
	/* LSM page checksum mismatch */
	STOR_ERR_LSM_CHECKSUM = RUK_ERR_STORAGE_BASE + 1,
	/* corrupted or inconsistent storage structure: journal, record, missing
	 * zone stream, persistent-memory area */
	STOR_ERR_CORRUPT = RUK_ERR_STORAGE_BASE + 2,
	/* corrupted file-store metadata in the key space */
	STOR_ERR_FS_CORRUPT = RUK_ERR_STORAGE_BASE + 3,
	/* the zone journal has just started a new zone: a writer that asked to be
	 * told writes its state dump first, then retries */
	STOR_ERR_NEW_ZONE = RUK_ERR_STORAGE_BASE + 4,
};

RUK_EXTERN_C_END

#endif
