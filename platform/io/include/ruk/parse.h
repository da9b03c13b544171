/* Parsing of human-written quantities.
 *
 * parse_diskspace: decimal digits with an optional suffix K, M, G or T
 * (binary multiples, either case), e.g. "4096", "64M", "2g". No sign, no
 * blanks, no fraction. 0, or -RUK_ERR_INVAL for an empty text, trailing
 * characters or a value above 2^64 - 1; *out is unchanged on error.
 */
#ifndef RUK_PARSE_H
#define RUK_PARSE_H

#include "types.h"

RUK_EXTERN_C_BEGIN

int parse_diskspace(const char *text, u64 *out);

RUK_EXTERN_C_END

#endif
