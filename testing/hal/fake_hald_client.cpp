/*
 * Runs the fake HAL daemon for tests and reads back the calls it logged. start_fake_hald starts it
 * with start_background, listening on a unix socket and logging to a file, both inside a scratch
 * directory, and takes the address from the first line of its captured output. read_hal_log turns
 * that log into one HalCall per tab-separated line. wait_for_calls rereads the log until enough
 * calls of one member have arrived. A test makes the directory, starts the daemon, stops it with
 * stop_background, then removes the directory.
 */
#include "fake_hald_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// Returning 0 keeps nftw walking even when one entry cannot be removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// Steady clock, so the deadlines below do not move when the wall clock is changed.
int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string make_scratch_dir(const char *name)
{
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    // mkdtemp overwrites the six X characters in place; on failure the empty string is returned,
    // which remove_scratch_dir then ignores.
    if (mkdtemp(pattern.data()) == nullptr)
        return std::string();
    return pattern;
}

void remove_scratch_dir(const std::string &dir)
{
    // FTW_DEPTH visits a directory's contents before the directory itself, so each directory is
    // already empty when it is removed; FTW_PHYS removes links rather than their targets.
    if (!dir.empty())
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool start_fake_hald(const std::string &dir, const std::vector<std::string> &options, FakeHald *hald,
                     std::string *why)
{
    hald->log_path = dir + "/hald.log";
    BackgroundSpec params;
    params.process.argv = {FAKE_HALD_PATH, "--listen", "unix:path=" + dir + "/hald.socket", "--log",
                           hald->log_path};
    params.process.argv.insert(params.process.argv.end(), options.begin(), options.end());
    params.err_path = dir + "/hald.err";
    params.capture_out = true;
    if (!start_background(params, &hald->process, why))
        return false;

    // The address is the first line of its output, printed once it listens.
    std::string line;
    // One 10 s deadline covers the whole wait; left is recomputed on each pass, so several partial
    // reads cannot stretch it.
    int64_t deadline = now_ms() + 10000;
    while (line.find('\n') == std::string::npos) {
        int left = static_cast<int>(deadline - now_ms());
        pollfd fd{hald->process.out_fd, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, left) <= 0) {
            *why = "fake-hald printed no address in time";
            break;
        }
        char buffer[256];
        // A read may return only part of the line, or more than it; the pieces accumulate until a
        // newline appears.
        ssize_t got = read(hald->process.out_fd, buffer, sizeof buffer);
        // End of file or a read error: whatever the daemon wrote to its standard error file is
        // added to the reason.
        if (got <= 0) {
            std::string err;
            read_file(params.err_path, &err);
            *why = "fake-hald ended without an address: " + err;
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    // Both failure paths leave no newline, and the daemon is stopped so that no process outlives a
    // false return.
    if (line.find('\n') == std::string::npos) {
        stop_background(&hald->process);
        return false;
    }
    // Anything after the first newline is dropped.
    hald->address = line.substr(0, line.find('\n'));
    return true;
}

std::vector<HalCall> read_hal_log(const std::string &log_path)
{
    std::vector<HalCall> calls;
    std::string content;
    if (!read_file(log_path, &content))
        return calls;
    // With no newline at all, the whole content is dropped; for "a\n" followed by "bc", only "bc"
    // goes.
    content.erase(content.rfind('\n') == std::string::npos
                      ? 0
                      : content.rfind('\n') + 1);  // a line still being written
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        // Seven fields means six tabs; any other line is skipped.
        if (fields.size() != 7)
            continue;
        HalCall call;
        size_t dot = fields[0].find('.');
        // The part after the dot is added as a plain count of nanoseconds: "12.5" gives
        // 12000000005.
        call.time_ns = std::atoll(fields[0].substr(0, dot).c_str()) * 1000000000LL +
                       std::atoll(fields[0].substr(dot + 1).c_str());
        call.destination = fields[1];
        call.path = fields[2];
        call.interface = fields[3];
        call.member = fields[4];
        call.signature = fields[5];
        call.argument = fields[6];
        calls.push_back(call);
    }
    return calls;
}

size_t count_calls(const std::vector<HalCall> &calls, const std::string &member)
{
    size_t count = 0;
    for (const HalCall &call : calls)
        count += call.member == member;
    return count;
}

std::vector<HalCall> wait_for_calls(const std::string &log_path, const std::string &member, size_t count,
                                    int timeout_ms)
{
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        std::vector<HalCall> calls = read_hal_log(log_path);
        // The log is returned even when the deadline passes first, so the caller must check the
        // count itself.
        if (count_calls(calls, member) >= count || now_ms() >= deadline)
            return calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
