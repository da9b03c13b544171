/*
 * Runs the misaligned stress test. start builds the memory disks, key and owner, creates the
 * object and writes it whole from a random shadow. run then applies drawn writes, zeroings and
 * reads to both the shadow and the object, calling the hook after each one. finish reads
 * everything back, shuts down, reopens read-only, reads back again and checks consistency before
 * releasing everything. Any nonzero return code is a fatal stop.
 */
#include "fs_stress.h"

#include <cstring>

#include <ruk/log.h>

#include "stor_io.h"

namespace fs_stress {

namespace {

// Installed as the kept disk's close slot, so freeing an instance leaves the memory disk alive for
// the reopen.
void close_nop(stor_disk *) {}

void check(int rc, const char *fmt)
{
	if (rc)
		ruk_fatal(fmt, rc);
}

// Verified read, then a byte compare against the shadow at the same offset.
void read_compare(fs_file *f, u64 off, u8 *buf, u64 len, const u8 *shadow)
{
	check(fs_read(f, off, buf, len, true), "fs_read failed (err=%d)");
	if (memcmp(buf, shadow + off, len) != 0)
		ruk_fatal("data mismatch");
}

u8 *alloc_area()
{
	static ruk_alloc_site site;
	// One allocation holds the shadow in its first OBJECT_BYTES and the scratch area after it.
	return static_cast<u8 *>(
		__stor_page_alloc(&site, "filestore-misaligned-stress:83", 1, 2 * OBJECT_BYTES + 4096));
}

} // namespace

void kept_disk::make(u64 pages, u32 zone_pages, bool append_only)
{
	mem_disk_create(&d, pages, zone_pages, append_only);
	close = d.close;
	d.close = close_nop;
}

void randomize(ruk_rand_state *rs, void *buf, u32 len)
{
	u8 *p = static_cast<u8 *>(buf);
	const u32 words = len / 8;
	for (u32 i = 0; i < words; i++) {
		const u64 w = ruk_random(rs);
		memcpy(p + 8 * size_t(i), &w, 8);
	}
	// Tail bytes: len 13 takes one full word, then the low 5 bytes of a second draw.
	if (len % 8) {
		const u64 w = ruk_random(rs);
		memcpy(p + 8 * size_t(words), &w, len % 8);
	}
}

op draw_op(ruk_rand_state *rs)
{
	// One draw decides everything. Bits 0-1 pick a byte length up to 0x20000 in three of four
	// cases, otherwise whole pages. Bit 0 picks byte or page alignment for the offset, bit 2 does
	// the same for the buffer, and r/8 mod 3 picks the kind.
	const u64 r = ruk_random(rs);
	op o{};
	if (r & 3)
		o.len = ruk_rand_range(rs, 1, 0x20000);
	else
		o.len = 4096 * ruk_rand_range(rs, 1, 32);
	// Keeps both off + len and pos + len within OBJECT_BYTES, so the buffer stays inside scratch.
	const u64 limit = OBJECT_BYTES - o.len;
	if (r & 1)
		o.off = ruk_rand_range(rs, 0, limit);
	else
		o.off = 4096 * ruk_rand_range(rs, 0, limit / 4096);
	if (r & 4) {
		o.pos = ruk_rand_range(rs, 0, limit);
	} else {
		// The buffer shares the offset's position within its page: off 0x1234 gives pos 0x234 plus
		// whole pages.
		const u64 in_page = o.off % 4096;
		o.pos = in_page + 4096 * ruk_rand_range(rs, 0, (limit - in_page) / 4096);
	}
	o.kind = u32((r / 8) % 3);
	return o;
}

void run_op(ruk_rand_state *rs, fs_file *f, u8 *shadow, u8 *scratch)
{
	const op o = draw_op(rs);
	u8 *buf = scratch + o.pos;
	switch (o.kind) {
	case op::write:
		randomize(rs, buf, u32(o.len));
		// The shadow takes the new bytes before the store write, so later reads compare against
		// them.
		memcpy(shadow + o.off, buf, o.len);
		if (f)
			check(fs_write(f, o.off, buf, o.len, 0), "fs_write failed (err=%d)");
		break;
	case op::zero:
		memset(shadow + o.off, 0, o.len);
		if (f)
			check(fs_write_zero(f, o.off, o.len, 0), "fs_write_zero failed (err=%d)");
		break;
	default:
		if (f) {
			read_compare(f, o.off, buf, o.len, shadow);
		} else {
			// The driver's compare alone; its result only has to be kept.
			volatile int keep = memcmp(buf, shadow + o.off, o.len);
			(void)keep;
		}
		break;
	}
}

void start(session &s, ruk_rand_state *rs, const config &cfg)
{
	s.cfg = cfg;
	s.main_disk.make(MAIN_PAGES, MAIN_ZONE_PAGES, cfg.append_only);
	if (cfg.cache)
		s.cache_disk.make(CACHE_PAGES, 0, false);
	// Key bytes are drawn even when key_len is 0; fs_init then gets nullptr.
	randomize(rs, s.key, cfg.key_len);
	randomize(rs, s.owner, sizeof(s.owner));

	s.fs = fs_instance_alloc();
	fs_set_disk_zbd(s.fs, &s.main_disk.d);
	if (cfg.cache)
		fs_set_cache_zbd(s.fs, s.cache());
	check(fs_init(s.fs, s.owner, cfg.key_len ? s.key : nullptr, cfg.key_len, true, nullptr),
	      "fs_init failed (err=%d)");
	check(fs_create(s.fs, OBJECT_ID, 0, false, &s.f), "fs_create failed (err=%d)");

	s.shadow = alloc_area();
	s.scratch = s.shadow + OBJECT_BYTES;
	randomize(rs, s.shadow, u32(OBJECT_BYTES));
	check(fs_write(s.f, 0, s.shadow, OBJECT_BYTES, 0), "fs_write failed (err=%d)");
}

void finish(session &s, const hook &h)
{
	read_compare(s.f, 0, s.scratch, OBJECT_BYTES, s.shadow);
	if (h)
		h(s.view_of(phase::before_shutdown, 0));
	fs_close(s.f);
	check(fs_shutdown(s.fs), "fs_shutdown failed (err=%d)");
	fs_instance_free(s.fs);

	// Second instance: read-only, not created, on the same kept disks with the same owner and key.
	s.fs = fs_instance_alloc();
	fs_set_readonly(s.fs);
	fs_set_disk_zbd(s.fs, &s.main_disk.d);
	if (s.cfg.cache)
		fs_set_cache_zbd(s.fs, s.cache());
	check(fs_init(s.fs, s.owner, s.cfg.key_len ? s.key : nullptr, s.cfg.key_len, false, nullptr),
	      "fs_init failed (err=%d)");
	check(fs_open(s.fs, OBJECT_ID, &s.f), "fs_open failed (err=%d)");
	read_compare(s.f, 0, s.scratch, OBJECT_BYTES, s.shadow);
	if (h)
		h(s.view_of(phase::after_reopen, 0));
	fs_close(s.f);

	if (fs_check_consistency(s.fs) != 0)
		ruk_fatal("consistency check failed");
	fs_instance_free(s.fs);
	stor_page_free(s.shadow);
	// The kept close functions run only here, after every instance is freed.
	s.main_disk.close(&s.main_disk.d);
	if (s.cfg.cache)
		s.cache_disk.close(&s.cache_disk.d);
	s.fs = nullptr;
	s.f = nullptr;
	s.shadow = s.scratch = nullptr;
}

void run(ruk_rand_state *rs, const config &cfg, u64 ops, const hook &h)
{
	session s;
	start(s, rs, cfg);
	for (u64 i = 0; i < ops; i++) {
		run_op(rs, s.f, s.shadow, s.scratch);
		if (h)
			h(s.view_of(phase::after_op, i));
	}
	finish(s, h);
}

void run_test(ruk_rand_state *rs)
{
	config cfg;
	cfg.append_only = ruk_random(rs) & 1;
	cfg.cache = ruk_random(rs) & 1;
	if (ruk_random(rs) & 1)
		cfg.key_len = u32(16 * ruk_rand_range(rs, 1, 2));
	run(rs, cfg, PROGRAM_OPS);
}

} // namespace fs_stress
