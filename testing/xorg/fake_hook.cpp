// A fake X driver hook for tests, placed in a sandbox at /usr/libexec/X11/drv.d/<name>.
//
// Install it by copying the built binary under any name (sandbox_copy_file with mode 0755;
// not as a symbolic link, since it finds its name through /proc/self/exe). When started it:
//   - appends one line to /var/tmp/fake-hooks/log:
//         <its own path> [<argv[0]>] [<argv[1]>] ...\n
//     for example "/usr/libexec/X11/drv.d/vesa [vesa] [/etc/X11/xorg.conf]";
//   - writes /var/tmp/fake-hooks/<name>.last with how it was started, one item a line:
//         uid <real> <effective>
//         gid <real> <effective>
//         cwd <working directory>
//         env <NAME=value>        (one line per variable, in the order of its environment)
//   - exits with the status written in /var/tmp/fake-hooks/<name>.status (a decimal number),
//     or 0 when there is no such file (99 when the file holds no number from 0 to 255;
//     98 when the run could not be recorded).
// It is a compiled program rather than a script because a script never sees the argv[0]
// that it was started with, and the hooks' argv[0] is part of what the tests check.
// The directory /var/tmp/fake-hooks is made world-writable so that hooks run as any user can log.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

const char record_directory[] = "/var/tmp/fake-hooks";

std::string own_path()
{
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0)
        return "?";
    return std::string(buffer, static_cast<size_t>(length));
}

// Appends text to the file at path, creating it writable by everyone.
bool append_to(const std::string &path, const std::string &text, bool truncate)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND), 0666);
    if (fd < 0)
        return false;
    (void)fchmod(fd, 0666);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return close(fd) == 0;
}

int chosen_status(const std::string &name)
{
    std::string path = std::string(record_directory) + "/" + name + ".status";
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return 0;
    int status = 0;
    if (fscanf(file, "%d", &status) != 1 || status < 0 || status > 255)
        status = 99;
    fclose(file);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string path = own_path();
    std::string name = path.substr(path.rfind('/') + 1);

    if (mkdir(record_directory, 01777) == 0)
        (void)chmod(record_directory, 01777);
    else if (errno != EEXIST)
        perror(record_directory);

    std::string line = path;
    for (int i = 0; i < argc; i++)
        line += std::string(" [") + argv[i] + "]";
    line += "\n";

    char cwd[PATH_MAX];
    std::string details = "uid " + std::to_string(getuid()) + " " + std::to_string(geteuid()) + "\ngid " +
                          std::to_string(getgid()) + " " + std::to_string(getegid()) + "\ncwd " +
                          (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (char **variable = environ; *variable; variable++)
        details += std::string("env ") + *variable + "\n";

    if (!append_to(std::string(record_directory) + "/log", line, false) ||
        !append_to(std::string(record_directory) + "/" + name + ".last", details, true)) {
        perror("fake hook: cannot record the run");
        return 98;
    }
    return chosen_status(name);
}
