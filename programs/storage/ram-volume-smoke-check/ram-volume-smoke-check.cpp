// Lays out a storage's information blocks on a memory disk and reads them
// back, without a runtime process.
#include <ruk/log.h>
#include <ruk/random.h>

#include <ruk/args.h>
#include "stor_eng.h"

#define CHECK(cond) RUK_CHECK(cond)

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 7;
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	stor_disk disk;
	mem_disk_create(&disk, 0x8400, 256, ruk_random(&rs) & 1);
	stor_info made, opened;
	CHECK(stor_create(&disk, nullptr, 0, nullptr, &made) == 0);
	CHECK(stor_open(&disk, &opened) == 0);
	CHECK(stor_info_validate(&opened) == 0);
	disk.close(&disk);
	RUK_TRACE(7, "done");
	return 0;
}
