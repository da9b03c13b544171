/* Bytes of a journal file: the header, stamped 512-byte sectors, the plain,
 * compressed and packed transaction layouts, record lists and the sector
 * check of replay.
 *
 * All routines work in place on caller-owned buffers and allocate nothing.
 * Integers are little-endian. Every CRC is ruk_crc32 over exactly the bytes
 * named, from its own start value.
 *
 * File: the header in bytes 0..511 (4096 bytes written at creation), then
 * transactions back to back from the data start (one unit). The unit is 512
 * bytes for version 0x10 and 4096 above.
 *
 * Transaction (disk length bytes, a whole number of units): 512-byte
 * sectors, each starting with a sector header {u8 sequence, 24-bit epoch,
 * u32 CRC}; the disk length (u32) at byte 8 of sector 0, then the payload.
 * A payload of P bytes needs N = (P + 507) / 504 sectors; the sectors after
 * the N-th, up to the unit, are padding (header and zeros).
 *
 * Unpacked layout: the bytes after the 8-byte headers form one stream of
 * 504 bytes per sector; the disk length takes stream bytes 0..3 and the
 * payload follows from stream byte 4. Packed layout: the payload lies
 * contiguous from byte 12; the 8 bytes under each later sector header were
 * moved to tail slots by the slot walk.
 *
 * Payload of a compressed journal: {u32 C, u32 R, C bytes of one LZ4 block
 * that expands to R bytes}; C = 0 means R raw bytes follow (packed layout
 * only). The raw payload is a record list: {u32 L including these 4 bytes,
 * L - 4 bytes}; L = 4 is an empty record; L = 0 ends the list.
 *
 * Malformed content in a sector whose CRC is valid stops the program; every
 * such check runs before the access it guards.
 */
#ifndef JOURNAL_JOURNAL_ON_DISK_H
#define JOURNAL_JOURNAL_ON_DISK_H

#include "journal.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

#define JOURNAL_SIGNATURE "--dev@JOURNAL---" /* 16 bytes, stored without its zero */

enum {
	JOURNAL_SIGNATURE_LEN = 16,
	JOURNAL_VERSION_MIN = 0x10,
	JOURNAL_VERSION_MAX = 0x14,
	JOURNAL_VERSION_DEFAULT = 0x14,
	/* From this version on the sector CRC covers all 512 bytes (its own
	 * field taken as 0); before it, bytes 8..511. */
	JOURNAL_VERSION_FULL_CRC = 0x13,

	JOURNAL_FLAG_COMPRESSED = 0x1,
	JOURNAL_FLAG_COMPRESS_OPTIONAL = 0x2,
	JOURNAL_FLAG_PACKED = 0x10,

	JOURNAL_HDR_BLOCK = 4096, /* written at creation; bytes 0..511 are checked */
	JOURNAL_SECTOR = 512,
	JOURNAL_SECTOR_HDR = 8,
	JOURNAL_SECTOR_DATA = 504,
	JOURNAL_TX_HDR = 12, /* sector header and disk length */
	JOURNAL_CPAYLOAD_HDR = 8,
	JOURNAL_REC_HDR = 4,
	JOURNAL_EMPTY_LZ4_MAX = 492, /* room for the empty transaction's LZ4 block */
	JOURNAL_EPOCH_MASK = 0xFFFFFF,
};

/* Bytes 0..511 of the file. */
typedef struct journal_hdr {
	u32 crc;	/* CRC-32C of bytes 4..511 */
	char signature[JOURNAL_SIGNATURE_LEN];
	u32 version;
	u32 flags;
	u8 zero[484];
} journal_hdr;

/* The first 8 bytes of every sector of a transaction. */
typedef struct journal_sector_hdr {
	u8 seq;	     /* 1..255; 0 only in a sector never written */
	u8 epoch[3]; /* 24 bits, little-endian; 0 in legacy sectors */
	u32 crc;
} journal_sector_hdr;

/* ---- header ---- */

static inline u32 journal_unit(u32 version)
{
	return version > JOURNAL_VERSION_MIN ? 4096 : 512;
}
/* File offset of the first transaction. */
static inline u32 journal_data_start(u32 version)
{
	return journal_unit(version);
}

/* Fills a 4096-byte block: zeros, the signature at 4, version at 20, flags at
 * 24, the CRC of bytes 4..511 at 0. */
void journal_hdr_build(void *block, u32 version, u32 flags);

enum journal_hdr_check {
	JOURNAL_HDR_OK = 0,
	JOURNAL_HDR_BAD_SIGNATURE = 1,
	JOURNAL_HDR_BAD_VERSION = 2, /* version - 0x10 above 4 */
	JOURNAL_HDR_BAD_CRC = 3,
};
/* Checks the first 512 bytes of a file in that order and traces the failed
 * check at level 0 ("journal: incorrect header signature", "journal:
 * incorrect or unsupported journal version %u", "journal: incorrect header
 * checksum"). Returns enum journal_hdr_check. */
int journal_chk_hdr(const void *hdr);
u32 journal_hdr_version(const void *hdr);
u32 journal_hdr_flags(const void *hdr);

/* Sets the format fields of a journal from a header's version and flags
 * (other flag bits ignored). */
void journal_set_format(journal *j, u32 version, u32 flags);

/* ---- sequence and epoch ---- */

/* 255 is followed by 1; 0 is skipped. */
static inline u8 journal_seq_next(u8 seq)
{
	return seq == 255 ? 1 : (u8)(seq + 1);
}
/* Masked to 24 bits; 0xFFFFFF is followed by 1. */
static inline u32 journal_epoch_next(u32 epoch)
{
	u32 e = (epoch + 1) & JOURNAL_EPOCH_MASK;
	return e ? e : 1;
}
/* Epoch e is older than c in 24-bit serial order. */
static inline bool journal_epoch_older(u32 e, u32 c)
{
	return ((e - c) & 0x800000u) != 0;
}

/* ---- sectors ---- */

u8 sector_seq(const void *sector);
u32 sector_epoch(const void *sector);
u32 sector_crc_field(const void *sector);
/* CRC of a sector by the version's rule. Versions 0x13 and above zero the
 * CRC field for the computation and restore it (hence not const). */
u32 sector_crc(u32 version, void *sector);
/* Sequence, epoch, then the CRC, written last. An epoch of 0 or above 24
 * bits stops the program. */
void sector_stamp(u32 version, void *sector, u8 seq, u32 epoch);
/* Stamps with the journal's version and current epoch. */
void sector_epoch_set(const journal *j, void *sector, u8 seq);

enum sector_verdict {
	SECTOR_VALID = 0,
	SECTOR_END = 1,	    /* end of log */
	SECTOR_CORRUPT = 2,
};
/* The sector check of replay: `sector` lies at file offset `off` in the
 * transaction whose sector 0 is `first` (the same pointer for sector 0).
 * Reads the journal's version, current epoch and expected sequence and
 * adopts a newer epoch. Traces each verdict. */
int sector_verify(journal *j, void *sector, s64 off, const void *first);

/* ---- sizes ---- */

/* Sectors for a payload of P bytes. */
static inline u64 journal_tx_sectors(u64 payload)
{
	return (payload + 507) / JOURNAL_SECTOR_DATA;
}
/* Disk length for a payload of P bytes: the sectors rounded up to the unit. */
static inline u64 journal_tx_disk_len(u64 payload, u32 unit)
{
	u64 bytes = journal_tx_sectors(payload) * JOURNAL_SECTOR;
	return (bytes + unit - 1) / unit * unit;
}
/* The largest payload a disk length (a multiple of 512, at least 512) holds,
 * in either layout. */
static inline u64 journal_tx_capacity(u64 disk_len)
{
	return disk_len / JOURNAL_SECTOR * JOURNAL_SECTOR_DATA - 4;
}
/* Disk length field of a transaction (bytes 8..11 of sector 0). */
u32 journal_tx_disk_len_get(const void *tx);
/* Stops the program unless the disk length is a multiple of the unit and at
 * least one unit. */
void journal_tx_check_disk_len(u32 disk_len, u32 unit);

/* ---- unpacked layout: writing ---- */

typedef struct sector_writer {
	u8 *buf;
	u32 disk_len;
	u32 pos; /* offset in buf of the next payload byte */
	u32 version;
	u32 epoch;
	u8 seq;
} sector_writer;

/* Starts a transaction of disk_len bytes (a multiple of 512) in buf: disk
 * length at byte 8, payload from byte 12. */
void sector_writer_init(sector_writer *w, void *buf, u32 disk_len, u32 version, u8 seq,
			u32 epoch);
/* Appends payload bytes; at each sector boundary stamps the finished sector
 * and skips the next header. More bytes than the disk length holds stop the
 * program. */
void sector_put(sector_writer *w, const void *data, u64 len);
/* Zeroes the rest of the last data sector and stamps it, then writes and
 * stamps the padding sectors (at most 4095 bytes) up to the disk length.
 * Returns the stamped length, which equals the disk length. */
u32 sector_finish(sector_writer *w);

/* ---- unpacked layout: reading ---- */

/* Offset in the transaction of byte `q` of the sector stream. */
static inline u32 sector_stream_off(u32 q)
{
	return q / JOURNAL_SECTOR_DATA * JOURNAL_SECTOR + JOURNAL_SECTOR_HDR +
	       q % JOURNAL_SECTOR_DATA;
}
/* Copies len stream bytes from stream offset q, skipping the sector headers.
 * A range beyond the disk length stops the program. */
void sector_get(const void *tx, u32 disk_len, u32 q, void *dst, u32 len);

/* ---- packed layout ---- */

/* The slot walk over a disk length (a multiple of 512): calls fn for each
 * pair of 8-byte slots {s, t} that it exchanges, in order. */
void transaction_v3_walk(u32 disk_len, void (*fn)(void *arg, u32 s, u32 t), void *arg);
/* Writer: the payload lies contiguous from byte 12 and the tail is zero;
 * copies the bytes under each later sector header to its tail slot. */
void transaction_v3_pack(void *tx, u32 disk_len);
/* Reader: exchanges the slot pairs, turning a packed disk image into the
 * contiguous payload with the headers parked in the tail, and back. */
void transaction_v3_repack(void *tx, u32 disk_len);
/* Stamps every sector of a transaction. */
void journal_tx_stamp_all(void *tx, u32 disk_len, u32 version, u8 seq, u32 epoch);

/* ---- records ---- */

typedef struct journal_rec {
	const void *data; /* the record's bytes in the buffer, or NULL when they
			   * span sectors and must be copied (record_copy) */
	u32 len;	  /* without the length field; 0 for an empty record */
	u32 q;		  /* stream offset of the data (sectored lists) */
} journal_rec;

/* A record list in contiguous memory (packed payloads, decompressed or raw
 * compressed lists). With `exact` (compressed lists) the records must fill
 * len bytes exactly. */
typedef struct rec_list_iter {
	const u8 *buf;
	u32 len;
	u32 pos;
	bool exact;
} rec_list_iter;

void rec_list_init(rec_list_iter *it, const void *buf, u32 len, bool exact);
/* 1 and the next record, or 0 at the end of the list (a zero length, or
 * fewer than 4 bytes left). A record past the end, a length of 1..3, or an
 * exact list that ends short stop the program. */
int rec_list_next(rec_list_iter *it, journal_rec *rec);

/* The record list of an uncompressed unpacked transaction, read across the
 * sector headers. */
typedef struct sector_rec_iter {
	const u8 *tx;
	u32 disk_len;
	u32 unit;
	u32 q;	  /* stream offset of the next length field */
	u32 qend; /* stream length */
} sector_rec_iter;

void sector_rec_iter_init(sector_rec_iter *it, const void *tx, u32 disk_len, u32 unit);
/* 1 and the next record, or 0 at the end of the list. A zero length outside
 * the transaction's last unit, a record past the disk length or a length of
 * 1..3 stop the program. A record within one sector is handed out in place;
 * one that spans sectors comes back with data NULL. */
int record_get(sector_rec_iter *it, journal_rec *rec);
/* Copies a record that spans sectors into dst (rec->len bytes). */
void record_copy(const sector_rec_iter *it, const journal_rec *rec, void *dst);

/* ---- compressed payloads ---- */

typedef struct journal_cpayload {
	u32 c;		  /* LZ4 block length; 0: raw */
	u32 r;		  /* raw length */
	const void *data; /* the C (or R raw) bytes in place, or NULL when they
			   * must be copied out of the sectors (sector_get at q) */
	u32 q;		  /* stream offset of the bytes (unpacked layout) */
} journal_cpayload;

/* Reads {C, R} of a transaction's compressed payload; a packed transaction
 * must have been repacked. C = 0 in the unpacked layout, or C (R when raw)
 * bytes beyond the transaction's capacity, stop the program. */
void journal_cpayload_get(const void *tx, u32 disk_len, bool packed, journal_cpayload *cp);
/* Expands one LZ4 block of c bytes into exactly r bytes; any other outcome
 * stops the program. */
void journal_decompress(const void *src, u32 c, void *dst, u32 r);

/* ---- the empty transaction ---- */

/* Builds the empty transaction of the journal's format in buf (one unit) with
 * its next sequence and current epoch; returns the unit. A compressed
 * journal gets {C, R = 0, the LZ4 block of 0 bytes}, any other an empty
 * record list. */
u32 journal_create_empty_tx_buff(const journal *j, void *buf);

RUK_EXTERN_C_END

#endif
