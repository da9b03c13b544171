// Public descriptor registration: a level-triggered loop handle whose
// callbacks honour the interest at the moment they would run, and the thread
// rules shared by the callback socket layers.
#include <cerrno>
#include <new>
#include <sys/epoll.h>

#include "net_int.h"
#include "ruk/ioconn.h"
#include "ruk/log.h"
#include "ruk/mem.h"

// Registers a descriptor on its process's event loop and passes read and write readiness to caller
// callbacks. The handle is level-triggered, but each callback first checks the record's stored
// interest, so clearing a bit takes effect at once. Registering, changing events and unregistering
// must run on the record's loop, except before the process starts (loop 0) or after its loops are
// gone. The assertion lets interest bits go to epoll unchanged.
static_assert(RUK_IO_READ == EPOLLIN && RUK_IO_WRITE == EPOLLOUT);

struct ruk_ioconn {
	ruk::evfd ev;
	u32 events = 0; // interest the callbacks honour
	void (*on_read)(ruk_ioconn *, void *) = nullptr;
	void (*on_write)(ruk_ioconn *, void *) = nullptr;
	void (*destroy)(void *) = nullptr;
	void *arg = nullptr;
};

namespace ruk {

namespace {

void tr_read(evfd *, void *a)
{
	auto *c = static_cast<ruk_ioconn *>(a);
	// Checked at dispatch: an event already collected this round still arrives after the bit was
	// cleared.
	if ((c->events & RUK_IO_READ) && c->on_read)
		c->on_read(c, c->arg);
}

void tr_write(evfd *, void *a)
{
	auto *c = static_cast<ruk_ioconn *>(a);
	if ((c->events & RUK_IO_WRITE) && c->on_write)
		c->on_write(c, c->arg);
}

void ioconn_free(ruk_ioconn *c)
{
	if (c->destroy)
		c->destroy(c->arg);
	c->~ruk_ioconn();
	ruk_free(c);
}

// Keeps only the read and write bits; any other flag the caller passes is dropped.
u32 epoll_mask(u32 events)
{
	return events & (RUK_IO_READ | RUK_IO_WRITE);
}

} // namespace

// The caller's own loop; before the process starts, its first loop; anywhere else is fatal.
evloop *reg_loop(ruk_process_priv *p, const char *call)
{
	if (evloop *l = own_loop(p))
		return l;
	if (!p->started.load())
		return p->loops[0];
	ruk_fatal("%s: called off the event loops of its process", call);
}

void check_loop(const evloop *l, const char *call)
{
	if (unlikely(cur_loop() != l))
		ruk_fatal("%s: called off the event loop of its record", call);
}

} // namespace ruk

using namespace ruk;

extern "C" {

ruk_ioconn *ruk_ioconn_register(ruk_process *p, int fd, u32 events,
				void (*on_read)(ruk_ioconn *, void *),
				void (*on_write)(ruk_ioconn *, void *), void (*destroy)(void *),
				void *arg)
{
	reg_loop(p->priv, "ruk_ioconn_register");
	void *mem = ruk_zmalloc(sizeof(ruk_ioconn));
	if (!mem)
		return nullptr;
	auto *c = new (mem) ruk_ioconn;
	c->events = epoll_mask(events);
	c->on_read = on_read;
	c->on_write = on_write;
	c->arg = arg;
	int e = evfd_register(p->priv, &c->ev, fd, false, tr_read, tr_write, c);
	if (!e)
		e = evfd_set_events(&c->ev, c->events);
	if (e) {
		// Nonzero interest means the descriptor reached epoll before evfd_set_events failed, so it
		// is removed before the free.
		if (c->ev.interest)
			epoll_ctl(c->ev.loop->epfd, EPOLL_CTL_DEL, fd, nullptr);
		ioconn_free(c);
		errno = -e;
		return nullptr;
	}
	c->destroy = destroy; // only a registered record is destroyed
	return c;
}

void ruk_ioconn_set_events(ruk_ioconn *c, u32 events)
{
	evloop *l = c->ev.loop;
	if (!loops_gone(l->proc))
		check_loop(l, "ruk_ioconn_set_events");
	c->events = epoll_mask(events);
	if (int e = evfd_set_events(&c->ev, c->events))
		ruk_log_syserror(1, -e, "ruk_ioconn_set_events: fd %d", c->ev.fd);
}

void ruk_ioconn_unregister(ruk_ioconn *c)
{
	evloop *l = c->ev.loop;
	// Cleared first so that callbacks still due on the loop skip this record.
	c->events = 0;
	// With no loop running, nothing can dispatch, so the record is freed at once instead of
	// through evfd_unregister's callback.
	if (cur_loop() != l && loops_gone(l->proc)) {
		// No loop runs: nothing can dispatch it any more.
		if (c->ev.interest)
			epoll_ctl(l->epfd, EPOLL_CTL_DEL, c->ev.fd, nullptr);
		ioconn_free(c);
		return;
	}
	check_loop(l, "ruk_ioconn_unregister");
	evfd_unregister(&c->ev, [](evfd *, void *a) { ioconn_free(static_cast<ruk_ioconn *>(a)); });
}

int ruk_ioconn_fd(const ruk_ioconn *c)
{
	return c->ev.fd;
}

} // extern "C"
