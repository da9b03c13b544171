// Synchronous-I/O thread groups. Requests are queued per descriptor; a
// descriptor is worked on by one thread at a time, which carries out a batch
// of its requests and posts their completions before it lets the descriptor
// go. So one file's requests run and complete in submission order, and
// different files proceed in parallel.
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "files_int.h"
#include "ruk/log.h"
#include "ruk/sync_io.h"

namespace ruk {

namespace {

// Requests of one descriptor taken per turn.
constexpr unsigned batch_max = 32;

struct fd_queue {
	u32 fd = 0;
	ruk_sync_ioreq *head = nullptr, *tail = nullptr;
	bool busy = false;   // a thread works on it
	bool ready = false;  // on the ready list
	fd_queue *next_ready = nullptr;
};

s64 carry_out(const ruk_sync_ioreq *r)
{
	constexpr u32 wr = RUK_SYNC_IO_WRITE;
	switch (r->op) {
	case RUK_SYNC_IO_READ:
		return ruk_sync_nread((int)r->fd, r->off, r->buf, r->len);
	case RUK_SYNC_IO_TRUNCATE:
		return ruk_sync_ftruncate((int)r->fd, r->off);
	case wr:
	case wr | RUK_SYNC_IO_JOURNAL:
	case wr | RUK_SYNC_IO_FSYNC:
	case wr | RUK_SYNC_IO_FDATASYNC:
	case wr | RUK_SYNC_IO_JOURNAL | RUK_SYNC_IO_FSYNC:
	case wr | RUK_SYNC_IO_JOURNAL | RUK_SYNC_IO_FDATASYNC: {
		s64 n = r->len ? ruk_sync_nwrite((int)r->fd, r->off, r->buf, r->len) : 0;
		if (n < 0)
			return n;
		int s = 0;
		if (r->op & RUK_SYNC_IO_FSYNC)
			s = ruk_sync_fsync((int)r->fd);
		else if (r->op & RUK_SYNC_IO_FDATASYNC)
			s = ruk_sync_fdatasync((int)r->fd);
		return s < 0 ? s : n;
	}
	default:
		return -EINVAL;
	}
}

// Runs a batch of completions on a loop, in order. A request is never
// touched after its done call.
void run_completions(void *arg)
{
	auto *r = static_cast<ruk_sync_ioreq *>(arg);
	while (r) {
		ruk_sync_ioreq *next = r->next_;
		r->done(r);
		r = next;
	}
}

} // namespace

} // namespace ruk

struct ruk_sync_io_ctx {
	ruk_process_priv *proc = nullptr;
	std::mutex mtx;
	std::condition_variable cv;
	std::unordered_map<u32, ruk::fd_queue *> fds;
	ruk::fd_queue *ready_head = nullptr, *ready_tail = nullptr;
	bool stopping = false;
	std::vector<pthread_t> threads;
};

namespace ruk {

namespace {

void make_ready(ruk_sync_io_ctx *c, fd_queue *q)
{
	q->ready = true;
	q->next_ready = nullptr;
	if (c->ready_tail)
		c->ready_tail->next_ready = q;
	else
		c->ready_head = q;
	c->ready_tail = q;
}

fd_queue *take_ready(ruk_sync_io_ctx *c)
{
	fd_queue *q = c->ready_head;
	if (q) {
		c->ready_head = q->next_ready;
		if (!c->ready_head)
			c->ready_tail = nullptr;
		q->ready = false;
	}
	return q;
}

// Posts the carried-out requests (in order) to their loops: one call per
// run of requests of the same loop.
void post_done(ruk_sync_io_ctx *c, ruk_sync_ioreq *list)
{
	while (list) {
		u32 loop = list->loop_;
		ruk_sync_ioreq *last = list;
		s64 n = 1;
		for (; last->next_ && last->next_->loop_ == loop; n++)
			last = last->next_;
		ruk_sync_ioreq *rest = last->next_;
		last->next_ = nullptr;
		call_on_loop(c->proc, loop, run_completions, list);
		offloop_done(c->proc, n);
		list = rest;
	}
}

// Moves up to batch_max - *n requests from the head of q behind `end` (the
// last request taken so far, NULL for none) and returns the new last one.
// Caller holds the group's mutex.
ruk_sync_ioreq *take_batch(fd_queue *q, ruk_sync_ioreq *end, unsigned *n)
{
	ruk_sync_ioreq *first = q->head, *last = first;
	for (++*n; *n < batch_max && last->next_; ++*n)
		last = last->next_;
	q->head = last->next_;
	if (!q->head)
		q->tail = nullptr;
	last->next_ = nullptr;
	if (end)
		end->next_ = first;
	return last;
}

void *group_thread(void *arg)
{
	auto *c = static_cast<ruk_sync_io_ctx *>(arg);
	std::unique_lock lk(c->mtx);
	for (;;) {
		fd_queue *q = take_ready(c);
		if (!q) {
			if (c->stopping)
				return nullptr;
			c->cv.wait(lk);
			continue;
		}
		// Take a batch of this descriptor; it stays busy until posted.
		q->busy = true;
		ruk_sync_ioreq *batch = q->head, *end = nullptr;
		unsigned n = 0;
		// Requests that came in while the batch ran (a journal's sync right
		// after its write) join it, so that one post completes them all.
		while (q->head && n < batch_max) {
			ruk_sync_ioreq *from = q->head;
			end = take_batch(q, end, &n);
			lk.unlock();
			for (ruk_sync_ioreq *r = from; r; r = r->next_)
				r->result = carry_out(r);
			lk.lock();
		}
		lk.unlock();
		post_done(c, batch);
		lk.lock();
		q->busy = false;
		if (q->head) {
			make_ready(c, q);
		} else {
			c->fds.erase(q->fd);
			delete q;
		}
	}
}

u32 submitter_loop(ruk_process_priv *p)
{
	if (evloop *l = own_loop(p))
		return l->index;
	if (ruk_co *co = cur_co(); co && co->loop->proc == p)
		return co->loop->index; // a coroutine on a worker
	return 0;
}

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_sync_io_start(ruk_process *p, ruk_sync_io_ctx **out, u32 threads, u32 flags)
{
	*out = nullptr;
	if (flags)
		return -EINVAL;
	auto *c = new ruk_sync_io_ctx;
	c->proc = p->priv;
	for (u32 i = 0; i < (threads ? threads : 1); i++) {
		pthread_t t;
		int e = pthread_create(&t, nullptr, group_thread, c);
		if (e) {
			ruk_sync_io_stop(c);
			return -e;
		}
		pthread_setname_np(t, "ruk-sync-io");
		c->threads.push_back(t);
	}
	*out = c;
	return 0;
}

void ruk_sync_io_stop(ruk_sync_io_ctx *c)
{
	{
		std::lock_guard g(c->mtx);
		c->stopping = true;
	}
	c->cv.notify_all();
	for (pthread_t t : c->threads)
		pthread_join(t, nullptr);
	delete c;
}

ruk_sync_ioreq *ruk_sync_ioreq_alloc(void)
{
	return static_cast<ruk_sync_ioreq *>(calloc(1, sizeof(ruk_sync_ioreq)));
}

void ruk_sync_ioreq_submit(ruk_sync_io_ctx *c, ruk_sync_ioreq *r)
{
	r->next_ = nullptr;
	r->proc_ = c->proc->pub;
	r->loop_ = submitter_loop(c->proc);
	offloop_add(c->proc, 1);
	bool wake = false;
	{
		std::lock_guard g(c->mtx);
		if (c->stopping) {
			static const ruk_bug_site site{__FILE__, "ruk_sync_ioreq_submit", __LINE__};
			ruk_bug_cond_at(&site, "submit after ruk_sync_io_stop");
		}
		fd_queue *&q = c->fds[r->fd];
		if (!q) {
			q = new fd_queue;
			q->fd = r->fd;
		}
		if (q->tail)
			q->tail->next_ = r;
		else
			q->head = r;
		q->tail = r;
		if (!q->busy && !q->ready) {
			make_ready(c, q);
			wake = true;
		}
	}
	if (wake)
		c->cv.notify_one();
}

} // extern "C"
