// usage: quillon_host SCRIPT [ARG...]
//
// A Guile host for the extension's tests. It boots Guile in its own process with scm_with_guile,
// so in a sanitizer build the interpreter's host is instrumented like the library it loads, and
// runs SCRIPT with (command-line) set to SCRIPT and the ARGs, as "guile -s" does. It also
// defines helpers that plain Guile lacks:
//   (signal-storm-start)  interrupts the calling thread with SIGUSR1 (handler installed without
//                         SA_RESTART) about every millisecond, from a thread of its own
//   (signal-storm-stop)   stops that and returns how many signals the handler took
//   (block-sigpipe)       blocks SIGPIPE in the calling thread
//   (allocated-bytes)     the bytes of malloc memory in use now
// Exit status: what the script passes to exit, 0 when it ends normally, 1 on an uncaught error.
#include <libguile.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#ifdef __SANITIZE_ADDRESS__
// From the sanitizer runtime (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Guile keeps much of its malloc memory reachable only from its own collected heap, which the
// leak checker does not scan, so it reports that memory (and glibc's iconv state that Guile
// holds) as leaked when the host exits. Allocations made with libguile on the stack are ignored;
// what the extension itself allocates is measured with (allocated-bytes) by the tests instead.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libguile-3.0.so\nleak:iconv_open\nleak:__gconv_lookup_cache\n";
}

// Keeps the list of suppressions used out of the standard error that the tests compare.
extern "C" const char *__lsan_default_options()
{
    return "print_suppressions=0";
}

namespace {

std::atomic<int> signals_taken{0};
std::atomic<bool> storm_running{false};
pthread_t storm_thread;
pthread_t storm_target;

void count_signal(int)
{
    signals_taken.fetch_add(1, std::memory_order_relaxed);
}

void *send_signals(void *)
{
    const timespec interval = {0, 1000000L};
    while (storm_running.load()) {
        pthread_kill(storm_target, SIGUSR1);
        nanosleep(&interval, nullptr);
    }
    return nullptr;
}

SCM signal_storm_start()
{
    struct sigaction action = {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
    if (sigaction(SIGUSR1, &action, nullptr) != 0)
        scm_misc_error("signal-storm-start", "cannot install the SIGUSR1 handler", SCM_EOL);
    signals_taken = 0;
    storm_target = pthread_self();
    storm_running = true;
    if (pthread_create(&storm_thread, nullptr, send_signals, nullptr) != 0)
        scm_misc_error("signal-storm-start", "cannot start the signal thread", SCM_EOL);
    return SCM_UNSPECIFIED;
}

SCM signal_storm_stop()
{
    storm_running = false;
    pthread_join(storm_thread, nullptr);
    return scm_from_int(signals_taken.load());
}

SCM block_sigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return SCM_UNSPECIFIED;
}

SCM allocated_bytes()
{
#ifdef __SANITIZE_ADDRESS__
    return scm_from_size_t(__sanitizer_get_current_allocated_bytes());
#else
    return scm_from_size_t(mallinfo2().uordblks);
#endif
}

struct HostArgs {
    int argc;
    char **argv;
};

void *run_script(void *data)
{
    HostArgs *args = static_cast<HostArgs *>(data);
    scm_c_define_gsubr("signal-storm-start", 0, 0, 0, reinterpret_cast<scm_t_subr>(signal_storm_start));
    scm_c_define_gsubr("signal-storm-stop", 0, 0, 0, reinterpret_cast<scm_t_subr>(signal_storm_stop));
    scm_c_define_gsubr("block-sigpipe", 0, 0, 0, reinterpret_cast<scm_t_subr>(block_sigpipe));
    scm_c_define_gsubr("allocated-bytes", 0, 0, 0, reinterpret_cast<scm_t_subr>(allocated_bytes));
    scm_set_program_arguments(args->argc - 1, args->argv + 1, nullptr);
    scm_c_primitive_load(args->argv[1]);
    return data;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: quillon_host SCRIPT [ARG...]\n");
        return 2;
    }
    HostArgs args = {argc, argv};
    // scm_with_guile answers NULL when the script raised an error nothing caught (Guile has
    // printed it by then).
    return scm_with_guile(run_script, &args) ? 0 : 1;
}
