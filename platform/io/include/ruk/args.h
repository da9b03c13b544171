/* Command-line rules shared by every program. On the C library alone (the
 * ruk_parse library), so that the programs that link nothing else use them
 * too.
 *
 * arg_u64(text, min, max, &v): text is a whole number from min to max in
 * decimal digits and nothing else: no sign, no blanks, no prefix, no suffix.
 * A value past 2^64 - 1 is out of range, never wrapped. True and *out set, or
 * false and *out unchanged.
 *
 * arg_s64: the same with one leading '-' allowed, for the options whose
 * meaning takes a negative value (min < 0); "-0" is 0.
 *
 * arg_number(text, min, max, &v) (C++): arg_u64 or arg_s64 by the type of v,
 * any integer width; arg_number(text, &v) takes the whole range of v's type.
 *
 * arg_log_level(text, &level): a log level, decimal from 0 to 255 as
 * RUK_LOG_LEVEL takes it.
 *
 * arg_refusal(buf, len, name, text): the message for a refused value of the
 * option or operand `name`, "invalid value '<text>' for <name>", written to
 * buf (cut to len) and returned, for a program's own message or fatal stop.
 *
 * heap_seed: the seed of the min-heap check and benchmark, the optional first
 * argument (a decimal number below 2^32), or else the microseconds XOR the
 * seconds of gettimeofday. Prints "Using seed=%u\n".
 *
 * no_arguments: a program that takes none refuses any, so that an unknown
 * option or a stray argument never ends in a silent success.
 *
 * Both refuse any other command line with a one-line usage on standard error
 * and exit status 1.
 *
 * operands_only: true when the command line holds from min to max arguments
 * and none of them looks like an option (begins with '-'), so that a
 * misspelt option is refused rather than taken for a file name; a file whose
 * name begins with '-' is named as "./-name". The program prints its own
 * usage (its text and status are the program's) when the test fails.
 */
#ifndef RUK_ARGS_H
#define RUK_ARGS_H

#include <stddef.h>

#include "types.h"

RUK_EXTERN_C_BEGIN

bool arg_u64(const char *text, u64 min, u64 max, u64 *out);
bool arg_s64(const char *text, s64 min, s64 max, s64 *out);
bool arg_log_level(const char *text, int *level);
const char *arg_refusal(char *buf, size_t len, const char *name, const char *text);

u32 heap_seed(int argc, char **argv);
void no_arguments(int argc, char **argv);
bool operands_only(int argc, char **argv, int min, int max);

RUK_EXTERN_C_END

#ifdef __cplusplus
#include <limits>
#include <type_traits>

template <class T>
bool arg_number(const char *text, std::type_identity_t<T> min, std::type_identity_t<T> max, T *out)
{
	static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
	if constexpr (std::is_signed_v<T>) {
		s64 v;
		if (!arg_s64(text, min, max, &v))
			return false;
		*out = T(v);
	} else {
		u64 v;
		if (!arg_u64(text, min, max, &v))
			return false;
		*out = T(v);
	}
	return true;
}

template <class T> bool arg_number(const char *text, T *out)
{
	return arg_number(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), out);
}
#endif

#endif
