// The crash fixture of object I/O: a seeded operation generator over a few
// objects, a shadow model of their pages, extents and metadata values, and
// the recovery check after a crash of the fake disk in any of its modes: a
// cached disk loses or tears unflushed writes between rounds, a write-through
// disk crashes at a random write in the middle of a round.
//
// After a crash the recovered state must equal the model after some op k at
// or past the durability bound, with op k+1 possibly applied to a leading
// part of its pages (its transactions go in offset order) and nothing after
// it. The model walks the ops since the last checkpoint page by page and
// tracks the set of places where it differs from the recovered state; the
// state is accepted when that set is empty at a step past the bound.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs_cache_env.h"
#include "fs_io_env.h"
#include "fs_test_util.h"
#include "lsm_test_support.h"

namespace fstest {

constexpr u64 CM_PAGE = 4096;

struct page_state {
	std::array<u8, CM_PAGE> data{};
	bool ext = false;
	bool operator==(const page_state &o) const { return ext == o.ext && data == o.data; }
	bool empty() const
	{
		if (ext)
			return false;
		for (u8 b : data)
			if (b)
				return false;
		return true;
	}
};

using place = std::pair<u64, u64>; // object id, page

// Pages with data or extents, and metadata values.
struct shadow_state {
	std::map<place, page_state> pages;
	std::map<u32, std::string> meta;

	const page_state &get(place p) const
	{
		static const page_state zero{};
		auto it = pages.find(p);
		return it == pages.end() ? zero : it->second;
	}
	void set(place p, const page_state &s)
	{
		if (s.empty())
			pages.erase(p);
		else
			pages[p] = s;
	}
	std::string get_meta(u32 k) const
	{
		auto it = meta.find(k);
		return it == meta.end() ? std::string() : it->second;
	}
	void set_meta(u32 k, const std::string &v)
	{
		if (v.empty())
			meta.erase(k);
		else
			meta[k] = v;
	}
	u64 extent_pages(u64 id) const
	{
		u64 n = 0;
		for (auto &[p, s] : pages)
			n += p.first == id && s.ext;
		return n;
	}
};

enum class op_kind { read, write, zero, truncate, create, meta, fsync, sync_all };

struct model_op {
	op_kind kind;
	u64 id = 0;
	u64 off = 0, len = 0;
	u64 pos = 0; // buffer position in its page
	u32 flags = 0;
	u32 key = 0;
	std::vector<u8> data;
};

// One page or metadata change of an op, in the order the store applies them.
struct model_step {
	bool is_meta = false;
	place p{};
	page_state s;
	u32 key = 0;
	std::string value;
};

// Where a write-through round crashes: at a random write, or at the first
// write of a kind. rewrite_gap crashes at the first write after a page write
// into a rewrite zone, with writes not yielding, so that the page and its
// REWRITE record are on disk and its WRITE DATA record is not.
enum class crash_point { random, rewrite_write, rewrite_gap, compaction_copy, relocation, crc_area, count };

inline const char *point_name(crash_point c)
{
	constexpr const char *names[] = {"random", "rewrite write", "rewrite gap", "compaction copy", "relocation",
					 "CRC area"};
	return names[size_t(c)];
}

struct crash_params {
	std::vector<u64> ids{0, 1, 77, ~0ull};
	u64 window = 1 << 20;	  // bytes per object the ops draw from
	u64 max_len = 64 << 10;	  // longest op
	u32 ops_per_round = 1500;
	u32 rounds = 3;		  // crash-and-reopen rounds; 0: no crash
	std::vector<u32> meta_keys{1, 2, 3, 0xFFFFFFFF};
	bool fill = false;	  // a first pass writes every object's window whole
	bool check_each = false;  // a read-only reopen with the checker after each recovery
	bool keep_full = false;	  // writes instead of truncations and re-creations
	// Write-through: the crash point of round r (random past the end). A
	// round runs on past its ops until its point is reached, at most four
	// times as many ops.
	std::vector<crash_point> points;
};

// The data collector's counters, summed over the instances of a run.
struct gc_totals {
	u64 compacted = 0, copied = 0, relocated = 0, prepared = 0, handed_over = 0, records = 0, pages = 0;

	void add(const stor_gc &g)
	{
		compacted += g.zones_compacted;
		copied += g.pages_copied;
		relocated += g.segments_relocated;
		prepared += g.rewrite_prepared;
		handed_over += g.rewrite_handed_over;
		records += g.rewrite_records;
		pages += g.rewrite_pages;
	}
};

inline std::ostream &operator<<(std::ostream &os, const gc_totals &t)
{
	return os << "compacted " << t.compacted << " copied " << t.copied << " relocated " << t.relocated
		  << " prepared " << t.prepared << " handed over " << t.handed_over << " REWRITE records " << t.records
		  << " rewrite pages " << t.pages;
}

class crash_model {
public:
	crash_model(fs_io_env &env, const crash_params &p, u64 seed) : e_(env), p_(p)
	{
		ruk_srandom(&rs_, seed);
	}

	// The run: rounds of ops, each ended by a crash and the recovery check,
	// then the end-of-run check.
	void run()
	{
		for (u32 r = 0; r < std::max(p_.rounds, 1u); r++) {
			SCOPED_TRACE(testing::Message() << "round " << r);
			ops_.clear();
			seqs_.clear();
			changed_.clear();
			bound_ = 0;
			open_handles();
			if (r == 0 && p_.fill)
				fill();
			const crash_point point = r < p_.points.size() ? p_.points[r] : crash_point::random;
			if (p_.rounds)
				arm_crash(point);
			const size_t log0 = e_.disk().log.size();
			u32 ran = 0;
			const u32 most = point == crash_point::random ? p_.ops_per_round : 4 * p_.ops_per_round;
			for (; ran < most && !e_.disk().dead(); ran++) {
				do_op(gen());
				if (testing::Test::HasFatalFailure())
					return;
				if (ran + 1 >= p_.ops_per_round && !armed_)
					break;
			}
			if (point != crash_point::random) {
				EXPECT_TRUE(e_.disk().dead()) << "round " << r << " never reached its crash point "
							       << point_name(point);
			}
			// Disk calls of a whole round, from the part that ran.
			if (point == crash_point::random)
				round_writes_ = std::max<u64>((e_.disk().log.size() - log0) * p_.ops_per_round /
								      std::max(ran, 1u), 1);
			close_handles();
			if (p_.rounds == 0)
				break;
			crash_and_recover(ruk_random(&rs_));
			if (testing::Test::HasFatalFailure())
				return;
		}
		end_of_run();
	}

	const shadow_state &model() const { return m_; }
	const gc_totals &gc() const { return gc_; }

private:
	u64 rnd(u64 n) { return ruk_random(&rs_) % n; }

	model_op gen()
	{
		model_op o;
		const u64 r = rnd(100);
		o.id = p_.ids[rnd(p_.ids.size())];
		o.kind = r < 25 ? op_kind::read
		       : r < 65 ? op_kind::write
		       : r < 75 ? op_kind::zero
		       : r < 78 && p_.keep_full ? op_kind::write
		       : r < 77 ? op_kind::truncate
		       : r < 78 ? op_kind::create
		       : r < 90 ? op_kind::meta
		       : r < 97 ? op_kind::fsync
			        : op_kind::sync_all;
		draw_range(o);
		if (o.kind == op_kind::write) {
			o.data.resize(o.len);
			const u8 seed = u8(rnd(256));
			for (u64 i = 0; i < o.len; i++)
				o.data[i] = u8(seed + i * 7 + (i >> 12));
			o.flags = rnd(10) == 0 ? FS_WRITE_SYNC : 0;
		}
		if (o.kind == op_kind::truncate)
			o.off = rnd(3) ? o.off : p_.window - rnd(2 * CM_PAGE);
		if (o.kind == op_kind::meta) {
			o.key = p_.meta_keys[rnd(p_.meta_keys.size())];
			o.len = rnd(4) == 0 ? 0 : 1 + rnd(rnd(2) ? 64 : FS_META_MAX);
			o.data.assign(o.len, u8('a' + rnd(26)));
			o.flags = rnd(8) == 0;
		}
		return o;
	}

	// Length: small, up to 64 KiB, or whole pages; offset aligned half of
	// the time; sometimes a write at the end of the object.
	void draw_range(model_op &o)
	{
		const u64 c = rnd(10);
		o.len = c < 4 ? 1 + rnd(2 * CM_PAGE) : c < 8 ? 1 + rnd(p_.max_len) : CM_PAGE * (1 + rnd(p_.max_len / CM_PAGE));
		o.len = std::min(o.len, p_.window / 2);
		o.off = rnd(p_.window - o.len + 1);
		if (rnd(2))
			o.off &= ~(CM_PAGE - 1);
		o.pos = rnd(3) == 0 ? 0 : rnd(CM_PAGE);
		if (rnd(50) == 0) {
			o.len = 1 + rnd(std::min<u64>(o.len, 2 * CM_PAGE));
			o.off = FS_OBJECT_BYTES - o.len - rnd(2);
		}
	}

	// A write-through disk crashes inside a random write of the round, or
	// the first write at its crash point, with writes yielding so that
	// others are in flight with it; a round it outlives ends in a crash with
	// nothing in flight. The cached modes crash between rounds, resolving
	// their unflushed writes.
	void arm_crash(crash_point point)
	{
		using VD = engine_test::VolatileDisk;
		VD &d = e_.disk();
		armed_ = false;
		if (d.mode() != VD::Mode::WriteThrough)
			return;
		d.yield_writes(point == crash_point::rewrite_gap ? 0 : u32(ruk_random(&rs_)) | 1);
		const u64 seed = ruk_random(&rs_);
		if (point == crash_point::random)
			return d.crash_at(VD::Write, int(1 + rnd(round_writes_)), VD::Plan::Random, seed);
		armed_ = true;
		saw_rewrite_ = false;
		d.crash_when([this, point](VD::Op op, u64 page, u64 pages) { return at_point(point, op, page, pages); },
			     point == crash_point::rewrite_gap ? VD::Plan::LoseAll : VD::Plan::Random, seed);
	}

	// Whether a disk call is the crash point's.
	bool at_point(crash_point point, engine_test::VolatileDisk::Op op, u64 page, u64 pages)
	{
		const fs_instance *fs = e_.fs;
		if (op != engine_test::VolatileDisk::Write || !fs)
			return false;
		const u32 z = fs->engine.info.zone_size, usable = fs_zone_usable_pages(z);
		const bool rewrite = fs->rw_pages && page >= fs->rw_first && page < fs->rw_first + usable;
		switch (point) {
		case crash_point::rewrite_write:
			return rewrite;
		case crash_point::rewrite_gap:
			if (saw_rewrite_)
				return true;
			saw_rewrite_ = rewrite;
			return false;
		case crash_point::compaction_copy:
			return fs->gc.copying;
		case crash_point::relocation:
			return fs->gc.compaction_zone != STOR_NO_ZONE && !fs->gc.copying;
		case crash_point::crc_area:
			return (page + pages - 1) % z >= usable;
		default:
			return false;
		}
	}

	// The first pass: every object's window written whole, then synced.
	void fill()
	{
		for (u64 id : p_.ids) {
			model_op o;
			o.kind = op_kind::write;
			o.id = id;
			o.len = p_.window;
			o.data.resize(o.len);
			for (u64 i = 0; i < o.len; i += 8) {
				const u64 v = ruk_random(&rs_);
				memcpy(&o.data[i], &v, std::min<u64>(8, o.len - i));
			}
			do_op(o);
		}
		model_op sync;
		sync.kind = op_kind::sync_all;
		sync.id = p_.ids[0];
		do_op(sync);
	}

	// An op the crash cut short: any leading part of it may have landed,
	// so no synced sequence makes it a bound.
	void interrupted(const model_op &o)
	{
		ops_.push_back(o);
		seqs_.push_back(~0ull);
		changed_.push_back(true);
	}

	fs_file *handle(u64 id) { return handles_.at(id); }
	static bool changes_object(op_kind k)
	{
		return k == op_kind::write || k == op_kind::zero || k == op_kind::truncate || k == op_kind::create;
	}

	void open_handles()
	{
		for (u64 id : p_.ids)
			ASSERT_EQ(fs_open(e_.fs, id, &handles_[id]), 0);
	}
	void close_handles()
	{
		for (auto &[id, f] : handles_)
			fs_close(f);
		handles_.clear();
	}

	// A buffer whose data starts at `pos` within a page.
	struct pbuf {
		std::vector<u8> raw;
		u8 *p;
		pbuf(u64 len, u64 pos) : raw(len + pos + 2 * CM_PAGE)
		{
			const uintptr_t a = (reinterpret_cast<uintptr_t>(raw.data()) + CM_PAGE - 1) & ~(CM_PAGE - 1);
			p = reinterpret_cast<u8 *>(a) + pos;
		}
	};

	void do_op(const model_op &o)
	{
		fs_file *f = handle(o.id);
		int rc = 0;
		switch (o.kind) {
		case op_kind::read: {
			pbuf b(o.len, o.pos);
			rc = fs_read(f, o.off, b.p, o.len, true);
			if (rc && e_.disk().dead())
				return;
			ASSERT_EQ(rc, 0);
			ASSERT_EQ(0, memcmp(b.p, model_bytes(o.id, o.off, o.len).data(), o.len))
				<< "read " << o.id << " " << o.off << " " << o.len;
			return;
		}
		case op_kind::write: {
			pbuf b(o.len, o.pos);
			memcpy(b.p, o.data.data(), o.len);
			rc = fs_write(f, o.off, b.p, o.len, o.flags);
			break;
		}
		case op_kind::zero:
			rc = fs_write_zero(f, o.off, o.len, 0);
			break;
		case op_kind::truncate:
			rc = fs_truncate(f, o.off);
			break;
		case op_kind::create: {
			fs_file *c;
			rc = fs_create(e_.fs, o.id, 0, false, &c);
			if (rc == 0)
				fs_close(c);
			break;
		}
		case op_kind::meta:
			rc = fs_write_meta(e_.fs, o.key, o.data.data(), u32(o.len), o.flags);
			break;
		case op_kind::fsync:
			rc = fs_fsync(f);
			break;
		case op_kind::sync_all:
			rc = fs_sync_all(e_.fs);
			break;
		}
		if (rc && e_.disk().dead())
			return interrupted(o);
		ASSERT_EQ(rc, 0) << "op #" << ops_.size() + 1 << " kind " << int(o.kind) << " id " << o.id << " off " << o.off << " len " << o.len;
		bool changed = false;
		for (const model_step &s : steps(o, m_)) {
			changed |= s.is_meta || !(m_.get(s.p) == s.s);
			apply(m_, s);
		}
		ops_.push_back(o);
		changed_.push_back(changed);
		// The data journal's last sequence after the op: an op that made
		// no transaction is covered once everything before it is.
		seqs_.push_back(e_.fs->data_journal->last_seq);
		const u64 idx = ops_.size();
		if ((o.kind == op_kind::write && o.flags) || o.kind == op_kind::sync_all ||
		    (o.kind == op_kind::meta && o.flags)) {
			bound_ = idx;
			bound_why_ = "sync op";
		}
		if (o.kind == op_kind::fsync) {
			// The object's last change is durable, and with it every op
			// before it. An op that left the object as it was (zeroing a
			// hole) may make no transaction, so it binds nothing.
			for (u64 i = idx; i > bound_; i--)
				if (ops_[i - 1].id == o.id && changes_object(ops_[i - 1].kind) && changed_[i - 1]) {
					bound_ = i;
					bound_why_ = "fsync";
					break;
				}
			// The commit reached the object's sequence: so did every op
			// whose transactions all lie at or below it.
			const u64 covered = fs_get_seq(f);
			for (u64 i = idx; i > bound_; i--)
				if (seqs_[i - 1] <= covered) {
					bound_ = i;
					bound_why_ = "fsync sequence";
					break;
				}
		}
	}

	std::vector<u8> model_bytes(u64 id, u64 off, u64 len) const
	{
		std::vector<u8> out(len);
		for (u64 done = 0; done < len;) {
			const u64 pg = (off + done) / CM_PAGE, in = (off + done) % CM_PAGE;
			const u64 n = std::min(len - done, CM_PAGE - in);
			memcpy(&out[done], m_.get({id, pg}).data.data() + in, n);
			done += n;
		}
		return out;
	}

	// The steps of an op from state s, in the order the store applies them.
	static std::vector<model_step> steps(const model_op &o, const shadow_state &s)
	{
		std::vector<model_step> out;
		const auto page_step = [&](u64 pg, bool ext, auto &&fill) {
			model_step st;
			st.p = {o.id, pg};
			st.s = s.get(st.p);
			fill(st.s.data.data(), pg * CM_PAGE);
			st.s.ext = ext;
			out.push_back(st);
		};
		const auto zero_range = [&](u64 off, u64 len) {
			// Whole pages lose their extents; partial ones are rewritten.
			const u64 end = off + len;
			const u64 head = (0 - off) & (CM_PAGE - 1);
			const bool small = len < head + CM_PAGE;
			const u64 a = small ? end : off + head, b = small ? end : end - (end - a) % CM_PAGE;
			const auto clear = [&](u8 *d, u64 base) {
				const u64 lo = std::max(off, base), hi = std::min(end, base + CM_PAGE);
				memset(d + (lo - base), 0, hi - lo);
			};
			for (u64 pg = off / CM_PAGE; pg * CM_PAGE < a; pg++)
				page_step(pg, true, clear);
			for (auto it = s.pages.lower_bound({o.id, a / CM_PAGE}); it != s.pages.end() && it->first.first == o.id &&
										     it->first.second < b / CM_PAGE;
			     ++it) {
				model_step st;
				st.p = it->first;
				out.push_back(st);
			}
			for (u64 pg = b / CM_PAGE; pg * CM_PAGE < end && b < end; pg++)
				page_step(pg, true, clear);
		};
		switch (o.kind) {
		case op_kind::write:
			for (u64 pg = o.off / CM_PAGE; pg * CM_PAGE < o.off + o.len; pg++)
				page_step(pg, true, [&](u8 *d, u64 base) {
					const u64 lo = std::max(o.off, base), hi = std::min(o.off + o.len, base + CM_PAGE);
					memcpy(d + (lo - base), o.data.data() + (lo - o.off), hi - lo);
				});
			break;
		case op_kind::zero:
			if (o.len)
				zero_range(o.off, o.len);
			break;
		case op_kind::truncate:
			zero_range(o.off, FS_OBJECT_BYTES - o.off);
			break;
		case op_kind::create:
			zero_range(0, FS_OBJECT_BYTES);
			break;
		case op_kind::meta: {
			model_step st;
			st.is_meta = true;
			st.key = o.key;
			st.value.assign(o.data.begin(), o.data.end());
			out.push_back(st);
			break;
		}
		default:
			break;
		}
		return out;
	}

	static void apply(shadow_state &s, const model_step &st)
	{
		if (st.is_meta)
			s.set_meta(st.key, st.value);
		else
			s.set(st.p, st.s);
	}

	// The store's state over the places the ops can reach.
	shadow_state read_state()
	{
		shadow_state r;
		for (u64 id : p_.ids) {
			fs_file *f;
			EXPECT_EQ(fs_open(e_.fs, id, &f), 0);
			std::set<u64> ext;
			std::vector<fs_fiemap_extent> fm(4096);
			const int n = fs_fiemap(f, 0, FS_OBJECT_BYTES, u32(fm.size()), fm.data());
			EXPECT_GE(n, 0);
			EXPECT_LT(n, int(fm.size()));
			for (int i = 0; i < n; i++)
				for (u64 b = fm[i].offset; b < fm[i].offset + fm[i].len; b += CM_PAGE)
					ext.insert(b / CM_PAGE);
			std::set<u64> pages(ext);
			for (u64 pg = 0; pg < p_.window / CM_PAGE; pg++)
				pages.insert(pg);
			for (u64 pg = FS_OBJECT_BYTES / CM_PAGE - 3; pg < FS_OBJECT_BYTES / CM_PAGE; pg++)
				pages.insert(pg);
			std::vector<u8> win(p_.window);
			EXPECT_EQ(fs_read(f, 0, win.data(), win.size(), true), 0);
			for (u64 pg : pages) {
				page_state st;
				st.ext = ext.count(pg) != 0;
				if (pg < p_.window / CM_PAGE)
					memcpy(st.data.data(), &win[pg * CM_PAGE], CM_PAGE);
				else
					EXPECT_EQ(fs_read(f, pg * CM_PAGE, st.data.data(), CM_PAGE, true), 0);
				r.set({id, pg}, st);
			}
			fs_close(f);
		}
		for (u32 k : p_.meta_keys) {
			std::string v(FS_META_MAX, '\0');
			const int n = fs_read_meta(e_.fs, k, v.data(), u32(v.size()));
			EXPECT_GE(n, 0);
			v.resize(std::max(n, 0));
			r.set_meta(k, v);
		}
		return r;
	}

	// Whole-state checks of what the store reports against the model.
	void check_totals(const shadow_state &r)
	{
		u64 pages = 0;
		std::set<u64> nonempty;
		for (auto &[p, s] : r.pages)
			if (s.ext) {
				pages++;
				nonempty.insert(p.first);
			}
		EXPECT_EQ(fs_get_user_data_size(e_.fs), pages * CM_PAGE);
		std::set<u64> listed;
		u64 id = 0;
		for (int rc; (rc = fs_lookup(e_.fs, &id, ~0ull)) == 1; id++) {
			listed.insert(id);
			if (id == ~0ull)
				break;
		}
		EXPECT_EQ(listed, nonempty);
	}

	std::string describe_tail() const
	{
		std::ostringstream os;
		os << "; bound by " << bound_why_ << "; synced " << synced_ << "; ops before the bound:";
		for (u64 i = bound_ > 4 ? bound_ - 4 : 0; i < std::min<u64>(bound_ + 2, ops_.size()); i++)
			os << " [" << i + 1 << ": kind " << int(ops_[i].kind) << " id " << ops_[i].id << " off " << ops_[i].off
			   << " len " << ops_[i].len << " flags " << ops_[i].flags << " seq " << seqs_[i] << "]";
		return os.str();
	}

	void crash_and_recover(u64 seed)
	{
		gc_.add(e_.fs->gc);
		const u64 synced = synced_ = fs_get_synced_seq(e_.fs);
		for (u64 i = ops_.size(); i > bound_; i--)
			if (seqs_[i - 1] <= synced) {
				bound_ = i;
				bound_why_ = "synced sequence";
				break;
			}
		e_.crash(seed);
		ASSERT_EQ(e_.open(false), 0);
		if (e_.env.cache_vd) {
			// The mirror came back and every mirrored run page equals the disk.
			EXPECT_GT(e_.fs->cache.nzones, 0u);
			EXPECT_EQ(mirror_mismatches(e_.fs), 0u);
		}
		const shadow_state r = read_state();
		// Walk from the checkpoint page by page, tracking where the model
		// differs from the recovered state.
		shadow_state s = checkpoint_;
		std::set<place> diff;
		std::set<u32> mdiff;
		const auto note = [&](place p) {
			if (s.get(p) == r.get(p))
				diff.erase(p);
			else
				diff.insert(p);
		};
		const auto note_meta = [&](u32 k) {
			if (s.get_meta(k) == r.get_meta(k))
				mdiff.erase(k);
			else
				mdiff.insert(k);
		};
		for (auto &[p, st] : r.pages)
			note(p);
		for (auto &[p, st] : s.pages)
			note(p);
		for (u32 k : p_.meta_keys)
			note_meta(k);
		bool ok = bound_ == 0 && diff.empty() && mdiff.empty();
		size_t best = diff.size() + mdiff.size();
		u64 best_at = 0;
		std::string best_info;
		const auto accept = [&](u64 complete) {
			ok = diff.empty() && mdiff.empty() && complete >= bound_;
			if (diff.size() + mdiff.size() > best)
				return;
			best = diff.size() + mdiff.size();
			best_at = complete;
			// The first few places only: a large object's pass has many steps.
			std::ostringstream os;
			u32 shown = 0;
			for (auto it = diff.begin(); it != diff.end() && shown < 8; ++it, shown++) {
				const place p = *it;
				os << " {" << p.first << "," << p.second << " ext " << s.get(p).ext << "/" << r.get(p).ext
				   << " same data " << (s.get(p).data == r.get(p).data) << "}";
			}
			for (u32 k : mdiff)
				os << " meta " << k << " " << s.get_meta(k).size() << "/" << r.get_meta(k).size();
			best_info = os.str();
		};
		for (u64 i = 0; i < ops_.size() && !ok; i++) {
			// Ops before i are complete, op i after its last step.
			const std::vector<model_step> st = steps(ops_[i], s);
			for (size_t j = 0; j < st.size() && !ok; j++) {
				apply(s, st[j]);
				if (st[j].is_meta)
					note_meta(st[j].key);
				else
					note(st[j].p);
				accept(j + 1 == st.size() ? i + 1 : i);
			}
			if (st.empty())
				accept(i + 1);
		}
		ASSERT_TRUE(ok) << "no prefix of the " << ops_.size() << " ops at or past op " << bound_
				<< " matches the recovered state; " << diff.size() << " pages and " << mdiff.size()
				<< " values differ; closest after " << best_at << " ops:" << best_info << describe_tail();
		check_totals(r);
		m_ = checkpoint_ = r;
		if (p_.check_each) {
			gc_.add(e_.fs->gc);
			ASSERT_EQ(e_.check(), 0) << "the checker after the recovery";
		}
	}

	std::string log_tail(size_t from) const
	{
		std::ostringstream os;
		for (size_t i = from; i < e_.disk().log.size(); i++)
			os << " (op " << int(e_.disk().log[i].op) << " page " << e_.disk().log[i].page << " pages "
			   << e_.disk().log[i].pages << ")";
		return os.str();
	}

	void end_of_run()
	{
		gc_.add(e_.fs->gc);
		ASSERT_EQ(e_.close(), 0);
		const size_t writes = e_.disk().log.size(), cache_writes = cache_log_size();
		const std::string pmem = pmem_image();
		ASSERT_EQ(e_.open(false, true), 0);
		const shadow_state r = read_state();
		EXPECT_TRUE(r.pages == m_.pages) << "end of run: pages differ from the model";
		EXPECT_EQ(r.meta, m_.meta);
		check_totals(r);
		EXPECT_EQ(fs_check_consistency(e_.fs), 0);
		{
			lsmtest::log_capture log;
			EXPECT_EQ(fs_dump_kv_stats(0, e_.fs), 0);
			const std::string line = "Meta:       " + std::to_string(m_.meta.size()) + " (";
			EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
		}
		EXPECT_EQ(e_.disk().log.size(), writes) << "the read-only pass wrote" << log_tail(writes);
		ASSERT_EQ(e_.close(), 0);
		EXPECT_EQ(e_.disk().log.size(), writes) << "the read-only pass wrote";
		EXPECT_TRUE(pmem_image() == pmem) << "the read-only pass changed the pmem area";
		EXPECT_EQ(cache_log_size(), cache_writes) << "the read-only pass wrote to the cache disk";
		ASSERT_EQ(e_.open(false), 0);
	}

	// Calls that took effect on the cache disk; 0 without one.
	size_t cache_log_size() const { return e_.env.cache_vd ? e_.env.cache_vd->log.size() : 0; }

	// The pmem file's bytes; empty without one.
	std::string pmem_image() const
	{
		std::string out;
		if (e_.env.pmem_path.empty())
			return out;
		FILE *f = fopen(e_.env.pmem_path.c_str(), "rb");
		EXPECT_NE(f, nullptr);
		if (!f)
			return out;
		char b[65536];
		for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;)
			out.append(b, n);
		fclose(f);
		return out;
	}

	fs_io_env &e_;
	crash_params p_;
	ruk_rand_state rs_;
	std::map<u64, fs_file *> handles_;
	shadow_state m_, checkpoint_;
	std::vector<model_op> ops_;
	std::vector<u64> seqs_;
	std::vector<bool> changed_; // whether the op changed the model
	u64 bound_ = 0;
	const char *bound_why_ = "";
	u64 synced_ = 0;
	u64 round_writes_ = 1000; // disk writes of the last full round
	bool armed_ = false;	  // the round waits for its crash point
	bool saw_rewrite_ = false;
	gc_totals gc_;
};

} // namespace fstest
