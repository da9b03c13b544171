// block-packer-tool: compresses a file block by block with LZ4, zstd or
// zlib, or decompresses such a block file.
//
// A block file is a sequence of blocks, each a u32 little-endian length and
// that many bytes of compressed data; no block decompresses to more than the
// block size. The tool reads files it did not write, so every length is
// checked against its buffer before a byte is read into it, a block cut
// short is an error, and failed reads and writes end the run with a non-zero
// status. Input and output must be different files: the output is truncated
// only once that is known.
//
// Exit status: 0 success; 1 open, read or write error, or input and output
// the same file; 2 compression or decompression error; 255 usage.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ruk/args.h>
#include <ruk/byteorder.h>
#include <ruk/crc.h>

#include "block_codec.h"
#include "same_file.h"

namespace {

constexpr u32 DEFAULT_BLOCK_SIZE = 262144;
constexpr u32 MAX_BLOCK_SIZE = 1u << 30;
// Each buffer holds a block and this much more, for blocks that grow.
constexpr size_t BUFFER_SLACK = 262144;
constexpr size_t LENGTH_SIZE = 4;

constexpr int EXIT_USAGE = -1; // status 255
constexpr int EXIT_IO = 1;
constexpr int EXIT_CODEC = 2;
// Reported for a block whose length exceeds the buffer or whose data ends early.
constexpr int BAD_BLOCK_LENGTH = -1;

const char HELP[] = "Usage:\n"
		    "  -c\t\tCompress file (default)\n"
		    "  -d\t\tDecompress file\n"
		    "  -i infile\tSpecify input file\n"
		    "  -o outfile\tSpecify output file\n"
		    "  -b bufsize\tBlock/buffer size (default 8KB)\n"
		    "  -h\t\tCalculate CRC\n"
		    "\n"
		    "  -l\t\tUse LZ4 (default)\n"
		    "  -e\t\tUse LZ4 estimate, rather then real compression\n"
		    "  -s\t\tUse Zstd\n"
		    "  -z\t\tUse zlib\n";

struct options {
	const char *in = nullptr;
	const char *out = nullptr;
	bool decompress = false;
	bool crc = false;
	block_alg alg = BLOCK_ALG_LZ4;
	u32 block_size = DEFAULT_BLOCK_SIZE;
};

// 0, or -1 on any usage error.
int parse_args(int argc, char **argv, options *o)
{
	static const option no_long_options[] = {{nullptr, 0, nullptr, 0}};
	if (argc < 3)
		return -1;
	int c;
	while ((c = getopt_long(argc, argv, "i:o:cdb:hlesz", no_long_options, nullptr)) != -1) {
		switch (c) {
		case 'i': o->in = optarg; break;
		case 'o': o->out = optarg; break;
		case 'c': o->decompress = false; break;
		case 'd': o->decompress = true; break;
		case 'h': o->crc = true; break;
		case 'l': o->alg = BLOCK_ALG_LZ4; break;
		case 'e': o->alg = BLOCK_ALG_ESTIMATE; break;
		case 's': o->alg = BLOCK_ALG_ZSTD; break;
		case 'z': o->alg = BLOCK_ALG_ZLIB; break;
		case 'b': // a decimal number from 1 to MAX_BLOCK_SIZE, nothing else
			if (!arg_number(optarg, 1, MAX_BLOCK_SIZE, &o->block_size))
				return -1;
			break;
		default: return -1; // unknown option or missing argument
		}
	}
	return o->in && o->out ? 0 : -1;
}

[[noreturn]] void io_error(const char *what, int err)
{
	fprintf(stderr, "%s error: %s\n", what, strerror(err));
	exit(EXIT_IO);
}

[[noreturn]] void codec_error(const char *what, int result)
{
	fprintf(stderr, "%s error %d\n", what, result);
	exit(EXIT_CODEC);
}

// Reads until `want` bytes or end of file; returns the count. A read error
// ends the run.
size_t read_full(int fd, u8 *buf, size_t want)
{
	size_t got = 0;
	while (got < want) {
		const ssize_t n = read(fd, buf + got, want - got);
		if (n == 0)
			break;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			io_error("read", errno);
		}
		got += size_t(n);
	}
	return got;
}

// Writes every byte of iov[0 .. cnt), continuing short writes. A write
// error ends the run.
void write_all(int fd, iovec *iov, int cnt)
{
	while (cnt > 0) {
		const ssize_t n = writev(fd, iov, cnt);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			io_error("write", errno);
		}
		if (n == 0)
			io_error("write", EIO);
		size_t done = size_t(n);
		while (cnt > 0 && done >= iov->iov_len) {
			done -= iov->iov_len;
			iov++;
			cnt--;
		}
		if (cnt > 0) {
			iov->iov_base = static_cast<u8 *>(iov->iov_base) + done;
			iov->iov_len -= done;
		}
	}
}

struct free_deleter {
	void operator()(void *p) const { free(p); }
};
using buffer = std::unique_ptr<u8, free_deleter>;

struct packer {
	const options &o;
	int in, out;
	buffer ibuf{}, obuf{}; // each of `cap` bytes, reused for every block
	size_t cap = 0;
	u64 in_bytes = 0, out_bytes = 0;
	u32 in_crc = 0, out_crc = 0;
};

void crc_over(const options &o, u32 *crc, const void *p, size_t n)
{
	if (o.crc)
		*crc = ruk_crc32up(*crc, p, n);
}

void compress_file(packer &p)
{
	const options &o = p.o;
	for (;;) {
		const size_t n = read_full(p.in, p.ibuf.get(), o.block_size);
		if (n == 0)
			return;
		p.in_bytes += n;
		crc_over(o, &p.in_crc, p.ibuf.get(), n);
		const int len = block_compress(o.alg, p.ibuf.get(), n, p.obuf.get(), p.cap);
		if (len < 1)
			codec_error("Compression", len);
		p.out_bytes += u64(len);
		if (o.alg == BLOCK_ALG_ESTIMATE)
			continue;
		u8 word[LENGTH_SIZE];
		ruk_store_le32(word, u32(len));
		iovec iov[2] = {{word, LENGTH_SIZE}, {p.obuf.get(), size_t(len)}};
		write_all(p.out, iov, 2);
		crc_over(o, &p.out_crc, word, LENGTH_SIZE);
		crc_over(o, &p.out_crc, p.obuf.get(), size_t(len));
	}
}

// The file has no end marker: end of file within a length word, a length of
// 0, or end of file right after a length word ends it.
void decompress_file(packer &p)
{
	const options &o = p.o;
	for (;;) {
		u8 word[LENGTH_SIZE];
		if (read_full(p.in, word, LENGTH_SIZE) < LENGTH_SIZE)
			return;
		const u32 len = ruk_load_le32(word);
		if (len == 0)
			return;
		if (len > p.cap)
			codec_error("Decompression", BAD_BLOCK_LENGTH);
		const size_t n = read_full(p.in, p.ibuf.get(), len);
		if (n == 0)
			return;
		if (n < len)
			codec_error("Decompression", BAD_BLOCK_LENGTH);
		p.in_bytes += LENGTH_SIZE + len;
		crc_over(o, &p.in_crc, word, LENGTH_SIZE);
		crc_over(o, &p.in_crc, p.ibuf.get(), len);
		const int out = block_decompress(o.alg, p.ibuf.get(), len, p.obuf.get(), p.cap);
		if (out < 1)
			codec_error("Decompression", out);
		p.out_bytes += u64(out);
		iovec iov = {p.obuf.get(), size_t(out)};
		write_all(p.out, &iov, 1);
		crc_over(o, &p.out_crc, p.obuf.get(), size_t(out));
	}
}

// Opens the input, then the output without truncating it; refuses the same
// file under two names, and only then truncates a regular output file. On
// failure prints "open error" and the reason.
bool open_files(const options &o, int *in, int *out)
{
	const char *path = o.in;
	bool regular = false;
	int same;
	*in = open(o.in, O_RDONLY | O_CLOEXEC);
	if (*in < 0)
		goto fail;
	path = o.out;
	*out = open(o.out, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
	if (*out < 0)
		goto fail;
	same = same_file(*in, *out, &regular);
	if (same > 0) {
		fprintf(stderr, "open error\n%s and %s are the same file\n", o.in, o.out);
		return false;
	}
	if (same < 0)
		errno = -same;
	else if (!regular || ftruncate(*out, 0) == 0)
		return true;
fail:
	fprintf(stderr, "open error\n%s: %s\n", path, strerror(errno));
	return false;
}

int alloc_buffers(packer &p)
{
	p.cap = size_t(p.o.block_size) + BUFFER_SLACK;
	p.ibuf.reset(static_cast<u8 *>(malloc(p.cap)));
	p.obuf.reset(static_cast<u8 *>(malloc(p.cap)));
	if (p.ibuf && p.obuf)
		return 0;
	fprintf(stderr, "out of memory for two buffers of %zu bytes\n", p.cap);
	return -1;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	if (parse_args(argc, argv, &o) != 0) {
		fputs(HELP, stderr);
		return EXIT_USAGE;
	}
	int in = -1, out = -1;
	if (!open_files(o, &in, &out))
		return EXIT_IO;
	packer p{.o = o, .in = in, .out = out};
	if (alloc_buffers(p) != 0)
		return EXIT_IO;
	if (o.decompress)
		decompress_file(p);
	else
		compress_file(p);

	close(in);
	if (close(out) != 0)
		io_error("write", errno);
	const double pct = p.in_bytes ? double(p.out_bytes) * 100 / double(p.in_bytes) : 0;
	printf("processed %llu -> %llu bytes (%.2f%%), alg %d, bs %d\n", (unsigned long long)p.in_bytes,
	       (unsigned long long)p.out_bytes, pct, int(o.alg), int(o.block_size));
	if (o.crc)
		printf("CRC %lx -> %lx\n", (unsigned long)p.in_crc, (unsigned long)p.out_crc);
	return 0;
}
