// ruk_blockfile_util: test helper of the block tool. It makes input files,
// computes CRCs, turns block files into the formats of the standard lz4,
// zstd and gzip commands, and damages block files on purpose. It shares no
// code with the tool: it parses block files and computes its checksums
// with code of its own.
//
//   gen FILE SIZE SEED            text-like lines and random bytes, by turns
//   crc32c FILE                   bitwise CRC-32C, printed as the tool's "%lx"
//   lz4-legacy IN ORIG BS OUT     LZ4 blocks as an lz4 legacy-format stream
//   zstd-frames IN ORIG BS OUT    zstd blocks as concatenated zstd frames
//   zlib-gzip IN ORIG BS OUT      zlib blocks as gzip members, checking each
//                                 stream's header and Adler-32 against ORIG
//   forge IN OUT BLOCK VALUE      sets a block's length word
//   cut IN OUT BYTES              keeps the first BYTES bytes
//   flip IN OUT BLOCK             flips the first byte of a block's data
//
// Blocks are counted from 0. The conversions first require IN to hold
// exactly one block per BS bytes of ORIG. Any failure exits 1.
#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("ruk_blockfile_util: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	exit(1);
}

// The whole file, read straight into a buffer of its size.
Bytes read_file(const char *path)
{
	FILE *f = fopen(path, "rb");
	if (!f)
		die("cannot open %s: %s", path, strerror(errno));
	struct stat st;
	if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode))
		die("%s is no regular file", path);
	Bytes b(size_t(st.st_size));
	const bool ok = fread(b.data(), 1, b.size(), f) == b.size() && fgetc(f) == EOF && !ferror(f);
	fclose(f);
	if (!ok)
		die("cannot read %s", path);
	return b;
}

size_t file_size(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0)
		die("cannot stat %s: %s", path, strerror(errno));
	return size_t(st.st_size);
}

void write_file(const char *path, const Bytes &b)
{
	FILE *f = fopen(path, "wb");
	if (!f)
		die("cannot create %s: %s", path, strerror(errno));
	const bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
	if (fclose(f) != 0 || !ok)
		die("cannot write %s", path);
}

uint64_t number(const char *s, uint64_t max)
{
	char *end;
	errno = 0;
	const unsigned long long v = strtoull(s, &end, 0);
	if (!*s || *end || errno || v > max || s[0] == '-')
		die("bad number '%s'", s);
	return v;
}

// Reflected CRC, bit by bit.
uint32_t crc_bitwise(uint32_t poly, const uint8_t *p, size_t n)
{
	uint32_t crc = 0xFFFFFFFF;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (poly & (0u - (crc & 1)));
	}
	return ~crc;
}

constexpr uint32_t CRC32C_POLY = 0x82F63B78;
constexpr uint32_t CRC32_POLY = 0xEDB88320; // gzip's

// Two plain sums; reduced every 5552 bytes, the most before b can overflow.
uint32_t adler32(const uint8_t *p, size_t n)
{
	uint32_t a = 1, b = 0;
	while (n > 0) {
		const size_t run = std::min<size_t>(n, 5552);
		for (size_t i = 0; i < run; i++) {
			a += p[i];
			b += a;
		}
		a %= 65521;
		b %= 65521;
		p += run;
		n -= run;
	}
	return b << 16 | a;
}

uint32_t get_le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back(uint8_t(v >> (8 * i)));
}

struct block {
	size_t word; // offset of the length word
	size_t data; // offset of the data
	size_t len;
};

// Every block of a block file; the file must end exactly after the last.
std::vector<block> parse(const Bytes &f, const char *path)
{
	std::vector<block> blocks;
	size_t off = 0;
	while (off < f.size()) {
		if (f.size() - off < 4)
			die("%s: length word cut at offset %zu", path, off);
		const size_t len = get_le32(&f[off]);
		if (len > f.size() - off - 4)
			die("%s: block %zu at offset %zu runs past the end", path, blocks.size(), off);
		blocks.push_back({off, off + 4, len});
		off += 4 + len;
	}
	return blocks;
}

// The blocks of IN, which must be one per BS bytes of the original.
std::vector<block> parse_against(const Bytes &in, const char *path, size_t orig_size, size_t bs)
{
	if (bs == 0)
		die("block size 0");
	std::vector<block> blocks = parse(in, path);
	const size_t want = (orig_size + bs - 1) / bs;
	if (blocks.size() != want)
		die("%s: %zu blocks, expected %zu", path, blocks.size(), want);
	return blocks;
}

block nth_block(const std::vector<block> &blocks, uint64_t i, const char *path)
{
	if (i >= blocks.size())
		die("%s has %zu blocks, no block %llu", path, blocks.size(), (unsigned long long)i);
	return blocks[i];
}

int cmd_gen(char **a)
{
	const size_t size = number(a[1], 1ull << 40);
	uint64_t state = number(a[2], UINT64_MAX);
	// splitmix64
	auto next = [&state] {
		uint64_t z = (state += 0x9E3779B97F4A7C15ull);
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	};
	static const char *const words[] = {"block", "stream", "zone",   "journal", "the",  "a",
					    "of",    "extent", "commit", "replica", "lease", "page"};
	Bytes b;
	b.reserve(size);
	for (bool text = true; b.size() < size; text = !text) {
		const size_t run = std::min<size_t>(1 + next() % 65536, size - b.size());
		const size_t end = b.size() + run;
		while (b.size() < end) {
			if (!text) {
				b.push_back(uint8_t(next()));
				continue;
			}
			const char *w = words[next() % (sizeof words / sizeof *words)];
			for (; *w && b.size() < end; w++)
				b.push_back(uint8_t(*w));
			if (b.size() < end)
				b.push_back(next() % 8 ? ' ' : '\n');
		}
	}
	write_file(a[0], b);
	return 0;
}

int cmd_crc32c(char **a)
{
	const Bytes b = read_file(a[0]);
	printf("%lx\n", (unsigned long)crc_bitwise(CRC32C_POLY, b.data(), b.size()));
	return 0;
}

int cmd_lz4_legacy(char **a)
{
	const Bytes in = read_file(a[0]);
	parse_against(in, a[0], file_size(a[1]), number(a[2], 8 << 20));
	Bytes out = {0x02, 0x21, 0x4C, 0x18}; // the legacy format's magic
	out.reserve(4 + in.size());
	out.insert(out.end(), in.begin(), in.end());
	write_file(a[3], out);
	return 0;
}

int cmd_zstd_frames(char **a)
{
	const Bytes in = read_file(a[0]);
	Bytes out;
	out.reserve(in.size());
	for (const block &b : parse_against(in, a[0], file_size(a[1]), number(a[2], 1 << 30)))
		out.insert(out.end(), in.begin() + b.data, in.begin() + b.data + b.len);
	write_file(a[3], out);
	return 0;
}

// A zlib stream is a 2-byte header, raw deflate data and the Adler-32 of
// the data, big-endian; a gzip member wraps the same deflate data in a
// 10-byte header and the CRC-32 and size of the data, little-endian.
int cmd_zlib_gzip(char **a)
{
	const Bytes in = read_file(a[0]), orig = read_file(a[1]);
	const size_t bs = number(a[2], 1 << 30);
	Bytes out;
	out.reserve(in.size() * 2);
	size_t i = 0;
	for (const block &b : parse_against(in, a[0], orig.size(), bs)) {
		const uint8_t *p = &in[b.data];
		const uint8_t *src = &orig[i * bs];
		const size_t n = std::min(bs, orig.size() - i * bs);
		if (b.len < 6)
			die("block %zu: %zu bytes are no zlib stream", i, b.len);
		if ((p[0] & 0x0F) != 8 || (p[0] >> 4) > 7 || (p[0] << 8 | p[1]) % 31 != 0 || (p[1] & 0x20))
			die("block %zu: bad zlib header %02x %02x", i, p[0], p[1]);
		const uint8_t *t = p + b.len - 4;
		const uint32_t stored = uint32_t(t[0]) << 24 | uint32_t(t[1]) << 16 | uint32_t(t[2]) << 8 | t[3];
		if (stored != adler32(src, n))
			die("block %zu: Adler-32 %08x, the original's is %08x", i, stored, adler32(src, n));
		const uint8_t header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
		out.insert(out.end(), header, header + sizeof header);
		out.insert(out.end(), p + 2, p + b.len - 4);
		put_le32(out, crc_bitwise(CRC32_POLY, src, n));
		put_le32(out, uint32_t(n));
		i++;
	}
	write_file(a[3], out);
	return 0;
}

int cmd_forge(char **a)
{
	Bytes f = read_file(a[0]);
	const block b = nth_block(parse(f, a[0]), number(a[2], UINT32_MAX), a[0]);
	const uint32_t v = uint32_t(number(a[3], UINT32_MAX));
	for (int i = 0; i < 4; i++)
		f[b.word + i] = uint8_t(v >> (8 * i));
	write_file(a[1], f);
	return 0;
}

int cmd_cut(char **a)
{
	Bytes f = read_file(a[0]);
	f.resize(number(a[2], f.size()));
	write_file(a[1], f);
	return 0;
}

int cmd_flip(char **a)
{
	Bytes f = read_file(a[0]);
	const block b = nth_block(parse(f, a[0]), number(a[2], UINT32_MAX), a[0]);
	if (b.len == 0)
		die("%s: block has no data to flip", a[0]);
	f[b.data] ^= 0xFF;
	write_file(a[1], f);
	return 0;
}

const struct command {
	const char *name;
	int args;
	int (*run)(char **args);
} commands[] = {
	{"gen", 3, cmd_gen},
	{"crc32c", 1, cmd_crc32c},
	{"lz4-legacy", 4, cmd_lz4_legacy},
	{"zstd-frames", 4, cmd_zstd_frames},
	{"zlib-gzip", 4, cmd_zlib_gzip},
	{"forge", 4, cmd_forge},
	{"cut", 3, cmd_cut},
	{"flip", 3, cmd_flip},
};

} // namespace

int main(int argc, char **argv)
{
	for (const command &c : commands)
		if (argc == c.args + 2 && !strcmp(argv[1], c.name))
			return c.run(argv + 2);
	fputs("usage: ruk_blockfile_util gen FILE SIZE SEED | crc32c FILE |\n"
	      "       lz4-legacy|zstd-frames|zlib-gzip IN ORIG BS OUT |\n"
	      "       forge IN OUT BLOCK VALUE | cut IN OUT BYTES | flip IN OUT BLOCK\n",
	      stderr);
	return 1;
}
