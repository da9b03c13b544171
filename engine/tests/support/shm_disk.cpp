/*
 * Keeps a paged disk image in a file that is mapped shared, with page 0 holding a header and data
 * page p stored at file page p + 1. `create` lays out a new image, and the constructor maps an
 * existing one and fills the `stor_disk` callback table. Each callback gets back to its object
 * through `self` and checks its range first. On append-only disks the header holds one write
 * pointer per zone, in pages from the zone start; writes must land exactly at it, reads must stay
 * below it, `finish` sets it to the zone size and `erase` sets it to zero.
 */
#include "shm_disk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "stor_int.h"

namespace engine_test {

namespace {

constexpr u64 magic = 0x53484449534B3031ull;

// Counts the pages in an iovec list; any entry that is empty or not a whole number of pages is a
// bug.
u64 iov_pages(int n, const iovec *v)
{
	u64 pages = 0;
	for (int i = 0; i < n; i++) {
		RUK_BUG_ON(v[i].iov_len == 0 || v[i].iov_len % STOR_PAGE_SIZE);
		pages += v[i].iov_len / STOR_PAGE_SIZE;
	}
	return pages;
}

} // namespace

struct ShmDisk::Header {
	u64 magic;
	u64 pages;
	u32 zone_pages;
	u32 append_only;
	u32 wp[]; // one per zone, append-only disks only
};

bool ShmDisk::create(const std::string &path, u64 pages, u32 zone_pages, bool append_only)
{
	const u64 zones = pages / zone_pages;
	// The header and its write pointers share page 0, so 4 bytes per zone must fit after the 24
	// header bytes; 100 zones need 424 bytes.
	if (sizeof(Header) + 4 * zones > STOR_PAGE_SIZE)
		return false;
	// One more page than the data, for the header.
	const size_t len = (pages + 1) * STOR_PAGE_SIZE;
	int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
	if (fd < 0)
		return false;
	// When ftruncate fails the code skips the mapping, and the descriptor is closed on both paths.
	const bool sized = ftruncate(fd, off_t(len)) == 0;
	void *p = sized ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	close(fd);
	if (p == MAP_FAILED)
		return false;
	auto *h = static_cast<Header *>(p);
	h->magic = magic;
	h->pages = pages;
	h->zone_pages = zone_pages;
	h->append_only = append_only;
	// Every zone starts full, so an append-only zone takes writes only after an erase.
	for (u64 z = 0; z < zones; z++)
		h->wp[z] = zone_pages;
	// Data pages start as 0xFF; the header page is left alone.
	memset(static_cast<u8 *>(p) + STOR_PAGE_SIZE, 0xFF, len - STOR_PAGE_SIZE);
	munmap(p, len);
	return true;
}

ShmDisk::ShmDisk(const std::string &path)
{
	int fd = open(path.c_str(), O_RDWR);
	if (fd < 0)
		return;
	// An empty or unopenable file returns before `hdr_` is set, and the destructor then unmaps
	// nothing.
	const off_t len = lseek(fd, 0, SEEK_END);
	void *p = len > 0 ? mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
			  : MAP_FAILED;
	close(fd);
	if (p == MAP_FAILED)
		return;
	hdr_ = static_cast<Header *>(p);
	len_ = size_t(len);
	RUK_BUG_ON(hdr_->magic != magic);

	d_.read = [](stor_disk *s, u64 page, int n, iovec *v) {
		ShmDisk *t = self(s);
		const u64 pages = iov_pages(n, v);
		t->check_range(page, pages);
		if (t->hdr_->append_only)
			RUK_BUG_ON(page % t->hdr_->zone_pages + pages > *t->wp(page));
		for (int i = 0; i < n; page += v[i].iov_len / STOR_PAGE_SIZE, i++)
			memcpy(v[i].iov_base, t->page_at(page), v[i].iov_len);
		return 0;
	};
	d_.write = [](stor_disk *s, u64 page, int n, iovec *v) {
		ShmDisk *t = self(s);
		const u64 pages = iov_pages(n, v);
		t->check_range(page, pages);
		const u64 first = page;
		if (t->hdr_->append_only)
			RUK_BUG_ON(page % t->hdr_->zone_pages != *t->wp(page));
		for (int i = 0; i < n; page += v[i].iov_len / STOR_PAGE_SIZE, i++)
			memcpy(t->page_at(page), v[i].iov_base, v[i].iov_len);
		// The write pointer moves only once the data is in place, so a
		// process killed in between leaves no pages it claims but lacks.
		std::atomic_signal_fence(std::memory_order_seq_cst);
		if (t->hdr_->append_only)
			*t->wp(first) += u32(pages);
		return 0;
	};
	d_.is_append_only = [](stor_disk *s, u64) { return self(s)->hdr_->append_only != 0; };
	d_.get_write_ptr = [](stor_disk *s, u64 page, u32 *pages) {
		ShmDisk *t = self(s);
		if (!t->hdr_->append_only)
			return -RUK_ERR_NOTSUP;
		t->check_zone(page, t->hdr_->zone_pages);
		*pages = *t->wp(page);
		return 0;
	};
	// The mapping is the store, so a flush only checks that it covers a whole zone.
	d_.flush = [](stor_disk *s, u64 page, u32 pages) {
		self(s)->check_zone(page, pages);
		return 0;
	};
	d_.finish = [](stor_disk *s, u64 page, u32 pages) {
		ShmDisk *t = self(s);
		t->check_zone(page, pages);
		if (t->hdr_->append_only)
			*t->wp(page) = t->hdr_->zone_pages;
		return 0;
	};
	d_.erase = [](stor_disk *s, u64 page, u32 pages) {
		ShmDisk *t = self(s);
		t->check_zone(page, pages);
		// Only the pointer is reset; the old bytes stay but reads past the pointer are refused.
		if (t->hdr_->append_only)
			*t->wp(page) = 0;
		return 0;
	};
	d_.close = [](stor_disk *) {};
	d_.size = hdr_->pages;
	d_.zone_size = hdr_->zone_pages;
	d_.append_only = u8(hdr_->append_only);
}

ShmDisk::~ShmDisk()
{
	if (hdr_)
		munmap(hdr_, len_);
}

// Casts the callback's `stor_disk` pointer straight to its ShmDisk, with no offset adjustment.
ShmDisk *ShmDisk::self(stor_disk *s)
{
	return reinterpret_cast<ShmDisk *>(s);
}

u8 *ShmDisk::page_at(u64 page) const
{
	// The +1 skips the header page.
	return reinterpret_cast<u8 *>(hdr_) + (page + 1) * STOR_PAGE_SIZE;
}

u32 *ShmDisk::wp(u64 page) const
{
	return &hdr_->wp[page / hdr_->zone_pages];
}

// Within the disk and within one zone.
void ShmDisk::check_range(u64 page, u64 pages) const
{
	// Compares `pages` against the room left, so `page + pages` cannot overflow.
	RUK_BUG_ON(pages == 0 || page >= hdr_->pages || pages > hdr_->pages - page);
	// The range must not cross a zone: with 256-page zones, page 250 for 10 pages ends in zone 1
	// and fails.
	RUK_BUG_ON(page / hdr_->zone_pages != (page + pages - 1) / hdr_->zone_pages);
}

// Exactly one whole zone.
void ShmDisk::check_zone(u64 page, u32 pages) const
{
	check_range(page, pages);
	RUK_BUG_ON(page % hdr_->zone_pages != 0 || pages != hdr_->zone_pages);
}

} // namespace engine_test
