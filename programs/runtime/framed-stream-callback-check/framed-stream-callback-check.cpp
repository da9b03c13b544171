// framed-stream-callback-check: a callback connect to a plain listener on
// 127.0.0.1:41324, framed-message input on the connected end, and a job that
// sends two frames with plain send() on the accepted end: {14, "Hello,
// World!"} and the empty frame that ends the stream. Frames are a u32
// payload length in host byte order, then the payload. The exit status stays
// 1 unless the empty frame arrives.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ruk/errors.h>
#include <ruk/log.h>
#include <ruk/msg.h>
#include <ruk/process.h>
#include <ruk/sockcb.h>
#include <ruk/sockio.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "prog_common.h"

namespace {

constexpr u16 port = 41324;
constexpr int listen_backlog = 4096;
constexpr u32 hdr_bytes = 4;
constexpr char hello[] = "Hello, World!"; // sent with its terminating zero

// The connect, the accept, or the socket set-up failed: log and end the run
// with the preset status 1.
void give_up(ruk_process *p, const char *call, int err)
{
	ruk_log_syserror(0, err, "%s", call);
	ruk_process_terminate(p);
}

ruk_process *proc_of(ruk_sockio *s)
{
	return static_cast<ruk_process *>(s->arg);
}

void client_job(void *arg)
{
	int fd = int(reinterpret_cast<intptr_t>(arg));
	ruk_process *p = &prog_proc;
	u32 len = sizeof(hello);
	char frame[hdr_bytes + sizeof(hello)];
	memcpy(frame, &len, hdr_bytes);
	memcpy(frame + hdr_bytes, hello, sizeof(hello));
	if (send(fd, frame, sizeof(frame), MSG_NOSIGNAL) != ssize_t(sizeof(frame)))
		return give_up(p, "send", errno);
	printf("Send (%2d): %s\n", int(len), hello);
	u32 end = 0;
	if (send(fd, &end, sizeof(end), MSG_NOSIGNAL) != ssize_t(sizeof(end)))
		return give_up(p, "send", errno);
	printf("Send (%d): EOF\n", int(end));
}

void received(ruk_msg *m)
{
	if (m->size) {
		const char *data = static_cast<const char *>(ruk_msg_data(m));
		// At most the frame's bytes, whether or not the sender ended them with a zero.
		if (data)
			printf("Recv (%2d): %.*s\n", int(m->size), int(m->size), data);
		else
			printf("Recv (%2d): (null)\n", int(m->size));
		ruk_free_msg(m);
		return;
	}
	puts("EOF Recv");
	// Set first: the abort runs `closed`, which ends the process.
	proc_of(m->sock)->exit_status = 0;
	ruk_sock_abort(m->sock);
	ruk_free_msg(m);
}

ruk_msg *get_msg(ruk_sockio *, const void *hdr)
{
	u32 len;
	memcpy(&len, hdr, sizeof(len));
	ruk_msg *m = ruk_alloc_input_msg(len);
	if (m)
		m->complete = received;
	return m;
}

void closed(ruk_sockio *s, int err)
{
	if (err)
		printf("eof %d %s\n", err, ruk_strerror(err));
	else
		puts("eof");
	ruk_process_terminate(proc_of(s));
}

void write_wakeup(ruk_sockio *)
{
	puts("write_wakeup");
}

void connected(ruk_sockconnect *h)
{
	auto *p = static_cast<ruk_process *>(h->arg);
	int listener = int(h->data);
	ruk_sockconnect_unregister(h);
	if (h->err) {
		close(listener);
		return give_up(p, "connected", h->err);
	}
	int fd = accept(listener, nullptr, nullptr);
	if (fd < 0)
		return give_up(p, "accept", errno);
	printf("connected OK\n");
	ruk_sockio *s = ruk_sockio_fdinit(p, h->fd, hdr_bytes, hdr_bytes);
	if (!s)
		return give_up(p, "ruk_sockio_fdinit", errno);
	s->get_msg = get_msg;
	s->closed = closed;
	s->write_wakeup = write_wakeup;
	s->arg = p;
	if (int rc = ruk_sockio_start(s))
		return give_up(p, "ruk_sockio_start", -rc);
	ruk_call_in_job(p, client_job, reinterpret_cast<void *>(intptr_t(fd)));
}

void worker(void *arg)
{
	auto *p = static_cast<ruk_process *>(arg);
	int listener = prog_tcp_listen(port, listen_backlog);
	prog_dial(p, port, connected, listener);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_net_job_main(RUK_BUILD_VERSION, worker, true);
}
