// The zone table: a free list and up to 256 zone streams threaded through the
// per-zone tags of one image, which the superblock persists as it is.
#include <cstddef>
#include <vector>

#include <ruk/log.h>
#include <ruk/mem.h>

#include "stor_int.h"

// Keeps the zone table of one storage image, in which every zone past the superblock zones sits in
// one singly linked list: the free list or one stream's list. The lists are threaded through
// 32-bit per-zone tags, whose top four bits give the list's content kind and low 28 bits the next
// zone. An image is either built fresh or checked by the Validator before use, and an in-memory
// prev array mirrors the links backwards so that a zone in the middle of a list can be unlinked.
// Every move runs under one coroutine rwlock, marks the zone in a dirty bitmap and may start a
// flush through flush_cb. The flush calls swap that bitmap out, so waiters can tell when a zone
// has reached disk.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-disk structures are little-endian");
static_assert(sizeof(stor_info) == 136);
static_assert(offsetof(stor_info, flags) == 16);
static_assert(offsetof(stor_info, owner_id) == 24);
static_assert(offsetof(stor_info, kek_record) == 56);
static_assert(offsetof(stor_info, zone_size) == 92);
static_assert(offsetof(stor_info, zones) == 96);
static_assert(offsetof(stor_info, sb_zones) == 100);
static_assert(offsetof(stor_info, zero) == 104);
static_assert(sizeof(stor_zone_list) == 16);
static_assert(offsetof(stor_zone_list, count) == 8);
static_assert(offsetof(stor_zone_list, type) == 12);
static_assert(sizeof(stor_zone_stream) == 72);
static_assert(offsetof(stor_zone_stream, generation) == 32);
static_assert(offsetof(stor_zone_stream, cache_id) == 40);
static_assert(offsetof(stor_zone_stream, zero2) == 48);
static_assert(offsetof(stor_zone_image, streams) == 32);
static_assert(offsetof(stor_zone_image, nr_streams) == 18464);
static_assert(offsetof(stor_zone_image, tags) == 20480);
static_assert(sizeof(stor_zone_image) == 20480);

namespace {

// The low 28 bits of a tag hold the next-zone link; tag_content takes the top four bits.
constexpr u32 next_mask = 0x0FFFFFFF;

template <typename... Args>
void trace(int level, const char *name, const char *fmt, Args... args)
{
	if (ruk_log_enabled(level))
		ruk_trace(level, name, fmt, args...);
}

u32 content_of(u16 type)
{
	// A stream type's content kind is its high byte, which list_append stores in the tag's top
	// nibble: type 0x0305 gives content 3 and tags of the form 0x3xxxxxxx.
	return type >> 8;
}

u32 tag_next(u32 tag)
{
	return tag & next_mask;
}

u32 tag_content(u32 tag)
{
	return tag >> 28;
}

size_t map_words(u32 zones)
{
	// Rounds up to whole 64-bit words, so 65 zones need 2 words.
	return (size_t(zones) + 63) / 64;
}

void set_bit(u64 *map, u32 z)
{
	map[z / 64] |= u64(1) << (z % 64);
}

bool test_bit(const u64 *map, u32 z)
{
	return (map[z / 64] >> (z % 64)) & 1;
}

// The layout every unused stream slot must have. Generation starts at 1 because validation rejects
// 0 and zone ids count up from the generation.
void make_pristine(stor_zone_stream *s)
{
	*s = {};
	s->list.head = STOR_NO_ZONE;
	s->list.tail = STOR_NO_ZONE;
	s->list.type = STOR_UNUSED_STREAM_TYPE;
	s->generation = 1;
}

bool is_pristine(const stor_zone_stream &s)
{
	stor_zone_stream p;
	make_pristine(&p);
	// Compares raw bytes, so every field of the slot, including cache_id and the zero fields, must
	// match the fresh layout.
	return memcmp(&s, &p, sizeof(p)) == 0;
}

bool is_gp_zone(const stor_info &info, u32 z)
{
	// General-purpose zones are indices sb_zones through zones-1; lower ones belong to the
	// superblock.
	return z >= info.sb_zones && z < info.zones;
}

// ---- validation ----

class Validator {
public:
	// visited_ holds one flag per zone and is shared by every check_list call in a run.
	Validator(const stor_info &info, const stor_zone_image *img)
		: info_(info), img_(img), visited_(info.zones)
	{
	}

	bool check_gp_index(u32 z)
	{
		// Rejects values above 0x0FFFFFFE, which excludes the all-ones 28-bit link, and then
		// indices outside the gp range.
		if (z > 0x0FFFFFFE) {
			trace(7, "validate_gp_zone_index", "invalid zone #%u", z);
			return false;
		}
		if (!is_gp_zone(info_, z)) {
			trace(7, "validate_gp_zone_index", "zone #%u is outside of valid range", z);
			return false;
		}
		return true;
	}

	// Walks exactly `count` zones; each zone may be visited once across all
	// lists, so that lists sharing zones fail even when counts add up.
	bool check_list(const stor_zone_list &l, u32 content)
	{
		const char *n = "check_zone_list";
		// An empty list must carry the end marker in both head and tail.
		if (l.count == 0) {
			if (l.head != STOR_NO_ZONE) {
				trace(7, n, "empty zone list has invalid head #%u", l.head);
				return false;
			}
			if (l.tail != STOR_NO_ZONE) {
				trace(7, n, "empty zone list has invalid tail #%u", l.tail);
				return false;
			}
			return true;
		}
		if (!check_gp_index(l.head)) {
			trace(7, n, "zone list has invalid head #%u", l.head);
			return false;
		}
		u32 z = l.head;
		// Stops after count zones even if the tags link further. A chain that is too short fails
		// the next-link check, and a cycle fails the visited_ check.
		for (u32 i = 0; i < l.count; i++) {
			if (visited_[z]) {
				trace(7, n, "zone #%u is found in more than one list", z);
				return false;
			}
			visited_[z] = true;
			u32 tag = img_->tags[z];
			if (tag_content(tag) != content) {
				trace(7, n, "zone #%u tag has invalid content type (%u)", z, tag_content(tag));
				return false;
			}
			u32 next = tag_next(tag);
			// On the last counted zone, the link must end the chain and the zone must be the
			// recorded tail.
			if (i + 1 == l.count) {
				if (next != STOR_NO_ZONE) {
					trace(7, n, "tail zone #%u tag has invalid next link #%u", z, next);
					return false;
				}
				if (z != l.tail) {
					trace(7, n, "zone list has invalid tail #%u", l.tail);
					return false;
				}
				break;
			}
			if (!check_gp_index(next)) {
				trace(7, n, "zone #%u tag has invalid next link #%u", z, next);
				return false;
			}
			z = next;
		}
		return true;
	}

	int run()
	{
		const char *n = "stor_zones_validate";
		// Structural faults return at once. Per-list faults only clear ok, so that each fault gets
		// traced.
		if (info_.sb_zones > info_.zones || info_.zones > STOR_MAX_ZONES)
			return -1;
		for (u32 z = 0; z < info_.sb_zones; z++) {
			if (img_->tags[z] != STOR_SB_ZONE_TAG) {
				trace(7, n, "reserved zone tag [%u] is invalid", z);
				return -1;
			}
		}
		bool ok = true;
		const stor_zone_list &fl = img_->free_list;
		if (!check_list(fl, 0)) {
			trace(7, n, "free list is invalid");
			ok = false;
		}
		if (fl.type != 0) {
			trace(7, "validate_free_list", "free list has invalid content type (%#x)", fl.type);
			ok = false;
		}
		u32 nr = img_->nr_streams;
		if (nr > STOR_MAX_STREAMS) {
			trace(7, n, "invalid number of zone streams %u", nr);
			return -1;
		}
		// Kept in 64 bits so the free count plus up to 256 stream counts cannot wrap.
		u64 found = fl.count;
		for (u32 i = 0; i < nr; i++) {
			const stor_zone_stream &s = img_->streams[i];
			bool good = true;
			if (s.list.type == 0 || s.list.type >= STOR_UNUSED_STREAM_TYPE) {
				trace(7, n, "zone stream (%#x) has invalid content type", s.list.type);
				good = false;
			} else if (!check_list(s.list, content_of(s.list.type))) {
				good = false;
			}
			if (s.generation == 0) {
				trace(7, n, "zone stream (%#x) has zero current generation", s.list.type);
				good = false;
			}
			if (!good) {
				trace(7, n, "zone stream #%u is invalid", i);
				ok = false;
			}
			found += s.list.count;
		}
		// Slots past nr_streams must be fresh, because stor_zones_get_stream claims the next slot
		// as it stands.
		for (u32 i = nr; i < STOR_MAX_STREAMS; i++) {
			if (!is_pristine(img_->streams[i])) {
				trace(7, n, "unused zone stream #%u is invalid", i);
				ok = false;
			}
		}
		u32 gp = info_.zones - info_.sb_zones;
		// Together with visited_, matching this total shows that each gp zone sits in exactly one
		// list.
		if (found != gp) {
			trace(7, n, "%u gp zones out of %u are found in lists", u32(found), gp);
			ok = false;
		}
		return ok ? 0 : -1;
	}

private:
	const stor_info &info_;
	const stor_zone_image *img_;
	std::vector<bool> visited_;
};

// ---- set-up and the previous-zone links ----

void setup(stor_zones *zs, const stor_info *info)
{
	*zs = {};
	zs->info = *info;
	// The image is zeroed, so a fresh table starts with nr_streams 0. The prev array is not
	// zeroed; its callers fill it.
	size_t img_size = STOR_ZONE_IMAGE_SIZE(info->zones);
	zs->image = static_cast<stor_zone_image *>(ruk_zmalloc_nofail(img_size));
	zs->prev = static_cast<u32 *>(ruk_malloc_nofail(4 * size_t(info->zones) + 4));
	zs->dirty_map = static_cast<u64 *>(ruk_zmalloc_nofail(8 * map_words(info->zones) + 8));
	zs->flushing_map = static_cast<u64 *>(ruk_zmalloc_nofail(8 * map_words(info->zones) + 8));
	ruk_co_rwlock_init(&zs->lock);
	// Both condition variables wait on the write side of lock, so waiters must hold the write
	// lock.
	ruk_co_cond_init_rwlock_wr(&zs->space_cond, &zs->lock);
	ruk_co_cond_init_rwlock_wr(&zs->flush_cond, &zs->lock);
	// Counts the superblock zones as well: zone_size 256 and 1000 zones give 256000, while
	// free_pages covers only gp zones.
	zs->total_pages = u64(info->zone_size) * info->zones;
	// Measured in mark_dirty calls; check_threshold compares dirty_count against it.
	zs->flush_threshold = 10;
}

// Rebuilds the previous-zone links from the next links of every list.
void build_prev(const stor_info &info, const stor_zone_image *img, u32 *prev)
{
	// List heads and superblock zones keep the end marker.
	for (u32 z = 0; z < info.zones; z++)
		prev[z] = STOR_NO_ZONE;
	std::vector<bool> named(info.zones);
	for (u32 z = info.sb_zones; z < info.zones; z++) {
		u32 next = tag_next(img->tags[z]);
		if (next == STOR_NO_ZONE)
			continue;
		// Two zones linking to the same next zone would mean shared lists, so this stops on it.
		RUK_BUG_ON(next >= info.zones || named[next]);
		named[next] = true;
		prev[next] = z;
	}
}

// ---- list primitives ----

u32 list_content(const stor_zone_list *l)
{
	return content_of(l->type);
}

void list_append(stor_zones *zs, stor_zone_list *l, u32 z)
{
	u32 *tags = zs->image->tags;
	u32 content = list_content(l);
	// The appended zone becomes the tail, so its link is the end marker. Any old link in its tag
	// is overwritten, so the zone must already be out of its previous list.
	tags[z] = (content << 28) | STOR_NO_ZONE;
	if (l->count == 0) {
		RUK_BUG_ON(l->head != STOR_NO_ZONE);
		l->head = z;
		zs->prev[z] = STOR_NO_ZONE;
	} else {
		u32 t = l->tail;
		RUK_BUG_ON(t >= zs->info.zones);
		RUK_BUG_ON(tag_next(tags[t]) != STOR_NO_ZONE || tag_content(tags[t]) != content);
		// The old tail, which had ended the chain, now points at z.
		tags[t] = (content << 28) | z;
		zs->prev[z] = t;
	}
	l->tail = z;
	l->count++;
}

u32 list_take_head(stor_zones *zs, stor_zone_list *l)
{
	RUK_BUG_ON(l->count == 0);
	u32 z = l->head;
	RUK_BUG_ON(z >= zs->info.zones);
	// z's own tag keeps its stale link; each caller appends z elsewhere right afterwards, which
	// rewrites it.
	l->head = tag_next(zs->image->tags[z]);
	l->count--;
	if (l->count == 0) {
		RUK_BUG_ON(l->head != STOR_NO_ZONE);
		l->tail = STOR_NO_ZONE;
	} else {
		RUK_BUG_ON(l->head >= zs->info.zones || l->tail >= zs->info.zones);
		RUK_BUG_ON((l->count == 1) != (l->head == l->tail));
		// The new head has no predecessor, which keeps prev equal to what build_prev would
		// produce.
		zs->prev[l->head] = STOR_NO_ZONE;
	}
	zs->prev[z] = STOR_NO_ZONE;
	return z;
}

// Unlinks a zone that is not the head through its previous link.
void list_unlink(stor_zones *zs, stor_zone_list *l, u32 z)
{
	u32 *tags = zs->image->tags;
	u32 content = list_content(l);
	// Requires z not to be the head, since only a real predecessor can be spliced.
	u32 p = zs->prev[z];
	RUK_BUG_ON(p >= zs->info.zones || tag_content(tags[p]) != content);
	RUK_BUG_ON(tag_next(tags[p]) != z);
	u32 next = tag_next(tags[z]);
	tags[p] = (content << 28) | next;
	l->count--;
	// Removing the tail moves the tail back to p; otherwise the following zone's back link now
	// points at p.
	if (l->tail == z) {
		RUK_BUG_ON(next != STOR_NO_ZONE);
		l->tail = p;
	} else {
		RUK_BUG_ON(next >= zs->info.zones);
		zs->prev[next] = p;
	}
	tags[z] = (content << 28) | STOR_NO_ZONE;
	zs->prev[z] = STOR_NO_ZONE;
}

// ---- dirty tracking ----

void mark_dirty(stor_zones *zs, u32 z)
{
	set_bit(zs->dirty_map, z);
	// Counts marks rather than distinct zones, so moving one zone twice adds 2 toward the flush
	// threshold.
	zs->dirty_count++;
}

// With the write lock held: starts a flush when enough changes piled up.
void check_threshold(stor_zones *zs)
{
	// Runs flush_cb while the write lock is held. A nonzero result is kept in flush_error, which
	// stops any later automatic flush.
	if (!zs->flush_active && zs->dirty_count >= zs->flush_threshold && zs->flush_cb &&
	    zs->flush_error == 0)
		zs->flush_error = zs->flush_cb(zs);
}

void log_low_space(stor_zones *zs, bool active)
{
	// Page counts are shifted right by 8, i.e. divided by 256, for the Mb figures.
	ruk_log(active ? 4 : 1, "The storage space is low, cleaning is %s: free=%lluMb, stashed=%lluMb",
		active ? "active" : "inactive", (unsigned long long)(zs->free_pages >> 8),
		(unsigned long long)(zs->stashed_pages >> 8));
}

stor_zone_stream *lookup(stor_zones *zs, u16 type)
{
	stor_zone_image *img = zs->image;
	// Linear scan over the used slots; the caller must hold the lock.
	for (u32 i = 0; i < img->nr_streams; i++)
		if (img->streams[i].list.type == type)
			return &img->streams[i];
	return nullptr;
}

} // namespace

// ---- life cycle ----

void stor_zones_init_empty(stor_zones *zs, const stor_info *info)
{
	trace(7, "stor_zones_init_empty", "%u zones", info->zones);
	RUK_BUG_ON(info->sb_zones > info->zones || info->zones > STOR_MAX_ZONES);
	setup(zs, info);
	stor_zone_image *img = zs->image;
	img->free_list.head = STOR_NO_ZONE;
	img->free_list.tail = STOR_NO_ZONE;
	for (auto &s : img->streams)
		make_pristine(&s);
	// Zones are appended in ascending order, so with sb_zones 2 and 5 zones the free list runs 2,
	// 3, 4.
	for (u32 z = 0; z < info->zones; z++) {
		zs->prev[z] = STOR_NO_ZONE;
		if (z < info->sb_zones)
			img->tags[z] = STOR_SB_ZONE_TAG;
		else
			list_append(zs, &img->free_list, z);
	}
	// An image whose superblock takes every zone gets an empty free list and 0 free pages.
	zs->free_pages = u64(info->zone_size) * (info->zones - info->sb_zones);
}

int stor_zones_validate(const stor_info *info, const void *image)
{
	return Validator(*info, static_cast<const stor_zone_image *>(image)).run();
}

int stor_zones_init(stor_zones *zs, const stor_info *info, const void *image)
{
	trace(7, "stor_zones_init", "%u zones", info->zones);
	// Validates before setup, so a bad image leaves zs untouched and nothing allocated.
	if (stor_zones_validate(info, image))
		return -1;
	setup(zs, info);
	memcpy(zs->image, image, STOR_ZONE_IMAGE_SIZE(info->zones));
	u64 free_zones = 0;
	for (u32 z = info->sb_zones; z < info->zones; z++)
		free_zones += tag_content(zs->image->tags[z]) == 0;
	zs->free_pages = free_zones * info->zone_size;
	build_prev(*info, zs->image, zs->prev);
	return 0;
}

void stor_zones_fini(stor_zones *zs)
{
	// A zeroed table, never set up or already finished, has no image and is skipped.
	if (!zs->image)
		return;
	RUK_BUG_ON(stor_zones_validate(&zs->info, zs->image) != 0);
	std::vector<u32> prev(zs->info.zones);
	build_prev(zs->info, zs->image, prev.data());
	// Checks that the prev links kept by the list primitives match a full rebuild from the tags.
	RUK_BUG_ON(memcmp(prev.data(), zs->prev, 4 * size_t(zs->info.zones)) != 0);
	ruk_free(zs->image);
	ruk_free(zs->prev);
	ruk_free(zs->dirty_map);
	ruk_free(zs->flushing_map);
	*zs = {};
}

// ---- streams ----

stor_zone_stream *stor_zones_find_stream(stor_zones *zs, u16 type)
{
	ruk_co_rwlock_rdlock(&zs->lock);
	stor_zone_stream *s = lookup(zs, type);
	ruk_co_rwlock_rdunlock(&zs->lock);
	return s;
}

stor_zone_stream *stor_zones_get_stream(stor_zones *zs, u16 type)
{
	RUK_BUG_ON(type == 0 || type >= STOR_UNUSED_STREAM_TYPE);
	// Fast path under the read lock. The write-locked lookup below repeats the search because
	// another coroutine may add the type between the two locks.
	if (stor_zone_stream *s = stor_zones_find_stream(zs, type))
		return s;
	ruk_co_rwlock_wrlock(&zs->lock);
	stor_zone_stream *s = lookup(zs, type);
	stor_zone_image *img = zs->image;
	// Returns nullptr when the type is absent and all slots are used.
	if (!s && img->nr_streams < STOR_MAX_STREAMS) {
		s = &img->streams[img->nr_streams];
		RUK_BUG_ON(!is_pristine(*s));
		s->list.type = type;
		img->nr_streams++;
		// The stream table changed without any zone moving, so the whole-table flag is set rather
		// than a dirty bit.
		zs->dirty = 1;
	}
	ruk_co_rwlock_wrunlock(&zs->lock);
	return s;
}

// ---- zone moves ----

u32 stor_stream_allocate(stor_zones *zs, stor_zone_stream *stream, u64 *zone_id)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	stor_zone_list *fl = &zs->image->free_list;
	u32 z = STOR_NO_ZONE;
	if (fl->count) {
		RUK_BUG_ON(fl->head >= zs->info.zones || tag_content(zs->image->tags[fl->head]) != 0);
		z = list_take_head(zs, fl);
		RUK_BUG_ON(zs->free_pages < zs->info.zone_size);
		zs->free_pages -= zs->info.zone_size;
		list_append(zs, &stream->list, z);
		mark_dirty(zs, z);
		// A zone's id is the stream's generation plus its position. With generation 5 and count 3
		// after the append, the new tail gets id 7 and the head keeps id 5.
		if (zone_id)
			*zone_id = stream->generation + stream->list.count - 1;
	} else {
		trace(7, "stor_stream_allocate", "no feree zones");
	}
	check_threshold(zs);
	// Space counts as low once free pages no longer exceed the stashed ones.
	bool low = zs->free_pages <= zs->stashed_pages;
	bool active = zs->cleaning != 0;
	ruk_co_rwlock_wrunlock(&zs->lock);
	if (low) {
		log_low_space(zs, active);
		// Logging and stats run after unlocking, since stor_zones_dump_stat takes the read lock
		// itself.
		if (!active)
			stor_zones_dump_stat(4, zs);
		ruk_co_cond_signal(&zs->space_cond);
	}
	return z;
}

void stor_zone_reassign(stor_zones *zs, stor_zone_stream *to, stor_zone_stream *from, u32 zone)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	RUK_BUG_ON(zone >= zs->info.zones);
	RUK_BUG_ON(tag_content(zs->image->tags[zone]) != list_content(&from->list));
	// Only the head may be reassigned.
	RUK_BUG_ON(from->list.count == 0 || from->list.head != zone);
	list_take_head(zs, &from->list);
	// Bumping the generation keeps the ids of the remaining zones: if the removed head had id 5,
	// the new head now gets id 5 + 1 = 6.
	from->generation++;
	list_append(zs, &to->list, zone);
	mark_dirty(zs, zone);
	check_threshold(zs);
	ruk_co_rwlock_wrunlock(&zs->lock);
}

void stor_zone_free(stor_zones *zs, stor_zone_stream *stream, u32 zone)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	stor_zone_list *l = &stream->list;
	RUK_BUG_ON(l->count == 0 || zone >= zs->info.zones);
	RUK_BUG_ON(tag_content(zs->image->tags[zone]) != list_content(l));
	// A zone anywhere in the stream may be freed. The head goes through list_take_head; any other
	// zone is spliced out through its prev link.
	if (l->head == zone)
		list_take_head(zs, l);
	else
		list_unlink(zs, l, zone);
	list_append(zs, &zs->image->free_list, zone);
	zs->free_pages += zs->info.zone_size;
	mark_dirty(zs, zone);
	check_threshold(zs);
	// Waiters are woken only when free pages exceed what is reserved and stashed, the same test
	// stor_reserve_space applies.
	bool room = zs->reserved_pages + zs->stashed_pages < zs->free_pages;
	ruk_co_rwlock_wrunlock(&zs->lock);
	if (room)
		ruk_co_cond_signal(&zs->space_cond);
}

// ---- iteration and cache ids ----

namespace {

void clear_iter(stor_zone_iter *it)
{
	it->zone = STOR_NO_ZONE;
	it->zone_id = 0;
}

} // namespace

int stor_zone_first(stor_zones *zs, stor_zone_stream *stream, stor_zone_iter *it)
{
	ruk_co_rwlock_rdlock(&zs->lock);
	it->stream = stream;
	int ret = -1;
	if (stream->list.count == 0) {
		clear_iter(it);
	} else {
		u32 z = stream->list.head;
		RUK_BUG_ON(z >= zs->info.zones);
		RUK_BUG_ON(tag_content(zs->image->tags[z]) != list_content(&stream->list));
		RUK_BUG_ON(stream->generation == 0);
		it->zone = z;
		// The head's id equals the generation, matching the numbering used by
		// stor_stream_allocate.
		it->zone_id = stream->generation;
		ret = 0;
	}
	ruk_co_rwlock_rdunlock(&zs->lock);
	return ret;
}

int stor_zone_next(stor_zones *zs, stor_zone_iter *it)
{
	ruk_co_rwlock_rdlock(&zs->lock);
	int ret = -1;
	u32 z = it->zone;
	if (z < zs->info.zones) {
		u32 tag = zs->image->tags[z];
		u32 next = tag_next(tag);
		// The lock is dropped between calls, so a zone whose content no longer matches the
		// stream's has moved away and ends the walk.
		if (tag_content(tag) == list_content(&it->stream->list) && next != STOR_NO_ZONE) {
			it->zone = next;
			it->zone_id++;
			ret = 0;
		}
	}
	if (ret)
		clear_iter(it);
	ruk_co_rwlock_rdunlock(&zs->lock);
	return ret;
}

u64 stor_zone_get_cache_id(stor_zones *zs, stor_zone_stream *stream)
{
	ruk_co_rwlock_rdlock(&zs->lock);
	u64 id = stream->cache_id;
	ruk_co_rwlock_rdunlock(&zs->lock);
	return id;
}

void stor_zone_set_cache_id(stor_zones *zs, stor_zone_stream *stream, u64 id)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	stream->cache_id = id;
	// Sets the whole-table flag so the cache id gets flushed.
	zs->dirty = 1;
	ruk_co_rwlock_wrunlock(&zs->lock);
}

// ---- space accounting ----

void stor_zones_set_stash(stor_zones *zs, u64 pages)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	zs->stashed_pages = pages;
	ruk_co_rwlock_wrunlock(&zs->lock);
	// A changed stash changes the room test, so one waiter rechecks.
	ruk_co_cond_signal(&zs->space_cond);
}

bool stor_reserve_space(stor_zones *zs, u32 pages)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	bool waited = false;
	bool ok;
	for (;;) {
		// Needs strict room: with free 1000, stashed 200 and reserved 300, a request for 500 pages
		// gives 1000 < 1000, which fails.
		ok = zs->reserved_pages + pages + zs->stashed_pages < zs->free_pages;
		// It waits only while cleaning may free zones. Once cleaning stops, the request fails
		// instead of blocking.
		if (ok || zs->cleaning == 0)
			break;
		ruk_co_cond_wait(&zs->space_cond);
		waited = true;
	}
	if (ok)
		zs->reserved_pages += pages;
	ruk_co_rwlock_wrunlock(&zs->lock);
	// Pass the wake-up on: room or the end of cleaning may serve others too.
	if (waited)
		ruk_co_cond_signal(&zs->space_cond);
	return ok;
}

void stor_unreserve_space(stor_zones *zs, u32 pages)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	RUK_BUG_ON(zs->reserved_pages < pages);
	zs->reserved_pages -= pages;
	bool room = zs->reserved_pages + zs->stashed_pages < zs->free_pages;
	ruk_co_rwlock_wrunlock(&zs->lock);
	if (room)
		ruk_co_cond_signal(&zs->space_cond);
}

void stor_zones_get_avail_space(stor_zones *zs, u64 *total, u64 *avail)
{
	ruk_co_rwlock_rdlock(&zs->lock);
	RUK_BUG_ON(zs->free_pages > zs->total_pages);
	// Signed arithmetic clamps overcommit to zero: free 100, stashed 80 and reserved 50 give -30,
	// reported as 0.
	s64 a = s64(zs->free_pages) - s64(zs->stashed_pages) - s64(zs->reserved_pages);
	*total = zs->total_pages;
	*avail = a > 0 ? u64(a) : 0;
	ruk_co_rwlock_rdunlock(&zs->lock);
}

u64 stor_space_amount(stor_zones *zs, u32 percent, u32 nr_zones)
{
	// Returns the larger bound: 5% of 256000 pages is 12800, which beats 10 zones of 256 pages.
	u64 by_percent = u64(percent) * zs->total_pages / 100;
	u64 by_zones = u64(nr_zones) * zs->info.zone_size;
	return by_percent > by_zones ? by_percent : by_zones;
}

void stor_space_cleaning_notify(stor_zones *zs, bool start)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	if (start) {
		zs->cleaning++;
	} else {
		RUK_BUG_ON(zs->cleaning == 0);
		zs->cleaning--;
	}
	bool low = zs->free_pages <= zs->stashed_pages;
	bool active = zs->cleaning != 0;
	ruk_co_rwlock_wrunlock(&zs->lock);
	// While any cleaner remains, the waiters are left alone because cleaning may still free zones.
	if (active) {
		if (low)
			log_low_space(zs, true);
		return;
	}
	// When the last cleaner stops, the wake-up lets stor_reserve_space waiters see cleaning 0 and
	// give up. Each one passes the signal on.
	ruk_co_cond_signal(&zs->space_cond);
	if (low) {
		log_low_space(zs, false);
		stor_zones_dump_stat(4, zs);
	}
}

void stor_zones_dump_stat(int level, stor_zones *zs)
{
	// The level is checked before the lock is taken, so disabled logging costs nothing.
	if (!ruk_log_enabled(level))
		return;
	ruk_log(level, "-------- ZONES STATISTICS ---------");
	ruk_co_rwlock_rdlock(&zs->lock);
	const stor_zone_image *img = zs->image;
	ruk_log(level, "%u out of %u zones free", img->free_list.count, zs->info.zones);
	for (u32 i = 0; i < img->nr_streams; i++)
		ruk_log(level, "stream %u: type %#x, %u zones", i, img->streams[i].list.type,
			img->streams[i].list.count);
	ruk_co_rwlock_rdunlock(&zs->lock);
	ruk_log(level, "-----------------------------------");
}

// ---- flush protocol ----

bool stor_zones_flush_needed(stor_zones *zs)
{
	// Reads the counters without the lock.
	return zs->dirty_count != 0 || zs->dirty;
}

void stor_zones_flush_lock(stor_zones *zs)
{
	// The write lock is held from here until stor_zones_flush_unlock, and flush_active keeps other
	// paths from starting a second flush.
	ruk_co_rwlock_wrlock(&zs->lock);
	RUK_BUG_ON(zs->flush_active);
	zs->flush_active = 1;
}

void stor_zones_flush_unlock(stor_zones *zs)
{
	RUK_BUG_ON(!zs->flush_active);
	// Marks made from now on go to the map cleared by the last stor_zones_flush_done, while the
	// swapped-out map records what this flush carries.
	std::swap(zs->dirty_map, zs->flushing_map);
	zs->flushing_count = zs->dirty_count;
	zs->dirty_count = 0;
	zs->flushing_dirty = zs->dirty;
	zs->dirty = 0;
	ruk_co_rwlock_wrunlock(&zs->lock);
}

void stor_zones_flush_done(stor_zones *zs, int result)
{
	ruk_co_rwlock_wrlock(&zs->lock);
	// Clears only the words holding zone bits, leaving this map empty for the next swap.
	memset(zs->flushing_map, 0, 8 * map_words(zs->info.zones));
	zs->flushing_count = 0;
	zs->flushing_dirty = 0;
	zs->flush_active = 0;
	// Only the first error is kept, and it blocks further automatic flushes in check_threshold.
	if (result) {
		trace(7, "stor_zones_flush_done", "error %d", result);
		if (zs->flush_error == 0)
			zs->flush_error = result;
	}
	ruk_co_cond_broadcast(&zs->flush_cond);
	ruk_co_rwlock_wrunlock(&zs->lock);
}

// A failed flush wakes the waiters with both counts at 0; the flush error is
// checked after every wait so that such a waiter reports the failure instead
// of a zone allocation that never reached the disk.
int stor_zone_wait_persistent(stor_zones *zs, u32 zone)
{
	const char *n = "stor_zone_wait_persistent";
	RUK_BUG_ON(zone >= zs->info.zones);
	ruk_co_rwlock_wrlock(&zs->lock);
	int ret = 0;
	while (zs->dirty_count || zs->flushing_count) {
		if (zs->dirty_count && test_bit(zs->dirty_map, zone)) {
			// A dirty zone that misses the running flush needs the next one, so the waiter waits
			// for this flush to finish and loops.
			if (zs->flush_active) {
				trace(7, n, "zone #%u is dirty, flushing", zone);
			} else {
				trace(7, n, "zone #%u is dirty", zone);
				// Without a callback, it returns 0 even though the zone is still dirty.
				if (!zs->flush_cb) {
					trace(7, n, "flushing is not supported");
					break;
				}
				if (zs->flush_error == 0)
					zs->flush_error = zs->flush_cb(zs);
				if (zs->flush_error) {
					ret = zs->flush_error;
					trace(7, n, "error %d", ret);
					break;
				}
			}
		} else if (zs->flushing_count && test_bit(zs->flushing_map, zone)) {
			trace(7, n, "zone #%u is dirty, being flushed", zone);
		} else {
			// The zone is in neither map, so its last change has been written.
			break;
		}
		ruk_co_cond_wait(&zs->flush_cond);
		if (zs->flush_error) {
			ret = zs->flush_error;
			trace(7, n, "error %d", ret);
			break;
		}
	}
	ruk_co_rwlock_wrunlock(&zs->lock);
	return ret;
}
