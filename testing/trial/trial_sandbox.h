// A sandbox laid out for conftrial: the program installed set-user-ID root at its install path,
// the real cardtool at /usr/bin/cardtool, fake driver hooks, a trial configuration owned by the
// caller and an installed configuration, and conftrial run as the unprivileged caller.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "sandbox.h"

// The caller's uid and gid (nobody/nogroup), and the directory the caller owns below /tmp.
constexpr unsigned kCaller = 65534;
extern const char kCallerDir[];        // "/tmp/caller"
extern const char kTrialConfig[];      // "/tmp/caller/trial.conf", driver "dummy"
extern const char kAnswerFile[];       // "/tmp/korvel/vistorp-answer"
extern const char kHookLog[];          // "/var/tmp/fake-hooks/log"
extern const char kInstalledConfig[];  // "/etc/X11/xorg.conf", driver "vesa"

// The program's path, which is also its argument 0 and so starts every error line.
std::string conftrial_path();

// An X configuration whose one screen is driven by "dummy" at 1024x768, with a Device section of
// the given identifier, usable by the real X server without hardware.
std::string dummy_config(const std::string &device_identifier);

// Lays out the sandbox: conftrial, cardtool, hooks "dummy", "vesa" and "x11", the caller's
// directory and trial configuration, the installed configuration. Returns false with the reason.
bool lay_out_trial(const Sandbox &sandbox, std::string *why);

// Places the fake xinit (a script) at /usr/bin/xinit with the shell commands it runs in place of
// the client; see testing/trial/fake-xinit.sh.
bool install_fake_xinit(const Sandbox &sandbox, const std::string &action);

// Places the bash hook of testing/trial at /usr/libexec/X11/drv.d/<driver>.
bool install_script_hook(const Sandbox &sandbox, const std::string &driver);

// Places a fake driver hook that exits with status.
bool install_fake_hook(const Sandbox &sandbox, const std::string &driver, int status);

// Writes a file at system_path owned by the caller.
bool write_caller_file(const Sandbox &sandbox, const std::string &system_path, const std::string &content,
                       unsigned mode = 0644);

struct CallerRun {
    std::vector<std::string> args;  // after argument 0
    std::vector<std::string> env;   // the caller's whole environment
    std::string cwd = "/tmp/caller";
    std::string umask = "022";    // the caller's umask
    std::string ignored_signals;  // signals the caller ignores, as the shell's trap names them
    std::string setup;            // shell commands the caller runs first, e.g. "ulimit -f 1; "
    // How the caller's shell starts conftrial, e.g. under script(1) for a terminal of its own;
    // "$0" is the program's path and "$@" its arguments. Empty: exec "$0" "$@".
    std::string launch;
    int timeout_seconds = 60;
    std::string cgroup;  // a cgroup the caller starts in (see make_delegated_cgroup), or the test's
    std::vector<std::pair<std::string, std::string>> bind;  // host paths bound onto system paths
};

// The caller's usual environment, with extra entries appended.
std::vector<std::string> caller_environment(const std::vector<std::string> &extra = {});

// The mount point of the cgroup2 hierarchy, "/sys/fs/cgroup" (unified) or
// "/sys/fs/cgroup/unified" (hybrid), or "" when none is mounted.
std::string cgroup2_mount_point();

// Makes the cgroup at path as systemd delegates one to a logged-in user: the directory and its
// cgroup.procs, cgroup.threads and cgroup.subtree_control owned by uid, so that the user may
// make cgroups below it, move its processes between them, and kill or freeze those. Returns
// false with the reason.
bool make_delegated_cgroup(const std::string &path, uid_t uid, std::string *why);

// Kills every process in the cgroup at path and below it (frozen ones included), then removes
// the cgroup and those below it.
void remove_cgroup_tree(const std::string &path);

// Runs conftrial as the caller (uid and gid 65534, no groups) in its own network namespace.
ProcessResult run_as_caller(const Sandbox &sandbox, const CallerRun &run);

// The content of a file inside the sandbox, or "(missing)".
std::string sandbox_read(const Sandbox &sandbox, const std::string &system_path);

// The fake hooks' and fakes' log, one entry per line, with each "/dev/fd/<number>" written as
// "/dev/fd/N" (the number is whichever descriptor was free in conftrial) and the random name of
// the trial's authorization file as "/tmp/korvel/xauth-R".
std::vector<std::string> hook_log(const Sandbox &sandbox);
