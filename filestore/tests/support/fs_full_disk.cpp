/*
 * Runs the full-disk stress against a file-store instance while keeping a byte model of every
 * object. fill writes each object whole from a seed-1 random stream and syncs; run spawns writer
 * coroutines over equal, disjoint object ranges, and each writer draws operations with fd_draw and
 * passes them to apply. apply updates the model before a write or zero and checks each read
 * against it at once, and compare finally reads every object whole. first_error and mismatch are
 * shared by all writers, and each writer stops once either is set.
 */
#include "fs_full_disk.h"

#include <cstring>

#include "engine_co.h"
#include "ruk/co.h"
#include "stor_fs_io.h"

namespace fstest {

namespace {

constexpr u64 PS = 4096;

// Fills 8 bytes per random word; a tail shorter than 8 takes the first bytes of one more word, so
// len 13 uses two words.
void randomize(ruk_rand_state *rs, u8 *p, u64 len)
{
	u64 i = 0;
	for (; i + 8 <= len; i += 8) {
		const u64 v = ruk_random(rs);
		memcpy(p + i, &v, 8);
	}
	if (i < len) {
		const u64 v = ruk_random(rs);
		memcpy(p + i, &v, len - i);
	}
}

} // namespace

inst_config full_disk::config(disk_kind disk, u32 key_len, bool pmem)
{
	inst_config c;
	c.disk = disk;
	c.key_len = key_len;
	c.pmem = pmem;
	c.zones = zones;
	c.zone_pages = zone_pages;
	return c;
}

// Bits of one random word pick the shape: r&3 zero gives whole pages (1..32), else any length up
// to 0x20000; bit 0 picks any byte offset or a page-aligned one; bit 2 picks any buffer position
// or one at the offset's place in its page; (r/8)%3 gives read 0, write 1, zero 2. For r = 6: byte
// length, aligned offset, free position, read.
fd_op fd_draw(ruk_rand_state *rs, u64 size)
{
	const u64 r = ruk_random(rs);
	fd_op op{};
	op.len = r & 3 ? ruk_rand_range(rs, 1, 0x20000) : PS * ruk_rand_range(rs, 1, 32);
	// limit keeps off+len and pos+len within size, and the scratch buffer has the object's size.
	const u64 limit = size - op.len;
	op.off = r & 1 ? ruk_rand_range(rs, 0, limit) : PS * ruk_rand_range(rs, 0, limit / PS);
	const u64 in_page = op.off % PS;
	op.pos = r & 4 ? ruk_rand_range(rs, 0, limit) : in_page + PS * ruk_rand_range(rs, 0, (limit - in_page) / PS);
	op.kind = fd_op::kind_t((r / 8) % 3 == 1 ? fd_op::write : (r / 8) % 3 == 2 ? fd_op::zero : fd_op::read);
	return op;
}

full_disk_workload::full_disk_workload(fs_instance *f)
	: fs(f), model(full_disk::objects, std::vector<u8>(full_disk::object_bytes))
{
}

int full_disk_workload::fill()
{
	ruk_rand_state rs;
	// Seed 1 makes the first pass, and so the model, the same on every run.
	ruk_srandom(&rs, 1);
	for (u32 o = 0; o < full_disk::objects; o++) {
		randomize(&rs, model[o].data(), full_disk::object_bytes);
		fs_file *f = nullptr;
		int rc = fs_create(fs, full_disk::id(o), full_disk::object_bytes, false, &f);
		if (rc == 0)
			rc = fs_write(f, 0, model[o].data(), full_disk::object_bytes, 0);
		fs_close(f);
		if (rc)
			return rc;
	}
	return fs_sync_all(fs);
}

int full_disk_workload::apply(fs_file *f, u32 obj, const fd_op &op, std::vector<u8> &scratch, ruk_rand_state *rs)
{
	u8 *buf = scratch.data() + op.pos;
	u8 *shadow = model[obj].data() + op.off;
	// The model changes before the call, so it holds what a successful write or zero leaves; reads
	// fall through to the verified read below, and only the first differing read is recorded.
	switch (op.kind) {
	case fd_op::write:
		randomize(rs, buf, op.len);
		memcpy(shadow, buf, op.len);
		return fs_write(f, op.off, buf, op.len, 0);
	case fd_op::zero:
		memset(shadow, 0, op.len);
		return fs_write_zero(f, op.off, op.len, 0);
	case fd_op::read:
		break;
	}
	if (int rc = fs_read(f, op.off, buf, op.len, true))
		return rc;
	if (memcmp(buf, shadow, op.len) && mismatch.empty())
		mismatch = "object " + std::to_string(obj) + " bytes " + std::to_string(op.off) + "+" +
			   std::to_string(op.len);
	return 0;
}

void full_disk_workload::writer(u32 first, u32 count, u32 ops, u64 seed)
{
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	std::vector<u8> scratch(full_disk::object_bytes);
	// A writer stops early once any writer has an error or a mismatch; ops_done counts failed
	// operations too.
	for (u32 i = 0; i < ops && !first_error && mismatch.empty(); i++) {
		const u32 obj = first + u32(ruk_rand_range(&rs, 0, count - 1));
		const fd_op op = fd_draw(&rs, full_disk::object_bytes);
		fs_file *f = nullptr;
		int rc = fs_open(fs, full_disk::id(obj), &f);
		if (rc == 0)
			rc = apply(f, obj, op, scratch, &rs);
		fs_close(f);
		if (rc && !first_error)
			first_error = rc;
		ops_done++;
	}
}

int full_disk_workload::run(u32 ops, u32 writers, u64 seed)
{
	// With 32 objects and 4 writers, writer w gets the 8 objects from 8w and ops/4 operations;
	// objects and operations left over by an uneven split are not used.
	const u32 share = full_disk::objects / writers;
	u32 running = writers;
	for (u32 w = 0; w < writers; w++)
		engine_test::spawn([this, w, share, ops, writers, seed, &running] {
			writer(w * share, share, ops / writers, seed * 1000 + w);
			running--;
		});
	// Polls in 1 ms steps until every writer has decremented running; the writers reference it on
	// this frame, so run must not return earlier.
	while (running) {
		s32 ms = 1;
		ruk_co_wait_timeout(&ms);
	}
	return first_error;
}

int full_disk_workload::compare()
{
	std::vector<u8> buf(full_disk::object_bytes);
	for (u32 o = 0; o < full_disk::objects; o++) {
		fs_file *f = nullptr;
		int rc = fs_open(fs, full_disk::id(o), &f);
		if (rc == 0)
			rc = fs_read(f, 0, buf.data(), buf.size(), true);
		fs_close(f);
		if (rc)
			return rc;
		// A content difference returns -1 with mismatch set; read errors return their own code.
		if (buf != model[o]) {
			mismatch = "object " + std::to_string(o) + " after the run";
			return -1;
		}
	}
	return 0;
}

} // namespace fstest
