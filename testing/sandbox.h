// A private mount namespace in which the fixed system paths can be changed for one test.
//
// A Sandbox is a scratch directory on the host holding the upper layers of overlay mounts on
// /usr, /etc, /var and /dev, and a directory that is mounted on /tmp. A command run with
// sandbox_run sees the machine as it is, plus whatever the test put in those layers, and every
// file it writes below those paths lands in the scratch directory, never on the machine. /run
// is overlaid too, with an upper layer that lives and dies with the run.
// The test places fakes before a run (sandbox_write_file, sandbox_copy_file) and reads what they
// recorded afterwards (sandbox_path gives the host path of a system path's upper-layer file).
// Needs root and unshare(CLONE_NEWNS); sandbox_usable says why not when they are missing.
#pragma once

#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include "process.h"

struct Sandbox {
    std::string dir;  // host scratch directory; empty when not created
};

struct SandboxRun {
    ProcessSpec process;   // the command; its child_setup must be left empty
    bool as_user = false;  // run as uid/gid with no supplementary groups
    uid_t uid = 65534;
    gid_t gid = 65534;
    bool private_network = false;  // also a new network namespace (own abstract sockets, loopback down)
    // Host paths below /tmp that must stay visible at the same path. The tree below /tmp holding
    // the test program and the one holding the working directory are always kept.
    std::vector<std::string> keep;
    // Host files bind-mounted onto system paths, {host path, system path}. Unix sockets must come
    // this way: one in an overlay's upper layer refuses connections made through the overlay, so
    // a test binds its socket (say, a syslog receiver for /dev/log) at a host path of its own.
    std::vector<std::pair<std::string, std::string>> bind_files;
    // A cgroup2 directory the command is moved into before anything else, while it is still
    // root (say, one delegated to the user it then runs as); empty: the test's own cgroup.
    std::string cgroup;
};

// True when sandboxes can be made here; otherwise false with the reason (for GTEST_SKIP).
bool sandbox_usable(std::string *why);

// Makes the scratch directory and its layers. Returns false with the reason.
bool sandbox_create(Sandbox *sandbox, std::string *why);

// Removes the scratch directory and everything in it.
void sandbox_destroy(Sandbox *sandbox);

// The host path of the upper-layer file that appears at system_path ("/usr/bin/x", "/tmp/y")
// inside the sandbox. Files the command created or changed there are found at this path.
std::string sandbox_path(const Sandbox &sandbox, const std::string &system_path);

// Places a file at system_path inside the sandbox, creating missing parent directories with the
// owner and mode of the machine's own directories. Returns false when it cannot.
bool sandbox_write_file(const Sandbox &sandbox, const std::string &system_path, const std::string &content,
                        mode_t mode = 0644);
bool sandbox_copy_file(const Sandbox &sandbox, const std::string &host_path, const std::string &system_path,
                       mode_t mode);
bool sandbox_make_dir(const Sandbox &sandbox, const std::string &system_path, mode_t mode = 0755);
// Changes the owner of a file placed in the sandbox (for set-user-ID copies and unreadable files).
bool sandbox_chown(const Sandbox &sandbox, const std::string &system_path, uid_t uid, gid_t gid);

// Runs the command inside a new private mount namespace of the sandbox.
ProcessResult sandbox_run(const Sandbox &sandbox, const SandboxRun &run);

// A test fixture helper: creates a sandbox or skips the test with the reason.
#define SANDBOX_OR_SKIP(sandbox)                                                                             \
    do {                                                                                                     \
        std::string sandbox_why_;                                                                            \
        if (!sandbox_usable(&sandbox_why_))                                                                  \
            GTEST_SKIP() << sandbox_why_;                                                                    \
        if (!sandbox_create(&(sandbox), &sandbox_why_))                                                      \
            FAIL() << "cannot create sandbox: " << sandbox_why_;                                             \
    } while (0)
