// Smoke program: exercises the runtime's basic services and prints "smoke ok".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <span>
#include <sys/socket.h>

#include "aes_gcm.h"
#include <ruk/args.h>
#include "ruk/ruk_io.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

static bool aes_round_trip()
{
	u8 key[32], iv[12], page[4096], copy[4096], tag[16], tag2[16];
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	// Key, IV and page get fresh random bytes on each run; copy keeps the plaintext to compare
	// after decryption.
	for (std::span<u8> b : {std::span<u8>(key), std::span<u8>(iv), std::span<u8>(page)})
		for (auto &c : b)
			c = (u8)ruk_random(&rs);
	memcpy(copy, page, sizeof(page));
	gcm_key_data kd;
	gcm_context_data cd;
	aes_gcm_pre_256(key, &kd);
	// Encrypts in place, then decrypts in place with the same key and IV and no additional data; a
	// working pair restores the page and computes the same tag both times.
	aes_gcm_enc_256(&kd, &cd, page, page, sizeof(page), iv, nullptr, 0, tag, sizeof(tag));
	aes_gcm_dec_256(&kd, &cd, page, page, sizeof(page), iv, nullptr, 0, tag2, sizeof(tag2));
	return memcmp(page, copy, sizeof(page)) == 0 && memcmp(tag, tag2, sizeof(tag)) == 0;
}

static bool lz4_round_trip()
{
	static const char text[] = "smoke smoke smoke: the quick brown fox jumps over the lazy dog, "
				   "the quick brown fox jumps over the lazy dog";
	char packed[256], unpacked[sizeof(text)];
	// The output limit comes from LZ4t_compressBound, and sizeof(text) includes the terminating
	// NUL, so the comparison below covers the whole array.
	int n = LZ4t_compress_default(text, packed, sizeof(text), LZ4t_compressBound(sizeof(text)));
	if (n <= 0)
		return false;
	int m = LZ4t_decompress_safe(packed, unpacked, n, sizeof(unpacked));
	printf("lz4t: %zu -> %d -> %d bytes\n", sizeof(text), n, m);
	return m == (int)sizeof(text) && memcmp(text, unpacked, sizeof(text)) == 0;
}

// Writes 1 MiB through an O_DIRECT coroutine file in the working directory
// and reads it back (buffered where the file system refuses O_DIRECT).
static bool direct_round_trip()
{
	static const char name[] = "ruk-smoke-direct.tmp";
	ruk_process p;
	if (ruk_process_init(&p) || ruk_process_start(&p, "eventloop"))
		return false;
	bool ok = false;
	// From here until ruk_move_from_coroutine the calling thread runs as a coroutine of p, so the
	// ruk_co_file calls below run inside p.
	ruk_move_to_coroutine(&p);
	constexpr u64 len = 1 << 20;
	void *wbuf = nullptr, *rbuf = nullptr;
	// Both buffers are aligned to 4096 bytes, as O_DIRECT transfers need.
	if (!posix_memalign(&wbuf, 4096, len) && !posix_memalign(&rbuf, 4096, len)) {
		for (u64 i = 0; i < len; i++)
			static_cast<u8 *>(wbuf)[i] = (u8)(i * 31 + i / 4096);
		ruk_co_file *f = nullptr;
		int flags = O_RDWR | O_CREAT | O_TRUNC;
		int r = ruk_co_file_open(name, flags | O_DIRECT, 0600, &f);
		// Only -EINVAL from the O_DIRECT open is taken as the file system refusing it and retried
		// buffered; any other error fails the check.
		if (r == -EINVAL)
			r = ruk_co_file_open(name, flags, 0600, &f);
		if (!r) {
			ok = ruk_co_file_write(f, wbuf, len, 0) == (s64)len && !ruk_co_file_sync(f) &&
			     ruk_co_file_read(f, rbuf, len, 0) == (s64)len && !memcmp(wbuf, rbuf, len);
			ruk_co_file_close(f);
			ruk_co_file_unlink(name);
		}
	}
	free(wbuf);
	free(rbuf);
	// Leaves the coroutine before terminating p and waiting for it.
	ruk_move_from_coroutine();
	ruk_process_terminate(&p);
	ruk_process_wait(&p);
	ruk_process_fini(&p);
	if (ok)
		printf("direct file: 1 MiB round trip\n");
	return ok;
}

// A started process runs one coroutine that sleeps 10 ms and takes a
// co-mutex, then terminates the process.
static bool coroutine_round_trip()
{
	// The lambdas capture nothing so they convert to plain callbacks, and the state they share is
	// therefore static.
	static ruk_process proc;
	static ruk_co_mutex mtx = RUK_CO_MUTEX_INIT(mtx);
	// Both start at 1, so a coroutine that never runs fails the final check.
	static int slept = 1, locked = 1;
	if (ruk_process_init(&proc))
		return false;
	ruk_job job;
	ruk_job_init(&proc, &job, [](void *) {
		ruk_co_create(nullptr, [](void *) {
			ruk_co_set_name_fixed("smoke");
			int32_t ms = 10;
			slept = ruk_co_wait_timeout(&ms);
			locked = ruk_co_mutex_trylock(&mtx);
			ruk_co_mutex_unlock(&mtx);
			ruk_co_mutex_lock(&mtx);
			ruk_co_mutex_unlock(&mtx);
			// Terminating from inside the coroutine is what lets ruk_process_wait below return.
			ruk_process_terminate(&proc);
		}, nullptr);
	}, nullptr);
	// The job is woken before the process starts; it runs once the loop does and creates the
	// coroutine.
	ruk_job_wakeup(&job);
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	printf("coroutine: slept 10 ms (%d), took a co-mutex (%d)\n", slept, locked);
	// Success needs the 10 ms wait to time out and trylock to return 0.
	return slept == RUK_WAIT_TIMEDOUT && locked == 0;
}

// One byte in a coroutine through a socket pair wrapped as coroutine files.
static bool socket_round_trip()
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
		return false;
	ruk_process p;
	if (ruk_process_init(&p) || ruk_process_start(&p, "eventloop"))
		return false;
	ruk_move_to_coroutine(&p);
	ruk_co_file *a = ruk_co_file_alloc_socket(sv[0]);
	ruk_co_file *b = ruk_co_file_alloc_socket(sv[1]);
	char c = 0;
	// The write goes into one end and the read comes from the other, so c == 'S' shows that the
	// byte crossed the pair.
	bool ok = a && b && ruk_co_file_write_ex(a, "S", 1, 0) == 1 &&
		  ruk_co_file_read_ex(b, &c, 1, 0) == 1 && c == 'S';
	if (a)
		ruk_co_file_close(a);
	if (b)
		ruk_co_file_close(b);
	ruk_move_from_coroutine();
	ruk_process_terminate(&p);
	ruk_process_wait(&p);
	ruk_process_fini(&p);
	if (ok)
		printf("socket: one byte through a socket pair\n");
	return ok;
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	// Checks the runtime against the version this program was built with before anything else
	// runs.
	ruk_check_build_version(RUK_BUILD_VERSION);
	__ruk_log_level = 2;
	ruk_log(2, "smoke: runtime %s, program %s", ruk_build_version(), RUK_BUILD_VERSION);

	void *p = ruk_zmalloc(4096);
	char *s = ruk_asprintf("%s-%d", "smoke", 1);
	ruk_malloc_dump(2);
	ruk_free(s);
	ruk_free(p);

	static const u8 zero_page[4096] = {};
	// These checksums are printed, not checked; the checks start with lz4.
	printf("crc32c(zero page) = %08x\n", ruk_crc32(zero_page, sizeof(zero_page)));
	printf("crc64(\"123456789\") = %016llx\n",
	       (unsigned long long)ruk_crc64(0, "123456789", 9));
	// The checks run in this order, and the first failure returns 1 without running the rest.
	if (!lz4_round_trip()) {
		printf("lz4t round trip failed\n");
		return 1;
	}
	if (!aes_round_trip()) {
		printf("aes-gcm round trip failed\n");
		return 1;
	}
	printf("aes-gcm: 4096-byte page round trip\n");
	if (!coroutine_round_trip()) {
		printf("coroutine round trip failed\n");
		return 1;
	}
	if (!socket_round_trip()) {
		printf("socket round trip failed\n");
		return 1;
	}
	if (!direct_round_trip()) {
		printf("direct file round trip failed\n");
		return 1;
	}
	printf("smoke ok\n");
	return 0;
}
