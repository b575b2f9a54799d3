// A local user's attempt to stand in for display 9, for tests: display_squatter WAY LOG SECONDS
//   - WAY "abstract" listens on the abstract unix socket "@/tmp/.X11-unix/X9"; WAY "file" writes
//     /tmp/.X9-lock naming its own live process, as a running server's lock does, and listens on
//     /tmp/.X11-unix/X9 (the directory must exist);
//   - creates LOG empty, and appends "connection from uid <uid>" to it for each client that
//     connects (the peer's credentials), answering none of them;
//   - returns once it listens (status 0; 1 when it cannot), and goes on listening in the
//     background, detached from the caller's output, for SECONDS.
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char abstract_name[] = "/tmp/.X11-unix/X9";
const char socket_file[] = "/tmp/.X11-unix/X9";
const char lock_file[] = "/tmp/.X9-lock";

bool write_text(const char *path, const std::string &text, int flags)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// A listening socket at the display's name, or -1 with a message on standard error.
int listen_on_display(bool abstract)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return perror("socket"), -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
        // The abstract name is the bytes after a leading NUL, without a terminating one.
        memcpy(address.sun_path + 1, abstract_name, strlen(abstract_name));
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(abstract_name));
    } else {
        strcpy(address.sun_path, socket_file);
        length = sizeof address;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 8) != 0) {
        perror("bind or listen");
        close(fd);
        return -1;
    }
    return fd;
}

[[noreturn]] void log_connections(int listener, const char *log_path)
{
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        ucred peer = {};
        socklen_t size = sizeof peer;
        std::string line = "connection from uid ";
        line += getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? std::to_string(peer.uid) : "?";
        write_text(log_path, line + "\n", O_APPEND);
        close(client);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "abstract") != 0 && strcmp(argv[1], "file") != 0)) {
        fprintf(stderr, "usage: display_squatter abstract|file LOG SECONDS\n");
        return 2;
    }
    const bool abstract = strcmp(argv[1], "abstract") == 0;
    const char *log_path = argv[2];
    const unsigned seconds = static_cast<unsigned>(atoi(argv[3]));
    if (!write_text(log_path, "", O_TRUNC))
        return perror(log_path), 1;

    int ready[2];
    if (pipe(ready) != 0)
        return perror("pipe"), 1;
    pid_t listener_process = fork();
    if (listener_process < 0)
        return perror("fork"), 1;
    if (listener_process > 0) {
        close(ready[1]);
        char byte;
        return read(ready[0], &byte, 1) == 1 ? 0 : 1;
    }

    // The listening process: the lock (when asked for) names it, and it outlives the caller.
    close(ready[0]);
    setsid();
    char lock_text[16];
    snprintf(lock_text, sizeof lock_text, "%10d\n", static_cast<int>(getpid()));
    if (!abstract && !write_text(lock_file, lock_text, O_TRUNC))
        return perror(lock_file), 1;
    int listener = listen_on_display(abstract);
    if (listener < 0)
        return 1;
    int null_fd = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2})
        dup2(null_fd, fd);
    alarm(seconds);
    if (write(ready[1], "r", 1) != 1)
        return 1;
    close(ready[1]);
    log_connections(listener, log_path);
}
