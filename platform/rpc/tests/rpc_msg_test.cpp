// Messages and ids: allocation and alignment, ids that never repeat across
// threads, what ruk_rpc_call refuses, UNIX-domain paths that must fit, and a
// message of this library carried intact by a framed runtime socket.
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_testlib.h"
#include "ruk/errors.h"

extern "C" int ruk_rpc_c_compat_check(void);

using namespace rpctest;

namespace {

struct done_log {
	std::mutex lock;
	std::vector<u32> codes;
	std::vector<std::vector<u8>> ids;
};

void log_done(ruk_rpc_msg *reply)
{
	auto *l = reinterpret_cast<done_log *>(reply->user[0]);
	std::lock_guard<std::mutex> g(l->lock);
	l->codes.push_back(code_of(reply));
	u8 *h = static_cast<u8 *>(ruk_rpc_msg_data(reply));
	l->ids.emplace_back(h + 8, h + 24);
	ruk_free_msg(&reply->msg);
}

int echo24(ruk_rpc_ep *, ruk_rpc_msg *req)
{
	ruk_rpc_msg *resp = ruk_alloc_response(req, 24);
	EXPECT_EQ(ruk_rpc_send(req, resp), 0);
	return 0;
}

// A path of exactly `len` bytes in a fresh directory.
std::string path_of_length(size_t len)
{
	std::string dir = "/tmp/rpc-paths-" + std::to_string(getpid());
	mkdir(dir.c_str(), 0700);
	std::string p = dir + "/";
	p += std::string(len - p.size(), 'p');
	return p;
}

} // namespace

TEST(RpcMsg, AllocAndIds)
{
	EXPECT_EQ(ruk_rpc_c_compat_check(), 0);

	// A header {size, type, zero id} and a zeroed body.
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(0x55, 100);
	ASSERT_NE(m, nullptr);
	auto *h = static_cast<rpc_msg_header *>(ruk_rpc_msg_data(m));
	EXPECT_EQ(h->length, 100u);
	EXPECT_EQ(h->type, 0x55u);
	EXPECT_EQ(m->msg.size, 100u);
	std::vector<u8> zero(100 - 8, 0);
	EXPECT_EQ(memcmp(h->id, zero.data(), zero.size()), 0) << "id or body not zeroed";
	ruk_free_msg(&m->msg);
	EXPECT_EQ(ruk_rpc_alloc_msg_w_hdr(1, 23), nullptr);
	EXPECT_EQ(ruk_rpc_alloc_output_msg(23), nullptr);
	EXPECT_EQ(ruk_rpc_alloc_aligned_msg(23, 64), nullptr);
	for (u32 align : {1u, 16u, 32u, 64u, 512u, 4096u}) {
		ruk_rpc_msg *a = ruk_rpc_alloc_aligned_msg(4096 + 32, align);
		ASSERT_NE(a, nullptr) << align;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(ruk_rpc_msg_data(a)) % align, 0u) << align;
		memset(ruk_rpc_msg_data(a), 0xa5, 4096 + 32); // the whole size is there
		ruk_free_msg(&a->msg);
	}
	EXPECT_EQ(ruk_rpc_alloc_aligned_msg(64, 3), nullptr);
	EXPECT_EQ(ruk_rpc_alloc_aligned_msg(64, 8192), nullptr);

	// Ids from several threads never repeat.
	node n(1);
	std::vector<std::vector<std::vector<u8>>> per(8);
	std::vector<std::thread> ts;
	for (int t = 0; t < 8; t++)
		ts.emplace_back([&, t] {
			for (int i = 0; i < 20000; i++) {
				u8 id[16];
				ruk_rpc_get_new_xid(n.engine(), id);
				per[t].emplace_back(id, id + 16);
			}
		});
	for (auto &t : ts)
		t.join();
	std::set<std::vector<u8>> all;
	for (auto &v : per)
		all.insert(v.begin(), v.end());
	EXPECT_EQ(all.size(), 8u * 20000u);
	for (const auto &id : all) {
		EXPECT_EQ(memcmp(id.data(), all.begin()->data(), 8), 0) << "instance differs";
		EXPECT_NE(ruk_load_le32(id.data() + 8), 0u) << "sequence 0";
		EXPECT_EQ(ruk_load_le32(id.data() + 12), 0u) << "status word set";
	}
}

// What ruk_rpc_call refuses leaves the message with the caller; an all-zero
// id is replaced; an id still outstanding is refused.
TEST(RpcMsg, CallRefusals)
{
	node server(2), client(1);
	rpc_param prm = params(1000, 100, 5000, 3);
	static const rpc_ops server_ops = ops_with([](rpc_ops &o) { o.input = echo24; });
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &server_ops);
	ruk_netaddr any = loopback(0);
	ASSERT_EQ(ruk_rpc_listen_ext(s, &any), 0) << "listen";
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, nullptr);
	done_log log;
	auto req = [&](u32 type, u32 size) {
		ruk_rpc_msg *m = request(type, size, 1);
		m->done = log_done;
		m->user[0] = reinterpret_cast<uintptr_t>(&log);
		return m;
	};

	ruk_rpc_msg *m = req(4, 24);
	EXPECT_EQ(ruk_rpc_call(c, m), -RUK_ERR_INVAL) << "no address";
	ruk_netaddr a = bound(s);
	ASSERT_EQ(ruk_rpc_set_address(c, &a), 0);
	ruk_rpc_msg *reserved = req(RUK_RPC_TYPE_RESERVED + 1, 24);
	ruk_rpc_msg *big = req(4, 4097);
	ruk_rpc_msg *bad_len = req(4, 32);
	static_cast<rpc_msg_header *>(ruk_rpc_msg_data(bad_len))->length = 24;
	for (ruk_rpc_msg *x : {reserved, big, bad_len}) {
		EXPECT_EQ(ruk_rpc_call(c, x), -RUK_ERR_INVAL);
		ruk_free_msg(&x->msg);
	}

	// Zero ids are filled; a repeated one is refused while outstanding. The
	// calls are made on the client's loop, so nothing is written before the
	// duplicate arrives.
	u8 id[16];
	ruk_rpc_get_new_xid(client.engine(), id);
	ruk_rpc_msg *dup = req(4, 24);
	client.on_loop([&] {
		EXPECT_EQ(ruk_rpc_call(c, m), 0);
		ruk_rpc_msg *own = req(4, 24);
		memcpy(static_cast<rpc_msg_header *>(ruk_rpc_msg_data(own))->id, id, 16);
		memcpy(static_cast<rpc_msg_header *>(ruk_rpc_msg_data(dup))->id, id, 16);
		EXPECT_EQ(ruk_rpc_call(c, own), 0);
		EXPECT_EQ(ruk_rpc_call(c, dup), -RUK_ERR_EXISTS);
		EXPECT_EQ(ruk_rpc_call(c, own), -RUK_ERR_EXISTS) << "the same message twice";
	});
	ASSERT_TRUE(wait_for([&] {
		std::lock_guard<std::mutex> g(log.lock);
		return log.codes.size() == 2;
	}));
	// The refused duplicate is still ours and goes once its twin is done.
	client.on_loop([&] { EXPECT_EQ(ruk_rpc_call(c, dup), 0); });
	ASSERT_TRUE(wait_for([&] {
		std::lock_guard<std::mutex> g(log.lock);
		return log.codes.size() == 3;
	}));
	EXPECT_EQ(log.codes, (std::vector<u32>{0, 0, 0}));
	EXPECT_NE(ruk_load_le32(log.ids[0].data() + 8), 0u) << "zero id not replaced";
	EXPECT_EQ(memcmp(log.ids[1].data(), id, 12), 0);
	// A closed endpoint that someone still holds refuses calls. Close drops
	// the owner's reference, so the test holds its own across it.
	ruk_rpc_get(c);
	ruk_rpc_close(c);
	ruk_rpc_msg *late = req(4, 24);
	EXPECT_EQ(ruk_rpc_call(c, late), -RUK_ERR_STOPPING);
	ruk_free_msg(&late->msg);
	ruk_rpc_put(c);
	ruk_rpc_close(s);
}

// A sockaddr_un path holds 107 bytes: 107 work, 108 are refused and leave no
// socket file. A socket file already there is replaced; another file is not.
TEST(RpcMsg, UnixPathsMustFit)
{
	node server(2), client(1);
	rpc_param prm = params(1000, 100, 5000, 3);
	static const rpc_ops server_ops = ops_with([](rpc_ops &o) { o.input = echo24; });
	std::string ok = path_of_length(107), too_long = path_of_length(108);
	ruk_rpc_ep *s = ruk_rpc_create(server.engine(), &prm, &server_ops);
	ruk_rpc_ep *c = ruk_rpc_create(client.engine(), &prm, nullptr);
	EXPECT_EQ(ruk_rpc_listen_local(s, too_long.c_str()), -RUK_ERR_INVAL);
	EXPECT_EQ(ruk_rpc_set_local(c, too_long.c_str(), 0), -RUK_ERR_INVAL);
	EXPECT_NE(access(too_long.c_str(), F_OK), 0) << "a socket file for a refused path";

	// A regular file in the way is left alone.
	int fd = open(ok.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "keep", 4), 4);
	close(fd);
	EXPECT_EQ(ruk_rpc_listen_local(s, ok.c_str()), -RUK_ERR_EXISTS);
	struct stat st;
	ASSERT_EQ(stat(ok.c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 4) << "the file was touched";
	unlink(ok.c_str());

	// A stale socket file is replaced.
	int stale = socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, ok.c_str());
	ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
	close(stale);
	ASSERT_EQ(ruk_rpc_listen_local(s, ok.c_str()), 0);
	ASSERT_EQ(ruk_rpc_set_local(c, ok.c_str(), 0), 0);
	done_log log;
	ruk_rpc_msg *m = request(4, 24, 0);
	m->done = log_done;
	m->user[0] = reinterpret_cast<uintptr_t>(&log);
	ASSERT_EQ(ruk_rpc_call(c, m), 0);
	ASSERT_TRUE(wait_for([&] {
		std::lock_guard<std::mutex> g(log.lock);
		return log.codes.size() == 1;
	}));
	EXPECT_EQ(log.codes[0], 0u);
	ruk_rpc_close(c);
	ruk_rpc_close(s);
	EXPECT_TRUE(wait_for([&] { return access(ok.c_str(), F_OK) != 0; }))
		<< "close left its socket file";
	rmdir(ok.substr(0, ok.rfind('/')).c_str());
}

// A neighbour broadcast hands a message of this library to a framed runtime
// socket with 24-byte headers; it arrives intact.
TEST(RpcMsg, FramedSocketCarriesIt)
{
	node n(1);
	struct rx_state {
		std::vector<u8> got;
		std::atomic<bool> done{false};
	} rx;
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(100, 4127);
	fill(m, 24, 9);
	std::vector<u8> sent(static_cast<u8 *>(ruk_rpc_msg_data(m)),
			     static_cast<u8 *>(ruk_rpc_msg_data(m)) + 4127);
	ruk_sockio *out = nullptr, *in = nullptr;
	n.on_loop([&] {
		out = ruk_sockio_fdinit(n.proc(), sv[0], 24, 24);
		in = ruk_sockio_fdinit(n.proc(), sv[1], 24, 24);
		ASSERT_TRUE(out && in);
		in->arg = &rx;
		in->get_msg = [](ruk_sockio *, const void *hdr) {
			u32 len = ruk_load_le32(hdr);
			ruk_msg *r = ruk_alloc_input_msg(len);
			memcpy(ruk_msg_data(r), hdr, 24);
			r->rx_off = 24;
			r->complete = [](ruk_msg *r) {
				auto *st = static_cast<rx_state *>(r->sock->arg);
				auto *d = static_cast<u8 *>(ruk_msg_data(r));
				st->got.assign(d, d + r->size);
				st->done = true;
				ruk_free_msg(r);
			};
			return r;
		};
		in->closed = out->closed = [](ruk_sockio *, int) {};
		out->get_msg = [](ruk_sockio *, const void *) -> ruk_msg * { return nullptr; };
		ASSERT_EQ(ruk_sockio_start(in), 0);
		ASSERT_EQ(ruk_sockio_start(out), 0);
		ASSERT_EQ(ruk_sockio_send(out, &m->msg), 0);
	});
	ASSERT_TRUE(wait_for([&] { return rx.done.load(); }));
	EXPECT_EQ(rx.got, sent);
	n.on_loop([&] {
		ruk_sock_abort(in);
		ruk_sock_abort(out);
	});
	n.end();
	EXPECT_EQ(live_blocks(ruk::rpc::tag_msg), 0) << "the message was not freed";
}
