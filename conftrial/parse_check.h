// The trial configuration parsed once without privileges, before root's programs parse it.
//
// The X configuration parser has had faults on its error paths (freeing what it never made,
// reading past its buffers), and root's cardtool and the system's X server parse the trial
// configuration with it. So conftrial first parses it in a child that holds only the caller's
// identity: a fault there hurts only the caller, and only a configuration that parses cleanly,
// without a single message, goes on to root. The X server refuses to start on a parse error, so
// this refuses nothing that could have run.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

struct ParseCheck {
    enum Outcome { kClean, kRefused, kFailed } outcome;
    // kRefused: why, in one line; kFailed: why the check itself could not be made.
    std::string reason;
};

// Parses the file at path with the X configuration parser in a child process that has given up
// every privilege for the caller's user and group IDs (no supplementary groups, no new
// privileges, not dumpable, so the caller cannot steer it). Needs an effective user ID of 0.
ParseCheck parse_as_caller(const char *path, uid_t caller_uid, gid_t caller_gid);

// The parser's messages turned into one line: "line 5: <message>" for a message about a line,
// else the message itself; empty when there is none.
std::string parser_message_refusal(std::string_view messages);
