// metadata-fake-server: a test stand-in for the metadata server, answering the
// file, lease, directory, chunk map and key-value requests of its clients
// over the RPC library.
//
// Every request is printed as one line "REQ <type> op=<op> flags=<flags>
// name=<key>" on standard output (line-buffered) and, with --log, appended to
// a file with one write each, so that a test judging the lines sees all of
// them even when the server ends by a signal. Every reply carries the
// namespace generation at 24 and the store's revision at 56.
//
// Store. Items {value, revision of the last change, ttl}; each change raises
// the revision by one and is kept as an event, which watches replay. A range
// is [key, end) with at most --range-page records per reply; flag 0x4 leaves
// out the start key. A watch answers the events above the generation it
// gives; without flag 0x8 it waits up to --watch-wait ms for one and then
// answers error 13. A ttl (seconds) expires an item as an event with flags
// 0x5 (a ttl too long to represent never does); keep-alive renews it; a
// delete is an event with flag 0x4.
//
// With -c the server authenticates every connection with the secret of that
// cluster, from --key-file or else the file RUK_AUTH_KEY_FILE names.
//
// All state lives on the engine's one loop.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <list>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <ruk/auth.h>
#include <ruk/clock.h>
#include <ruk/errors.h>
#include <ruk/job.h>
#include <ruk/log.h>
#include <ruk/timer.h>
#include <ruk/version.h>

#include "mds_json.h"
#include "mds_proto.h"
#include "rpc_testkit.h"

namespace {

// Item expiry and watch deadlines are checked only on this period, so an expired item or a
// timed-out watch can outlast its time by up to about 50 ms.
constexpr u32 tick_ms = 50;

// Filled by parse before any other code reads them; a zero in lie_at, retry_map_every,
// retry_file_every or bad_at leaves that behaviour off.
struct options {
	const char *listen = nullptr;
	u64 node_id = 1;
	const char *cluster = nullptr;
	const char *key_file = nullptr; // else RUK_AUTH_KEY_FILE
	u32 range_page = 100;
	u32 readdir_page = 100;
	u32 lie_at = 0;
	u32 retry_map_every = 0;
	u32 retry_file_every = 0;
	u32 kv_preload = 0;
	const char *kv_script = nullptr;
	u32 watch_wait_ms = 1000;
	const char *dump = nullptr;
	const char *log = nullptr;
	std::string bad_kind;
	u32 bad_at = 0;
};

// gen is the revision of the change that last wrote the item; expires_ms is an absolute time on
// the get_abs_time_ms clock.
struct item {
	std::string value;
	u64 gen;
	u64 ttl;	 // seconds; 0 none
	u64 expires_ms;	 // 0 none
};

// flags is 0 for a put; change stores an empty value for any event with flags, that is for deletes
// and expiries.
struct event {
	std::string key, value;
	u64 gen;
	u64 ttl;
	u32 flags;
};

// One parsed --kv-script line: page is the count of range pages after which it applies, and put
// false means a delete.
struct script_line {
	u32 page;
	bool put;
	std::string key, value;
};

// req stays unanswered until watches_changed or watch_timeouts replies to it and drops the entry.
struct pending_watch {
	ruk_rpc_msg *req;
	std::string key, end;
	u64 from;
	u64 deadline_ms;
};

struct server {
	options o;
	ruk_process proc;
	ruk_rpc_engine engine;
	ruk_rpc_ep *ep;
	ruk_job start;
	ruk_timer tick;
	int log_fd = -1;
	// Written into every reply at offset 24 and raised by one on each namespace change.
	u64 ns_gen = 1;
	// Also the generation of the newest event; it starts at 0, so the first change is revision 1.
	u64 rev = 0;
	std::map<std::string, item> store;
	std::vector<event> events;
	std::vector<script_line> script;
	// Range replies sent so far; after each one, apply_script runs the lines whose page equals the
	// new count.
	u32 pages_served = 0;
	// Counts only requests for the chosen --bad-reply kind, and is compared with bad_at.
	u32 bad_seen = 0;
	std::list<pending_watch> watches;
};

server g;

[[noreturn]] void usage()
{
	fprintf(stderr,
		"usage: metadata-fake-server -l ADDR [-n NODE_ID] [-c CLUSTER [--key-file FILE]]\n"
		"       [--range-page N] [--kv-preload N] [--kv-script FILE] [--watch-wait MS]\n"
		"       [--dump FILE] [--log FILE] [--readdir-page N] [--lie-at N]\n"
		"       [--retry-map-every N] [--retry-file-every N]\n"
		"       [--bad-reply short|map-count|kv-zero-record|readdir-name@N]\n");
	exit(2);
}

// Only a whole decimal number in u32 range passes; an empty string, trailing characters or an
// overflow go to usage, which exits with status 2.
u32 number(const char *s)
{
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	if (errno || end == s || *end || v > UINT32_MAX)
		usage();
	return static_cast<u32>(v);
}

void log_request(u32 type, u32 op, u32 flags, std::string_view name)
{
	char line[256];
	// The name is cut to 160 bytes; if the line would still exceed the buffer, the next line trims
	// the count to the 255 bytes snprintf actually stored.
	int n = snprintf(line, sizeof(line), "REQ %u op=%u flags=%#x name=%.*s\n", type, op, flags,
			 static_cast<int>(std::min<size_t>(name.size(), 160)), name.data());
	n = std::min<int>(n, sizeof(line) - 1);
	fwrite(line, 1, static_cast<size_t>(n), stdout);
	// One write per line keeps each record whole in the appended file; a short write is fatal
	// rather than a silently lost line.
	if (g.log_fd >= 0 && write(g.log_fd, line, static_cast<size_t>(n)) != n)
		ruk_fatal("write to the request log failed");
}

// ------------------------------------------------------------------ dumps

void write_dump()
{
	if (!g.o.dump)
		return;
	mds_item_tree tree;
	for (const auto &[k, it] : g.store)
		tree.emplace(k, mds_dump_item{it.value, it.gen});
	std::string text;
	mds_json_dump(&text, tree, g.rev);
	// The dump goes to a ".tmp" file and is renamed over the real one, so a reader sees either the
	// old or the new dump, never a partial one.
	std::string tmp = std::string(g.o.dump) + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0 ||
	    rename(tmp.c_str(), g.o.dump) != 0)
		ruk_fatal("can't write the dump %s", g.o.dump);
}

// -------------------------------------------------------------- the store

void watches_changed();

void ns_gen_bump()
{
	g.ns_gen++;
}

// When an item of `ttl` seconds expires, from now: 0 (never) without a ttl,
// and for one too long to represent, which would otherwise wrap into the past.
u64 expiry_ms(u64 ttl)
{
	u64 now = get_abs_time_ms();
	// Example: now 1,000,000 and ttl 30 give 1,030,000; a ttl above (UINT64_MAX - now) / 1000
	// would overflow now + ttl * 1000, so it gets 0, which expire_items treats as never.
	if (!ttl || ttl > (UINT64_MAX - now) / 1000)
		return 0;
	return now + ttl * 1000;
}

void change(const std::string &key, const std::string &value, u64 ttl, u32 ev_flags)
{
	// Every put, delete or expiry raises the revision once; the stored item and its event share
	// the new revision.
	g.rev++;
	if (ev_flags & MDS_KV_EV_DELETED)
		g.store.erase(key);
	else
		g.store[key] = item{value, g.rev, ttl, expiry_ms(ttl)};
	g.events.push_back({key, ev_flags ? std::string() : value, g.rev, ttl, ev_flags});
	// The dump and the pending watches are updated before the caller sends its own reply, so a
	// watch answer for a put leaves ahead of the put's reply.
	write_dump();
	watches_changed();
}

void expire_items()
{
	u64 now = get_abs_time_ms();
	// Keys are gathered first because change erases from the very map being walked.
	std::vector<std::string> gone;
	for (const auto &[k, it] : g.store)
		if (it.expires_ms && it.expires_ms <= now)
			gone.push_back(k);
	for (const std::string &k : gone)
		change(k, {}, 0, MDS_KV_EV_EXPIRED);
}

void apply_script(u32 page)
{
	// pages_served starts at 0 and is raised before this call, so the first page is 1 and a line
	// with page 0 never applies.
	for (const script_line &l : g.script)
		if (l.page == page)
			change(l.key, l.value, 0, l.put ? 0 : MDS_KV_EV_DELETED);
}

void load_script(const char *path)
{
	FILE *f = fopen(path, "r");
	if (!f)
		ruk_fatal("can't open the script %s", path);
	char line[512];
	for (int no = 1; fgets(line, sizeof(line), f); no++) {
		char op[8], key[200], value[200] = "";
		unsigned page;
		if (line[0] == '#' || line[0] == '\n')
			continue;
		// A put needs all four fields and a del exactly three, so "del KEY VALUE" is rejected; key
		// and value stop at whitespace and at 199 bytes.
		int n = sscanf(line, "after-page %u %7s %199s %199s", &page, op, key, value);
		bool put = n == 4 && strcmp(op, "put") == 0;
		if (!put && !(n == 3 && strcmp(op, "del") == 0))
			ruk_fatal("%s:%d: expected \"after-page K put KEY VALUE\" or \"after-page K del KEY\"",
				  path, no);
		g.script.push_back({page, put, key, value});
	}
	fclose(f);
}

// ---------------------------------------------------------------- replies

// --bad-reply KIND@N: true for the N-th reply that `kind` can spoil (each
// kind is asked once per reply it applies to).
bool bad_turn(const char *kind)
{
	// The && skips the increment for other kinds, so only requests the chosen kind applies to
	// count; with N of 0 it never fires, since the counter is at least 1 after the increment.
	return g.o.bad_kind == kind && ++g.bad_seen == g.o.bad_at;
}

void send_error(ruk_rpc_msg *req, u32 code)
{
	// An error reply is the header plus 8 bytes, room for just the namespace generation at offset
	// 24.
	ruk_rpc_msg *r = ruk_alloc_response(req, RUK_RPC_HDR_SIZE + 8);
	RUK_CHECK(r);
	mds_put<u64>(static_cast<u8 *>(ruk_rpc_msg_data(r)), 24, g.ns_gen);
	ruk_rpc_msg_set_error(r, code);
	ruk_rpc_send(req, r);
}

// A reply of `len` bytes whose body `fill` writes; --bad-reply short cuts it
// to the bare header.
template <typename F> void send_reply(ruk_rpc_msg *req, u32 len, F fill)
{
	if (bad_turn("short"))
		len = RUK_RPC_HDR_SIZE;
	ruk_rpc_msg *r = ruk_alloc_response(req, len);
	RUK_CHECK(r);
	auto *d = static_cast<u8 *>(ruk_rpc_msg_data(r));
	// A reply cut to the bare header skips fill, so no body field is written past its end.
	if (len > RUK_RPC_HDR_SIZE) {
		mds_put<u64>(d, 24, g.ns_gen);
		fill(d);
	}
	ruk_rpc_send(req, r);
}

// A key-value reply: the operation, the revision and records at 104.
struct kv_out {
	std::vector<u8> payload;
	u32 flags = 0;
	bool fits(const mds_kv_item &it) const
	{
		// The 104 fixed bytes, the records added so far and this record together must fit in
		// mds_max_msg.
		return 104 + payload.size() + mds_kv_rec_size(it.key.size(), it.value.size()) <= mds_max_msg;
	}
	void add(const mds_kv_item &it)
	{
		size_t at = payload.size();
		payload.resize(at + mds_kv_rec_size(it.key.size(), it.value.size()));
		mds_put_kv_rec(payload.data() + at, it);
	}
};

void send_kv(ruk_rpc_msg *req, u32 op, kv_out &out)
{
	if (bad_turn("kv-zero-record")) {
		// One record that claims a length of 0.
		out.payload.assign(64, 0);
		mds_put<u32>(out.payload.data(), 40, 1);
		out.payload[56] = 'k';
	}
	// Layout: operation at 48, reply flags at 52, store revision at 56, payload length at 100 and
	// the records from 104.
	send_reply(req, static_cast<u32>(104 + out.payload.size()), [&](u8 *d) {
		mds_put<u32>(d, 48, op);
		mds_put<u32>(d, 52, out.flags);
		mds_put<u64>(d, 56, g.rev);
		mds_put<u32>(d, 100, static_cast<u32>(out.payload.size()));
		mds_put_bytes(d, 104, out.payload);
	});
}

mds_kv_item item_view(const std::string &key, const item &it)
{
	return {.generation = it.gen, .ttl = it.ttl, .flags = 0, .key = key, .value = it.value};
}

// The events of a watch: above `from`, in [key, end); false when none.
bool collect_events(kv_out *out, const std::string &key, const std::string &end, u64 from)
{
	bool any = false;
	for (const event &e : g.events) {
		// Events are stored in rising revision order, so records come out in that order; an empty
		// end matches nothing, since every key compares >= "".
		if (e.gen <= from || e.key < key || e.key >= end)
			continue;
		mds_kv_item it{.generation = e.gen, .ttl = e.ttl, .flags = e.flags, .key = e.key, .value = e.value};
		// Stops at the first record that doesn't fit, leaving the rest for a later watch from the
		// last revision returned.
		if (!out->fits(it))
			break;
		out->add(it);
		any = true;
	}
	return any;
}

void watches_changed()
{
	// Every pending watch is rechecked after each change; erase returns the next element, so the
	// walk continues past an answered watch.
	for (auto w = g.watches.begin(); w != g.watches.end();) {
		kv_out out;
		if (collect_events(&out, w->key, w->end, w->from)) {
			send_kv(w->req, MDS_KV_WATCH, out);
			w = g.watches.erase(w);
		} else {
			++w;
		}
	}
}

void watch_timeouts()
{
	u64 now = get_abs_time_ms();
	for (auto w = g.watches.begin(); w != g.watches.end();) {
		if (w->deadline_ms <= now) {
			// The deadline passed with no matching event, so the watch is answered with
			// RUK_ERR_TIMEDOUT and forgotten.
			send_error(w->req, RUK_ERR_TIMEDOUT);
			w = g.watches.erase(w);
		} else {
			++w;
		}
	}
}

void on_tick(void *)
{
	expire_items();
	watch_timeouts();
	// The timer re-arms itself on each tick; start arms the first one.
	mod_timer(&g.tick, tick_ms);
}

void kv_range(ruk_rpc_msg *req, const std::string &key, const std::string &end, u32 flags)
{
	kv_out out;
	u32 n = 0;
	// With SKIP_EQUAL, upper_bound starts after the given key, so a client can pass the last key
	// of the previous page without getting it twice.
	auto it = flags & MDS_KV_FL_SKIP_EQUAL ? g.store.upper_bound(key) : g.store.lower_bound(key);
	for (; it != g.store.end() && it->first < end; ++it) {
		mds_kv_item v = item_view(it->first, it->second);
		// Example: range_page 2 and keys a, b, c: a and b are added and c sets MORE and stops;
		// with only a and b, MORE stays clear. A full message sets MORE the same way.
		if (n == g.o.range_page || !out.fits(v)) {
			out.flags |= MDS_KV_REPLY_MORE;
			break;
		}
		out.add(v);
		n++;
	}
	send_kv(req, MDS_KV_RANGE, out);
	// The script runs after the page is sent, so its changes land between this page and the
	// client's next request.
	apply_script(++g.pages_served);
}

void kv_request(ruk_rpc_msg *req, const u8 *d, u32 len)
{
	// The key length at 144 and the value length at 152 must both fit after the 160-byte fixed
	// part; subtracting instead of adding avoids overflow. With len 170, key 6 and value 4 pass,
	// while value 5 fails.
	if (len < 160 || mds_get<u32>(d, 144) > len - 160 ||
	    mds_get<u32>(d, 152) > len - 160 - mds_get<u32>(d, 144)) {
		log_request(MDS_KVSTORE, 0, 0, "<malformed>");
		return send_error(req, RUK_ERR_BADDATA);
	}
	u32 op = mds_get<u32>(d, 48), flags = mds_get<u32>(d, 52);
	u32 k = mds_get<u32>(d, 144), v = mds_get<u32>(d, 152);
	std::string key(reinterpret_cast<const char *>(d + 160), k);
	std::string value(reinterpret_cast<const char *>(d + 160 + k), v);
	log_request(MDS_KVSTORE, op, flags, key);
	kv_out out;
	auto found = g.store.find(key);
	switch (op) {
	case MDS_KV_PUT:
		// The ttl comes from offset 112; the reply carries the stored item as its one record.
		change(key, value, mds_get<u64>(d, 112), 0);
		out.add(item_view(key, g.store[key]));
		return send_kv(req, op, out);
	case MDS_KV_GET:
		if (found == g.store.end())
			return send_error(req, RUK_ERR_NOTFOUND);
		out.add(item_view(key, found->second));
		return send_kv(req, op, out);
	case MDS_KV_KEEPALIVE:
		if (found == g.store.end())
			return send_error(req, RUK_ERR_NOTFOUND);
		// Renews from now with the item's own ttl, without a revision or event; an item with ttl 0
		// keeps expires_ms 0.
		found->second.expires_ms = expiry_ms(found->second.ttl);
		return send_kv(req, op, out);
	case MDS_KV_RANGE:
		// For a range, and for a watch below, the value field carries the end key.
		return kv_range(req, key, value, flags);
	case MDS_KV_WATCH: {
		u64 from = mds_get<u64>(d, 56);
		// Matching events answer at once, and FL_NON_BLOCKING answers even with none; otherwise
		// the request is parked until watch_wait_ms from now.
		if (collect_events(&out, key, value, from) || (flags & MDS_KV_FL_NON_BLOCKING))
			return send_kv(req, op, out);
		g.watches.push_back({req, key, value, from, get_abs_time_ms() + g.o.watch_wait_ms});
		return;
	}
	case MDS_KV_DELETE:
		if (found == g.store.end())
			return send_error(req, RUK_ERR_NOTFOUND);
		change(key, {}, 0, MDS_KV_EV_DELETED);
		return send_kv(req, op, out);
	default:
		return send_error(req, RUK_ERR_NOTSUP);
	}
}

// -------------------------------------------------------------- namespace
//
// Entries {id, is-directory, size} by name; ids from 1000, never reused.
// Leases by connection and name. File and lease requests are answered by the
// rules the lease check predicts, in the same order; errors are 8 (not
// found), 20 (lease needed) and 26 (not empty). Without POSIX paths names are
// flat, and listings show each "/"-ended prefix of a name as a directory to
// be listed by path.

struct entry {
	u64 id;
	bool is_dir;
	u64 size;
};

struct lease_key {
	// Compared only by address, so leases of one connection never satisfy another connection's
	// check.
	const void *conn; // the request's connection, compared only
	std::string name;
	auto operator<=>(const lease_key &) const = default;
};

struct ns_state {
	std::map<std::string, entry> names;
	// Bits are MDS_LEASE_EXCL or MDS_LEASE_SHARED, as lease_request stores them.
	std::map<lease_key, u32> leases; // granted lease bits
	u64 next_id = 1000;
	u32 file_requests = 0; // file and lease requests, for --retry-file-every
	u32 file_replies = 0;  // successful file replies, for --lie-at
	u32 map_requests = 0;
	// Servers named by failure reports; map replies leave them out from then on.
	std::vector<u64> failed_cs;
};
ns_state ns;

// Chunk servers; one id has its top bit set.
const u64 chunk_servers[] = {1, 2, 3 | MDS_CS_ID_TOP, 7, 9};

const void *conn_of(ruk_rpc_msg *req)
{
	return req->priv.conn;
}

bool has_children(const std::string &name)
{
	// upper_bound(name + "/") gives the first name after "name/"; with names "a" and "a/b", for
	// "a" it finds "a/b", whose first two bytes are "a/", so "a" has children.
	auto it = ns.names.upper_bound(name + "/");
	return it != ns.names.end() && it->first.compare(0, name.size() + 1, name + "/") == 0;
}

// Every "/"-ended prefix of name is an existing directory.
bool ancestors_are_dirs(const std::string &name)
{
	// For "a/b/c" this checks "a" and "a/b"; a name without a slash passes.
	for (size_t i = name.find('/'); i != std::string::npos; i = name.find('/', i + 1)) {
		auto it = ns.names.find(name.substr(0, i));
		if (it == ns.names.end() || !it->second.is_dir)
			return false;
	}
	return true;
}

bool exclusive(ruk_rpc_msg *req, const std::string &name)
{
	auto it = ns.leases.find({conn_of(req), name});
	return it != ns.leases.end() && (it->second & MDS_LEASE_EXCL);
}

void change_ns()
{
	ns_gen_bump();
}

struct file_result {
	int err; // 0 or a positive error code
	u32 result;
	u64 id;
	bool is_dir;
};

file_result rename_entry(ruk_rpc_msg *req, u64 src_id, const std::string &target, bool posix)
{
	auto src = ns.names.end();
	// Ids are never reused, so at most one entry matches the scan.
	for (auto it = ns.names.begin(); it != ns.names.end(); ++it)
		if (it->second.id == src_id)
			src = it;
	if (src == ns.names.end())
		return {RUK_ERR_NOTFOUND, 0, 0, false};
	std::string source = src->first;
	// Both names need an exclusive lease on this connection, even when the target doesn't exist
	// yet.
	if (!exclusive(req, source) || !exclusive(req, target))
		return {RUK_ERR_LEASE, 0, 0, false};
	if (posix && has_children(source))
		return {RUK_ERR_NOTEMPTY, 0, 0, false};
	if (posix && !ancestors_are_dirs(target))
		return {RUK_ERR_NOTFOUND, 0, 0, false};
	if (posix && has_children(target))
		return {RUK_ERR_NOTEMPTY, 0, 0, false};
	entry e = src->second;
	// Renaming onto itself changes nothing and reports result 0.
	if (source == target)
		return {0, 0, e.id, e.is_dir};
	// Overwriting an existing target reports DELETED along with RENAMED, and the target's old
	// entry is lost.
	u32 result = MDS_FILE_RENAMED | (ns.names.count(target) ? MDS_FILE_DELETED : 0);
	ns.names.erase(source);
	ns.names[target] = e;
	change_ns();
	return {0, result, e.id, e.is_dir};
}

file_result file_op(ruk_rpc_msg *req, u32 op, u32 flags, u64 id, u64 size, const std::string &name)
{
	bool posix = flags & MDS_FL_POSIX;
	if (op == MDS_FILE_RENAME)
		return rename_entry(req, id, name, posix);
	// A POSIX resolve fails when a parent is missing or isn't a directory.
	if (op == MDS_FILE_RESOLVE && posix && !ancestors_are_dirs(name))
		return {RUK_ERR_NOTFOUND, 0, 0, false};
	auto it = ns.names.find(name);
	bool exists = it != ns.names.end();
	if (!exists && !(flags & (MDS_FILE_FL_CREATE | MDS_FILE_FL_DELETE)))
		return {RUK_ERR_NOTFOUND, 0, 0, false};
	// Deleting a missing name succeeds with result 0 and id 0, with no lease check.
	if (!exists && (flags & MDS_FILE_FL_DELETE))
		return {0, 0, 0, false};
	// FL_1, create and delete all need an exclusive lease, also when creating a name that already
	// exists.
	if ((flags & (MDS_FILE_FL_1 | MDS_FILE_FL_CREATE | MDS_FILE_FL_DELETE)) && !exclusive(req, name))
		return {RUK_ERR_LEASE, 0, 0, false};
	if (posix && (flags & MDS_FILE_FL_DELETE) && has_children(name))
		return {RUK_ERR_NOTEMPTY, 0, 0, false};
	// Delete is tested before create, so a request with both flags deletes.
	if (flags & MDS_FILE_FL_DELETE) {
		entry e = it->second;
		ns.names.erase(it);
		change_ns();
		return {0, MDS_FILE_DELETED, e.id, e.is_dir};
	}
	if ((flags & MDS_FILE_FL_CREATE) && !exists) {
		// A new entry is a directory only with POSIX and FL_1 together; size comes from the
		// request.
		bool dir = posix && (flags & MDS_FILE_FL_1);
		entry e{ns.next_id++, dir, size};
		ns.names[name] = e;
		change_ns();
		return {0, MDS_FILE_CREATED, e.id, dir};
	}
	// An existing name, with or without create, returns its id and result 0.
	return {0, 0, it->second.id, it->second.is_dir};
}

// The name of a file or lease request, within the request's length.
bool request_name(const u8 *d, u32 len, std::string *name)
{
	// The name's length is at 176 and its bytes start at 180.
	if (len < 180 || mds_get<u32>(d, 176) > len - 180)
		return false;
	name->assign(reinterpret_cast<const char *>(d + 180), mds_get<u32>(d, 176));
	return true;
}

bool retry_file_now()
{
	ns.file_requests++;
	// One counter serves file and lease requests; with N of 3 the 3rd and 6th get RUK_ERR_RETRY,
	// after being logged.
	return g.o.retry_file_every && ns.file_requests % g.o.retry_file_every == 0;
}

void file_request(ruk_rpc_msg *req, const u8 *d, u32 len)
{
	std::string name;
	if (!request_name(d, len, &name)) {
		log_request(MDS_FILE, 0, 0, "<malformed>");
		return send_error(req, RUK_ERR_BADDATA);
	}
	u32 op = mds_get<u32>(d, 48), flags = mds_get<u32>(d, 52);
	log_request(MDS_FILE, op, flags, name);
	if (retry_file_now())
		return send_error(req, RUK_ERR_RETRY);
	// Ops above MDS_FILE_RENAME get RUK_ERR_NOTSUP; the id comes from 72 and the size from 88.
	file_result r = op <= MDS_FILE_RENAME
				? file_op(req, op, flags, mds_get<u64>(d, 72), mds_get<u64>(d, 88), name)
				: file_result{RUK_ERR_NOTSUP, 0, 0, false};
	if (r.err)
		return send_error(req, static_cast<u32>(r.err));
	if (g.o.lie_at && ++ns.file_replies == g.o.lie_at)
		r.result = r.result == 0 ? MDS_FILE_CREATED : 0;
	send_reply(req, 96, [&](u8 *p) {
		mds_put<u32>(p, 56, r.result);
		mds_put<u64>(p, 72, r.id);
		// The directory flag goes in byte 81 of the reply.
		p[81] = r.is_dir ? MDS_FILE_DIR_BIT : 0;
	});
}

void lease_request(ruk_rpc_msg *req, const u8 *d, u32 len)
{
	std::string name;
	if (!request_name(d, len, &name)) {
		log_request(MDS_LEASE, 0, 0, "<malformed>");
		return send_error(req, RUK_ERR_BADDATA);
	}
	u32 flags = mds_get<u32>(d, 48);
	log_request(MDS_LEASE, 0, flags, name);
	if (retry_file_now())
		return send_error(req, RUK_ERR_RETRY);
	lease_key key{conn_of(req), name};
	auto held = ns.leases.find(key);
	bool has = held != ns.leases.end();
	// IF_HELD asks for action only on a lease this connection already holds.
	if ((flags & MDS_LEASE_IF_HELD) && !has)
		return send_error(req, RUK_ERR_NOTFOUND);
	u32 result = 0, bits = has ? held->second : 0;
	if (flags & (MDS_LEASE_SHARED | MDS_LEASE_EXCL)) {
		result = MDS_LEASE_GRANTED;
		// EXCL wins when both bits are asked, and the new bits replace whatever was held.
		bits = flags & MDS_LEASE_EXCL ? MDS_LEASE_EXCL : MDS_LEASE_SHARED;
		ns.leases[key] = bits;
	} else if (has && flags != MDS_LEASE_QUERY) {
		result = MDS_LEASE_RELEASED;
		ns.leases.erase(held);
		bits = 0;
	}
	u64 id = 0;
	auto it = ns.names.find(name);
	// The id is given only for an existing name whose parents are directories when POSIX is set.
	if ((flags & MDS_LEASE_WANT_ID) && it != ns.names.end() &&
	    (!(flags & MDS_FL_POSIX) || ancestors_are_dirs(name))) {
		result |= MDS_LEASE_DETAILS;
		id = it->second.id;
	}
	send_reply(req, 80, [&](u8 *p) {
		mds_put<u32>(p, 48, bits);
		mds_put<u32>(p, 52, result);
		mds_put<u64>(p, 64, id);
	});
}

// ---------------------------------------------------------------- listings

struct listed {
	std::string name;
	u32 kind;
	u64 id;
	// Orders by name, then by kind, so a file and a directory of one name stay distinct and the
	// cookie's upper_bound lands just past the last entry sent.
	bool operator<(const listed &o) const { return name != o.name ? name < o.name : kind < o.kind; }
};

// The entries of directory `dir` ("" is the root), sorted.
std::vector<listed> list_dir(const std::string &dir, bool posix)
{
	// For the root the prefix is empty, and every name matches it.
	std::string prefix = dir.empty() ? "" : dir + "/";
	std::vector<listed> out;
	std::string last_dir;
	for (auto it = ns.names.lower_bound(prefix); it != ns.names.end(); ++it) {
		if (it->first.compare(0, prefix.size(), prefix) != 0)
			break;
		std::string rest = it->first.substr(prefix.size());
		size_t slash = rest.find('/');
		if (posix) {
			// POSIX listings show only direct children, each with its own kind and id.
			if (slash != std::string::npos)
				continue;
			u32 kind = it->second.is_dir ? MDS_DIRENT_DIR | MDS_DIRENT_LIST : MDS_DIRENT_FILE;
			out.push_back({rest, kind, it->second.id});
			continue;
		}
		if (slash != std::string::npos) {
			std::string sub = rest.substr(0, slash);
			// Names sharing a prefix are contiguous in the sorted map, so comparing with last_dir
			// adds each synthetic directory once, with id 0.
			if (sub != last_dir)
				out.push_back({sub, MDS_DIRENT_DIR | MDS_DIRENT_LIST, 0});
			last_dir = sub;
		} else {
			out.push_back({rest, MDS_DIRENT_FILE, it->second.id});
		}
	}
	std::sort(out.begin(), out.end());
	return out;
}

void readdir_request(ruk_rpc_msg *req, const u8 *d, u32 len)
{
	if (len < 88) {
		log_request(MDS_READDIR, 0, 0, "<malformed>");
		return send_error(req, RUK_ERR_BADDATA);
	}
	bool posix = mds_get<u32>(d, 64) & MDS_FL_POSIX;
	u32 plen = mds_get<u32>(d, 80);
	// The path record starts at 80, so with a path the cookie follows it; without one the cookie
	// sits at 88.
	size_t base = plen ? mds_rec_size(plen) + 80 : 88;
	std::string dir;
	if (plen) {
		if (base > len) {
			log_request(MDS_READDIR, 5, 0, "<malformed>");
			return send_error(req, RUK_ERR_BADDATA);
		}
		dir.assign(reinterpret_cast<const char *>(d + 84), plen);
	}
	// The cookie: the last entry of the previous page, whole.
	bool has_cookie = mds_get<u32>(d, 52) == 1;
	listed cookie{};
	if (has_cookie) {
		// The cookie holds its kind at base, name length at base + 16 and the name from base + 20.
		if (base + 20 > len || mds_get<u32>(d, base + 16) > len - base - 20) {
			log_request(MDS_READDIR, 5, 0, "<malformed>");
			return send_error(req, RUK_ERR_BADDATA);
		}
		cookie.kind = mds_get<u32>(d, base);
		cookie.name.assign(reinterpret_cast<const char *>(d + base + 20), mds_get<u32>(d, base + 16));
	}
	u64 dir_id = mds_get<u64>(d, 72);
	log_request(MDS_READDIR, 5, posix ? MDS_FL_POSIX : 0, plen ? dir : std::to_string(dir_id));
	// A leading "/" is dropped so paths match the stored names.
	if (!dir.empty() && dir[0] == '/')
		dir.erase(0, 1);
	// Without a path a nonzero id picks the directory by scan; id 0 lists the root.
	if (!plen && dir_id) {
		auto it = std::find_if(ns.names.begin(), ns.names.end(),
				       [&](const auto &e) { return e.second.id == dir_id; });
		if (it == ns.names.end())
			return send_error(req, RUK_ERR_NOTFOUND);
		dir = it->first;
	}
	if (posix && !dir.empty()) {
		auto it = ns.names.find(dir);
		if (it == ns.names.end())
			return send_error(req, RUK_ERR_NOTFOUND);
		if (!it->second.is_dir)
			return send_error(req, RUK_ERR_NOTDIR);
	}
	std::vector<listed> all = list_dir(dir, posix);
	auto from = has_cookie ? std::upper_bound(all.begin(), all.end(), cookie) : all.begin();
	// The body is built in a scratch buffer; bytes below 48 belong to the header and generation,
	// which send_reply writes.
	std::vector<u8> body(mds_max_msg);
	u32 off = 80 + mds_put_rec(body.data() + 80, dir), count = 0;
	const u32 end_size = mds_dirent_size(0);
	for (; from != all.end() && count < g.o.readdir_page; ++from, ++count) {
		// Each entry must leave room for the end marker. With readdir_page 2 and entries x, y, z,
		// page one sends x and y; page two, after cookie y, sends z and the end marker.
		if (off + mds_dirent_size(static_cast<u32>(from->name.size())) + end_size > mds_max_msg)
			break;
		off += mds_put_dirent(body.data() + off, from->kind, from->id, from->name);
	}
	// The end marker is sent only on the last page and counts as an entry.
	if (from == all.end()) {
		off += mds_put_dirent(body.data() + off, MDS_DIRENT_END, 0, {});
		count++;
	}
	if (bad_turn("readdir-name")) // the first entry's name runs past the end
		mds_put<u32>(body.data(), 80 + mds_rec_size(static_cast<u32>(dir.size())) + 16, 4000);
	send_reply(req, off, [&](u8 *p) {
		// The count at 52 is written after the copy, over the scratch buffer's zero.
		memcpy(p + 48, body.data() + 48, off - 48);
		mds_put<u32>(p, 52, count);
	});
}

// -------------------------------------------------------------------- maps

void map_request(ruk_rpc_msg *req, const u8 *d, u32 len)
{
	if (len < 176) {
		log_request(MDS_MAP, 0, 0, "<malformed>");
		return send_error(req, RUK_ERR_BADDATA);
	}
	u64 file_id = mds_get<u64>(d, 48);
	u32 flags = mds_get<u32>(d, 64);
	log_request(MDS_MAP, 0, flags, std::to_string(file_id));
	// A report is printed and then still answered with a map, echoing the request's token.
	if (flags == MDS_MAP_FL_REPORT) {
		u32 reason = mds_get<u32>(d, 68);
		u64 cs = mds_get<u64>(d, 72);
		char line[96];
		int n = snprintf(line, sizeof(line), "MAP report reason=%u cs=%" PRIu64 "\n", reason, cs);
		fwrite(line, 1, static_cast<size_t>(n), stdout);
		if (reason == MDS_MAP_CS_FAILURE)
			ns.failed_cs.push_back(cs);
	}
	ns.map_requests++;
	// Reports count toward retry_map_every as well.
	if (g.o.retry_map_every && ns.map_requests % g.o.retry_map_every == 0)
		return send_error(req, RUK_ERR_RETRY);
	if (bad_turn("map-count")) {
		// A full-size reply whose server count byte claims 255.
		return send_reply(req, mds_max_msg, [](u8 *p) { p[172] = 255; });
	}
	u8 token[mds_map_token_len];
	if (flags == MDS_MAP_FL_REPORT)
		memcpy(token, d + 80, sizeof(token)); // echoed back
	else
		for (size_t i = 0; i < sizeof(token); i++)
			token[i] = static_cast<u8>(ns.map_requests + i);
	std::vector<u64> servers;
	for (u64 cs : chunk_servers)
		if (std::find(ns.failed_cs.begin(), ns.failed_cs.end(), cs) == ns.failed_cs.end())
			servers.push_back(cs);
	// Example: no failures and map_requests 4 send indices 4, 0 and 1, that is servers 9, 1 and 2;
	// with all five failed, count is 0 and no modulo runs.
	u32 count = static_cast<u32>(std::min<size_t>(servers.size(), 3));
	send_reply(req, 176 + count * 24, [&](u8 *p) {
		memcpy(p + 80, token, sizeof(token));
		// The request's offset at 56, shifted right by 20, with the top bit set when the file id
		// is odd.
		mds_put<u64>(p, 120, mds_get<u64>(d, 56) >> 20 | MDS_CS_ID_TOP * (file_id & 1));
		p[172] = static_cast<u8>(count);
		for (u32 i = 0; i < count; i++)
			mds_put<u64>(p, 176 + i * 24, servers[(ns.map_requests + i) % servers.size()]);
	});
}

int input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	const auto *d = static_cast<const u8 *>(ruk_rpc_msg_data(req));
	// Handlers check every field offset against this length before reading.
	u32 len = req->msg.size;
	switch (rpc_hdr(req)->type) {
	case MDS_KVSTORE:
		kv_request(req, d, len);
		return 0;
	case MDS_FILE:
		file_request(req, d, len);
		return 0;
	case MDS_LEASE:
		lease_request(req, d, len);
		return 0;
	case MDS_READDIR:
		readdir_request(req, d, len);
		return 0;
	case MDS_MAP:
		map_request(req, d, len);
		return 0;
	default:
		// 2 tells the library the request wasn't handled.
		return 2;
	}
}

void on_auth(ruk_rpc_ep *ep, int peer)
{
	ruk_log(5, "metadata-fake-server: peer %d authenticated", peer);
	ruk_rpc_enable(ep, 0);
}

// Built once by an immediately called lambda; every op besides input and auth stays zero.
const rpc_ops server_ops = [] {
	rpc_ops o{};
	o.input = input;
	o.auth = on_auth;
	return o;
}();

void start(void *)
{
	ruk_netaddr addr;
	if (ruk_parse_netaddr(g.o.listen, &addr))
		ruk_fatal("Can't resolve addr '%s'", g.o.listen);
	g.ep = ruk_rpc_create(&g.engine, &rpc_param_default, &server_ops);
	if (!g.ep)
		ruk_fatal("Failed to create rpc object");
	if (g.o.cluster) {
		// With -c, every connection must authenticate with the "digest" method before its requests
		// reach input.
		g.ep->flags |= RUK_RPC_EP_AUTH_REQUIRED;
		g.engine.method = "digest";
	}
	if (int r = ruk_rpc_listen_ext(g.ep, &addr))
		ruk_fatal("can't listen on %s (%d)", g.o.listen, r);
	// The tick starts only once the endpoint listens.
	init_timer(&g.proc, &g.tick, on_tick, nullptr);
	mod_timer(&g.tick, tick_ms);
	printf("listening on %s\n", g.o.listen);
}

void parse(int argc, char **argv)
{
	// Values from 256 upward can't clash with the short option letters.
	enum { RANGE_PAGE = 256, PRELOAD, SCRIPT, WATCH_WAIT, DUMP, LOG, BAD, KEY_FILE, READDIR_PAGE,
	       LIE_AT, RETRY_MAP, RETRY_FILE };
	static const option longs[] = {
		{"range-page", required_argument, nullptr, RANGE_PAGE},
		{"kv-preload", required_argument, nullptr, PRELOAD},
		{"kv-script", required_argument, nullptr, SCRIPT},
		{"watch-wait", required_argument, nullptr, WATCH_WAIT},
		{"dump", required_argument, nullptr, DUMP},
		{"log", required_argument, nullptr, LOG},
		{"bad-reply", required_argument, nullptr, BAD},
		{"key-file", required_argument, nullptr, KEY_FILE},
		{"readdir-page", required_argument, nullptr, READDIR_PAGE},
		{"lie-at", required_argument, nullptr, LIE_AT},
		{"retry-map-every", required_argument, nullptr, RETRY_MAP},
		{"retry-file-every", required_argument, nullptr, RETRY_FILE},
		{},
	};
	options &o = g.o;
	for (int c; (c = getopt_long(argc, argv, "l:n:c:", longs, nullptr)) != -1;) {
		switch (c) {
		case 'l': o.listen = optarg; break;
		case 'n': o.node_id = number(optarg); break;
		case 'c': o.cluster = optarg; break;
		// A page size of 0 becomes 1.
		case RANGE_PAGE: o.range_page = std::max(1u, number(optarg)); break;
		case PRELOAD: o.kv_preload = number(optarg); break;
		case SCRIPT: o.kv_script = optarg; break;
		case WATCH_WAIT: o.watch_wait_ms = number(optarg); break;
		case DUMP: o.dump = optarg; break;
		case LOG: o.log = optarg; break;
		case KEY_FILE: o.key_file = optarg; break;
		case READDIR_PAGE: o.readdir_page = std::max(1u, number(optarg)); break;
		case LIE_AT: o.lie_at = number(optarg); break;
		case RETRY_MAP: o.retry_map_every = number(optarg); break;
		case RETRY_FILE: o.retry_file_every = number(optarg); break;
		case BAD: {
			// Every kind needs "@N", readdir-name or not.
			const char *at = strchr(optarg, '@');
			if (!at)
				usage();
			o.bad_kind.assign(optarg, static_cast<size_t>(at - optarg));
			o.bad_at = number(at + 1);
			if (o.bad_kind != "short" && o.bad_kind != "kv-zero-record" &&
			    o.bad_kind != "map-count" && o.bad_kind != "readdir-name")
				usage();
			break;
		}
		default: usage();
		}
	}
	// -l is required and no positional arguments are allowed.
	if (!o.listen || optind != argc)
		usage();
}

} // namespace

int main(int argc, char **argv)
{
	// Line buffering puts each REQ line on stdout as soon as it is printed.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	// A write to a closed pipe or socket then fails with an error instead of ending the process.
	signal(SIGPIPE, SIG_IGN);
	parse(argc, argv);
	ruk_check_build_version(RUK_BUILD_VERSION);
	// The cluster secret is loaded before the engine exists, so a missing key stops the server
	// before it listens.
	if (g.o.cluster && ruk_auth_init(g.o.cluster, g.o.key_file, 0))
		ruk_fatal("can't load the secret of cluster '%s'", g.o.cluster);
	// O_APPEND puts each write at the end of the file, even when it is shared with other writers.
	if (g.o.log && (g.log_fd = open(g.o.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
		ruk_fatal("can't open the request log %s", g.o.log);
	if (g.o.kv_script)
		load_script(g.o.kv_script);
	// Preloaded keys k000, k001, ... get revisions 1 to N directly, bypassing change, so no dump
	// is written per key and no watch is checked.
	for (u32 i = 0; i < g.o.kv_preload; i++) {
		char k[16], v[16];
		snprintf(k, sizeof(k), "k%03u", i);
		snprintf(v, sizeof(v), "v%03u", i);
		g.rev++;
		g.store[k] = item{v, g.rev, 0, 0};
		g.events.push_back({k, v, g.rev, 0, 0});
	}
	// Written even for an empty store, so the dump file exists from the start.
	write_dump();
	if (ruk_process_init(&g.proc))
		ruk_fatal("ruk_process_init failed");
	rpc_engine_setup(&g.proc, &g.engine, g.o.node_id);
	// start runs as a job once the event loop is running; from then on all state is touched only
	// from that loop.
	ruk_job_init(&g.proc, &g.start, start, nullptr);
	ruk_job_wakeup(&g.start);
	if (ruk_process_start(&g.proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	return ruk_process_wait(&g.proc);
}
