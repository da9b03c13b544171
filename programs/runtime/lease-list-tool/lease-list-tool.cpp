// lease-list-tool FILENAME FILENAME_TO_IOCTL: lists the leases that the
// platform's file system holds on a file, asked through an ioctl on a
// descriptor of FILENAME. The reply comes from the file system, so it is
// read with bounds: at most the records that fit the buffer, each field
// copied out by its offset.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "lease_reply.h"
#include "ruk/byteorder.h"

namespace {

const char *type_text(uint32_t type)
{
	switch (type) {
	case LEASE_SHARED: return "  Sh";
	case LEASE_EXCLUSIVE: return "  Ex";
	case LEASE_WEAK: return "  Wk";
	default: return nullptr;
	}
}

// One line for a record of a known type; nothing for another type.
void print_record(const unsigned char *rec)
{
	const char *type = type_text(ruk_load_le32(rec + kLeaseTypeAt));
	if (!type)
		return;
	unsigned value = ruk_load_le32(rec + kLeaseValueAt);
	int remaining = (int)ruk_load_le32(rec + kLeaseRemainingAt);
	unsigned long long id = ruk_load_le64(rec + kLeaseIdAt);
	fputs(type, stdout);
	if (remaining < 1)
		printf("      %-10u   <expired>      #%-20llu ", value, id);
	else
		printf("      %-10u   %-10d     #%-20llu ", value, remaining, id);
	ruk_netaddr holder;
	memcpy(&holder, rec + kLeaseHolderAt, sizeof holder);
	char text[128];
	puts(ruk_format_netaddr(&holder, text, sizeof text) < 0 ? "<unknown>" : text);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("Usage: lease-list-tool FILENAME FILENAME_TO_IOCTL\n", stderr);
		return 1;
	}
	// The path and its zero byte must fit the ioctl's buffer.
	const size_t path_len = strlen(argv[2]);
	if (path_len >= kLeaseReplyBytes) {
		fprintf(stderr, "FILENAME_TO_IOCTL too long (at most %zu bytes)\n", kLeaseReplyBytes - 1);
		return 1;
	}
	int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	static unsigned char buf[kLeaseReplyBytes];
	memcpy(buf, argv[2], path_len + 1);
	if (ioctl(fd, kLeaseListIoctl, buf) < 0) {
		perror("ioctl");
		return 1;
	}
	close(fd);

	const uint32_t records = ruk_load_le32(buf), total = ruk_load_le32(buf + 4);
	printf("Leases %u/%u\n", records, total);
	const uint32_t fit = records < kLeaseMaxRecords ? records : kLeaseMaxRecords;
	for (uint32_t i = 0; i < fit; i++)
		print_record(buf + kLeaseHeaderBytes + kLeaseRecordBytes * i);
	if (records > kLeaseMaxRecords) {
		fflush(stdout);
		fprintf(stderr, "reply truncated: %u records claimed, %u fit\n", records,
			kLeaseMaxRecords);
		return 1;
	}
	return 0;
}
