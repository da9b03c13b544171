// The engines linked to a statistics registry form one group there: four
// families of counters, one line per engine, labelled by node id.
#include "ruk/rpc_stats.h"

#include <string>
#include <vector>

#include "rpc_int.h"
#include "ruk/errors.h"

using namespace ruk::rpc;

namespace {

void write_engines(ruk_stats_text *t, void *const *objs, u32 n)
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
	std::vector<ruk_rpc_engine_stats> st(n);
	std::vector<std::string> nodes;
	for (u32 i = 0; i < n; i++) {
		const auto *e = static_cast<const ruk_rpc_engine *>(objs[i]);
		ruk_rpc_engine_get_stats(e, &st[i]);
		nodes.push_back(std::to_string(e->node_id));
	}
	static const char *const node_label[] = {"node"};
	for (const one &o : plain) {
		ruk_stats_text_family(t, o.name, o.help);
		for (u32 i = 0; i < n; i++) {
			const char *node = nodes[i].c_str();
			ruk_stats_text_sample(t, o.name, 1, node_label, &node, (double)(st[i].*o.field));
		}
	}
	// Only kinds that happened: their names prove it, so they appear nowhere
	// else, not even in the help text.
	static const char *const kind_labels[] = {"node", "kind"};
	ruk_stats_text_family(t, "ruk_rpc_errors_total", "RPC errors, by kind.");
	for (u32 i = 0; i < n; i++) {
		for (int k = 1; k < RUK_RPC_ERR_KINDS; k++) {
			if (!st[i].errors[k])
				continue;
			const char *values[] = {nodes[i].c_str(), ruk_rpc_err_name(k)};
			ruk_stats_text_sample(t, "ruk_rpc_errors_total", 2, kind_labels, values,
					      (double)st[i].errors[k]);
		}
	}
}

void release_engine(void *obj)
{
	engine_unlink_metrics(static_cast<ruk_rpc_engine *>(obj));
}

const ruk_stats_group engine_group = {write_engines, release_engine};

// The engine's end, or an explicit release: the registry forgets the engine.
void unlink_engine(ruk_rpc_engine *e, void *owner)
{
	ruk_stats_group_unlink(static_cast<ruk_stats *>(owner), &engine_group, e);
}

} // namespace

extern "C" {

int ruk_stats_init_rpc_metrics(ruk_rpc_engine *e, ruk_stats *s)
{
	if (!e || !e->priv || !s)
		return -RUK_ERR_INVAL;
	if (int r = engine_link_metrics(e, s, unlink_engine))
		return r;
	ruk_stats_group_link(s, &engine_group, e);
	return 0;
}

void ruk_stats_release_rpc_metrics(ruk_rpc_engine *e)
{
	if (void *owner = engine_unlink_metrics(e))
		unlink_engine(e, owner);
}

} // extern "C"
