/* The RPC headers compiled as C11: the structures and the inline reference
 * calls as C programs use them. */
#include "ruk/rpc.h"
#include "ruk/rpc_stats.h"

#include <stddef.h>

/* 0 on success, otherwise the number of the failed step. */
int ruk_rpc_c_compat_check(void)
{
	rpc_param p = {24, 4096, 3000, 1000, 20000, 3, 0};
	static const rpc_ops ops = {NULL, NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL, NULL}};
	if (sizeof(rpc_msg_header) != 24 || p.max_msg != 4096 || ops.input)
		return 1;
	if (offsetof(struct ruk_rpc_msg, msg) != 0 || sizeof(struct ruk_rpc_msg) % 16)
		return 2;
	ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(4, 24);
	if (!m || ((rpc_msg_header *)ruk_rpc_msg_data(m))->length != 24)
		return 3;
	ruk_free_msg(&m->msg);
	if (ruk_rpc_err_name(9)[0] != 'u')
		return 4;
	return 0;
}
