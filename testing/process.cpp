/*
 * Runs child processes for tests. run_process feeds a child its input and collects its output and
 * error through non-blocking pipes until it ends or a timeout passes. start_background leaves a
 * child running, optionally with its output on a pipe, until wait_background reaps it or
 * stop_background kills it. Both paths go through fork_child, which prepares argv and the
 * environment before forking and puts each child in its own process group. Killing that whole
 * group also removes whatever the child started. read_file and write_file are plain whole-file
 * helpers.
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

// After the child has ended, its pipes are read for this long at most: a process it left behind
// may keep them open, and is killed afterwards.
constexpr int kDrainAfterExitMs = 2000;

// Monotonic, so timeouts are not moved by changes to the wall clock; 3 s and 250000000 ns give
// 3250.
long long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Text before the first '='; an entry without '=' is its own name.
std::string name_of(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

bool is_one_of(const std::string &name, const std::vector<std::string> &names)
{
    for (const std::string &other : names)
        if (other == name)
            return true;
    return false;
}

// The inherited environment drops every name that params.env redefines or unset_env lists, then
// params.env is appended. For example, with PATH and HOME inherited, env {"HOME=/tmp"} and
// unset_env {"PATH"}, the result is just HOME=/tmp.
std::vector<std::string> build_environment(const ProcessSpec &params)
{
    std::vector<std::string> own_names;
    for (const std::string &own : params.env)
        own_names.push_back(name_of(own));
    std::vector<std::string> result;
    if (params.inherit_env) {
        for (char **entry = environ; *entry != nullptr; ++entry) {
            std::string item(*entry);
            std::string name = name_of(item);
            if (!is_one_of(name, own_names) && !is_one_of(name, params.unset_env))
                result.push_back(item);
        }
    }
    result.insert(result.end(), params.env.begin(), params.env.end());
    return result;
}

// The pointers point into strings and stay valid only while that vector lives unchanged; the final
// null is the terminator that exec expects.
std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (std::string &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Plain write on descriptor 2 with no stdio, since this runs in the child between fork and exec;
// it gives up on an error or a zero-length write.
void write_all_to_stderr(const char *text)
{
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t n = write(2, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// In the child: plumbing, setup, exec. Never returns.
[[noreturn]] void start_child(const ProcessSpec &params, int in_fd, int out_fd, int err_fd,
                              char *const argv[], char *const envp[])
{
    // A group of its own lets kill(-pid) reach the child and everything it starts. SIGPIPE is
    // reset because an ignored disposition survives exec, and run_process ignores it.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    // The pipe ends are close-on-exec; the copies that dup2 makes on 0, 1 and 2 are not, so only
    // those survive exec.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    // child_setup runs after the redirection, so anything it writes lands on the child's standard
    // error.
    if (params.child_setup != nullptr && !params.child_setup(params.context))
        _exit(127);
    if (!params.cwd.empty() && chdir(params.cwd.c_str()) != 0) {
        write_all_to_stderr("process runner: cannot change to the working directory\n");
        _exit(127);
    }
    // execvpe returns only on failure; exit status 127 then marks a child that never ran the
    // program.
    execvpe(argv[0], argv, envp);
    write_all_to_stderr("process runner: cannot execute ");
    write_all_to_stderr(argv[0]);
    write_all_to_stderr(": ");
    write_all_to_stderr(strerror(errno));
    write_all_to_stderr("\n");
    _exit(127);
}

// Forks a child that runs params with in_fd, out_fd and err_fd as its standard input, output and
// error, in a process group of its own. Returns its pid, or -1 when fork failed.
pid_t fork_child(const ProcessSpec &params, int in_fd, int out_fd, int err_fd)
{
    // Everything the child needs is built here: between fork and exec it only makes system calls.
    std::vector<std::string> argv_strings = params.argv;
    std::vector<std::string> env_strings = build_environment(params);
    std::vector<char *> argv = pointers_to(argv_strings);
    std::vector<char *> envp = pointers_to(env_strings);
    // Flushing stdio before fork writes the parent's pending output once, ahead of anything the
    // child prints.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        start_child(params, in_fd, out_fd, err_fd, argv.data(), envp.data());
    if (pid > 0)
        setpgid(pid, pid);  // also done by the child; whichever runs first wins the race harmlessly
    return pid;
}

// Kills the child and whatever is left of its process group, and reaps the child. Returns its
// wait status.
int kill_and_reap(pid_t pid)
{
    // A negative pid signals the whole process group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it left its process group
    int status = 0;
    // Retries only on EINTR; any other failure leaves status 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void close_if_open(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Moves what is readable on fd into sink; closes fd at end of file.
void read_available(int *fd, std::string *sink)
{
    char buffer[65536];
    for (;;) {
        // The descriptors are non-blocking: EAGAIN means drained for now. End of file or another
        // error closes the descriptor, which drops it from later polls.
        ssize_t n = read(*fd, buffer, sizeof buffer);
        if (n > 0) {
            sink->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        close_if_open(fd);
        return;
    }
}

// Any other status leaves the result's fields as they were.
void record_wait_status(int status, ProcessResult *result)
{
    if (WIFEXITED(status)) {
        result->exit_code = WEXITSTATUS(status);
        result->term_signal = 0;
    } else if (WIFSIGNALED(status)) {
        result->exit_code = -1;
        result->term_signal = WTERMSIG(status);
    }
}

}  // namespace

ProcessResult run_process(const ProcessSpec &params)
{
    ProcessResult result;
    // An empty argv returns with started false.
    if (params.argv.empty())
        return result;

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the parent's pipe ends out of this and any other child after exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return result;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }

    pid_t pid = fork_child(params, in_pipe[0], out_pipe[1], err_pipe[1]);
    if (pid < 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        return result;
    }

    result.started = true;
    // The parent closes the child's ends, so EOF on output and error appears once the child and
    // its descendants close theirs.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    // Non-blocking, so no read or write can hold the loop past its deadline.
    for (int fd : {in_fd, out_fd, err_fd})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    // A child that exits before reading its input must not kill the test with SIGPIPE.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // The previous action is put back before returning.
    sigaction(SIGPIPE, &ignore, &previous);

    size_t input_written = 0;
    // With no input, standard input is closed at once and the child reads EOF.
    if (params.input.empty())
        close_if_open(&in_fd);
    // A timeout_seconds of 0 gives a deadline that has already passed, so the loop ends at once
    // with timed_out set.
    const long long deadline = monotonic_ms() + 1000LL * params.timeout_seconds;
    long long drain_deadline = -1;
    bool reaped = false;

    // The loop keeps going while either output pipe is open or the child has not been reaped.
    while (out_fd >= 0 || err_fd >= 0 || !reaped) {
        long long now = monotonic_ms();
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        // After the child exits, its pipes are drained for at most kDrainAfterExitMs.
        if (reaped && now >= drain_deadline)
            break;
        pollfd fds[3];
        int count = 0;
        if (out_fd >= 0)
            fds[count++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[count++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[count++] = {in_fd, POLLOUT, 0};
        long long limit = (reaped ? drain_deadline : deadline) - now;
        // Re-check the child often; with its pipes closed there is nothing to wait on but it.
        int step_ms = count == 0 ? 2 : 100;
        // Waits the shorter of the time left and the step: 350 ms left with pipes open gives 100,
        // and 1 ms left gives 1.
        int wait_ms = static_cast<int>(limit < step_ms ? limit : step_ms);
        poll(fds, static_cast<nfds_t>(count), wait_ms);

        if (out_fd >= 0)
            read_available(&out_fd, &result.out);
        if (err_fd >= 0)
            read_available(&err_fd, &result.err);
        if (in_fd >= 0) {
            ssize_t n =
                write(in_fd, params.input.data() + input_written, params.input.size() - input_written);
            if (n > 0)
                input_written += static_cast<size_t>(n);
            // Standard input is closed once everything is written, or on a hard error such as
            // EPIPE.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_written == params.input.size())
                close_if_open(&in_fd);
        }
        if (!reaped) {
            int status = 0;
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                record_wait_status(status, &result);
                reaped = true;
                drain_deadline = monotonic_ms() + kDrainAfterExitMs;
            }
        }
    }

    // A reaped child only has leftovers in its group killed. Otherwise the loop ended by timeout,
    // and the child is killed and its status recorded: SIGKILL gives term_signal 9 and exit_code
    // -1.
    if (reaped)
        kill(-pid, SIGKILL);
    else
        record_wait_status(kill_and_reap(pid), &result);
    close_if_open(&in_fd);
    close_if_open(&out_fd);
    close_if_open(&err_fd);
    sigaction(SIGPIPE, &previous, nullptr);
    return result;
}

bool start_background(const BackgroundSpec &params, BackgroundProcess *process, std::string *why)
{
    if (params.process.argv.empty()) {
        *why = "no program to start";
        return false;
    }
    // The -1 entries let close_if_open skip the pipe when output is not captured.
    int out_pipe[2] = {-1, -1};
    if (params.capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return false;
    }
    std::string failure;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        failure = std::string("open /dev/null: ") + strerror(errno);
    int err_fd = -1;
    // O_APPEND with O_CREAT adds to an existing error file instead of truncating it.
    if (failure.empty() && !params.err_path.empty() &&
        (err_fd = open(params.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0)
        failure = "open " + params.err_path + ": " + strerror(errno);
    pid_t pid = -1;
    if (failure.empty()) {
        pid = fork_child(params.process, null_fd, params.capture_out ? out_pipe[1] : null_fd,
                         err_fd >= 0 ? err_fd : null_fd);
        if (pid < 0)
            failure = std::string("fork: ") + strerror(errno);
    }
    close_if_open(&null_fd);
    close_if_open(&err_fd);
    // The write end must be closed here, or reading out_fd would never see EOF after the child
    // exits.
    close_if_open(&out_pipe[1]);
    if (!failure.empty()) {
        close_if_open(&out_pipe[0]);
        *why = failure;
        return false;
    }
    // The pid is also the child's process group id.
    process->pid = pid;
    process->out_fd = out_pipe[0];
    return true;
}

// Checks every 5 ms. pid becomes -1 once the child is reaped, so a later stop_background skips the
// kill; on timeout the pid is kept.
bool wait_background(BackgroundProcess *process, int timeout_ms, int *status)
{
    if (process->pid <= 0)
        return false;
    const long long deadline = monotonic_ms() + timeout_ms;
    for (;;) {
        pid_t done = waitpid(process->pid, status, WNOHANG);
        if (done == process->pid) {
            process->pid = -1;
            return true;
        }
        if (done < 0 && errno != EINTR)
            return false;
        if (monotonic_ms() >= deadline)
            return false;
        poll(nullptr, 0, 5);
    }
}

// Sends sig to the group and waits timeout_ms, then falls back to SIGKILL. Returns the wait
// status, or -1 when there was no child.
int stop_background(BackgroundProcess *process, int sig, int timeout_ms)
{
    int status = -1;
    if (process->pid > 0) {
        pid_t group = process->pid;
        kill(-group, sig);
        if (!wait_background(process, timeout_ms, &status)) {
            status = kill_and_reap(group);
            process->pid = -1;
        }
        // The group is killed even after its leader was reaped.
        kill(-group, SIGKILL);  // whatever the leader left behind in its group
    }
    close_if_open(&process->out_fd);
    return status;
}

std::string describe(const ProcessResult &result)
{
    std::string text;
    if (!result.started)
        text = "did not start";
    else if (result.timed_out)
        text = "timed out";
    else if (result.term_signal != 0)
        text = "killed by signal " + std::to_string(result.term_signal);
    else
        text = "exit status " + std::to_string(result.exit_code);
    return text + "\n--- stdout ---\n" + result.out + "--- stderr ---\n" + result.err;
}

bool read_file(const std::string &path, std::string *content)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    content->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        content->append(buffer, n);
    // ferror separates a read error from the end of the file; content is cleared only once the
    // file has opened.
    bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

bool write_file(const std::string &path, const std::string &content, unsigned mode)
{
    // O_NOFOLLOW refuses to write through a symlink at path.
    int fd =
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // fchmod sets the exact mode, since the mode given to open is reduced by the umask and is
    // ignored for a file that already exists.
    bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0;
    return close(fd) == 0 && ok;
}
