// metadata-listing-check: creates and deletes random names, and after every
// 32 creations lists the whole tree with paged directory reads, requiring the
// number of files seen to equal the number it created.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <ruk/errors.h>
#include <ruk/log.h>

#include "mds_client.h"
#include "rpc_testkit.h"

namespace {

// ST_CREATE and ST_DELETE alternate, so each create round is followed by a delete of a fresh
// random name; ST_LIST runs after every creates_per_listing creations.
enum state { ST_CREATE, ST_DELETE, ST_LIST };
constexpr int creates_per_listing = 32;

// One directory being listed, page by page.
struct listing {
	std::string path; // by path when not empty
	u64 id = 0;	  // else by id (0: the root)
	std::vector<u8> cookie;
	bool root() const { return path.empty() && id == 0; }
};

struct check {
	bool posix = false;
	int st = ST_CREATE;
	int creates = 0;   // create rounds since the last listing
	int files = 0;	   // files created and not deleted
	int seen = 0;	   // files seen by the listing
	int outstanding = 0; // listings not yet ended
	std::string name;  // the name of the round's file request
	// Set while a listing's next page waits for the delete of that page's last file; next_req
	// resumes it.
	listing *resume = nullptr; // a listing waiting for a clean-up delete
	u8 buf[mds_max_msg];
};

check c;

void readdir_req(listing *l);

// Builds 1 to 4 characters from "abcd/" and starts over when a '/' would come first, last or twice
// in a row, e.g. "/a" or "a//b"; the early break leaves the name short, which fails the size test.
std::string random_name()
{
	static const char letters[] = "abcd/";
	for (;;) {
		size_t len = (random() & 3) + 1;
		std::string n;
		for (size_t i = 0; i < len; i++) {
			char ch = letters[random() % 5];
			if (ch == '/' && (i == 0 || i == len - 1 || n.back() == '/'))
				break;
			n.push_back(ch);
		}
		if (n.size() == len)
			return n;
	}
}

u32 posix_flag()
{
	return c.posix ? MDS_FL_POSIX : 0;
}

void send_lease(u32 flags, void (*done)(ruk_rpc_msg *))
{
	int n = mds_lease_req(c.buf, sizeof(c.buf), MDS_LISTING_CHECK, flags, c.name);
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, done);
}

void file_resp(ruk_rpc_msg *reply);

void send_resolve(u32 flags)
{
	int n = mds_file_req(c.buf, sizeof(c.buf), MDS_LISTING_CHECK, MDS_FILE_RESOLVE, flags | posix_flag(), 0, 0,
			     c.name);
	RUK_BUG_ON(n < 0);
	mds_call(c.buf, n, file_resp);
}

// An answer with no error allowed: the code, after the malformed check.
int lease_code(ruk_rpc_msg *reply)
{
	mds_lease_reply l;
	return mds_take_lease_reply(reply, &l);
}

// Ends every file round: resumes a paused listing if one waits, else wakes the job for the next
// round.
void next_req(ruk_rpc_msg *reply)
{
	if (int code = lease_code(reply))
		ruk_fatal("next_req: failed (%d)", code);
	if (listing *l = c.resume) {
		c.resume = nullptr;
		return readdir_req(l);
	}
	ruk_job_wakeup(&g_mds.job);
}

void file_resp(ruk_rpc_msg *reply)
{
	mds_file_reply f{};
	if (int code = mds_take_file_reply(reply, &f)) {
		ruk_log(7, "failed (%d)", code);
		// In posix mode a missing name or a non-empty directory is tolerated; any other failure
		// stops the program.
		if (!(c.posix && (code == RUK_ERR_NOTFOUND || code == RUK_ERR_NOTEMPTY)))
			ruk_fatal("file_resp: failed (%d)", code);
	} else if (f.result & MDS_FILE_CREATED) {
		if (f.is_dir)
			ruk_log(7, "[%" PRIu64 "] created dir %s", f.id, c.name.c_str());
		else
			ruk_log(7, "[%" PRIu64 "] created %s, %d now", f.id, c.name.c_str(), ++c.files);
	} else if (f.result & MDS_FILE_DELETED) {
		if (f.is_dir)
			ruk_log(7, "[%" PRIu64 "] deleted dir %s", f.id, c.name.c_str());
		else
			ruk_log(7, "[%" PRIu64 "] deleted %s, %d now", f.id, c.name.c_str(), --c.files);
	}
	// Each file request is wrapped: an exclusive lease before it, a lease request with no flags
	// after it, then next_req.
	send_lease(0, next_req);
}

void lease_resp_create(ruk_rpc_msg *reply)
{
	if (int code = lease_code(reply))
		ruk_fatal("lease_resp_create: failed (%d)", code);
	send_resolve(MDS_FILE_FL_CREATE);
}

void lease_resp_delete(ruk_rpc_msg *reply)
{
	if (int code = lease_code(reply))
		ruk_fatal("lease_resp_delete: failed (%d)", code);
	send_resolve(MDS_FILE_FL_DELETE);
}

// The last listing to end wakes the job, which then compares seen with files.
void listing_ended(listing *l)
{
	delete l;
	if (--c.outstanding == 0)
		ruk_job_wakeup(&g_mds.job);
}

// The marks of an entry: "f" file, "d" directory, "*" listed in turn.
std::string marks(u32 kind)
{
	std::string m;
	if (kind & MDS_DIRENT_FILE)
		m += 'f';
	if (kind & MDS_DIRENT_DIR)
		m += 'd';
	if (kind & MDS_DIRENT_LIST)
		m += '*';
	return m;
}

void readdir_resp(ruk_rpc_msg *reply)
{
	// The listing travels with the request in user[0], set by readdir_req.
	auto *l = reinterpret_cast<listing *>(reply->user[0]);
	mds_reply r = mds_reply_of(reply);
	mds_readdir_reply rd{};
	// A reply that can't be parsed counts as RUK_ERR_BADDATA.
	int code = r.code ? r.code : mds_read_readdir_reply(r.data, r.len, &rd) ? RUK_ERR_BADDATA : 0;
	if (code) {
		ruk_free_msg(&reply->msg);
		// In posix mode the root may be missing or not a directory, which counts as an empty
		// listing.
		if (c.posix && l->root() && (code == RUK_ERR_NOTFOUND || code == RUK_ERR_NOTDIR))
			return listing_ended(l);
		ruk_fatal("readdir_resp: failed (%d)", code);
	}
	std::string dir(rd.path);
	// Taken before the cookie is updated, so only the root's first page qualifies.
	bool unpaged_root = l->root() && l->cookie.empty();
	mds_dirent e, last{};
	bool ended = false;
	while (rd.next(&e)) {
		if (e.kind == MDS_DIRENT_END) {
			ended = true;
			break;
		}
		ruk_log(7, "%s/%.*s %s", dir.c_str(), static_cast<int>(e.name.size()), e.name.data(),
			marks(e.kind).c_str());
		if (c.posix && !(e.kind & (MDS_DIRENT_FILE | MDS_DIRENT_DIR)))
			ruk_fatal("readdir_resp: entry %s/%.*s is neither a file nor a directory", dir.c_str(),
				  static_cast<int>(e.name.size()), e.name.data());
		if (e.kind & MDS_DIRENT_FILE)
			c.seen++;
		// Each entry marked for listing starts its own child listing, by id when it has one, else
		// by path, and raises the outstanding count.
		if (e.kind & MDS_DIRENT_LIST) {
			auto *child = new listing;
			if (e.id)
				child->id = e.id;
			else
				child->path = dir + "/" + std::string(e.name);
			c.outstanding++;
			readdir_req(child);
		}
		last = e;
	}
	// An END entry or a page with no entries ends this listing.
	if (ended || last.raw.empty()) {
		ruk_free_msg(&reply->msg);
		return listing_ended(l);
	}
	// The next page starts after the raw form of this page's last entry.
	l->cookie.assign(last.raw.begin(), last.raw.end());
	if (unpaged_root && last.kind == MDS_DIRENT_FILE) {
		// Delete the page's last file, then go on from it.
		c.name.assign(last.name);
		ruk_log(7, "deleting %s", c.name.c_str());
		// That file was already counted; dropping it from seen matches the drop in files once the
		// delete succeeds, e.g. 10 seen becomes 9 as files falls by one.
		c.seen--;
		c.resume = l;
		ruk_free_msg(&reply->msg);
		return send_lease(MDS_LEASE_EXCL, lease_resp_delete);
	}
	ruk_free_msg(&reply->msg);
	readdir_req(l);
}

void readdir_req(listing *l)
{
	int n = mds_readdir_req(c.buf, sizeof(c.buf), c.posix, l->id, l->path, l->cookie);
	if (n < 0)
		ruk_fatal("readdir_req: path of %zu bytes does not fit a request: %.64s...", l->path.size(),
			  l->path.c_str());
	mds_call(c.buf, n, readdir_resp, reinterpret_cast<uintptr_t>(l));
}

void worker(void *)
{
	if (c.st == ST_LIST) {
		// Listings end through listing_ended, which wakes the job again when none remain.
		if (c.outstanding)
			return;
		ruk_log(7, "readdir completed %d files, %d expected", c.seen, c.files);
		if (c.seen != c.files)
			ruk_fatal("listing saw %d files, %d were created", c.seen, c.files);
		c.st = ST_CREATE;
	}
	c.name = random_name();
	if (c.st == ST_CREATE) {
		if (c.creates == creates_per_listing) {
			c.creates = 0;
			c.st = ST_LIST;
			c.seen = 0;
			// Counts the root listing started below; child listings add to it.
			c.outstanding = 1;
			return readdir_req(new listing);
		}
		c.creates++;
		c.st = ST_DELETE;
		return send_lease(MDS_LEASE_EXCL, lease_resp_create);
	}
	c.st = ST_CREATE;
	send_lease(MDS_LEASE_EXCL, lease_resp_delete);
}

} // namespace

int main(int argc, char **argv)
{
	const char *addr = nullptr;
	for (int o; (o = getopt(argc, argv, "m:p")) != -1;) {
		switch (o) {
		case 'm': addr = optarg; break;
		case 'p': c.posix = true; break;
		default: ruk_fatal("Incomplete options");
		}
	}
	if (!addr)
		ruk_fatal("Incomplete options");
	// Level 7 prints every listed entry and each created and deleted name.
	ruk_set_log_level(7);
	mds_client_create(RUK_BUILD_VERSION, &rpc_param_default);
	mds_client_node_address(addr);
	ruk_log(0, "metadata-listing-check: started, posix_path=%d", c.posix);
	mds_client_run(worker);
	ruk_log(0, "metadata-listing-check: terminated...");
	return 0;
}
