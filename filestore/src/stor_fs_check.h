/* Consistency checks of the file-store key space and its key statistics,
 * over an LSM tree and the storage geometry. The instance-level calls
 * (fs_check_consistency, fs_dump_kv_stats) are thin wrappers of these. */
#ifndef FILESTORE_STOR_FS_CHECK_H
#define FILESTORE_STOR_FS_CHECK_H

#include "lsm/lsm_db.h"

RUK_EXTERN_C_BEGIN

typedef struct fs_check_target {
	lsm_db *db;
	u32 zones;
	u32 zone_pages;
	/* Zone type of a zone (fs_zone_content of stor_fs_int.h): a data zone is of
	 * FS_ZONE_DATA_JOURNAL, FS_ZONE_DATA_GC_JOURNAL or FS_ZONE_DATA. */
	u32 (*zone_type)(void *user, u32 zone);
	void *user;
} fs_check_target;

/* Zone types, zone usage, intersections and reverse links, in that order;
 * the first non-zero result: -STOR_ERR_FS_CORRUPT after logging every problem a check found,
 * an iterator error as it is, -1 when the filter cannot be mapped. */
int fs_check_keyspace(const fs_check_target *t);
/* Counts keys and value bytes per type and logs them at `level`; -STOR_ERR_FS_CORRUPT on a
 * key of unknown type. */
int fs_dump_keyspace_stats(u32 level, lsm_db *db);

RUK_EXTERN_C_END

#endif
