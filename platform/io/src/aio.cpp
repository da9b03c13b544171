// Asynchronous-I/O contexts: io_setup with an eventfd registered on the
// allocating loop. Each iocb carries its waiter. Submissions gathered during
// one loop pass go out in one io_submit (or as soon as a batch is full);
// completions are taken from the user-space completion ring without a system
// call. At most `depth` requests are in flight; later submitters wait in FIFO
// order for a slot.
#include <atomic>
#include <cerrno>
#include <ctime>
#include <linux/aio_abi.h>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "co_file_int.h"
#include "co_int.h"
#include "ruk/job.h"
#include "ruk/log.h"

namespace ruk {

namespace {

// Header of the completion ring the kernel maps at the context's address.
struct aio_ring {
	unsigned id;
	unsigned nr;
	unsigned head;
	unsigned tail;
	unsigned magic;
	unsigned compat_features;
	unsigned incompat_features;
	unsigned header_length;
	struct io_event events[];
};
constexpr unsigned ring_magic = 0xa10a10a1;

struct aio_req {
	struct iocb cb;
	ruk_co *co;
	s64 res;
	bool done;
	bool granted;	     // a slot was handed over
	ruk_list_head link; // slot wait
};

std::atomic<bool> g_no_aio{false}; // the kernel said ENOSYS

} // namespace

} // namespace ruk

struct ruk_co_aio_ctx {
	aio_context_t id = 0;
	u32 depth = 0;
	int efd = -1;
	ruk::aio_ring *ring = nullptr; // NULL: harvest with io_getevents
	ruk_process_priv *proc = nullptr;
	ruk::evfd ev;
	bool registered = false;
	ruk::spinlock lock;
	u32 used = 0; // slots taken: gathered or in the kernel
	ruk_list_head slot_wait;
	ruk_list_head idle_wait; // ruk_co_aio_ctx_free
	struct iocb *batch[ruk::config::aio_submit_batch];
	u32 nbatch = 0;
	bool flush_queued = false;
	ruk_job flush_job;
};

namespace ruk {

namespace {

// Completes one request and passes its slot on. ctx lock held.
void complete_locked(ruk_co_aio_ctx *c, aio_req *r, s64 res)
{
	r->res = res;
	r->done = true;
	ruk_co_wake(r->co);
	if (ruk_list_head *n = ruk_list_first(&c->slot_wait)) {
		ruk_list_del(n);
		aio_req *w = ruk_container_of(n, aio_req, link);
		w->granted = true;
		ruk_co_wake(w->co);
	} else if (--c->used == 0) {
		wake_waiters(&c->idle_wait);
	}
}

void submit(ruk_co_aio_ctx *c, struct iocb **cbs, u32 n)
{
	u32 done = 0;
	while (done < n) {
		long r = syscall(SYS_io_submit, c->id, (long)(n - done), cbs + done);
		if (r > 0) {
			done += (u32)r;
			continue;
		}
		// The first iocb was refused: complete it with the error.
		int err = r < 0 ? errno : EAGAIN;
		if (err == EINTR)
			continue;
		spin_guard g(c->lock);
		complete_locked(c, reinterpret_cast<aio_req *>(cbs[done]->aio_data), -err);
		done++;
	}
}

void flush_job_fn(void *arg)
{
	auto *c = static_cast<ruk_co_aio_ctx *>(arg);
	struct iocb *cbs[config::aio_submit_batch];
	u32 n;
	{
		spin_guard g(c->lock);
		n = c->nbatch;
		for (u32 i = 0; i < n; i++)
			cbs[i] = c->batch[i];
		c->nbatch = 0;
		c->flush_queued = false;
	}
	if (n)
		submit(c, cbs, n);
}

void take_events(ruk_co_aio_ctx *c, const struct io_event *ev, unsigned n)
{
	spin_guard g(c->lock);
	for (unsigned i = 0; i < n; i++)
		complete_locked(c, reinterpret_cast<aio_req *>(ev[i].data), ev[i].res);
}

void harvest(ruk_co_aio_ctx *c)
{
	if (aio_ring *ring = c->ring) {
		for (;;) {
			unsigned head = ring->head;
			unsigned tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
			if (head == tail)
				return;
			if (tail > head) {
				take_events(c, ring->events + head, tail - head);
			} else {
				take_events(c, ring->events + head, ring->nr - head);
				take_events(c, ring->events, tail);
			}
			__atomic_store_n(&ring->head, tail, __ATOMIC_RELEASE);
		}
	}
	struct io_event evs[64];
	struct timespec zero{};
	for (;;) {
		long n = syscall(SYS_io_getevents, c->id, 0L, 64L, evs, &zero);
		if (n > 0)
			take_events(c, evs, (unsigned)n);
		if (n < 64)
			return;
	}
}

void on_eventfd(evfd *, void *arg)
{
	auto *c = static_cast<ruk_co_aio_ctx *>(arg);
	u64 v;
	while (read(c->efd, &v, sizeof(v)) == sizeof(v)) {
	}
	harvest(c);
}

void ctx_release(ruk_co_aio_ctx *c)
{
	if (c->id)
		syscall(SYS_io_destroy, c->id);
	if (c->efd >= 0)
		close(c->efd);
	delete c;
}

// Waits, parked, while `cond` holds; the ctx lock is held around each check.
template <class C>
void wait_locked(ruk_co_aio_ctx *c, ruk_list_head *q, const char *what, C cond)
{
	for (;;) {
		waiter_node n{{}, nullptr};
		{
			spin_guard g(c->lock);
			if (!cond())
				return;
			n.co = ruk_co_prepare_wait(what);
			ruk_list_add_tail(&n.link, q);
		}
		ruk_co_wait_prepared(0, false);
		spin_guard g(c->lock);
		ruk_list_del(&n.link);
	}
}

} // namespace

s64 aio_rw(ruk_co_aio_ctx *c, int fd, u16 opcode, const struct iovec *iov, int cnt, u64 off)
{
	aio_req r{};
	r.co = cur_co();
	ruk_list_init(&r.link);
	struct iocb &cb = r.cb;
	cb.aio_data = reinterpret_cast<u64>(&r);
	cb.aio_lio_opcode = opcode;
	cb.aio_fildes = (u32)fd;
	cb.aio_flags = IOCB_FLAG_RESFD;
	cb.aio_resfd = (u32)c->efd;
	cb.aio_offset = (s64)off;
	if (opcode == IOCB_CMD_PREADV || opcode == IOCB_CMD_PWRITEV) {
		if (cnt == 1) {
			cb.aio_lio_opcode = opcode == IOCB_CMD_PREADV ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
			cb.aio_buf = reinterpret_cast<u64>(iov[0].iov_base);
			cb.aio_nbytes = iov[0].iov_len;
		} else {
			cb.aio_buf = reinterpret_cast<u64>(iov);
			cb.aio_nbytes = (u64)cnt;
		}
	}
	struct iocb *full[config::aio_submit_batch];
	u32 nfull = 0;
	bool queue_flush = false;
	{
		spin_guard g(c->lock);
		if (c->used < c->depth && ruk_list_empty(&c->slot_wait)) {
			c->used++;
		} else {
			// FIFO wait for a slot; the completion that frees one hands it over.
			ruk_co_prepare_wait("aio slot");
			ruk_list_add_tail(&r.link, &c->slot_wait);
			c->lock.unlock();
			for (;;) {
				ruk_co_wait_prepared(0, false);
				c->lock.lock();
				if (r.granted)
					break;
				ruk_co_prepare_wait("aio slot");
				c->lock.unlock();
			}
		}
		ruk_co_prepare_wait("aio");
		c->batch[c->nbatch++] = &cb;
		if (c->nbatch == config::aio_submit_batch) {
			for (u32 i = 0; i < c->nbatch; i++)
				full[i] = c->batch[i];
			nfull = c->nbatch;
			c->nbatch = 0;
		} else if (!c->flush_queued) {
			c->flush_queued = queue_flush = true;
		}
	}
	if (queue_flush)
		ruk_job_wakeup(&c->flush_job);
	if (nfull)
		submit(c, full, nfull);
	for (;;) {
		ruk_co_wait_prepared(0, false);
		spin_guard g(c->lock);
		if (r.done)
			return r.res;
		ruk_co_prepare_wait("aio");
	}
}

ruk_co_aio_ctx *process_aio_ctx(ruk_process_priv *p)
{
	if (g_no_aio.load(std::memory_order_relaxed))
		return nullptr;
	std::lock_guard g(p->mtx);
	if (!p->aio) {
		ruk_co_aio_ctx *c = nullptr;
		if (int e = ruk_co_aio_ctx_alloc(config::shared_aio_depth, &c); e && e != -ENOSYS)
			ruk_log_syserror(1, -e, "shared asynchronous-I/O context");
		p->aio = c;
	}
	return p->aio;
}

void aio_ctx_destroy_now(ruk_co_aio_ctx *c)
{
	if (c)
		ctx_release(c);
}

} // namespace ruk

using namespace ruk;

extern "C" {

int ruk_co_aio_ctx_alloc(u32 depth, ruk_co_aio_ctx **out)
{
	*out = nullptr;
	auto *c = new ruk_co_aio_ctx;
	c->depth = depth ? depth : 1;
	ruk_list_init(&c->slot_wait);
	ruk_list_init(&c->idle_wait);
	if (syscall(SYS_io_setup, c->depth, &c->id) < 0) {
		int e = errno;
		c->id = 0;
		ctx_release(c);
		if (e == ENOSYS)
			g_no_aio.store(true);
		return -e;
	}
	auto *ring = reinterpret_cast<aio_ring *>(c->id);
	if (ring->magic == ring_magic && !ring->incompat_features)
		c->ring = ring;
	c->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	c->proc = current_process();
	if (c->efd < 0 || !c->proc) {
		int e = c->efd < 0 ? errno : EINVAL;
		ctx_release(c);
		return -e;
	}
	ruk_job_init(c->proc->pub, &c->flush_job, flush_job_fn, c);
	if (int e = evfd_register(c->proc, &c->ev, c->efd, false, on_eventfd, nullptr, c)) {
		ctx_release(c);
		return e;
	}
	c->registered = true;
	// The flush job runs where the eventfd is served.
	c->flush_job.home = (s32)c->ev.loop->index;
	*out = c;
	return 0;
}

void ruk_co_aio_ctx_free(ruk_co_aio_ctx *c)
{
	if (!c)
		return;
	if (can_wait()) {
		wait_locked(c, &c->idle_wait, "ruk_co_aio_ctx_free", [c] { return c->used != 0; });
	} else {
		for (;;) {
			{
				spin_guard g(c->lock);
				if (!c->used)
					break;
			}
			usleep(1000);
		}
	}
	// The flush job may still be queued: let it run empty before release.
	auto unregister = [](void *arg) {
		auto *ctx = static_cast<ruk_co_aio_ctx *>(arg);
		evfd_unregister(&ctx->ev, [](evfd *, void *a) {
			auto *cc = static_cast<ruk_co_aio_ctx *>(a);
			if (__atomic_load_n(&cc->flush_job.state, __ATOMIC_ACQUIRE)) {
				// Queued or running: release after it (next pass).
				call_on_loop(cc->proc, cc->ev.loop->index, [](void *x) {
					ctx_release(static_cast<ruk_co_aio_ctx *>(x));
				}, cc);
				return;
			}
			ctx_release(cc);
		});
	};
	if (cur_loop() == c->ev.loop)
		unregister(c);
	else
		call_on_loop(c->proc, c->ev.loop->index, unregister, c);
}

} // extern "C"
