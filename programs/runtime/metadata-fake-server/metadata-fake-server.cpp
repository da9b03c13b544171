// metadata-fake-server: a test stand-in for the metadata server's key-value
// store, speaking the requests of the key-value clients over the RPC library.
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
// 0x5; keep-alive renews it; a delete is an event with flag 0x4.
//
// With -c the server authenticates every connection with the secret of that
// cluster, from --key-file or else the file RUK_AUTH_KEY_FILE names.
//
// All state lives on the engine's one loop.
#include <cerrno>
#include <cinttypes>
#include <csignal>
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

constexpr u32 tick_ms = 50;

struct options {
	const char *listen = nullptr;
	u64 node_id = 1;
	const char *cluster = nullptr;
	const char *key_file = nullptr; // else RUK_AUTH_KEY_FILE
	u32 range_page = 100;
	u32 kv_preload = 0;
	const char *kv_script = nullptr;
	u32 watch_wait_ms = 1000;
	const char *dump = nullptr;
	const char *log = nullptr;
	std::string bad_kind;
	u32 bad_at = 0;
};

struct item {
	std::string value;
	u64 gen;
	u64 ttl;	 // seconds; 0 none
	u64 expires_ms;	 // 0 none
};

struct event {
	std::string key, value;
	u64 gen;
	u64 ttl;
	u32 flags;
};

struct script_line {
	u32 page;
	bool put;
	std::string key, value;
};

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
	u64 ns_gen = 1;
	u64 rev = 0;
	std::map<std::string, item> store;
	std::vector<event> events;
	std::vector<script_line> script;
	u32 pages_served = 0;
	u32 replies = 0;
	std::list<pending_watch> watches;
};

server g;

[[noreturn]] void usage()
{
	fprintf(stderr,
		"usage: metadata-fake-server -l ADDR [-n NODE_ID] [-c CLUSTER [--key-file FILE]]\n"
		"       [--range-page N] [--kv-preload N] [--kv-script FILE] [--watch-wait MS]\n"
		"       [--dump FILE] [--log FILE] [--bad-reply short|kv-zero-record@N]\n");
	exit(2);
}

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
	int n = snprintf(line, sizeof(line), "REQ %u op=%u flags=%#x name=%.*s\n", type, op, flags,
			 static_cast<int>(std::min<size_t>(name.size(), 160)), name.data());
	n = std::min<int>(n, sizeof(line) - 1);
	fwrite(line, 1, static_cast<size_t>(n), stdout);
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
	std::string tmp = std::string(g.o.dump) + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0 ||
	    rename(tmp.c_str(), g.o.dump) != 0)
		ruk_fatal("can't write the dump %s", g.o.dump);
}

// -------------------------------------------------------------- the store

void watches_changed();

void change(const std::string &key, const std::string &value, u64 ttl, u32 ev_flags)
{
	g.rev++;
	if (ev_flags & MDS_KV_EV_DELETED) {
		g.store.erase(key);
	} else {
		u64 exp = ttl ? get_abs_time_ms() + ttl * 1000 : 0;
		g.store[key] = item{value, g.rev, ttl, exp};
	}
	g.events.push_back({key, ev_flags ? std::string() : value, g.rev, ttl, ev_flags});
	write_dump();
	watches_changed();
}

void expire_items()
{
	u64 now = get_abs_time_ms();
	std::vector<std::string> gone;
	for (const auto &[k, it] : g.store)
		if (it.expires_ms && it.expires_ms <= now)
			gone.push_back(k);
	for (const std::string &k : gone)
		change(k, {}, 0, MDS_KV_EV_EXPIRED);
}

void apply_script(u32 page)
{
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

// The N-th reply is malformed when --bad-reply asks for it: true when `kind`
// is the one asked for and this is its turn.
bool bad_now(const char *kind)
{
	return g.o.bad_at && g.replies == g.o.bad_at && g.o.bad_kind == kind;
}

void send_error(ruk_rpc_msg *req, u32 code)
{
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
	g.replies++;
	if (bad_now("short"))
		len = RUK_RPC_HDR_SIZE;
	ruk_rpc_msg *r = ruk_alloc_response(req, len);
	RUK_CHECK(r);
	auto *d = static_cast<u8 *>(ruk_rpc_msg_data(r));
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
	if (g.o.bad_at && g.replies + 1 == g.o.bad_at && g.o.bad_kind == "kv-zero-record") {
		// One record that claims a length of 0.
		out.payload.assign(64, 0);
		mds_put<u32>(out.payload.data(), 40, 1);
		out.payload[56] = 'k';
	}
	send_reply(req, static_cast<u32>(104 + out.payload.size()), [&](u8 *d) {
		mds_put<u32>(d, 48, op);
		mds_put<u32>(d, 52, out.flags);
		mds_put<u64>(d, 56, g.rev);
		mds_put<u32>(d, 100, static_cast<u32>(out.payload.size()));
		memcpy(d + 104, out.payload.data(), out.payload.size());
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
		if (e.gen <= from || e.key < key || e.key >= end)
			continue;
		mds_kv_item it{.generation = e.gen, .ttl = e.ttl, .flags = e.flags, .key = e.key, .value = e.value};
		if (!out->fits(it))
			break;
		out->add(it);
		any = true;
	}
	return any;
}

void watches_changed()
{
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
	mod_timer(&g.tick, tick_ms);
}

void kv_range(ruk_rpc_msg *req, const std::string &key, const std::string &end, u32 flags)
{
	kv_out out;
	u32 n = 0;
	auto it = flags & MDS_KV_FL_SKIP_EQUAL ? g.store.upper_bound(key) : g.store.lower_bound(key);
	for (; it != g.store.end() && it->first < end; ++it) {
		mds_kv_item v = item_view(it->first, it->second);
		if (n == g.o.range_page || !out.fits(v)) {
			out.flags |= MDS_KV_REPLY_MORE;
			break;
		}
		out.add(v);
		n++;
	}
	send_kv(req, MDS_KV_RANGE, out);
	apply_script(++g.pages_served);
}

void kv_request(ruk_rpc_msg *req, const u8 *d, u32 len)
{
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
		if (found->second.ttl)
			found->second.expires_ms = get_abs_time_ms() + found->second.ttl * 1000;
		return send_kv(req, op, out);
	case MDS_KV_RANGE:
		return kv_range(req, key, value, flags);
	case MDS_KV_WATCH: {
		u64 from = mds_get<u64>(d, 56);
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

int input(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	const auto *d = static_cast<const u8 *>(ruk_rpc_msg_data(req));
	u32 len = req->msg.size;
	switch (rpc_hdr(req)->type) {
	case MDS_KVSTORE:
		kv_request(req, d, len);
		return 0;
	default:
		return 2;
	}
}

void on_auth(ruk_rpc_ep *ep, int peer)
{
	ruk_log(5, "metadata-fake-server: peer %d authenticated", peer);
	ruk_rpc_enable(ep, 0);
}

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
		g.ep->flags |= RUK_RPC_EP_AUTH_REQUIRED;
		g.engine.method = "digest";
	}
	if (int r = ruk_rpc_listen_ext(g.ep, &addr))
		ruk_fatal("can't listen on %s (%d)", g.o.listen, r);
	init_timer(&g.proc, &g.tick, on_tick, nullptr);
	mod_timer(&g.tick, tick_ms);
	printf("listening on %s\n", g.o.listen);
}

void parse(int argc, char **argv)
{
	enum { RANGE_PAGE = 256, PRELOAD, SCRIPT, WATCH_WAIT, DUMP, LOG, BAD, KEY_FILE };
	static const option longs[] = {
		{"range-page", required_argument, nullptr, RANGE_PAGE},
		{"kv-preload", required_argument, nullptr, PRELOAD},
		{"kv-script", required_argument, nullptr, SCRIPT},
		{"watch-wait", required_argument, nullptr, WATCH_WAIT},
		{"dump", required_argument, nullptr, DUMP},
		{"log", required_argument, nullptr, LOG},
		{"bad-reply", required_argument, nullptr, BAD},
		{"key-file", required_argument, nullptr, KEY_FILE},
		{},
	};
	options &o = g.o;
	for (int c; (c = getopt_long(argc, argv, "l:n:c:", longs, nullptr)) != -1;) {
		switch (c) {
		case 'l': o.listen = optarg; break;
		case 'n': o.node_id = number(optarg); break;
		case 'c': o.cluster = optarg; break;
		case RANGE_PAGE: o.range_page = std::max(1u, number(optarg)); break;
		case PRELOAD: o.kv_preload = number(optarg); break;
		case SCRIPT: o.kv_script = optarg; break;
		case WATCH_WAIT: o.watch_wait_ms = number(optarg); break;
		case DUMP: o.dump = optarg; break;
		case LOG: o.log = optarg; break;
		case KEY_FILE: o.key_file = optarg; break;
		case BAD: {
			const char *at = strchr(optarg, '@');
			if (!at)
				usage();
			o.bad_kind.assign(optarg, static_cast<size_t>(at - optarg));
			o.bad_at = number(at + 1);
			if (o.bad_kind != "short" && o.bad_kind != "kv-zero-record")
				usage();
			break;
		}
		default: usage();
		}
	}
	if (!o.listen || optind != argc)
		usage();
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IOLBF, 0);
	signal(SIGPIPE, SIG_IGN);
	parse(argc, argv);
	ruk_check_build_version(RUK_BUILD_VERSION);
	if (g.o.cluster && ruk_auth_init(g.o.cluster, g.o.key_file, 0))
		ruk_fatal("can't load the secret of cluster '%s'", g.o.cluster);
	if (g.o.log && (g.log_fd = open(g.o.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
		ruk_fatal("can't open the request log %s", g.o.log);
	if (g.o.kv_script)
		load_script(g.o.kv_script);
	for (u32 i = 0; i < g.o.kv_preload; i++) {
		char k[16], v[16];
		snprintf(k, sizeof(k), "k%03u", i);
		snprintf(v, sizeof(v), "v%03u", i);
		g.rev++;
		g.store[k] = item{v, g.rev, 0, 0};
		g.events.push_back({k, v, g.rev, 0, 0});
	}
	write_dump();
	if (ruk_process_init(&g.proc))
		ruk_fatal("ruk_process_init failed");
	rpc_engine_setup(&g.proc, &g.engine, g.o.node_id);
	ruk_job_init(&g.proc, &g.start, start, nullptr);
	ruk_job_wakeup(&g.start);
	if (ruk_process_start(&g.proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	return ruk_process_wait(&g.proc);
}
