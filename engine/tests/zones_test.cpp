// The zone table: a randomised comparison with a model of the lists, a table
// of damaged images, the flush protocol and the space accounting.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include <ruk/ruk_io.h>

#include "engine_co.h"
#include "engine_test.h"
#include "stor_eng.h"

using engine_test::spawn;
using engine_test::stop_at;
using engine_test::yield;

namespace {

constexpr u32 zone_pages = 256;

// Every table here has 256 zones, the first two of them superblock zones, so a fresh table starts
// with zones 2 to 255 free; the model and the first allocation in
// NewTableHandsOutLowestZonesAndKeepsIds both rely on this.
stor_info small_info(u32 zones = 256, u32 sb_zones = 2)
{
	stor_info info{};
	info.zone_size = zone_pages;
	info.zones = zones;
	info.sb_zones = sb_zones;
	return info;
}

// Copies the image bytes, sized by STOR_ZONE_IMAGE_SIZE for the zone count, so that two tables can
// be compared by value.
std::vector<u8> image_of(const stor_zones &zs)
{
	auto *p = reinterpret_cast<const u8 *>(zs.image);
	return {p, p + STOR_ZONE_IMAGE_SIZE(zs.info.zones)};
}

// A tag holds the content type in its top four bits and the next zone in the low 28 bits, so
// masking off the top four bits leaves the link.
u32 tag_next(u32 tag)
{
	return tag & 0x0FFFFFFF;
}

// Each test starts from an empty table over small_info; TearDown releases it only if an image was
// made.
class EngineZones : public engine_test::CoFixture {
protected:
	void SetUp() override
	{
		CoFixture::SetUp();
		info_ = small_info();
		stor_zones_init_empty(&zs_, &info_);
	}
	void TearDown() override
	{
		if (zs_.image)
			stor_zones_fini(&zs_);
		CoFixture::TearDown();
	}

	// Loads a copy of the live image and compares it byte for byte.
	void check_reload()
	{
		// Validation runs first, so a bad image fails here rather than inside init.
		ASSERT_EQ(stor_zones_validate(&info_, zs_.image), 0);
		stor_zones copy;
		ASSERT_EQ(stor_zones_init(&copy, &info_, zs_.image), 0);
		EXPECT_EQ(image_of(copy), image_of(zs_));
		// The free-page count of the table loaded from the image must equal the one kept up by the
		// allocations and frees.
		EXPECT_EQ(copy.free_pages, zs_.free_pages);
		stor_zones_fini(&copy);
	}

	stor_info info_;
	stor_zones zs_{};
};

// ---- model ----

struct Model {
	// The expected free list in order: allocation takes from the front and frees append at the
	// back. gen holds each type's expected generation, starting at 1.
	std::deque<u32> free;
	std::map<u16, std::deque<u32>> lists;
	std::map<u16, u64> gen;
};

// For the free list content is 0; for a stream it is type >> 8, so 0x401 gives 4. Each zone's tag
// must be that content in the top four bits, ORed with the following zone, or STOR_NO_ZONE for the
// last one.
void check_list(const stor_zones &zs, const stor_zone_list &l, const std::deque<u32> &m, u32 content)
{
	ASSERT_EQ(l.count, m.size());
	if (m.empty()) {
		EXPECT_EQ(l.head, STOR_NO_ZONE);
		EXPECT_EQ(l.tail, STOR_NO_ZONE);
		return;
	}
	EXPECT_EQ(l.head, m.front());
	EXPECT_EQ(l.tail, m.back());
	for (size_t i = 0; i < m.size(); i++) {
		u32 next = i + 1 < m.size() ? m[i + 1] : STOR_NO_ZONE;
		EXPECT_EQ(zs.image->tags[m[i]], (content << 28) | next) << "zone " << m[i];
	}
}

TEST_F(EngineZones, ModelComparison)
{
	// The seed is fixed and printed, so a failing sequence can be run again.
	const u32 seed = 20261212;
	printf("seed %u\n", seed);
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	// Returns a value in [0, n-1]; callers only pass sizes that are not zero.
	auto rnd = [&](u64 n) { return ruk_rand_range(&rs, 0, n - 1); };

	// Twenty types over content types 1 to 0xe, several sharing one, so zones move between streams
	// of the same and of different content types.
	const std::vector<u16> types = {0x100, 0x101, 0x102, 0x200, 0x201, 0x300, 0x400, 0x401,
					0x402, 0x403, 0x500, 0x600, 0x601, 0x700, 0x800, 0x900,
					0xa00, 0xa01, 0xb00, 0xe7f};
	Model m;
	for (u32 z = info_.sb_zones; z < info_.zones; z++)
		m.free.push_back(z);
	std::map<u16, stor_zone_stream *> streams;
	for (u16 t : types) {
		streams[t] = stor_zones_get_stream(&zs_, t);
		ASSERT_NE(streams[t], nullptr);
		m.gen[t] = 1;
		m.lists[t];
	}
	// Picks a random type with a nonempty list, or returns -1 if all are empty.
	auto nonempty = [&]() -> int {
		std::vector<u16> ne;
		for (auto &[t, l] : m.lists)
			if (!l.empty())
				ne.push_back(t);
		return ne.empty() ? -1 : ne[rnd(ne.size())];
	};

	for (int op = 1; op <= 3000; op++) {
		u16 t = types[rnd(types.size())];
		int what = int(rnd(3));
		// Allocation is forced while more than 200 zones are free. This keeps most zones in
		// streams, so the exhausted case, which returns STOR_NO_ZONE, can be reached.
		if (what == 0 || m.free.size() > 200) {
			u64 id = 0;
			u32 z = stor_stream_allocate(&zs_, streams[t], &id);
			if (m.free.empty()) {
				ASSERT_EQ(z, STOR_NO_ZONE);
				continue;
			}
			ASSERT_EQ(z, m.free.front());
			m.free.pop_front();
			m.lists[t].push_back(z);
			// A zone id is the generation plus the position in the list: with generation 3 and the
			// new zone second, the id is 4.
			ASSERT_EQ(id, m.gen[t] + m.lists[t].size() - 1);
		} else if (int from = nonempty(); from >= 0 && what == 1) {
			u16 f = u16(from);
			u32 z = m.lists[f].front();
			stor_zone_reassign(&zs_, streams[t], streams[f], z);
			m.lists[f].pop_front();
			m.gen[f]++;
			m.lists[t].push_back(z);
		} else if (from >= 0) {
			u16 f = u16(from);
			auto &l = m.lists[f];
			size_t pos = rnd(l.size());
			u32 z = l[pos];
			stor_zone_free(&zs_, streams[f], z);
			l.erase(l.begin() + long(pos));
			m.free.push_back(z);
		}
		// Free pages are checked after every operation; the full list walk and reload run every
		// 50th.
		ASSERT_EQ(zs_.free_pages, m.free.size() * zone_pages);
		if (op % 50)
			continue;
		check_list(zs_, zs_.image->free_list, m.free, 0);
		for (u16 ty : types) {
			stor_zone_stream *s = streams[ty];
			check_list(zs_, s->list, m.lists[ty], ty >> 8);
			EXPECT_EQ(s->generation, m.gen[ty]);
			stor_zone_iter it;
			size_t k = 0;
			// The walk must yield the list in order with ids gen + k, and end with zone
			// STOR_NO_ZONE and id 0.
			for (int r = stor_zone_first(&zs_, s, &it); r == 0; r = stor_zone_next(&zs_, &it), k++) {
				ASSERT_LT(k, m.lists[ty].size());
				EXPECT_EQ(it.zone, m.lists[ty][k]);
				EXPECT_EQ(it.zone_id, m.gen[ty] + k);
			}
			EXPECT_EQ(k, m.lists[ty].size());
			EXPECT_EQ(it.zone, STOR_NO_ZONE);
			EXPECT_EQ(it.zone_id, 0u);
		}
		check_reload();
		// An ASSERT inside a helper only returns from the helper, so the loop stops here.
		if (HasFatalFailure())
			return;
	}
}

TEST_F(EngineZones, NewTableHandsOutLowestZonesAndKeepsIds)
{
	stor_zone_stream *a = stor_zones_get_stream(&zs_, 0x400);
	stor_zone_stream *b = stor_zones_get_stream(&zs_, 0x401);
	EXPECT_EQ(stor_zones_find_stream(&zs_, 0x401), b);
	EXPECT_EQ(stor_zones_find_stream(&zs_, 0x402), nullptr);
	u64 id;
	for (u32 i = 0; i < 4; i++) {
		// The first four allocations get the lowest free zones, 2 to 5, with ids 1 to 4.
		EXPECT_EQ(stor_stream_allocate(&zs_, a, &id), 2 + i);
		EXPECT_EQ(id, 1 + i);
	}
	stor_zone_iter it;
	ASSERT_EQ(stor_zone_first(&zs_, a, &it), 0);
	ASSERT_EQ(stor_zone_next(&zs_, &it), 0);
	EXPECT_EQ(it.zone, 3u);
	u64 next_id = it.zone_id;
	// Moving a's head, zone 2, to b leaves zone 3 at a's head with the same id it had as second,
	// and raises a's generation to 2.
	stor_zone_reassign(&zs_, b, a, 2);
	stor_zone_iter head;
	ASSERT_EQ(stor_zone_first(&zs_, a, &head), 0);
	EXPECT_EQ(head.zone, 3u);
	EXPECT_EQ(head.zone_id, next_id);
	// Freeing the tail moves it back; freeing a middle zone keeps order.
	stor_zone_free(&zs_, a, 5);
	EXPECT_EQ(a->list.tail, 4u);
	stor_zone_free(&zs_, b, 2);
	// A freed zone goes to the tail of the free list.
	EXPECT_EQ(zs_.image->free_list.tail, 2u);
	EXPECT_EQ(a->generation, 2u);
	EXPECT_EQ(b->generation, 1u);
	check_reload();
}

// ---- damaged images ----

stor_zone_image *img(std::vector<u8> &v)
{
	return reinterpret_cast<stor_zone_image *>(v.data());
}

// Threads `zones` as one list into the tags.
void thread_list(stor_zone_image *im, stor_zone_list *l, const std::vector<u32> &zones, u32 content)
{
	l->count = u32(zones.size());
	l->head = zones.empty() ? STOR_NO_ZONE : zones.front();
	l->tail = zones.empty() ? STOR_NO_ZONE : zones.back();
	for (size_t i = 0; i < zones.size(); i++)
		im->tags[zones[i]] = (content << 28) | (i + 1 < zones.size() ? zones[i + 1] : STOR_NO_ZONE);
}

// After this setup a holds 2, 3, 4 and b holds 6; c holds 7, 8 and then 5, which was b's head. a
// and b share content type 4; c has 7.
TEST_F(EngineZones, DamagedImagesFailValidation)
{
	stor_zone_stream *a = stor_zones_get_stream(&zs_, 0x400);
	stor_zone_stream *b = stor_zones_get_stream(&zs_, 0x401);
	stor_zone_stream *c = stor_zones_get_stream(&zs_, 0x700);
	for (int i = 0; i < 3; i++)
		stor_stream_allocate(&zs_, a, nullptr);
	for (int i = 0; i < 2; i++)
		stor_stream_allocate(&zs_, b, nullptr);
	for (int i = 0; i < 2; i++)
		stor_stream_allocate(&zs_, c, nullptr);
	stor_zone_reassign(&zs_, c, b, b->list.head);
	const std::vector<u8> valid = image_of(zs_);
	ASSERT_EQ(stor_zones_validate(&info_, valid.data()), 0);
	// Records 0 and 2 hold a and c, the first and third streams made.
	auto sa = [](std::vector<u8> &v) { return &img(v)->streams[0]; };
	auto sc = [](std::vector<u8> &v) { return &img(v)->streams[2]; };

	struct Row {
		const char *name;
		std::function<void(std::vector<u8> &)> damage;
	};
	const Row rows[] = {
		// B's head sits inside A, so zones 3 and 4 are listed twice,
		// and 5 and 6 are in no list: every walk and the total pass.
		{"zone in two streams of one content type",
		 [&](std::vector<u8> &v) {
			 stor_zone_image *im = img(v);
			 std::vector<u32> rest;
			 for (u32 z = 7; z < info_.zones; z++)
				 rest.push_back(z);
			 thread_list(im, &im->free_list, rest, 0);
			 im->tags[5] = STOR_NO_ZONE;
			 im->tags[6] = STOR_NO_ZONE;
			 thread_list(im, &im->streams[0].list, {2, 3, 4}, 4);
			 thread_list(im, &im->streams[1].list, {3, 4}, 4);
			 // c is left as an empty list, so 7 and 8 are counted only in the rebuilt free list.
			 im->streams[2].list = {STOR_NO_ZONE, STOR_NO_ZONE, 0, 0x700, 0};
		 }},
		{"zone missing from every list",
		 [](std::vector<u8> &v) {
			 stor_zone_list &f = img(v)->free_list;
			 // Advancing the head past its first zone and lowering the count leaves that zone
			 // tagged but in no list.
			 f.head = tag_next(img(v)->tags[f.head]);
			 f.count--;
		 }},
		{"zone in streams of two content types",
		 [&](std::vector<u8> &v) {
			 stor_zone_list &l = sc(v)->list;
			 u32 stolen = sa(v)->list.tail;
			 // c's tail now links to a's tail under content 7, so that zone sits in lists of
			 // content 4 and 7.
			 img(v)->tags[l.tail] = (7u << 28) | stolen;
			 l.tail = stolen;
			 l.count++;
		 }},
		{"superblock tag", [](std::vector<u8> &v) { img(v)->tags[1] = STOR_NO_ZONE; }},
		{"free list type", [](std::vector<u8> &v) { img(v)->free_list.type = 0x100; }},
		{"count too high", [&](std::vector<u8> &v) { sa(v)->list.count++; }},
		{"count too low", [&](std::vector<u8> &v) { sa(v)->list.count--; }},
		{"wrong tail", [&](std::vector<u8> &v) { sa(v)->list.tail = sa(v)->list.head; }},
		{"next link out of range",
		 [&](std::vector<u8> &v) { img(v)->tags[sa(v)->list.head] = (4u << 28) | 5000; }},
		{"cycle",
		 [&](std::vector<u8> &v) {
			 img(v)->tags[sa(v)->list.tail] = (4u << 28) | sa(v)->list.head;
		 }},
		{"stream of type 0", [&](std::vector<u8> &v) { sa(v)->list.type = 0; }},
		{"stream of type 0x0F00", [&](std::vector<u8> &v) { sa(v)->list.type = 0x0F00; }},
		{"generation zero", [&](std::vector<u8> &v) { sa(v)->generation = 0; }},
		{"257 streams", [](std::vector<u8> &v) { img(v)->nr_streams = 257; }},
		{"unused record not pristine", [](std::vector<u8> &v) { img(v)->streams[10].cache_id = 1; }},
	};
	// Each row damages a fresh copy of the valid image, and both validate and init must reject it
	// with -1.
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<u8> v = valid;
		r.damage(v);
		EXPECT_EQ(stor_zones_validate(&info_, v.data()), -1);
		stor_zones copy{};
		EXPECT_EQ(stor_zones_init(&copy, &info_, v.data()), -1);
	}
}

// ---- flush protocol ----

int calls;
// The value counting_cb returns; a negative one stands for a flush that failed to start.
int cb_result;

int counting_cb(stor_zones *)
{
	calls++;
	return cb_result;
}

// Starts a coroutine that saves nothing and reports `flush_result`.
int flush_result;
int fake_flush_cb(stor_zones *zs)
{
	calls++;
	// The coroutine runs after the callback has returned. Lock and unlock move the dirty state to
	// flushing, and done reports the result.
	spawn([zs] {
		stor_zones_flush_lock(zs);
		stor_zones_flush_unlock(zs);
		stor_zones_flush_done(zs, flush_result);
	});
	return 0;
}

TEST_F(EngineZones, FlushThresholdAndBitmaps)
{
	calls = 0;
	cb_result = 0;
	zs_.flush_cb = counting_cb;
	EXPECT_FALSE(stor_zones_flush_needed(&zs_));
	stor_zone_stream *s = stor_zones_get_stream(&zs_, 0x100);
	// Creating a stream already marks the table dirty.
	EXPECT_TRUE(stor_zones_flush_needed(&zs_));
	for (int i = 0; i < 9; i++)
		stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(calls, 0);
	// The tenth allocation starts a flush, and the counts below show ten dirty items moved to
	// flushing.
	u32 z = stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(calls, 1);

	stor_zones_flush_lock(&zs_);
	stor_zones_flush_unlock(&zs_);
	EXPECT_EQ(zs_.flushing_count, 10u);
	EXPECT_EQ(zs_.dirty_count, 0u);
	EXPECT_EQ(zs_.flushing_dirty, 1);
	EXPECT_EQ(zs_.dirty, 0);
	// Zone z is tracked by bit z % 64 of word z / 64; lock and unlock moved it from dirty_map to
	// flushing_map.
	EXPECT_TRUE((zs_.flushing_map[z / 64] >> (z % 64)) & 1);
	EXPECT_FALSE((zs_.dirty_map[z / 64] >> (z % 64)) & 1);
	EXPECT_FALSE(stor_zones_flush_needed(&zs_));
	for (int i = 0; i < 15; i++)
		stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(calls, 1) << "no call while a flush is active";
	// The 15 zones dirtied during the flush already pass the threshold, so the next allocation
	// starts a flush at once.
	stor_zones_flush_done(&zs_, 0);
	EXPECT_EQ(zs_.flushing_count, 0u);
	EXPECT_EQ(zs_.flushing_map[z / 64], 0u);
	stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(calls, 2);

	stor_zones_flush_lock(&zs_);
	stor_zones_flush_unlock(&zs_);
	stor_zones_flush_done(&zs_, 0);
	EXPECT_FALSE(stor_zones_flush_needed(&zs_));
	// A change of cache id alone makes the table need a flush.
	stor_zone_set_cache_id(&zs_, s, 77);
	EXPECT_TRUE(stor_zones_flush_needed(&zs_));
	EXPECT_EQ(stor_zone_get_cache_id(&zs_, s), 77u);

	// A failing callback sets flush_error, and from then on no allocation calls the callback.
	cb_result = -EIO;
	for (int i = 0; i < 10; i++)
		stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(calls, 3);
	EXPECT_EQ(zs_.flush_error, -EIO);
	for (int i = 0; i < 20; i++)
		stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(calls, 3) << "no calls once the flush error is set";
}

TEST_F(EngineZones, WaitPersistent)
{
	stor_zone_stream *s = stor_zones_get_stream(&zs_, 0x100);
	u32 z = stor_stream_allocate(&zs_, s, nullptr);
	// Without a callback, and for a zone that is not dirty, waiting returns 0 at once.
	EXPECT_EQ(stor_zone_wait_persistent(&zs_, z), 0) << "no callback";
	EXPECT_EQ(stor_zone_wait_persistent(&zs_, 100), 0) << "clean zone";

	calls = 0;
	flush_result = 0;
	zs_.flush_cb = fake_flush_cb;
	// The wait starts a flush through the callback and blocks until the coroutine reports done.
	EXPECT_EQ(stor_zone_wait_persistent(&zs_, z), 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(zs_.dirty_count + zs_.flushing_count, 0u);
	EXPECT_EQ(stor_zone_wait_persistent(&zs_, z), 0);
	EXPECT_EQ(calls, 1) << "a clean zone starts nothing";
}

// A flush that fails wakes the waiter with both counts at 0; it must
// report the failure, not a persistent zone.
TEST_F(EngineZones, WaitPersistentReportsFailedFlush)
{
	calls = 0;
	flush_result = -EIO;
	zs_.flush_cb = fake_flush_cb;
	stor_zone_stream *s = stor_zones_get_stream(&zs_, 0x100);
	u32 z = stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(stor_zone_wait_persistent(&zs_, z), -EIO);
	EXPECT_EQ(calls, 1);
	// After a failed flush, later waits return the stored error without starting another flush.
	u32 z2 = stor_stream_allocate(&zs_, s, nullptr);
	EXPECT_EQ(stor_zone_wait_persistent(&zs_, z2), -EIO);
	EXPECT_EQ(calls, 1);
}

// ---- space ----

TEST_F(EngineZones, Space)
{
	const u64 free0 = zs_.free_pages;
	// 254 free zones of 256 pages give 65024 pages.
	EXPECT_EQ(free0, u64(254) * zone_pages);
	stor_zones_set_stash(&zs_, 100);
	// With a stash of 100 pages, reserving all but 100 free pages fails. Reserving all but 101
	// succeeds and leaves 1 page available.
	EXPECT_FALSE(stor_reserve_space(&zs_, u32(free0 - 100)));
	EXPECT_TRUE(stor_reserve_space(&zs_, u32(free0 - 101)));
	u64 total, avail;
	stor_zones_get_avail_space(&zs_, &total, &avail);
	// The total counts all 256 zones, superblock zones included.
	EXPECT_EQ(total, u64(256) * zone_pages);
	EXPECT_EQ(avail, 1u);
	stor_unreserve_space(&zs_, u32(free0 - 101));
	// A stash larger than the free pages yields 0 available.
	stor_zones_set_stash(&zs_, free0 + 5);
	stor_zones_get_avail_space(&zs_, &total, &avail);
	EXPECT_EQ(avail, 0u);
	stor_zones_set_stash(&zs_, 0);

	// The two calls give 6553 pages (65536 / 10, rounded down) and 25600 pages (100 zones).
	EXPECT_EQ(stor_space_amount(&zs_, 10, 1), u64(256) * zone_pages / 10);
	EXPECT_EQ(stor_space_amount(&zs_, 1, 100), u64(100) * zone_pages);

	// Leave two free zones, then wait for room while cleaning runs.
	stor_zone_stream *s = stor_zones_get_stream(&zs_, 0x200);
	// Allocation stops at two free zones, 512 pages, so a reservation of 600 pages must wait while
	// cleaning is on. Freeing one zone raises free space to 768 pages and wakes the waiter with 1.
	while (zs_.image->free_list.count > 2)
		stor_stream_allocate(&zs_, s, nullptr);
	stor_space_cleaning_notify(&zs_, true);
	int got = -1;
	spawn([&] { got = stor_reserve_space(&zs_, 600); });
	yield(3);
	EXPECT_EQ(got, -1);
	stor_zone_free(&zs_, s, s->list.head);
	yield(3);
	EXPECT_EQ(got, 1);
	stor_unreserve_space(&zs_, 600);

	got = -1;
	// 5000 pages cannot be met; turning cleaning off wakes the waiter with 0.
	spawn([&] { got = stor_reserve_space(&zs_, 5000); });
	yield(3);
	EXPECT_EQ(got, -1);
	stor_space_cleaning_notify(&zs_, false);
	yield(3);
	EXPECT_EQ(got, 0);
}

TEST_F(EngineZones, StreamLimitAndStops)
{
	u32 made = 0;
	// Types from 1 upward fill the 256 stream records; after that a new type is refused, but a
	// type that already exists is still found.
	for (u16 t = 1; t < 0x0F00 && made < 256; t++)
		made += stor_zones_get_stream(&zs_, t) != nullptr;
	EXPECT_EQ(made, 256u);
	EXPECT_EQ(stor_zones_get_stream(&zs_, 0x0E00), nullptr);
	EXPECT_NE(stor_zones_get_stream(&zs_, 5), nullptr) << "existing types are still found";

	// The threadsafe style re-runs the test binary for each death check instead of forking this
	// process. Unreserving with nothing reserved stops the program, as does reassigning a zone
	// from a stream to itself.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(stor_unreserve_space(&zs_, 1), stop_at("stor_zones", "stor_unreserve_space"));
	stor_zone_stream *s = stor_zones_get_stream(&zs_, 1);
	EXPECT_DEATH(stor_zone_reassign(&zs_, s, s, 5), stop_at("stor_zones", "stor_zone_reassign"));
}

} // namespace
