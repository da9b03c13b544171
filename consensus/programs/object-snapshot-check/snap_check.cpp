// The snapshot-pool hammer: random changes checked against sums.
#include "snap_check.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

// The serialised state is value (4 bytes) and then seq (8 bytes); seq grows in creation order.
struct object {
	snap_link link;
	ruk_list_head node; // in snap_check::objects
	u32 value;
	u64 seq;
};

snap_check *check_of(snap_objtype *t)
{
	return static_cast<snap_check *>(t->owner);
}

object *object_of(snap_link *l)
{
	return ruk_container_of(l, object, link);
}

int object_size(snap_objtype *, snap_link *)
{
	return SNAP_CHECK_STATE;
}

void object_serialize(snap_objtype *, snap_link *l, snap_rec_hdr *rec)
{
	const object *o = object_of(l);
	u8 *state = reinterpret_cast<u8 *>(rec + 1);
	memcpy(state, &o->value, 4);
	memcpy(state + 4, &o->seq, 8);
}

object *object_new(snap_check *c, u32 value, u64 seq)
{
	auto *o = static_cast<object *>(ruk_malloc_nofail(sizeof(object)));
	o->value = value;
	o->seq = seq;
	// The object joins the pool before the list, so both keep creation order, and sum tracks the
	// live values.
	snap_pool_add(&c->type, &o->link);
	ruk_list_add_tail(&o->node, &c->objects);
	c->nr_objects++;
	c->sum += value;
	return o;
}

int object_deserialize(snap_objtype *t, const snap_rec_hdr *rec, u32 size)
{
	RUK_ASSERT(size == SNAP_CHECK_STATE);
	const u8 *state = reinterpret_cast<const u8 *>(rec + 1);
	u32 value;
	u64 seq;
	memcpy(&value, state, 4);
	memcpy(&seq, state + 4, 8);
	snap_check *c = check_of(t);
	object_new(c, value, seq);
	// Raising next_seq past every loaded seq keeps later objects in increasing seq order.
	if (seq >= c->next_seq)
		c->next_seq = seq + 1;
	return 0;
}

void object_del(snap_check *c, object *o)
{
	ruk_list_del(&o->node);
	// The pool must drop the object (saving it for live snapshots) before ruk_free.
	snap_pool_del(&c->type, &o->link);
	c->nr_objects--;
	c->sum -= o->value;
	ruk_free(o);
}

// The object at `pos` in creation order, walked to from the nearer end.
object *object_at(snap_check *c, u32 pos)
{
	ruk_list_head *p;
	// With 10 objects and pos 7, 7 >= 5, so the walk starts at the tail and takes 10 - 1 - 7 = 2
	// steps back.
	if (pos < c->nr_objects / 2) {
		for (p = c->objects.next; pos; pos--)
			p = p->next;
	} else {
		for (p = c->objects.prev, pos = c->nr_objects - 1 - pos; pos; pos--)
			p = p->prev;
	}
	return ruk_list_entry(p, object, node);
}

void iter_cb(const snap_rec_hdr *rec, u32 size, void *arg)
{
	// The record size is the 4-byte header plus the state.
	RUK_ASSERT(size == 4 + SNAP_CHECK_STATE);
	auto *it = static_cast<snap_check_iter *>(arg);
	const u8 *state = reinterpret_cast<const u8 *>(rec + 1);
	u32 value;
	u64 seq;
	memcpy(&value, state, 4);
	memcpy(&seq, state + 4, 8);
	// A snapshot yields records in insertion order, so seq must strictly increase.
	RUK_ASSERT(seq > it->last_seq);
	it->last_seq = seq;
	it->sum += value;
}

// Adds, deletes or changes one object.
void change_objects(snap_check *c)
{
	// Values 2..9 add an object (80%), 0 deletes one and 1 changes one (10% each).
	const long r = random() % 10;
	if (r >= 2) {
		if (c->nr_objects < SNAP_CHECK_MAX_OBJECTS)
			object_new(c, u32(random()), c->next_seq++);
		return;
	}
	if (!c->nr_objects)
		return;
	object *o = object_at(c, u32(random() % c->nr_objects));
	if (r == 0) {
		object_del(c, o);
	} else {
		// Calling modify before the write lets a snapshot that still needs the old value keep it.
		snap_pool_modify(&c->type, &o->link);
		c->sum -= o->value;
		o->value = u32(random());
		c->sum += o->value;
	}
}

// Reads the background snapshot a few records at a time; once read, releases
// it one step at a time.
void background(snap_check *c)
{
	snap_snapshot *s = c->bg;
	if (!s)
		return;
	// gen is non-zero until the release starts, so this branch reads 0 to 9 records per step.
	if (s->gen) {
		for (long n = random() % 10; n > 0; n--) {
			if (snap_pool_snapshot_iterate_next(s, iter_cb, &c->bg_iter))
				continue;
			// At the end, the read sum must equal the live sum saved when the snapshot was taken,
			// compared in 32 bits.
			if (c->bg_iter.sum != u32(s->user))
				ruk_fatal("async snapshot inconsistency detected %u %u", c->bg_iter.sum,
					  u32(s->user));
			snap_pool_snapshot_release_start(s);
			break;
		}
		return;
	}
	// Release runs one bounded step per call until no work remains.
	if (!snap_pool_snapshot_release_some(s)) {
		snap_pool_snapshot_release_complete(s);
		c->bg = nullptr;
	}
}

// Walks and releases the snapshot in a random slot, takes a new one there,
// and sometimes makes it the background snapshot.
void slot_snapshot(snap_check *c)
{
	ssize_t r = write(2, "*", 1); // a progress mark; a closed stderr does not matter
	(void)r;
	snap_snapshot *&slot = c->slots[random() % SNAP_CHECK_SLOTS];
	if (slot) {
		snap_check_iter it{};
		snap_pool_snapshot_walk(slot, iter_cb, &it);
		if (it.sum != u32(slot->user))
			ruk_fatal("snapshot inconsistency detected %u %u", it.sum, u32(slot->user));
		snap_pool_snapshot_release(slot);
	}
	slot = snap_pool_snapshot_create(c->pool);
	RUK_ASSERT(slot);
	// This is the live sum at the moment of taking, which the later walk must reproduce.
	slot->user = c->sum;
	// At most one background snapshot exists; clearing the slot keeps it from being released
	// twice.
	if (!c->bg && random() % 10 == 0) {
		c->bg = slot;
		slot = nullptr;
		c->bg_iter = {};
		snap_pool_snapshot_iterate_init(c->bg);
	}
}

void release_slot(snap_check *c, int i)
{
	if (c->slots[i])
		snap_pool_snapshot_release(c->slots[i]);
	c->slots[i] = nullptr;
}

} // namespace

void snap_check_init(snap_check *c)
{
	*c = {};
	c->pool = snap_pool_create();
	RUK_ASSERT(c->pool);
	c->type.id = SNAP_CHECK_TYPE_ID;
	c->type.owner = c;
	c->type.size = object_size;
	c->type.serialize = object_serialize;
	c->type.deserialize = object_deserialize;
	snap_pool_register_objtype(c->pool, &c->type);
	ruk_list_init(&c->objects);
	c->next_seq = 1;
}

void snap_check_step(snap_check *c)
{
	change_objects(c);
	background(c);
	// A slot snapshot is taken in about one step in a thousand.
	if (random() % 1000 == 0)
		slot_snapshot(c);
}

void snap_check_finish(snap_check *c)
{
	// Even slots are released while the objects live; odd slots and the background snapshot are
	// released after all objects are deleted, so their copies and tombstones must go too.
	for (int i = 0; i < SNAP_CHECK_SLOTS; i += 2)
		release_slot(c, i);
	while (!ruk_list_empty(&c->objects))
		object_del(c, ruk_list_entry(c->objects.next, object, node));
	RUK_ASSERT(c->nr_objects == 0);
	for (int i = 1; i < SNAP_CHECK_SLOTS; i += 2)
		release_slot(c, i);
	if (c->bg)
		snap_pool_snapshot_release(c->bg);
	c->bg = nullptr;
	// Every object, tombstone, copy and snapshot must be gone before the pool is freed.
	RUK_ASSERT(c->pool->nr_objects == 0);
	RUK_ASSERT(c->pool->nr_tombstones == 0);
	RUK_ASSERT(c->pool->nr_copies == 0);
	RUK_ASSERT(c->pool->nr_snapshots == 0);
	snap_pool_unregister_objtype(&c->type);
	snap_pool_free(c->pool);
	c->pool = nullptr;
}
