/* Test helpers for extent maps: extents carrying a value byte, a byte model
 * of a bounded offset space, trees with counting callbacks, the reference
 * B-tree builder, and the walks that compare an answer with the model.
 *
 * Conventions:
 * - A test extent has a value byte; its xdata holds value + j at byte j, so
 *   a copy that is shifted, cut or taken from another extent shows.
 * - The model covers [0, space) and one tail value for every byte from
 *   `space` on; a cell is -1 for a hole, else the value. Finite extents lie
 *   inside the space; an open-ended extent sets everything from its offset.
 * - Checks return "" when they agree and otherwise a message that names the
 *   first difference.
 */
#ifndef EXTMAP_TESTING_EXT_MODEL_H
#define EXTMAP_TESTING_EXT_MODEL_H

#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ext_btree.h"
#include "ext_mtree.h"
#include "ext_tree.h"
#include "mem_blk_store.h"

struct test_extent {
	u64 offset;
	u64 length; // 0: open-ended
	u8 value;
	bool operator==(const test_extent &) const = default;
};

std::string to_string(const test_extent &e);
// How GoogleTest prints one.
void PrintTo(const test_extent &e, std::ostream *os);

void fill_xdata(u8 *xdata, u32 size, u8 value);
// The value written by fill_xdata, or -1 when the pattern is broken.
int xdata_value(const u8 *xdata, u32 size);
// The test extent of `e`; the value is 0 and *ok false when its xdata is
// not a fill_xdata pattern.
test_extent to_test_extent(const ext_extent *e, u32 xdata_size, bool *ok);

// One ext_extent with its xdata, 8-aligned.
class extent_buf {
public:
	extent_buf(const test_extent &e, u32 xdata_size);
	ext_extent *get() { return reinterpret_cast<ext_extent *>(words_.data()); }

private:
	std::vector<u64> words_;
};

class byte_model {
public:
	explicit byte_model(u64 space);
	u64 space() const { return space_; }
	int at(u64 off) const { return off < space_ ? cells_[off] : tail_; }
	void apply(const test_extent &e);
	// Sources newest first, each a set of disjoint extents; the newest wins.
	static byte_model overlay(u64 space, const std::vector<std::vector<test_extent>> &newest_first);

	// Every byte of the piece {off, len} (open-ended: up to the space, and
	// the tail) holds `value`.
	std::string check_piece(u64 off, u64 len, int value) const;
	// [off, end) is a hole (end clipped to the space).
	std::string check_hole(u64 off, u64 end) const;
	// A sorted, disjoint sequence of extents with an open-ended one only
	// last, describing exactly the whole model.
	std::string check_sequence(const std::vector<test_extent> &seq) const;

private:
	u64 space_;
	std::vector<s16> cells_;
	int tail_ = -1;
};

// Sorted, disjoint extents with random gaps (some 0, so extents touch),
// lengths and values 1..255, in [0, space); at most `n` of them, usually n;
// with open_end, an open-ended extent of value 0 after the last one.
std::vector<test_extent> random_extents(std::mt19937_64 &rng, u64 space, u32 n, bool open_end);
// The same from a generator seeded with `seed`.
std::vector<test_extent> seeded_extents(u64 seed, u64 space, u32 n, bool open_end);

// An ext_tree whose nodes come from the heap, with the generic trim and
// split; allocs and dels are counted and the offsets released through del
// are recorded in order. The tree lives in `storage` when one is given (an
// element of an array that an ext_mtree points at), else in the object.
class test_tree {
public:
	explicit test_tree(u32 xdata_size, ext_tree *storage = nullptr);
	~test_tree();
	test_tree(const test_tree &) = delete;
	test_tree &operator=(const test_tree &) = delete;

	ext_node *add(const test_extent &e);
	std::vector<test_extent> extents() const;
	void cleanup() { ext_tree_cleanup(tree); }

	ext_tree own;
	ext_tree *tree;
	u32 xdata_size;
	u64 allocs = 0, dels = 0;
	std::vector<u64> released;

	static const ext_tree_cb generic_cb;
};

// Runs `call` until its waiter is no longer pending, calling `wait` after
// each pending answer (it returns once the waiter is completed). Returns the
// last result; the waiter's state then tells success (0) from failure (-1).
template <class W, class F>
auto drive_with(ruk_async &waiter, W &&wait, F &&call)
{
	for (;;) {
		auto v = call();
		if (waiter.state != RUK_ASYNC_PENDING)
			return v;
		wait();
		if (waiter.state != RUK_ASYNC_IDLE)
			return v;
	}
}

// drive_with, completing the store's waiters.
template <class F>
auto drive(mem_blk_store &store, ruk_async &waiter, F &&call)
{
	return drive_with(waiter, [&store] { store.complete(); }, call);
}

// The seed of a random test: EXTMAP_SEED when set, else a fresh one. It is
// printed, so a failing run can be replayed.
u64 test_seed(const char *test_name);

// A waiter whose callback does nothing (the state says it all).
void test_waiter_init(ruk_async *waiter);

// Collects a source from start to exhaustion, driving its waits. A failed
// wait sets *err.
std::vector<test_extent> collect_source(ext_src_ops *src, mem_blk_store &store, u32 xdata_size,
					std::string *err);

// Builds a sealed tree in `store` from sorted, disjoint extents, written
// plainly: leaves filled to capacity from the left, then each internal level
// likewise, until one block is left, which becomes the root. No depth limit.
// Sets up `tree` (empty when `exts` is); returns the number of levels.
u32 ref_btree_build(mem_blk_store &store, const std::vector<test_extent> &exts, ext_btree *tree);

// Walks [from, to) of the domain with ext_mtree_find_range, repeating from
// each answer's end with the stale flag set, and compares every piece and
// hole with the model. Waits are driven through the store.
std::string model_walk_mtree(ext_mtree *m, ext_mtree_ctx *ctx, mem_blk_store &store, const byte_model &model,
			     u64 from, u64 to, u32 xdata_size);
// The same, with waits through `wait` (see drive_with).
std::string model_walk_mtree_with(ext_mtree *m, ext_mtree_ctx *ctx, const std::function<void()> &wait,
				  const byte_model &model, u64 from, u64 to, u32 xdata_size);

#endif
