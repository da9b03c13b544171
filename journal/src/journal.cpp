// Journal life cycle: create, open, replay with the tail recommit, reopen,
// close, the whole-file routines and teardown.
#include "journal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "journal_int.h"
#include "journal_on_disk.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"

namespace {

constexpr u32 kReplayChunk = 1048576;	 // bytes read ahead per pass
constexpr u32 kReplaySwitch = 524288;	 // grow in place below, switch above
constexpr u32 kHdrRead = JOURNAL_SECTOR; // bytes of the header checked

int g_default_version = JOURNAL_VERSION_DEFAULT;

journal_alloc_tag tag_ctx{{}, JOURNAL_TAG_CTX};
journal_alloc_tag tag_journal{{}, JOURNAL_TAG_JOURNAL};
journal_alloc_tag tag_rbuf0{{}, JOURNAL_TAG_RBUF0};
journal_alloc_tag tag_rbuf1{{}, JOURNAL_TAG_RBUF1};
journal_alloc_tag tag_grow{{}, JOURNAL_TAG_GROW};
journal_alloc_tag tag_switch{{}, JOURNAL_TAG_SWITCH};
journal_alloc_tag tag_empty_tx{{}, JOURNAL_TAG_EMPTY_TX};
journal_alloc_tag tag_hdr_read{{}, JOURNAL_TAG_HDR_READ};
journal_alloc_tag tag_hdr{{}, JOURNAL_TAG_HDR};
journal_alloc_tag tag_copy{{}, JOURNAL_TAG_COPY};
journal_alloc_tag tag_rec{{}, JOURNAL_TAG_REC};
journal_alloc_tag tag_cpay{{}, JOURNAL_TAG_CPAY};
journal_alloc_tag tag_raw{{}, JOURNAL_TAG_RAW};
journal_alloc_tag tag_scan{{}, "journal:scan"};

u32 unit_of(const journal *j)
{
	return journal_unit(j->version);
}

// Keeps the first failure of an operation.
void op_fail(journal_op *op, s64 err, u32 kind)
{
	RUK_ASSERT(err < 0 && kind != 0);
	if (op->err == 0) {
		op->err = static_cast<s32>(err);
		op->kind = kind;
	}
}

gio_io_op *io_alloc(gio_file *f)
{
	return RUK_ALLOC_OK(f->op_alloc(f));
}

void io_release(journal_op *op)
{
	if (op->io) {
		op->io->file->op_free(op->io);
		op->io = nullptr;
	}
}

// Ends an operation: sticky kind, requests and buffer released, completion
// called; an allocated context is freed after it.
void op_end(journal_op *op)
{
	journal *j = op->j;
	if (j && op->kind && !j->error)
		j->error = op->kind;
	io_release(op);
	if (op->fop) {
		op->fop->mgr->op_free(op->fop);
		op->fop = nullptr;
	}
	if (op->buf) {
		ruk_free(op->buf);
		op->buf = nullptr;
	}
	journal_completion c = op->done;
	op->done = {};
	op->body = nullptr;
	if (c.fn)
		c.fn(j, c.arg, op->kind);
	if (!j)
		ruk_free(op);
}

void op_co(void *arg)
{
	auto *op = static_cast<journal_op *>(arg);
	op->body(op);
	op_end(op);
}

// The calling convention: a coroutine with a completion, inline without.
struct exec_result {
	int err;
	u32 kind;
};

exec_result exec(journal_op *op, void (*body)(journal_op *), journal_completion *c)
{
	op->err = 0;
	op->kind = 0;
	op->body = body;
	if (c) {
		RUK_ASSERT(c->fn != nullptr);
		RUK_ASSERT(ruk_evloop_index() >= 0);
		op->done = *c;
		ruk_co_create(nullptr, op_co, op);
		return {0, 0};
	}
	op->done = {};
	body(op);
	exec_result r{op->err, op->kind};
	op_end(op);
	return r;
}

journal_op *ctx_alloc()
{
	return RUK_ALLOC_OK(static_cast<journal_op *>(journal_tag_alloc(tag_ctx, sizeof(journal_op), true)));
}

gio_file_op *fop_alloc(gio_file_mgr *mgr, const void *name)
{
	return RUK_ALLOC_OK(mgr->op_alloc(mgr, name));
}

// ---- create and the whole-file routines ----

u32 hdr_flags(u32 version)
{
	const char *env = getenv("RUK_JOURNAL_LZ4");
	if (version < 0x12 || (env && strcmp(env, "1") != 0))
		return 0;
	switch (version) {
	case 0x12:
		return JOURNAL_FLAG_COMPRESSED;
	case 0x13:
		return JOURNAL_FLAG_COMPRESSED | JOURNAL_FLAG_PACKED;
	default:
		return JOURNAL_FLAG_COMPRESSED | JOURNAL_FLAG_COMPRESS_OPTIONAL | JOURNAL_FLAG_PACKED;
	}
}

void journal_write_fsync_impl(journal_op *op)
{
	gio_file *f = op->file;
	op->io = io_alloc(f);
	s64 r = ruk_gio_co_write(op->io, op->buf, op->len, op->off);
	if (r != op->len) {
		RUK_TRACE(0, "journal: write file failed with err=%d", static_cast<int>(r));
		op_fail(op, journal_short_err(r), journal_io_kind(op->io));
		return;
	}
	r = ruk_gio_co_fsync(op->io);
	if (r < 0) {
		RUK_TRACE(0, "journal: sync file failed with err=%d", static_cast<int>(r));
		op_fail(op, r, journal_io_kind(op->io));
	}
}

void journal_create_and_write_fsync_impl(journal_op *op)
{
	if (!op->fop)
		op->fop = fop_alloc(op->mgr, op->name);
	gio_file_op *fop = op->fop;
	s32 r = ruk_gio_co_create(fop);
	if (r < 0) {
		RUK_TRACE(0, "journal: create file failed with err=%d", r);
		op_fail(op, r, fop->mgr->get_error(fop));
		return;
	}
	op->file = fop->file;
	journal_write_fsync_impl(op);
	io_release(op);
	r = ruk_gio_co_close(fop);
	if (r < 0) {
		RUK_TRACE(0, "journal: close file failed with err=%d", r);
		op_fail(op, r, fop->mgr->get_error(fop));
	}
}

void journal_create_impl(journal_op *op)
{
	op->buf = RUK_ALLOC_OK(journal_tag_alloc(tag_hdr, JOURNAL_HDR_BLOCK, false));
	const u32 version = static_cast<u32>(g_default_version);
	journal_hdr_build(op->buf, version, hdr_flags(version));
	op->len = JOURNAL_HDR_BLOCK;
	op->off = 0;
	op->fop = fop_alloc(op->mgr, op->name);
	s32 r = ruk_gio_co_remove(op->fop);
	if (r < 0) {
		RUK_TRACE(7, "remove failed with err=%d", r);
		op->fop->result = 0;
	}
	journal_create_and_write_fsync_impl(op);
}

void *copy_buf(const void *buf, u32 len)
{
	void *b = RUK_ALLOC_OK(journal_tag_alloc(tag_copy, len, false));
	if (len)
		memcpy(b, buf, len);
	return b;
}

// What a file call hands its body: the manager and name of a file to create,
// or the file and offset to write at, and the bytes to write (copied), when
// `write` is set.
struct file_call {
	gio_file_mgr *mgr = nullptr;
	const void *name = nullptr;
	gio_file *file = nullptr;
	u64 off = 0;
	const void *buf = nullptr;
	u32 len = 0;
	bool write = false;
};

// Builds the context of a file call and runs its body; the synchronous and
// the coroutine form of each call differ only in the result they keep.
exec_result run_file_call(const file_call &a, void (*body)(journal_op *), journal_completion *c)
{
	journal_op *op = ctx_alloc();
	op->mgr = a.mgr;
	op->name = a.name;
	op->file = a.file;
	op->off = a.off;
	if (a.write) {
		op->buf = copy_buf(a.buf, a.len);
		op->len = a.len;
	}
	return exec(op, body, c);
}

// ---- open, reopen, close ----

void journal_bind_file(journal *j, gio_file_mgr *mgr, gio_file *f, const void *hdr, u32 ro,
		       u32 debug)
{
	RUK_ASSERT(f && mgr && hdr);
	RUK_ASSERT(!j->file);
	journal_set_format(j, journal_hdr_version(hdr), journal_hdr_flags(hdr));
	j->read_only = ro != 0;
	j->debug = static_cast<u8>(debug);
	j->next_seq = 1;
	j->epoch = 1;
	j->write_off = journal_data_start(j->version);
	j->preexpand = 1;
	j->preexpand_size = 0;
	j->async_mode = 0;
	j->compression_disabled = 0;
	j->submitted_end = 0;
	j->fsynced_size = 0;
	j->file = f;
	j->mgr = mgr;
}

// Opens the journal's file for op; on failure the op carries the error and
// NULL is returned.
gio_file_op *open_file(journal_op *op)
{
	journal *j = op->j;
	RUK_ASSERT(!j->file && !j->mgr);
	gio_file_op *fop = op->fop = fop_alloc(op->mgr, op->name);
	s32 r = ruk_gio_co_open(fop, op->len);
	if (r < 0) {
		RUK_TRACE(0, "journal: open failed with err=%d", r);
		op_fail(op, r, fop->mgr->get_error(fop));
		return nullptr;
	}
	return fop;
}

void journal_open_co(journal_op *op)
{
	journal *j = op->j;
	gio_file_op *fop = open_file(op);
	if (!fop)
		return;
	gio_file *f = fop->file;
	op->io = io_alloc(f);
	op->buf = RUK_ALLOC_OK(journal_tag_alloc(tag_hdr_read, kHdrRead, true));
	s64 got = ruk_gio_co_read(op->io, op->buf, kHdrRead, 0);
	if (got < 0) {
		RUK_TRACE(0, "journal: read header failed with err=%d", static_cast<int>(got));
		op_fail(op, got, journal_io_kind(op->io));
	} else if (got < kHdrRead) {
		RUK_TRACE(0, "journal: failed to read %d header bytes - got %d", kHdrRead,
			  static_cast<int>(got));
		op_fail(op, -EINVAL, JOURNAL_KIND_BAD_HEADER);
	} else if (journal_chk_hdr(op->buf) != JOURNAL_HDR_OK) {
		op_fail(op, -EINVAL, JOURNAL_KIND_BAD_HEADER);
	}
	if (op->err) {
		io_release(op);
		ruk_gio_co_close(fop);
		return;
	}
	const u32 version = journal_hdr_version(op->buf);
	const u32 flags = journal_hdr_flags(op->buf);
	RUK_TRACE(7, "journal: open v.%x%s%s%s", version, version > 0x10 ? " page-aligned" : "",
		  flags & JOURNAL_FLAG_COMPRESS_OPTIONAL ? " compress-optional"
		  : flags & JOURNAL_FLAG_COMPRESSED      ? " compressed"
							 : "",
		  flags & JOURNAL_FLAG_PACKED ? " packed" : "");
	journal_bind_file(j, op->mgr, f, op->buf, op->len, op->debug);
	fop->file = nullptr;
}

void journal_close_co(journal_op *op)
{
	journal *j = op->j;
	RUK_ASSERT(j->file && j->mgr);
	journal_wait_idle(j);
	gio_file_op *fop = op->fop = fop_alloc(j->mgr, nullptr);
	fop->file = j->file;
	j->file = nullptr;
	j->mgr = nullptr;
	s32 r = ruk_gio_co_close(fop);
	if (r < 0) {
		RUK_TRACE(0, "journal: close failed with err=%d", r);
		u32 kind = fop->mgr->get_error(fop);
		RUK_ASSERT(kind != 0); // a failed close has an error kind
		op_fail(op, r, kind);
	}
}

// ---- replay ----

journal_rbuf *cur(journal *j)
{
	return j->rbuf[j->cur_buf];
}

// Sets a buffer's data to `cap` bytes; false when out of memory.
bool rbuf_realloc(journal_rbuf *b, u64 cap, journal_alloc_tag &tag, bool keep)
{
	void *d = keep ? journal_tag_realloc(tag, b->data, cap) : journal_tag_alloc(tag, cap, false);
	if (!d)
		return false;
	if (!keep)
		ruk_free(b->data);
	b->data = static_cast<u8 *>(d);
	b->cap = static_cast<u32>(cap);
	return true;
}

// Makes room for at least the bytes the next transaction needs and another
// chunk. -ENOMEM when out of memory.
int replay_buf_advance(journal *j)
{
	journal_rbuf *b = cur(j);
	const u32 remaining = b->filled - b->pos;
	if (b->need)
		RUK_ASSERT(remaining < b->need);
	const u64 want = std::max<u64>(u64{remaining} + kReplayChunk, b->need);
	b->need = 0;
	if (b->pos + want <= b->cap)
		return 0;
	if (b->pos < kReplaySwitch && b->pos + want <= 0xFFFFFFFFu) {
		const u32 old = b->cap;
		if (!rbuf_realloc(b, b->pos + want, tag_grow, true))
			return -ENOMEM;
		RUK_TRACE(7, "journal: buff #%d %u -> %u", j->cur_buf, old, b->cap);
		return 0;
	}
	// Switch: the buffer left behind keeps the last valid transaction.
	journal_rbuf *n = j->rbuf[j->cur_buf ^ 1];
	const u32 old = n->cap;
	const u64 cap = std::min<u64>(std::max<u64>(want, n->cap), 0xFFFFFFFFu);
	if (!rbuf_realloc(n, cap, tag_switch, false))
		return -ENOMEM;
	RUK_TRACE(7, "journal: buff #%d %u -> %u (%u)", j->cur_buf ^ 1, old, n->cap, remaining);
	if (remaining)
		memcpy(n->data, b->data + b->pos, remaining);
	n->off = b->off + b->pos;
	n->filled = remaining;
	n->pos = 0;
	n->need = 0;
	j->cur_buf ^= 1;
	return 0;
}

// Reads through the replay's io request; traces a failure.
s64 replay_read(journal *j, u8 *dst, u32 n, u64 at)
{
	s64 got = ruk_gio_co_read(j->op.io, dst, n, at);
	if (got < 0)
		RUK_TRACE(0, "journal: can't read %u bytes at %lld err=%d(%s)", n,
			  static_cast<long long>(at), static_cast<int>(got),
			  strerror(static_cast<int>(-got)));
	return got;
}

int replay_buf_read(journal *j)
{
	journal_rbuf *b = cur(j);
	const u32 n = b->cap - b->filled;
	const u64 at = b->off + b->filled;
	s64 got = replay_read(j, b->data + b->filled, n, at);
	if (got < 0)
		return static_cast<int>(got);
	RUK_TRACE(7, "journal: read %u/%u bytes at %lld to buff #%d", static_cast<u32>(got), n,
		  static_cast<long long>(at), j->cur_buf);
	b->filled += static_cast<u32>(got);
	if (got == 0)
		j->replay_flags |= JOURNAL_REPLAY_EOF;
	return 0;
}

void journal_replay_rec(journal *j, u64 at, const void *data, u32 len)
{
	if (j->debug & 1) {
		char line[3 * 32 + 1];
		u32 n = std::min<u32>(len, 32);
		for (u32 i = 0; i < n; i++)
			snprintf(line + 3 * i, 4, "%02x ", static_cast<const u8 *>(data)[i]);
		line[3 * n] = 0;
		RUK_LOG(6, "%08llx: rec len 0x%x: %s", static_cast<unsigned long long>(at), len, line);
	}
	if (len == 0)
		return;
	RUK_ASSERT(j->replay_cb != nullptr);
	j->replay_cb(j, j->replay_arg, data, len);
}

void replay_list(journal *j, u64 at, rec_list_iter *it)
{
	journal_rec rec;
	while (rec_list_next(it, &rec))
		journal_replay_rec(j, at, rec.data, rec.len);
}

// Hands out the records of an accepted transaction (repacked when packed).
void replay_records(journal *j, u8 *tx, u32 dl, u64 at)
{
	if (!j->compressed) {
		if (j->packed) {
			rec_list_iter it;
			rec_list_init(&it, tx + JOURNAL_TX_HDR,
				      static_cast<u32>(journal_tx_capacity(dl)), false);
			replay_list(j, at, &it);
			return;
		}
		sector_rec_iter it;
		sector_rec_iter_init(&it, tx, dl, unit_of(j));
		journal_rec rec;
		while (record_get(&it, &rec)) {
			if (rec.data) {
				journal_replay_rec(j, at, rec.data, rec.len);
				continue;
			}
			void *copy = RUK_ALLOC_OK(journal_tag_alloc(tag_rec, rec.len, false));
			record_copy(&it, &rec, copy);
			journal_replay_rec(j, at, copy, rec.len);
			ruk_free(copy);
		}
		return;
	}
	journal_cpayload cp;
	journal_cpayload_get(tx, dl, j->packed, &cp);
	rec_list_iter it;
	if (cp.c == 0) {
		RUK_TRACE(8, "uncompressed %d", static_cast<int>(cp.r));
		rec_list_init(&it, cp.data, cp.r, true);
		replay_list(j, at, &it);
		return;
	}
	void *copied = nullptr;
	const void *src = cp.data;
	if (!src) {
		copied = RUK_ALLOC_OK(journal_tag_alloc(tag_cpay, cp.c, false));
		sector_get(tx, dl, cp.q, copied, cp.c);
		src = copied;
	}
	void *raw = RUK_ALLOC_OK(journal_tag_alloc(tag_raw, cp.r, false));
	journal_decompress(src, cp.c, raw, cp.r);
	RUK_TRACE(8, "uncompress %d -> %d", static_cast<int>(cp.c), static_cast<int>(cp.r));
	ruk_free(copied);
	rec_list_init(&it, raw, cp.r, true);
	replay_list(j, at, &it);
	ruk_free(raw);
}

// ---- the end of the log ----
//
// The log ends at a sector never written, or at a written one of an older
// epoch or (legacy logs) out of sequence. The latter is a torn tail only when
// nothing the log's writers wrote later follows it: they write on space that
// the recommit before them truncated, so what lies past a real tail is older
// than the log's epochs, or the one transaction that was being written. A
// later sector that checks valid and carries a sequence and an epoch that
// continue the log means the log was damaged in the middle. In the versions
// whose sector checksum leaves out the header, one flipped epoch bit ends the
// log that way.

constexpr u64 kNoEnd = ~u64{0};
constexpr u32 kScanChunk = 65536; // bytes read at a time past a written end

// What a sector past a written end must carry to continue the log.
struct log_end {
	u64 at = kNoEnd; // the sector that ended the log; kNoEnd: never written
	u64 raised_at;	 // the sector that raised the current epoch, 0: none
	u8 seq, seq1;	 // the sequence expected next, and the one after it
	// A transaction was accepted before the end. Without one, the data
	// start may hold the empty transaction that a recommit writes before
	// its truncate, torn over the one it replaces: only seq1 counts there.
	bool accepted;
	u32 epoch, epoch1; // the current epoch, and the one its next writer uses
	// When the sector just before the end raised the current epoch, that
	// raise may be the damage: the end sector's own epoch and the one after
	// it, else 0. A raise inside a transaction is damage (a recommit raises
	// only a transaction's last sector); after a whole one, it takes seq1 to
	// show that the log went on.
	u32 pre_raise, pre_raise1;
	bool inside; // the end sector is not its transaction's first
};

// sector_verify, remembering the sector that raised the current epoch.
int verify_sector(journal *j, u8 *sector, u64 off, const u8 *first)
{
	const u32 before = j->epoch;
	const int v = sector_verify(j, sector, static_cast<s64>(off), first);
	if (j->epoch != before)
		j->raised_at = off;
	return v;
}

void note_end(const journal *j, const u8 *sector, u64 at, u64 tx, log_end *end)
{
	if (sector_seq(sector) == 0)
		return;
	end->at = at;
	end->raised_at = j->raised_at;
	end->seq = j->next_seq;
	end->seq1 = journal_seq_next(j->next_seq);
	end->accepted = j->last_len != 0;
	end->epoch = j->epoch;
	end->epoch1 = journal_epoch_next(j->epoch);
	const bool raised = j->raised_at && j->raised_at + JOURNAL_SECTOR == at;
	end->pre_raise = raised ? sector_epoch(sector) : 0;
	end->pre_raise1 = raised ? journal_epoch_next(end->pre_raise) : 0;
	end->inside = at != tx;
}

enum continuation { NOT_CONTINUED, CONTINUED, CONTINUED_PAST_RAISE };

continuation continues_log(const log_end &end, u32 version, u8 *sector)
{
	const u8 seq = sector_seq(sector);
	const u32 e = sector_epoch(sector);
	const bool next = seq == end.seq1;
	if (e == 0 || !(next || (seq == end.seq && end.accepted)))
		return NOT_CONTINUED;
	continuation c = NOT_CONTINUED;
	if (e == end.epoch || e == end.epoch1)
		c = CONTINUED;
	else if ((e == end.pre_raise || e == end.pre_raise1) && (next || end.inside))
		c = CONTINUED_PAST_RAISE;
	if (c != NOT_CONTINUED && sector_crc(version, sector) != sector_crc_field(sector))
		c = NOT_CONTINUED;
	return c;
}

// Reads the file from the end sector on. 0: nothing continues the log, the
// tail is torn; -EINVAL: the log is damaged; or a failed read.
int check_log_end(journal *j, const log_end &end)
{
	auto *buf = static_cast<u8 *>(journal_tag_alloc(tag_scan, kScanChunk, false));
	if (!buf)
		return -ENOMEM;
	int r = 0;
	for (u64 off = end.at; r == 0;) {
		const s64 got = replay_read(j, buf, kScanChunk, off);
		if (got < 0) {
			r = static_cast<int>(got);
			break;
		}
		const u32 n = static_cast<u32>(got) / JOURNAL_SECTOR * JOURNAL_SECTOR;
		if (n == 0)
			break;
		for (u32 i = 0; i < n && r == 0; i += JOURNAL_SECTOR) {
			u8 *s = buf + i;
			const continuation c = continues_log(end, j->version, s);
			if (c == NOT_CONTINUED)
				continue;
			const u64 damaged = c == CONTINUED_PAST_RAISE ? end.raised_at : end.at;
			RUK_LOG(0, "journal: log damaged at %lld: valid sector seq %u epoch #%u follows at %lld",
				static_cast<long long>(damaged), sector_seq(s), sector_epoch(s),
				static_cast<long long>(off + i));
			r = -EINVAL;
		}
		off += n;
	}
	ruk_free(buf);
	return r;
}

enum parse_result { PARSE_MORE, PARSE_END, PARSE_CORRUPT };

// Parses the transactions of the current buffer. A written sector that ends
// the log is noted in `end`.
parse_result journal_replay_buf(journal *j, log_end *end)
{
	journal_rbuf *b = cur(j);
	const u32 unit = unit_of(j);
	while (b->filled - b->pos >= JOURNAL_SECTOR) {
		u8 *tx = b->data + b->pos;
		const u64 t = b->off + b->pos;
		const long long at = static_cast<long long>(t);
		if (j->debug & 1)
			RUK_LOG(6, "  %08llx: trans hdr: len 0x%x, seq %02x",
				static_cast<unsigned long long>(t), journal_tx_disk_len_get(tx), tx[0]);
		int v = verify_sector(j, tx, t, tx);
		if (v == SECTOR_END) {
			RUK_TRACE(7, "journal: finish replay at %lld", at);
			note_end(j, tx, t, t, end);
			return PARSE_END;
		}
		if (v == SECTOR_CORRUPT)
			return PARSE_CORRUPT;
		const u32 dl = journal_tx_disk_len_get(tx);
		journal_tx_check_disk_len(dl, unit);
		if (dl > b->filled - b->pos) {
			b->need = dl;
			return PARSE_MORE;
		}
		for (u32 s = JOURNAL_SECTOR; s < dl; s += JOURNAL_SECTOR) {
			v = verify_sector(j, tx + s, t + s, tx);
			if (v == SECTOR_END) {
				RUK_LOG(2, "journal: abort last transaction at %lld+%u", at, s);
				note_end(j, tx + s, t + s, t, end);
				return PARSE_END;
			}
			if (v == SECTOR_CORRUPT)
				return PARSE_CORRUPT;
		}
		j->last_off = t;
		j->last_len = dl;
		j->last_buf = j->cur_buf;
		j->next_seq = journal_seq_next(tx[0]);
		if (j->packed)
			transaction_v3_repack(tx, dl);
		replay_records(j, tx, dl, t);
		b->pos += dl;
	}
	if (!b->need)
		b->need = JOURNAL_SECTOR;
	return PARSE_MORE;
}

int replay_write(journal *j, const void *buf, u32 len, u64 off)
{
	s64 r = ruk_gio_co_write(j->op.io, buf, len, off);
	if (r == len)
		return 0;
	RUK_TRACE(0, "journal: failed to recommit with err=%d", static_cast<int>(r));
	return static_cast<int>(journal_short_err(r));
}

int journal_recommit_buff(journal *j)
{
	const u32 unit = unit_of(j);
	if (j->last_len == 0) {
		void *tx = journal_tag_alloc(tag_empty_tx, unit, false);
		if (!tx)
			return -ENOMEM;
		journal_create_empty_tx_buff(j, tx);
		RUK_TRACE(7, "journal: commit empty tx at %lld seq %u epoch #%u",
			  static_cast<long long>(j->replay_pos), j->next_seq, j->epoch);
		int r = replay_write(j, tx, unit, j->replay_pos);
		ruk_free(tx);
		if (r)
			return r;
		j->next_seq = journal_seq_next(j->next_seq);
		j->replay_pos += unit;
		return 0;
	}
	journal_rbuf *b = j->rbuf[j->last_buf];
	RUK_ASSERT(b->data && j->last_off >= b->off &&
		   j->last_off + j->last_len <= b->off + b->filled);
	RUK_ASSERT(j->last_off + j->last_len == j->replay_pos);
	u8 *tx = b->data + (j->last_off - b->off);
	if (j->packed)
		transaction_v3_repack(tx, j->last_len);
	u8 *last = tx + j->last_len - JOURNAL_SECTOR;
	sector_stamp(j->version, last, last[0], j->epoch);
	RUK_TRACE(7, "journal: recommit %uB at %lld seq %u epoch #%u", j->last_len,
		  static_cast<long long>(j->last_off), tx[0], j->epoch);
	return replay_write(j, tx, j->last_len, j->last_off);
}

int journal_replay_recommit(journal *j)
{
	RUK_ASSERT((j->replay_flags & JOURNAL_REPLAY_DONE) &&
		   !(j->replay_flags & JOURNAL_REPLAY_RECOMMITTED));
	j->epoch = journal_epoch_next(j->epoch);
	int r = journal_recommit_buff(j);
	if (r)
		return r;
	RUK_TRACE(7, "journal: truncating at %lld", static_cast<long long>(j->replay_pos));
	s64 t = ruk_gio_co_truncate(j->op.io, j->replay_pos);
	if (t < 0) {
		RUK_TRACE(0, "journal: failed to truncate with err=%d", static_cast<int>(t));
		return static_cast<int>(t);
	}
	t = ruk_gio_co_fsync(j->op.io);
	if (t < 0) {
		RUK_TRACE(0, "journal: failed to sync with err=%d", static_cast<int>(t));
		return static_cast<int>(t);
	}
	j->replay_flags |= JOURNAL_REPLAY_RECOMMITTED;
	return 0;
}

void free_rbuf_data(journal_rbuf *b)
{
	if (b && b->data) {
		ruk_free(b->data);
		*b = {};
	}
}

void journal_replay_fini(journal_op *op, int err)
{
	journal *j = op->j;
	RUK_ASSERT(j->rbuf[0] && j->rbuf[1] && op->io);
	const bool keep_tail = (j->replay_flags & JOURNAL_REPLAY_DONE) && j->last_len &&
			       !(j->replay_flags & JOURNAL_REPLAY_RECOMMITTED);
	for (int i = 0; i < 2; i++)
		if (!keep_tail || i != j->last_buf)
			free_rbuf_data(j->rbuf[i]);
	if (err) {
		op_fail(op, err, err == -ENOMEM ? u32{JOURNAL_KIND_REPLAY_NOMEM} : u32{JOURNAL_KIND_FAILED});
		return;
	}
	RUK_ASSERT(j->replay_flags & JOURNAL_REPLAY_DONE);
	RUK_ASSERT(journal_data_start(j->version) <= j->replay_pos);
	j->write_off = j->replay_pos;
	j->durable_end = j->replay_pos;
}

int journal_replay_loop(journal *j)
{
	for (;;) {
		int r = replay_buf_advance(j);
		if (r)
			return r;
		r = replay_buf_read(j);
		if (r)
			return r;
		log_end end;
		parse_result p = journal_replay_buf(j, &end);
		journal_rbuf *b = cur(j);
		j->replay_pos = b->off + b->pos;
		if (p == PARSE_CORRUPT)
			return -EINVAL;
		if (p == PARSE_END)
			return end.at == kNoEnd ? 0 : check_log_end(j, end);
		if (j->replay_flags & JOURNAL_REPLAY_EOF) {
			if (b->filled > b->pos)
				RUK_LOG(0, "journal: abort partial transaction at %lld",
					static_cast<long long>(j->replay_pos));
			else
				RUK_TRACE(7, "journal: replay done at %lld",
					  static_cast<long long>(j->replay_pos));
			return 0;
		}
	}
}

void journal_replay_init(journal *j)
{
	RUK_ASSERT(!j->rbuf[0] && !j->rbuf[1] && !j->op.io);
	RUK_ASSERT(!(j->replay_flags & JOURNAL_REPLAY_DONE));
	RUK_ASSERT(j->file);
	j->rbuf[0] = static_cast<journal_rbuf *>(RUK_ALLOC_OK(journal_tag_alloc(tag_rbuf0, sizeof(journal_rbuf), true)));
	j->rbuf[1] = static_cast<journal_rbuf *>(RUK_ALLOC_OK(journal_tag_alloc(tag_rbuf1, sizeof(journal_rbuf), true)));
	j->rbuf[0]->off = journal_data_start(j->version);
	j->replay_pos = j->rbuf[0]->off;
	j->replay_flags &= static_cast<u8>(~(JOURNAL_REPLAY_EOF | JOURNAL_REPLAY_RECOMMITTED));
	j->cur_buf = 0;
	j->last_len = 0;
	j->last_off = 0;
	j->raised_at = 0;
	j->op.io = io_alloc(j->file);
}

void journal_replay_co(journal_op *op)
{
	journal *j = op->j;
	int r = journal_replay_loop(j);
	if (r == 0) {
		j->replay_flags |= JOURNAL_REPLAY_DONE;
		if (!j->read_only)
			r = journal_replay_recommit(j);
	}
	journal_replay_fini(op, r);
}

void journal_reopen_co(journal_op *op)
{
	journal *j = op->j;
	gio_file_op *fop = open_file(op);
	if (!fop)
		return;
	j->file = fop->file;
	j->mgr = op->mgr;
	fop->file = nullptr;
	j->read_only = op->len != 0;
	j->debug = static_cast<u8>(op->debug);
	if (j->read_only || (j->replay_flags & (JOURNAL_REPLAY_DONE | JOURNAL_REPLAY_RECOMMITTED)) !=
				    JOURNAL_REPLAY_DONE)
		return;
	op->io = io_alloc(j->file);
	journal_replay_fini(op, journal_replay_recommit(j));
}

} // namespace

void *journal_tag_alloc(journal_alloc_tag &t, size_t n, bool zero)
{
	return zero ? __ruk_zmalloc(&t.site, t.tag, 0, n) : __ruk_malloc(&t.site, t.tag, 0, n);
}

void *journal_tag_realloc(journal_alloc_tag &t, void *p, size_t n)
{
	return __ruk_realloc(&t.site, t.tag, 0, p, n);
}

u32 journal_io_kind(gio_io_op *io)
{
	u32 k = io->file->get_error(io);
	return k ? k : u32{JOURNAL_KIND_FAILED};
}

s64 journal_short_err(s64 r)
{
	return r < 0 ? r : -EIO;
}

// ---- the calls ----

void journal_set_default_version(int version)
{
	RUK_ASSERT(version >= JOURNAL_VERSION_MIN && version <= JOURNAL_VERSION_MAX);
	RUK_TRACE(7, "%x", version);
	g_default_version = version;
}

void journal_init(journal *j, ruk_process *p)
{
	memset(static_cast<void *>(j), 0, sizeof(*j));
	j->process = p;
	ruk_list_init(&j->pending);
	ruk_list_init(&j->writing);
	ruk_list_init(&j->syncing);
	ruk_list_init(&j->stopped);
	j->op.j = j;
}

journal *journal_allocate(ruk_process *p)
{
	auto *j = static_cast<journal *>(journal_tag_alloc(tag_journal, sizeof(journal), false));
	if (!j)
		return nullptr;
	journal_init(j, p);
	RUK_TRACE(8, "%p", static_cast<void *>(j));
	return j;
}

int journal_create(gio_file_mgr *mgr, const void *name, void *, journal_completion *c)
{
	return run_file_call({.mgr = mgr, .name = name}, journal_create_impl, c).err;
}

u32 journal_create_co(gio_file_mgr *mgr, const void *name, void *)
{
	return run_file_call({.mgr = mgr, .name = name}, journal_create_impl, nullptr).kind;
}

int journal_create_and_write_fsync(gio_file_mgr *mgr, const void *name, const void *buf,
				   u32 len, void *, journal_completion *c)
{
	const file_call a{.mgr = mgr, .name = name, .buf = buf, .len = len, .write = true};
	return run_file_call(a, journal_create_and_write_fsync_impl, c).err;
}

u32 journal_create_and_write_fsync_co(gio_file_mgr *mgr, const void *name, const void *buf,
				      u32 len)
{
	const file_call a{.mgr = mgr, .name = name, .buf = buf, .len = len, .write = true};
	return run_file_call(a, journal_create_and_write_fsync_impl, nullptr).kind;
}

int journal_write_fsync(gio_file *file, u64 off, const void *buf, u32 len, void *,
			journal_completion *c)
{
	const file_call a{.file = file, .off = off, .buf = buf, .len = len, .write = true};
	return run_file_call(a, journal_write_fsync_impl, c).err;
}

u32 journal_write_fsync_co(gio_file *file, u64 off, const void *buf, u32 len)
{
	const file_call a{.file = file, .off = off, .buf = buf, .len = len, .write = true};
	return run_file_call(a, journal_write_fsync_impl, nullptr).kind;
}

// Open and reopen: the journal's own op carries the file to open.
static int open_with(journal *j, void (*fn)(journal_op *), gio_file_mgr *mgr, const void *name,
		     u32 read_only, u32 debug, journal_completion *c)
{
	RUK_ASSERT(!j->file && !j->mgr);
	j->op.mgr = mgr;
	j->op.name = name;
	j->op.len = read_only;
	j->op.debug = debug;
	return exec(&j->op, fn, c).err;
}

int journal_open(journal *j, gio_file_mgr *mgr, const void *name, u32 read_only, u32 debug,
		 journal_completion *c)
{
	return open_with(j, journal_open_co, mgr, name, read_only, debug, c);
}

int journal_replay(journal *j, journal_replay_fn cb, void *arg, journal_completion *c)
{
	j->replay_cb = cb;
	j->replay_arg = arg;
	journal_replay_init(j);
	return exec(&j->op, journal_replay_co, c).err;
}

u64 journal_replay_tx_start_offset(const journal *j)
{
	return j->last_len ? j->last_off : 0;
}

int journal_reopen(journal *j, gio_file_mgr *mgr, const void *name, u32 read_only, u32 debug,
		   journal_completion *c)
{
	return open_with(j, journal_reopen_co, mgr, name, read_only, debug, c);
}

int journal_close(journal *j, journal_completion *c)
{
	RUK_ASSERT(j->file && j->mgr);
	return exec(&j->op, journal_close_co, c).err;
}

void journal_set_preexpand_size(journal *j, u64 bytes)
{
	j->preexpand_size = bytes;
}

void journal_disable_compression(journal *j)
{
	RUK_TRACE(7, "%p", static_cast<void *>(j));
	j->compression_disabled = 1;
}

void journal_detach(journal *j)
{
	RUK_ASSERT(ruk_list_empty(&j->writing) && ruk_list_empty(&j->syncing));
	j->file = nullptr;
	j->mgr = nullptr;
}

void journal_deinit(journal *j)
{
	RUK_ASSERT(!j->open_tx);
	RUK_ASSERT(ruk_list_empty(&j->pending) && ruk_list_empty(&j->writing) &&
		   ruk_list_empty(&j->syncing) && ruk_list_empty(&j->stopped));
	RUK_ASSERT(j->mem_used == 0);
	RUK_ASSERT(!(j->file && j->mgr));
	for (auto *&b : j->rbuf) {
		free_rbuf_data(b);
		ruk_free(b);
		b = nullptr;
	}
	if (j->auto_commit_ms) {
		del_timer_sync(&j->timer);
		j->auto_commit_ms = 0;
	}
}

void journal_release(journal *j)
{
	RUK_TRACE(8, "%p", static_cast<void *>(j));
	journal_deinit(j);
	ruk_free(j);
}
