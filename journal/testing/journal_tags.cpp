/*
 * Sums the live tracked blocks over every journal allocation tag, for leak checks.
 */
#include "journal_tags.h"

#include "journal_int.h"

#include "ruk/mem.h"

s64 journal_live_blocks()
{
	s64 n = 0;
	for (const char *t : journal_alloc_tags)
		if (const ruk_alloc_site *s = ruk_alloc_site_find(t))
			n += ruk_alloc_site_live_blocks(s);
	return n;
}
