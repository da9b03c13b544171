// Counter registries, their Prometheus text, and the groups of counters that
// other libraries keep.
//
// Lock order: the program-wide list lock, then a registry's lock, then a
// counter's series lock. A registry lock is held while a group writes or
// lets go of its objects; a group's library never calls into this file while
// it holds a lock of its own.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/stats.h"

namespace {

// One labelled series: values in the counter's label order, and the running total stored as the
// bit pattern of a double so that a compare-and-swap can add to it.
struct series {
	std::vector<std::string> values;
	std::atomic<u64> bits{0};
};

} // namespace

// A metric. series_list holds pointers the counter owns, so growing the vector never moves a
// series that an add is using; series are only appended, and the destructor deletes them.
struct ruk_stats_counter {
	std::string name, help;
	std::vector<std::string> labels;
	std::atomic<u64> bits{0}; // unlabelled value
	std::mutex lock;	  // guards `series` (the list; values are atomic)
	std::vector<series *> series_list;
	~ruk_stats_counter()
	{
		for (series *s : series_list)
			delete s;
	}
};

namespace {

// An entry of a registry: a counter, or a group with its linked objects.
struct entry {
	// Exactly one of counter and group is set: new counters are appended with group null, groups
	// with counter null.
	ruk_stats_counter *counter = nullptr;
	const ruk_stats_group *group = nullptr;
	std::vector<void *> objs; // in link order
};

} // namespace

struct ruk_stats {
	std::mutex lock; // guards entries and every group's objects
	std::vector<entry> entries;
	bool listed = false; // guarded by the list lock
};

namespace {

struct registry_list {
	std::mutex lock; // guards regs and every ruk_stats::listed
	std::vector<ruk_stats *> regs;
};

registry_list &g()
{
	// Built at first use, whatever the order of static initialization.
	static registry_list l;
	return l;
}

double load(const std::atomic<u64> &b)
{
	// All-zero bits read as +0.0, so a fresh counter reads 0.
	u64 v = b.load(std::memory_order_relaxed);
	double d;
	memcpy(&d, &v, sizeof(d));
	return d;
}

void add(std::atomic<u64> &b, double amount)
{
	u64 old = b.load(std::memory_order_relaxed);
	for (;;) {
		double d;
		memcpy(&d, &old, sizeof(d));
		d += amount;
		u64 next;
		memcpy(&next, &d, sizeof(next));
		if (b.compare_exchange_weak(old, next, std::memory_order_relaxed))
			return;
	}
}

// Digits pass only after the first character, and ':' only when colon is set: "a1:b" is a valid
// metric name but not a label name, "1a" is neither, and null or empty is invalid.
bool valid_name(const char *s, bool colon)
{
	if (!s || !*s)
		return false;
	for (const char *p = s; *p; p++) {
		bool alpha = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' ||
			     (colon && *p == ':');
		if (!alpha && !(p != s && *p >= '0' && *p <= '9'))
			return false;
	}
	return true;
}

bool valid_label(const char *s)
{
	// strncmp is nonzero unless the name starts with "__".
	return valid_name(s, false) && strncmp(s, "__", 2);
}

// Appends `s` escaped for a HELP line (quotes too for a label value).
std::string escape(const std::string &s, bool quotes)
{
	std::string out;
	out.reserve(s.size());
	// With quotes on, a"b followed by a newline becomes a\"b\n.
	for (char c : s) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (quotes && c == '"')
			out += "\\\"";
		else
			out += c;
	}
	return out;
}

// Linear search under the counter's lock. With create false a missing series gives null and
// nothing is added; a failed allocation also gives null.
series *find_series(ruk_stats_counter *c, const std::vector<std::string> &values, bool create)
{
	std::lock_guard<std::mutex> guard(c->lock);
	for (series *s : c->series_list)
		if (s->values == values)
			return s;
	if (!create)
		return nullptr;
	auto *s = new (std::nothrow) series;
	if (!s)
		return nullptr;
	s->values = values;
	c->series_list.push_back(s);
	return s;
}

std::vector<std::string> label_values(ruk_stats_counter *c, int nlabels, va_list ap)
{
	// A count other than the counter's label count stops the program; a null value becomes an
	// empty string.
	if (nlabels != (int)c->labels.size())
		ruk_fatal("ruk_stats: counter %s has %zu labels, given %d", c->name.c_str(),
			  c->labels.size(), nlabels);
	std::vector<std::string> v;
	for (int i = 0; i < nlabels; i++) {
		const char *s = va_arg(ap, const char *);
		v.emplace_back(s ? s : "");
	}
	return v;
}

} // namespace

// Text output: after memory runs out, ok is false and nothing more is written.
struct ruk_stats_text {
	bufqueue *q;
	bool ok = true;
	void put(const std::string &s)
	{
		// After the first failed put nothing more is written, so the caller sees a failure rather
		// than a text with a gap; empty strings are skipped.
		if (ok && !s.empty())
			ok = bufqueue_put_copy(q, s.data(), (u32)s.size()) == 0;
	}
	void family(const char *name, const std::string &help)
	{
		put(std::string("# HELP ") + name + " " + escape(help, false) + "\n# TYPE " + name +
		    " counter\n");
	}
	void sample(const std::string &name, const std::vector<std::string> &labels,
		    const std::vector<std::string> &values, double v)
	{
		// Name x, labels a and b, values 1 and 2 and value 3 give the line x{a="1",b="2"} 3.
		std::string line = name;
		for (size_t i = 0; i < labels.size(); i++)
			line += (i ? ",": "{") + labels[i] + "=\"" + escape(values[i], true) + "\"";
		if (!labels.empty())
			line += "}";
		char num[40];
		// %.17g prints enough digits for the double to be read back exactly.
		snprintf(num, sizeof(num), " %.17g\n", v);
		put(line + num);
	}
};

namespace {

void write_counter(ruk_stats_text &t, ruk_stats_counter *c)
{
	t.family(c->name.c_str(), c->help);
	// An unlabelled counter always writes one line, 0 included; a labelled one with no series yet
	// writes only its HELP and TYPE lines.
	if (c->labels.empty()) {
		t.sample(c->name, {}, {}, load(c->bits));
		return;
	}
	std::lock_guard<std::mutex> guard(c->lock);
	for (series *s : c->series_list)
		t.sample(c->name, c->labels, s->values, load(s->bits));
}

void unlist(ruk_stats *s)
{
	registry_list &l = g();
	std::lock_guard<std::mutex> guard(l.lock);
	// Erases only if listed, so stopping twice, or stopping and then freeing, does nothing more.
	if (s->listed)
		std::erase(l.regs, s);
	s->listed = false;
}

} // namespace

extern "C" {

ruk_stats *ruk_prometheus_alloc(void)
{
	auto *s = new (std::nothrow) ruk_stats;
	if (!s)
		return nullptr;
	registry_list &l = g();
	std::lock_guard<std::mutex> guard(l.lock);
	l.regs.push_back(s);
	s->listed = true;
	return s;
}

void ruk_prometheus_stop(ruk_stats *s)
{
	unlist(s);
}

void ruk_prometheus_free(ruk_stats *s)
{
	if (!s)
		return;
	// unlist waits for the list lock, so a serialize in progress finishes before s is torn down
	// and no later one sees it.
	unlist(s);
	{
		std::lock_guard<std::mutex> guard(s->lock);
		for (entry &e : s->entries) {
			// Each object still linked goes to its group's release under the registry lock;
			// counter entries have no objects.
			for (void *o : e.objs)
				e.group->release(o);
			e.objs.clear();
		}
	}
	// Group entries hold a null counter, which delete ignores.
	for (entry &e : s->entries)
		delete e.counter;
	delete s;
}

ruk_stats_counter *ruk_stats_new_counter_v(ruk_stats *s, const char *name, const char *help,
					   int nlabels, ...)
{
	// The same log line covers a null registry and a negative label count.
	if (!s || !valid_name(name, true) || nlabels < 0) {
		ruk_log(0, "ruk_stats: invalid metric name \"%s\"", name ? name : "(null)");
		return nullptr;
	}
	std::vector<std::string> labels;
	va_list ap;
	va_start(ap, nlabels);
	for (int i = 0; i < nlabels; i++) {
		const char *l = va_arg(ap, const char *);
		labels.emplace_back(l ? l : "");
	}
	va_end(ap);
	for (size_t i = 0; i < labels.size(); i++) {
		if (!valid_label(labels[i].c_str()) ||
		    std::count(labels.begin(), labels.begin() + (long)i, labels[i])) {
			ruk_log(0, "ruk_stats: metric %s: invalid label name \"%s\"", name,
				labels[i].c_str());
			return nullptr;
		}
	}
	std::string h = help ? help : "";
	std::lock_guard<std::mutex> guard(s->lock);
	// Only counter entries are compared; a matching name with the same help and labels returns the
	// existing counter.
	for (const entry &e : s->entries) {
		ruk_stats_counter *c = e.counter;
		if (!c || c->name != name)
			continue;
		if (c->help == h && c->labels == labels)
			return c; // registered twice, counted once
		ruk_log(0, "ruk_stats: metric %s is already registered with other help or labels",
			name);
		return nullptr;
	}
	auto *c = new (std::nothrow) ruk_stats_counter;
	if (!c) {
		ruk_log(0, "ruk_stats: no memory for metric %s", name);
		return nullptr;
	}
	c->name = name;
	c->help = std::move(h);
	c->labels = std::move(labels);
	s->entries.push_back(entry{c, nullptr, {}});
	return c;
}

void ruk_stats_addv(ruk_stats_counter *c, int nlabels, ...)
{
	va_list ap;
	va_start(ap, nlabels);
	std::vector<std::string> values;
	// Label values are read only when some are expected or given, so an unlabelled add with
	// nlabels 0 goes straight to the amount.
	if (nlabels || !c->labels.empty())
		values = label_values(c, nlabels, ap);
	// The amount follows the labels and is read as a double, so callers must pass a double (1.0,
	// not 1).
	double amount = va_arg(ap, double);
	va_end(ap);
	if (std::isnan(amount) || amount < 0) {
		ruk_log(0, "ruk_stats: metric %s: refused to add %g", c->name.c_str(), amount);
		return;
	}
	if (values.empty()) {
		add(c->bits, amount);
		return;
	}
	if (series *s = find_series(c, values, true))
		add(s->bits, amount);
	else
		ruk_log(0, "ruk_stats: metric %s: no memory for a series", c->name.c_str());
}

double ruk_stats_value(ruk_stats_counter *c, int nlabels, ...)
{
	va_list ap;
	va_start(ap, nlabels);
	// Also checks the count for an unlabelled counter, where nlabels must be 0.
	std::vector<std::string> values = label_values(c, nlabels, ap);
	va_end(ap);
	if (values.empty())
		return load(c->bits);
	// Looks up without creating, so reading a series never adds it to the text.
	series *s = find_series(c, values, false);
	return s ? load(s->bits) : 0;
}

int ruk_stats_serialize_all(bufqueue *q)
{
	ruk_stats_text t{q};
	registry_list &l = g();
	// The list lock is held for the whole text, with each registry's lock taken in turn inside it,
	// following the file's lock order.
	std::lock_guard<std::mutex> guard(l.lock);
	for (ruk_stats *s : l.regs) {
		std::lock_guard<std::mutex> rg(s->lock);
		for (const entry &e : s->entries) {
			// A group that was linked once keeps its entry, so its write runs with n 0 after its
			// last object is unlinked.
			if (e.counter)
				write_counter(t, e.counter);
			else
				e.group->write(&t, e.objs.data(), (u32)e.objs.size());
		}
	}
	// Text written before a failure stays in q.
	return t.ok ? 0 : -RUK_ERR_NOMEM;
}

void ruk_stats_text_family(ruk_stats_text *t, const char *name, const char *help)
{
	t->family(name, help);
}

void ruk_stats_text_sample(ruk_stats_text *t, const char *name, int nlabels, const char *const *labels,
			   const char *const *values, double value)
{
	// labels and values must each hold nlabels pointers.
	t->sample(name, std::vector<std::string>(labels, labels + nlabels),
		  std::vector<std::string>(values, values + nlabels), value);
}

void ruk_stats_group_link(ruk_stats *s, const ruk_stats_group *g, void *obj)
{
	std::lock_guard<std::mutex> guard(s->lock);
	// A group's first link appends its entry, so the group writes after every counter made before
	// that link.
	for (entry &e : s->entries) {
		if (e.group == g) {
			e.objs.push_back(obj);
			return;
		}
	}
	s->entries.push_back(entry{nullptr, g, {obj}});
}

void ruk_stats_group_unlink(ruk_stats *s, const ruk_stats_group *g, void *obj)
{
	std::lock_guard<std::mutex> guard(s->lock);
	// std::erase drops every copy of obj, so one call removes an object that was linked twice.
	for (entry &e : s->entries)
		if (e.group == g)
			std::erase(e.objs, obj);
}

} // extern "C"
