#include "caller_reset.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <error.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A caller's nice value and oom_score_adj are inherited, and the latter would make root's hooks
// the first to be killed.
void reset_priority()
{
    if (setpriority(PRIO_PROCESS, 0, 0) != 0)
        error(1, errno, "setpriority");
    int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !write_all(fd, "0\n") || close(fd) != 0)
        error(1, errno, "cannot reset /proc/self/oom_score_adj");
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
