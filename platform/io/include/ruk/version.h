/* Build-version check between a program and this library. */
#ifndef RUK_VERSION_H
#define RUK_VERSION_H

#include "types.h"

RUK_EXTERN_C_BEGIN

#define RUK_IO_BUILD_VERSION "7.27.314"

/* The version string this library carries. */
const char *ruk_build_version(void);
/* True when `program_version` has the library's major.minor and a patch not
 * above the library's. */
bool ruk_build_version_compatible(const char *program_version);
/* Logs both strings at level 7; a fatal stop naming both when incompatible. */
void ruk_check_build_version(const char *program_version);

RUK_EXTERN_C_END

#endif
