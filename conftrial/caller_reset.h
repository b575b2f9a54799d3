// What conftrial resets of the process its caller hands it, before root's first child starts.
//
// A process inherits far more across fork and execve than its IDs, and a set-user-ID program
// inherits it from a caller it does not trust. Every attribute that reaches root's children is
// listed here, with what becomes of it. "Reset" is done by the functions below (or, where
// named, in each child or by the relay of child_run.h and output_relay.h); "kernel" means the
// kernel clears it on a set-user-ID exec; "harmless" says why it may stay.
//
//   Identity and privilege
//     real, effective, saved, file-system user and group IDs  reset to 0
//     supplementary groups                 reset to none
//     permitted and effective capabilities kernel: given in full on the set-user-ID exec
//     inheritable capabilities             reset to none
//     ambient capabilities                 kernel: cleared on a set-user-ID exec
//     capability bounding set              harmless: only a process with CAP_SETPCAP can narrow
//                                          it, so the caller cannot choose it; where a privileged
//                                          ancestor did (a container), root's programs run as
//                                          every root program there does
//     securebits                           harmless: setting them takes CAP_SETPCAP; the one that
//                                          binds (NOROOT) leaves conftrial without capabilities,
//                                          and it stops at "setgid failed" before any child
//     no_new_privs, seccomp, Landlock      harmless: with no_new_privs (which an unprivileged
//                                          filter or ruleset needs) the kernel ignores the
//                                          set-user-ID bit, and conftrial stops at "setuid failed"
//     dumpable flag, tracing               kernel: not dumpable after the set-user-ID exec, and a
//                                          traced exec gains no privilege, so the caller can
//                                          neither trace conftrial nor read its memory
//     parent-death signal                  kernel: cleared on a set-user-ID exec
//     login UID, audit session             kept on purpose: the audit trail names the caller
//     security-module label                harmless: the system's policy chooses it at each exec
//                                          and lets a caller ask only for a label it allows; that
//                                          narrows what root's programs may do, never widens it
//   Groups of processes
//     cgroup (the unified hierarchy)       reset: moved into the cgroup "conftrial" below the
//                                          hierarchy's root, which only root may write, so the
//                                          caller can neither kill, freeze, limit nor move it
//     cgroups of v1 hierarchies            harmless: only root can hand a user one (systemd
//                                          delegates the unified hierarchy alone)
//     namespaces, root directory           harmless: a caller makes a namespace only inside a user
//                                          namespace of its own, where the kernel ignores the
//                                          set-user-ID bit; chroot takes root; what root made for
//                                          the caller's session the caller cannot change
//     session keyring                      reset to a fresh one of root's own
//     thread and process keyrings          kernel: dropped on every exec
//     user keyrings                        follow the real user ID: root's
//     default keyring of request_key       reset to the default
//     child subreaper above conftrial      harmless: it only learns when an orphaned process of
//                                          root's ends, and reaps it; it can neither signal,
//                                          trace nor stall it
//   Scheduling and memory
//     scheduling policy, priority, nice,   reset to SCHED_OTHER, priority 0, nice 0, no reset-on-
//     reset-on-fork, utilization clamps    fork flag, the default clamps
//     autogroup of the session             harmless: root's children start sessions, so
//                                          autogroups, of their own; the caller's autogroup
//                                          (nice 19 at worst) only slows conftrial's reading of
//                                          their output, never stops it
//     core-scheduling cookie               harmless: it only chooses which tasks may share a
//                                          core's sibling threads with root's programs
//     CPU affinity                         reset to every CPU
//     I/O priority                         reset to none (it follows the nice value)
//     timer slack                          reset to 50 microseconds
//     NUMA memory policy                   reset to the default
//     OOM score adjustment                 reset to 0
//     resource limits                      reset to root's (refused when one cannot be lifted)
//     personality                          reset to plain Linux (the kernel clears only some flags)
//     time-stamp counter access            reset to allowed (a caller's setting would kill root's
//                                          programs at their first rdtsc)
//     transparent huge pages off           reset to on
//     KSM merging of all memory            reset to off
//     memory-deny-write-execute            cannot be lifted: the trial is refused
//     speculation controls                 harmless: they only restrict speculation, never relax it
//     memory locks, mappings, I/O port     kernel: exec drops them; raising I/O port access takes
//     access, CPUID faulting, syscall      CAP_SYS_RAWIO
//     user dispatch, shadow stack
//   Signals and timers
//     signal dispositions and mask         reset to default and unblocked
//     pending signals                      harmless: delivered when the mask is cleared, before any
//                                          child; at worst conftrial ends having done nothing
//     alternate signal stack, POSIX timers kernel: dropped on exec
//     interval timers                      reset to stopped
//   Files and terminal
//     environment                          reset to one built from an allowlist
//     umask                                reset to 022
//     working directory                    reset to "/" in each child
//     descriptors above 2                  reset to closed
//     standard input                       reset to /dev/null in each child
//     standard output and error            reset to pipes in each child; an unprivileged relay
//                                          passes what they carry on to the caller's, so root
//                                          never blocks on a descriptor the caller holds
//     controlling terminal, session and    reset in each child: a session of its own without a
//     process group                        terminal; conftrial itself takes the terminal's
//                                          signals (^C ends the trial, ^Z is ignored)
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Stops the interval timers the caller left running: they survive exec, and an alarm would
// end conftrial between the trial and the set-up of the installed configuration.
void stop_caller_timers();

// Makes the process root entirely: user, group and no supplementary groups of the caller, and
// the umask 022. Ends the program when it cannot.
void become_root();

// Moves the process into the cgroup "conftrial" below the root of the cgroup2 hierarchy,
// making it (mode 0755, root's) when it is missing. Goes on when no cgroup2 hierarchy is
// mounted; ends the program with one line when one is and the move fails.
void move_to_root_cgroup();

// Gives root's children root's resource limits, whatever the caller's were.
void set_root_limits();

// Gives the process root's scheduling: policy, priority, CPU affinity, I/O priority, timer
// slack, memory policy and OOM score.
void reset_scheduling();

// Clears the caller's inheritable capabilities, personality and the per-process switches that
// survive exec (time-stamp counter, huge pages, KSM); refuses the trial when the caller set
// memory-deny-write-execute, which nothing can lift.
void reset_process_settings();

// Joins a fresh, anonymous session keyring, and resets request_key's default keyring. False
// with errno when it cannot; a kernel without keyrings counts as done.
bool join_fresh_session_keyring();

// In a child of root's: gives up every privilege for the caller's user and group IDs, for
// good: no supplementary groups, no way back to root or to new privileges, not dumpable (so the
// caller, whose IDs it now has, can neither trace it nor read its memory), and a session
// keyring of its own. False with errno when any step fails.
bool become_caller_for_good(uid_t uid, gid_t gid);

// Gives every signal its default action and unblocks them all.
void reset_signals();

// The environment of every child: root's own basics, plus the caller's terminal type and
// locale names where their values cannot name a file.
std::vector<std::string> child_environment();

// A null-terminated array of pointers to the strings, for execve.
std::vector<char *> pointers_to(std::vector<std::string> &strings);
