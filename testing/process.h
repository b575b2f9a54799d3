// Runs a program as a child process and collects what it printed and how it ended, or starts one
// in the background for a test to wait for or stop.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

struct ProcessSpec {
    std::vector<std::string> argv;       // argv[0] is the program; found through PATH when it has no '/'
    std::vector<std::string> env;        // "NAME=value" entries
    bool inherit_env = true;             // true: env is added to (and overrides) the test's environment;
                                         // false: env is the whole environment
    std::vector<std::string> unset_env;  // names removed from the inherited environment
    std::string cwd;                     // working directory; empty keeps the test's
    std::string input;                   // written to the child's standard input, which is then closed
    int timeout_seconds = 60;            // the child's process group is killed when this runs out
    // Runs in the child after fork and before exec, for namespaces, mounts and identity changes.
    // Returns false after writing a reason to standard error; the child then ends with status 127.
    bool (*child_setup)(void *context) = nullptr;
    void *context = nullptr;
};

struct ProcessResult {
    bool started = false;    // false when the pipes or the fork could not be made
    bool timed_out = false;  // the timeout ran out and the process group was killed
    int exit_code = -1;      // the exit status, or -1 when a signal ended the child
    int term_signal = 0;     // the signal that ended the child, or 0
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
};

// Starts params.argv, feeds params.input, waits for it to end and returns what it printed.
// The child runs in a process group of its own; whatever is left of the group when the child
// has ended (or when the timeout runs out) is killed, so no stray process outlives a test.
ProcessResult run_process(const ProcessSpec &params);

struct BackgroundSpec {
    // What to run, with its environment, working directory and set-up; input and timeout_seconds
    // are not used: standard input is /dev/null and the program runs until it ends or is stopped.
    ProcessSpec process;
    std::string err_path;      // standard error is appended here; empty: /dev/null
    bool capture_out = false;  // standard output to a pipe (BackgroundProcess::out_fd), else /dev/null
};

struct BackgroundProcess {
    pid_t pid = -1;   // also the process group, which the program leads; -1 once it is reaped
    int out_fd = -1;  // read end of its standard output, when it was captured
};

// Starts params.process in a process group of its own. Returns false with the reason.
bool start_background(const BackgroundSpec &params, BackgroundProcess *process, std::string *why);
// Waits up to timeout_ms for it to end. True with its wait status when it did.
bool wait_background(BackgroundProcess *process, int timeout_ms, int *status);
// Sends sig to its process group, waits up to timeout_ms, then kills the group; returns the wait
// status, or -1 when it had already been reaped. Safe to call more than once.
int stop_background(BackgroundProcess *process, int sig = SIGKILL, int timeout_ms = 5000);

// One line describing how a process ended, with its output, for test failure messages.
std::string describe(const ProcessResult &result);

// Whole-file helpers for tests. read_file returns false when the file cannot be read; write_file
// never writes through a symbolic link (one that a sandboxed program left would lead out of it).
bool read_file(const std::string &path, std::string *content);
bool write_file(const std::string &path, const std::string &content, unsigned mode = 0644);
