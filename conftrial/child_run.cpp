#include "child_run.h"

#include <cerrno>
#include <csignal>
#include <error.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output_relay.h"
#include "trial_space.h"

namespace {

// Signals of the caller's terminal (and of a shutdown) end a running trial instead of
// conftrial; job-control stops are ignored.
const int trial_ending_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
const int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The running xinit while the trial runs (not yet reaped), else 0.
volatile sig_atomic_t running_trial = 0;

void end_running_trial(int)
{
    pid_t trial = running_trial;
    if (trial > 0)
        kill(trial, SIGTERM);
}

sigset_t trial_ending_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : trial_ending_signals)
        sigaddset(&set, signal_number);
    return set;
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
        end_root_work_with_error(errno, "waitpid");
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

// In the child: /dev/null as standard input, default signals, a session of its own (away from
// the caller's terminal), the trial's own namespaces when answer_tree is a descriptor, and the
// working directory "/", then the program. A program that cannot start costs only the child.
[[noreturn]] void start_program(const char *program, char *const argv[], char *const envp[],
                                const char *start_failure, int answer_tree)
{
    // The caller's standard input could be a terminal or pipe that a root program waits on.
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || (nothing != 0 && (dup2(nothing, 0) < 0 || close(nothing) != 0))) {
        perror("/dev/null");
        _exit(1);
    }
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

// Passes on what can be read from *from to the caller's stream (1 or 2) through the relay, and
// closes *from at its end. Root's children never write to the caller's descriptors themselves: a
// caller who closed them would kill a root hook mid-way with SIGPIPE, and one who stopped
// reading would stall it; conftrial reads their pipes and never blocks on the relay either.
void pass_on_output(int *from, int stream)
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
        relay_output(stream, buffer, static_cast<size_t>(got));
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
            end_root_work_with_error(errno, "poll");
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

}  // namespace

// Root's children run in sessions of their own, so the caller's terminal reaches none of them;
// conftrial passes its signals on to the trial.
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

// While a trial child runs, the trial-ending signals are passed on to it; it is only reaped once
// it has been taken off running_trial, so a late signal can never reach a recycled process ID.
int run_child(const char *program, char *const argv[], char *const envp[], const char *start_failure,
              int answer_tree)
{
    const bool is_trial = answer_tree >= 0;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        end_root_work_with_error(errno, "pipe");
    sigset_t ending = trial_ending_set(), previous;
    if (sigprocmask(SIG_BLOCK, &ending, &previous) != 0)
        end_root_work_with_error(errno, "sigprocmask");
    pid_t child = fork();
    if (child < 0)
        end_root_work_with_error(errno, "fork");
    if (child == 0) {
        if (dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(1);
        start_program(program, argv, envp, start_failure, answer_tree);
    }
    if (is_trial)
        running_trial = child;
    if (sigprocmask(SIG_SETMASK, &previous, nullptr) != 0)
        end_root_work_with_error(errno, "sigprocmask");
    close(out_pipe[1]);
    close(err_pipe[1]);
    ChildOutput output = {out_pipe[0], err_pipe[0]};
    for (int fd : {output.out, output.err})
        if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
            end_root_work_with_error(errno, "fcntl");
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0)
        end_root_work_with_error(errno, "pidfd_open");
    pass_on_output_until_exit(&output, pidfd);
    close(pidfd);
    running_trial = 0;
    return child_status(child);
}
