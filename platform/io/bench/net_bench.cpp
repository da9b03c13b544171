// Sockets side by side over TCP loopback, A always ours:
//  - 64 KiB writes: two coroutines on one loop (ruk_co_file_write_ex /
//    read_ex) against two threads with blocking send / recv;
//  - 64-byte request/response round trips: two coroutines on one loop
//    against two blocking threads;
//  - one-way 64-byte frames: ruk_sockio_send to a sockio receiver against
//    one raw send per frame to a thread that parses frames out of recv with
//    a 64 KiB buffer. One operation is a batch of frames, sent and received.
// A ratio above 1 means ours is slower. Runs inside the test runner's
// network namespace.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "bench_sock.h"

namespace {

constexpr size_t bulk = 64 << 10;
constexpr size_t small = 64;
constexpr u32 frame_payload = small - 4; // a frame of 64 bytes: length, then payload
constexpr int frames_per_op = 256;

ruk_process proc;

using ruk::bench::recv_all;
using ruk::bench::send_all;
using ruk::bench::tcp_pair;

// ------------------------------------------------------------------- bulk

void bulk_reader_co(void *a)
{
	auto *f = static_cast<ruk_co_file *>(a);
	std::vector<char> buf(bulk);
	while (ruk_co_file_read_ex(f, buf.data(), buf.size(), RUK_CO_IO_FULL) > 0) {
	}
	ruk_co_file_close(f);
}

void bench_bulk()
{
	auto [tc, ts] = tcp_pair();
	std::thread sink([fd = ts] {
		std::vector<char> buf(bulk);
		while (recv_all(fd, buf.data(), buf.size())) {
		}
		close(fd);
	});
	auto [cc, cs] = tcp_pair();
	ruk_co_file *w = ruk_co_file_alloc_socket(cc);
	ruk_co_create(nullptr, bulk_reader_co, ruk_co_file_alloc_socket(cs));
	std::vector<char> buf(bulk, 'b');
	ruk::bench::compare("tcp 64 KiB: coroutines write_ex/read_ex vs threads send/recv", 2000,
			    [&] {
				    if (ruk_co_file_write_ex(w, buf.data(), buf.size(), 0) != (s64)bulk)
					    ruk_fatal("write_ex");
			    },
			    [&] { send_all(tc, buf.data(), buf.size()); });
	ruk_co_file_close(w);
	close(tc);
	sink.join();
}

// ------------------------------------------------------------- round trips

void echo_co(void *a)
{
	auto *f = static_cast<ruk_co_file *>(a);
	char buf[small];
	while (ruk_co_file_read_ex(f, buf, small, RUK_CO_IO_FULL) == (s64)small)
		if (ruk_co_file_write_ex(f, buf, small, 0) != (s64)small)
			break;
	ruk_co_file_close(f);
}

void bench_round_trip()
{
	auto [tc, ts] = tcp_pair();
	std::thread echo([fd = ts] {
		char buf[small];
		while (recv_all(fd, buf, small))
			send_all(fd, buf, small);
		close(fd);
	});
	auto [cc, cs] = tcp_pair();
	ruk_co_file *f = ruk_co_file_alloc_socket(cc);
	ruk_co_create(nullptr, echo_co, ruk_co_file_alloc_socket(cs));
	char req[small] = "ping", resp[small];
	ruk::bench::compare("tcp 64-byte round trip: coroutines vs threads", 20000,
			    [&] {
				    if (ruk_co_file_write_ex(f, req, small, 0) != (s64)small ||
					ruk_co_file_read_ex(f, resp, small, RUK_CO_IO_FULL) != (s64)small)
					    ruk_fatal("round trip");
			    },
			    [&] {
				    send_all(tc, req, small);
				    if (!recv_all(tc, resp, small))
					    ruk_fatal("round trip");
			    });
	ruk_co_file_close(f);
	close(tc);
	echo.join();
}

// ------------------------------------------------------------------ frames

// The receiving side of the sockio pair: one reused message, a count, and
// an event for the batch's last frame.
struct frame_sink {
	struct {
		ruk_msg m;
		char data[small];
	} msg;
	u64 received = 0, target = 0;
	ruk_co_event batch_done;
	bool closed = false;
};
frame_sink g_sink;

ruk_msg *sink_get_msg(ruk_sockio *, const void *hdr)
{
	u32 n;
	memcpy(&n, hdr, 4);
	if (n != frame_payload)
		return nullptr;
	ruk_msg_init(&g_sink.msg.m, n, ruk_msg_chunk_inline, nullptr);
	g_sink.msg.m.complete = [](ruk_msg *) {
		if (++g_sink.received == g_sink.target)
			ruk_co_event_signal(&g_sink.batch_done);
	};
	return &g_sink.msg.m;
}

// Parses frames out of recv with a 64 KiB buffer and counts them.
void raw_frame_parser(int fd, std::atomic<u64> *frames)
{
	std::vector<char> buf(64 << 10);
	size_t have = 0;
	for (;;) {
		ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
		if (n <= 0)
			break;
		have += (size_t)n;
		size_t at = 0;
		u64 got = 0;
		while (have - at >= 4) {
			u32 len;
			memcpy(&len, buf.data() + at, 4);
			if (have - at < 4 + len)
				break;
			at += 4 + len;
			got++;
		}
		memmove(buf.data(), buf.data() + at, have - at);
		have -= at;
		frames->fetch_add(got, std::memory_order_release);
	}
	close(fd);
}

void bench_frames()
{
	// Raw side.
	auto [tc, ts] = tcp_pair();
	std::atomic<u64> raw_frames{0};
	std::thread parser(raw_frame_parser, ts, &raw_frames);
	// Ours: sockio to sockio on this loop.
	auto [cc, cs] = tcp_pair();
	ruk_sockio *tx = ruk_sockio_fdinit(&proc, cc, 4, 4);
	ruk_sockio *rx = ruk_sockio_fdinit(&proc, cs, 4, 4);
	ruk_co_event_init(&g_sink.batch_done);
	for (ruk_sockio *s : {tx, rx}) {
		s->get_msg = sink_get_msg;
		s->closed = [](ruk_sockio *, int) { g_sink.closed = true; };
		ruk_sock_high_prio(s);
		if (ruk_sockio_start(s))
			ruk_fatal("ruk_sockio_start");
	}
	// The sender's messages are reused: their completion only counts.
	struct out_msg {
		ruk_msg m;
		char data[small];
	};
	static std::vector<out_msg> out(frames_per_op);
	for (auto &o : out) {
		ruk_msg_init(&o.m, small, ruk_msg_chunk_inline, nullptr);
		memcpy(o.data, &frame_payload, 4);
		memset(o.data + 4, 'f', frame_payload);
	}
	char frame[small];
	memcpy(frame, &frame_payload, 4);
	memset(frame + 4, 'f', frame_payload);
	u64 raw_target = 0;
	ruk::bench::compare("64-byte frames x256: sockio send to sockio vs raw send to a parsing thread",
			    200,
			    [&] {
				    g_sink.target += frames_per_op;
				    ruk_co_event_reset(&g_sink.batch_done);
				    for (auto &o : out) {
					    o.m.complete = [](ruk_msg *) {};
					    ruk_sockio_send(tx, &o.m);
				    }
				    ruk_co_event_wait(&g_sink.batch_done);
				    if (g_sink.closed)
					    ruk_fatal("frame socket closed");
			    },
			    [&] {
				    raw_target += frames_per_op;
				    for (int i = 0; i < frames_per_op; i++)
					    send_all(tc, frame, small);
				    while (raw_frames.load(std::memory_order_acquire) < raw_target) {
				    }
			    });
	ruk_sock_abort(tx);
	ruk_sock_abort(rx);
	close(tc);
	parser.join();
}

void bench_body()
{
	bench_bulk();
	bench_round_trip();
	bench_frames();
}

} // namespace

int main(int argc, char **argv)
{
	return ruk::bench::main_in_coroutine(argc, argv, &proc, bench_body);
}
