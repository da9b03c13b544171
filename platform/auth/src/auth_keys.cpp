// The key table: loading the key file, the program's default name, and the
// per-name key K that contexts are made with.
//
// Secrets are held in tracked blocks that are cleansed before they are freed,
// and so is every buffer that held the file's text. Log lines name the file,
// a line number and a name, never a secret.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth_int.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace ruk::auth {

namespace {

constexpr size_t name_max = 255;
constexpr size_t hex_min = 32, hex_max = 256;
constexpr off_t file_max = 1 << 20;
constexpr size_t reported_max = 256;
constexpr char key_label[] = "ruk-auth-v1";

struct key_entry {
	char *name;
	u8 *secret;
	u32 len;
};

enum class table_state { unloaded, loaded, failed };

struct keys {
	std::mutex lock; // guards every field below
	table_state state = table_state::unloaded;
	bool requested = false;
	std::vector<key_entry> table;
	char *default_name = nullptr;
	std::set<std::string> reported; // names whose missing secret was logged
};

keys &g()
{
	static keys k;
	return k;
}

void free_secret(void *p, size_t len)
{
	if (p) {
		OPENSSL_cleanse(p, len);
		ruk_free(p);
	}
}

void free_table(std::vector<key_entry> &t)
{
	for (key_entry &e : t) {
		ruk_free(e.name);
		free_secret(e.secret, e.len);
	}
	t.clear();
}

// A name or other outside text, made safe to log.
std::string printable(const char *s)
{
	std::string out;
	for (size_t i = 0; s[i] && i < 64; i++)
		out += s[i] > 0x20 && s[i] < 0x7f ? s[i] : '?';
	return out;
}

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// One line of the file (not NUL-terminated). Adds an entry or skips the line;
// false with *why set when the line is malformed.
bool parse_line(const char *s, size_t n, std::vector<key_entry> &out, const char **why)
{
	size_t i = 0;
	while (i < n && blank(s[i]))
		i++;
	if (i == n || s[i] == '#')
		return true;
	size_t name_at = i;
	while (i < n && s[i] > 0x20 && s[i] < 0x7f)
		i++;
	size_t name_len = i - name_at;
	if (i < n && !blank(s[i]))
		return *why = "name holds a byte that is not printable", false;
	if (name_len > name_max)
		return *why = "name longer than 255 bytes", false;
	while (i < n && blank(s[i]))
		i++;
	size_t hex_at = i;
	while (i < n && hexval(s[i]) >= 0)
		i++;
	size_t hex_len = i - hex_at;
	while (i < n && blank(s[i]))
		i++;
	if (i != n || hex_len == 0)
		return *why = "expected a name and a secret in hex", false;
	if (hex_len < hex_min || hex_len > hex_max || hex_len % 2)
		return *why = "secret must be an even count of 32 to 256 hex digits", false;
	for (const key_entry &e : out)
		if (strlen(e.name) == name_len && !memcmp(e.name, s + name_at, name_len))
			return *why = "duplicate name", false;
	key_entry e{};
	e.len = (u32)(hex_len / 2);
	e.name = static_cast<char *>(ruk_malloc(name_len + 1));
	e.secret = static_cast<u8 *>(ruk_malloc(e.len));
	if (!e.name || !e.secret) {
		ruk_free(e.name);
		free_secret(e.secret, e.len);
		return *why = nullptr, false;
	}
	memcpy(e.name, s + name_at, name_len);
	e.name[name_len] = 0;
	for (u32 k = 0; k < e.len; k++)
		e.secret[k] = (u8)(hexval(s[hex_at + 2 * k]) << 4 | hexval(s[hex_at + 2 * k + 1]));
	out.push_back(e);
	return true;
}

int parse(const char *path, const char *text, size_t len, std::vector<key_entry> &out)
{
	u32 line = 0;
	for (size_t pos = 0; pos < len;) {
		const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
		size_t end = nl ? (size_t)(nl - text) : len;
		line++;
		const char *why = nullptr;
		if (!parse_line(text + pos, end - pos, out, &why)) {
			free_table(out);
			if (!why)
				return -RUK_ERR_NOMEM;
			ruk_log(0, "auth: key file %s line %u: %s", path, line, why);
			return -RUK_ERR_BADDATA;
		}
		pos = end + 1;
	}
	return 0;
}

// Reads the whole of a regular file that only its owner may read or write.
int read_key_file(const char *path, char **text, size_t *len)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	if (fd < 0) {
		int e = errno;
		ruk_log(2, "auth: key file %s: %s", path, strerror(e));
		return e == ENOENT ? -RUK_ERR_NOTFOUND : -ruk_errno_to_err(e);
	}
	struct stat st;
	int rc = 0;
	if (fstat(fd, &st)) {
		rc = -ruk_errno_to_err(errno);
	} else if (!S_ISREG(st.st_mode)) {
		ruk_log(0, "auth: key file %s is not a regular file", path);
		rc = -RUK_ERR_ACCESS;
	} else if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
		ruk_log(0, "auth: key file %s is open to group or others (mode %04o)", path,
			(unsigned)(st.st_mode & 07777));
		rc = -RUK_ERR_ACCESS;
	} else if (st.st_size > file_max) {
		ruk_log(0, "auth: key file %s is larger than %ld bytes", path, (long)file_max);
		rc = -RUK_ERR_BADDATA;
	}
	char *buf = nullptr;
	size_t got = 0;
	if (!rc && !(buf = static_cast<char *>(ruk_malloc((size_t)st.st_size + 1))))
		rc = -RUK_ERR_NOMEM;
	while (!rc && got < (size_t)st.st_size) {
		ssize_t r = read(fd, buf + got, (size_t)st.st_size - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			rc = -ruk_errno_to_err(errno);
		if (r <= 0)
			break; // a file that shrank: parse what is there
		got += (size_t)r;
	}
	close(fd);
	if (rc) {
		free_secret(buf, (size_t)st.st_size + 1);
		return rc;
	}
	*text = buf;
	*len = got;
	return 0;
}

// Loads `path` into a fresh table. The caller holds the lock.
int load_locked(const char *path, std::vector<key_entry> &out)
{
	if (!path || !*path) {
		ruk_log(2, "auth: no key file set (%s)", RUK_AUTH_KEY_FILE_ENV);
		return -RUK_ERR_NOTFOUND;
	}
	char *text = nullptr;
	size_t len = 0;
	if (int e = read_key_file(path, &text, &len))
		return e;
	int e = parse(path, text, len, out);
	free_secret(text, len + 1);
	return e;
}

const key_entry *find_locked(const char *name)
{
	for (const key_entry &e : g().table)
		if (!strcmp(e.name, name))
			return &e;
	return nullptr;
}

void clear_locked()
{
	keys &k = g();
	free_table(k.table);
	ruk_free(k.default_name);
	k.default_name = nullptr;
	k.reported.clear();
}

// One line per name, so that a peer repeating a name cannot flood the log.
void report_missing_locked(const char *name, const char *why)
{
	keys &k = g();
	std::string n = printable(name);
	if (k.reported.size() >= reported_max || !k.reported.insert(n).second)
		return;
	ruk_log(2, "auth: no context for name %s: %s", n.c_str(), why);
}

} // namespace

int derive_key(const char *name, u8 key[key_size])
{
	keys &k = g();
	std::lock_guard<std::mutex> guard(k.lock);
	if (k.state == table_state::unloaded) {
		int e = load_locked(getenv(RUK_AUTH_KEY_FILE_ENV), k.table);
		k.state = e ? table_state::failed : table_state::loaded;
	}
	if (!name)
		name = k.default_name;
	if (!name)
		return -RUK_ERR_NOTFOUND;
	if (k.state != table_state::loaded) {
		report_missing_locked(name, "the key file is missing or invalid");
		return -RUK_ERR_NOTFOUND;
	}
	const key_entry *e = find_locked(name);
	if (!e) {
		report_missing_locked(name, "no secret for it in the key file");
		return -RUK_ERR_NOTFOUND;
	}
	// The label keeps K apart from any other use of the same secret.
	size_t nlen = strlen(name);
	u8 msg[sizeof(key_label) - 1 + name_max];
	memcpy(msg, key_label, sizeof(key_label) - 1);
	memcpy(msg + sizeof(key_label) - 1, name, nlen);
	unsigned out_len = 0;
	if (!HMAC(EVP_sha256(), e->secret, (int)e->len, msg, sizeof(key_label) - 1 + nlen, key,
		  &out_len) ||
	    out_len != key_size)
		return -RUK_ERR_IO;
	return 0;
}

} // namespace ruk::auth

using namespace ruk::auth;

extern "C" {

int ruk_auth_init(const char *cluster_name, const char *key_file, int flags)
{
	keys &k = g();
	std::lock_guard<std::mutex> guard(k.lock);
	k.requested = true;
	clear_locked();
	k.state = table_state::failed; // until this call succeeds
	if (!cluster_name || !*cluster_name || flags)
		return -RUK_ERR_INVAL;
	std::vector<key_entry> table;
	int e = load_locked(key_file ? key_file : getenv(RUK_AUTH_KEY_FILE_ENV), table);
	if (e)
		return e;
	k.table.swap(table);
	if (!find_locked(cluster_name)) {
		ruk_log(2, "auth: the key file has no secret for %s", printable(cluster_name).c_str());
		clear_locked();
		return -RUK_ERR_NOTFOUND;
	}
	k.default_name = static_cast<char *>(ruk_malloc(strlen(cluster_name) + 1));
	if (!k.default_name) {
		clear_locked();
		return -RUK_ERR_NOMEM;
	}
	strcpy(k.default_name, cluster_name);
	k.state = table_state::loaded;
	return 0;
}

void ruk_auth_fini(void)
{
	keys &k = g();
	std::lock_guard<std::mutex> guard(k.lock);
	clear_locked();
	k.requested = false;
	k.state = table_state::unloaded;
}

bool ruk_auth_requested(void)
{
	keys &k = g();
	std::lock_guard<std::mutex> guard(k.lock);
	return k.requested;
}

} // extern "C"
