/* The reply of the platform file system's lease-listing ioctl, shared by
 * lease-list-tool and the generator of its test fixtures. All fields are
 * little-endian; the buffer is 4096 bytes:
 *   +0 u32 number of records that follow, +4 u32 total number of leases,
 *   +8 + 48 x i record i:
 *     +0 u32 type, +4 unused, +8 u64 lease id, +16 u32 value (first column),
 *     +20 s32 remaining time (below 1: expired), +24 holder (ruk_netaddr).
 * At most 85 records fit behind the header. */
#ifndef LEASE_LIST_LEASE_REPLY_H
#define LEASE_LIST_LEASE_REPLY_H

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>

#include <ruk/net.h>

constexpr unsigned long kLeaseListIoctl = 0xD0005601ul;
constexpr size_t kLeaseReplyBytes = 4096;
static_assert(kLeaseListIoctl == _IOWR('V', 1, char[kLeaseReplyBytes]));

constexpr size_t kLeaseHeaderBytes = 8, kLeaseRecordBytes = 48;
constexpr uint32_t kLeaseMaxRecords = (kLeaseReplyBytes - kLeaseHeaderBytes) / kLeaseRecordBytes;
static_assert(kLeaseMaxRecords == 85);

// Offsets inside a record.
constexpr size_t kLeaseTypeAt = 0, kLeaseIdAt = 8, kLeaseValueAt = 16, kLeaseRemainingAt = 20,
		 kLeaseHolderAt = 24;
static_assert(kLeaseHolderAt + sizeof(ruk_netaddr) == kLeaseRecordBytes);

enum lease_type : uint32_t {
	LEASE_SHARED = 0x20401,
	LEASE_EXCLUSIVE = 0x20402,
	LEASE_WEAK = 0x20403,
};

#endif
