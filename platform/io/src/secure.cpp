// Process sandbox: one seccomp filter, built with libseccomp, whose default
// action is to allow. Only the calls below are refused, some of them only
// for the argument bits that make them dangerous.
#include "ruk/secure.h"

#include <cerrno>
#include <initializer_list>
#include <memory>

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>

namespace {

struct ctx_release {
	void operator()(void *ctx) const { seccomp_release(ctx); }
};
using filter_ctx = std::unique_ptr<void, ctx_release>;

// The ptrace requests that change a tracee: its memory, registers or signal
// state. PTRACE_ARCH_PRCTL can set the tracee's FS and GS bases.
constexpr long kTraceeWrites[] = {
	PTRACE_POKETEXT, PTRACE_POKEDATA, PTRACE_POKEUSER,  PTRACE_SETREGS,
	PTRACE_SETFPREGS, PTRACE_SETREGSET, PTRACE_SETSIGINFO, PTRACE_ARCH_PRCTL,
};

int add_rules(scmp_filter_ctx ctx)
{
	const u32 eperm = SCMP_ACT_ERRNO(EPERM), eacces = SCMP_ACT_ERRNO(EACCES);
	int rc = 0;
	for (int nr : {SCMP_SYS(execve), SCMP_SYS(execveat), SCMP_SYS(process_vm_writev)})
		if (rc == 0)
			rc = seccomp_rule_add(ctx, eperm, nr, 0);
	if (rc == 0)
		rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(mmap), 2,
				      SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC),
				      SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS));
	for (int nr : {SCMP_SYS(mprotect), SCMP_SYS(pkey_mprotect)})
		if (rc == 0)
			rc = seccomp_rule_add(ctx, eacces, nr, 1,
					      SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
	for (long req : kTraceeWrites)
		if (rc == 0)
			rc = seccomp_rule_add(ctx, eperm, SCMP_SYS(ptrace), 1,
					      SCMP_A0(SCMP_CMP_EQ, (scmp_datum_t)req));
	return rc;
}

} // namespace

extern "C" int ruk_process_secure(int flags)
{
	if (flags != 0)
		return -EINVAL;
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -errno;
	filter_ctx ctx(seccomp_init(SCMP_ACT_ALLOW));
	if (!ctx)
		return -ENOMEM;
	// Only the native ABI is in the filter: a call through any other (i386
	// int 0x80, x32) meets the bad-architecture action.
	int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
	if (rc == 0)
		rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_CTL_TSYNC, 1);
	if (rc == 0)
		rc = add_rules(ctx.get());
	if (rc == 0)
		rc = seccomp_load(ctx.get());
	return rc;
}
