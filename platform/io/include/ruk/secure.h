/* Process sandbox.
 *
 * ruk_process_secure(0) installs a system-call filter on the calling process.
 * From its return on, the process, all its threads (those already running
 * are synchronised onto the filter) and everything it forks:
 *   - cannot start programs: execve and execveat fail with EPERM;
 *   - cannot map anonymous memory executable: mmap with PROT_EXEC and
 *     MAP_ANONYMOUS fails with EPERM;
 *   - cannot turn a mapping executable: mprotect and pkey_mprotect with
 *     PROT_EXEC fail with EACCES;
 *   - cannot modify a traced process: the ptrace requests that write a
 *     tracee's memory, registers or signal state (POKETEXT, POKEDATA,
 *     POKEUSER, SETREGS, SETFPREGS, SETREGSET, SETSIGINFO, ARCH_PRCTL) and
 *     process_vm_writev fail with EPERM.
 * Reading a tracee (PEEK requests, GETREGS) keeps working. File-backed
 * executable mappings stay allowed, so shared libraries still load. A system
 * call made through a foreign ABI (i386 int 0x80, x32) kills the process, so
 * the filter cannot be bypassed through it.
 *
 * The call is one-way: a filter can never be removed. It sets no_new_privs
 * first, so it needs no privilege. Returns 0, -22 for flags other than 0, or
 * another negative errno when the kernel refuses the filter (the process is
 * then unchanged, except for no_new_privs).
 */
#ifndef RUK_SECURE_H
#define RUK_SECURE_H

#include "types.h"

RUK_EXTERN_C_BEGIN

int ruk_process_secure(int flags);

RUK_EXTERN_C_END

#endif
