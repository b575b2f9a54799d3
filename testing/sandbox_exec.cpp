// sandbox-exec: runs one command in a sandbox (see sandbox.h) with files placed at system paths,
// for demonstrations of the tools at their fixed paths without touching the machine.
//
//   sandbox-exec [--place HOST:SYSTEM[:MODE[:UID]]]... [--dir SYSTEM[:MODE[:UID]]]...
//                [--user UID] [--network] [--cwd DIR] [--show SYSTEM]... -- COMMAND [ARG]...
//
// --place copies a host file to SYSTEM (mode octal, default 0755; owner UID, default root);
// --dir makes a directory; --user runs the command as UID (group UID, no supplementary
// groups); --network gives it a network namespace of its own; --show prints a file of the
// sandbox after the run. The command's output is printed after it ends; the exit status is
// the command's (125 when the sandbox could not be made).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "sandbox.h"

namespace {

struct Placement {
    std::string host;  // empty for a directory
    std::string system;
    mode_t mode = 0755;
    uid_t owner = 0;
};

struct Request {
    std::vector<Placement> placements;
    SandboxRun run;
    std::vector<std::string> shown;
};

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// HOST:SYSTEM[:MODE[:UID]] (with_host) or SYSTEM[:MODE[:UID]]; false when it is malformed.
bool parse_placement(const std::string &text, bool with_host, Placement *placement)
{
    std::vector<std::string> parts = split(text, ':');
    size_t first = with_host ? 1 : 0;
    if (parts.size() < first + 1 || parts.size() > first + 3 || parts[first].empty() ||
        parts[first][0] != '/')
        return false;
    if (with_host)
        placement->host = parts[0];
    placement->system = parts[first];
    char *end = nullptr;
    if (parts.size() > first + 1) {
        placement->mode = static_cast<mode_t>(strtoul(parts[first + 1].c_str(), &end, 8));
        if (*end != '\0')
            return false;
    }
    if (parts.size() > first + 2) {
        placement->owner = static_cast<uid_t>(strtoul(parts[first + 2].c_str(), &end, 10));
        if (*end != '\0')
            return false;
    }
    return true;
}

bool parse_arguments(int argc, char **argv, Request *request)
{
    int i = 1;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        const std::string option = argv[i];
        const bool has_value = i + 1 < argc;
        Placement placement;
        if ((option == "--place" || option == "--dir") && has_value) {
            if (!parse_placement(argv[++i], option == "--place", &placement))
                return false;
            request->placements.push_back(placement);
        } else if (option == "--user" && has_value) {
            request->run.as_user = true;
            request->run.uid = request->run.gid = static_cast<uid_t>(strtoul(argv[++i], nullptr, 10));
        } else if (option == "--network") {
            request->run.private_network = true;
        } else if (option == "--cwd" && has_value) {
            request->run.process.cwd = argv[++i];
        } else if (option == "--show" && has_value) {
            request->shown.push_back(argv[++i]);
        } else {
            return false;
        }
    }
    for (++i; i < argc; ++i)
        request->run.process.argv.push_back(argv[i]);
    return !request->run.process.argv.empty();
}

bool place(const Sandbox &sandbox, const Placement &placement)
{
    bool made = placement.host.empty()
                    ? sandbox_make_dir(sandbox, placement.system, placement.mode)
                    : sandbox_copy_file(sandbox, placement.host, placement.system, placement.mode);
    return made && sandbox_chown(sandbox, placement.system, placement.owner, placement.owner);
}

}  // namespace

int main(int argc, char **argv)
{
    Request request;
    if (!parse_arguments(argc, argv, &request)) {
        fprintf(stderr,
                "usage: sandbox-exec [--place HOST:SYSTEM[:MODE[:UID]]]... [--dir SYSTEM[:MODE[:UID]]]...\n"
                "                    [--user UID] [--network] [--cwd DIR] [--show SYSTEM]... -- COMMAND "
                "[ARG]...\n");
        return 125;
    }
    std::string why;
    Sandbox sandbox;
    if (!sandbox_usable(&why) || !sandbox_create(&sandbox, &why)) {
        fprintf(stderr, "sandbox-exec: %s\n", why.c_str());
        return 125;
    }
    for (const Placement &placement : request.placements) {
        if (!place(sandbox, placement)) {
            fprintf(stderr, "sandbox-exec: cannot place %s\n", placement.system.c_str());
            sandbox_destroy(&sandbox);
            return 125;
        }
    }
    request.run.process.inherit_env = true;
    ProcessResult result = sandbox_run(sandbox, request.run);
    fputs(result.out.c_str(), stdout);
    fputs(result.err.c_str(), stderr);
    for (const std::string &path : request.shown) {
        std::string content;
        if (read_file(sandbox_path(sandbox, path), &content))
            printf("--- %s\n%s", path.c_str(), content.c_str());
        else
            printf("--- %s (missing)\n", path.c_str());
    }
    sandbox_destroy(&sandbox);
    if (!result.started || result.timed_out)
        return 125;
    return result.term_signal != 0 ? 128 + result.term_signal : result.exit_code;
}
