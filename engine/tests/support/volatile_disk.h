// A fake disk for crash tests, in one of three modes.
//
// Cached (plain) and AppendOnly have a volatile write cache: completed writes
// stay pending until a flush or finish covering them makes them durable, and
// crash() resolves every pending write by a plan. WriteThrough is a plain disk
// without a cache: a write is durable once it completes, flush is a no-op, and
// a crash resolves only the writes still in flight (held at a gate or inside a
// seeded yield). Reads see the newest data. Pages are stored sparsely;
// unwritten pages read 0xFF. On an append-only disk a new disk's zones are
// full until erased, writes go exactly at the write pointer, reads stay below
// it, and flush, finish and erase cover whole zones; misuse stops the program.
// A zone size of 0 makes a disk without zones (not append-only), where flush
// and finish make only their range durable.
//
// The append_only byte follows the block-device rule: 1 with a write cache
// (Cached, AppendOnly), 0 without (WriteThrough).
//
// A crash of a write-through disk, or one fired by crash_at() while the store
// runs, leaves the disk dead: every I/O fails with -RUK_ERR_IO, also that of the writes
// it caught, until the test takes the image into a new object (take_image).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ruk/co_sync.h>

#include "stor_eng.h"

namespace engine_test {

class VolatileDisk {
	stor_disk d_{}; // first: the operations receive &d_ and cast it back

public:
	enum Op { Write, Flush, Finish, Erase, NrOps };
	enum class Plan { LoseAll, KeepAll, Random, Cuts };
	enum class Mode { Cached, AppendOnly, WriteThrough };
	using Page = std::array<u8, STOR_PAGE_SIZE>;

	VolatileDisk(u64 pages, u32 zone_pages, Mode mode);
	// AppendOnly or Cached.
	VolatileDisk(u64 pages, u32 zone_pages, bool append_only)
		: VolatileDisk(pages, zone_pages, append_only ? Mode::AppendOnly : Mode::Cached)
	{
	}
	VolatileDisk(const VolatileDisk &) = delete;
	VolatileDisk &operator=(const VolatileDisk &) = delete;

	stor_disk *disk() { return &d_; }

	// Resolves every pending write. Random: plain zones keep, lose or tear
	// each write (a random subset of its pages lands); append-only zones cut
	// at a random point at or after the durable write pointer. Cuts: the
	// given write pointer per zone index (append-only), others lose all.
	// Write-through: the same per write still in flight; the disk is dead.
	void crash(Plan plan, u64 seed = 0, const std::map<u32, u32> &cuts = {});
	// The n-th next call of `op` (n >= 1) crashes the disk by `plan` while
	// it is in flight and fails with -RUK_ERR_IO; the disk is dead.
	void crash_at(Op op, int n, Plan plan, u64 seed);
	// The same at the next call for which `when`(op, page, pages) is true.
	using Trigger = std::function<bool(Op, u64, u64)>;
	void crash_when(Trigger when, Plan plan, u64 seed);
	bool dead() const { return dead_; }
	// A fresh disk of the same geometry and mode holding the durable image
	// (and, append-only, the durable write pointers); no hooks, empty log.
	std::unique_ptr<VolatileDisk> take_image() const;
	Mode mode() const { return mode_; }

	// Hooks.
	// Holds the next write, flush or finish touching `page` until release().
	void gate(u64 page);
	void release(int err = 0);
	bool gated() const { return gated_; }
	// Writes yield a seeded number of times (0..3) before completing.
	void yield_writes(u32 seed) { yield_seed_ = seed; }
	// The n-th next call of `op` fails with `err` and no effect.
	void fail(Op op, int n, int err);
	// (operation, page, pages) of every call that took effect.
	struct LogEntry {
		Op op;
		u64 page;
		u64 pages;
	};
	std::vector<LogEntry> log;

	// The durable image.
	bool read_durable(u64 page, u8 *out) const;
	void flip_bit(u64 page, u32 byte, u8 bit);
	void overwrite(u64 page, const u8 *data);

	u32 write_ptr(u32 zone) const { return wp_[zone]; }
	u32 durable_write_ptr(u32 zone) const { return durable_wp_[zone]; }
	size_t pending() const { return pending_.size(); }
	size_t in_flight() const { return inflight_.size(); }

private:
	struct Pending {
		u64 page;
		std::vector<Page> data;
	};

	static VolatileDisk *self(stor_disk *s);
	int enter(Op op, u64 page, u64 pages);
	void check_zone_range(u64 page, u64 pages) const;
	u32 zone_of(u64 page) const { return zone_pages_ ? u32(page / zone_pages_) : 0; }
	void make_durable(u64 page, u64 pages);
	void land(u64 page, const Page &p) { durable_[page] = p; }
	void rebuild_current();
	void resolve(const Pending &p, Plan plan, std::mt19937_64 &rng, const std::vector<u32> &cut);
	int write_through(u64 page, int n, const iovec *v, u64 pages);
	void yield_seeded();

	u64 size_;
	u32 zone_pages_;
	Mode mode_;
	bool append_only_;
	bool dead_ = false;
	std::map<u64, Pending> inflight_; // write-through writes by id
	u64 next_write_ = 0;
	int crash_op_ = -1, crash_at_ = 0;
	Trigger crash_when_;
	Plan crash_plan_ = Plan::LoseAll;
	u64 crash_seed_ = 0;
	std::map<u64, Page> durable_;
	std::map<u64, Page> current_;
	std::vector<Pending> pending_;
	std::vector<u32> wp_, durable_wp_;
	int calls_[NrOps] = {};
	int fail_op_ = -1, fail_at_ = 0, fail_err_ = 0;
	u64 gate_page_ = 0;
	bool gate_armed_ = false, gated_ = false;
	int gate_err_ = 0;
	ruk_co_event gate_ev_ = RUK_CO_EVENT_INIT;
	u32 yield_seed_ = 0;
};

} // namespace engine_test
