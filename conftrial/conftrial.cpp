// conftrial: tries an X server configuration as root on behalf of any local user.
//
// It runs cardtool on the trial configuration, starts a trial X server with the test client on
// display :9 through xinit, runs cardtool again on the installed configuration, and turns the
// test client's answer into its exit status. It is installed set-user-ID root, so everything
// the caller hands it (the path, the environment, the files below /tmp) is treated as hostile:
//   - the trial file is opened once with the caller's identity, and the children are given
//     /dev/fd/N of that descriptor, so the file checked is the file root reads;
//   - every child gets an environment built from scratch, umask 022 and default signals;
//   - the answer file is read without following a link and only when it is a regular file.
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
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char cardtool_program[] = "/usr/bin/cardtool";
const char xinit_program[] = "/usr/bin/xinit";
const char test_client[] = "/usr/bin/vistorp";
const char trial_display[] = ":9";
const char installed_config[] = "/etc/X11/xorg.conf";
const char answer_file[] = "/tmp/korvel/vistorp-answer";
const char removed_variable[] = "XAUTHORITY";

// True when value is a non-empty plain name: letters, digits and "_.@-" only (so no "/").
bool is_plain_name(const char *value)
{
    if (*value == '\0')
        return false;
    for (const char *c = value; *c != '\0'; c++) {
        bool letter_or_digit = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                               (*c >= '0' && *c <= '9');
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
    bool allowed = name == "TERM" || name == "LANG" || name == "LANGUAGE" ||
                   name.compare(0, 3, "LC_") == 0;
    return allowed && is_plain_name(equals + 1);
}

// The environment of every child: root's own basics, plus the allowed variables of the caller.
std::vector<std::string> child_environment()
{
    const struct passwd *root = getpwuid(0);
    std::string home = root != nullptr && root->pw_dir[0] != '\0' ? root->pw_dir : "/";
    std::vector<std::string> result = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + home,
        "USER=root",
        "LOGNAME=root",
        "SHELL=/bin/sh",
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

// Runs program with argv and envp in a child and returns child_status for it. A child whose
// program cannot start prints "<start_failure>: <reason>" and ends with status 1.
int run_child(const char *program, char *const argv[], char *const envp[], const char *start_failure)
{
    pid_t child = fork();
    if (child < 0)
        error(1, errno, "fork");
    if (child == 0) {
        execve(program, argv, envp);
        perror(start_failure);
        _exit(1);
    }
    return child_status(child);
}

int run_setgl(const char *config, char *const envp[])
{
    const char *argv[] = {cardtool_program, config, nullptr};
    return run_child(cardtool_program, const_cast<char *const *>(argv), envp, "setgl execl");
}

int run_trial(const char *config, char *const envp[])
{
    const char *argv[] = {xinit_program, test_client, "--", trial_display, "-config", config, nullptr};
    return run_child(xinit_program, const_cast<char *const *>(argv), envp, "xinit execl");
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        error(1, 0, "Usage: program temporary-config");
    const char *trial_path = argv[1];

    // Open the trial file with the caller's identity, not root's, and keep the descriptor: the
    // children read the file through it, so swapping the path afterwards changes nothing. Only
    // the open runs as the caller; the identity the program started with is back before any
    // other step, the error exits included.
    const uid_t starting_euid = geteuid();
    if (seteuid(getuid()) != 0)
        error(1, errno, "seteuid failed");
    int trial_fd = open(trial_path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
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

    // Become root entirely: user, group and no supplementary groups of the caller. Files the
    // children create then never belong to the caller's groups, and the X server, started
    // through its set-group-ID wrapper, does not see a group change that it would take for
    // raised privileges (it then refuses any -config path but a plain relative one).
    if (setuid(0) != 0)
        error(1, errno, "setuid failed");
    if (setgroups(0, nullptr) != 0 || setgid(0) != 0)
        error(1, errno, "setgid failed");

    // An old answer must never decide this trial. A link left there is removed too (remove
    // does not follow it), so the test client cannot be led to write through it.
    struct stat answer_info;
    if (lstat(answer_file, &answer_info) == 0 && remove(answer_file) != 0)
        error(1, errno, "remove %s failed", answer_file);

    reset_signals();

    if (unsetenv(removed_variable) != 0)
        error(1, errno, "unsetenv for %s failed", removed_variable);
    std::vector<std::string> environment = child_environment();
    std::vector<char *> envp = pointers_to(environment);
    umask(022);

    char trial_fd_path[32];
    int length = snprintf(trial_fd_path, sizeof trial_fd_path, "/dev/fd/%d", trial_fd);
    if (length < 0 || static_cast<size_t>(length) >= sizeof trial_fd_path)
        error(1, errno, "snprintf");

    if (run_setgl(trial_fd_path, envp.data()) != 0)
        error(1, 0, "first setgl call failed");

    int trial_status = run_trial(trial_fd_path, envp.data());

    if (access(installed_config, R_OK) == 0 && run_setgl(installed_config, envp.data()) != 0)
        error(1, 0, "second setgl call failed");

    if (trial_status != 0)
        return trial_status;

    int answer_fd = open(answer_file, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
