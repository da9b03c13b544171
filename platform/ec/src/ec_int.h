// Between the table objects and the two implementations of the field: the
// tables own the argument checks, the generator rows and the caches; an
// implementation supplies the field arithmetic and the bulk kernels.
#pragma once

#include <cstddef>

#include "ruk/types.h"

struct gf_backend {
	u8 (*mul)(u8 a, u8 b);
	// Inverts the n x n matrix `in` (destroyed) into `out`; non-zero when
	// the matrix is singular.
	int (*invert)(u8 *in, u8 *out, int n);
	// The k x n Cauchy matrix c[r][j] = 1 / ((n + r) ^ j), row by row.
	void (*cauchy)(int n, int k, u8 *c);
	// Size of the prepared form of a rows x cols coefficient matrix. Prepared
	// rows follow one another: row r starts at prep_bytes(cols, r).
	size_t (*prep_bytes)(int cols, int rows);
	void (*prepare)(int cols, int rows, const u8 *coef, u8 *prep);
	// dst[r] = sum over j < cols of coef[r][j] * src[j], for r < rows.
	void (*apply)(int cols, int rows, const u8 *prep, size_t bytes, void *const *src,
		      void *const *dst);
	// P and Q of the data strips; false when the caller must compute them
	// with apply and the P and Q rows instead.
	bool (*syndrome)(int disks, size_t bytes, void *const *data, void *p, void *q);
};

extern const gf_backend ec_isal_backend;
extern const gf_backend ec_generic_backend;

// Longest run handed to one ISA-L call, whose lengths are ints; a multiple
// of 64 so that chunks keep the alignment of their strips. Tests lower it.
extern size_t ec_isal_chunk_bytes;
