/* The journal object of one journal file.
 *
 * Only the fields that the on-disk routines read and write are declared so
 * far: the format of the bound file, the expected commit sequence and the
 * current epoch. The life cycle and the commit pipeline add the rest.
 */
#ifndef JOURNAL_JOURNAL_H
#define JOURNAL_JOURNAL_H

#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

typedef struct journal {
	/* Format, set when a file is bound. */
	u32 version;	      /* 0x10 .. 0x14 */
	u8 page_aligned;      /* version above 0x10: the unit is 4096 bytes */
	u8 compressed;	      /* flag 0x1 */
	u8 compress_optional; /* flag 0x2 */
	u8 packed;	      /* flag 0x10 */

	/* State shared by replay and the commit pipeline. */
	u8 next_seq; /* commit sequence of the next transaction, 1..255 */
	u32 epoch;   /* current epoch, 1..0xFFFFFF */
} journal;

RUK_EXTERN_C_END

#endif
