// durable-append-tool path blk_size count: preallocates count x blk_size
// bytes, then appends count blocks of 0xFF bytes, each followed by fsync.
// Every message goes to standard output; any failure exits 255.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <ruk/args.h>

namespace {

// A positive decimal number that fits an int, or -1 after the refusal
// message, which shows the text as given: "4k", "-1" and a value beyond an
// int are refused whole, never read in part.
int parse_positive(const char *text, const char *refusal)
{
	int v;
	if (!arg_number(text, 1, INT_MAX, &v)) {
		printf(refusal, text);
		return -1;
	}
	return v;
}

int fail_errno(const char *fmt)
{
	int err = errno;
	printf(fmt, err, strerror(err));
	return -1;
}

int append_blocks(const char *path, int blk_size, int count, const char *buf)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (fd < 0)
		return fail_errno("open failed with error %d (%s)\n");
	// 64 bits: the product passes 2 GiB well within the int arguments.
	const off_t total = (off_t)count * blk_size;
	int rc = 0;
	if (fallocate(fd, 0, 0, total) != 0)
		rc = fail_errno("fallocate failed with error %d (%s)\n");
	for (int i = 0; rc == 0 && i < count; i++) {
		ssize_t n = write(fd, buf, (size_t)blk_size);
		if (n != blk_size) {
			if (n >= 0)
				errno = EIO; // short without an error of its own
			rc = fail_errno("write failed with error %d (%s)\n");
		} else if (fsync(fd) != 0) {
			rc = fail_errno("fsync failed with error %d (%s)\n");
		}
	}
	close(fd);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		printf("usage: %s path blk_size count\n", argv[0]);
		return -1;
	}
	const int blk_size = parse_positive(argv[2], "invalid block size (%s)\n");
	if (blk_size < 0)
		return -1;
	const int count = parse_positive(argv[3], "invalid block count (%s)\n");
	if (count < 0)
		return -1;
	char *buf = (char *)malloc((size_t)blk_size);
	if (!buf) {
		printf("failed to allocate buffer (%d bytes)\n", blk_size);
		return -1;
	}
	memset(buf, 0xFF, (size_t)blk_size);
	int rc = append_blocks(argv[1], blk_size, count, buf);
	free(buf);
	return rc;
}
