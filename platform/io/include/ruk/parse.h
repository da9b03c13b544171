/* Parsing of human-written quantities.
 *
 * parse_diskspace: decimal digits with an optional suffix K, M, G or T
 * (binary multiples, either case), e.g. "4096", "64M", "2g". No sign, no
 * blanks, no fraction. 0, or -RUK_ERR_INVAL for an empty text, trailing
 * characters or a value above 2^64 - 1; *out is unchanged on error.
 *
 * parse_decimal: decimal digits only (no sign, no blanks, no suffix) of a
 * value at most max, e.g. a seed or a count. 0, or -RUK_ERR_INVAL for an
 * empty text, any other character or a value above max; *out is unchanged
 * on error.
 *
 * parse_number: a number in one of the forms that strtoul takes with base 0,
 * but whole and unsigned: decimal digits, "0x" or "0X" and hexadecimal
 * digits, or "0" and octal digits (e.g. "42", "0x2a", "052"), at most max.
 * 0, or -RUK_ERR_INVAL for an empty text, a sign, blanks, a digit outside
 * the base, a prefix without digits, trailing characters or a value above
 * max; *out is unchanged on error.
 *
 * parse_time_duration: one or more groups of a decimal number (an optional
 * fraction after one '.') and a unit: w, d, h, m, s or ms ("ms" is taken
 * before "m"), e.g. "1w2d3h4m5s", "1.5s", "128ms". The result is in
 * milliseconds, computed in exact decimal (never binary floating point) and
 * truncated below one millisecond. 0, or -RUK_ERR_INVAL for an empty text, a
 * number without a unit, an unknown unit, a sign, a second '.', a unit
 * without a number, or a total above 2^64 - 1; *ms is unchanged on error.
 */
#ifndef RUK_PARSE_H
#define RUK_PARSE_H

#include "types.h"

RUK_EXTERN_C_BEGIN

int parse_diskspace(const char *text, u64 *out);
int parse_decimal(const char *text, u64 max, u64 *out);
int parse_number(const char *text, u64 max, u64 *out);
int parse_time_duration(const char *text, u64 *ms);

RUK_EXTERN_C_END

#endif
