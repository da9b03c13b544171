// sliding-extremum-check: feeds 1,000,000 random 12-bit samples to a maximum
// and a minimum window and compares each extremum with a brute-force scan of
// the last 128 samples. No runtime process; a failed check is a bug stop.
#include <stdlib.h>
#include <time.h>

#include <ruk/log.h>

#include <ruk/args.h>
#include "u32_wnd.h"

namespace {

constexpr u32 kSamples = 1000000;

// The last U32_WND_SPAN samples, oldest overwritten first.
struct brute_ring {
	u32 v[U32_WND_SPAN];
	u32 w, count;

	void push(u32 x)
	{
		v[w] = x;
		w = (w + 1) % U32_WND_SPAN;
		if (count < U32_WND_SPAN)
			count++;
	}
	u32 max() const
	{
		u32 m = 0;
		for (u32 i = 0; i < count; i++)
			m = v[i] > m ? v[i] : m;
		return m;
	}
	u32 min() const
	{
		u32 m = UINT32_MAX;
		for (u32 i = 0; i < count; i++)
			m = v[i] < m ? v[i] : m;
		return m;
	}
};

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	srand(time(NULL));
	static brute_ring ring;
	static u32_wnd wmax, wmin;
	u32_wnd_init(&wmax);
	u32_wnd_init(&wmin);
	u8 tag = 0;
	for (u32 i = 0; i < kSamples; i++) {
		RUK_CHECK((ring.count == 0) == u32_wnd_empty(&wmax));
		RUK_CHECK(u32_wnd_empty(&wmin) == u32_wnd_empty(&wmax));
		const u32 v = rand() & 0xfff;
		ring.push(v);
		tag++;
		u32_wnd_xval(&wmax, v, tag, true);
		u32_wnd_xval(&wmin, v, tag, false);
		RUK_CHECK(u32_wnd_extremum(&wmax) == ring.max());
		RUK_CHECK(u32_wnd_extremum(&wmin) == ring.min());
	}
	return 0;
}
