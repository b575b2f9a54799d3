// For tests of HAL add-ons: the fake daemon started in the background on a socket in a scratch
// directory, and its log of received calls read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"

// A scratch directory below /tmp, and its removal with everything in it.
std::string make_scratch_dir(const char *name);
void remove_scratch_dir(const std::string &dir);

struct FakeHald {
    BackgroundProcess process;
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
