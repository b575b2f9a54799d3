#include "fake_hald_client.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process.h"

extern char **environ;

namespace {

std::vector<std::string> environment_for(const BackgroundSpec &params)
{
    std::vector<std::string> env;
    auto is_named = [](const std::string &entry, const std::string &name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool drop = false;
        for (const std::string &name : params.unset)
            drop = drop || is_named(text, name);
        for (const std::string &added : params.set)
            drop = drop || is_named(text, added.substr(0, added.find('=')));
        if (!drop)
            env.push_back(text);
    }
    env.insert(env.end(), params.set.begin(), params.set.end());
    return env;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool start_background(const BackgroundSpec &params, Background *process, std::string *why)
{
    std::vector<std::string> argv = params.argv;
    std::vector<std::string> env = environment_for(params);
    std::vector<char *> argv_pointers = pointers_to(argv);
    std::vector<char *> env_pointers = pointers_to(env);

    int out_pipe[2] = {-1, -1};
    if (params.capture_out && pipe2(out_pipe, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    int err_fd = params.err_path.empty() ? -1 : open(params.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (null_fd < 0 || (!params.err_path.empty() && err_fd < 0)) {
        *why = std::string("open: ") + std::strerror(errno);
        return false;
    }

    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        dup2(null_fd, 0);
        dup2(params.capture_out ? out_pipe[1] : null_fd, 1);
        dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so that the group exists before the parent signals it
    close(null_fd);
    if (err_fd >= 0)
        close(err_fd);
    if (params.capture_out)
        close(out_pipe[1]);
    process->pid = pid;
    process->out_fd = out_pipe[0];
    return true;
}

bool wait_background(Background *process, int timeout_ms, int *status)
{
    if (process->pid <= 0)
        return false;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        pid_t done = waitpid(process->pid, status, WNOHANG);
        if (done == process->pid) {
            process->pid = -1;
            return true;
        }
        if (done < 0 && errno != EINTR)
            return false;
        if (now_ms() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int stop_background(Background *process, int sig, int timeout_ms)
{
    int status = -1;
    if (process->pid > 0) {
        pid_t group = process->pid;
        kill(-group, sig);
        if (!wait_background(process, timeout_ms, &status)) {
            kill(-group, SIGKILL);
            while (waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
            }
            process->pid = -1;
        }
        kill(-group, SIGKILL);  // whatever the leader left behind in its group
    }
    if (process->out_fd >= 0) {
        close(process->out_fd);
        process->out_fd = -1;
    }
    return status;
}

std::string make_scratch_dir(const char *name)
{
    std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return std::string();
    return pattern;
}

void remove_scratch_dir(const std::string &dir)
{
    if (!dir.empty())
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool start_fake_hald(const std::string &dir, const std::vector<std::string> &options, FakeHald *hald,
                     std::string *why)
{
    hald->log_path = dir + "/hald.log";
    BackgroundSpec params;
    params.argv = {FAKE_HALD_PATH, "--listen", "unix:path=" + dir + "/hald.socket", "--log", hald->log_path};
    params.argv.insert(params.argv.end(), options.begin(), options.end());
    params.err_path = dir + "/hald.err";
    params.capture_out = true;
    if (!start_background(params, &hald->process, why))
        return false;

    // The address is the first line of its output, printed once it listens.
    std::string line;
    int64_t deadline = now_ms() + 10000;
    while (line.find('\n') == std::string::npos) {
        int left = static_cast<int>(deadline - now_ms());
        pollfd fd{hald->process.out_fd, POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, left) <= 0) {
            *why = "fake-hald printed no address in time";
            break;
        }
        char buffer[256];
        ssize_t got = read(hald->process.out_fd, buffer, sizeof buffer);
        if (got <= 0) {
            std::string err;
            read_file(params.err_path, &err);
            *why = "fake-hald ended without an address: " + err;
            break;
        }
        line.append(buffer, static_cast<size_t>(got));
    }
    if (line.find('\n') == std::string::npos) {
        stop_background(&hald->process);
        return false;
    }
    hald->address = line.substr(0, line.find('\n'));
    return true;
}

std::vector<HalCall> read_hal_log(const std::string &log_path)
{
    std::vector<HalCall> calls;
    std::string content;
    if (!read_file(log_path, &content))
        return calls;
    content.erase(content.rfind('\n') == std::string::npos ? 0 : content.rfind('\n') + 1);  // a line still being written
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        if (fields.size() != 7)
            continue;
        HalCall call;
        size_t dot = fields[0].find('.');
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
        if (count_calls(calls, member) >= count || now_ms() >= deadline)
            return calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
