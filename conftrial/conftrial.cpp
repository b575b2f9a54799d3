// conftrial: tries an X server configuration as root on behalf of any local user.
//
// It runs cardtool on the trial configuration, starts a trial X server with the test client on
// display :9 through xinit, runs cardtool again on the installed configuration, and turns the
// test client's answer into its exit status. It is installed set-user-ID root, so everything
// the caller hands it is treated as hostile:
//   - the trial file is opened once with the caller's identity and read into a sealed private
//     copy that cardtool and the server read as /dev/fd/N, so what was checked is what root
//     reads; a configuration that could name a file, directory, program or module is refused;
//   - the answer directory is made root's own before the trial, a fresh authorization cookie
//     keeps every other client off the trial display, and the server's module and XKB
//     directories are the system's;
//   - every child gets an environment built from scratch, root's resource limits, umask 022,
//     default signals, a session of its own, the working directory "/" and no descriptor of
//     the caller above 2; conftrial itself outlives the caller's terminal signals and timers, so
//     the installed configuration is always set up again after the trial;
//   - the answer file is read without following a link and only when it is a regular file.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <error.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "parse_check.h"
#include "trial_check.h"

extern char **environ;

namespace {

const char cardtool_program[] = "/usr/bin/cardtool";
const char xinit_program[] = "/usr/bin/xinit";
const char test_client[] = "/usr/bin/vistorp";
const char trial_display[] = ":9";
const char installed_config[] = "/etc/X11/xorg.conf";
const char answer_directory[] = "/tmp/korvel";
const char answer_name[] = "vistorp-answer";
const char answer_file[] = "/tmp/korvel/vistorp-answer";
const char removed_variable[] = "XAUTHORITY";
// Held from before the first cardtool run to the end, so that trials never overlap. It lies in
// root's own /run, so nobody else can open it, let alone hold its lock.
const char trial_lock[] = "/run/conftrial.lock";
// The system's own module and XKB directories, given to the server on its command line.
const char module_directory[] = "/usr/lib/xorg/modules";
const char xkb_directory[] = "/usr/share/X11/xkb";
// A trial configuration larger than this is refused; real ones are a few kilobytes.
constexpr size_t max_trial_size = 1 << 20;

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

// Signals of the caller's terminal (and of a shutdown) end a running trial instead of
// conftrial; job-control stops are ignored.
const int trial_ending_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
const int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The running xinit while the trial runs (not yet reaped), else 0.
volatile sig_atomic_t running_trial = 0;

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

// The environment of every child: root's own basics, plus the allowed variables of the caller.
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

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

// Reads fd to its end into *text, at most limit + 1 bytes. Returns false with errno set.
bool read_at_most(int fd, size_t limit, std::string *text)
{
    char buffer[8192];
    while (text->size() <= limit) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

// Stops the interval timers the caller left running: they survive exec, and an alarm would
// end conftrial between the trial and the set-up of the installed configuration.
void stop_caller_timers()
{
    const struct itimerval stopped = {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        if (setitimer(timer, &stopped, nullptr) != 0)
            error(1, errno, "setitimer");
}

// Reads the trial configuration with the caller's rights, into memory: the caller can change
// the file at any time, so from here on only this copy counts.
std::string read_trial_as_caller(const char *trial_path)
{
    // Only the open runs as the caller; the identity the program started with is back before
    // any other step, the error exits included.
    const uid_t starting_euid = geteuid();
    if (seteuid(getuid()) != 0)
        error(1, errno, "seteuid failed");
    int trial_fd = open(trial_path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int open_errno = errno;
    if (seteuid(starting_euid) != 0)
        error(1, errno, "seteuid failed");
    if (trial_fd < 0)
        error(1, open_errno, "file %s doesn't exists", trial_path);
    struct stat trial_info;
    if (fstat(trial_fd, &trial_info) != 0)
        error(1, errno, "file %s doesn't exists", trial_path);
    if (!S_ISREG(trial_info.st_mode))
        error(1, S_ISDIR(trial_info.st_mode) ? EISDIR : EINVAL, "file %s doesn't exists", trial_path);
    std::string text;
    if (!read_at_most(trial_fd, max_trial_size, &text))
        error(1, errno, "read of %s failed", trial_path);
    close(trial_fd);
    if (text.size() > max_trial_size)
        error(1, 0, "trial configuration refused: larger than %zu bytes", max_trial_size);
    return text;
}

// Puts the text into an anonymous file sealed against every change and returns its descriptor,
// which the children inherit and open as /dev/fd/N.
int sealed_copy(const std::string &text)
{
    int fd = memfd_create("trial-config", MFD_ALLOW_SEALING);
    if (fd < 0)
        error(1, errno, "memfd_create");
    if (!write_all(fd, text))
        error(1, errno, "write of the trial configuration's copy failed");
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        error(1, errno, "sealing the trial configuration's copy failed");
    return fd;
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

// Gives the process root's scheduling priority and OOM score: a caller's nice value and
// oom_score_adj are inherited, and the latter would make root's hooks the first to be killed.
void reset_priority()
{
    if (setpriority(PRIO_PROCESS, 0, 0) != 0)
        error(1, errno, "setpriority");
    int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || !write_all(fd, "0\n") || close(fd) != 0)
        error(1, errno, "cannot reset /proc/self/oom_score_adj");
}

// Gives every signal its default action and unblocks them all. Ignored and blocked signals
// survive exec, so without this the caller would choose them for root's children (an ignored
// SIGTERM makes the X server hard to stop) and an ignored SIGCHLD would make waitpid fail.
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

void end_running_trial(int)
{
    pid_t trial = running_trial;
    if (trial > 0)
        kill(trial, SIGTERM);
}

// From here on ^C, a hang-up or SIGTERM ends the trial, if one runs, and conftrial goes on to
// set up the installed configuration; ^Z does nothing. Root's children run in sessions of their
// own, so the caller's terminal reaches none of them.
void take_terminal_signals()
{
    struct sigaction ending = {};
    ending.sa_handler = end_running_trial;
    sigemptyset(&ending.sa_mask);
    for (int signal_number : trial_ending_signals)
        if (sigaction(signal_number, &ending, nullptr) != 0)
            error(1, errno, "sigaction");
    for (int signal_number : stop_signals)
        if (signal(signal_number, SIG_IGN) == SIG_ERR)
            error(1, errno, "sigaction");
    // A caller who closed its end of the output must not end conftrial either.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        error(1, errno, "sigaction");
}

sigset_t trial_ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : trial_ending_signals)
        sigaddset(&set, signal_number);
    return set;
}

// A random lower-case hexadecimal text of twice the given number of bytes.
std::string random_hex(size_t bytes)
{
    unsigned char random[32];
    if (bytes > sizeof random || getrandom(random, bytes, 0) != static_cast<ssize_t>(bytes))
        error(1, errno, "getrandom");
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        text.push_back("0123456789abcdef"[random[i] >> 4]);
        text.push_back("0123456789abcdef"[random[i] & 15]);
    }
    return text;
}

// Renames whatever is at path (never following it) to a new unique name beside it. Nothing
// of the caller's is deleted: a directory, a link or a file the caller left there stays theirs.
void move_aside(const char *path)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string aside = std::string(path) + ".moved-aside-" + random_hex(6);
        if (renameat2(AT_FDCWD, path, AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT)
            return;
        if (errno != EEXIST)
            error(1, errno, "cannot move %s aside", path);
    }
    error(1, EEXIST, "cannot move %s aside", path);
}

// Makes the answer directory a directory of root's own that nobody else may write, and
// returns a descriptor of it. Anyone may create the path first in the sticky /tmp, as a
// directory of their own (to plant or forge the answer), a link (to make root write elsewhere)
// or a file; whatever is there and is not root's is moved aside.
int claim_answer_directory()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        int dir = open(answer_directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) {
            struct stat info;
            if (fstat(dir, &info) != 0)
                error(1, errno, "cannot check %s", answer_directory);
            if (info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
                return dir;
            close(dir);
        } else if (errno == ENOENT) {
            if (mkdir(answer_directory, 0755) != 0 && errno != EEXIST)
                error(1, errno, "cannot make %s", answer_directory);
            continue;
        } else if (errno != ELOOP && errno != ENOTDIR) {
            error(1, errno, "cannot check %s", answer_directory);
        }
        move_aside(answer_directory);
    }
    error(1, 0, "cannot make %s a directory of root's own", answer_directory);
    return -1;
}

// An Xauthority file for the trial display, holding one fresh MIT-MAGIC-COOKIE-1 that any
// address of display 9 may use. It lives in root's answer directory, readable by root only.
std::string write_cookie_file()
{
    std::string path = std::string(answer_directory) + "/xauth-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        error(1, errno, "cannot create an authorization file in %s", answer_directory);
    unsigned char cookie[16];
    if (getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie))
        error(1, errno, "getrandom");
    // Each field is a 16-bit big-endian length and its bytes: family (FamilyWild), address,
    // display number, authorization name, authorization data.
    auto field = [](const std::string &bytes) {
        return std::string{static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size() & 0xff)} +
               bytes;
    };
    std::string record = std::string("\xff\xff", 2) + field("") + field(&trial_display[1]) +
                         field("MIT-MAGIC-COOKIE-1") +
                         field(std::string(reinterpret_cast<char *>(cookie), sizeof cookie));
    if (!write_all(fd, record) || close(fd) != 0)
        error(1, errno, "cannot write the authorization file %s", path.c_str());
    return path;
}

// Takes the lock that only one trial at a time holds, and keeps it open (and held) until the
// program ends. A second caller is refused at once rather than left waiting behind a trial that
// waits for a person's answer.
void take_trial_lock()
{
    int fd = open(trial_lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        error(1, errno, "cannot open %s", trial_lock);
    struct stat info;
    if (fstat(fd, &info) != 0)
        error(1, errno, "cannot check %s", trial_lock);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 077) != 0)
        error(1, 0, "%s is not a file of root's own", trial_lock);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            error(1, 0, "another trial is running; try again when it has ended");
        error(1, errno, "cannot lock %s", trial_lock);
    }
}

// A detached copy of the mount of the answer directory, to be mounted in the trial's own mount
// namespace: a mount made there through the directory's descriptor would refer to the old one.
int clone_answer_directory(int answer_dir)
{
    int tree = open_tree(answer_dir, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (tree < 0)
        error(1, errno, "cannot take a copy of the mount of %s", answer_directory);
    return tree;
}

// In the trial's child: a mount and a network namespace of its own, so that nothing another
// user made can stand in for display 9. Abstract socket names belong to a network namespace,
// and the socket directory and the servers' lock files lie in /tmp, which becomes a fresh
// tmpfs; root's answer directory is mounted on /tmp/korvel, where the client leaves its answer.
// Returns false with a perror line.
bool enter_trial_namespaces(int answer_tree)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return perror("unshare"), false;
    // Nothing mounted here may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return perror("mount --make-rprivate /"), false;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return perror("mount tmpfs /tmp"), false;
    if (mkdir(answer_directory, 0755) != 0)
        return perror("mkdir"), false;
    if (move_mount(answer_tree, "", AT_FDCWD, answer_directory, MOVE_MOUNT_F_EMPTY_PATH) != 0)
        return perror("move_mount"), false;
    return true;
}

// Waits for the child and turns its wait status into a number: its exit code, 128 plus the
// signal that ended it, or 1. A wait that fails ends the program.
int child_status(pid_t child)
{
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != child)
        error(1, errno, "waitpid");
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// In the child: default signals, a session of its own (away from the caller's terminal), the
// trial's own namespaces when answer_tree is a descriptor, and the working directory "/", then
// the program. A program that cannot start costs only the child.
[[noreturn]] void start_program(const char *program, char *const argv[], char *const envp[],
                                const char *start_failure, int answer_tree)
{
    for (int signal_number : trial_ending_signals)
        signal(signal_number, SIG_DFL);
    for (int signal_number : stop_signals)
        signal(signal_number, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setsid() < 0) {
        perror("setsid");
        _exit(1);
    }
    if (answer_tree >= 0 && !enter_trial_namespaces(answer_tree))
        _exit(1);
    if (chdir("/") != 0) {
        perror("chdir /");
        _exit(1);
    }
    execve(program, argv, envp);
    perror(start_failure);
    _exit(1);
}

// A child's standard output and error, as conftrial reads them to pass them on to the caller.
struct ChildOutput {
    int out = -1;
    int err = -1;
};

// Passes on what can be read from *from to the caller's descriptor to, and closes *from at its
// end. Root's children never write to the caller's descriptors themselves: a caller who closed
// them would kill a root hook mid-way with SIGPIPE, and one who stopped reading would stall it.
// So what the caller's side cannot take at once is dropped, and a failed write is ignored.
void pass_on_output(int *from, int to)
{
    char buffer[PIPE_BUF];
    for (;;) {
        ssize_t got = read(*from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            close(*from);
            *from = -1;
            return;
        }
        struct pollfd caller = {to, POLLOUT, 0};
        if (poll(&caller, 1, 0) == 1 && (caller.revents & POLLOUT) != 0) {
            ssize_t put = write(to, buffer, static_cast<size_t>(got));
            (void)put;  // a failed or short write loses output only; the child goes on
        }
    }
}

// Passes the child's output on until the child has ended (its descriptor pidfd is readable);
// the child is left unreaped.
void pass_on_output_until_exit(ChildOutput *output, int pidfd)
{
    for (bool ended = false; !ended;) {
        struct pollfd watched[] = {{pidfd, POLLIN, 0}, {output->out, POLLIN, 0}, {output->err, POLLIN, 0}};
        if (poll(watched, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            error(1, errno, "poll");
        }
        ended = (watched[0].revents & POLLIN) != 0;
        if (output->out >= 0 && watched[1].revents != 0)
            pass_on_output(&output->out, 1);
        if (output->err >= 0 && watched[2].revents != 0)
            pass_on_output(&output->err, 2);
    }
    // What the child wrote just before it ended; a program it left behind may keep the pipes open.
    for (int *from : {&output->out, &output->err})
        if (*from >= 0) {
            pass_on_output(from, from == &output->out ? 1 : 2);
            if (*from >= 0)
                close(*from);
        }
}

// Runs program with argv and envp in a child and returns child_status for it. A child whose
// program cannot start prints "<start_failure>: <reason>" and ends with status 1. The child's
// standard output and error are pipes that conftrial passes on. While a trial child runs, the
// trial-ending signals are passed on to it; it is only reaped once it has been taken off
// running_trial, so a late signal can never reach a recycled process ID. A trial child gets the
// answer directory's mount copy answer_tree (see enter_trial_namespaces); others get -1.
int run_child(const char *program, char *const argv[], char *const envp[], const char *start_failure,
              int answer_tree)
{
    const bool is_trial = answer_tree >= 0;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        error(1, errno, "pipe");
    sigset_t ending = trial_ending_set(), previous;
    if (sigprocmask(SIG_BLOCK, &ending, &previous) != 0)
        error(1, errno, "sigprocmask");
    pid_t child = fork();
    if (child < 0)
        error(1, errno, "fork");
    if (child == 0) {
        if (dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(1);
        start_program(program, argv, envp, start_failure, answer_tree);
    }
    if (is_trial)
        running_trial = child;
    if (sigprocmask(SIG_SETMASK, &previous, nullptr) != 0)
        error(1, errno, "sigprocmask");
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildOutput output = {out_pipe[0], err_pipe[0]};
    for (int fd : {output.out, output.err})
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
            error(1, errno, "fcntl");
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        error(1, errno, "pidfd_open");
    pass_on_output_until_exit(&output, pidfd);
    close(pidfd);
    running_trial = 0;
    return child_status(child);
}

int run_setgl(const char *config, char *const envp[])
{
    const char *argv[] = {cardtool_program, config, nullptr};
    return run_child(cardtool_program, const_cast<char *const *>(argv), envp, "setgl execl", -1);
}

int run_trial(const char *config, const char *cookie_file, int answer_tree, char *const envp[])
{
    const char *argv[] = {xinit_program, test_client,   "--",        trial_display, "-config",
                          config,        "-auth",       cookie_file, "-modulepath", module_directory,
                          "-xkbdir",     xkb_directory, nullptr};
    return run_child(xinit_program, const_cast<char *const *>(argv), envp, "xinit execl", answer_tree);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        error(1, 0, "Usage: program temporary-config");
    const char *trial_path = argv[1];

    // Nothing the caller left open or running reaches root: descriptors 0 to 2 stay (the C
    // library opens /dev/null on any of them that is closed for a set-user-ID program).
    if (close_range(3, ~0U, 0) != 0)
        error(1, errno, "close_range");
    stop_caller_timers();

    const uid_t caller_uid = getuid();
    const gid_t caller_gid = getgid();
    const std::string trial_text = read_trial_as_caller(trial_path);
    const std::string refusal = trial_config_refusal(trial_text);
    if (!refusal.empty())
        error(1, 0, "trial configuration refused: %s", refusal.c_str());

    // Become root entirely: user, group and no supplementary groups of the caller. Files the
    // children create then never belong to the caller's groups, and the X server, started
    // through its set-group-ID wrapper, does not see a group change that it would take for
    // raised privileges (it then refuses any -config path but a plain relative one).
    if (setuid(0) != 0)
        error(1, errno, "setuid failed");
    if (setgroups(0, nullptr) != 0 || setgid(0) != 0)
        error(1, errno, "setgid failed");
    umask(022);
    set_root_limits();
    reset_priority();
    reset_signals();
    take_terminal_signals();

    const int copy_fd = sealed_copy(trial_text);
    char copy_path[32];
    int length = snprintf(copy_path, sizeof copy_path, "/dev/fd/%d", copy_fd);
    if (length < 0 || static_cast<size_t>(length) >= sizeof copy_path)
        error(1, errno, "snprintf");

    // What root's programs will parse is parsed first with nothing but the caller's rights.
    const ParseCheck parse = parse_as_caller(copy_path, caller_uid, caller_gid);
    if (parse.outcome == ParseCheck::kFailed)
        error(1, 0, "cannot check the trial configuration: %s", parse.reason.c_str());
    if (parse.outcome == ParseCheck::kRefused)
        error(1, 0, "trial configuration refused: %s", parse.reason.c_str());

    // One trial at a time, from here to the end: the next one would remove this one's answer,
    // switch the system's driver under it and try its display.
    take_trial_lock();

    // An old answer must never decide this trial. A link left there is removed too (it is
    // never followed), so the test client cannot be led to write through it.
    const int answer_dir = claim_answer_directory();
    struct stat answer_info;
    if (fstatat(answer_dir, answer_name, &answer_info, AT_SYMLINK_NOFOLLOW) == 0 &&
        unlinkat(answer_dir, answer_name, S_ISDIR(answer_info.st_mode) ? AT_REMOVEDIR : 0) != 0)
        error(1, errno, "remove %s failed", answer_file);

    if (unsetenv(removed_variable) != 0)
        error(1, errno, "unsetenv for %s failed", removed_variable);
    std::vector<std::string> environment = child_environment();
    std::vector<char *> envp = pointers_to(environment);

    // Only xinit and the test client learn the cookie; cardtool and the hooks never see it.
    const std::string cookie_file = write_cookie_file();
    std::vector<std::string> trial_environment = environment;
    trial_environment.push_back(std::string(removed_variable) + "=" + cookie_file);
    std::vector<char *> trial_envp = pointers_to(trial_environment);
    const int answer_tree = clone_answer_directory(answer_dir);

    if (run_setgl(copy_path, envp.data()) != 0) {
        unlink(cookie_file.c_str());
        error(1, 0, "first setgl call failed");
    }

    int trial_status = run_trial(copy_path, cookie_file.c_str(), answer_tree, trial_envp.data());
    close(answer_tree);
    // The cookie is of no use once the server is gone; a file that cannot be removed is left
    // in root's own directory, where nobody else can read it.
    unlink(cookie_file.c_str());

    if (access(installed_config, R_OK) == 0 && run_setgl(installed_config, envp.data()) != 0)
        error(1, 0, "second setgl call failed");

    if (trial_status != 0)
        return trial_status;

    int answer_fd =
        openat(answer_dir, answer_name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (answer_fd < 0)
        error(1, errno, "open of %s failed", answer_file);
    if (fstat(answer_fd, &answer_info) != 0)
        error(1, errno, "open of %s failed", answer_file);
    if (!S_ISREG(answer_info.st_mode))
        error(1, EINVAL, "open of %s failed", answer_file);
    char answer;
    ssize_t got;
    do
        got = read(answer_fd, &answer, 1);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        error(1, errno, "read of %s failed", answer_file);
    if (got == 0)
        error(1, 0, "read of %s failed", answer_file);
    return answer == '1' ? 1 : 0;
}
