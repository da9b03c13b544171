/* Input and output of a copy must be two files: an output opened with
 * O_TRUNC would empty the input before a byte of it is read. Open the input,
 * then the output without O_TRUNC, ask same_file, and only then truncate the
 * output (a regular file only: a device or a pipe is written as it is).
 * Header-only: it needs only the C library. */
#ifndef PROG_SAME_FILE_H
#define PROG_SAME_FILE_H

#include <errno.h>
#include <sys/stat.h>

/* 1 when the descriptors name one file (device and inode, whatever the
 * paths: links, symbolic links, "./f"), 0 when not, or a negative errno when
 * either cannot be examined. *out_regular: the output is a regular file. */
static inline int same_file(int in_fd, int out_fd, bool *out_regular)
{
	struct stat si, so;
	if (fstat(in_fd, &si) != 0 || fstat(out_fd, &so) != 0)
		return -errno;
	*out_regular = S_ISREG(so.st_mode);
	return si.st_dev == so.st_dev && si.st_ino == so.st_ino;
}

#endif
