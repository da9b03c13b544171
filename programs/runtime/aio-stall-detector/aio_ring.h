/* The user-space completion ring of a native AIO context, polled without a
 * system call, and the stall decision of aio-stall-detector. The clock and
 * the sleeper are parameters so that a fake ring can be driven in tests.
 *
 * The kernel maps the ring at the address it returns as the context id and
 * is its only producer: it writes events, then moves the tail (release). We
 * are the only consumer: we read the tail (acquire), then move the head past
 * the events we took (release), which gives their slots back. Needs only the
 * C library and the kernel's headers. */
#ifndef AIO_STALL_AIO_RING_H
#define AIO_STALL_AIO_RING_H

#include <linux/aio_abi.h>
#include <stdio.h>

constexpr unsigned kAioRingMagic = 0xa10a10a1;

struct aio_ring {
	unsigned id; /* the kernel's index of the context */
	unsigned nr; /* number of event slots */
	unsigned head; /* next event to take; written by us */
	unsigned tail; /* next slot the kernel fills */
	unsigned magic;
	unsigned compat_features;
	unsigned incompat_features;
	unsigned header_length; /* size of this header */
	struct io_event events[];
};

/* True when `ring` is the kernel's user-space ring with sane indices. */
inline bool aio_ring_recognised(const aio_ring *ring)
{
	return ring->magic == kAioRingMagic && ring->nr > 0 && ring->head < ring->nr &&
	       ring->tail < ring->nr;
}

/* Takes every completion available now, in at most two chunks (up to the
 * tail, or up to the ring's end when the tail has wrapped), handing each to
 * on_chunk(first event, count). Returns how many were taken, or -1 when the
 * indices left the ring (it is not, or no longer, the kernel's). */
template <typename OnChunk> int aio_ring_harvest(aio_ring *ring, OnChunk on_chunk)
{
	const unsigned nr = ring->nr;
	unsigned head = __atomic_load_n(&ring->head, __ATOMIC_RELAXED);
	int taken = 0;
	for (;;) {
		unsigned tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
		if (nr == 0 || head >= nr || tail >= nr)
			return -1;
		if (head == tail)
			return taken;
		unsigned n = (tail > head ? tail : nr) - head;
		on_chunk(&ring->events[head], n);
		head = (head + n) % nr;
		__atomic_store_n(&ring->head, head, __ATOMIC_RELEASE);
		taken += (int)n;
	}
}

inline int aio_ring_harvest(aio_ring *ring)
{
	return aio_ring_harvest(ring, [](const io_event *, unsigned) {});
}

enum class pass_result { done, stalled, bad_ring };

/* Polls the ring until `want` completions of this pass have arrived, adding
 * each to *run_count. When more than one second by clock() (seconds) passes
 * without them, writes "count=<run count>" to standard error, calls
 * sleep_for(3600) and reports a stall. */
template <typename Clock, typename Sleeper>
pass_result stall_check(aio_ring *ring, int want, int *run_count, Clock clock, Sleeper sleep_for)
{
	const long long start = clock();
	for (int pass = 0;;) {
		int n = aio_ring_harvest(ring);
		if (n < 0)
			return pass_result::bad_ring;
		pass += n;
		*run_count += n;
		if (pass >= want)
			return pass_result::done;
		if (clock() - start > 1) {
			fprintf(stderr, "count=%d\n", *run_count);
			sleep_for(3600);
			return pass_result::stalled;
		}
	}
}

#endif
