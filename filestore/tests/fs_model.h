// Model test of the key space: random writes, zeroings, relocations and
// metadata changes on a real tree, checked against a page map, with a twin
// tree that receives the same stream the way journal replay rebuilds it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "fs_env.h"
#include "fs_test_util.h"

namespace fstest {

// Drives two trees, p_ and t_, through the same random stream of extent writes, zeroings, zone
// relocations and metadata writes, while a plain model (pages_, usage_, meta_) records what each
// object page maps to and how many live pages each zone holds. Two allocation cursors hand out
// fresh pages: wa_ for writes and ra_ for relocation copies. check() compares p_ against the model
// every 500 ops and once at the end. A relocation is computed on p_, and only its resulting extent
// words are applied to t_, so equal final dumps show both paths reach one key space.
class fs_model {
public:
	// ZONES zones of ZP pages each; write starts are drawn below SPAN, though a write may run past
	// it.
	static constexpr u32 ZONES = 64, ZP = 256, SPAN = 1024;

	explicit fs_model(u64 seed) : p_(opts()), t_(opts())
	{
		ruk_srandom(&rs_, seed);
		usage_.assign(ZONES, 0);
	}

	void run(u32 ops)
	{
		// Stops at the first fatal failure so later ops never build on a broken state. Ranges of
		// r: 0-54 write, 55-71 zero, 72-81 relocate, 82-96 meta, 97 flush (at most three in all),
		// 98-99 nothing.
		for (u32 i = 0; i < ops && !::testing::Test::HasFatalFailure(); i++) {
			u64 r = rnd(&rs_, 100);
			if (r < 55)
				op_write();
			else if (r < 72)
				op_zero();
			else if (r < 82)
				op_relocate();
			else if (r < 97)
				op_meta();
			else if (r < 98 && flushes_ < 3) {
				flushes_++;
				ASSERT_EQ(lsm_db_flush(&p_.db), 0);
				ASSERT_EQ(lsm_db_flush(&t_.db), 0);
			}
			if (i % 500 == 499)
				check();
		}
		check();
		ASSERT_EQ(p_.dump(), t_.dump()) << "the replayed tree differs";
	}

private:
	// Merges are not scheduled yet: a large arena keeps level 0 below its
	// stall bound for the whole run.
	static lsm_options opts()
	{
		lsm_options o = small_options();
		o.arena_bytes = 16 << 20;
		return o;
	}

	// A cursor into one zone: next is its first unused page index, and FS_NO_ZONE means no zone
	// has been chosen yet.
	struct alloc {
		u32 zone = FS_NO_ZONE;
		u32 next = 0;
	};

	const u64 ids_[5] = {0, 1, 2, 5, ~0ull};

	u32 zone_of(u64 p) const { return u32(p / ZP); }

	// A cursor's current zone is never taken as free, even at zero usage, so the two cursors never
	// share a zone.
	bool held(u32 z) const { return wa_.zone == z || ra_.zone == z; }

	// Up to `want` fresh pages from the allocator; 0 when no zone is free.
	u32 take(alloc &a, u32 want, u64 *phys)
	{
		// A new zone is picked at random only when the current one is used up. A short rest gives
		// fewer pages: with next 250 and want 10, 6 pages are returned, and the next call starts
		// another zone.
		if (a.zone == FS_NO_ZONE || a.next == ZP) {
			std::vector<u32> free;
			for (u32 z = 0; z < ZONES; z++)
				if (usage_[z] == 0 && !held(z))
					free.push_back(z);
			if (free.empty())
				return 0;
			a.zone = free[rnd(&rs_, free.size())];
			a.next = 0;
		}
		const u32 n = std::min(want, ZP - a.next);
		*phys = u64(a.zone) * ZP + a.next;
		a.next += n;
		return n;
	}

	u64 pick_id() { return ids_[rnd(&rs_, 5)]; }

	// Remapping a page first takes it off its old zone, so usage_[z] always equals the number of
	// mapped pages in zone z.
	void set_page(u64 id, u32 page, u64 phys)
	{
		auto &m = pages_[id];
		auto it = m.find(page);
		if (it != m.end())
			usage_[zone_of(it->second)]--;
		m[page] = phys;
		usage_[zone_of(phys)]++;
	}

	// Builds one transaction per tree with the same callback; the env is passed so each tree
	// updates its own reverse map.
	template <typename F>
	void both(F build)
	{
		for (fs_env *e : {&p_, &t_}) {
			fs_db_transaction tx;
			fs_db_transaction_init(&tx, &e->db, &e->info);
			ASSERT_EQ(build(*e, tx), 0);
			ASSERT_EQ(e->apply(tx), 0);
			fs_db_transaction_free(&tx);
		}
	}

	void op_write()
	{
		const u64 id = pick_id();
		u32 page = u32(rnd(&rs_, SPAN));
		u32 left = 1 + u32(rnd(&rs_, 100));
		// A write longer than the cursor's rest becomes several extents, each in its own
		// transaction; with no free zone the rest is dropped, and the model records only what was
		// applied.
		while (left) {
			u64 phys;
			const u32 n = take(wa_, left, &phys);
			if (n == 0)
				return;
			const fs_extent ext{page, n, phys};
			both([&](fs_env &e, fs_db_transaction &tx) {
				int rc = fs_db_add_extent(id, &ext, &tx);
				return rc ? rc : fs_db_add_reverse_map(&e.rm, &ext, &tx);
			});
			for (u32 i = 0; i < n; i++)
				set_page(id, page + i, phys + i);
			page += n;
			left -= n;
		}
	}

	void op_zero()
	{
		const u64 id = pick_id();
		u32 first, pages;
		// Half of the zeroings cover 32, 64 or 96 pages from a multiple of 32, i.e. whole
		// segments; the rest cover 1-80 pages from any start.
		if (rnd(&rs_, 2)) {
			first = u32(rnd(&rs_, SPAN / 32)) * 32;
			pages = 32 * (1 + u32(rnd(&rs_, 3)));
		} else {
			first = u32(rnd(&rs_, SPAN));
			pages = 1 + u32(rnd(&rs_, 80));
		}
		both([&](fs_env &e, fs_db_transaction &tx) {
			int rc = fs_db_add_zero_extent(id, first, pages, &tx);
			return rc ? rc : fs_db_add_reverse_map(&e.rm, nullptr, &tx);
		});
		auto &m = pages_[id];
		for (auto it = m.lower_bound(first); it != m.end() && it->first < first + pages;) {
			usage_[zone_of(it->second)]--;
			it = m.erase(it);
		}
	}

	// As the collector does it: every used run of the zone moves whole to
	// fresh pages, then each segment that uses the zone is relocated.
	void op_relocate()
	{
		u32 src = FS_NO_ZONE;
		// Three random draws; keeps the least-used zone that has live pages and is not held by a
		// cursor.
		for (int tries = 0; tries < 3; tries++) {
			u32 z = u32(rnd(&rs_, ZONES));
			if (usage_[z] && !held(z) && (src == FS_NO_ZONE || usage_[z] < usage_[src]))
				src = z;
		}
		if (src == FS_NO_ZONE)
			return;
		// used maps a page index in src to its owner (id, page); segs holds every (id, 32-page
		// segment) with a page in src.
		std::map<u32, std::pair<u64, u32>> used;	// index -> (id, page)
		std::set<std::pair<u64, u32>> segs;
		for (auto &[id, m] : pages_)
			for (auto &[pg, ph] : m)
				if (zone_of(ph) == src) {
					used[u32(ph % ZP)] = {id, pg};
					segs.insert({id, pg / 32});
				}
		std::vector<fs_reloc_entry> table;
		// Consecutive indices form one entry: indices 3, 4, 5 and 9 give (3, 3 pages) and (9, 1
		// page).
		for (auto it = used.begin(); it != used.end();) {
			u32 start = it->first, n = 0;
			while (it != used.end() && it->first == start + n) {
				n++;
				++it;
			}
			u64 phys;
			// A run that does not fit the cursor's rest marks the zone full, so take starts a new
			// zone and the run stays contiguous.
			if (ra_.zone != FS_NO_ZONE && ZP - ra_.next < n)
				ra_.next = ZP;
			if (take(ra_, n, &phys) != n)
				return;	// no room: give up before touching anything
			table.push_back({start, n, phys});
		}
		// p_ relocates the segment against the table and returns the new extent words; t_ only
		// replaces the segment's extents with those words.
		for (auto [id, seg] : segs) {
			const fs_db_key k = fsdb::seg_key(id, seg);
			u64 words[32];
			int len = 0;
			{
				fs_db_transaction tx;
				fs_db_transaction_init(&tx, &p_.db, &p_.info);
				len = fs_db_relocate_segment(k.lo, k.hi, src, table.data(), u32(table.size()), &tx, words);
				ASSERT_GT(len, 0);
				ASSERT_EQ(fs_db_add_segment_reverse_map(&p_.rm, k.lo, k.hi, &tx), 0);
				ASSERT_EQ(p_.apply(tx), 0);
				fs_db_transaction_free(&tx);
			}
			fs_db_transaction tx;
			fs_db_transaction_init(&tx, &t_.db, &t_.info);
			ASSERT_EQ(fs_db_replace_segment_extents(k.lo, k.hi, words, u32(len), &tx), 0);
			ASSERT_EQ(fs_db_add_segment_reverse_map(&t_.rm, k.lo, k.hi, &tx), 0);
			ASSERT_EQ(t_.apply(tx), 0);
			fs_db_transaction_free(&tx);
		}
		for (auto &[idx, who] : used) {
			// used is ordered, so table is sorted by src_index; the last entry starting at or
			// before idx holds it. With entries (3, 3, p) and (9, 1, q), index 5 moves to p + 2.
			auto e = std::upper_bound(table.begin(), table.end(), idx,
						  [](u32 v, const fs_reloc_entry &t) { return v < t.src_index; }) - 1;
			set_page(who.first, who.second, e->new_phys + (idx - e->src_index));
		}
		// Every live page of src was moved, so its count must be zero.
		ASSERT_EQ(usage_[src], 0);
	}

	void op_meta()
	{
		const u32 key = u32(rnd(&rs_, 20));
		// One write in four is empty and deletes the key; otherwise 1-100 lowercase letters.
		std::string v(rnd(&rs_, 4) ? rnd(&rs_, 100) + 1 : 0, '\0');
		for (char &c : v)
			c = char('a' + rnd(&rs_, 26));
		both([&](fs_env &, fs_db_transaction &tx) {
			return fs_db_write_meta(key, v.data(), u32(v.size()), &tx);
		});
		if (v.empty())
			meta_.erase(key);
		else
			meta_[key] = v;
	}

	// Maximal runs of [first, first + pages): joined logically only
	// (merge), or logically and physically.
	std::vector<fs_extent> expect_extents(u64 id, u32 first, u32 pages, bool merge)
	{
		std::vector<fs_extent> out;
		auto &m = pages_[id];
		for (auto it = m.lower_bound(first); it != m.end() && it->first < u64(first) + pages; ++it) {
			if (!out.empty()) {
				fs_extent &l = out.back();
				// With merge, logically adjacent pages join even across a physical jump: 10->500,
				// 11->501, 12->900 give 10+3 at 500; without it they give 10+2 and 12+1.
				if (l.logical + l.pages == it->first && (merge || l.phys + l.pages == it->second)) {
					l.pages++;
					continue;
				}
			}
			out.push_back({it->first, 1, it->second});
		}
		return out;
	}

	void check_extents()
	{
		for (int q = 0; q < 30; q++) {
			const u64 id = pick_id();
			// Ranges reach 64 pages past SPAN, and a max of 1-4 forces truncation so the more flag
			// is checked.
			const u32 first = u32(rnd(&rs_, SPAN + 64));
			const u32 pages = 1 + u32(rnd(&rs_, 300));
			const bool merge = rnd(&rs_, 2);
			const u32 max = rnd(&rs_, 2) ? 1 + u32(rnd(&rs_, 4)) : 32;
			auto want = expect_extents(id, first, pages, merge);
			std::vector<fs_extent> got(max);
			bool more;
			int n = fs_db_get_extents(&p_.db, id, first, pages, got.data(), max, merge, &more);
			ASSERT_EQ(n, int(std::min<size_t>(max, want.size())));
			ASSERT_EQ(more, want.size() > max);
			for (int i = 0; i < n; i++) {
				ASSERT_EQ(got[i].logical, want[i].logical) << id << " " << first << "+" << pages;
				ASSERT_EQ(got[i].pages, want[i].pages) << id << " " << first << "+" << pages;
				ASSERT_EQ(got[i].phys, want[i].phys) << id << " " << first << "+" << pages;
			}
		}
	}

	void check_usage_and_cover()
	{
		auto usage_keys = p_.dump(FS_KEY_ZONE_USAGE, FS_KEY_ZONE_USAGE);
		std::vector<std::set<std::pair<u64, u64>>> covered(ZONES);
		for (auto &[k, v] : p_.dump(FS_KEY_PHYS_SEG, FS_KEY_PHYS_SEG)) {
			// Values are packed 17-byte fs_rmap_entry records, 1 to 32 per key; each names n + 1
			// consecutive segment keys of the zone holding the key's physical page.
			ASSERT_TRUE(v.size() % 17 == 0 && !v.empty() && v.size() <= 17 * 32);
			const u32 z = zone_of(k.second);
			ASSERT_LT(z, ZONES);
			for (size_t off = 0; off < v.size(); off += 17) {
				fs_rmap_entry e;
				memcpy(&e, v.data() + off, 17);
				for (u64 i = 0; i <= e.n; i++)
					covered[z].insert({u64(e.hi), u64(e.lo) + i});
			}
		}
		for (u32 z = 0; z < ZONES; z++) {
			u32 used = ~0u;
			ASSERT_EQ(fs_db_get_zone_used_pages(&p_.rm, &p_.db, z, &used), 0);
			ASSERT_EQ(s64(used), usage_[z]) << "zone " << z;
			auto it = usage_keys.find({FS_KEY_ZONE_USAGE, z});
			// An empty zone has neither a usage key nor reverse entries; a used zone has a 4-byte
			// count equal to the model's.
			if (usage_[z] == 0) {
				ASSERT_TRUE(it == usage_keys.end()) << "zone " << z;
				ASSERT_TRUE(covered[z].empty()) << "zone " << z;
			} else {
				ASSERT_TRUE(it != usage_keys.end() && it->second.size() == 4);
				u32 v;
				memcpy(&v, it->second.data(), 4);
				ASSERT_EQ(s64(v), usage_[z]);
			}
		}
		// Every mapped page's segment must be named in the reverse map of the zone that page lives
		// in.
		for (auto &[id, m] : pages_)
			for (auto &[pg, ph] : m) {
				const fs_db_key k = fsdb::seg_key(id, pg / 32);
				ASSERT_TRUE(covered[zone_of(ph)].count({k.hi, k.lo}))
					<< "object " << id << " page " << pg << " zone " << zone_of(ph);
			}
	}

	void check_lookup()
	{
		// The expected answer is the smallest id at or above from that has a mapped page; the
		// values cover both ends of the id range and gaps between the picked ids.
		const u64 froms[] = {0, 1, 2, 3, 4, 6, ~0ull - 1, ~0ull};
		for (u64 from : froms) {
			u64 want = 0;
			bool found = false;
			for (auto &[id, m] : pages_)
				if (id >= from && !m.empty() && (!found || id < want)) {
					want = id;
					found = true;
				}
			u64 got = from;
			ASSERT_EQ(fs_db_lookup_object(&p_.db, &got, ~0ull), found ? 1 : 0) << from;
			if (found) {
				ASSERT_EQ(got, want) << from;
			}
		}
	}

	void check_meta()
	{
		char buf[128];
		for (u32 k = 0; k < 20; k++) {
			auto it = meta_.find(k);
			// The length read is 0 for an absent key; buf has room for the longest value, 100
			// bytes.
			int n = fs_db_read_meta(&p_.db, k, buf, sizeof buf);
			ASSERT_EQ(n, it == meta_.end() ? 0 : int(it->second.size()));
			if (n > 0) {
				ASSERT_EQ(std::string(buf, size_t(n)), it->second);
			}
		}
	}

	void check()
	{
		check_extents();
		check_usage_and_cover();
		check_lookup();
		check_meta();
	}

	// pages_: id -> logical page -> physical page. usage_ is signed so a count that drops below
	// zero shows as negative instead of wrapping.
	fs_env p_, t_;
	ruk_rand_state rs_;
	std::map<u64, std::map<u32, u64>> pages_;
	std::vector<s64> usage_;
	std::map<u32, std::string> meta_;
	alloc wa_, ra_;
	u32 flushes_ = 0;
};

inline void run_model(u64 seed, u32 ops)
{
	// Names the seed in any failure so the run can be repeated.
	SCOPED_TRACE(seed);
	lsmtest::run_in_loop([&] {
		fs_model m(seed);
		m.run(ops);
	});
}

} // namespace fstest
