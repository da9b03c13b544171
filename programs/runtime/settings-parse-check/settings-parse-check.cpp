// settings-parse-check: configuration text with a comment, a blank line and
// names given more than once: the newest value wins, every older value stays
// reachable newest first, and unsetting a name removes all of its values.
// No runtime process; a failed check is a bug stop.
#include <string.h>

#include <ruk/config_text.h>
#include <ruk/log.h>

#include <ruk/args.h>

namespace {

// Parsed in place, so writable.
char text[] = "# comment\n\nstr1 = xx\nstr1 = one\nmult = m1\nstr2 = two\nval1 = 1\n"
	      "mult = m2\nval2 = yy\nval2 = 2\nmult = m3\n";
static_assert(sizeof text - 1 == 101);

bool str_is(const char *s, const char *want)
{
	return s && strcmp(s, want) == 0;
}

void check_int(const ruk_config *c, const char *name, s32 want)
{
	s32 v = -1;
	RUK_CHECK(ruk_config_getint(c, name, &v, sizeof v) == 0);
	RUK_CHECK(v == want);
}

// The newest value first, then each older one, then nothing.
void check_chain(const ruk_config *c, const char *name, const char *const *values, int n)
{
	const ruk_config_node *node = ruk_config_get_node(c, name);
	for (int i = 0; i < n; i++, node = node->older) {
		RUK_CHECK(node && str_is(node->name, name));
		RUK_CHECK(str_is(node->value, values[i]));
	}
	RUK_CHECK(!node);
}

void check_unset(ruk_config *c, const char *name)
{
	RUK_CHECK(ruk_config_unset(c, name) == 1);
	RUK_CHECK(!ruk_config_getstr(c, name));
	RUK_CHECK(!ruk_config_get_node(c, name));
	RUK_CHECK(ruk_config_unset(c, name) == 0);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_config *c = ruk_read_config_mem(text, sizeof text - 1);
	RUK_CHECK(c);
	RUK_CHECK(str_is(ruk_config_getstr(c, "str1"), "one"));
	RUK_CHECK(str_is(ruk_config_getstr(c, "str2"), "two"));
	check_int(c, "val1", 1);
	check_int(c, "val2", 2);
	const char *const mult[] = {"m3", "m2", "m1"};
	check_chain(c, "mult", mult, 3);
	check_unset(c, "mult");
	check_unset(c, "str1");
	ruk_free_config(c);
	return 0;
}
