// Creates, reopens and re-saves a storage on a memory disk a thousand times,
// checking the superblock's slot and sequence after every step.
#include <ruk/co.h>
#include <ruk/cpu.h>
#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/random.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "stor_eng.h"

#define CHECK(cond) RUK_CHECK(cond)

namespace {

// Seeded in main; decides both the disk setup and the flush counts.
ruk_rand_state rs;

void cycle(stor_disk *disk)
{
	stor_engine e;
	// Every cycle creates over the same disk, so a new storage must start at slot 0, sequence 1,
	// whatever earlier cycles left there.
	CHECK(storage_create(&e, disk, nullptr, 0, nullptr) == 0);
	CHECK(e.cur_slot == 0 && e.cur_seq == 1);
	storage_close(&e);

	CHECK(storage_open(&e, disk, nullptr) == 0);
	CHECK(e.cur_slot == 0 && e.cur_seq == 1);
	u64 n = ruk_rand_range(&rs, 0, 15);
	for (u64 i = 0; i < n; i++)
		CHECK(storage_flush_sb(&e, 1) == 0);
	// Each flush raises the sequence by one and switches slot: n=3 gives sequence 4 and slot 1.
	CHECK(e.cur_seq == n + 1 && u64(e.cur_slot) == n % 2);
	storage_close(&e);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 7;
	ruk_profile_enable(0);
	ruk_srandomdev(&rs);
	ruk_check_build_version(RUK_BUILD_VERSION);
	stor_disk disk;
	mem_disk_create(&disk, 0x8400, 256, ruk_random(&rs) & 1);
	ruk_process proc;
	CHECK(ruk_process_init(&proc) == 0);
	CHECK(ruk_process_start(&proc, "eventloop") == 0);
	ruk_move_to_coroutine(&proc);
	for (int i = 0; i < 1000; i++)
		cycle(&disk);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	// The disk is closed only after the process has finished.
	disk.close(&disk);
	return 0;
}
