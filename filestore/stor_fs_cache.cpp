// Cache-device mirror of LSM zones. In this form no zone is mirrored: the
// stored cache id is left as it is, no LSM page operation is installed and
// every LSM page is served by the main disk.
#include "stor_fs.h"

int fs_cache_init(fs_instance *)
{
	return 0;
}

int fs_cache_zone_alloc(fs_instance *, u32)
{
	return 0;
}

int fs_cache_zone_free(fs_instance *, u32)
{
	return 0;
}

int fs_cache_zone_commit(fs_instance *, u32)
{
	return 0;
}

s64 fs_cache_convert_offs(fs_instance *, u64)
{
	return -1;
}
