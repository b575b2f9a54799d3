// libguile-quillon: the Guile procedure check-password. The library does not judge a user name
// and password itself; it hands both to the checker program over a pipe and takes the checker's
// exit status as the verdict.
//
// The library keeps no state between calls: each call makes one pipe and one child, a waiter
// whose own child is the checker, and has closed or reaped both before it returns. It prints
// and logs nothing.
#include <libguile.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char procedure_name[] = "check-password";
constexpr const char checker_path[] = "/usr/lib/quillon/chkpwd";

// Runs in the checker's process before the exec: only async-signal-safe calls, never returns.
// The pipe's read end becomes standard input and "/dev/null" standard output; standard error
// and every descriptor the host opened without close-on-exec are inherited.
[[noreturn]] void exec_checker(int pipe_read)
{
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0)
        _exit(1);
    // When the host has closed some of descriptors 0 to 2, the pipe or "/dev/null" may sit on
    // one of them. Moving both above 2 first means neither duplication below can overwrite the
    // other, and that each dup2 really changes its target, which clears close-on-exec there
    // (a dup2 onto the same descriptor would leave the flag set and the checker without input).
    int input = fcntl(pipe_read, F_DUPFD_CLOEXEC, 3);
    int output = fcntl(null_fd, F_DUPFD_CLOEXEC, 3);
    if (input < 0 || output < 0)
        _exit(1);
    if (dup2(input, 0) < 0 || dup2(output, 1) < 0)
        _exit(1);
    // Every other descriptor made here (the pipe's two ends, the copies) is close-on-exec.
    char *const argv[] = {const_cast<char *>(checker_path), nullptr};
    execv(checker_path, argv);
    _exit(1);
}

// A copy of the calling process, as fork makes one but without glibc's fork handlers (which
// would run the host's code) and with exit signal 0: the parent is sent no signal when the copy
// ends, and the kernel never reaps it by itself. *pidfd gets a pidfd of the copy. Returns 0 in
// the copy, its process id in the parent, -1 with errno set.
pid_t copy_process_without_exit_signal(int *pidfd)
{
    // clone's arguments: flags (with the exit signal in the low byte), stack (none: the copy
    // goes on on its own copy of this one), where the pidfd goes, then two unused.
#ifdef __s390__
    return static_cast<pid_t>(syscall(SYS_clone, nullptr, CLONE_PIDFD, pidfd, nullptr, nullptr));
#else
    return static_cast<pid_t>(syscall(SYS_clone, CLONE_PIDFD, nullptr, pidfd, nullptr, nullptr));
#endif
}

// The copies of the host's signal handlers point into the host's code, which must not run in a
// copy made without glibc's fork: each is put back to the default action. Ignored signals stay
// ignored, as the checker would inherit them.
void reset_signal_handlers()
{
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        struct sigaction current;
        // glibc refuses the signals it keeps for itself: nothing to reset there.
        if (sigaction(signal_number, nullptr, &current) != 0)
            continue;
        if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            sigaction(signal_number, &default_action, nullptr);
    }
}

// Closes every descriptor of the process.
void close_every_descriptor()
{
    if (close_range(0, ~0U, 0) == 0)
        return;
    // A kernel without close_range (before Linux 5.9).
    struct rlimit limit = {};
    int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576
                   ? static_cast<int>(limit.rlim_cur)
                   : 1048576;
    for (int fd = 0; fd < last; fd++)
        close(fd);
}

// The waiter: a copy of the host that starts the checker as its own child, waits for it and
// ends with the verdict, 0 when the checker ended by a normal exit with status 0 and 1
// otherwise. It exists because the verdict must not depend on the host's SIGCHLD disposition:
// with SIGCHLD ignored (or SA_NOCLDWAIT) the kernel reaps the host's children itself, and an
// exec makes a child's exit signal SIGCHLD whatever it was started with, so the checker cannot
// be the host's own child. The waiter never execs: started with exit signal 0, it is never
// reaped by the kernel, and its exit status reaches the host. Its own SIGCHLD is at the default
// action, and so the checker's. All signals are blocked when it starts; kept_mask is the
// calling thread's mask, which the checker gets back. Only async-signal-safe calls; never
// returns.
[[noreturn]] void run_waiter(int pipe_read, const sigset_t &kept_mask)
{
    reset_signal_handlers();
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    if (sigaction(SIGCHLD, &default_action, nullptr) != 0)
        _exit(1);
    // vfork: the checker borrows the waiter's memory until its exec, so the host's is not
    // copied a second time. The waiter has reset every handler, and the checker's process
    // changes only its own signal mask and descriptors before the exec.
    pid_t checker = vfork();
    if (checker < 0)
        _exit(1);
    if (checker == 0) {
        sigprocmask(SIG_SETMASK, &kept_mask, nullptr);
        exec_checker(pipe_read);
    }
    // The waiter holds copies of every descriptor of the host, the write ends of this call's
    // pipe and of other threads' calls among them; the checkers would not see end of file while
    // it holds them. It needs none of them.
    close_every_descriptor();
    sigprocmask(SIG_SETMASK, &kept_mask, nullptr);
    int status = 0;
    pid_t reaped;
    do
        reaped = waitpid(checker, &status, 0);
    while (reaped < 0 && errno == EINTR);
    _exit(reaped == checker && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}

// Starts the waiter, which starts the checker with the pipe's read end as its input. Every
// signal is blocked in the calling thread while the copy is made, so that none of the host's
// handlers runs in the copy before it has reset them. Returns a pidfd of the waiter, or -1.
int start_waiter(int pipe_read)
{
    sigset_t all_signals;
    sigset_t kept_mask;
    sigfillset(&all_signals);
    if (pthread_sigmask(SIG_SETMASK, &all_signals, &kept_mask) != 0)
        return -1;
    int pidfd = -1;
    pid_t waiter = copy_process_without_exit_signal(&pidfd);
    if (waiter == 0)
        run_waiter(pipe_read, kept_mask);
    pthread_sigmask(SIG_SETMASK, &kept_mask, nullptr);
    return waiter < 0 ? -1 : pidfd;
}

// Writes all of data, finishing short writes and retrying when a signal interrupts.
// Returns the errno that stopped it (EPIPE when the checker has gone), or 0.
int write_fully(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

// Sends the user name and the password, each with its terminating NUL byte.
// The checker may have ended already (it failed to start, or it does not read), and the writes
// then raise SIGPIPE, whose default action would end the host. So SIGPIPE is blocked in this
// thread for the writes only, a SIGPIPE they raised is consumed while still blocked, and the
// thread's mask is put back as it was; the host's dispositions are never touched. A SIGPIPE that
// was pending before is left pending: it cannot be told apart from one the writes would add.
// The results decide nothing: the verdict rests on the checker's exit status alone.
void write_request(int fd, const char *user, const char *password)
{
    sigset_t sigpipe_only;
    sigemptyset(&sigpipe_only);
    sigaddset(&sigpipe_only, SIGPIPE);
    sigset_t pending;
    bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t old_mask;
    bool blocked = pthread_sigmask(SIG_BLOCK, &sigpipe_only, &old_mask) == 0;

    int error = write_fully(fd, user, strlen(user) + 1);
    if (error == 0)
        error = write_fully(fd, password, strlen(password) + 1);

    if (!blocked)
        return;
    if (error == EPIPE && !was_pending) {
        const timespec no_wait = {0, 0};
        while (sigtimedwait(&sigpipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// Waits for the waiter through its pidfd, again when a signal interrupts the wait, and closes
// the pidfd. __WALL: a child with exit signal 0 is waited for only with it (or __WCLONE); for
// the same reason the host's own waits for its children never take the waiter.
// Returns 0 when the waiter ended by a normal exit with status 0 (the checker accepted the
// pair), 1 otherwise (also when the waiter was reaped elsewhere in the host).
int wait_for_waiter(int pidfd)
{
    siginfo_t info = {};
    int waited;
    do
        waited = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
    while (waited < 0 && errno == EINTR);
    close(pidfd);
    return waited == 0 && info.si_code == CLD_EXITED && info.si_status == 0 ? 0 : 1;
}

// Runs the checker on the pair. Returns 0 when it accepted the pair, 1 in every other case.
// Both ends of the pipe are close-on-exec, so a checker started at the same time by another
// thread never inherits this call's write end and never holds back this checker's end of file.
int run_checker(const char *user, const char *password)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return 1;
    int waiter = start_waiter(ends[0]);
    if (waiter < 0) {
        close(ends[0]);
        close(ends[1]);
        return 1;
    }
    close(ends[0]);
    write_request(ends[1], user, password);
    close(ends[1]);
    return wait_for_waiter(waiter);
}

struct CheckerCall {
    const char *user;
    const char *password;
    int verdict;
};

// Runs the checker outside Guile mode, so that a garbage collection in another thread need not
// wait for this one while it blocks on the pipe or the child.
void *run_checker_without_guile(void *data)
{
    CheckerCall *call = static_cast<CheckerCall *>(data);
    call->verdict = run_checker(call->user, call->password);
    return nullptr;
}

// A new NUL-terminated UTF-8 copy of the string, up to its first NUL character, from malloc.
// Raises Guile's error when memory runs out. UTF-8 rather than the locale's encoding: every
// character has a UTF-8 form, so no two passwords collapse into one byte string whatever the
// host's locale.
char *copy_up_to_nul(SCM string)
{
    SCM nul_at = scm_string_index(string, SCM_MAKE_CHAR(0), SCM_UNDEFINED, SCM_UNDEFINED);
    if (scm_is_true(nul_at))
        string = scm_substring(string, SCM_INUM0, nul_at);
    return scm_to_utf8_stringn(string, nullptr);
}

void free_copy(void *copy)
{
    free(copy);
}

void wipe_and_free(char *copy)
{
    explicit_bzero(copy, strlen(copy));
    free(copy);
}

// The body of (check-password user password): #t when the checker accepts the pair, else #f.
// The type checks come first and in plain code: scm_wrong_type_arg leaves by a non-local jump,
// so at that point nothing may be allocated and no process started.
SCM scm_check_password(SCM user, SCM password)
{
    if (!scm_is_string(user))
        scm_wrong_type_arg(procedure_name, 1, user);
    if (!scm_is_string(password))
        scm_wrong_type_arg(procedure_name, 2, password);

    char *user_copy = copy_up_to_nul(user);
    // Copying the password can raise an error too; the user name's copy must not leak then.
    scm_dynwind_begin(static_cast<scm_t_dynwind_flags>(0));
    scm_dynwind_unwind_handler(free_copy, user_copy, static_cast<scm_t_wind_flags>(0));
    char *password_copy = copy_up_to_nul(password);
    scm_dynwind_end();

    CheckerCall call = {user_copy, password_copy, 1};
    scm_without_guile(run_checker_without_guile, &call);
    free(user_copy);
    wipe_and_free(password_copy);
    return scm_from_bool(call.verdict == 0);
}

}  // namespace

// The extension's initialiser, the library's only exported symbol: binds "check-password" in
// the module that is current when the host calls it.
extern "C" __attribute__((visibility("default"))) void scm_init_quillon()
{
    scm_c_define_gsubr(procedure_name, 2, 0, 0, reinterpret_cast<scm_t_subr>(scm_check_password));
}
