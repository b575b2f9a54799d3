// fake-hald: a stand-in for the HAL daemon's side of an add-on's direct D-Bus connection, for
// tests. It listens on a D-Bus address, prints the address it got (with its guid) on standard
// output, serves the first connection that comes, logs every method call it receives and ends
// when that connection closes.
//
//   fake-hald --listen ADDRESS --log FILE [--interval N | --interval-string TEXT] [--not-ready]
//             [--restore reply|error|none] [--save reply|error|none|alternate]
//
// It answers AddonIsReady (an error with --not-ready), GetPropertyInteger for
// "alsa.mixed.autosave_interval" (int32 N, the string TEXT, or NoSuchProperty when neither is
// given) and RestoreMixer/SaveMixer of org.freedesktop.Hal.Device.Alsa with an empty reply, an
// error, no reply at all, or (alternate, saves only) reply and error in turn.
// Each log line: monotonic time in seconds with nanoseconds, destination, path, interface,
// member, signature and the string argument when the signature is "s", separated by tabs.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <dbus/dbus.h>

namespace {

// How a RestoreMixer or SaveMixer call is answered; alternate is accepted for --save only and
// flips between reply and error from one save to the next.
enum class Answer { reply, error, none, alternate };

// Filled by parse_options. When both has_interval and interval_as_string are set, answer_property
// checks interval_as_string first, so the string is sent.
struct Options {
    std::string listen;
    std::string log_path;
    bool ready = true;
    bool has_interval = false;
    dbus_int32_t interval = 0;
    bool interval_as_string = false;
    std::string interval_text;
    Answer restore = Answer::reply;
    Answer save = Answer::reply;
};

// Shared state passed as the data pointer to the libdbus server callbacks. connection stays null
// until the first peer arrives. server_watches is kept by the add/remove callbacks and read by
// accept_connection. saves_seen advances only under the alternate answer.
struct Daemon {
    Options options;
    int log_fd = -1;
    DBusConnection *connection = nullptr;
    std::vector<DBusWatch *> server_watches;
    unsigned saves_seen = 0;
};

constexpr const char interval_key[] = "alsa.mixed.autosave_interval";
constexpr const char device_interface[] = "org.freedesktop.Hal.Device";
constexpr const char alsa_interface[] = "org.freedesktop.Hal.Device.Alsa";

void usage()
{
    std::fputs("usage: fake-hald --listen ADDRESS --log FILE [--interval N | --interval-string TEXT]"
               " [--not-ready] [--restore reply|error|none] [--save reply|error|none|alternate]\n",
               stderr);
}

// Looks the text up in the table. With alternate_allowed false, "alternate" is rejected like an
// unknown word. On failure *answer is left unchanged.
bool parse_answer(const char *text, bool alternate_allowed, Answer *answer)
{
    const struct {
        const char *name;
        Answer value;
    } names[] = {{"reply", Answer::reply},
                 {"error", Answer::error},
                 {"none", Answer::none},
                 {"alternate", Answer::alternate}};
    for (const auto &entry : names) {
        if (std::strcmp(text, entry.name) == 0 && (alternate_allowed || entry.value != Answer::alternate)) {
            *answer = entry.value;
            return true;
        }
    }
    return false;
}

bool parse_int32(const char *text, dbus_int32_t *value)
{
    // strtol sets errno only on overflow, so it must be cleared first for the check below to mean
    // anything.
    errno = 0;
    char *end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    // Rejects empty text, trailing characters and values outside int32. For example "2147483648"
    // fails and "-2147483648" passes.
    if (errno != 0 || end == text || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX)
        return false;
    *value = static_cast<dbus_int32_t>(parsed);
    return true;
}

bool parse_options(int argc, char **argv, Options *options)
{
    // --not-ready takes no value; every other option consumes the next argument. A repeated option
    // overrides the earlier one, and a missing value or unknown name fails the whole parse.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--not-ready") {
            options->ready = false;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *value = argv[++i];
        if (name == "--listen") {
            options->listen = value;
        } else if (name == "--log") {
            options->log_path = value;
        } else if (name == "--interval") {
            if (!parse_int32(value, &options->interval))
                return false;
            options->has_interval = true;
        } else if (name == "--interval-string") {
            options->interval_as_string = true;
            options->interval_text = value;
        } else if (name == "--restore") {
            if (!parse_answer(value, false, &options->restore))
                return false;
        } else if (name == "--save") {
            if (!parse_answer(value, true, &options->save))
                return false;
        } else {
            return false;
        }
    }
    // --listen and --log are the only required options.
    return !options->listen.empty() && !options->log_path.empty();
}

// libdbus getters return null for header fields a message lacks; this keeps null out of the %s
// conversions below.
const char *or_empty(const char *text)
{
    return text == nullptr ? "" : text;
}

// Appends one line for the call; a log that cannot be written ends the daemon, since a test
// reading it would otherwise see calls go missing.
void log_call(const Daemon &daemon, DBusMessage *message)
{
    timespec now{};
    // The time is taken here, before handle_call sends any answer, so a logged time never lies
    // after the reply the caller saw.
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char *signature = or_empty(dbus_message_get_signature(message));
    const char *argument = "";
    // Only a lone string argument is decoded. For any other signature, or if decoding fails, the
    // last column stays empty.
    if (std::strcmp(signature, "s") == 0)
        dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID);
    char *line = nullptr;
    int length =
        asprintf(&line, "%lld.%09ld\t%s\t%s\t%s\t%s\t%s\t%s\n", static_cast<long long>(now.tv_sec),
                 now.tv_nsec, or_empty(dbus_message_get_destination(message)),
                 or_empty(dbus_message_get_path(message)), or_empty(dbus_message_get_interface(message)),
                 or_empty(dbus_message_get_member(message)), signature, argument);
    if (length < 0) {
        std::fputs("fake-hald: out of memory\n", stderr);
        std::exit(1);
    }
    // With O_APPEND and a single write, each line goes in whole; a short write counts as failure.
    ssize_t written = write(daemon.log_fd, line, static_cast<size_t>(length));
    std::free(line);
    if (written != length) {
        std::perror("fake-hald: cannot write the log");
        std::exit(1);
    }
}

// A null reply stands for an allocation that failed, and callers pass null on purpose to end the
// daemon. dbus_connection_send only queues the reply; serve flushes it.
void send_or_die(DBusConnection *connection, DBusMessage *reply)
{
    if (reply == nullptr || !dbus_connection_send(connection, reply, nullptr)) {
        std::fputs("fake-hald: cannot send a reply\n", stderr);
        std::exit(1);
    }
    dbus_message_unref(reply);
}

void send_error(DBusConnection *connection, DBusMessage *call, const char *name, const char *text)
{
    send_or_die(connection, dbus_message_new_error(call, name, text));
}

void answer_property(Daemon *daemon, DBusMessage *call)
{
    const char *key = nullptr;
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
        send_error(daemon->connection, call, DBUS_ERROR_INVALID_ARGS, "GetPropertyInteger takes one string");
        return;
    }
    const Options &options = daemon->options;
    // Any other key, or no configured interval, gets NoSuchProperty. For example, key "foo" with
    // --interval 5 still gets the error.
    if (std::strcmp(key, interval_key) != 0 || (!options.has_interval && !options.interval_as_string)) {
        send_error(daemon->connection, call, "org.freedesktop.Hal.NoSuchProperty", "No such property");
        return;
    }
    DBusMessage *reply = dbus_message_new_method_return(call);
    if (reply == nullptr)
        send_or_die(daemon->connection, nullptr);
    dbus_bool_t appended;
    if (options.interval_as_string) {
        const char *text = options.interval_text.c_str();
        appended = dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    } else {
        appended = dbus_message_append_args(reply, DBUS_TYPE_INT32, &options.interval, DBUS_TYPE_INVALID);
    }
    if (!appended)
        send_or_die(daemon->connection, nullptr);
    send_or_die(daemon->connection, reply);
}

void answer_mixer_call(Daemon *daemon, DBusMessage *call, Answer answer)
{
    if (answer == Answer::alternate)
        answer = (daemon->saves_seen++ % 2 == 0) ? Answer::reply : Answer::error;
    switch (answer) {
    case Answer::reply:
        send_or_die(daemon->connection, dbus_message_new_method_return(call));
        break;
    case Answer::error:
        send_error(daemon->connection, call, "org.freedesktop.Hal.Device.Alsa.Failed",
                   "The mixer call failed");
        break;
    // Nothing is sent: the call stays logged but unanswered, and the caller waits out its own
    // time-out.
    case Answer::none:
    case Answer::alternate:
        break;
    }
}

void handle_call(Daemon *daemon, DBusMessage *call)
{
    // Logging comes first, so every method call is recorded, unknown ones included, and before any
    // answer.
    log_call(*daemon, call);
    if (dbus_message_is_method_call(call, device_interface, "AddonIsReady")) {
        if (!daemon->options.ready) {
            send_error(daemon->connection, call, "org.freedesktop.Hal.Device.PermissionDenied",
                       "The add-on is not wanted for this device");
            return;
        }
        DBusMessage *reply = dbus_message_new_method_return(call);
        dbus_bool_t ready = TRUE;
        if (reply == nullptr ||
            !dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &ready, DBUS_TYPE_INVALID))
            send_or_die(daemon->connection, nullptr);
        send_or_die(daemon->connection, reply);
    } else if (dbus_message_is_method_call(call, device_interface, "GetPropertyInteger")) {
        answer_property(daemon, call);
    } else if (dbus_message_is_method_call(call, alsa_interface, "RestoreMixer")) {
        answer_mixer_call(daemon, call, daemon->options.restore);
    } else if (dbus_message_is_method_call(call, alsa_interface, "SaveMixer")) {
        answer_mixer_call(daemon, call, daemon->options.save);
    } else if (!dbus_message_get_no_reply(call)) {
        send_error(daemon->connection, call, DBUS_ERROR_UNKNOWN_METHOD, "Unknown method");
    }
}

// The first connection is kept; a second one is refused by leaving it unreferenced.
void on_new_connection(DBusServer *, DBusConnection *connection, void *data)
{
    Daemon *daemon = static_cast<Daemon *>(data);
    if (daemon->connection == nullptr)
        daemon->connection = dbus_connection_ref(connection);
}

dbus_bool_t add_server_watch(DBusWatch *watch, void *data)
{
    // Every watch is stored whether or not it is enabled; accept_connection checks the enabled
    // state at each pass.
    static_cast<Daemon *>(data)->server_watches.push_back(watch);
    return TRUE;
}

void remove_server_watch(DBusWatch *watch, void *data)
{
    auto &watches = static_cast<Daemon *>(data)->server_watches;
    // A watch that was never added is ignored.
    for (auto it = watches.begin(); it != watches.end(); ++it) {
        if (*it == watch) {
            watches.erase(it);
            return;
        }
    }
}

// Runs the server's watches until a peer has connected.
bool accept_connection(Daemon *daemon)
{
    // The poll set is rebuilt on each pass because dbus_watch_handle may add, remove or toggle
    // watches. The separate polled copy keeps indices valid if server_watches is erased from
    // during handling.
    while (daemon->connection == nullptr) {
        std::vector<pollfd> fds;
        std::vector<DBusWatch *> polled;
        for (DBusWatch *watch : daemon->server_watches) {
            if (!dbus_watch_get_enabled(watch))
                continue;
            unsigned flags = dbus_watch_get_flags(watch);
            short events = 0;
            if (flags & DBUS_WATCH_READABLE)
                events |= POLLIN;
            if (flags & DBUS_WATCH_WRITABLE)
                events |= POLLOUT;
            fds.push_back({dbus_watch_get_unix_fd(watch), events, 0});
            polled.push_back(watch);
        }
        // With no enabled watch there is nothing to wait on, so this fails instead of blocking
        // forever.
        if (fds.empty())
            return false;
        // The timeout of -1 blocks until an event; a signal interruption just starts a new pass.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            unsigned flags = 0;
            if (fds[i].revents & POLLIN)
                flags |= DBUS_WATCH_READABLE;
            if (fds[i].revents & POLLOUT)
                flags |= DBUS_WATCH_WRITABLE;
            if (fds[i].revents & POLLHUP)
                flags |= DBUS_WATCH_HANGUP;
            if (fds[i].revents & POLLERR)
                flags |= DBUS_WATCH_ERROR;
            if (flags != 0)
                dbus_watch_handle(polled[i], flags);
        }
    }
    return true;
}

// Answers calls on the connection until the peer goes away.
void serve(Daemon *daemon)
{
    // Blocks until traffic arrives and returns false once the peer disconnects, which ends
    // serving. Messages other than method calls, such as signals, are dropped without a log line.
    while (dbus_connection_read_write(daemon->connection, -1)) {
        while (DBusMessage *message = dbus_connection_pop_message(daemon->connection)) {
            if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
                handle_call(daemon, message);
            dbus_message_unref(message);
        }
        // Sends the replies queued while handling this batch before blocking again.
        dbus_connection_flush(daemon->connection);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Daemon daemon;
    // Steps run in a fixed order: parse, open the log, listen, print the address, accept one peer,
    // serve. Usage errors end with 2 and other failures with 1.
    if (!parse_options(argc, argv, &daemon.options)) {
        usage();
        return 2;
    }
    // An existing log is appended to, not truncated.
    daemon.log_fd = open(daemon.options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (daemon.log_fd < 0) {
        std::perror(("fake-hald: " + daemon.options.log_path).c_str());
        return 1;
    }

    DBusError error;
    dbus_error_init(&error);
    DBusServer *server = dbus_server_listen(daemon.options.listen.c_str(), &error);
    if (server == nullptr) {
        std::fprintf(stderr, "fake-hald: cannot listen on %s: %s\n", daemon.options.listen.c_str(),
                     error.message);
        dbus_error_free(&error);
        return 1;
    }
    // Both callbacks are set before the address is printed, and a peer can only learn the address
    // from that line.
    dbus_server_set_new_connection_function(server, on_new_connection, &daemon, nullptr);
    if (!dbus_server_set_watch_functions(server, add_server_watch, remove_server_watch, nullptr, &daemon,
                                         nullptr)) {
        std::fputs("fake-hald: out of memory\n", stderr);
        return 1;
    }

    char *address = dbus_server_get_address(server);
    // The line is flushed at once so that a reader on a pipe sees it while the daemon goes on
    // blocking.
    if (address == nullptr || std::printf("%s\n", address) < 0 || std::fflush(stdout) != 0) {
        std::fputs("fake-hald: cannot print the address\n", stderr);
        return 1;
    }
    dbus_free(address);

    if (!accept_connection(&daemon)) {
        std::fputs("fake-hald: waiting for a connection failed\n", stderr);
        return 1;
    }
    serve(&daemon);

    // Reached only after the peer has gone away.
    dbus_connection_close(daemon.connection);
    dbus_connection_unref(daemon.connection);
    dbus_server_disconnect(server);
    dbus_server_unref(server);
    close(daemon.log_fd);
    return 0;
}
