#include "parse_check.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <xf86Parser.h>
}

#include "caller_reset.h"

namespace {

// The child's exit statuses besides a parse's 0 (clean) and 1 (no record came back).
constexpr int kCannotOpen = 2;
constexpr int kCannotDropPrivileges = 125;
// The parser's messages kept for the refusal; the rest is read and dropped.
constexpr size_t kMessagesKept = 16384;
// The refusal quotes the caller's text: one line of printable characters, this long at most.
constexpr size_t kReasonLength = 200;
// CPU seconds the parse may take; a real configuration takes milliseconds.
constexpr rlim_t kParseSeconds = 10;

// Not dumpable, so the caller can neither trace the child nor forge its verdict; with a session
// keyring of its own, so a parser fault cannot reach the keys of root's programs.
bool give_up_privileges(uid_t uid, gid_t gid)
{
    const struct rlimit cpu = {kParseSeconds, kParseSeconds};
    return become_caller_for_good(uid, gid) && setrlimit(RLIMIT_CPU, &cpu) == 0;
}

// In the child: parses path with messages going to output, and ends with the outcome.
[[noreturn]] void parse_in_child(const char *path, uid_t uid, gid_t gid, int output)
{
    if (dup2(output, 1) < 0 || dup2(output, 2) < 0)
        _exit(kCannotDropPrivileges);
    if (!give_up_privileges(uid, gid)) {
        const char *text = strerror(errno);
        if (write(2, text, strlen(text)) < 0)
            _exit(kCannotDropPrivileges);
        _exit(kCannotDropPrivileges);
    }
    xf86initConfigFiles();
    char *opened = xf86openConfigFile("%A", path, nullptr);
    if (opened == nullptr)
        _exit(kCannotOpen);
    // The record is not freed: the process ends here, and freeing is one more path for a fault.
    _exit(xf86readConfigFile() != nullptr ? 0 : 1);
}

// Reads fd to its end, keeping the first kMessagesKept bytes.
std::string read_messages(int fd)
{
    std::string kept;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return kept;
        kept.append(buffer, std::min(static_cast<size_t>(got), kMessagesKept - std::min(kMessagesKept, kept.size())));
    }
}

// The text as one short line of printable characters.
std::string one_printable_line(std::string_view text)
{
    std::string line;
    for (char c : text.substr(0, kReasonLength))
        line.push_back(c >= ' ' && c != '\x7f' ? c : '?');
    return line;
}

int wait_for(pid_t child)
{
    int status = 0;
    pid_t waited;
    do
        waited = waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    return waited == child ? status : -1;
}

}  // namespace

std::string parser_message_refusal(std::string_view messages)
{
    if (messages.empty())
        return "";
    // "Parse error on line 5 of section Monitor in file F\n\t<message>\n", and the same for
    // warnings; "Data incomplete in file F\n\t<message>\n" for references left unresolved.
    const size_t first_end = messages.find('\n');
    std::string_view first = messages.substr(0, first_end);
    std::string_view detail;
    if (first_end != std::string_view::npos && messages.substr(first_end + 1, 1) == "\t") {
        detail = messages.substr(first_end + 2);
        detail = detail.substr(0, detail.find('\n'));
        while (!detail.empty() && (detail.back() == '.' || detail.back() == ' '))
            detail.remove_suffix(1);
    }
    if (detail.empty())
        return one_printable_line(first);
    const size_t on_line = first.find(" on line ");
    if (on_line == std::string_view::npos)
        return one_printable_line(detail);
    std::string_view number = first.substr(on_line + 9);
    number = number.substr(0, number.find_first_not_of("0123456789"));
    if (number.empty())
        return one_printable_line(detail);
    return one_printable_line("line " + std::string(number) + ": " + std::string(detail));
}

ParseCheck parse_as_caller(const char *path, uid_t caller_uid, gid_t caller_gid)
{
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0)
        return {ParseCheck::kFailed, std::string("pipe: ") + strerror(errno)};
    pid_t child = fork();
    if (child < 0) {
        int fork_errno = errno;
        close(output[0]);
        close(output[1]);
        return {ParseCheck::kFailed, std::string("fork: ") + strerror(fork_errno)};
    }
    if (child == 0) {
        close(output[0]);
        parse_in_child(path, caller_uid, caller_gid, output[1]);
    }
    close(output[1]);
    const std::string messages = read_messages(output[0]);
    close(output[0]);
    const int status = wait_for(child);
    if (status < 0)
        return {ParseCheck::kFailed, std::string("waitpid: ") + strerror(errno)};
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDropPrivileges)
        return {ParseCheck::kFailed, "cannot give up privileges to parse it: " + one_printable_line(messages)};
    // Only a parse that ended well and said nothing at all is clean.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && messages.empty())
        return {ParseCheck::kClean, ""};
    std::string reason = parser_message_refusal(messages);
    if (WIFSIGNALED(status)) {
        const std::string death = "the X configuration parser was ended by signal " + std::to_string(WTERMSIG(status));
        reason = reason.empty() ? death : reason + " (" + death + ")";
    } else if (reason.empty()) {
        reason = WIFEXITED(status) && WEXITSTATUS(status) == kCannotOpen
                     ? "the X configuration parser cannot open it"
                     : "the X configuration parser cannot read it";
    }
    return {ParseCheck::kRefused, reason};
}
