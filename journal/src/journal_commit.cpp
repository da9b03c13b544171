// Journal commit pipeline: records into transactions, group commit of every
// ended transaction into one batch, compression, sector images, the
// pre-expansion, write and sync of a batch and their completions.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "journal.h"
#include "journal_int.h"
#include "journal_on_disk.h"
#include "ruk/byteorder.h"
#include "ruk/clock.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"
#include "ruk/process.h"

namespace {

// Larger batches compress off the loop. LZ4 at this acceleration takes some
// 10-30 us for 64 KiB, less than the two thread hand-offs of a pool job on a
// busy machine, which a lone committer would wait for.
constexpr u32 kInlineCompressMax = 65535;
// Raw payloads are used only when the record bytes plus JOURNAL_CPAYLOAD_HDR are at most this
// size, so that a raw batch still fits one 4096-byte unit.
constexpr u32 kRawMax = 4028;		  // payload that fits one 4096-byte unit
constexpr u32 kSmallCompress = 16384;	  // below: the small-input compressor
constexpr int kAcceleration = 25;
// preexpand_chunk never returns less than this, even when preexpand_size is 0.
constexpr u64 kChunkMin = 16384;
// Doubling of the preexpand chunk stops once it exceeds this value, so a chunk that starts below
// it ends below twice this value.
constexpr u64 kChunkDoubleMax = 0x7FFFFF;
// A batch with a larger disk_len is written without preexpansion.
constexpr u64 kPreexpandMaxBatch = 0x3FFFFF;
constexpr u64 kZerosSize = 8u << 20;
// Commits that take longer than this, from start_us to their finish, are traced and counted in
// long_commits.
constexpr u64 kLongCommitUs = 1999999;

// Set while a batch is written and synced on the loop thread, through its
// completions: a commit from one of its callbacks hands its batch off.
constinit thread_local bool t_inline_batch = false;

// Source of the zeros that the older on-disk versions write to extend the file; a zeros write is
// clamped to this array's size.
const u8 preexpand_zeros[kZerosSize] = {};

// One tag per allocation site, so memory dumps and leak counts can tell the pipeline's buffers
// apart.
journal_alloc_tag tag_tx{{}, JOURNAL_TAG_TX};
journal_alloc_tag tag_rec_presized{{}, JOURNAL_TAG_REC_PRESIZED};
journal_alloc_tag tag_rec_first{{}, JOURNAL_TAG_REC_FIRST};
journal_alloc_tag tag_rec_grow{{}, JOURNAL_TAG_REC_GROW};
journal_alloc_tag tag_cb_first{{}, JOURNAL_TAG_CB_FIRST};
journal_alloc_tag tag_cb_grow{{}, JOURNAL_TAG_CB_GROW};
journal_alloc_tag tag_cbuf{{}, JOURNAL_TAG_CBUF};
journal_alloc_tag tag_disk{{}, JOURNAL_TAG_DISK};

[[noreturn]] void alloc_failed(int line)
{
	ruk_err("allocation failed", "journal_commit", line, "journal_commit");
}

journal_tx *tx_of(ruk_list_head *l)
{
	return ruk_list_entry(l, journal_tx, link);
}

journal_tx *first_tx(ruk_list_head *h)
{
	return tx_of(ruk_list_first(h));
}

bool batch_idle(const journal *j)
{
	return ruk_list_empty(&j->writing) && ruk_list_empty(&j->syncing);
}

// Keeps only the first error: later failures never overwrite it, and a kind of 0 becomes
// JOURNAL_KIND_FAILED so that j->error is nonzero once anything fails.
void set_sticky(journal *j, u32 kind)
{
	if (!j->error)
		j->error = kind ? kind : u32{JOURNAL_KIND_FAILED};
}

gio_io_op *io_alloc(journal *j, int line, void (*done)(gio_io_op *), void *ctx)
{
	gio_io_op *io = j->file->op_alloc(j->file);
	if (!io)
		alloc_failed(line);
	io->done = done;
	io->ctx = ctx;
	io->flags = 0;
	return io;
}

// Grows a buffer that may still be the inline area of its transaction.
template <typename T>
T *grow(T *cur, const T *inl, u32 used, u32 cap, journal_alloc_tag &first, journal_alloc_tag &later)
{
	size_t bytes = size_t{cap} * sizeof(T);
	void *p;
	// The first growth leaves the inline array, so it must copy the used part; later growths
	// realloc the heap block in place of the old one.
	if (cur == inl) {
		p = journal_tag_alloc(first, bytes, false);
		if (p && used)
			memcpy(p, cur, size_t{used} * sizeof(T));
	} else {
		p = journal_tag_realloc(later, cur, bytes);
	}
	return static_cast<T *>(RUK_ALLOC_OK(p));
}

void rec_reserve(journal_tx *tx, u32 need)
{
	if (tx->rec_cap >= need)
		return;
	// Doubles the capacity, or jumps straight to need if that is larger, so repeated appends cost
	// amortised constant time.
	u32 cap = std::max<u32>(2 * tx->rec_cap, need);
	tx->rec = grow(tx->rec, tx->inline_rec, tx->rec_used, cap, tag_rec_first, tag_rec_grow);
	tx->rec_cap = cap;
}

void cb_reserve(journal_tx *tx, u32 need)
{
	if (tx->cb_cap >= need)
		return;
	u32 cap = std::max<u32>(2 * tx->cb_cap, need);
	tx->cbs = grow(tx->cbs, tx->inline_cbs, tx->cb_count, cap, tag_cb_first, tag_cb_grow);
	tx->cb_cap = cap;
}

journal_tx *tx_new(journal *j)
{
	auto *tx = RUK_ALLOC_OK(static_cast<journal_tx *>(journal_tag_alloc(tag_tx, sizeof(journal_tx), true)));
	tx->j = j;
	tx->rec = tx->inline_rec;
	tx->rec_cap = JOURNAL_TX_INLINE_REC;
	// Presizes the record buffer to the largest of the recent transactions, and to at least 512
	// bytes, so a typical transaction never goes through grow.
	u32 max = journal_window_max(j);
	if (max > JOURNAL_TX_INLINE_REC) {
		tx->rec_cap = std::max<u32>(max, 512);
		tx->rec = RUK_ALLOC_OK(static_cast<u8 *>(journal_tag_alloc(tag_rec_presized, tx->rec_cap, false)));
	}
	tx->cbs = tx->inline_cbs;
	tx->cb_cap = JOURNAL_TX_INLINE_CB;
	ruk_list_init(&tx->link);
	return tx;
}

void tx_free(journal_tx *tx)
{
	if (tx->rec != tx->inline_rec)
		ruk_free(tx->rec);
	if (tx->cbs != tx->inline_cbs)
		ruk_free(tx->cbs);
	// In the packed layout disk aliases cbuf, so it is freed only when it is a separate buffer;
	// cbuf itself is freed just below in every case.
	if (tx->disk && tx->disk != tx->cbuf)
		ruk_free(tx->disk);
	ruk_free(tx->cbuf);
	ruk_free(tx);
}

void journal_transaction_end(journal *j)
{
	journal_tx *tx = j->open_tx;
	RUK_ASSERT(tx);
	j->open_tx = nullptr;
	// mem_used counts ended but unfinished transactions; journal_transaction_finish subtracts the
	// same rec_used.
	j->mem_used += tx->rec_used;
	journal_window_enter(j, tx->rec_used);
	// While the journal is stopped, ended transactions are held in stopped, and no commit sees
	// them until journal_unstop or journal_move.
	ruk_list_add_tail(&tx->link, j->stop ? &j->stopped : &j->pending);
}

void stats_update(journal *j, u64 t, u32 bytes)
{
	journal_stats &s = j->stats;
	s.finished++;
	s.payload_bytes += bytes;
	// Exponential average that keeps 15/16 of the old value and adds t*128; with a steady t it
	// settles where s = s*15/16 + 128t, i.e. s = 2048t. For example, t = 100 settles at 204800.
	s.smoothed_us = s.smoothed_us * 1920 / 2048 + t * 128;
	s.total_us += t;
	s.longest_us = std::max(s.longest_us, t);
	s.longest2_us = s.longest_us;
	if (t > kLongCommitUs) {
		RUK_TRACE(1, "journal: long commit (%u msec)", static_cast<u32>(t / 1000));
		s.long_commits++;
	}
}

void journal_transaction_finish(journal_tx *tx, u32 kind)
{
	journal *j = tx->j;
	// start_us is set only when journal_commit starts a batch, so transactions aborted or failed
	// before that add no timing statistics.
	if (tx->start_us) {
		u64 now = get_abs_time_us();
		stats_update(j, now > tx->start_us ? now - tx->start_us : 0, tx->rec_used);
	}
	j->mem_used -= tx->rec_used;
	ruk_list_del(&tx->link);
	for (u32 i = 0; i < tx->cb_count; i++) {
		const journal_tx_cb &cb = tx->cbs[i];
		// The stored length includes the record header, so the callback gets only the body bytes
		// that follow it.
		u32 len = ruk_load_le32(tx->rec + cb.off) - JOURNAL_REC_HDR;
		cb.fn(j, cb.arg, kind, tx->rec + cb.off + JOURNAL_REC_HDR, len);
	}
	tx_free(tx);
}

// Merges every pending transaction into the first one.
journal_tx *merge_pending(journal *j)
{
	journal_tx *first = first_tx(&j->pending);
	u64 recs = 0, cbs = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &j->pending)
	{
		recs += tx_of(pos)->rec_used;
		cbs += tx_of(pos)->cb_count;
	}
	RUK_ASSERT(recs <= UINT_MAX);
	// With a single pending transaction there is nothing to merge, and it is only unlinked.
	if (first->link.next != &j->pending) {
		rec_reserve(first, static_cast<u32>(recs));
		cb_reserve(first, static_cast<u32>(cbs));
		ruk_list_head *tmp;
		ruk_list_for_each_safe(pos, tmp, &j->pending)
		{
			journal_tx *tx = tx_of(pos);
			if (tx == first)
				continue;
			RUK_ASSERT(!tx->payload && !tx->disk); // not built for writing yet
			for (u32 i = 0; i < tx->cb_count; i++) {
				journal_tx_cb cb = tx->cbs[i];
				// Callback offsets are rebased onto the end of first's records. For example, a
				// callback at offset 0 of a transaction appended after 300 used bytes moves to
				// offset 300.
				cb.off += first->rec_used;
				first->cbs[first->cb_count++] = cb;
			}
			memcpy(first->rec + first->rec_used, tx->rec, tx->rec_used);
			first->rec_used += tx->rec_used;
			ruk_list_del(&tx->link);
			tx_free(tx);
		}
	}
	ruk_list_del(&first->link);
	return first;
}

void journal_preexpand_complete(gio_io_op *io)
{
	auto *j = static_cast<journal *>(io->ctx);
	if (io->result < 0) {
		int e = static_cast<int>(-io->result);
		RUK_TRACE(0, "journal: preexpand failed with err=%d (%s)", e, strerror(e));
		set_sticky(j, io->file->get_error(io));
	}
	io->file->op_free(io);
}

void journal_transaction_write_complete(gio_io_op *io)
{
	auto *tx = static_cast<journal_tx *>(io->ctx);
	journal *j = tx->j;
	// Any result other than the full disk_len, including a short write, marks the journal failed.
	// The batch still moves to syncing, because its sync completion is the one that finishes it.
	if (io->result != tx->disk_len) {
		int e = static_cast<int>(-journal_short_err(io->result));
		RUK_TRACE(0, "journal: write failed with err=%d (%s)", e, strerror(e));
		set_sticky(j, journal_io_kind(io));
	}
	ruk_list_del(&tx->link);
	ruk_list_add_tail(&tx->link, &j->syncing);
	io->file->op_free(io);
}

void journal_tr_fsync_complete(gio_io_op *io)
{
	auto *j = static_cast<journal *>(io->ctx);
	if (io->result < 0) {
		int e = static_cast<int>(-io->result);
		RUK_TRACE(0, "journal: sync failed with err=%d (%s)", e, strerror(e));
		set_sticky(j, io->file->get_error(io));
	}
	io->file->op_free(io);
	// The batch's sync has ended: unless the journal failed, it is durable.
	RUK_ASSERT(!ruk_list_empty(&j->syncing));
	// A commit starts a batch only when both writing and syncing are empty, so syncing holds
	// exactly this one batch.
	journal_tx *tx = first_tx(&j->syncing);
	if (!j->error) {
		RUK_ASSERT(tx->disk_off >= j->durable_end);
		j->durable_end = tx->disk_off + tx->disk_len;
	}
	journal_transaction_finish(tx, j->error);
	// On success the transactions that gathered in pending during this batch are started at once
	// as the next batch; after an error they stay until the next commit or abort fails them.
	if (!j->error) {
		RUK_ASSERT(ruk_list_empty(&j->syncing));
		journal_commit(j);
	}
	// Wakes journal_wait_idle once no batch remains in writing or syncing.
	if (batch_idle(j))
		ruk_co_event_signal(&j->idle);
}

u64 preexpand_chunk(const journal *j, u64 end)
{
	u64 chunk = std::max<u64>(j->preexpand_size, kChunkMin);
	// For example, with preexpand_size 0 and end 100000, the chunk goes 16384, 32768, 65536,
	// 131072 and stops at 131072, already a multiple of 4096.
	while (chunk <= kChunkDoubleMax && chunk < end)
		chunk *= 2;
	return (chunk + 4095) / 4096 * 4096;
}

void journal_sync(journal *j, u32 flags)
{
	gio_io_op *io = io_alloc(j, 511, journal_tr_fsync_complete, j);
	io->flags = flags;
	// In async mode the sync is a zero-length write. Otherwise a full fsync is issued when
	// submitted writes may have grown the file past the size last synced, and fdatasync is issued
	// when they have not.
	if (j->async_mode) {
		j->file->write(io, nullptr, 0, 0);
	} else if (j->submitted_end > j->fsynced_size) {
		j->fsynced_size = j->submitted_end;
		j->file->fsync(io);
	} else {
		j->file->fdatasync(io);
	}
}

void journal_transaction_prepare_write(journal *j, journal_tx *tx)
{
	const u32 unit = journal_unit(j->version);
	// Batches are laid out back to back from write_off, which stays a multiple of the unit because
	// each disk_len advances it.
	RUK_ASSERT(j->write_off % unit == 0);
	RUK_ASSERT(!tx->disk);
	u64 dl = journal_tx_disk_len(tx->payload_len, unit);
	RUK_ASSERT(dl <= UINT_MAX);
	tx->disk_off = j->write_off;
	tx->disk_len = static_cast<u32>(dl);
	tx->seq = j->next_seq;
	// Each batch takes the next sequence number, and journal_tx_stamp_all or sector_writer_init
	// stamps it into the sectors together with the epoch.
	j->next_seq = journal_seq_next(j->next_seq);
	RUK_TRACE(7, "journal: prepare tx at %llu+%u", static_cast<unsigned long long>(tx->disk_off),
		  tx->disk_len);
	if (j->packed) {
		// A packed journal without compression can only be read.
		RUK_ASSERT(j->compressed && tx->cbuf);
		RUK_ASSERT(u64{tx->payload_len} + JOURNAL_TX_HDR <= tx->disk_len);
		// The packed image is built in place in cbuf, which journal_transaction_compress sized for
		// the whole disk length of its bound; the tail past the payload is zeroed before packing.
		tx->disk = tx->cbuf;
		memset(tx->disk + JOURNAL_TX_HDR + tx->payload_len, 0,
		       tx->disk_len - JOURNAL_TX_HDR - tx->payload_len);
		transaction_v3_pack(tx->disk, tx->disk_len);
		ruk_store_le32(tx->disk + JOURNAL_SECTOR_HDR, tx->disk_len);
		journal_tx_stamp_all(tx->disk, tx->disk_len, j->version, tx->seq, j->epoch);
	} else {
		// The unpacked layout copies the payload into a fresh buffer through the sector writer,
		// which must fill exactly disk_len bytes.
		tx->disk = RUK_ALLOC_OK(static_cast<u8 *>(journal_tag_alloc(tag_disk, tx->disk_len, false)));
		sector_writer w;
		sector_writer_init(&w, tx->disk, tx->disk_len, j->version, tx->seq, j->epoch);
		sector_put(&w, tx->payload, tx->payload_len);
		u32 stamped = sector_finish(&w);
		RUK_ASSERT(stamped == tx->disk_len);
	}
	j->write_off += tx->disk_len;
}

void journal_preexpand(journal *j, journal_tx *tx, u32 flags)
{
	const u64 end = tx->disk_off + tx->disk_len;
	// Preexpansion is skipped when the batch ends inside the size already synced, in async mode,
	// when it is disabled, or for batches larger than kPreexpandMaxBatch.
	if (end <= j->fsynced_size || j->async_mode || !j->preexpand ||
	    tx->disk_len > kPreexpandMaxBatch)
		return;
	u64 chunk = preexpand_chunk(j, end);
	gio_io_op *io = io_alloc(j, 301, journal_preexpand_complete, j);
	io->flags = flags;
	// From this version on the file is extended by truncate. Older versions write real zeros from
	// disk_off instead.
	if (j->version >= 0x13) {
		j->file->truncate(io, tx->disk_off + chunk);
	} else {
		// Zeros come from the 8 MiB array; the batch (at most 4 MiB) fits.
		chunk = std::min(chunk, kZerosSize);
		j->file->write(io, preexpand_zeros, chunk, tx->disk_off);
	}
	// Raising submitted_end makes journal_sync choose a full fsync, since the file size has
	// changed.
	j->submitted_end = std::max(j->submitted_end, tx->disk_off + chunk);
}

// A batch of one commit on a loop with nothing else to run is written and
// synced on this thread when the file allows it (GIO_IO_INLINE_OK): the loop
// would only wait meanwhile, and the hand-offs to an I/O thread and back cost
// more than a fast disk's sync. Several commits, or other ready work, hand
// the batch off as before, so that commits keep gathering while it runs.
void journal_transaction_write_async(journal_tx *tx, bool lone)
{
	journal *j = tx->j;
	RUK_ASSERT(j->file); // a batch needs a bound file: close waits for batches
	// Inline only for a lone commit, outside async mode, outside another inline batch's callbacks,
	// and when the loop has nothing else ready.
	const bool in_line = lone && !j->async_mode && !t_inline_batch && ruk_co_loop_idle();
	const u32 inline_ok = in_line ? u32{GIO_IO_INLINE_OK} : 0;
	struct Scope {
		bool on;
		explicit Scope(bool o) : on(o) { if (on) t_inline_batch = true; }
		~Scope() { if (on) t_inline_batch = false; }
	} scope(in_line);
	// Order matters: prepare assigns disk_off and disk_len, which preexpand, the write and
	// submitted_end then use.
	journal_transaction_prepare_write(j, tx);
	journal_preexpand(j, tx, inline_ok);
	gio_io_op *io = io_alloc(j, 317, journal_transaction_write_complete, tx);
	if (!j->async_mode)
		io->flags = GIO_IO_SYNC_JOURNAL_WRITE | inline_ok;
	const u64 end = tx->disk_off + tx->disk_len;
	j->submitted_end = std::max(j->submitted_end, end);
	j->file->write(io, tx->disk, tx->disk_len, tx->disk_off);
	journal_sync(j, inline_ok);
}

void journal_transaction_compress(void *arg)
{
	auto *tx = static_cast<journal_tx *>(arg);
	const journal *j = tx->j;
	const u32 r = tx->rec_used;
	// Raw payloads exist only in the packed layout.
	const bool raw = j->compress_optional && j->packed &&
			 (j->compression_disabled || u64{r} + JOURNAL_CPAYLOAD_HDR <= kRawMax);
	RUK_ASSERT(r <= INT_MAX);
	u32 bound = r;
	if (!raw) {
		int b = LZ4_compressBound(static_cast<int>(r));
		RUK_ASSERT(b > 0);
		bound = static_cast<u32>(b);
	}
	const u64 size = journal_tx_disk_len(u64{bound} + JOURNAL_CPAYLOAD_HDR, journal_unit(j->version));
	tx->cbuf = RUK_ALLOC_OK(static_cast<u8 *>(journal_tag_alloc(tag_cbuf, size, false)));
	u8 *dst = tx->cbuf + JOURNAL_TX_HDR + JOURNAL_CPAYLOAD_HDR;
	// The payload header holds the stored length at its start (0 marks raw) and the uncompressed
	// record length in the next four bytes.
	ruk_store_le32(tx->cbuf + JOURNAL_TX_HDR + 4, r);
	if (raw) {
		ruk_store_le32(tx->cbuf + JOURNAL_TX_HDR, 0);
		memcpy(dst, tx->rec, r);
		tx->payload_len = r + JOURNAL_CPAYLOAD_HDR;
		RUK_TRACE(8, "journal: uncompressed %d", static_cast<int>(r));
	} else {
		const char *src = reinterpret_cast<const char *>(tx->rec);
		char *out = reinterpret_cast<char *>(dst);
		// Inputs below kSmallCompress use the small-input compressor; both compressors run at the
		// same acceleration and into the same bound.
		int c = r < kSmallCompress
				? LZ4t_compress_fast(src, out, static_cast<int>(r), static_cast<int>(bound),
						     kAcceleration)
				: LZ4_compress_fast(src, out, static_cast<int>(r), static_cast<int>(bound),
						    kAcceleration);
		RUK_ASSERT(c >= 1);
		ruk_store_le32(tx->cbuf + JOURNAL_TX_HDR, static_cast<u32>(c));
		tx->payload_len = static_cast<u32>(c) + JOURNAL_CPAYLOAD_HDR;
		RUK_TRACE(8, "journal: compressed %d -> %d (%lld%%)", static_cast<int>(r), c,
			  static_cast<long long>(c) * 100 / r);
	}
	tx->payload = tx->cbuf + JOURNAL_TX_HDR;
}

void journal_transaction_compress_done(void *arg)
{
	auto *tx = static_cast<journal_tx *>(arg);
	// Runs back on the process after the pool job; such a batch is never lone, so it is always
	// handed off.
	ruk_file_job_free(tx->cjob);
	tx->cjob = nullptr;
	journal_transaction_write_async(tx, false);
}

void finish_list(ruk_list_head *h, u32 kind)
{
	while (!ruk_list_empty(h))
		journal_transaction_finish(first_tx(h), kind);
}

} // namespace

// ---- size window ----

void journal_window_enter(journal *j, u32 size)
{
	// The tag is a wrapping counter of ended transactions. An entry expires when the new tag is 16
	// ahead of its tag, which keeps the window to the last 16 transactions.
	const u8 tag = j->win_tag++;
	auto next = [](s32 i) { return i + 1 == JOURNAL_WINDOW_SLOTS ? 0 : i + 1; };
	auto prev = [](s32 i) { return i == 0 ? JOURNAL_WINDOW_SLOTS - 1 : i - 1; };
	if (j->win_head != j->win_tail && j->window[j->win_head].tag == static_cast<u8>(tag - 16))
		j->win_head = next(j->win_head);
	// Drops from the tail every entry smaller than the new size, so sizes from head to tail never
	// increase and the head holds the maximum. For example, entering 100, 300, 200 leaves 300 and
	// 200, with a maximum of 300.
	while (j->win_head != j->win_tail && j->window[prev(j->win_tail)].size < size)
		j->win_tail = prev(j->win_tail);
	j->window[j->win_tail] = {size, tag};
	j->win_tail = next(j->win_tail);
}

u32 journal_window_max(const journal *j)
{
	return j->win_head != j->win_tail ? j->window[j->win_head].size : 0;
}

void journal_wait_idle(journal *j)
{
	// The event is reset before each wait and the condition is checked again after every wakeup,
	// so a signal from an earlier batch cannot end the wait early.
	while (!batch_idle(j)) {
		RUK_ASSERT(ruk_in_coroutine() && "a batch is in flight: close from a coroutine");
		ruk_co_event_reset(&j->idle);
		ruk_co_event_wait(&j->idle);
	}
}

// ---- the calls ----

void journal_addv(journal *j, const journal_iovec *iov, int count, journal_rec_fn cb, void *arg)
{
	u64 size = JOURNAL_REC_HDR;
	for (int i = 0; i < count; i++)
		size += iov[i].len;
	if (!j->open_tx) {
		j->open_tx = tx_new(j);
		// The auto-commit timer is armed only when a new transaction opens, so the records of one
		// transaction share one timeout.
		if (j->auto_commit_ms)
			mod_timer(&j->timer, j->auto_commit_ms);
	}
	journal_tx *tx = j->open_tx;
	RUK_ASSERT(tx->rec_used + size <= UINT_MAX);
	const u32 old = tx->rec_used;
	rec_reserve(tx, static_cast<u32>(old + size));
	u8 *p = tx->rec + old;
	// Each record is its total length, header included, followed by the iovec bytes concatenated.
	// The callback remembers the offset of that length field.
	ruk_store_le32(p, static_cast<u32>(size));
	p += JOURNAL_REC_HDR;
	for (int i = 0; i < count; i++) {
		if (iov[i].len)
			memcpy(p, iov[i].base, iov[i].len);
		p += iov[i].len;
	}
	tx->rec_used = static_cast<u32>(p - tx->rec);
	RUK_ASSERT(tx->rec_used == old + size);
	if (cb) {
		cb_reserve(tx, tx->cb_count + 1);
		tx->cbs[tx->cb_count++] = {cb, arg, old};
	}
}

void journal_add(journal *j, const void *data, int len, journal_rec_fn cb, void *arg)
{
	RUK_ASSERT(len >= 0);
	journal_iovec v{data, static_cast<u64>(len)};
	journal_addv(j, &v, 1, cb, arg);
}

void journal_commit(journal *j)
{
	if (j->open_tx)
		journal_transaction_end(j);
	// Only one batch is in flight at a time. Commits made meanwhile stay in pending and are merged
	// by the next call, which is the group commit.
	if (!batch_idle(j) || ruk_list_empty(&j->pending))
		return;
	// Checked before merging, because the merge leaves pending empty.
	const bool lone = ruk_list_first(&j->pending)->next == &j->pending;
	journal_tx *tx = merge_pending(j);
	// A failed journal writes nothing more: the merged batch is finished at once with the sticky
	// error kind.
	if (j->error) {
		journal_transaction_finish(tx, j->error);
		return;
	}
	tx->start_us = get_abs_time_us();
	ruk_list_add_tail(&tx->link, &j->writing);
	// Batches above kInlineCompressMax bytes compress on the file-job pool;
	// journal_transaction_compress_done then continues the write.
	if (j->compressed && tx->rec_used > kInlineCompressMax) {
		ruk_file_job_pool *pool = ruk_process_file_job_pool(j->process);
		RUK_ASSERT(pool);
		tx->cjob = ruk_file_job_alloc(journal_transaction_compress, tx);
		ruk_job_init(j->process, &tx->cdone, journal_transaction_compress_done, tx);
		ruk_file_job_submit(pool, tx->cjob, &tx->cdone);
		return;
	}
	if (j->compressed) {
		journal_transaction_compress(tx);
	} else {
		tx->payload = tx->rec;
		tx->payload_len = tx->rec_used;
	}
	journal_transaction_write_async(tx, lone);
}

u64 journal_get_mem_used(const journal *j)
{
	return j->mem_used + (j->open_tx ? j->open_tx->rec_used : 0);
}

void journal_commit_timer(void *arg)
{
	journal_commit(static_cast<journal *>(arg));
}

void journal_set_auto_commit(journal *j, int ms)
{
	RUK_ASSERT(!j->auto_commit_ms && ms > 0);
	init_timer(j->process, &j->timer, journal_commit_timer, j);
	j->auto_commit_ms = static_cast<u32>(ms);
}

void journal_set_async_mode(journal *j, int on)
{
	RUK_ASSERT(!j->open_tx && ruk_list_empty(&j->pending));
	j->async_mode = on != 0;
	// Async mode never preexpands.
	j->preexpand = 0;
}

void journal_stop(journal *j)
{
	RUK_TRACE(7, "%p", static_cast<void *>(j));
	RUK_ASSERT(!j->stop);
	j->stop = 1;
}

void journal_unstop(journal *j)
{
	RUK_TRACE(7, "%p", static_cast<void *>(j));
	RUK_ASSERT(j->stop);
	j->stop = 0;
	// The held transactions go before those committed after them.
	while (!ruk_list_empty(&j->stopped)) {
		ruk_list_head *last = j->stopped.prev;
		ruk_list_del(last);
		ruk_list_add(last, &j->pending);
	}
	journal_commit(j);
}

void journal_move(journal *from, journal *to)
{
	if (from->open_tx)
		journal_transaction_end(from);
	RUK_ASSERT(from->stop);
	// Requires a stopped source with no batch in flight, so only ended transactions held in
	// stopped move.
	RUK_ASSERT(ruk_list_empty(&from->pending) && batch_idle(from));
	while (!ruk_list_empty(&from->stopped)) {
		journal_tx *tx = first_tx(&from->stopped);
		ruk_list_del(&tx->link);
		// Each transaction is rebound to the target, and its bytes move from one journal's
		// mem_used to the other's.
		tx->j = to;
		from->mem_used -= tx->rec_used;
		to->mem_used += tx->rec_used;
		ruk_list_add_tail(&tx->link, &to->pending);
	}
	journal_stats &d = to->stats;
	const journal_stats &s = from->stats;
	d.finished = s.finished;
	d.payload_bytes = s.payload_bytes;
	d.smoothed_us = s.smoothed_us;
	d.total_us = s.total_us;
	d.long_commits = s.long_commits;
	journal_commit(to);
}

void journal_abort(journal *j)
{
	// No batch may be in flight; every ended transaction, pending or held, finishes with
	// JOURNAL_KIND_ABORTED and its callbacks run.
	RUK_ASSERT(batch_idle(j));
	if (j->open_tx) {
		RUK_TRACE(7, "closing current transaction");
		journal_transaction_end(j);
	}
	RUK_TRACE(7, "aborting pending transactions");
	finish_list(&j->pending, JOURNAL_KIND_ABORTED);
	RUK_TRACE(7, "aborting stopped transactions");
	finish_list(&j->stopped, JOURNAL_KIND_ABORTED);
}
