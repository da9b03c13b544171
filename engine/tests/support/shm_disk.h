// A disk whose pages and write pointers live in a shared mapping of a file
// (on /dev/shm), so that it outlives a process killed while writing to it.
//
// The file holds a header page (geometry and one write pointer per zone)
// and then the pages. An append-only disk enforces the memory disk's rules:
// its zones start full, writes go exactly at the write pointer, reads stay
// below it, flush, finish and erase cover whole zones; misuse stops the
// program. A plain disk has no write pointers (-RUK_ERR_NOTSUP). Unwritten pages read
// 0xFF.
#pragma once

#include <string>

#include "stor_eng.h"

namespace engine_test {

class ShmDisk {
	stor_disk d_{}; // first: the operations receive &d_ and cast it back

public:
	// Creates (replacing) the file and maps it.
	static bool create(const std::string &path, u64 pages, u32 zone_pages, bool append_only);

	// Maps an existing file; ok() tells whether that worked.
	explicit ShmDisk(const std::string &path);
	~ShmDisk();
	ShmDisk(const ShmDisk &) = delete;
	ShmDisk &operator=(const ShmDisk &) = delete;

	bool ok() const { return hdr_ != nullptr; }
	stor_disk *disk() { return &d_; }

private:
	struct Header;

	static ShmDisk *self(stor_disk *s);
	u8 *page_at(u64 page) const;
	u32 *wp(u64 page) const;
	void check_range(u64 page, u64 pages) const;
	void check_zone(u64 page, u32 pages) const;

	Header *hdr_ = nullptr;
	size_t len_ = 0;
};

} // namespace engine_test
