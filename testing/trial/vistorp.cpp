// The test client for tests, placed in a sandbox at /usr/bin/vistorp and started by xinit.
//
// It connects to the display named by DISPLAY and asks the server for the size of its default
// screen, which proves that a real X server answered. Then it:
//   - appends one line to /var/tmp/fake-hooks/log (the log the fake driver hooks keep, so that the
//     order of hooks and client shows there):
//         /usr/bin/vistorp [<argv[0]>] display <DISPLAY> screen <width>x<height> uid <uid> gid <gid>
//     or, when it cannot connect, "/usr/bin/vistorp [<argv[0]>] cannot open display <DISPLAY>";
//   - when it connected and /etc/trial-fakes/answer exists, writes that file's bytes as its
//     answer to /tmp/korvel/vistorp-answer (making /tmp/korvel when missing, never writing
//     through a link). Without that file it leaves no answer.
// It exits with 0 when it connected and recorded, 1 otherwise.
#include <X11/Xlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

bool append_log(const std::string &line)
{
    if (mkdir("/var/tmp/fake-hooks", 01777) == 0)
        (void)chmod("/var/tmp/fake-hooks", 01777);
    int fd = open("/var/tmp/fake-hooks/log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, line + "\n");
    return close(fd) == 0 && ok;
}

// The bytes of /etc/trial-fakes/answer; false when there is no such file.
bool chosen_answer(std::string *answer)
{
    FILE *file = fopen("/etc/trial-fakes/answer", "rb");
    if (file == nullptr)
        return false;
    answer->clear();
    int c;
    while ((c = getc(file)) != EOF)
        answer->push_back(static_cast<char>(c));
    fclose(file);
    return true;
}

bool leave_answer(const std::string &answer)
{
    if (mkdir("/tmp/korvel", 0755) != 0 && errno != EEXIST)
        return false;
    int fd = open("/tmp/korvel/vistorp-answer", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, answer);
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int, char **argv)
{
    const char *display_name = getenv("DISPLAY");
    std::string shown = display_name != nullptr ? display_name : "(unset)";
    std::string line = std::string("/usr/bin/vistorp [") + argv[0] + "]";

    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        append_log(line + " cannot open display " + shown);
        return 1;
    }
    int screen = DefaultScreen(display);
    line += " display " + shown + " screen " + std::to_string(DisplayWidth(display, screen)) + "x" +
            std::to_string(DisplayHeight(display, screen)) + " uid " + std::to_string(getuid()) + " gid " +
            std::to_string(getgid());
    XCloseDisplay(display);

    if (!append_log(line)) {
        perror("vistorp: cannot record the run");
        return 1;
    }
    std::string answer;
    if (chosen_answer(&answer) && !leave_answer(answer)) {
        perror("vistorp: cannot leave the answer");
        return 1;
    }
    return 0;
}
