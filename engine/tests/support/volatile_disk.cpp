/*
 * Implements the crash-test disk. The stor_disk callbacks set up in the constructor send every
 * write, flush, finish and erase through enter(), which counts the call, fires an armed failure,
 * crash or gate, and logs the call. Cached and append-only writes go into current_ (what reads
 * see) and into pending_; make_durable() lands the pending writes a range covers in durable_.
 * Write-through writes wait in inflight_ while they yield or sit at a gate, then land at once.
 * crash() picks a cut per zone, resolves pending and in-flight writes into durable_, and rebuilds
 * current_ from it.
 */
#include "volatile_disk.h"

#include <cstring>

#include <ruk/co.h>

#include "stor_int.h"

namespace engine_test {

namespace {

// Every element must hold whole pages, or the program stops; lengths of two pages and one page
// give 3.
u64 iov_pages(int n, const iovec *v)
{
	u64 pages = 0;
	for (int i = 0; i < n; i++) {
		RUK_BUG_ON(v[i].iov_len % STOR_PAGE_SIZE);
		pages += v[i].iov_len / STOR_PAGE_SIZE;
	}
	return pages;
}

} // namespace

VolatileDisk *VolatileDisk::self(stor_disk *s)
{
	return reinterpret_cast<VolatileDisk *>(s);
}

VolatileDisk::VolatileDisk(u64 pages, u32 zone_pages, Mode mode)
	: size_(pages), zone_pages_(zone_pages), mode_(mode), append_only_(mode == Mode::AppendOnly)
{
	const bool append_only = append_only_;
	// Zone size 0: a disk without zones (a cache disk), one zone for the
	// write-pointer tables; ranges may then span any pages.
	RUK_BUG_ON(append_only && zone_pages == 0);
	// Rounds up: 20 pages in zones of 8 give 3 zones, the last holding 4 pages.
	const u32 zones = zone_pages ? u32((pages + zone_pages - 1) / zone_pages) : 1;
	// A new append-only disk's zones are full until erased.
	wp_.assign(zones, append_only ? zone_pages : 0);
	// The durable pointers start equal to wp_, so a crash before any write keeps the zones full.
	durable_wp_ = wp_;
	d_.read = [](stor_disk *s, u64 page, int n, iovec *v) {
		VolatileDisk *t = self(s);
		const u64 pages = iov_pages(n, v);
		t->check_zone_range(page, pages);
		if (t->dead_)
			return -RUK_ERR_IO;
		if (t->append_only_)
			RUK_BUG_ON(page % t->zone_pages_ + pages > t->wp_[t->zone_of(page)]);
		for (int i = 0; i < n; i++)
			for (size_t off = 0; off < v[i].iov_len; off += STOR_PAGE_SIZE, page++) {
				u8 *to = static_cast<u8 *>(v[i].iov_base) + off;
				// Reads come from current_, so they see writes that are not yet durable.
				auto it = t->current_.find(page);
				if (it == t->current_.end())
					memset(to, 0xFF, STOR_PAGE_SIZE);
				else
					memcpy(to, it->second.data(), STOR_PAGE_SIZE);
			}
		return 0;
	};
	d_.write = [](stor_disk *s, u64 page, int n, iovec *v) {
		VolatileDisk *t = self(s);
		const u64 pages = iov_pages(n, v);
		t->check_zone_range(page, pages);
		if (t->mode_ == Mode::WriteThrough)
			return t->write_through(page, n, v, pages);
		// A failed, crashed or gated-and-refused write returns before anything is stored, so it
		// has no effect.
		if (int err = t->enter(Write, page, pages))
			return err;
		// A crash fired during the yield fails this write, and the write is lost because it is not
		// yet in pending_.
		t->yield_seeded();
		if (t->dead_)
			return -RUK_ERR_IO;
		const u32 z = t->zone_of(page);
		if (t->append_only_) {
			RUK_BUG_ON(page % t->zone_pages_ != t->wp_[z]);
			t->wp_[z] += u32(pages);
		}
		Pending p{page, {}};
		for (int i = 0; i < n; i++)
			for (size_t off = 0; off < v[i].iov_len; off += STOR_PAGE_SIZE) {
				p.data.emplace_back();
				memcpy(p.data.back().data(), static_cast<u8 *>(v[i].iov_base) + off,
				       STOR_PAGE_SIZE);
				// The index is the page just appended to p.data.
				t->current_[page + p.data.size() - 1] = p.data.back();
			}
		t->pending_.push_back(std::move(p));
		return 0;
	};
	d_.is_append_only = [](stor_disk *s, u64) { return self(s)->append_only_; };
	d_.get_write_ptr = [](stor_disk *s, u64 page, u32 *out) {
		VolatileDisk *t = self(s);
		if (!t->append_only_)
			return -RUK_ERR_NOTSUP;
		if (t->dead_)
			return -RUK_ERR_IO;
		*out = t->wp_[t->zone_of(page)];
		return 0;
	};
	d_.flush = [](stor_disk *s, u64 page, u32 pages) {
		VolatileDisk *t = self(s);
		t->check_zone_range(page, pages);
		if (int err = t->enter(Flush, page, pages))
			return err;
		t->make_durable(page, pages);
		return 0;
	};
	d_.finish = [](stor_disk *s, u64 page, u32 pages) {
		VolatileDisk *t = self(s);
		t->check_zone_range(page, pages);
		if (int err = t->enter(Finish, page, pages))
			return err;
		t->make_durable(page, pages);
		const u32 z = t->zone_of(page);
		// The rest of the zone then reads as 0xFF and takes no writes until an erase.
		if (t->append_only_)
			t->wp_[z] = t->durable_wp_[z] = t->zone_pages_;
		return 0;
	};
	d_.erase = [](stor_disk *s, u64 page, u32 pages) {
		VolatileDisk *t = self(s);
		t->check_zone_range(page, pages);
		if (int err = t->enter(Erase, page, pages))
			return err;
		std::erase_if(t->pending_, [&](const Pending &p) {
			return p.page >= page && p.page < page + pages;
		});
		for (u64 q = page; q < page + pages; q++) {
			t->durable_.erase(q);
			t->current_.erase(q);
		}
		const u32 z = t->zone_of(page);
		// Both pointers are reset together, so a later crash cannot bring back erased data.
		t->wp_[z] = t->durable_wp_[z] = 0;
		return 0;
	};
	d_.close = [](stor_disk *) {};
	d_.size = pages;
	d_.zone_size = zone_pages;
	d_.append_only = mode != Mode::WriteThrough;
}

void VolatileDisk::yield_seeded()
{
	if (!yield_seed_)
		return;
	// A linear congruential step; bits 16 and up pick 0 to 3 yields.
	yield_seed_ = yield_seed_ * 1103515245 + 12345;
	for (u32 k = (yield_seed_ >> 16) % 4; k; k--)
		ruk_co_schedule();
}

// The write is in flight from its entry until it lands: a crash meanwhile
// resolves it by the plan, and it fails with -RUK_ERR_IO.
int VolatileDisk::write_through(u64 page, int n, const iovec *v, u64 pages)
{
	if (dead_)
		return -RUK_ERR_IO;
	const u64 id = next_write_++;
	Pending &p = inflight_[id];
	p.page = page;
	// The data is copied before enter(), so a crash fired by this very call resolves this write
	// too.
	p.data.resize(pages);
	for (int i = 0, k = 0; i < n; i++)
		for (size_t off = 0; off < v[i].iov_len; off += STOR_PAGE_SIZE, k++)
			memcpy(p.data[k].data(), static_cast<u8 *>(v[i].iov_base) + off, STOR_PAGE_SIZE);
	int err = enter(Write, page, pages);
	if (!err) {
		yield_seeded();
		if (dead_)
			err = -RUK_ERR_IO;
	}
	// Looked up again because crash() clears inflight_ while this write yields or waits; a missing
	// entry means it was already resolved.
	auto it = inflight_.find(id);
	if (err) {
		if (it != inflight_.end())
			inflight_.erase(it);
		return err;
	}
	for (size_t i = 0; i < it->second.data.size(); i++) {
		land(page + i, it->second.data[i]);
		current_[page + i] = it->second.data[i];
	}
	inflight_.erase(it);
	return 0;
}

// Append-only disks take flush, finish and erase only over whole zones;
// every call stays inside one zone.
void VolatileDisk::check_zone_range(u64 page, u64 pages) const
{
	RUK_BUG_ON(pages == 0 || page + pages > size_);
	// The range must stay in one zone: with zones of 8, page 6 and 3 pages spans zones 0 and 1 and
	// stops.
	RUK_BUG_ON(zone_pages_ && zone_of(page) != zone_of(page + pages - 1));
}

int VolatileDisk::enter(Op op, u64 page, u64 pages)
{
	if (dead_)
		return -RUK_ERR_IO;
	if (append_only_ && op != Write)
		RUK_BUG_ON(page % zone_pages_ || pages != zone_pages_);
	// Counts every call of op, including one that fails; failed calls never reach the log.
	if (++calls_[op] == fail_at_ && op == fail_op_)
		return fail_err_;
	if ((op == crash_op_ && calls_[op] == crash_at_) || (crash_when_ && crash_when_(op, page, pages))) {
		// The crash hooks are cleared first so they fire only once.
		crash_op_ = -1;
		crash_when_ = nullptr;
		crash(crash_plan_, crash_seed_);
		dead_ = true;
		return -RUK_ERR_IO;
	}
	// Erase never waits at the gate; after the wait, a crash that happened meanwhile or a release
	// error fails the call.
	if (op != Erase && gate_armed_ && gate_page_ >= page && gate_page_ < page + pages) {
		gate_armed_ = false;
		gated_ = true;
		ruk_co_event_wait(&gate_ev_);
		gated_ = false;
		if (dead_)
			return -RUK_ERR_IO;
		if (gate_err_)
			return gate_err_;
	}
	log.push_back({op, page, pages});
	return 0;
}

void VolatileDisk::make_durable(u64 page, u64 pages)
{
	std::vector<Pending> rest;
	for (Pending &p : pending_) {
		// A pending write lands only if it lies wholly inside the range; a write over pages 0 to
		// 39 stays pending after flush(0, 20).
		if (p.page >= page && p.page + p.data.size() <= page + pages)
			for (size_t i = 0; i < p.data.size(); i++)
				land(p.page + i, p.data[i]);
		else
			rest.push_back(std::move(p));
	}
	pending_ = std::move(rest);
	if (append_only_) {
		const u32 z = zone_of(page);
		durable_wp_[z] = wp_[z];
	}
}

void VolatileDisk::rebuild_current()
{
	current_ = durable_;
	pending_.clear();
}

void VolatileDisk::crash(Plan plan, u64 seed, const std::map<u32, u32> &cuts)
{
	// Seeded, so a given plan and seed resolve the same way each time.
	std::mt19937_64 rng(seed);
	std::vector<u32> cut(wp_.size());
	for (u32 z = 0; z < wp_.size(); z++) {
		// Defaults to the durable pointer, which loses every undurable page of the zone.
		cut[z] = durable_wp_[z];
		if (!append_only_)
			continue;
		if (plan == Plan::KeepAll)
			cut[z] = wp_[z];
		else if (plan == Plan::Random)
			cut[z] = durable_wp_[z] + u32(rng() % (wp_[z] - durable_wp_[z] + 1));
		else if (plan == Plan::Cuts && cuts.count(z))
			cut[z] = std::max(durable_wp_[z], std::min(wp_[z], cuts.at(z)));
	}
	for (const Pending &p : pending_)
		resolve(p, plan, rng, cut);
	for (const auto &[id, p] : inflight_)
		resolve(p, plan, rng, cut);
	inflight_.clear();
	if (append_only_)
		for (u32 z = 0; z < wp_.size(); z++)
			wp_[z] = durable_wp_[z] = cut[z];
	rebuild_current();
	// Only a write-through disk dies here; a cached disk crashed directly keeps working.
	if (mode_ == Mode::WriteThrough)
		dead_ = true;
}

// Lands the pages of one unresolved write that survive the crash.
void VolatileDisk::resolve(const Pending &p, Plan plan, std::mt19937_64 &rng, const std::vector<u32> &cut)
{
	const u32 z = zone_of(p.page);
	// One draw per write, before its pages: 0 keeps it, 1 loses it, 2 tears it with a coin per
	// page.
	const u32 kind = plan == Plan::Random ? u32(rng() % 3) : 0; // keep, lose, tear
	for (size_t i = 0; i < p.data.size(); i++) {
		const u64 q = p.page + i;
		bool lands;
		if (append_only_)
			lands = q % zone_pages_ < cut[z];
		else if (plan == Plan::KeepAll)
			lands = true;
		else if (plan == Plan::Random)
			lands = kind == 0 || (kind == 2 && rng() % 2);
		else
			lands = false;
		if (lands)
			land(q, p.data[i]);
	}
}

void VolatileDisk::crash_at(Op op, int n, Plan plan, u64 seed)
{
	crash_op_ = op;
	// Counted from the current calls, so n = 1 is the next call.
	crash_at_ = calls_[op] + n;
	crash_plan_ = plan;
	crash_seed_ = seed;
}

void VolatileDisk::crash_when(Trigger when, Plan plan, u64 seed)
{
	crash_when_ = std::move(when);
	crash_plan_ = plan;
	crash_seed_ = seed;
}

std::unique_ptr<VolatileDisk> VolatileDisk::take_image() const
{
	auto d = std::make_unique<VolatileDisk>(size_, zone_pages_, mode_);
	d->durable_ = durable_;
	d->current_ = durable_;
	d->wp_ = d->durable_wp_ = durable_wp_;
	d->d_.append_only = d_.append_only;
	return d;
}

void VolatileDisk::gate(u64 page)
{
	gate_page_ = page;
	gate_armed_ = true;
	// Resetting the event keeps an earlier release from letting the next gated write straight
	// through.
	ruk_co_event_reset(&gate_ev_);
}

void VolatileDisk::release(int err)
{
	// The error is stored before the signal so the woken writer sees it.
	gate_err_ = err;
	ruk_co_event_signal(&gate_ev_);
}

void VolatileDisk::fail(Op op, int n, int err)
{
	fail_op_ = op;
	fail_at_ = calls_[op] + n;
	fail_err_ = err;
}

bool VolatileDisk::read_durable(u64 page, u8 *out) const
{
	auto it = durable_.find(page);
	// An unwritten page fills out with 0xFF and returns false.
	if (it == durable_.end()) {
		memset(out, 0xFF, STOR_PAGE_SIZE);
		return false;
	}
	memcpy(out, it->second.data(), STOR_PAGE_SIZE);
	return true;
}

void VolatileDisk::flip_bit(u64 page, u32 byte, u8 bit)
{
	// Creates a zero page if absent, and copies the change into current_ so reads see the
	// corruption.
	Page &p = durable_[page];
	p[byte] ^= u8(1u << bit);
	current_[page] = p;
}

void VolatileDisk::overwrite(u64 page, const u8 *data)
{
	Page &p = durable_[page];
	memcpy(p.data(), data, STOR_PAGE_SIZE);
	current_[page] = p;
}

} // namespace engine_test
