// Moves zones at random between the free list and many zone streams of an
// empty zone table, checking the lists after every step and reloading the
// table image as a copy after every phase.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <ruk/co.h>
#include <ruk/cpu.h>
#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "stor_eng.h"

#define CHECK(cond) RUK_CHECK(cond)

namespace {

constexpr u32 gp_zones = 1022;

stor_info make_info()
{
	stor_info info{};
	info.zone_size = 256;
	info.zones = 1024;
	info.sb_zones = 2;
	return info;
}

const stor_info info = make_info();

u16 random_type()
{
	u32 t = u32(random() % 13 + 1);
	u32 s = u32(random() % 8);
	return u16((t << 8) | s);
}

u32 content(u16 type)
{
	return type >> 8;
}

u32 tag_content(const stor_zones &zs, u32 zone)
{
	return zs.image->tags[zone] >> 28;
}

u32 free_count(const stor_zones &zs)
{
	return zs.image->free_list.count;
}

// Loads a copy of the live image; fini re-checks its links.
void validate(stor_zones *zs)
{
	stor_zones copy;
	CHECK(stor_zones_init(&copy, &zs->info, zs->image) == 0);
	CHECK(memcmp(&copy.info, &zs->info, sizeof(stor_info)) == 0);
	stor_zones_fini(&copy);
}

void allocate_some(stor_zones *zs, stor_zone_stream *st)
{
	do {
		u32 k = u32(random() % 64);
		u32 before = st->list.count, got = 0;
		for (u32 i = 0; i < k; i++) {
			u64 id;
			if (stor_stream_allocate(zs, st, &id) == STOR_NO_ZONE) {
				CHECK(free_count(*zs) == 0);
				break;
			}
			got++;
		}
		CHECK(st->list.count == before + got);
	} while (st->list.count <= 64 && free_count(*zs) != 0);
	validate(zs);
}

// Moves every zone of `st` to other streams, head first, while a second
// iterator walks ahead: the ids it saw must be the ids of the new heads.
void reassign_all(stor_zones *zs, stor_zone_stream *st)
{
	u16 type = st->list.type;
	stor_zone_iter walk, head;
	stor_zone_first(zs, st, &walk);
	u32 expected = st->list.count;
	while (stor_zone_first(zs, st, &head) == 0) {
		CHECK(head.zone == walk.zone && head.zone_id == walk.zone_id);
		CHECK(st->list.count == expected);
		CHECK(tag_content(*zs, head.zone) == content(type));
		u16 other;
		do
			other = random_type();
		while (other == type);
		stor_zone_stream *to = stor_zones_get_stream(zs, other);
		CHECK(to != nullptr);
		stor_zone_next(zs, &walk);
		stor_zone_reassign(zs, to, st, head.zone);
		CHECK(tag_content(*zs, head.zone) == content(other));
		expected--;
	}
	CHECK(walk.zone == STOR_NO_ZONE && head.zone == STOR_NO_ZONE);
	CHECK(st->list.count == 0);
}

// Frees every second zone of the stream (the second, fourth, ...).
void free_every_second(stor_zones *zs, stor_zone_stream *st)
{
	stor_zone_iter it;
	u32 i = 0;
	for (int r = stor_zone_first(zs, st, &it); r == 0; i++) {
		u32 z = it.zone;
		r = stor_zone_next(zs, &it);
		if (i % 2)
			stor_zone_free(zs, st, z);
	}
}

u32 free_all(stor_zones *zs)
{
	u32 freed = 0;
	for (u32 i = 0; i < zs->image->nr_streams; i++) {
		stor_zone_stream *st = &zs->image->streams[i];
		stor_zone_iter it;
		for (int r = stor_zone_first(zs, st, &it); r == 0; freed++) {
			u32 z = it.zone;
			r = stor_zone_next(zs, &it);
			stor_zone_free(zs, st, z);
		}
	}
	return freed;
}

void run_round(stor_zones *zs)
{
	CHECK(free_count(*zs) == gp_zones);
	for (int countdown = 1000;;) {
		do {
			stor_zone_stream *st = stor_zones_get_stream(zs, random_type());
			CHECK(st != nullptr);
			allocate_some(zs, st);
			reassign_all(zs, st);
			ruk_co_schedule();
		} while (free_count(*zs) != 0);
		validate(zs);
		if (--countdown == 0)
			break;
		u32 n = zs->image->nr_streams;
		stor_zone_stream *st = &zs->image->streams[random() % n];
		if (st->list.count)
			free_every_second(zs, st);
	}
	CHECK(free_all(zs) == gp_zones);
	validate(zs);
}

void body()
{
	stor_zones zs;
	stor_zones_init_empty(&zs, &info);
	validate(&zs);
	for (int round = 0; round < 10; round++)
		run_round(&zs);
	stor_zones_fini(&zs);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 7;
	unsigned seed = unsigned(time(nullptr));
	srandom(seed);
	RUK_TRACE(7, "seed %u", seed);
	ruk_profile_enable(0);
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_process proc;
	CHECK(ruk_process_init(&proc) == 0);
	CHECK(ruk_process_start(&proc, "eventloop") == 0);
	ruk_move_to_coroutine(&proc);
	body();
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	RUK_TRACE(7, "done");
	return 0;
}
