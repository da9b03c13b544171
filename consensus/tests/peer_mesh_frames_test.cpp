// peer-mesh-exerciser reads no field past the end of a short message: a raw
// peer that it dials answers its hello and sends owner frames of every length
// from the bare header to past the sender field; each is logged with its
// sender only when it holds one, and the node keeps running. A frame below
// the header breaks the connection without a log line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "exerciser_proc.h"
#include "neigh_testlib.h"
#include "paxos_msg.h"

using namespace neightest;
using exerciser_proc::count;
using exerciser_proc::slurp;

namespace {

constexpr u32 owner_type = 100;	 // the exerciser's own messages
constexpr u32 exerciser_proto = 100;
constexpr u32 sender_end = PAXOS_MSG_OFF_SENDER + 4;
constexpr u32 longest = sender_end + 4;

// The exerciser as node 1 on 127.0.0.1, configured to dial node 2 on
// 127.0.0.2; both streams go to `out`. Stopped when the test ends.
struct exerciser {
	const std::string out;
	pid_t pid;

	explicit exerciser(std::string path)
		: out(std::move(path)),
		  pid(exerciser_proc::start(PEER_MESH_EXERCISER, "1", "127.0.0.1:2510", "2@127.0.0.2",
					    out.c_str()))
	{
	}
	~exerciser() { stop(); }
	bool running() { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
	void stop()
	{
		if (pid <= 0)
			return;
		kill(pid, SIGTERM);
		waitpid(pid, nullptr, 0);
		pid = -1;
	}
};

// An owner frame of exactly `size` bytes (at least the header): the sender
// id 2 where it fits, elsewhere a filler that equals no sender id.
std::vector<u8> owner_frame(u32 size)
{
	std::vector<u8> b(size, 0xEE);
	msg_put_u32(b.data(), PAXOS_MSG_OFF_SIZE, size);
	msg_put_u32(b.data(), PAXOS_MSG_OFF_TYPE, owner_type);
	memset(b.data() + PAXOS_MSG_OFF_RPC_ZERO, 0, u32(NEIGH_HDR_SIZE) - PAXOS_MSG_OFF_RPC_ZERO);
	if (size >= sender_end)
		msg_put_u32(b.data(), PAXOS_MSG_OFF_SENDER, 2);
	return b;
}

std::string expected_line(u32 size)
{
	std::string s = std::to_string(size);
	if (size < sender_end)
		return "msg dropped, type 100, size " + s + ": no room for the sender\n";
	return "msg received, node 2, type 100, size " + s + "\n";
}

} // namespace

TEST(PeerMesh, ShortOwnerFramesReadNothingPastTheirEnd)
{
	const int lfd = raw_listen(2);
	ASSERT_GE(lfd, 0);
	exerciser x(scratch("exerciser.txt"));
	ASSERT_GT(x.pid, 0);
	raw_conn c = raw_accept(lfd, 20000);
	close(lfd);
	ASSERT_TRUE(c.ok()) << "the exerciser never dialled\n" << slurp(x.out);
	std::vector<u8> f;
	ASSERT_EQ(c.read_frame(f, 10000), 1);
	EXPECT_EQ(msg_get_u32(f.data(), PAXOS_MSG_OFF_TYPE), (u32)NEIGH_MSG_HELLO);

	// No cluster id on either side: the dialling exerciser takes our hello.
	hello_fields h;
	h.id = 2;
	h.srv = 1;
	h.proto = exerciser_proto;
	u32 id;
	ASSERT_EQ(neigh_parse_addr("2@127.0.0.2", &id, &h.addr), 0);
	h.payload.assign(reinterpret_cast<const char *>(&h.addr), sizeof(h.addr));
	ASSERT_TRUE(c.send(frame(h)));
	for (u32 size = NEIGH_HDR_SIZE; size <= longest; size++)
		ASSERT_TRUE(c.send(owner_frame(size)));

	std::string text;
	auto all_logged = [&] {
		text = slurp(x.out);
		for (u32 size = NEIGH_HDR_SIZE; size <= longest; size++)
			if (text.find(expected_line(size)) == std::string::npos)
				return false;
		return true;
	};
	for (double end = now_s() + 20; !all_logged() && now_s() < end;)
		usleep(20000);
	EXPECT_TRUE(all_logged()) << text;

	// Below the header: refused before anything is read, the connection goes.
	std::vector<u8> short_hdr = owner_frame(NEIGH_HDR_SIZE);
	msg_put_u32(short_hdr.data(), PAXOS_MSG_OFF_SIZE, NEIGH_HDR_SIZE - 1);
	ASSERT_TRUE(c.send(short_hdr));
	EXPECT_TRUE(c.wait_closed(10000));
	EXPECT_TRUE(x.running()) << "the exerciser stopped\n" << slurp(x.out);
	x.stop();
	// Each frame logged once, none of them with a sender it did not hold.
	text = slurp(x.out);
	EXPECT_EQ(count(text, "msg received, node 2, type 100, "), longest - sender_end + 1) << text;
	EXPECT_EQ(count(text, "msg received, node "), longest - sender_end + 1) << text;
	EXPECT_EQ(count(text, "msg dropped, "), sender_end - NEIGH_HDR_SIZE) << text;
}
