// Counter registries, their Prometheus text, and the RPC engines' metrics.
//
// Lock order: the program-wide list lock, then a registry's lock, then a
// counter's series lock. A registry lock may be held while an engine's
// counters are read or its metrics link is dropped; the RPC library never
// calls into this file while it holds a lock of its own.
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

struct series {
	std::vector<std::string> values;
	std::atomic<u64> bits{0};
};

} // namespace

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

// An entry of a registry: a counter, or the RPC metric group (nullptr).
using entry = ruk_stats_counter *;

} // namespace

struct ruk_stats {
	std::mutex lock; // guards entries and engines
	std::vector<entry> entries;
	bool rpc_entry = false; // the RPC group has its place in entries
	std::vector<ruk_rpc_engine *> engines;
	bool listed = false; // guarded by the list lock
};

namespace {

struct registry_list {
	std::mutex lock; // guards regs and every ruk_stats::listed
	std::vector<ruk_stats *> regs;
};

registry_list &g()
{
	static registry_list l;
	return l;
}

double load(const std::atomic<u64> &b)
{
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
	return valid_name(s, false) && strncmp(s, "__", 2);
}

// Appends `s` escaped for a HELP line (quotes too for a label value).
std::string escape(const std::string &s, bool quotes)
{
	std::string out;
	out.reserve(s.size());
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

// Text output: each writer returns false when memory runs out.
struct text {
	bufqueue *q;
	bool ok = true;
	void put(const std::string &s)
	{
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
		std::string line = name;
		for (size_t i = 0; i < labels.size(); i++)
			line += (i ? ",": "{") + labels[i] + "=\"" + escape(values[i], true) + "\"";
		if (!labels.empty())
			line += "}";
		char num[40];
		snprintf(num, sizeof(num), " %.17g\n", v);
		put(line + num);
	}
};

void write_counter(text &t, ruk_stats_counter *c)
{
	t.family(c->name.c_str(), c->help);
	if (c->labels.empty()) {
		t.sample(c->name, {}, {}, load(c->bits));
		return;
	}
	std::lock_guard<std::mutex> guard(c->lock);
	for (series *s : c->series_list)
		t.sample(c->name, c->labels, s->values, load(s->bits));
}

// The RPC group: one family per counter, one line per engine.
void write_rpc(text &t, const std::vector<ruk_rpc_engine *> &engines)
{
	struct one {
		const char *name, *help;
		u64 ruk_rpc_engine_stats::*field;
	};
	static const one plain[] = {
		{"ruk_rpc_calls_total", "RPC calls sent.", &ruk_rpc_engine_stats::calls},
		{"ruk_rpc_replies_total", "RPC replies received.", &ruk_rpc_engine_stats::replies},
		{"ruk_rpc_connections_total", "RPC connections that passed their handshake.",
		 &ruk_rpc_engine_stats::connections},
	};
	std::vector<ruk_rpc_engine_stats> st(engines.size());
	std::vector<std::string> nodes;
	for (size_t i = 0; i < engines.size(); i++) {
		ruk_rpc_engine_get_stats(engines[i], &st[i]);
		nodes.push_back(std::to_string(engines[i]->node_id));
	}
	for (const one &o : plain) {
		t.family(o.name, o.help);
		for (size_t i = 0; i < engines.size(); i++)
			t.sample(o.name, {"node"}, {nodes[i]}, (double)(st[i].*o.field));
	}
	// Only kinds that happened: their names prove it, so they appear nowhere
	// else, not even in the help text.
	t.family("ruk_rpc_errors_total", "RPC errors, by kind.");
	for (size_t i = 0; i < engines.size(); i++)
		for (int k = 1; k < RUK_RPC_ERR_KINDS; k++)
			if (st[i].errors[k])
				t.sample("ruk_rpc_errors_total", {"node", "kind"},
					 {nodes[i], ruk_rpc_err_name(k)}, (double)st[i].errors[k]);
}

void rpc_release(ruk_rpc_engine *e, void *owner)
{
	auto *s = static_cast<ruk_stats *>(owner);
	std::lock_guard<std::mutex> guard(s->lock);
	std::erase(s->engines, e);
}

void unlist(ruk_stats *s)
{
	registry_list &l = g();
	std::lock_guard<std::mutex> guard(l.lock);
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
	unlist(s);
	{
		std::lock_guard<std::mutex> guard(s->lock);
		for (ruk_rpc_engine *e : s->engines)
			ruk_rpc_engine_unlink_metrics(e);
		s->engines.clear();
	}
	for (entry c : s->entries)
		delete c;
	delete s;
}

ruk_stats_counter *ruk_stats_new_counter_v(ruk_stats *s, const char *name, const char *help,
					   int nlabels, ...)
{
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
	for (entry c : s->entries) {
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
	s->entries.push_back(c);
	return c;
}

void ruk_stats_addv(ruk_stats_counter *c, int nlabels, ...)
{
	va_list ap;
	va_start(ap, nlabels);
	std::vector<std::string> values;
	if (nlabels || !c->labels.empty())
		values = label_values(c, nlabels, ap);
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
	std::vector<std::string> values = label_values(c, nlabels, ap);
	va_end(ap);
	if (values.empty())
		return load(c->bits);
	series *s = find_series(c, values, false);
	return s ? load(s->bits) : 0;
}

int ruk_stats_serialize_all(bufqueue *q)
{
	text t{q};
	registry_list &l = g();
	std::lock_guard<std::mutex> guard(l.lock);
	for (ruk_stats *s : l.regs) {
		std::lock_guard<std::mutex> rg(s->lock);
		for (entry c : s->entries) {
			if (c)
				write_counter(t, c);
			else
				write_rpc(t, s->engines);
		}
	}
	return t.ok ? 0 : -RUK_ERR_NOMEM;
}

int ruk_stats_init_rpc_metrics(ruk_rpc_engine *e, ruk_stats *s)
{
	if (!e || !e->priv || !s)
		return -RUK_ERR_INVAL;
	if (int r = ruk_rpc_engine_link_metrics(e, s, rpc_release))
		return r;
	std::lock_guard<std::mutex> guard(s->lock);
	s->engines.push_back(e);
	if (!s->rpc_entry) {
		s->entries.push_back(nullptr);
		s->rpc_entry = true;
	}
	return 0;
}

void ruk_stats_release_rpc_metrics(ruk_rpc_engine *e)
{
	if (void *owner = ruk_rpc_engine_unlink_metrics(e))
		rpc_release(e, owner);
}

} // extern "C"
