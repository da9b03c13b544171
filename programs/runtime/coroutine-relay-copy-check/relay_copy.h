/* The two coroutines of a relay copy.
 *
 * `writer` reads the input file in 4096-byte pieces at increasing offsets
 * and writes each piece whole into a stream (a kernel pipe or a TCP
 * connection); `reader` reads the stream and writes what arrives into the
 * output file at increasing offsets. Both run on one loop.
 *
 * With `direct` the output takes whole 4096-byte pages only: the reader fills
 * each page from the stream before it writes it, and a shorter piece at the
 * end of the stream is dropped, so the output is the input rounded down to a
 * multiple of 4096. A stream read may return less than a page at any time;
 * rounding such a piece down would end the copy early.
 *
 * A failed transfer (input read, stream write, stream read, output write or
 * the final sync) is logged with the call's name, kept in `error` if it is
 * the first, and sets `status` to 1; the side that failed stops. Each side closes its stream end when it stops, so
 * the other side stops too: the reader sees the end of the stream, the
 * writer an error. A short write is a bug stop. Each side leaves `done` once.
 */
#ifndef RELAY_COPY_H
#define RELAY_COPY_H

#include <ruk/co_file.h>
#include <ruk/co_sync.h>

struct relay {
	ruk_co_file *in;	/* read by the writer */
	ruk_co_file *out;	/* written by the reader */
	ruk_co_file *stream_wr; /* the writer's end of the stream */
	ruk_co_file *stream_rd; /* the reader's end of the stream */
	/* When set, called first by the side to make its stream end (a TCP
	 * connection); NULL when the ends are given (a pipe). */
	void (*open_writer_end)(relay *r);
	void (*open_reader_end)(relay *r);
	bool direct;
	ruk_co_waitgroup *done;
	int error;  /* the first failed transfer's negative errno, or 0 */
	int status; /* 0, or 1 once a transfer failed */
};

/* Coroutine bodies; the argument is the relay. */
void writer(void *relay);
void reader(void *relay);

#endif
