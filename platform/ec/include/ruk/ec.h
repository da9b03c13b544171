/* Erasure coding: RAID-6 and Reed-Solomon (RS8) operation tables, an n+k
 * encoder and one-strip recovery.
 *
 * Field: GF(2^8) with the polynomial 0x11D and the generator 2.
 *
 * Codes:
 * - RAID-6 over `disks` data strips D_0 .. D_{disks-1}: P is the XOR of the
 *   data strips and Q = sum of 2^i * D_i, so strip 0 has coefficient 1.
 * - RS8 and n+k: the systematic code with generator [I_n; C], where C is the
 *   k x n Cauchy matrix c[r][j] = 1 / ((n + r) ^ j). Parity strip r is
 *   sum of c[r][j] * D_j. Every n x n submatrix of [I; C] is invertible, so
 *   any k lost strips can be rebuilt.
 *
 * Each kind of table comes twice: the library tables (raid6_ops, rs8_ops)
 * run on the ISA-L kernels, the generic tables (raid6_gen_ops, rs8_gen_ops)
 * on plain field code of their own. Both give the same bytes.
 *
 * Limits: RAID-6 1 <= disks <= 253, and recov_2data needs 2 <= disks and
 * 0 <= a < b < disks; RS8 and n+k need n >= 1, k >= 1, n + k <= 255. A length
 * of 0 is accepted and does nothing.
 *
 * Results: 0; -RUK_ERR_INVAL for a count out of range, an index out of range
 * or repeated, a lost index that is not a missing data strip, or a NULL
 * pointer; -RUK_ERR_NOMEM when memory runs out. A refused call writes
 * nothing. A call writes only the strips it rebuilds: surviving strips and
 * the parity it is given are only read. Output strips must not overlap the
 * strips they are computed from.
 *
 * Caches: each table keeps the coefficients it derived (encode rows per
 * shape; decode rows per shape and loss pattern, for RS8 per order of the
 * available strips) in LRU caches of 16 entries under a mutex, so that
 * repeated patterns skip the matrix inversion.
 *
 * Threads: after its init call a table may be used from several threads at
 * once. An init call fills the slots and clears the table's caches; it is
 * idempotent and must not run while another thread uses that table. The n+k
 * calls need no init.
 */
#ifndef RUK_EC_H
#define RUK_EC_H

#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

/* RAID-6 operations. data[] holds `disks` strip pointers; the pointer of a
 * lost data strip points at the caller's scratch strip, which receives the
 * rebuilt bytes. */
struct raid6_calls {
	/* 0: computes p and q from the data strips. */
	int (*gen_syndrome)(int disks, size_t bytes, void **data, void *p, void *q);
	/* 1: rebuilds data[a] and data[b] from the other strips, p and q. */
	int (*recov_2data)(int disks, size_t bytes, int a, int b, void **data, const void *p,
			   const void *q);
	/* 2: rebuilds data[a] and p from the other strips and q. */
	int (*recov_datap)(int disks, size_t bytes, int a, void **data, void *p, const void *q);
	/* 3: rebuilds data[a] and q from the other strips and p. */
	int (*recov_dataq)(int disks, size_t bytes, int a, void **data, const void *p, void *q);
};

extern struct raid6_calls raid6_ops;	 /* ISA-L */
extern struct raid6_calls raid6_gen_ops; /* generic */
void raid6_lib_init(void);
void raid6_generic_init(void);

struct rs8_priv;

/* RS8 operations; each slot takes its own table first. */
struct rs8_calls {
	/* parity[r] = sum of c[r][j] * data[j], for r < k. */
	int (*encode)(struct rs8_calls *t, int n, int k, void **data, size_t bytes, void **parity);
	/* Rebuilds data strip `lost` into `out` from n available strips:
	 * avail[i] is strip idx[i] (0 .. n-1 data, n .. n+k-1 parity row
	 * idx - n). The indices are distinct, in any order, and `lost` is a
	 * data index not among them. */
	int (*recover)(struct rs8_calls *t, int n, int k, void **avail, const u8 *idx,
		       size_t bytes, int lost, void *out);
	struct rs8_priv *priv; /* caches; private to the library */
};

extern struct rs8_calls rs8_ops;     /* ISA-L */
extern struct rs8_calls rs8_gen_ops; /* generic */
void rs8_lib_init(void);
void rs8_lib_gen_init(void);

/* The library RS8 encode and recover on a table of their own. */
int nk_encode(int n, int k, void **data, size_t bytes, void **parity);
int nk_recover_1data_strip(int n, int k, void **avail, const u8 *idx, size_t bytes, int lost,
			   void *out);

RUK_EXTERN_C_END

#endif
