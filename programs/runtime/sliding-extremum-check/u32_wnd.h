// Sliding-window extremum: the maximum (or minimum) of the last 128 samples
// in constant amortised time per sample.
//
// The window is a ring of 129 slots between the read index r (the front, the
// oldest kept sample and the extremum) and the write index w. Every sample
// carries an 8-bit tag, one more than the previous sample's. A push first
// expires the front when it is 128 samples older than the new one, then drops
// from the back every kept value that the new one beats (smaller for a
// maximum window, larger for a minimum window; equal values stay, so an
// earlier equal may expire while the later one remains), then appends. Kept
// values are thus monotonic from front to back and at most 128 are kept, so
// w never meets r after a push: that would be a bug stop.
//
// No allocation; not thread-safe.
#pragma once

#include <ruk/log.h>
#include <ruk/types.h>

#define U32_WND_SLOTS 129
#define U32_WND_SPAN 128 /* samples a window covers */

struct u32_wnd {
	u32 w, r; /* write and read index, 0..128 */
	struct {
		u32 value;
		u8 tag;
	} slot[U32_WND_SLOTS];
};

static inline void u32_wnd_init(struct u32_wnd *wnd)
{
	wnd->w = wnd->r = 0;
}

static inline bool u32_wnd_empty(const struct u32_wnd *wnd)
{
	return wnd->w == wnd->r;
}

static inline u32 u32_wnd_next(u32 i)
{
	return i == U32_WND_SLOTS - 1 ? 0 : i + 1;
}

static inline u32 u32_wnd_prev(u32 i)
{
	return i == 0 ? U32_WND_SLOTS - 1 : i - 1;
}

// Pushes sample `v` with tag `t` into a maximum (keep_max) or minimum window.
static inline void u32_wnd_xval(struct u32_wnd *wnd, u32 v, u8 t, bool keep_max)
{
	if (!u32_wnd_empty(wnd) && wnd->slot[wnd->r].tag == (u8)(t - U32_WND_SPAN))
		wnd->r = u32_wnd_next(wnd->r);
	while (!u32_wnd_empty(wnd)) {
		const u32 back = wnd->slot[u32_wnd_prev(wnd->w)].value;
		if (keep_max ? back >= v : back <= v)
			break;
		wnd->w = u32_wnd_prev(wnd->w);
	}
	wnd->slot[wnd->w].value = v;
	wnd->slot[wnd->w].tag = t;
	wnd->w = u32_wnd_next(wnd->w);
	RUK_BUG_ON(wnd->w == wnd->r);
}

// The window's extremum; the window must not be empty.
static inline u32 u32_wnd_extremum(const struct u32_wnd *wnd)
{
	return wnd->slot[wnd->r].value;
}
