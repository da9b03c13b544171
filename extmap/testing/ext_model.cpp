/*
 * Implements the extent-map test helpers: test extents whose xdata carries a checkable byte
 * pattern, a byte-per-offset model that answers are compared with, heap-backed ext_tree wrappers
 * that count node allocations and releases, a reference B-tree builder and walkers that read back
 * sources and lookups. Generated extents go into trees, stores or ref_btree_build, and also into a
 * byte_model through apply or overlay. Answers read back through collect_source or
 * model_walk_mtree are then checked against that model with check_hole and check_piece. Every
 * asynchronous call goes through drive or drive_with, which re-issue it until its waiter is no
 * longer pending.
 */
#include "ext_model.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ruk/log.h"

std::string to_string(const test_extent &e)
{
	// A zero length prints as "open", so {10, 5, 7} gives "[10+5]=7" and {10, 0, 7} gives
	// "[10+open]=7".
	return "[" + std::to_string(e.offset) + "+" + (e.length ? std::to_string(e.length) : "open") +
	       "]=" + std::to_string(e.value);
}

void PrintTo(const test_extent &e, std::ostream *os)
{
	*os << to_string(e);
}

void fill_xdata(u8 *xdata, u32 size, u8 value)
{
	// The sum wraps in u8, so value 250 with size 8 writes 250..255, 0, 1.
	for (u32 j = 0; j < size; j++)
		xdata[j] = u8(value + j);
}

int xdata_value(const u8 *xdata, u32 size)
{
	if (size == 0)
		return 0;
	// Byte j is compared with xdata[0] + j modulo 256, so a shifted or truncated copy fails. With
	// size 0 the result is 0, which cannot be told apart from a true value 0.
	for (u32 j = 1; j < size; j++)
		if (xdata[j] != u8(xdata[0] + j))
			return -1;
	return xdata[0];
}

test_extent to_test_extent(const ext_extent *e, u32 xdata_size, bool *ok)
{
	const int v = xdata_value(e->xdata, xdata_size);
	*ok = v >= 0;
	// A broken pattern is reported through *ok, and the value is clamped to 0 so it still fits in
	// a u8.
	return {e->offset, e->length, u8(v < 0 ? 0 : v)};
}

// The buffer has two u64 words for offset and length plus the xdata rounded up to whole words. For
// example, xdata_size 13 gives 4 words (32 bytes). The vector zero-fills, so the padding bytes are
// 0.
extent_buf::extent_buf(const test_extent &e, u32 xdata_size) : words_(2 + (xdata_size + 7) / 8)
{
	ext_extent *x = get();
	x->offset = e.offset;
	x->length = e.length;
	fill_xdata(x->xdata, xdata_size, e.value);
}

// Every cell starts at -1 (hole), and the tail also defaults to -1.
byte_model::byte_model(u64 space) : space_(space), cells_(space, -1) {}

void byte_model::apply(const test_extent &e)
{
	// An offset equal to the space is accepted only for an open-ended extent; a finite one there
	// fails the length check below.
	RUK_CHECK(e.offset <= space_);
	if (e.length == 0) {
		// An open-ended extent fills to the end of the space and sets the tail, so at() reports
		// its value for every offset from the space on.
		std::fill(cells_.begin() + e.offset, cells_.end(), s16(e.value));
		tail_ = e.value;
		return;
	}
	// The check is written as space_ - offset so that offset + length cannot overflow.
	RUK_CHECK(e.length <= space_ - e.offset);
	std::fill(cells_.begin() + e.offset, cells_.begin() + e.offset + e.length, s16(e.value));
}

byte_model byte_model::overlay(u64 space, const std::vector<std::vector<test_extent>> &newest_first)
{
	byte_model m(space);
	// Sources are applied oldest first, so each newer source overwrites the bytes it shares with
	// older ones.
	for (auto src = newest_first.rbegin(); src != newest_first.rend(); ++src)
		for (const test_extent &e : *src)
			m.apply(e);
	return m;
}

std::string byte_model::check_piece(u64 off, u64 len, int value) const
{
	// Finite pieces are clipped to the space; bytes beyond it are judged through the tail below.
	const u64 end = len ? std::min(off + len, space_) : space_;
	for (u64 a = off; a < end; a++)
		if (cells_[a] != value)
			return "byte " + std::to_string(a) + " is " + std::to_string(cells_[a]) + ", answer says " +
			       std::to_string(value);
	if (len == 0 && tail_ != value)
		return "open-ended answer " + std::to_string(value) + " at " + std::to_string(off) +
		       ", model tail " + std::to_string(tail_);
	// For space 100 and piece {90, 20}, cells 90..99 are checked here and the tail must equal the
	// value for bytes 100..109.
	if (len && off + len > space_ && tail_ != value)
		return "answer reaches past the space over tail " + std::to_string(tail_);
	return "";
}

std::string byte_model::check_hole(u64 off, u64 end) const
{
	// Only the part of the hole inside the space is read cell by cell; any remainder requires the
	// tail to be a hole.
	for (u64 a = off; a < std::min(end, space_); a++)
		if (cells_[a] != -1)
			return "byte " + std::to_string(a) + " is " + std::to_string(cells_[a]) +
			       ", answer says hole";
	if (end > space_ && tail_ != -1)
		return "answer says hole past the space, model tail " + std::to_string(tail_);
	return "";
}

std::string byte_model::check_sequence(const std::vector<test_extent> &seq) const
{
	// pos is the end of the previous extent; each gap before an extent must be a hole and each
	// extent must match as a piece.
	u64 pos = 0;
	for (size_t i = 0; i < seq.size(); i++) {
		const test_extent &e = seq[i];
		const std::string at = "extent " + std::to_string(i) + " " + to_string(e) + ": ";
		// Touching extents (offset == pos) are allowed; anything lower means overlap or wrong
		// order.
		if (e.offset < pos)
			return at + "overlaps or precedes the one before";
		if (e.length == 0 && i + 1 != seq.size())
			return at + "open-ended but not last";
		std::string err = check_hole(pos, e.offset);
		if (err.empty())
			err = check_piece(e.offset, e.length, e.value);
		if (!err.empty())
			return at + err;
		// An open-ended last extent has already been checked through the tail, so nothing remains.
		if (e.length == 0)
			return "";
		pos = e.offset + e.length;
	}
	// Without an open-ended extent, the rest of the space must be a hole and the tail must be -1.
	std::string err = check_hole(pos, space_);
	if (err.empty() && tail_ != -1)
		err = "no open-ended extent, model tail " + std::to_string(tail_);
	return err.empty() ? "" : "after the last extent: " + err;
}

std::vector<test_extent> random_extents(std::mt19937_64 &rng, u64 space, u32 n, bool open_end)
{
	std::vector<test_extent> v;
	if (n == 0)
		return v;
	// step is the average spacing, at least 2. For space 1000 and n 10, step is 100: the first
	// offset is in [0, 100) and lengths are in 1..100.
	const u64 step = std::max<u64>(2, space / std::max<u32>(n, 1));
	u64 pos = rng() % step;
	while (v.size() < n) {
		const u64 len = 1 + rng() % step;
		// Generation stops early when the next extent would not fit, so fewer than n extents can
		// come back.
		if (pos >= space || len > space - pos)
			break;
		v.push_back({pos, len, u8(1 + rng() % 255)});
		// One gap in three is zero, so those extents touch; the other gaps are drawn from [0,
		// step).
		pos += len + (rng() % 3 == 0 ? 0 : rng() % step);
	}
	// The open-ended extent begins after the last finite one (and its gap), and only if that point
	// is still inside the space.
	if (open_end && pos < space)
		v.push_back({pos, 0, 0});
	return v;
}

std::vector<test_extent> seeded_extents(u64 seed, u64 space, u32 n, bool open_end)
{
	std::mt19937_64 rng(seed);
	return random_extents(rng, space, n, open_end);
}

namespace {

test_tree *tree_of(ext_tree *t)
{
	return static_cast<test_tree *>(t->user);
}

ext_node *test_alloc(ext_tree *t, const ext_extent *ext, uintptr_t)
{
	test_tree *tt = tree_of(t);
	// Each node is the node header plus xdata_size bytes. The memcpy reads xdata_size bytes past
	// the extent, so the source must carry its full xdata, as an extent_buf does.
	auto *n = static_cast<ext_node *>(malloc(sizeof(ext_node) + tt->xdata_size));
	if (!n)
		return nullptr;
	memcpy(&n->ext, ext, sizeof(ext_extent) + tt->xdata_size);
	tt->allocs++;
	return n;
}

void test_del(ext_tree *t, ext_node *n)
{
	test_tree *tt = tree_of(t);
	tt->dels++;
	// Offsets are recorded in release order so tests can check which extents were dropped, and
	// when.
	tt->released.push_back(n->ext.offset);
	free(n);
}

void noop_callback(ruk_async *, u32) {}

} // namespace

// Only alloc and del are test hooks; trim and split are the library's generic ones.
const ext_tree_cb test_tree::generic_cb = {test_alloc, ext_tree_trim, ext_tree_split, test_del};

// When storage is given, the tree lives there and `own` goes unused.
test_tree::test_tree(u32 xdata, ext_tree *storage) : tree(storage ? storage : &own), xdata_size(xdata)
{
	ext_tree_init(tree, &generic_cb);
	tree->user = this;
}

test_tree::~test_tree()
{
	ext_tree_cleanup(tree);
}

ext_node *test_tree::add(const test_extent &e)
{
	extent_buf b(e, xdata_size);
	// b is a temporary, so nodes made through test_alloc keep their own copy of the extent and its
	// xdata.
	return ext_tree_add_new_ex(tree, b.get(), 0);
}

std::vector<test_extent> test_tree::extents() const
{
	std::vector<test_extent> v;
	bool ok;
	// The ok flag is ignored here, so a broken pattern shows up as value 0 in the returned list.
	for (const ext_node *n = ext_tree_get_first(tree); n; n = ext_tree_get_next(n))
		v.push_back(to_test_extent(&n->ext, xdata_size, &ok));
	return v;
}

u64 test_seed(const char *test_name)
{
	const char *env = getenv("EXTMAP_SEED");
	std::random_device rd;
	// strtoull with base 0 accepts decimal, 0x hex or octal. Otherwise two random_device draws
	// form the high and low 32 bits of the seed.
	const u64 seed = env ? strtoull(env, nullptr, 0) : u64(rd()) << 32 | rd();
	printf("%s: seed %llu (EXTMAP_SEED=%llu replays it)\n", test_name, (unsigned long long)seed,
	       (unsigned long long)seed);
	// The output is flushed so the seed is visible even if the test aborts.
	fflush(stdout);
	return seed;
}

void test_waiter_init(ruk_async *waiter)
{
	memset(waiter, 0, sizeof *waiter);
	waiter->callback = noop_callback;
	ruk_list_init(&waiter->link);
}

std::vector<test_extent> collect_source(ext_src_ops *src, mem_blk_store &store, u32 xdata_size,
					std::string *err)
{
	std::vector<test_extent> v;
	ruk_async w;
	test_waiter_init(&w);
	drive(store, w, [&] { return src->start(src, &w); });
	// Each get is driven through its waits. A null result, a failed wait or any source state other
	// than positioned ends the loop.
	while (w.state == RUK_ASYNC_IDLE && src->state == EXT_SRC_POSITIONED) {
		const ext_extent *e = drive(store, w, [&] { return src->get(src, &w); });
		if (!e)
			break;
		bool ok;
		v.push_back(to_test_extent(e, xdata_size, &ok));
		if (!ok && err->empty())
			*err = "broken xdata in " + to_string(v.back());
		// The extent has been copied into v before next runs, so e is not used after the source
		// advances.
		src->next(src);
	}
	// A failed wait takes precedence over a wrong final state. Either one replaces an earlier
	// broken-xdata message.
	if (w.state != RUK_ASYNC_IDLE)
		*err = "source failed with error " + std::to_string(w.error);
	else if (src->state != EXT_SRC_DONE)
		*err = "source stopped in state " + std::to_string(src->state);
	return v;
}

namespace {

// A sealed block of one level, as its parent records it.
struct child_ref {
	u64 offset, length, id;
};

// Seals and saves blk holding `count` records, then gives the buffer back.
child_ref seal_and_save(ext_btree *tree, ext_btree_blk *blk, u32 count)
{
	// count must be at least 1, since the last record is read at count - 1.
	const ext_extent *first = ext_btree_blk_extent(blk, 0);
	const ext_extent *last = ext_btree_blk_extent(blk, count - 1);
	blk->magic = EXT_BTREE_MAGIC;
	blk->version = EXT_BTREE_VERSION;
	blk->count = count;
	blk->first_offset = first->offset;
	// Coverage runs from the first offset to the last extent's end, for example first 10 and last
	// {40, 5} give 35. It is 0 when the last extent is open-ended.
	blk->covered_length = last->length ? last->offset + last->length - first->offset : 0;
	blk->flags |= EXT_BTREE_SEALED;
	RUK_CHECK(tree->cb->save_blk(tree, blk, nullptr) == 0);
	// The reference is taken before put_blk gives the buffer back.
	const child_ref ref{blk->first_offset, blk->covered_length, blk->id};
	tree->cb->put_blk(tree, blk);
	return ref;
}

} // namespace

u32 ref_btree_build(mem_blk_store &store, const std::vector<test_extent> &exts, ext_btree *tree)
{
	// The tree starts with no root, so empty input leaves an empty tree and 0 levels.
	store.init_tree(tree, EXT_BTREE_NO_BLK);
	if (exts.empty())
		return 0;
	const u32 xdata = store.params().xdata_size;
	std::vector<child_ref> level;
	for (size_t i = 0; i < exts.size();) {
		ext_btree_blk *b = tree->cb->new_blk(tree, 1);
		b->flags = EXT_BTREE_LEAF;
		u32 n = 0;
		for (; n < b->capacity && i < exts.size(); n++, i++) {
			auto *e = reinterpret_cast<ext_extent *>(ext_btree_blk_rec(b, n));
			e->offset = exts[i].offset;
			e->length = exts[i].length;
			fill_xdata(e->xdata, xdata, exts[i].value);
		}
		level.push_back(seal_and_save(tree, b, n));
	}
	u32 levels = 1;
	// Each pass packs the level into parents until one block remains. For example, 10 leaves with
	// capacity 4 give 3 parents, then 1 root: 3 levels.
	while (level.size() > 1) {
		std::vector<child_ref> up;
		for (size_t i = 0; i < level.size();) {
			ext_btree_blk *b = tree->cb->new_blk(tree, 0);
			b->flags = 0;
			u32 n = 0;
			for (; n < b->capacity && i < level.size(); n++, i++) {
				auto *r = reinterpret_cast<ext_btree_int_rec *>(ext_btree_blk_rec(b, n));
				*r = {level[i].offset, level[i].length, level[i].id};
			}
			up.push_back(seal_and_save(tree, b, n));
		}
		level.swap(up);
		levels++;
	}
	tree->root = level[0].id;
	return levels;
}

std::string model_walk_mtree(ext_mtree *m, ext_mtree_ctx *ctx, mem_blk_store &store, const byte_model &model,
			     u64 from, u64 to, u32 xdata_size)
{
	return model_walk_mtree_with(m, ctx, [&store] { store.complete(); }, model, from, to, xdata_size);
}

std::string model_walk_mtree_with(ext_mtree *m, ext_mtree_ctx *ctx, const std::function<void()> &wait,
				  const byte_model &model, u64 from, u64 to, u32 xdata_size)
{
	// pos advances to the end of each returned piece until the range is covered.
	u64 pos = from;
	while (pos < to) {
		const ext_range r = {pos, to - pos};
		ext_range out;
		const ext_extent *e = drive_with(ctx->waiter, wait, [&] { return ext_mtree_find_range(m, ctx, &r, &out); });
		const std::string at = "lookup [" + std::to_string(pos) + ", " + std::to_string(to) + "): ";
		if (ctx->waiter.state != RUK_ASYNC_IDLE)
			return at + "failed with error " + std::to_string(ctx->waiter.error);
		if (!e) {
			const std::string err = model.check_hole(pos, to);
			return err.empty() ? "" : at + "nothing found, but " + err;
		}
		bool ok;
		const test_extent t = to_test_extent(e, xdata_size, &ok);
		if (!ok)
			return at + "broken xdata in " + to_string(t);
		// A non-empty piece that starts at or after pos keeps the walk moving forward and inside
		// [from, to).
		if (out.offset < pos || out.length == 0 || out.length > to - out.offset)
			return at + "piece [" + std::to_string(out.offset) + "+" + std::to_string(out.length) +
			       "] outside the range";
		// The piece must lie inside the extent it came from; an open-ended extent has no upper
		// bound to check.
		if (!ext_overlap(t.offset, t.length, out.offset, out.length) || out.offset < t.offset ||
		    (t.length && out.offset + out.length > t.offset + t.length))
			return at + "piece not inside its extent " + to_string(t);
		// The stretch the lookup skipped, from pos to the piece, must be a hole in the model.
		std::string err = model.check_hole(pos, out.offset);
		if (err.empty())
			err = model.check_piece(out.offset, out.length, t.value);
		if (!err.empty())
			return at + err;
		pos = out.offset + out.length;
		// Every lookup after the first runs with stale set.
		ctx->stale = 1;
	}
	return "";
}
