// Disks for the superblock tests: a wrapper that fails a chosen call of one
// operation (a crash in the middle of a save), and a sparse zone-less disk.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "stor_eng.h"

namespace engine_test {

// Forwards to `inner` and fails the k-th call of one operation with `err`.
// A failing write may first pass on the first half of its bytes.
struct FaultDisk {
	enum Op { Read, Write, Flush, Finish, Erase, NrOps };

	stor_disk d{}; // first: the operations receive &d
	stor_disk *inner = nullptr;
	int fail_op = -1;
	int fail_at = 0; // 1: the next call of fail_op
	int err = -EIO;
	bool half = false;
	int calls[NrOps] = {};

	explicit FaultDisk(stor_disk *in) : inner(in)
	{
		d.read = [](stor_disk *s, u64 page, int n, iovec *v) {
			auto *f = self(s);
			if (f->hit(Read))
				return f->err;
			return f->inner->read(f->inner, page, n, v);
		};
		d.write = [](stor_disk *s, u64 page, int n, iovec *v) {
			auto *f = self(s);
			if (!f->hit(Write))
				return f->inner->write(f->inner, page, n, v);
			if (f->half)
				f->write_half(page, n, v);
			return f->err;
		};
		d.is_append_only = [](stor_disk *s, u64 page) {
			return self(s)->inner->is_append_only(self(s)->inner, page);
		};
		d.get_write_ptr = [](stor_disk *s, u64 page, u32 *pages) {
			return self(s)->inner->get_write_ptr(self(s)->inner, page, pages);
		};
		d.flush = [](stor_disk *s, u64 page, u32 pages) {
			auto *f = self(s);
			return f->hit(Flush) ? f->err : f->inner->flush(f->inner, page, pages);
		};
		d.finish = [](stor_disk *s, u64 page, u32 pages) {
			auto *f = self(s);
			return f->hit(Finish) ? f->err : f->inner->finish(f->inner, page, pages);
		};
		d.erase = [](stor_disk *s, u64 page, u32 pages) {
			auto *f = self(s);
			return f->hit(Erase) ? f->err : f->inner->erase(f->inner, page, pages);
		};
		d.size = in->size;
		d.zone_size = in->zone_size;
		d.append_only = in->append_only;
	}

	void arm(Op op, int k, bool half_write = false)
	{
		fail_op = op;
		fail_at = calls[op] + k;
		half = half_write;
	}

private:
	static FaultDisk *self(stor_disk *s) { return reinterpret_cast<FaultDisk *>(s); }

	bool hit(Op op)
	{
		return ++calls[op] == fail_at && fail_op == op;
	}

	void write_half(u64 page, int n, iovec *v)
	{
		size_t total = 0;
		for (int i = 0; i < n; i++)
			total += v[i].iov_len;
		size_t want = total / 2 / STOR_PAGE_SIZE * STOR_PAGE_SIZE;
		std::vector<iovec> part;
		for (int i = 0; i < n && want; i++) {
			size_t len = std::min(want, v[i].iov_len);
			part.push_back({v[i].iov_base, len});
			want -= len;
		}
		if (!part.empty())
			inner->write(inner, page, int(part.size()), part.data());
	}
};

// A disk without zones whose written pages live in a map; unwritten pages
// read as 0xFF.
struct SparseDisk {
	stor_disk d{};
	std::map<u64, std::array<u8, STOR_PAGE_SIZE>> pages;

	explicit SparseDisk(u64 size)
	{
		d.read = [](stor_disk *s, u64 page, int n, iovec *v) {
			auto *m = self(s);
			for (int i = 0; i < n; i++) {
				for (size_t off = 0; off < v[i].iov_len; off += STOR_PAGE_SIZE, page++) {
					u8 *to = static_cast<u8 *>(v[i].iov_base) + off;
					auto it = m->pages.find(page);
					if (it == m->pages.end())
						memset(to, 0xFF, STOR_PAGE_SIZE);
					else
						memcpy(to, it->second.data(), STOR_PAGE_SIZE);
				}
			}
			return 0;
		};
		d.write = [](stor_disk *s, u64 page, int n, iovec *v) {
			auto *m = self(s);
			for (int i = 0; i < n; i++)
				for (size_t off = 0; off < v[i].iov_len; off += STOR_PAGE_SIZE, page++)
					memcpy(m->pages[page].data(), static_cast<u8 *>(v[i].iov_base) + off,
					       STOR_PAGE_SIZE);
			return 0;
		};
		d.is_append_only = [](stor_disk *, u64) { return false; };
		d.get_write_ptr = [](stor_disk *, u64, u32 *) { return -RUK_ERR_NOTSUP; };
		d.flush = [](stor_disk *, u64, u32) { return 0; };
		d.finish = [](stor_disk *, u64, u32) { return 0; };
		d.erase = [](stor_disk *, u64, u32) { return 0; };
		d.size = size;
	}

private:
	static SparseDisk *self(stor_disk *s) { return reinterpret_cast<SparseDisk *>(s); }
};

} // namespace engine_test
