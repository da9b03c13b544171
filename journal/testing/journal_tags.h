/* The journal's tracked-allocation tags, for tests that look for leaks. */
#ifndef JOURNAL_TESTING_JOURNAL_TAGS_H
#define JOURNAL_TESTING_JOURNAL_TAGS_H

#include "ruk/types.h"

/* Live blocks over every tag of the journal (0 for a tag never used). */
s64 journal_live_blocks();

#endif
