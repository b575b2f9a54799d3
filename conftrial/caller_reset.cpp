#include "caller_reset.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "file_io.h"

extern char **environ;

namespace {

// The limits root's children run under, whatever the caller's were. A caller's low limit would
// kill a root hook mid-write (RLIMIT_FSIZE, RLIMIT_CPU) or make it fail between its steps. Each
// hard limit is raised to `hard` where root may (it needs CAP_SYS_RESOURCE for that); one that
// stays below `minimum` refuses the trial. The soft limit is the hard one, or at most `soft`.
struct RootLimit {
    int resource;
    const char *name;
    rlim_t hard;
    rlim_t minimum;
    rlim_t soft;
};

constexpr rlim_t unlimited = RLIM_INFINITY;
const RootLimit root_limits[] = {
    {RLIMIT_CPU, "CPU", unlimited, unlimited, unlimited},
    {RLIMIT_FSIZE, "FSIZE", unlimited, unlimited, unlimited},
    {RLIMIT_DATA, "DATA", unlimited, unlimited, unlimited},
    {RLIMIT_AS, "AS", unlimited, unlimited, unlimited},
    {RLIMIT_STACK, "STACK", unlimited, 8 << 20, 8 << 20},
    {RLIMIT_NOFILE, "NOFILE", 4096, 1024, 1024},
    {RLIMIT_LOCKS, "LOCKS", unlimited, unlimited, unlimited},
    {RLIMIT_RTTIME, "RTTIME", unlimited, unlimited, unlimited},
    // No core files of root's programs in "/"; the rest does not bind root.
    {RLIMIT_CORE, "CORE", unlimited, 0, 0},
    {RLIMIT_RSS, "RSS", unlimited, 0, unlimited},
    {RLIMIT_NPROC, "NPROC", unlimited, 0, unlimited},
    {RLIMIT_MEMLOCK, "MEMLOCK", unlimited, 0, unlimited},
    {RLIMIT_SIGPENDING, "SIGPENDING", unlimited, 0, unlimited},
    {RLIMIT_MSGQUEUE, "MSGQUEUE", unlimited, 0, unlimited},
    {RLIMIT_NICE, "NICE", 0, 0, unlimited},
    {RLIMIT_RTPRIO, "RTPRIO", 0, 0, unlimited},
};

// Where a cgroup2 hierarchy is mounted: alone (the unified layout) or beside the v1 hierarchies.
const char *const cgroup2_mount_points[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
// The cgroup of root's own, below the hierarchy's root, where conftrial and its children run.
const char root_cgroup[] = "conftrial";

// sched_setattr's argument (the first version of struct sched_attr), its flags and the clamp
// value that restores a clamp's default.
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
    uint32_t utilization_min;
    uint32_t utilization_max;
};
constexpr uint64_t sched_flag_utilization_clamps = 0x20 | 0x40;
constexpr uint32_t default_utilization_clamp = UINT32_MAX;

// The timer slack the kernel gives a process of its own.
constexpr unsigned long default_timer_slack_ns = 50000;
// I/O priority: a process's, of class "none" (it then follows the nice value).
constexpr int ioprio_who_process = 1;
constexpr int ioprio_class_none = 0;
// MPOL_DEFAULT of set_mempolicy.
constexpr int memory_policy_default = 0;
// prctl options that Debian 12's headers do not have yet.
constexpr int pr_get_mdwe = 66;
constexpr int pr_set_memory_merge = 67;

// The cgroup2 mount point's directory, open, or -1 when no cgroup2 hierarchy is mounted.
int open_cgroup2_mount(const char **mount_point)
{
    for (const char *path : cgroup2_mount_points) {
        int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0)
            continue;
        struct statfs info;
        if (fstatfs(dir, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC) {
            *mount_point = path;
            return dir;
        }
        close(dir);
    }
    return -1;
}

// True when the descriptor is root's and nobody else may write it.
bool is_roots_own(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// True when value is a non-empty plain name: letters, digits and "_.@-" only (so no "/").
bool is_plain_name(const char *value)
{
    if (*value == '\0')
        return false;
    for (const char *c = value; *c != '\0'; c++) {
        bool letter_or_digit =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!letter_or_digit && strchr("_.@-", *c) == nullptr)
            return false;
    }
    return true;
}

// True for the caller's variables that a child may see: the terminal type and the locale
// names, and only when their values cannot name a file.
bool caller_may_pass(const char *entry)
{
    const char *equals = strchr(entry, '=');
    if (equals == nullptr)
        return false;
    std::string name(entry, static_cast<size_t>(equals - entry));
    bool allowed = name == "TERM" || name == "LANG" || name == "LANGUAGE" || name.compare(0, 3, "LC_") == 0;
    return allowed && is_plain_name(equals + 1);
}

}  // namespace

void stop_caller_timers()
{
    const struct itimerval stopped = {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        if (setitimer(timer, &stopped, nullptr) != 0)
            error(1, errno, "setitimer");
}

void become_root()
{
    // Files the children create then never belong to the caller's groups, and the X server,
    // started through its set-group-ID wrapper, does not see a group change that it would take
    // for raised privileges (it then refuses any -config path but a plain relative one).
    if (setuid(0) != 0)
        error(1, errno, "setuid failed");
    if (setgroups(0, nullptr) != 0 || setgid(0) != 0)
        error(1, errno, "setgid failed");
    umask(022);
}

void set_root_limits()
{
    for (const RootLimit &limit : root_limits) {
        struct rlimit current;
        if (getrlimit(limit.resource, &current) != 0)
            error(1, errno, "getrlimit");
        // RLIM_INFINITY is the largest value, so max and min order the limits as they bind.
        const rlim_t hard = std::max(current.rlim_max, limit.hard);
        struct rlimit value = {std::min(limit.soft, hard), hard};
        if (setrlimit(limit.resource, &value) == 0)
            continue;
        const int raise_errno = errno;
        value = {std::min(limit.soft, current.rlim_max), current.rlim_max};
        if (current.rlim_max < limit.minimum || setrlimit(limit.resource, &value) != 0)
            error(1, raise_errno, "cannot lift the resource limit RLIMIT_%s for root's programs", limit.name);
    }
}

// A caller in a cgroup of its own (systemd delegates one to every logged-in user) could kill or
// freeze every process in it, root's hooks half-way included, or limit their memory and
// processes. The cgroup below the hierarchy's root is one that only root may write, and the
// caller cannot move a process out of it, since that needs write access to the root's
// cgroup.procs. Without a cgroup2 hierarchy there is nothing to delegate.
void move_to_root_cgroup()
{
    const char *mount_point = nullptr;
    const int hierarchy = open_cgroup2_mount(&mount_point);
    if (hierarchy < 0)
        return;
    const std::string path = std::string(mount_point) + "/" + root_cgroup;
    if (mkdirat(hierarchy, root_cgroup, 0755) != 0 && errno != EEXIST)
        error(1, errno, "cannot make the cgroup %s", path.c_str());
    const int cgroup = openat(hierarchy, root_cgroup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cgroup < 0)
        error(1, errno, "cannot move into the cgroup %s", path.c_str());
    const int procs = openat(cgroup, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (procs < 0)
        error(1, errno, "cannot move into the cgroup %s", path.c_str());
    if (!is_roots_own(cgroup) || !is_roots_own(procs))
        error(1, 0, "cannot move into the cgroup %s: it is not root's own", path.c_str());
    if (!write_all(procs, std::to_string(getpid()) + "\n") || close(procs) != 0)
        error(1, errno, "cannot move into the cgroup %s", path.c_str());
    close(cgroup);
    close(hierarchy);
}

// Everything here is inherited across fork and exec. SCHED_IDLE would leave root's hooks
// waiting for as long as the caller keeps every CPU busy, a CPU affinity or the idle I/O class
// would let it slow them at will, a long timer slack delays their every sleep and timeout, and a
// high oom_score_adj makes them the first to be killed.
void reset_scheduling()
{
    SchedulingAttributes attributes = {};
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_OTHER;
    attributes.flags = sched_flag_utilization_clamps;
    attributes.utilization_min = default_utilization_clamp;
    attributes.utilization_max = default_utilization_clamp;
    // A kernel without utilization clamps refuses the flags; then there are none to reset.
    if (syscall(SYS_sched_setattr, 0, &attributes, 0) != 0) {
        attributes.flags = 0;
        if (errno != EOPNOTSUPP || syscall(SYS_sched_setattr, 0, &attributes, 0) != 0)
            error(1, errno, "cannot reset the scheduling policy");
    }
    // Every CPU there is; the kernel keeps only those the cgroup's cpuset allows.
    cpu_set_t every_cpu;
    memset(&every_cpu, 0xff, sizeof every_cpu);
    if (sched_setaffinity(0, sizeof every_cpu, &every_cpu) != 0)
        error(1, errno, "cannot reset the CPU affinity");
    if (syscall(SYS_ioprio_set, ioprio_who_process, 0, ioprio_class_none << 13) != 0)
        error(1, errno, "cannot reset the I/O priority");
    // Not 0: that restores the slack the process was started with, which is the caller's.
    if (prctl(PR_SET_TIMERSLACK, default_timer_slack_ns, 0, 0, 0) != 0)
        error(1, errno, "cannot reset the timer slack");
    if (syscall(SYS_set_mempolicy, memory_policy_default, nullptr, 0) != 0 && errno != ENOSYS)
        error(1, errno, "cannot reset the memory policy");
    int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !write_all(fd, "0\n") || close(fd) != 0)
        error(1, errno, "cannot reset /proc/self/oom_score_adj");
}

// A set-user-ID exec keeps the inheritable capabilities, the personality but for a few flags,
// and these switches; each would change how root's programs run. Time-stamp counter access
// turned off kills them at the first rdtsc (the C library's clock reads it).
void reset_process_settings()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, capabilities) != 0)
        error(1, errno, "capget");
    for (auto &part : capabilities)
        part.inheritable = 0;
    if (syscall(SYS_capset, &header, capabilities) != 0)
        error(1, errno, "cannot clear the inheritable capabilities");
    if (personality(PER_LINUX) < 0)
        error(1, errno, "cannot reset the personality");
    if (prctl(PR_SET_TSC, PR_TSC_ENABLE, 0, 0, 0) != 0)
        error(1, errno, "cannot allow the time-stamp counter");
    if (prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) != 0)
        error(1, errno, "cannot reset transparent huge pages");
    // Kernels without KSM, or older than the option, refuse it: then it is off.
    if (prctl(pr_set_memory_merge, 0, 0, 0, 0) != 0 && errno != EINVAL)
        error(1, errno, "cannot turn off KSM merging");
    // Once set it stays for good, and it would fail any root program that makes written memory
    // executable (a JIT compiler, say) half-way through its work.
    if (prctl(pr_get_mdwe, 0, 0, 0, 0) > 0)
        error(1, 0, "cannot lift the caller's memory-deny-write-execute for root's programs");
}

// Root's programs would otherwise see the caller's keys, and store theirs where the caller reads
// them. The new keyring is anonymous: one joined by name could be the caller's.
bool join_fresh_session_keyring()
{
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0)
        return errno == ENOSYS;
    return syscall(SYS_keyctl, KEYCTL_SET_REQKEY_KEYRING, KEY_REQKEY_DEFL_DEFAULT) >= 0;
}

bool become_caller_for_good(uid_t uid, gid_t gid)
{
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        return false;
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        errno = EPERM;
        return false;
    }
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
           join_fresh_session_keyring();
}

// Ignored and blocked signals survive exec, so without this the caller would choose them for
// root's children (an ignored SIGTERM makes the X server hard to stop) and an ignored SIGCHLD would make
// waitpid fail.
void reset_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            signal(signal_number, SIG_DFL);  // numbers glibc keeps for itself are refused, harmlessly
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        error(1, errno, "sigprocmask");
}

std::vector<std::string> child_environment()
{
    const struct passwd *root = getpwuid(0);
    std::string home = root != nullptr && root->pw_dir[0] != '\0' ? root->pw_dir : "/";
    std::vector<std::string> result = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home, "USER=root", "LOGNAME=root", "SHELL=/bin/sh",
    };
    for (char **entry = environ; *entry != nullptr; entry++)
        if (caller_may_pass(*entry))
            result.push_back(*entry);
    return result;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}
