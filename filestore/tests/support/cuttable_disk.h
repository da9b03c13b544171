// A disk that can be cut off at a chosen moment, for crash tests.
#pragma once

#include "stor_eng.h"

namespace fstest {

// A disk in front of another (a volatile disk) that can be cut off: once dead,
// every change fails without effect, as if power went at that moment.
struct cuttable_disk {
	stor_disk d{}; // first: the operations receive &d
	stor_disk *in;
	bool dead = false;

	explicit cuttable_disk(stor_disk *inner) : in(inner)
	{
		d.read = [](stor_disk *s, u64 p, int n, struct iovec *v) { return self(s)->in->read(self(s)->in, p, n, v); };
		d.write = [](stor_disk *s, u64 p, int n, struct iovec *v) {
			return self(s)->dead ? -EIO : self(s)->in->write(self(s)->in, p, n, v);
		};
		d.is_append_only = [](stor_disk *s, u64 p) { return self(s)->in->is_append_only(self(s)->in, p); };
		d.get_write_ptr = [](stor_disk *s, u64 p, u32 *w) { return self(s)->in->get_write_ptr(self(s)->in, p, w); };
		d.flush = [](stor_disk *s, u64 p, u32 n) { return self(s)->dead ? -EIO : self(s)->in->flush(self(s)->in, p, n); };
		d.finish = [](stor_disk *s, u64 p, u32 n) {
			return self(s)->dead ? -EIO : self(s)->in->finish(self(s)->in, p, n);
		};
		d.erase = [](stor_disk *s, u64 p, u32 n) { return self(s)->dead ? -EIO : self(s)->in->erase(self(s)->in, p, n); };
		d.close = [](stor_disk *) {};
		d.size = in->size;
		d.zone_size = in->zone_size;
		d.append_only = in->append_only;
	}
	static cuttable_disk *self(stor_disk *s) { return reinterpret_cast<cuttable_disk *>(s); }
};

} // namespace fstest
