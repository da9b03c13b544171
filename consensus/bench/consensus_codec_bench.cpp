// Snapshot pool and message codec costs against their floors.
//
//	consensus_codec_bench [--quick] [--rounds N] [NAME-FILTER]
//
// cow-modify: one pass of modify plus a change of a 36-byte state over
//   100,000 objects, with a fresh snapshot alive for each pass (so every
//   modify saves a copy; the pass also releases the previous snapshot's
//   copies), against the same pass with no snapshot alive.
// snapshot-walk: a full walk of a snapshot of 100,000 live objects, against
//   serialising the same objects into one buffer in a plain loop.
// batch-validate: paxos_msg_validate of a 256 KiB LEARN batch of 1309
//   values, against a memcpy of the same 256 KiB.

#include <cstring>
#include <memory>
#include <vector>

#include "paxos_msg.h"
#include "ruk_bench.h"
#include "snap.h"

namespace {

constexpr u32 kObjects = 100000;
constexpr u32 kState = 36;

struct Obj {
	snap_link link;
	u8 state[kState];
};

Obj *obj_of(snap_link *l)
{
	return ruk_container_of(l, Obj, link);
}

int obj_size(snap_objtype *, snap_link *)
{
	return kState;
}

void obj_serialize(snap_objtype *, snap_link *l, snap_rec_hdr *rec)
{
	memcpy(rec + 1, obj_of(l)->state, kState);
}

// A pool of kObjects objects of one type.
struct Pool {
	snap_pool *pool = snap_pool_create();
	snap_objtype type{};
	std::vector<Obj> objs{kObjects};

	Pool()
	{
		type.id = 1;
		type.size = obj_size;
		type.serialize = obj_serialize;
		snap_pool_register_objtype(pool, &type);
		for (Obj &o : objs)
			snap_pool_add(&type, &o.link);
	}
	~Pool()
	{
		for (Obj &o : objs)
			snap_pool_del(&type, &o.link);
		snap_pool_unregister_objtype(&type);
		snap_pool_free(pool);
	}
	void change_all(u64 pass)
	{
		for (Obj &o : objs) {
			snap_pool_modify(&type, &o.link);
			memcpy(o.state, &pass, sizeof(pass));
		}
	}
};

void bench_cow()
{
	Pool with, without;
	snap_snapshot *s = nullptr;
	ruk::bench::compare(
		"cow-modify", 3,
		[&](u64 pass) {
			if (s)
				snap_pool_snapshot_release(s);
			s = snap_pool_snapshot_create(with.pool);
			with.change_all(pass);
		},
		[&](u64 pass) { without.change_all(pass); });
	if (s)
		snap_pool_snapshot_release(s);
}

void count_record(const snap_rec_hdr *, u32 size, void *arg)
{
	*static_cast<u64 *>(arg) += size;
}

void bench_walk()
{
	Pool p;
	snap_snapshot *s = snap_pool_snapshot_create(p.pool);
	std::vector<u8> out(size_t(kObjects) * (sizeof(snap_rec_hdr) + kState));
	ruk::bench::compare(
		"snapshot-walk", 3,
		[&] {
			u64 bytes = 0;
			snap_pool_snapshot_walk(s, count_record, &bytes);
			return bytes;
		},
		[&] {
			u8 *at = out.data();
			for (Obj &o : p.objs) {
				auto *rec = reinterpret_cast<snap_rec_hdr *>(at);
				rec->type = o.link.type;
				rec->marker = 0;
				p.type.serialize(&p.type, &o.link, rec);
				at += sizeof(snap_rec_hdr) + u32(p.type.size(&p.type, &o.link));
			}
			ruk::bench::clobber_memory();
			return at;
		});
	snap_pool_snapshot_release(s);
}

void bench_validate()
{
	constexpr u32 kSize = 256 << 10, kValues = 1309;
	constexpr u32 kLen = kSize - PAXOS_MSG_VALUE_FIXED;
	std::unique_ptr<u8[]> m(new u8[kSize]()), copy(new u8[kSize]);
	msg_learn_batch(m.get(), 1, 1000, kLen);
	// Values of equal length; the last one takes the remainder.
	const u32 each = (kLen - 4) / kValues - 4;
	u32 off = PAXOS_MSG_OFF_VALUE;
	for (u32 k = 0; k < kValues; k++) {
		const u32 len = k + 1 < kValues ? each : kSize - 4 - off - 4;
		msg_put_u32(m.get(), off, len);
		off += 4 + len;
	}
	msg_put_u32(m.get(), off, 0);
	if (paxos_msg_validate(m.get()) != 0) {
		fprintf(stderr, "batch-validate: the batch does not validate\n");
		exit(1);
	}
	ruk::bench::compare(
		"batch-validate", 200, [&] { return paxos_msg_validate(m.get()); },
		[&] {
			memcpy(copy.get(), m.get(), kSize);
			ruk::bench::clobber_memory();
			return copy[kSize - 1];
		});
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	bench_cow();
	bench_walk();
	bench_validate();
	return 0;
}
