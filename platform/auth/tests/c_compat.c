/* The authentication header compiled as C11. */
#include "ruk/auth.h"

#include <stddef.h>

/* 0 on success, otherwise the number of the failed step. */
int quillbar_auth_c_compat_check(void)
{
	ruk_auth_req *r = ruk_alloc_auth_req(NULL, "x", 1);
	if (!r || r->len != 1 || r->done || r->reply)
		return 1;
	ruk_free_auth_req(r);
	if (ruk_alloc_auth_req(NULL, NULL, RUK_AUTH_REQ_MAX + 1))
		return 2;
	ruk_free_auth_ctx(NULL);
	if (offsetof(ruk_auth_ctx, state) != 0 || RUK_AUTH_TOKEN_SIZE != 34)
		return 3;
	return 0;
}
