// ruk_tablegen OUTDIR: writes the expected tables of the checksum, digest and
// LZ4 check programs into OUTDIR.
//
// It shares no code with what those programs test: the test buffers are
// built here from their definition, the CRCs bit by bit from their
// polynomials, Adler-32 as two plain sums, the digests by OpenSSL and the
// LZ4 blocks by liblz4 itself. The
// programs build the same buffers with code of their own; the repetition is
// deliberate, so that a slip in either is caught by the other. Before
// writing anything the generator checks known anchor values and stops on
// any difference.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <lz4.h>
#include <openssl/evp.h>

namespace {

using Bytes = std::vector<uint8_t>;

// The test buffers: 0x1F filler with copies of the 50-byte test string (48
// characters, then 0xFF and a zero byte) at the given offsets.
Bytes test_buffer(size_t size, std::initializer_list<size_t> offsets)
{
	const std::string chars = "this is a test string12350011!@#$%^&()-=/'{}<>~~";
	Bytes str(chars.begin(), chars.end());
	str.push_back(0xFF);
	str.push_back(0x00);
	Bytes b(size, 0x1F);
	for (size_t off : offsets)
		std::copy(str.begin(), str.end(), b.begin() + off);
	return b;
}

// A reflected CRC computed bit by bit: `poly` is the reflected polynomial.
template <class T>
T crc_bitwise(T reg, T poly, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		reg ^= p[i];
		for (int b = 0; b < 8; b++)
			reg = reg & 1 ? (reg >> 1) ^ poly : reg >> 1;
	}
	return reg;
}

// CRC-32C: reflected polynomial 0x82F63B78, register and result inverted.
uint32_t crc32c(const uint8_t *p, size_t n)
{
	return ~crc_bitwise<uint32_t>(0xFFFFFFFF, 0x82F63B78u, p, n);
}

// CRC-64 with the polynomial 0xAD93D23594C935A9, reflected (0x95AC9329AC4BC9B5),
// register starting at 0, no final inversion.
uint64_t crc64(const uint8_t *p, size_t n)
{
	return crc_bitwise<uint64_t>(0, 0x95AC9329AC4BC9B5ull, p, n);
}

// Adler-32 with both sums starting at 0.
uint32_t adler32_from_zero(const uint8_t *p, size_t n)
{
	uint32_t a = 0, b = 0;
	for (size_t i = 0; i < n; i++) {
		a = (a + p[i]) % 65521;
		b = (b + a) % 65521;
	}
	return b << 16 | a;
}

Bytes digest(const EVP_MD *md, const uint8_t *p, size_t n)
{
	Bytes out(EVP_MD_get_size(md));
	unsigned len = 0;
	if (EVP_Digest(p, n, out.data(), &len, md, nullptr) != 1 || len != out.size()) {
		fprintf(stderr, "ruk_tablegen: EVP_Digest failed\n");
		exit(1);
	}
	return out;
}

std::string hex(const Bytes &b)
{
	std::string s;
	char two[3];
	for (uint8_t x : b) {
		snprintf(two, sizeof two, "%02x", x);
		s += two;
	}
	return s;
}

// The LZ4 check's 130-byte buffer: two 0x1F bytes, its 117-character test
// string, 0xFF, a zero byte, then nine 0x1F bytes.
Bytes lz4_test_buffer()
{
	const std::string chars = "0000this is a te123st ===string12350011456789zaabcdeaaaaacdekzl@@#k"
				  "1456789kjf,mhjg12344sfds====00thislj()-===/'{}<>~~";
	Bytes b(2 + chars.size() + 2 + 9, 0x1F);
	std::copy(chars.begin(), chars.end(), b.begin() + 2);
	b[2 + chars.size()] = 0xFF;
	b[2 + chars.size() + 1] = 0x00;
	return b;
}

// The block LZ4_compress_default makes of p[0 .. n) with a 16 KiB capacity.
Bytes lz4_block(const uint8_t *p, size_t n)
{
	Bytes out(16 << 10);
	const int got = LZ4_compress_default(reinterpret_cast<const char *>(p), reinterpret_cast<char *>(out.data()),
					     int(n), int(out.size()));
	if (got < 1) {
		fprintf(stderr, "ruk_tablegen: LZ4_compress_default failed on %zu bytes\n", n);
		exit(1);
	}
	out.resize(got);
	return out;
}

uint32_t lz4_block_crc(const Bytes &buf, size_t off, size_t n)
{
	const Bytes block = lz4_block(buf.data() + off, n);
	return crc32c(block.data(), block.size());
}

// CRC-32C of the LZ4 block of each slice of `len` bytes at offsets 1 ..
// size - len; len 0 stands for the prefixes of 1 .. size bytes.
std::vector<uint32_t> lz4_slices(const Bytes &buf, size_t len)
{
	std::vector<uint32_t> v;
	if (len == 0)
		for (size_t n = 1; n <= buf.size(); n++)
			v.push_back(lz4_block_crc(buf, 0, n));
	else
		for (size_t off = 1; off + len <= buf.size(); off++)
			v.push_back(lz4_block_crc(buf, off, len));
	return v;
}

struct tables {
	std::vector<uint32_t> crc32c, adler32;
	std::vector<uint64_t> crc64;
	std::vector<Bytes> md5, sha256;
	std::vector<uint32_t> lz4[4]; // prefixes, 16-, 32- and 64-byte slices
};

tables compute()
{
	tables t;
	const Bytes crc_buf = test_buffer(128, {0, 64});
	const Bytes adler_buf = test_buffer(256, {0, 64, 128, 196});
	const Bytes digest_buf = test_buffer(192, {0, 64, 128});
	for (size_t n = 0; n <= crc_buf.size(); n++) {
		t.crc32c.push_back(crc32c(crc_buf.data(), n));
		t.crc64.push_back(crc64(crc_buf.data(), n));
	}
	for (size_t n = 0; n <= adler_buf.size(); n++)
		t.adler32.push_back(adler32_from_zero(adler_buf.data(), n));
	for (size_t n = 0; n <= digest_buf.size(); n++) {
		t.md5.push_back(digest(EVP_md5(), digest_buf.data(), n));
		t.sha256.push_back(digest(EVP_sha256(), digest_buf.data(), n));
	}
	const Bytes lz4_buf = lz4_test_buffer();
	const size_t slice_lens[4] = {0, 16, 32, 64};
	for (int i = 0; i < 4; i++)
		t.lz4[i] = lz4_slices(lz4_buf, slice_lens[i]);
	return t;
}

int failures = 0;

template <class T>
void anchor(const char *what, T got, T want)
{
	if (got == want)
		return;
	fprintf(stderr, "ruk_tablegen: anchor %s: got %" PRIx64 ", want %" PRIx64 "\n", what, uint64_t(got),
		uint64_t(want));
	failures++;
}

void anchor(const char *what, const Bytes &got, const char *want)
{
	if (hex(got) == want)
		return;
	fprintf(stderr, "ruk_tablegen: anchor %s: got %s, want %s\n", what, hex(got).c_str(), want);
	failures++;
}

// Values published with the tests, and values computed independently.
bool anchors_hold(const tables &t)
{
	Bytes lbuf(20643);
	for (size_t k = 0; k < lbuf.size(); k++)
		lbuf[k] = uint8_t((17 * k) % 257);
	const char *check = "123456789";
	anchor("crc32c of 1 byte", t.crc32c[1], 0xe47f9043u);
	anchor("crc64 of 1 byte", t.crc64[1], uint64_t(0x985b3e827bed2b63ull));
	anchor("adler32 of 1 byte", t.adler32[1], 0x00740074u);
	anchor("crc32c of the 20643-byte buffer", crc32c(lbuf.data(), lbuf.size()), 0x0f264d53u);
	anchor("crc32c of \"123456789\"", crc32c(reinterpret_cast<const uint8_t *>(check), 9), 0xE3069283u);
	anchor("crc32c of 128 bytes", t.crc32c[128], 0xd0eb2350u);
	anchor("crc64 of 128 bytes", t.crc64[128], uint64_t(0x5aec682acdb9811cull));
	anchor("adler32 of 256 bytes", t.adler32[256], 0xe9f24368u);
	anchor("md5 of 1 byte", t.md5[1], "e358efa489f58062f10dd7316b65649e");
	anchor("md5 of 192 bytes", t.md5[192], "5e2571b8ddffe904b4e0e7b798f35a2b");
	anchor("sha256 of 192 bytes", t.sha256[192],
	       "67555478367f8b28d945bbedcaafbb15132ae8a3e41b8008e8f35814bf4961a6");
	// Blocks of the LZ4 buffer as liblz4 1.9.4 makes them; other versions
	// may make other valid blocks.
	if (LZ4_versionNumber() == 10904) {
		const Bytes buf = lz4_test_buffer();
		anchor("lz4 buffer size", buf.size(), size_t(130));
		anchor("lz4 block length of the 1-byte prefix", lz4_block(buf.data(), 1).size(), size_t(2));
		anchor("lz4 block length of 130 bytes", lz4_block(buf.data(), 130).size(), size_t(124));
		anchor("lz4 block length of 16 bytes at 1", lz4_block(buf.data() + 1, 16).size(), size_t(18));
		anchor("lz4 block length of 64 bytes at 66", lz4_block(buf.data() + 66, 64).size(), size_t(66));
		anchor("lz4 block crc of the 1-byte prefix", t.lz4[0][0], 0x80e97d18u);
		anchor("lz4 block crc of 130 bytes", t.lz4[0][129], 0x2536d8edu);
		anchor("lz4 block crc of 16 bytes at 1", t.lz4[1][0], 0x182267e7u);
		anchor("lz4 block crc of 64 bytes at 66", t.lz4[3][65], 0x374c8fb2u);
	}
	return failures == 0;
}

std::string header(const std::string &what, const std::string &with = "")
{
	return "/* Generated by ruk_tablegen (programs/runtime/support/tablegen)" + with +
	       "; do not edit.\n * " + what + " */\n#pragma once\n\n#include <stdint.h>\n\n";
}

// The array `name`, four values per line.
template <class T>
std::string number_array(const char *name, const char *type, const char *fmt, const std::vector<T> &v)
{
	std::string s = std::string("static const ") + type + " " + name + "[" + std::to_string(v.size()) + "] = {\n";
	char item[40];
	for (size_t i = 0; i < v.size(); i++) {
		snprintf(item, sizeof item, fmt, v[i]);
		s += (i % 4 ? " " : "\t") + std::string(item) + ",";
		if (i % 4 == 3 || i + 1 == v.size())
			s += "\n";
	}
	return s + "};\n";
}

// A header holding the one array TEST_EXPS.
template <class T>
std::string number_table(const char *what, const char *type, const char *fmt, const std::vector<T> &v)
{
	return header(what) + number_array("TEST_EXPS", type, fmt, v);
}

std::string lz4_tables(const tables &t)
{
	const std::string what =
		"CRC-32C of the block LZ4_compress_default makes (16 KiB capacity) of each slice of the\n"
		" * 130-byte test buffer: TEST_EXPS the prefixes of 1 .. 130 bytes, TEST_EXPS2, TEST_EXPS3\n"
		" * and TEST_EXPS4 the 16-, 32- and 64-byte slices at offsets 1 .. 114, 1 .. 98, 1 .. 66.";
	const char *names[4] = {"TEST_EXPS", "TEST_EXPS2", "TEST_EXPS3", "TEST_EXPS4"};
	std::string s = header(what, std::string(" with liblz4 ") + LZ4_versionString());
	for (int i = 0; i < 4; i++)
		s += (i ? "\n" : "") + number_array(names[i], "uint32_t", "0x%08" PRIx32, t.lz4[i]);
	return s;
}

// One digest per line, with the prefix length in a comment.
std::string digest_table(const char *what, const std::vector<Bytes> &v)
{
	const size_t len = v[0].size();
	std::string s = header(what) + "static const uint8_t TEST_EXPS[" + std::to_string(v.size()) + "][" +
			std::to_string(len) + "] = {\n";
	char item[8];
	for (size_t n = 0; n < v.size(); n++) {
		s += "\t{";
		for (size_t i = 0; i < len; i++) {
			snprintf(item, sizeof item, i ? ", 0x%02x" : "0x%02x", v[n][i]);
			s += item;
		}
		s += "}, /* " + std::to_string(n) + " bytes */\n";
	}
	return s + "};\n";
}

bool write_file(const std::string &dir, const char *name, const std::string &text)
{
	const std::string path = dir + "/" + name;
	FILE *f = fopen(path.c_str(), "wb");
	if (!f) {
		fprintf(stderr, "ruk_tablegen: cannot create %s: %s\n", path.c_str(), strerror(errno));
		return false;
	}
	const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
	if (fclose(f) != 0 || !ok) {
		fprintf(stderr, "ruk_tablegen: cannot write %s\n", path.c_str());
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: ruk_tablegen OUTDIR\n");
		return 2;
	}
	const tables t = compute();
	if (!anchors_hold(t))
		return 1;
	const std::string dir = argv[1];
	const bool ok =
		write_file(dir, "crc32c_prefixes.h",
			   number_table("CRC-32C of the first n bytes of the 128-byte test buffer, n = 0 .. 128.",
					"uint32_t", "0x%08" PRIx32, t.crc32c)) &&
		write_file(dir, "crc64_prefixes.h",
			   number_table("CRC-64 (from 0) of the first n bytes of the 128-byte test buffer, n = 0 .. 128.",
					"uint64_t", "0x%016" PRIx64 "ull", t.crc64)) &&
		write_file(dir, "adler32_prefixes.h",
			   number_table("Adler-32 (from 0) of the first n bytes of the 256-byte test buffer, n = 0 .. 256.",
					"uint32_t", "0x%08" PRIx32, t.adler32)) &&
		write_file(dir, "md5_prefixes.h",
			   digest_table("MD5 of the first n bytes of the 192-byte test buffer, n = 0 .. 192.", t.md5)) &&
		write_file(dir, "sha256_prefixes.h",
			   digest_table("SHA-256 of the first n bytes of the 192-byte test buffer, n = 0 .. 192.",
					t.sha256)) &&
		write_file(dir, "lz4_blocks.h", lz4_tables(t));
	return ok ? 0 : 1;
}
