// A stand-in for the password checker, placed at its fixed path inside a test sandbox.
//
// It reads its standard input to end of file and, when CHKPWD_FAKE_RECORD names a file, writes
// there what it saw: its argument vector, what descriptors 0 to 2 are, and the exact bytes it
// read. It writes one line to standard output and one to standard error, then ends:
//   CHKPWD_FAKE_SIGNAL=n   killed by signal n
//   CHKPWD_FAKE_EXIT=n     exit status n
//   otherwise              status 0 when the password is the user name followed by "-secret",
//                          else 1, so that concurrent callers each get a verdict of their own.
// CHKPWD_FAKE_NO_READ=1 ends at once without reading or recording anything;
// CHKPWD_FAKE_SLEEP_BEFORE_MS and CHKPWD_FAKE_SLEEP_AFTER_MS pause before and after reading.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

int env_number(const char *name, int fallback)
{
    const char *value = getenv(name);
    return value && *value ? atoi(value) : fallback;
}

void sleep_ms(int ms)
{
    timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {
    }
}

// "pipe", "closed" or the path the descriptor refers to.
std::string describe_fd(int fd)
{
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[256];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0)
        return "closed";
    std::string name(target, static_cast<size_t>(length));
    return name.rfind("pipe:", 0) == 0 ? "pipe" : name;
}

bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_all(int fd)
{
    std::string data;
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return data;
        data.append(buffer, static_cast<size_t>(n));
    }
}

bool accepts(const std::string &input)
{
    size_t user_end = input.find('\0');
    if (user_end == std::string::npos || input.empty() || input.back() != '\0')
        return false;
    std::string user = input.substr(0, user_end);
    std::string password = input.substr(user_end + 1, input.size() - user_end - 2);
    return password == user + "-secret";
}

}  // namespace

int main(int argc, char **argv)
{
    if (env_number("CHKPWD_FAKE_NO_READ", 0))
        return env_number("CHKPWD_FAKE_EXIT", 0);

    // Looked at before anything is opened here, so the record shows what the caller gave.
    std::string record = "argc=" + std::to_string(argc) + "\n";
    for (int i = 0; i < argc; ++i)
        record += "argv[" + std::to_string(i) + "]=" + argv[i] + "\n";
    for (int fd = 0; fd <= 2; ++fd)
        record += "fd" + std::to_string(fd) + "=" + describe_fd(fd) + "\n";

    sleep_ms(env_number("CHKPWD_FAKE_SLEEP_BEFORE_MS", 0));
    std::string input = read_all(0);
    sleep_ms(env_number("CHKPWD_FAKE_SLEEP_AFTER_MS", 0));
    record += "stdin=" + std::to_string(input.size()) + "\n" + input;

    if (const char *path = getenv("CHKPWD_FAKE_RECORD")) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, record) || close(fd) != 0)
            return 99;
    }
    write_all(1, "chkpwd fake: standard output\n");
    write_all(2, "chkpwd fake: standard error\n");

    if (int signal_number = env_number("CHKPWD_FAKE_SIGNAL", 0)) {
        signal(signal_number, SIG_DFL);
        raise(signal_number);
    }
    return env_number("CHKPWD_FAKE_EXIT", accepts(input) ? 0 : 1);
}
