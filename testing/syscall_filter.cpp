// A seccomp filter that fails one system call.
#include "syscall_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdio>

// SECCOMP_RET_ERRNO makes the filtered call return -1 with errno set to the low 16 bits of error,
// which the SECCOMP_RET_DATA mask keeps there.
bool fail_system_call(long number, int error, int flags_arg, uint32_t flags_mask)
{
    const uint32_t fail = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
    // Jump offsets count the instructions skipped. A call from another architecture or with
    // another number is allowed. The JA skips 0 or 1 instructions, reaching either the
    // unconditional fail or the argument test, where a set mask bit falls through to fail.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // Without a mask every call fails; with one, the argument's low half decides.
        BPF_STMT(BPF_JMP | BPF_JA, flags_mask == 0 ? 0u : 1u),
        BPF_STMT(BPF_RET | BPF_K, fail),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<size_t>(flags_arg))),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, flags_mask, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, fail),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // No-new-privileges lets an unprivileged process install the filter, which then holds across
    // fork and exec.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        perror("seccomp");
        return false;
    }
    return true;
}
