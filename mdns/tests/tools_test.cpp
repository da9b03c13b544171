// The tools' modules on the virtual link: the finder's lines against
// advertisers, with every "+MDS" matched by its "-MDS" whatever the order in
// which the records expire; advertisers that rename on a conflict; and the
// option checks of the three tools.
#include <gtest/gtest.h>

#include <regex>

#include "advertiser.h"
#include "finder.h"
#include "noise.h"
#include "vlan_fixture.h"

using namespace mdns_test;

namespace {

// A FILE * whose text the test reads back.
class mem_out {
public:
	// open_memstream updates buf_ and len_ only on flush or close, which is why text() flushes
	// first.
	mem_out() : f_(open_memstream(&buf_, &len_)) {}
	~mem_out()
	{
		// fclose comes before free, because the stream owns buf_ until it is closed.
		fclose(f_);
		free(buf_);
	}
	mem_out(const mem_out &) = delete;
	mem_out &operator=(const mem_out &) = delete;
	FILE *file() { return f_; }
	std::string text()
	{
		fflush(f_);
		return {buf_, len_};
	}
	// The lines written since the last call.
	std::vector<std::string> take()
	{
		// Only complete lines are returned; taken_ stops after the last newline, so a partial line
		// waits for a later call. For example, text "a\nb\nc" with taken_ 0 returns {"a","b"} and
		// leaves taken_ at 4.
		const std::string all = text();
		std::vector<std::string> out;
		size_t at = taken_;
		for (size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
			out.push_back(all.substr(at, nl - at));
		taken_ = at;
		return out;
	}

private:
	char *buf_ = nullptr;
	size_t len_ = 0;
	size_t taken_ = 0;
	FILE *f_;
};

struct adv_host {
	advertiser a;
	mdns_iface *iface = nullptr;
	mdns_group *group() const
	{
		// Takes the first group on the interface's list; callers use it only after advertise has
		// attached.
		return ruk_list_first_entry(&iface->groups, mdns_group, link);
	}
	std::string host() const
	{
		// iface->user holds announce nodes indexed by service part, and the address node's record
		// name is the host name now announced, so it reflects any rename.
		auto **holder = static_cast<mdns_announce_node **>(iface->user);
		return holder[MDNS_SVC_ADDR]->rr.rr.key.name->name;
	}
};

// An advertiser of `cluster` with `id` publishing `addr` from a host at
// `host_addr`.
void advertise(vlan &v, adv_host &h, const char *cluster, unsigned long id, const char *addr,
	       const char *host_addr, u64 seed)
{
	const advertiser_opts o = {.no_filter = false, .id = id, .port = "2510", .cluster = cluster,
				   .address = addr};
	// A failing ASSERT here returns only from this helper; the calling test goes on with h unset.
	ASSERT_EQ(advertiser_setup(&h.a, &o, stderr), 0);
	// The lambda attaches the advertiser to the new context; each host in a test gets a different
	// seed.
	h.iface = v.host(host_addr, seed, [&](mdns *c) { advertiser_attach(c, &h.a); });
	ASSERT_NE(h.iface, nullptr);
	ASSERT_NE(h.iface->user, nullptr);
}

mdns_iface *find(vlan &v, finder *f, const char *host_addr, u64 seed)
{
	return v.host(host_addr, seed, [&](mdns *c) { finder_attach(c, f); });
}

size_t count_of(const std::vector<std::string> &lines, const std::string &line)
{
	return (size_t)std::count(lines.begin(), lines.end(), line);
}

} // namespace

// The finder's first lines for one advertiser, whether it starts before or
// after the advertiser has announced, for an IPv4 and an IPv6 address.
TEST(MdnsFinder, Lines)
{
	struct row {
		const char *name;
		bool finder_first;
		const char *addr;
		const char *a_line;
		const char *mds;
	};
	const row rows[] = {
		{"finder first", true, "192.0.2.1", "   APPEARED: 3.clusterA.quillbar.local A 192.0.2.1",
		 "+MDS: 192.0.2.1:2510"},
		{"finder after the announcements", false, "192.0.2.1",
		 "   APPEARED: 3.clusterA.quillbar.local A 192.0.2.1", "+MDS: 192.0.2.1:2510"},
		{"IPv6", true, "2001:db8::1", "   APPEARED: 3.clusterA.quillbar.local AAAA 2001:db8::1",
		 "+MDS: [2001:db8::1]:2510"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		vlan v;
		mem_out out;
		finder f = {.out = out.file()};
		adv_host adv;
		mdns_iface *fi = nullptr;
		if (r.finder_first)
			fi = find(v, &f, "192.0.2.2", 1);
		advertise(v, adv, "clusterA", 3, r.addr, "192.0.2.1", 2);
		if (!r.finder_first) {
			// 20 s of virtual time lets the advertiser finish announcing before the finder exists.
			v.run(20000);
			fi = find(v, &f, "192.0.2.2", 1);
		}
		v.run(30000);
		const std::vector<std::string> want = {
			"   APPEARED: _quillbar._tcp.local PTR clusterA._quillbar._tcp.local",
			"Discovered: clusterA._quillbar._tcp.local",
			"   APPEARED: clusterA._quillbar._tcp.local SRV 0 0 2510 3.clusterA.quillbar.local",
			r.a_line,
			r.mds,
		};
		// take returns every complete line written so far, so the output must match this list
		// exactly and in order.
		EXPECT_EQ(out.take(), want);
		// One resolve remains for the one advertiser that is still present.
		EXPECT_EQ(finder_resolves(fi), 1u);
	}
}

// Every "+MDS" gets its "-MDS" when the advertiser's group goes, whichever
// of the SRV and the address record expires first ("3.clusterA..." sorts
// before the instance name, "9.0abc..." after it).
TEST(MdnsFinder, EveryPlusGetsItsMinus)
{
	struct row {
		const char *cluster;
		unsigned long id;
	};
	for (const row &r : {row{"clusterA", 3}, row{"0abc", 9}}) {
		SCOPED_TRACE(r.cluster);
		vlan v;
		mem_out out;
		finder f = {.out = out.file()};
		mdns_iface *fi = find(v, &f, "192.0.2.2", 1);
		adv_host adv;
		advertise(v, adv, r.cluster, r.id, "192.0.2.1", "192.0.2.1", 2);
		v.run(30000);
		// The counts come from separate take calls, so the "-MDS" below is counted only among
		// lines written after the delete.
		EXPECT_EQ(count_of(out.take(), "+MDS: 192.0.2.1:2510"), 1u);
		// Deleting the group is what the finder must react to; the test allows 2 s of virtual time
		// for the matching "-MDS".
		mdns_group_delete(adv.group());
		v.run(2000);
		EXPECT_EQ(count_of(out.take(), "-MDS: 192.0.2.1:2510"), 1u);
		EXPECT_EQ(finder_resolves(fi), 0u) << "the resolve context outlived its SRV record";
		// Once the instance is gone, only the browse query is left on the interface.
		EXPECT_EQ(fi->queries.count, 1u) << "only the browse query is left";
	}
}

// Two advertisers of one cluster: two targets under one instance, each
// with its own address query; each group's end gives its own "-MDS" only.
TEST(MdnsFinder, TwoAdvertisersOfOneCluster)
{
	vlan v;
	mem_out out;
	finder f = {.out = out.file()};
	mdns_iface *fi = find(v, &f, "192.0.2.2", 1);
	adv_host a1, a2;
	advertise(v, a1, "clusterA", 3, "192.0.2.1", "192.0.2.1", 2);
	// A second host with another id, address and seed shares the cluster and so the instance name.
	advertise(v, a2, "clusterA", 417, "192.0.2.3", "192.0.2.3", 3);
	v.run(30000);
	auto lines = out.take();
	EXPECT_EQ(count_of(lines, "Discovered: clusterA._quillbar._tcp.local"), 1u);
	EXPECT_EQ(count_of(lines, "+MDS: 192.0.2.1:2510"), 1u);
	EXPECT_EQ(count_of(lines, "+MDS: 192.0.2.3:2510"), 1u);
	// Deleting the second advertiser first checks that its end leaves the first one's resolve in
	// place.
	mdns_group_delete(a2.group());
	v.run(2000);
	lines = out.take();
	EXPECT_EQ(count_of(lines, "-MDS: 192.0.2.3:2510"), 1u);
	EXPECT_EQ(count_of(lines, "-MDS: 192.0.2.1:2510"), 0u);
	EXPECT_EQ(finder_resolves(fi), 1u);
	mdns_group_delete(a1.group());
	v.run(2000);
	lines = out.take();
	EXPECT_EQ(count_of(lines, "-MDS: 192.0.2.1:2510"), 1u);
	EXPECT_EQ(count_of(lines, "-MDS: 192.0.2.3:2510"), 0u);
	EXPECT_EQ(finder_resolves(fi), 0u);
}

// Two advertisers claiming one host name end with two different names.
TEST(MdnsAdvertiser, ConflictRenames)
{
	// Five seed pairs, each host's seed 100 apart, give different timings for the same conflict.
	for (u64 seed = 1; seed <= 5; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		vlan v;
		adv_host a1, a2;
		advertise(v, a1, "c1", 3, "192.0.2.1", "192.0.2.1", seed);
		advertise(v, a2, "c1", 3, "192.0.2.3", "192.0.2.3", seed + 100);
		v.run(30000);
		// Any decimal label followed by .c1.quillbar.local passes, because the renamed prefix is
		// not fixed.
		const std::regex form("^[0-9]+\\.c1\\.quillbar\\.local$");
		EXPECT_TRUE(std::regex_match(a1.host(), form)) << a1.host();
		EXPECT_TRUE(std::regex_match(a2.host(), form)) << a2.host();
		EXPECT_NE(a1.host(), a2.host());
		EXPECT_EQ(a1.group()->state, MDNS_GROUP_ANNOUNCED);
		EXPECT_EQ(a2.group()->state, MDNS_GROUP_ANNOUNCED);
	}
}

// A name that would be too long is left as it is, with a log line.
TEST(MdnsAdvertiser, RenameTooLong)
{
	vlan v;
	adv_host h;
	advertise(v, h, "c1", 3, "192.0.2.1", "192.0.2.1", 1);
	// 250 characters is far beyond the 63-byte limit on a DNS label, so any renamed target is too
	// long.
	const std::string cluster(250, 'a');
	// h.a keeps only this pointer, so cluster must outlive every use of h.a below.
	h.a.cluster = cluster.c_str();
	mdns_group_delete(h.group());
	// The group is rebuilt so its service records are made again after the cluster change.
	mdns_group *g = mdns_group_create(h.iface, advertiser_conflict);
	auto **holder = static_cast<mdns_announce_node **>(h.iface->user);
	ASSERT_EQ(mdns_group_add_service(g, &h.a.svc, holder), 0);
	// The capture starts before the call, so the log line the call writes is caught.
	log_capture log;
	// Calls the conflict handler directly instead of staging a real conflict on the link.
	advertiser_conflict(holder[MDNS_SVC_ADDR]);
	EXPECT_TRUE(has_line(log.take(), "mdns: target too long, conflict left unresolved"));
	// The host name is unchanged, still built from the original cluster.
	EXPECT_EQ(h.host(), "3.c1.quillbar.local");
}

// The option checks of the three tools.
TEST(MdnsTools, OptionChecks)
{
	struct row {
		std::vector<std::string> args;
		const char *refusal; // nullptr: accepted
	};
	// 63 characters is the longest DNS label, so c63 is accepted and c64 refused.
	const std::string c63(63, 'c'), c64(64, 'c');
	// Ids accept the full unsigned 64-bit range, 0 to 18446744073709551615, and refuse one more, a
	// sign, trailing text or an empty string.
	const row adv_rows[] = {
		{{"-i", "0", "c1", "192.0.2.1"}, nullptr},
		{{"-i", "7", "c1", "192.0.2.1"}, nullptr},
		{{"-i", "18446744073709551615", "c1", "192.0.2.1"}, nullptr},
		{{"-i", "", "c1", "192.0.2.1"}, "Invalid id."},
		{{"-i", "-1", "c1", "192.0.2.1"}, "Invalid id."},
		{{"-i", "7x", "c1", "192.0.2.1"}, "Invalid id."},
		{{"-i", "18446744073709551616", "c1", "192.0.2.1"}, "Invalid id."},
		{{c63, "192.0.2.1"}, nullptr},
		{{c64, "192.0.2.1"}, "Cluster name is too long."},
		{{"", "192.0.2.1"}, "Invalid cluster name."},
		{{"..", "192.0.2.1"}, "Invalid cluster name."},
		{{".", "192.0.2.1"}, "Invalid cluster name."},
		{{"c1.", "192.0.2.1"}, "Invalid cluster name."},
		{{".c1", "192.0.2.1"}, "Invalid cluster name."},
		{{"c..1", "192.0.2.1"}, "Invalid cluster name."},
		{{"c\\999", "192.0.2.1"}, "Invalid cluster name."},
		{{"c.1", "192.0.2.1"}, nullptr},
		{{"c\\.1", "192.0.2.1"}, nullptr},
		{{"c1"}, "Not enough arguments."},
		{{"-p", "1", "c1", "192.0.2.1"}, nullptr},
		{{"-p", "2510", "c1", "192.0.2.1"}, nullptr},
		{{"--port", "65535", "c1", "192.0.2.1"}, nullptr},
		{{"-p", "0", "c1", "192.0.2.1"}, "Invalid port."},
		{{"-p", "65536", "c1", "192.0.2.1"}, "Invalid port."},
		{{"-p", "70000", "c1", "192.0.2.1"}, "Invalid port."},
		{{"-p", "", "c1", "192.0.2.1"}, "Invalid port."},
		{{"-p", "25x", "c1", "192.0.2.1"}, "Invalid port."},
		{{"-p", "-1", "c1", "192.0.2.1"}, "Invalid port."},
		{{"-p", "+5", "c1", "192.0.2.1"}, "Invalid port."},
	};
	// Saved because -v raises the global log level; it is restored after the check below.
	const int level = __ruk_log_level;
	auto run = [](auto parse, const std::vector<std::string> &args, std::string *err) {
		// "tool" is argv[0]; the usage text repeats it as the program name.
		std::vector<std::string> storage = {"tool"};
		storage.insert(storage.end(), args.begin(), args.end());
		std::vector<char *> argv;
		for (std::string &s : storage)
			argv.push_back(s.data());
		// argv is null-terminated, as a real main receives it.
		argv.push_back(nullptr);
		mem_out out;
		int rc = parse((int)storage.size(), argv.data(), out.file());
		*err = out.text();
		return rc;
	};
	for (const row &r : adv_rows) {
		std::string joined;
		for (const std::string &a : r.args)
			joined += "'" + a.substr(0, 8) + "' ";
		SCOPED_TRACE("advertiser " + joined);
		advertiser_opts o;
		std::string err;
		const int rc = run([&](int argc, char **argv, FILE *e) { return advertiser_args(argc, argv, &o, e); },
				   r.args, &err);
		if (!r.refusal) {
			EXPECT_EQ(rc, 0) << err;
			continue;
		}
		EXPECT_EQ(rc, -1);
		// Position 0 means the output begins with the refusal line, followed directly by the usage
		// lines.
		EXPECT_EQ(err.find(std::string(r.refusal) + "\nTest mDNS announcing of Quillbar clusters.\n"
							    "Usage: tool [-bv] [-i id] [-p port] cluster_name mds_address\n"),
			  0u) << err;
	}
	// The options point into argv, which lives only through the call.
	advertiser_opts o;
	std::string err, port;
	ASSERT_EQ(run(
			  [&](int argc, char **argv, FILE *e) {
				  int rc = advertiser_args(argc, argv, &o, e);
				  // Copied inside the call, while storage still exists; after run returns, o.port
				  // would point at freed strings.
				  port = o.port;
				  return rc;
			  },
			  {"-F", "-v", "-i", "417", "-p", "2600", "c1", "2001:db8::1"}, &err),
		  0);
	EXPECT_TRUE(o.no_filter);
	EXPECT_EQ(o.id, 417u);
	EXPECT_EQ(port, "2600");
	// One -v raises the level by exactly one.
	EXPECT_EQ(__ruk_log_level, level + 1);
	__ruk_log_level = level;

	noise_opts no;
	std::string logfile;
	auto noise = [&](int argc, char **argv, FILE *e) {
		int rc = noise_args(argc, argv, &no, e);
		// logfile may be null, and a std::string cannot be built from a null pointer, so it
		// becomes "".
		logfile = no.logfile ? no.logfile : "";
		return rc;
	};
	EXPECT_EQ(run(noise, {"-i", "20", "-l", "noise.log"}, &err), 0);
	EXPECT_EQ(no.interval_ms, 20u);
	EXPECT_EQ(logfile, "noise.log");
	EXPECT_EQ(run(noise, {"-i", "5ms"}, &err), -1);
	// rfind with position 0 tests whether err starts with the given text.
	EXPECT_EQ(err.rfind("Invalid interval.\n", 0), 0u) << err;
	EXPECT_EQ(run(noise, {"extra"}, &err), -1);
	EXPECT_EQ(err.rfind("Invalid arguments.\nTest mDNS by sending random packets", 0), 0u) << err;

	EXPECT_EQ(run([](int argc, char **argv, FILE *e) { return finder_args(argc, argv, e); },
		      {"extra"}, &err), -1);
	// The whole output is compared: for the finder, an extra argument produces only the usage
	// text, with no refusal line.
	EXPECT_EQ(err, "Test mDNS browsing of Quillbar clusters.\nUsage: tool [-v]\n"
		       "Options:\n  -v, --verbose     Increase verbosity.\n");
}
