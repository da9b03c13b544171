// Writes the lease-listing replies that the shim hands to lease-list-tool:
//   leases4.bin   four records (shared with 120 s left, exclusive expired,
//                 weak with a holder of unknown transport type, one of
//                 unknown type) of 7 leases
//   empty.bin     no records
//   overfull.bin  200 records claimed, the 85 that fit all valid
// Usage: lease_fixture OUTDIR
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lease_reply.h"
#include "ruk/byteorder.h"

namespace {

struct record {
	uint32_t type;
	uint64_t id;
	uint32_t value;
	int32_t remaining;
	ruk_netaddr holder;
};

ruk_netaddr addr(const char *text)
{
	ruk_netaddr a;
	if (ruk_parse_netaddr(text, &a) != 0) {
		fprintf(stderr, "lease_fixture: cannot parse %s\n", text);
		exit(1);
	}
	return a;
}

std::vector<unsigned char> reply(uint32_t claimed, uint32_t total, const std::vector<record> &recs)
{
	std::vector<unsigned char> b(kLeaseReplyBytes);
	ruk_store_le32(&b[0], claimed);
	ruk_store_le32(&b[4], total);
	for (size_t i = 0; i < recs.size(); i++) {
		size_t at = kLeaseHeaderBytes + kLeaseRecordBytes * i;
		ruk_store_le32(&b[at + kLeaseTypeAt], recs[i].type);
		ruk_store_le64(&b[at + kLeaseIdAt], recs[i].id);
		ruk_store_le32(&b[at + kLeaseValueAt], recs[i].value);
		ruk_store_le32(&b[at + kLeaseRemainingAt], (uint32_t)recs[i].remaining);
		memcpy(&b[at + kLeaseHolderAt], &recs[i].holder, sizeof(ruk_netaddr));
	}
	return b;
}

void write_file(const std::string &path, const std::vector<unsigned char> &b)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
		perror(path.c_str());
		exit(1);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: lease_fixture OUTDIR\n", stderr);
		return 1;
	}
	const std::string dir = argv[1];
	ruk_netaddr unknown_transport = addr("10.1.2.3:4000");
	unknown_transport.type = 9;
	write_file(dir + "/leases4.bin",
		   reply(4, 7,
			 {{LEASE_SHARED, 1, 1001, 120, addr("127.0.0.1:23654")},
			  {LEASE_EXCLUSIVE, 0x123456789ABCDEF0ull, 1002, 0, addr("[::1]:7000")},
			  {LEASE_WEAK, 3, 1003, 30, unknown_transport},
			  {0x20499, 4, 1004, 40, addr("127.0.0.1:1")}}));
	write_file(dir + "/empty.bin", reply(0, 0, {}));
	std::vector<record> many;
	for (uint32_t i = 0; i < kLeaseMaxRecords; i++) {
		std::string a = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":9000";
		many.push_back({LEASE_SHARED + i % 3, i, i, (int32_t)i, addr(a.c_str())});
	}
	write_file(dir + "/overfull.bin", reply(200, 200, many));
	return 0;
}
