#include "journal_tags.h"

#include "ruk/mem.h"

s64 journal_live_blocks()
{
	static constexpr const char *kTags[] = {
		"journal:35",	      "journal:171",	    "journal:617",	  "journal:618",
		"journal:557",	      "journal:573",	    "journal:667",	  "journal:877",
		"journal:1083",	      "journal:1161",	    "journal:254",	  "journal:314",
		"journal:320",	      "journal_commit:396", "journal_commit:406", "journal_commit:436",
		"journal_commit:439", "journal_commit:447", "journal_commit:450", "journal_commit:115",
		"journal_commit:221"};
	s64 n = 0;
	for (const char *t : kTags)
		if (const ruk_alloc_site *s = ruk_alloc_site_find(t))
			n += ruk_alloc_site_live_blocks(s);
	return n;
}
