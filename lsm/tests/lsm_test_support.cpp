/*
 * Implements the header's helpers: exact-key lookups, a runner that executes a body in a coroutine
 * of a fresh process, a manual move of a run one level down, an in-memory page store and a log
 * capture. fake_store keeps page bytes and page states in two maps. Its four callbacks reach the
 * cache through ops(), and each checks a page's state before changing it, so touching a page in
 * the wrong state fails the test. Writes and collector copies take pages from one cursor, so no
 * page number is handed out twice.
 */
#include "lsm_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "lsm_db_int.h"
#include "lsm_ondisk.h"
#include "lsm_worker.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/process.h"

namespace lsmtest {

std::string get_value(lsm_db *db, u64 lo, u64 hi)
{
	lsm_iter it;
	lsm_iter_init(&it, db);
	const int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, lo, hi, 0, 0);
	EXPECT_GE(rc, 0) << "key " << lo << "/" << hi;
	std::string v;
	// Only an rc of 1 fills it.item; an absent key leaves the value empty.
	if (rc == 1)
		v.assign(static_cast<const char *>(it.item.val), it.item.len);
	lsm_iter_fini(&it);
	return v;
}

void run_in_loop(const std::function<void()> &body)
{
	ruk_process p{};
	ASSERT_EQ(ruk_process_init(&p), 0);
	ASSERT_EQ(ruk_process_start(&p, "eventloop"), 0);
	ruk_move_to_coroutine(&p);
	body();
	ruk_move_from_coroutine();
	ruk_process_terminate(&p);
	ruk_process_wait(&p);
	ruk_process_fini(&p);
}

std::vector<ruk_file_job_pool *> test_pools()
{
	return {nullptr, ruk_process_file_job_pool(ruk_process_current())};
}

void move_run_down(lsm_db *db, lsm_run *run, u32 to)
{
	const lsm_ops &ops = db->cache->ops;
	lsm_ext_cursor c{run->ext, 0, 0};
	u64 page;
	// Every extent goes to the store's move operation while run->level still names the source
	// level.
	while (u32 n = lsm_ext_map_next(&c, ~0u, &page))
		ops.move(page, n, run->level, to, ops.user);
	lsm_merge_desc d{};
	// The merge record names the level above the destination as its source, with the run as its
	// only source and only output.
	d.src_level = to - 1;
	d.sources = &run;
	d.nsources = 1;
	d.outputs = &run;
	d.noutputs = 1;
	bufqueue q;
	bufqueue_init(&q, 0);
	lsm_serialize_merge(&q, &d);
	// The completion mutex is taken before the level lock and is still held when lsm_db_complete
	// receives the record.
	ruk_co_mutex_lock(&db->completion_mutex);
	ruk_co_rwlock_wrlock(&db->level_lock);
	db->merge_gen++;
	lsm_db_remove_idle_run_locked(db, run);
	run->level = to;
	lsm_db_insert_run_locked(db, run);
	ruk_co_rwlock_wrunlock(&db->level_lock);
	lsm_db_complete(db, &q);
}

// A fixed seed makes the scatter gaps the same on every run.
fake_store::fake_store(u32 ps_) : ps(ps_) { ruk_srandom(&rs_, 42); }

lsm_ops fake_store::ops() { return {read_cb, write_cb, punch_cb, move_cb, this}; }

void fake_store::reset()
{
	pages_.clear();
	state_.clear();
	cursor_ = 0;
	// Only contents and counters are cleared; injection knobs and the gate keep their values.
	read_calls = write_calls = 0;
	read_pages = 0;
	reads.clear();
	writes.clear();
}

void fake_store::put_tagged(u64 p, u64 tag)
{
	std::vector<u8> b(ps, 0);
	memcpy(b.data(), &tag, 8);
	// Sealing the whole page lets it pass the page check; page_tag reads the first 8 bytes back.
	lsm::page_seal(b.data(), ps);
	pages_[p] = b;
	state_[p] = pstate::live;
}

fake_store::pstate fake_store::state(u64 p) const
{
	auto it = state_.find(p);
	return it == state_.end() ? pstate::unwritten : it->second;
}

u64 fake_store::copy_pages(u64 from, u32 n)
{
	const u64 at = cursor_;
	cursor_ += n;
	for (u32 i = 0; i < n; i++) {
		EXPECT_TRUE(state(from + i) == pstate::live || state(from + i) == pstate::moved)
			<< "copy of page " << from + i;
		pages_[at + i] = pages_.at(from + i);
		state_[at + i] = pstate::live;
	}
	// Copies are listed in writes like ordinary writes, so tests that walk writes see them.
	writes.push_back({at, n});
	return at;
}

void fake_store::poison(u64 first, u32 n)
{
	for (u32 i = 0; i < n; i++) {
		// Poisoned pages fail the read check, but punch still accepts them.
		pages_[first + i].assign(ps, 0xA5);
		state_[first + i] = pstate::poisoned;
	}
}

void fake_store::discard(u64 first, u32 n)
{
	for (u32 i = 0; i < n; i++) {
		pages_.erase(first + i);
		state_[first + i] = pstate::punched;
	}
}

int fake_store::read_cb(u32 n, const struct iovec *iov, u64 first, void *user)
{
	auto *s = static_cast<fake_store *>(user);
	// The call's own number: concurrent reads count on while this one yields.
	const u32 call = ++s->read_calls;
	s->read_pages += n;
	s->reads.push_back({first, n});
	if (s->yield_in_read)
		ruk_co_schedule();
	// 0 disables injection. With fail_read_at = 3, the third call fails after it was counted and
	// listed in reads.
	if (s->fail_read_at && call == s->fail_read_at)
		return s->fail_err;
	for (u32 i = 0; i < n; i++) {
		EXPECT_EQ(iov[i].iov_len, s->ps);
		pstate st = s->state(first + i);
		EXPECT_TRUE(st == pstate::live || st == pstate::moved) << "read of page " << first + i;
		auto it = s->pages_.find(first + i);
		if (it == s->pages_.end())
			memset(iov[i].iov_base, 0, s->ps);
		else
			memcpy(iov[i].iov_base, it->second.data(), s->ps);
		// Only the caller's buffer is flipped; the stored bytes stay intact, so each read of the
		// page sees exactly one flipped bit.
		if (s->corrupt.count(first + i))
			static_cast<u8 *>(iov[i].iov_base)[s->ps / 2] ^= 0x10;
	}
	return 0;
}

s64 fake_store::write_cb(u32 n, const struct iovec *iov, u64 *first, u32, void *user)
{
	auto *s = static_cast<fake_store *>(user);
	// The gate is waited on before the call is counted, so a held write does not count until it is
	// signalled.
	if (s->gate)
		ruk_co_event_wait(s->gate);
	s->write_calls++;
	if (s->fail_write_at && s->write_calls == s->fail_write_at)
		return s->fail_err;
	// The return value tells the caller how much was placed: with max_per_write = 2, n = 5 and
	// 4096-byte pages, two pages go out and 8192 is returned.
	if (s->max_per_write)
		n = std::min(n, s->max_per_write);
	// Skipping 0 to 2 pages leaves unwritten gaps between placements.
	if (s->scatter)
		s->cursor_ += ruk_rand_range(&s->rs_, 0, 2);
	u64 at = s->cursor_;
	s->cursor_ += n;
	for (u32 i = 0; i < n; i++) {
		EXPECT_EQ(iov[i].iov_len, s->ps);
		const u8 *b = static_cast<const u8 *>(iov[i].iov_base);
		s->pages_[at + i].assign(b, b + s->ps);
		s->state_[at + i] = pstate::live;
	}
	s->writes.push_back({at, n});
	*first = at;
	return s64(n) * s->ps;
}

int fake_store::punch_cb(u64 first, u32 n, u32, void *user)
{
	auto *s = static_cast<fake_store *>(user);
	for (u32 i = 0; i < n; i++) {
		pstate st = s->state(first + i);
		EXPECT_TRUE(st == pstate::live || st == pstate::moved || st == pstate::poisoned)
			<< "punch of page " << first + i;
		s->state_[first + i] = pstate::punched;
		s->pages_.erase(first + i);
	}
	return 0;
}

void fake_store::move_cb(u64 first, u32 n, u32, u32, void *user)
{
	auto *s = static_cast<fake_store *>(user);
	for (u32 i = 0; i < n; i++) {
		// A run may move down more than once.
		pstate st = s->state(first + i);
		EXPECT_TRUE(st == pstate::live || st == pstate::moved) << "move of page " << first + i;
		// A move changes only the state; the bytes stay readable.
		s->state_[first + i] = pstate::moved;
	}
}

u64 page_tag(const lsm_page *pg)
{
	u64 t;
	memcpy(&t, pg->buf, 8);
	return t;
}

log_capture::log_capture()
{
	char tmpl[] = "/tmp/lsm_log_XXXXXX";
	int fd = mkstemp(tmpl);
	// Only the path is kept; the logger opens the file itself.
	close(fd);
	path_ = tmpl;
	ruk_set_logfile(path_.c_str());
}

log_capture::~log_capture()
{
	ruk_set_logfile("-");
	unlink(path_.c_str());
}

std::string log_capture::text() const
{
	std::ifstream f(path_);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

} // namespace lsmtest
