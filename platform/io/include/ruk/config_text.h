/* Configuration text: lines "name = value".
 *
 * Syntax: spaces and tabs around the name and the value are trimmed; a line
 * whose first non-blank character is '#' is a comment; blank lines are
 * skipped; "\r\n" line ends are accepted and the last line may lack its
 * newline. A line without '=' or with an empty name fails the whole parse
 * (NULL, and the line number is logged at level 2). A value may be empty.
 *
 * The names and values are terminated in place in the caller's buffer, which
 * must be writable and outlive the configuration. A name given several times
 * keeps every value: the newest is found first and `older` leads back to the
 * previous ones.
 *
 * Lookups allocate nothing. Not thread-safe against ruk_config_unset().
 */
#ifndef RUK_CONFIG_TEXT_H
#define RUK_CONFIG_TEXT_H

#include "types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_config ruk_config;

typedef struct ruk_config_node {
	const char *name, *value;
	const struct ruk_config_node *older; /* the previous value of the same name, or NULL */
} ruk_config_node;

/* Parses `len` bytes of `buf`; NULL on a syntax error or no memory. */
ruk_config *ruk_read_config_mem(char *buf, size_t len);
/* The newest value of `name`, or NULL. */
const char *ruk_config_getstr(const ruk_config *c, const char *name);
/* Parses the newest value of `name` as a decimal integer with an optional
 * sign into `size` (1, 2, 4 or 8) bytes in host order. The value must lie in
 * [-2^(8 size - 1), 2^(8 size) - 1], so either signedness fits. 0;
 * -RUK_ERR_NOTFOUND when the name is absent; -RUK_ERR_INVAL for text that is
 * not such a number or a bad size. `place` is unchanged on error. */
int ruk_config_getint(const ruk_config *c, const char *name, void *place, u32 size);
/* The newest node of `name`, or NULL. */
const ruk_config_node *ruk_config_get_node(const ruk_config *c, const char *name);
/* Removes every value of `name`: 1 when it had any, 0 when it was absent. */
int ruk_config_unset(ruk_config *c, const char *name);
void ruk_free_config(ruk_config *c);

RUK_EXTERN_C_END

#endif
