// For tests of HAL add-ons: programs run in the background (the fake daemon, the add-on), the
// fake daemon started on a socket in a scratch directory, and its log of received calls read back.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct Background {
    pid_t pid = -1;  // also the process group, which the program leads
    int out_fd = -1; // read end of its standard output, when it was captured
};

struct BackgroundSpec {
    std::vector<std::string> argv;   // argv[0] is a path or found through PATH
    std::vector<std::string> set;    // "NAME=value" added to the test's environment
    std::vector<std::string> unset;  // names removed from it
    std::string err_path;            // standard error goes here (appended); empty: /dev/null
    bool capture_out = false;        // standard output to a pipe (Background::out_fd), else /dev/null
};

// Starts the program in a process group of its own. Returns false with the reason.
bool start_background(const BackgroundSpec &params, Background *process, std::string *why);
// Waits up to timeout_ms for it to end. True with its wait status when it did.
bool wait_background(Background *process, int timeout_ms, int *status);
// Sends sig to its process group, waits up to timeout_ms, then kills the group; returns the wait
// status. Safe to call on a program that has already been waited for.
int stop_background(Background *process, int sig = 9, int timeout_ms = 5000);

// A scratch directory below /tmp, and its removal with everything in it.
std::string make_scratch_dir(const char *name);
void remove_scratch_dir(const std::string &dir);

struct FakeHald {
    Background process;
    std::string address;   // the D-Bus address it printed, for HALD_DIRECT_ADDR
    std::string log_path;  // its call log
};

// Starts fake-hald listening on a socket in dir with the given extra options (--interval 1, ...)
// and waits for it to print its address. Returns false with the reason.
bool start_fake_hald(const std::string &dir, const std::vector<std::string> &options, FakeHald *hald,
                     std::string *why);

struct HalCall {
    int64_t time_ns = 0;  // CLOCK_MONOTONIC when the daemon received the call
    std::string destination, path, interface, member, signature, argument;
};

std::vector<HalCall> read_hal_log(const std::string &log_path);
// Waits up to timeout_ms until the log holds count calls of member; returns the whole log then.
std::vector<HalCall> wait_for_calls(const std::string &log_path, const std::string &member, size_t count,
                                    int timeout_ms);
size_t count_calls(const std::vector<HalCall> &calls, const std::string &member);
