/* File store: the instance that ties the storage engine, the key-value store
 * and the data journal into one storage, its configuration and its life
 * cycle. Objects are read and written through stor_fs_io.h.
 *
 * The instance is opaque to callers: they make it with fs_instance_alloc,
 * configure it, start it with fs_init and end it with fs_shutdown and
 * fs_instance_free.
 *
 * Calls run in coroutines of the runtime's event loop and return 0 or a
 * negative error code (stor_eng.h).
 */
#ifndef FILESTORE_STOR_FS_H
#define FILESTORE_STOR_FS_H

#include "blk_disk.h"
#include "lsm/lsm_db.h"
#include "stor_eng.h"

RUK_EXTERN_C_BEGIN

typedef struct fs_instance fs_instance;

typedef struct fs_disk_info {
	u64 disk_bytes;
	u64 free_bytes;
	u8 storage_id[16];
} fs_disk_info;

/* Configuration, before fs_init. */
fs_instance *fs_instance_alloc(void);
void fs_set_readonly(fs_instance *fs);
int fs_set_disk(fs_instance *fs, const char *path);
int fs_set_disk_fd(fs_instance *fs, const blk_open_info *info);
void fs_set_disk_zbd(fs_instance *fs, stor_disk *disk);
int fs_set_cache(fs_instance *fs, const char *path);
int fs_set_cache_fd(fs_instance *fs, const blk_open_info *info);
void fs_set_cache_zbd(fs_instance *fs, stor_disk *disk);
int fs_set_pmem(fs_instance *fs, const char *path);
int fs_set_pmem_fd(fs_instance *fs, int fd);
void fs_set_lsm_cache_size(fs_instance *fs, u64 bytes);
int fs_open_disk_fd(const char *path, blk_open_info *info, bool readonly);

/* Life cycle. On failure of fs_init the instance must still be freed. */
int fs_init(fs_instance *fs, const u8 owner_id[32], const void *key, u32 key_len, bool create,
	    const lsm_options *opts);
int fs_sync_all(fs_instance *fs);
int fs_shutdown(fs_instance *fs);
void fs_instance_free(fs_instance *fs);

void fs_get_free_space(fs_instance *fs, u64 *free_bytes, u64 *total_bytes);
u64 fs_get_user_data_size(fs_instance *fs);
/* owner_id may be NULL. */
int fs_get_disk_info(fs_instance *fs, fs_disk_info *info, u8 *owner_id);

RUK_EXTERN_C_END

#endif
