// ruk_tablegen OUTDIR: writes the expected tables of the checksum and digest
// check programs into OUTDIR.
//
// It shares no code with what those programs test: the test buffers are
// built here from their definition, the CRCs bit by bit from their
// polynomials, Adler-32 as two plain sums, and the digests by OpenSSL. The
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

struct tables {
	std::vector<uint32_t> crc32c, adler32;
	std::vector<uint64_t> crc64;
	std::vector<Bytes> md5, sha256;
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
	return failures == 0;
}

std::string header(const char *what)
{
	return std::string("/* Generated by ruk_tablegen (programs/runtime/tablegen); do not edit.\n * ") + what +
	       " */\n#pragma once\n\n#include <stdint.h>\n\n";
}

// Four values per line.
template <class T>
std::string number_table(const char *what, const char *type, const char *fmt, const std::vector<T> &v)
{
	std::string s = header(what) + "static const " + type + " TEST_EXPS[" + std::to_string(v.size()) + "] = {\n";
	char item[40];
	for (size_t i = 0; i < v.size(); i++) {
		snprintf(item, sizeof item, fmt, v[i]);
		s += (i % 4 ? " " : "\t") + std::string(item) + ",";
		if (i % 4 == 3 || i + 1 == v.size())
			s += "\n";
	}
	return s + "};\n";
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
					t.sha256));
	return ok ? 0 : 1;
}
