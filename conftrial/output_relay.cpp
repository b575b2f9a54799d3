#include "output_relay.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <error.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "caller_reset.h"
#include "trial_space.h"

namespace {

// Each piece is one message on a sequenced-packet socket: a byte naming the stream, then at most
// this many bytes of output, which is what conftrial reads from a child's pipe at a time.
constexpr size_t piece_size = PIPE_BUF;
// The relay's end of the socket, as the relay keeps it.
constexpr int relay_end = 3;

// Signals of the caller's terminal would otherwise end the relay with the trial's output, which
// conftrial goes on passing after a ^C; and a caller who closed one of its descriptors must
// not cost it the other.
const int relay_ignored_signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE};

int relay_socket = -1;
pid_t relay_pid = -1;
size_t dropped_bytes = 0;

// Writes all of it to the caller's descriptor, waiting as long as the caller makes it wait (the
// relay is the caller's own process); one the caller made non-blocking is waited for with poll.
// A descriptor that fails loses the rest of the piece.
void write_to_caller(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        const ssize_t put = write(fd, bytes, size);
        if (put > 0) {
            bytes += put;
            size -= static_cast<size_t>(put);
        } else if (put < 0 && errno == EAGAIN) {
            struct pollfd writable = {fd, POLLOUT, 0};
            if (poll(&writable, 1, -1) < 0 && errno != EINTR)
                return;
        } else if (put == 0 || errno != EINTR) {
            return;
        }
    }
}

// The relay: with the caller's IDs and nothing of root's but its end of the socket, it passes
// each piece on until conftrial closes its end.
[[noreturn]] void relay(int from, uid_t uid, gid_t gid)
{
    if (dup2(from, relay_end) < 0 || close_range(relay_end + 1, ~0U, 0) != 0 ||
        !become_caller_for_good(uid, gid))
        _exit(1);
    for (int signal_number : relay_ignored_signals)
        signal(signal_number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char piece[1 + piece_size];
    for (;;) {
        const ssize_t got = recv(relay_end, piece, sizeof piece, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            _exit(0);
        write_to_caller(piece[0] == 2 ? 2 : 1, piece + 1, static_cast<size_t>(got - 1));
    }
}

}  // namespace

void start_output_relay(uid_t caller_uid, gid_t caller_gid)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        end_root_work_with_error(errno, "socketpair");
    const pid_t child = fork();
    if (child < 0)
        end_root_work_with_error(errno, "fork");
    if (child == 0)
        relay(ends[0], caller_uid, caller_gid);
    close(ends[0]);
    relay_socket = ends[1];
    relay_pid = child;
}

void relay_output(int stream, const char *bytes, size_t size)
{
    while (size > 0) {
        const size_t part = std::min(size, piece_size);
        char stream_byte = static_cast<char>(stream);
        struct iovec parts[] = {{&stream_byte, 1}, {const_cast<char *>(bytes), part}};
        struct msghdr message = {};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t sent = -1;
        if (relay_socket >= 0) {
            do
                sent = sendmsg(relay_socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            while (sent < 0 && errno == EINTR);
        }
        if (sent < 0)
            dropped_bytes += part;
        bytes += part;
        size -= part;
    }
}

void finish_output_relay()
{
    if (relay_pid < 0)
        return;
    close(relay_socket);
    relay_socket = -1;
    int status;
    while (waitpid(relay_pid, &status, 0) < 0 && errno == EINTR) {
    }
    relay_pid = -1;
    if (dropped_bytes > 0)
        error(0, 0, "dropped %zu bytes of root's programs' output that the caller did not take",
              dropped_bytes);
    dropped_bytes = 0;
}

void end_root_work_with_error(int errnum, const char *message)
{
    release_trial_lock();
    finish_output_relay();
    error(1, errnum, "%s", message);
    exit(1);
}
