/*
 * Backs an ext_btree's callbacks with blocks held in memory. new_blk hands out zeroed buffers that
 * building_ owns until put_blk, and save_blk copies a sealed one into an entry under the next
 * counter id. get_blk returns that entry's handle; eviction clears the handle's pointer and raises
 * its generation. A pending get marks its entry loading and queues the waiter, and complete()
 * makes those entries resident and wakes the queued waiters. Every random choice draws from rng,
 * so the switches and the seed fix the sequence of outcomes.
 */
#include "mem_blk_store.h"

#include <string.h>

#include "ruk/log.h"

mem_blk_store_params mem_blk_store_params::for_block_size(u32 block_size, u32 xdata_size, u64 seed)
{
	mem_blk_store_params p;
	p.xdata_size = xdata_size;
	// Integer division drops any remainder, so a block of these capacities may end with unused
	// bytes.
	p.leaf_capacity = (block_size - EXT_BTREE_HDR_SIZE) / ext_btree_rec_size(1, xdata_size);
	p.internal_capacity = (block_size - EXT_BTREE_HDR_SIZE) / EXT_BTREE_INT_REC_SIZE;
	p.seed = seed;
	return p;
}

const ext_btree_cb mem_blk_store::cb = {new_blk, save_blk, put_blk, get_blk};

mem_blk_store::mem_blk_store(const mem_blk_store_params &p) : rng(p.seed), p_(p)
{
	ruk_list_init(&waiters_);
	ruk_list_init(&failing_);
}

mem_blk_store::~mem_blk_store() = default;

void mem_blk_store::init_tree(ext_btree *tree, u64 root)
{
	ext_btree_init(tree, root, p_.xdata_size, &cb);
	tree->user = this;
}

mem_blk_store *mem_blk_store::of(ext_btree *tree)
{
	return static_cast<mem_blk_store *>(tree->user);
}

bool mem_blk_store::one_in(u32 n)
{
	// n == 0 turns the switch off, and the short-circuit keeps it from being used as a divisor.
	return n && rng() % n == 0;
}

size_t mem_blk_store::alloc_words(u32 size) const
{
	const u32 cap = std::max(p_.leaf_capacity, p_.internal_capacity);
	// The index room adds 8 bytes plus 4 per record of the larger capacity, then rounds up to
	// whole words; e.g. size 100, cap 4: 100 + 8 + 16 = 124 bytes, which is 16 words.
	const size_t bytes = size + (p_.index_room ? 8 + 4 * size_t(cap) : 0);
	return (bytes + 7) / 8;
}

void mem_blk_store::fail_get(u64 nth, bool at_once, u32 error)
{
	fail_nth_ = nth;
	fail_at_once_ = at_once;
	fail_error_ = error;
}

void mem_blk_store::fail_save(u64 nth, u32 error)
{
	fail_save_nth_ = nth;
	fail_save_error_ = error;
}

bool mem_blk_store::has_waiters() const
{
	return !ruk_list_empty(&waiters_) || !ruk_list_empty(&failing_);
}

bool mem_blk_store::complete()
{
	if (!has_waiters())
		return false;
	// Only entries parked by a pending get get their pointer back; blocks evicted otherwise stay
	// evicted.
	for (entry *e : order_) {
		if (e->loading) {
			e->loading = false;
			e->handle.blk = reinterpret_cast<ext_btree_blk *>(e->data.get());
		}
	}
	ruk_async_wake_up(&waiters_, 0);
	ruk_async_wake_up(&failing_, fail_error_);
	return true;
}

void mem_blk_store::evict(entry &e)
{
	if (e.handle.blk) {
		e.handle.blk = nullptr;
		// The generation rises only on the resident-to-evicted step, so evicting twice bumps it
		// once.
		e.handle.generation++;
	}
}

void mem_blk_store::evict(u64 id)
{
	if (entry *e = find(id))
		evict(*e);
}

void mem_blk_store::evict_all()
{
	for (entry *e : order_)
		evict(*e);
}

void mem_blk_store::evict_random(u32 n)
{
	for (entry *e : order_)
		if (one_in(n))
			evict(*e);
}

mem_blk_store::entry *mem_blk_store::find(u64 id)
{
	auto it = blocks_.find(id);
	return it == blocks_.end() ? nullptr : it->second.get();
}

ext_btree_blk *mem_blk_store::block(u64 id)
{
	entry *e = find(id);
	return e ? reinterpret_cast<ext_btree_blk *>(e->data.get()) : nullptr;
}

std::vector<u64> mem_blk_store::ids() const
{
	std::vector<u64> v;
	for (const auto &[id, e] : blocks_)
		v.push_back(id);
	return v;
}

ext_btree_blk *mem_blk_store::new_blk(ext_btree *tree, u32 is_leaf)
{
	mem_blk_store *s = of(tree);
	const u32 cap = is_leaf ? s->p_.leaf_capacity : s->p_.internal_capacity;
	const u32 rec = ext_btree_rec_size(is_leaf, s->p_.xdata_size);
	const u32 size = EXT_BTREE_HDR_SIZE + cap * rec;
	const size_t words = s->alloc_words(size);
	// The trailing () zero-fills the words, index room included.
	std::unique_ptr<u64[]> data(new u64[words]());
	auto *b = reinterpret_cast<ext_btree_blk *>(data.get());
	b->size = size;
	b->rec_size = rec;
	b->capacity = cap;
	s->building_.emplace(b, std::move(data));
	s->n_new++;
	return b;
}

int mem_blk_store::save_blk(ext_btree *tree, ext_btree_blk *blk, ruk_async *waiter)
{
	mem_blk_store *s = of(tree);
	RUK_CHECK(s->building_.count(blk));
	RUK_CHECK((blk->flags & EXT_BTREE_SEALED) && blk->count >= 1 && blk->count <= blk->capacity);
	// A failed save still counts toward saves_, but it takes no id and stores no entry.
	if (++s->saves_ == s->fail_save_nth_) {
		RUK_CHECK(waiter != nullptr);
		ruk_async_fail_now(waiter, s->fail_save_error_);
		return waiter->state;
	}
	blk->id = s->next_id_++;
	auto e = std::make_unique<entry>();
	const size_t words = s->alloc_words(blk->size);
	e->data.reset(new u64[words]());
	// Only `size` bytes are copied, so the index room of the stored copy stays zero.
	memcpy(e->data.get(), blk, blk->size);
	e->handle.blk = reinterpret_cast<ext_btree_blk *>(e->data.get());
	e->handle.generation = 1;
	s->order_.push_back(e.get());
	s->blocks_.emplace(blk->id, std::move(e));
	s->n_saved++;
	// The entry is stored before the pending answer, so the block can be read before complete()
	// wakes this waiter with 0.
	if (waiter && s->one_in(s->save_pending_one_in)) {
		ruk_async_enqueue(waiter, &s->waiters_);
		return waiter->state;
	}
	return 0;
}

void mem_blk_store::put_blk(ext_btree *tree, ext_btree_blk *blk)
{
	mem_blk_store *s = of(tree);
	RUK_CHECK(s->building_.erase(blk) == 1);
	s->n_put++;
}

ext_btree_handle *mem_blk_store::get_blk(ext_btree *tree, u64 id, ruk_async *waiter)
{
	mem_blk_store *s = of(tree);
	s->n_get++;
	entry *e = s->find(id);
	RUK_CHECK(e != nullptr);
	// The random victim may be the requested entry itself; the handle is restored below unless the
	// get fails or goes pending.
	if (s->one_in(s->evict_one_in) && !s->order_.empty())
		s->evict(*s->order_[s->rng() % s->order_.size()]);
	if (waiter) {
		// Only gets with a waiter are counted, and the counter is at least 1 here, so fail_nth_ ==
		// 0 never matches.
		if (++s->waited_gets_ == s->fail_nth_) {
			if (s->fail_at_once_)
				ruk_async_fail_now(waiter, s->fail_error_);
			else
				ruk_async_enqueue(waiter, &s->failing_);
			return nullptr;
		}
		// The entry is evicted to mimic a miss; complete() restores its pointer.
		if (s->one_in(s->get_pending_one_in)) {
			s->evict(*e);
			e->loading = true;
			ruk_async_enqueue(waiter, &s->waiters_);
			return nullptr;
		}
	}
	e->loading = false;
	e->handle.blk = reinterpret_cast<ext_btree_blk *>(e->data.get());
	return &e->handle;
}
