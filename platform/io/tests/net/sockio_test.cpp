// Framed-message sockets: the program's case, a framing model for both
// header formats, the ways a connection ends, and output with clones and the
// I/O count.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "net_testlib.h"
#include "ruk/ruk_io.h"

namespace {

using bytes = std::vector<u8>;

// Test messages come from one allocation site, so a message that is never
// released shows in its count.
constexpr char msg_tag[] = "sockio_test_msg";
// Every message made by new_msg is counted on this site. The tests read the live-block count
// before and after a run and expect the two to match, so each message a test receives or sends
// must be freed by the end.
ruk_alloc_site g_msg_site;

s64 live_msgs()
{
	return ruk_alloc_site_live_blocks(&g_msg_site);
}

ruk_msg *new_msg(u32 size)
{
	// The ruk_msg header and its size payload bytes share one block. data() depends on the payload
	// coming straight after the struct.
	auto *m = static_cast<ruk_msg *>(__ruk_zmalloc(&g_msg_site, msg_tag, 1, sizeof(ruk_msg) + size));
	// The release callback frees that single block, so the header and payload go together.
	ruk_msg_init(m, size, ruk_msg_chunk_inline, [](ruk_msg *x) { ruk_free(x); });
	return m;
}

u8 *data(ruk_msg *m)
{
	// This is only valid for messages built by new_msg, where the payload follows the struct in
	// the same allocation.
	return reinterpret_cast<u8 *>(m + 1);
}

// What one receiving socket saw.
struct rx_log {
	// Guards frames, since delivered() appends on the loop thread while the test thread reads
	// after the close.
	std::mutex mtx;
	std::vector<bytes> frames; // payloads in delivery order
	// Atomic because wait_until polls it from the test thread.
	std::atomic<int> closed_calls{0};
	// Starts at 1, which no row expects, so a closed callback that never ran does not pass as a
	// clean end.
	int closed_err = 1;
	// Copied from the frame_format by start_rx before the socket starts. It picks which bytes
	// delivered() records.
	bytes (*payload)(ruk_msg *) = nullptr;
};

void delivered(ruk_msg *m)
{
	// arg was set to the rx_log in start_rx. The payload is recorded under the lock, then the
	// message is freed so the live count can return to its base.
	auto *log = static_cast<rx_log *>(m->sock->arg);
	{
		std::lock_guard g(log->mtx);
		log->frames.push_back(log->payload(m));
	}
	ruk_free_msg(m);
}

void closed(ruk_sockio *s, int err)
{
	// The code is stored before the counter rises, because tests read closed_err once they see
	// closed_calls reach 1.
	auto *log = static_cast<rx_log *>(s->arg);
	log->closed_err = err;
	log->closed_calls++;
}

// Two header formats through the same socket code.
struct frame_format {
	const char *name;
	// The header length is passed as both size arguments of ruk_sockio_fdinit.
	u32 hdr;
	bytes (*encode)(const bytes &payload);
	// This is the socket's hook for a received header. It returns the message to fill, or nullptr
	// to refuse the frame.
	ruk_msg *(*get_msg)(ruk_sockio *, const void *hdr);
	bytes (*payload)(ruk_msg *m);
};

// A u32 payload length in host order, excluding the header.
const frame_format len4 = {
	"len4",
	4,
	[](const bytes &p) {
		// A 3-byte payload gives a 7-byte frame: the length 3 in the first four bytes, then the
		// payload.
		bytes f(4 + p.size());
		u32 n = (u32)p.size();
		memcpy(f.data(), &n, 4);
		std::copy(p.begin(), p.end(), f.begin() + 4);
		return f;
	},
	[](ruk_sockio *, const void *hdr) -> ruk_msg * {
		u32 n;
		memcpy(&n, hdr, 4);
		// The message holds only the payload, so n is the number of body bytes the socket reads.
		// An n of 0 gives an empty message, which the model still expects to be delivered.
		ruk_msg *m = new_msg(n);
		m->complete = delivered;
		return m;
	},
	[](ruk_msg *m) { return bytes(data(m), data(m) + m->size); },
};

constexpr u32 hdr24_max = 34603008;

// 24 bytes: u32 little-endian total size including the header, u32 type,
// 16 zero bytes; refused below 24 or above 33 MiB.
const frame_format hdr24 = {
	"hdr24",
	24,
	[](const bytes &p) {
		// For a 10-byte payload the frame is 34 bytes, and the first field holds 34. Bytes 8 to 23
		// stay zero from the constructor.
		bytes f(24 + p.size(), 0);
		// The type is written but get_msg never checks it.
		u32 n = htole32((u32)f.size()), type = htole32(77);
		memcpy(f.data(), &n, 4);
		memcpy(f.data() + 4, &type, 4);
		std::copy(p.begin(), p.end(), f.begin() + 24);
		return f;
	},
	[](ruk_sockio *, const void *hdr) -> ruk_msg * {
		u32 n;
		memcpy(&n, hdr, 4);
		n = le32toh(n);
		// Totals from 24 (an empty payload) up to hdr24_max are accepted. A nullptr here is what
		// the refused rows of EndingsTable expect to end as -RUK_ERR_BADDATA.
		if (n < 24 || n > hdr24_max)
			return nullptr;
		// This message holds the whole frame, header included. The header is copied in, and rx_off
		// 24 marks it as already received, so the body lands at offset 24, where payload() reads
		// it.
		ruk_msg *m = new_msg(n);
		memcpy(data(m), hdr, 24);
		m->rx_off = 24;
		m->complete = delivered;
		return m;
	},
	[](ruk_msg *m) { return bytes(data(m) + 24, data(m) + m->size); },
};

// Starts a receiving sockio on fd (on loop 0).
ruk_sockio *start_rx(ruk_process *p, int fd, const frame_format &fmt, rx_log *log)
{
	ruk_sockio *s = nullptr;
	// This is set before the socket starts, so delivered() can use it from the first frame.
	log->payload = fmt.payload;
	// s is read after on_loop returns, so the setup must have run on loop 0 by then.
	cotest::on_loop(p, 0, [&] {
		s = ruk_sockio_fdinit(p, fd, fmt.hdr, fmt.hdr);
		ASSERT_NE(s, nullptr);
		// The hooks are in place before ruk_sockio_start, so the first header already goes through
		// get_msg.
		s->get_msg = fmt.get_msg;
		s->closed = closed;
		s->arg = log;
		ASSERT_EQ(ruk_sockio_start(s), 0);
	});
	return s;
}

void write_all(int fd, const u8 *p, size_t n)
{
	while (n) {
		// A stream write may take only part of the buffer, hence the loop. An error or a zero-byte
		// write aborts the whole test process.
		ssize_t w = write(fd, p, n);
		if (w <= 0)
			abort();
		p += w;
		n -= (size_t)w;
	}
}

// A connected TCP pair of plain blocking descriptors: {client, server}.
std::pair<int, int> tcp_fds(u16 port)
{
	int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	int one = 1;
	// EndingsTable calls this once per row on the same port, so earlier connections may still hold
	// it in TIME_WAIT.
	setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// The connect completes against the backlog before accept is called, so one thread can build
	// both ends.
	if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(l, 1) ||
	    connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)))
		abort();
	int s = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
	// Each pair needs only one connection, so the listener goes once the server end is accepted.
	close(l);
	return {c, s};
}

// ------------------------------------------------------------ program's case

// The callback-dial replay: connect through a connector, wrap the accepted
// end, send {14, "Hello, World!\0"} and {0} with plain send, and abort the
// socket inside the completion of the empty frame.
TEST(Sockio, ProgramCaseHelloThenEmptyFrame)
{
	struct state {
		ruk_process *p;
		int listener = -1, client = -1;
		ruk_job client_job;
		// Holds one entry per completed frame: its size and its data read as a C string.
		std::vector<std::pair<u32, std::string>> recv;
		std::atomic<int> closed_calls{0};
		int closed_err = 1;
		std::atomic<bool> done{false};
		ruk_msg *last = nullptr;
	} st;
	// There is one loop; everything below runs on loop 0, and the test thread only polls done.
	cotest::proc p(1);
	st.p = p.get();
	cotest::on_loop(p.get(), 0, [&] {
		st.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		int one = 1; // earlier tests of this run may leave the port in TIME_WAIT
		setsockopt(st.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(41324);
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		ASSERT_EQ(bind(st.listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << ruk_sock_errno();
		ASSERT_EQ(listen(st.listener, 4096), 0);
		ruk_sockconnect *h = ruk_sockconnect_init_sa(p.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a));
		ASSERT_NE(h, nullptr);
		h->arg = &st;
		// Runs when the connector finishes. It takes the connected client fd and accepts the
		// matching server end, which the connect has already queued on the listener.
		h->done = [](ruk_sockconnect *h) {
			auto *st = static_cast<state *>(h->arg);
			ruk_sockconnect_unregister(h);
			ASSERT_EQ(h->err, 0);
			st->client = h->fd;
			int fd = accept(st->listener, nullptr, nullptr);
			ASSERT_GE(fd, 0);
			ruk_sockio *s = ruk_sockio_fdinit(st->p, fd, 4, 4);
			ASSERT_NE(s, nullptr);
			s->arg = st;
			s->get_msg = [](ruk_sockio *, const void *hdr) {
				u32 n;
				memcpy(&n, hdr, 4);
				// These messages come from ruk_alloc_input_msg, not new_msg, so they do not count
				// on g_msg_site.
				ruk_msg *m = ruk_alloc_input_msg(n);
				m->complete = [](ruk_msg *m) {
					auto *st = static_cast<state *>(m->sock->arg);
					const char *d = static_cast<const char *>(ruk_msg_data(m));
					// The hello frame carries its terminating NUL, so the string stops at 13
					// characters. The empty frame expects null data, which is recorded as
					// "(null)".
					st->recv.push_back({m->size, d ? std::string(d) : "(null)"});
					// Non-empty frames are finished here. Only the empty one leads to the abort
					// sequence.
					if (m->size)
						return ruk_free_msg(m);
					st->last = m;
					ruk_sock_abort(m->sock);
					EXPECT_EQ(st->closed_calls.load(), 1) << "closed did not run inside the abort";
					// The second abort must not run closed again; the test expects exactly one
					// call.
					ruk_sock_abort(m->sock); // idempotent
					ruk_free_msg(m); // still the owner's to free
					st->done = true;
				};
				return m;
			};
			s->closed = [](ruk_sockio *s, int err) {
				auto *st = static_cast<state *>(s->arg);
				st->closed_err = err;
				st->closed_calls++;
			};
			// This socket only receives, so any write wakeup counts as a failure.
			s->write_wakeup = [](ruk_sockio *) { ADD_FAILURE() << "write_wakeup without a send"; };
			ruk_sock_high_prio(s);
			ruk_sockio_health_report(s, "TEST", "started", 7);
			ASSERT_EQ(ruk_sockio_start(s), 0);
			// The sends run in a job woken after the socket has started. They send 18 bytes (the
			// length 14, then the 13 characters and a NUL), followed by a zero length as an empty
			// frame.
			ruk_job_init(st->p, &st->client_job, [](void *a) {
				auto *st = static_cast<state *>(a);
				char hello[18];
				u32 len = 14;
				memcpy(hello, &len, 4);
				memcpy(hello + 4, "Hello, World!", 14);
				u32 eof = 0;
				EXPECT_EQ(send(st->client, hello, sizeof(hello), 0), 18);
				EXPECT_EQ(send(st->client, &eof, 4, 0), 4);
			}, st);
			ruk_job_wakeup(&st->client_job);
		};
		ASSERT_EQ(ruk_sockconnect_start(h), 0);
	});
	ASSERT_TRUE(cotest::wait_until([&] { return st.done.load(); }, 10000));
	ASSERT_EQ(st.recv.size(), 2u);
	EXPECT_EQ(st.recv[0].first, 14u);
	EXPECT_EQ(st.recv[0].second, "Hello, World!");
	EXPECT_EQ(st.recv[1].first, 0u);
	EXPECT_EQ(st.recv[1].second, "(null)");
	// There is exactly one closed call despite two aborts, and its code is 0.
	EXPECT_EQ(st.closed_calls.load(), 1);
	EXPECT_EQ(st.closed_err, 0);
	close(st.client);
	close(st.listener);
}

// -------------------------------------------------------------- framing model

// Random frames: mostly tiny ones (many per staging buffer), medium ones up
// to 200,000 bytes, and a few of 2 MiB.
std::vector<bytes> model_frames(u32 seed, bool with_big)
{
	// The seeded engine yields the same list for a given seed on every run.
	std::mt19937 rng(seed);
	std::vector<bytes> v;
	for (int i = 0; i < 400; i++) {
		u32 r = rng() % 100;
		// r below 60 gives 0 to 64 bytes, 60 to 98 gives 0 to 200,000 bytes, and 99 gives 0 bytes
		// unless with_big, in which case it becomes 2 MiB.
		size_t n = r < 60 ? rng() % 65 : r < 99 ? rng() % 200001 : 0;
		if (r == 99 && with_big)
			n = 2 << 20;
		bytes p(n);
		for (auto &b : p)
			b = (u8)rng();
		v.push_back(std::move(p));
	}
	if (with_big)
		v.push_back(bytes(2 << 20, 0x5A));
	return v;
}

// Writes the frames as one byte stream in random pieces of 1 byte to 64 KiB,
// pausing now and then, and closes.
void write_model(int fd, const frame_format &fmt, const std::vector<bytes> &frames, u32 seed)
{
	bytes stream;
	for (const auto &p : frames) {
		bytes f = fmt.encode(p);
		stream.insert(stream.end(), f.begin(), f.end());
	}
	std::mt19937 rng(seed);
	size_t at = 0;
	while (at < stream.size()) {
		// Three draws in four cap a piece at 100 bytes, the rest at 65536. Each piece is also cut
		// to what remains of the stream.
		size_t n = std::min<size_t>(1 + rng() % (rng() % 4 ? 100 : 65536), stream.size() - at);
		write_all(fd, stream.data() + at, n);
		at += n;
		// Pauses let the receiver find an empty socket mid-frame or mid-header.
		if (rng() % 64 == 0)
			usleep(rng() % 2000);
	}
	// Closing right after the last byte is the clean end, which the receiver reports as 0.
	close(fd);
}

class Framing : public testing::TestWithParam<const frame_format *> {};

TEST_P(Framing, RandomFramesInRandomPiecesArriveWholeAndInOrder)
{
	const frame_format &fmt = *GetParam();
	cotest::proc p(1);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	// The header size doubles as the seed, so len4 and hdr24 get different frame lists.
	std::vector<bytes> frames = model_frames(fmt.hdr, true);
	rx_log log;
	// Taken before the socket starts, so every message it allocates is covered.
	s64 base = live_msgs();
	start_rx(p.get(), sv[0], fmt, &log);
	std::thread writer(write_model, sv[1], std::cref(fmt), std::cref(frames), 7u);
	// The join returns only once the socket has taken every byte, which needs the receiving loop
	// to drain it as it goes.
	writer.join();
	ASSERT_TRUE(cotest::wait_until([&] { return log.closed_calls.load() == 1; }, 30000));
	EXPECT_EQ(log.closed_err, 0) << "an end at a frame boundary is a clean end";
	// closed has already run, so delivered() adds nothing more. The lock is held only for the
	// reads.
	std::lock_guard g(log.mtx);
	ASSERT_EQ(log.frames.size(), frames.size());
	for (size_t i = 0; i < frames.size(); i++)
		ASSERT_TRUE(log.frames[i] == frames[i]) << "frame " << i << " of " << frames[i].size()
							 << " bytes differs from the model";
	EXPECT_EQ(live_msgs(), base);
}

// The parameter's name field names each instance, giving len4 and hdr24.
INSTANTIATE_TEST_SUITE_P(, Framing, testing::Values(&len4, &hdr24),
			 [](const auto &i) { return std::string(i.param->name); });

// How a connection ends, over TCP loopback: the code closed reports, what was
// delivered, and that a partly received message is released.
TEST(FramingEnd, EndingsTable)
{
	struct row {
		const char *name;
		const frame_format *fmt;
		bytes stream;	   // what the peer sends
		bool reset;	   // then closes with SO_LINGER 0
		int closed_err;	   // expected code
		// Reset rows use -1, because frames sent before the RST may or may not be delivered.
		int delivered;	   // -1: either
	};
	// A 104-byte frame carrying 100 payload bytes.
	bytes one = len4.encode(bytes(100, 1));
	bytes body_cut = len4.encode(bytes(150, 2));
	// The header announces 150 bytes, but the stream stops after 100 of them.
	body_cut.resize(4 + 100);
	bytes small24(24, 0), big24(24, 0);
	// small24 declares a total of 23, below the header itself. big24 declares one byte more than
	// hdr24_max.
	u32 n23 = htole32(23), nbig = htole32(hdr24_max + 1);
	memcpy(small24.data(), &n23, 4);
	memcpy(big24.data(), &nbig, 4);
	big24.resize(24 + 1000, 0xEE); // a body follows; it must not be read as frames
	row rows[] = {
		{"end at a frame boundary", &len4, one, false, 0, 1},
		{"end inside a header", &len4, {1, 0}, false, -RUK_ERR_CLOSED, 0},
		{"end inside a body", &len4, body_cut, false, -RUK_ERR_CLOSED, 0},
		{"reset", &len4, one, true, -RUK_ERR_CONNRESET, -1},
		{"refused: size 23", &hdr24, small24, false, -RUK_ERR_BADDATA, 0},
		{"refused: 33 MiB + 1", &hdr24, big24, false, -RUK_ERR_BADDATA, 0},
	};
	// One process serves every row; each row gets a fresh TCP pair on the same port.
	cotest::proc p(1);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// Per-row base, so a leaked partial message is charged to the row that made it.
		s64 base = live_msgs();
		auto [c, s] = tcp_fds(41324);
		rx_log log;
		start_rx(p.get(), s, *r.fmt, &log);
		write_all(c, r.stream.data(), r.stream.size());
		if (r.reset) {
			// Closing with linger on and a zero timeout sends an RST instead of a normal close,
			// which the receiver reports as -RUK_ERR_CONNRESET.
			struct linger lg{1, 0};
			setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
			close(c);
		} else if (r.closed_err == -RUK_ERR_BADDATA) {
			// The receiver breaks the connection itself.
			char b;
			// read returns 0 or fails only once the receiver has dropped the connection, so the
			// close that follows does not race the refusal.
			EXPECT_LE(read(c, &b, 1), 0);
			close(c);
		} else {
			close(c);
		}
		ASSERT_TRUE(cotest::wait_until([&] { return log.closed_calls.load() == 1; }, 10000));
		EXPECT_EQ(log.closed_err, r.closed_err);
		if (r.delivered >= 0) {
			EXPECT_EQ((int)log.frames.size(), r.delivered);
		}
		EXPECT_EQ(live_msgs(), base) << "a partly received message was not released";
	}
}

TEST(FramingEnd, LargestAllowedFrameIsDeliveredWhole)
{
	cotest::proc p(1);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	// The frame's size field then equals hdr24_max exactly, the largest total get_msg accepts.
	bytes payload(hdr24_max - 24);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = (u8)(i * 7 + i / 4093);
	rx_log log;
	start_rx(p.get(), sv[0], hdr24, &log);
	// The frame is far larger than the socket buffer, so it is written from a thread while the
	// loop reads.
	std::thread writer([&] {
		bytes f = hdr24.encode(payload);
		write_all(sv[1], f.data(), f.size());
		close(sv[1]);
	});
	writer.join();
	ASSERT_TRUE(cotest::wait_until([&] { return log.closed_calls.load() == 1; }, 30000));
	EXPECT_EQ(log.closed_err, 0);
	std::lock_guard g(log.mtx);
	ASSERT_EQ(log.frames.size(), 1u);
	EXPECT_TRUE(log.frames[0] == payload);
}

// ----------------------------------------------------- output and the count

struct sendall_case {
	const char *name;
	// aborted counts the first sockets that are aborted while their clones are still queued.
	int sockets, aborted;
};

// A broadcast: the builder's hold, one counted clone per socket, its hold
// dropped; the original goes once, after the last clone is done.
TEST(SockioOutput, SendallReleasesTheOriginalOnce)
{
	// The last case has no sockets, so the builder's hold is the only one.
	const sendall_case cases[] = {{"8 sockets", 8, 0}, {"3 of 8 aborted", 8, 3}, {"none", 0, 0}};
	cotest::proc p(1);
	for (const auto &k : cases) {
		SCOPED_TRACE(k.name);
		struct peer {
			int fds[2];
			ruk_sockio *s;
			rx_log log;
		};
		std::vector<peer> peers(k.sockets);
		for (auto &pr : peers) {
			ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pr.fds), 0);
			pr.s = start_rx(p.get(), pr.fds[0], len4, &pr.log);
		}
		// The completion lambda is captureless, so it reaches the counter and the peers through
		// statics, reset for each case.
		static std::atomic<int> released;
		static std::vector<peer> *all;
		released = 0;
		all = &peers;
		bytes frame = len4.encode(bytes(1000, 0x33));
		cotest::on_loop(p.get(), 0, [&] {
			// The message holds the already encoded frame and is sent as is.
			ruk_msg *m = new_msg((u32)frame.size());
			memcpy(data(m), frame.data(), frame.size());
			// Runs when the count reaches zero. Each peer that is still open must have nothing
			// left queued, so the original goes only after every clone has left.
			m->complete = [](ruk_msg *m) {
				for (auto &pr : *all) {
					if (!pr.log.closed_calls) {
						EXPECT_EQ(ruk_sockio_out_bytes(pr.s), 0u) << "released before a clone left";
					}
				}
				released++;
				ruk_free(m);
			};
			// The count starts with the builder's hold, gains one per clone through
			// ruk_msg_io_sched, and the builder drops its hold with ruk_msg_io_end.
			ruk_msg_io_start(m);
			for (auto &pr : peers) {
				ruk_msg *c = ruk_clone_msg(m);
				ASSERT_NE(c, nullptr);
				ruk_msg_io_sched(m);
				ruk_sockio_send(pr.s, c);
			}
			for (int i = 0; i < k.aborted; i++)
				ruk_sock_abort(peers[i].s); // clones still queued
			ruk_msg_io_end(m);
			// With 8 live sockets, 8 clones are still queued, so 0. With 0 sockets, or all
			// aborted, ending the builder's hold is the last release, so 1.
			EXPECT_EQ(released.load(), k.sockets == k.aborted ? 1 : 0);
		});
		// For the other cases, the release comes after the remaining clones are written.
		ASSERT_TRUE(cotest::wait_until([&] { return released.load() == 1; }, 10000));
		for (int i = 0; i < k.sockets; i++) {
			auto &pr = peers[i];
			if (i >= k.aborted) {
				bytes got(frame.size());
				// MSG_WAITALL blocks until the whole frame has arrived, then the bytes are
				// compared with what was sent.
				ASSERT_EQ(recv(pr.fds[1], got.data(), got.size(), MSG_WAITALL), (ssize_t)got.size());
				EXPECT_TRUE(got == frame);
				cotest::on_loop(p.get(), 0, [&] { ruk_sock_abort(pr.s); });
			}
			close(pr.fds[1]);
		}
		// Extra loop passes let any late completion run, so a second release would show.
		for (int i = 0; i < 3; i++)
			cotest::on_loop(p.get(), 0, [] {});
		EXPECT_EQ(released.load(), 1);
	}
}

// A peer that stops reading: the queue holds what the socket cannot take,
// drains once the peer reads, and write_wakeup runs once.
TEST(SockioOutput, SlowPeerQueuesAndWakesOnce)
{
	constexpr int count = 64;
	// There are 64 frames of 4 + 65,536 bytes each, which is more than the test expects the socket
	// to take at once.
	constexpr u32 payload = 64 << 10;
	cotest::proc p(1);
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
	rx_log log;
	ruk_sockio *s = start_rx(p.get(), sv[0], len4, &log);
	static std::atomic<int> wakeups, completed;
	wakeups = completed = 0;
	u64 queued = 0;
	cotest::on_loop(p.get(), 0, [&] {
		s->write_wakeup = [](ruk_sockio *) { wakeups++; };
		for (u32 seq = 0; seq < count; seq++) {
			// Each message is a whole len4 frame: the length field, then the payload.
			ruk_msg *m = new_msg(4 + payload);
			memcpy(data(m), &payload, 4);
			// The payload is filled with the low byte of seq, then its first four bytes are
			// overwritten with seq itself so the reader can check order.
			memset(data(m) + 4, (int)seq, payload);
			memcpy(data(m) + 4, &seq, 4);
			m->complete = [](ruk_msg *m) {
				EXPECT_EQ(m->err, 0);
				completed++;
				ruk_free_msg(m);
			};
			ruk_sockio_send(s, m);
		}
		// Every send is queued in this one loop turn. For example, 64 × 65,540 = 4,194,560 bytes.
		queued = ruk_sockio_out_bytes(s);
		EXPECT_EQ(completed.load(), 0) << "a completion ran inside ruk_sockio_send";
	});
	EXPECT_EQ(queued, (u64)count * (4 + payload));
	// The socket fills up and the rest stays queued.
	ASSERT_TRUE(cotest::wait_until([&] {
		u64 left = 0;
		cotest::on_loop(p.get(), 0, [&] { left = ruk_sockio_out_bytes(s); });
		return left > 0 && left < queued;
	}, 10000));
	// There is no wakeup while the queue is still blocked.
	EXPECT_EQ(wakeups.load(), 0);
	// The peer reads everything, in order.
	bytes buf(4 + payload);
	for (u32 seq = 0; seq < count; seq++) {
		ASSERT_EQ(recv(sv[1], buf.data(), buf.size(), MSG_WAITALL), (ssize_t)buf.size());
		u32 got;
		memcpy(&got, buf.data() + 4, 4);
		ASSERT_EQ(got, seq) << "frames out of order";
	}
	// The single wakeup comes after the queue drains and every completion has run.
	ASSERT_TRUE(cotest::wait_until([&] { return completed.load() == count && wakeups.load() == 1; }, 10000));
	u64 left = 1;
	cotest::on_loop(p.get(), 0, [&] { left = ruk_sockio_out_bytes(s); });
	EXPECT_EQ(left, 0u);
	// More loop passes, so a second wakeup would show.
	for (int i = 0; i < 3; i++)
		cotest::on_loop(p.get(), 0, [] {});
	EXPECT_EQ(wakeups.load(), 1);
	// Aborted on its own loop before the peer end is closed.
	cotest::on_loop(p.get(), 0, [&] { ruk_sock_abort(s); });
	close(sv[1]);
}

TEST(SockioOutput, SendingAStartedOrShortMessageIsABugStop)
{
	struct row {
		const char *name;
		const frame_format *fmt;
		// Builds the bad message inside the forked body.
		ruk_msg *(*make)();
		const char *message;
	} rows[] = {
		{"started count", &len4,
		 [] {
			 ruk_msg *m = new_msg(8);
			 // The I/O count is already started before the send.
			 ruk_msg_io_start(m);
			 return m;
		 },
		 "started I/O count"},
		{"shorter than the header", &hdr24, [] { return new_msg(10); },
		 "shorter than its 24-byte header"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		// out reports whether the body exited, its exit code and its output. The send must end the
		// body abnormally and print the row's message.
		auto out = cotest::fork_collect([&] {
			cotest::proc p(1);
			int sv[2];
			if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv))
				abort();
			rx_log log;
			ruk_sockio *s = start_rx(p.get(), sv[0], *r.fmt, &log);
			cotest::on_loop(p.get(), 0, [&] { ruk_sockio_send(s, r.make()); });
		});
		EXPECT_FALSE(out.exited && out.code == 0);
		EXPECT_NE(out.out.find(r.message), std::string::npos) << out.out;
	}
}

} // namespace
