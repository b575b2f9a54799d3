/*
 * Lays out a sandbox for conftrial, runs conftrial there as the unprivileged caller, and reads
 * back what it and the fakes left behind. lay_out_trial comes first: it installs conftrial
 * set-user-ID root, cardtool, three fake driver hooks that exit with status 0, the hook log
 * directory, and the caller's trial and installed configurations. run_as_caller then starts
 * conftrial through a shell that applies the caller's trap, setup and umask, with a fixed
 * environment, uid and gid 65534 and a private network. hook_log, sandbox_read and the cgroup
 * helpers let tests read results and give the caller a cgroup to start in and to be cleared away.
 */
#include "trial_sandbox.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

const char kCallerDir[] = "/tmp/caller";
const char kTrialConfig[] = "/tmp/caller/trial.conf";
const char kAnswerFile[] = "/tmp/korvel/vistorp-answer";
const char kHookLog[] = "/var/tmp/fake-hooks/log";
const char kInstalledConfig[] = "/etc/X11/xorg.conf";

std::string conftrial_path()
{
    return CONFTRIAL_INSTALLED;
}

// The identifier goes into both the Device section and the Screen's Device line, so the one screen
// always refers to the device defined here.
std::string dummy_config(const std::string &device_identifier)
{
    return "Section \"Device\"\n"
           "\tIdentifier \"" +
           device_identifier +
           "\"\n"
           "\tDriver \"dummy\"\n"
           "\tVideoRam 16384\n"
           "EndSection\n\n"
           "Section \"Monitor\"\n"
           "\tIdentifier \"Monitor0\"\n"
           "EndSection\n\n"
           "Section \"Screen\"\n"
           "\tIdentifier \"Screen0\"\n"
           "\tDevice \"" +
           device_identifier +
           "\"\n"
           "\tMonitor \"Monitor0\"\n"
           "\tDefaultDepth 24\n"
           "\tSubSection \"Display\"\n"
           "\t\tDepth 24\n"
           "\t\tModes \"1024x768\"\n"
           "\tEndSubSection\n"
           "EndSection\n\n"
           "Section \"ServerLayout\"\n"
           "\tIdentifier \"Trial\"\n"
           "\tScreen \"Screen0\"\n"
           "EndSection\n";
}

// The copied binary learns its name from its own path, so it reads
// /var/tmp/fake-hooks/<driver>.status, the file written here, and exits with that status.
bool install_fake_hook(const Sandbox &sandbox, const std::string &driver, int status)
{
    return sandbox_copy_file(sandbox, FAKE_HOOK_BINARY, "/usr/libexec/X11/drv.d/" + driver, 0755) &&
           sandbox_write_file(sandbox, "/var/tmp/fake-hooks/" + driver + ".status",
                              std::to_string(status) + "\n");
}

bool install_fake_xinit(const Sandbox &sandbox, const std::string &action)
{
    return sandbox_copy_file(sandbox, TRIAL_FAKES_DIR "/fake-xinit.sh", "/usr/bin/xinit", 0755) &&
           sandbox_write_file(sandbox, "/etc/trial-fakes/xinit-action", action + "\n");
}

bool install_script_hook(const Sandbox &sandbox, const std::string &driver)
{
    return sandbox_copy_file(sandbox, TRIAL_FAKES_DIR "/script-hook.sh", "/usr/libexec/X11/drv.d/" + driver,
                             0755);
}

// The file is written first and given to the caller afterwards; a failed write skips the chown and
// returns false.
bool write_caller_file(const Sandbox &sandbox, const std::string &system_path, const std::string &content,
                       unsigned mode)
{
    return sandbox_write_file(sandbox, system_path, content, mode) &&
           sandbox_chown(sandbox, system_path, kCaller, kCaller);
}

bool lay_out_trial(const Sandbox &sandbox, std::string *why)
{
    struct Step {
        const char *what;
        bool done;
    };
    // Each step runs as the array is initialised, in the listed order, even after an earlier one
    // has failed; only the first failure is reported.
    const std::string program = conftrial_path();
    // The copy is owned by root; the mode is set after the owner, which would clear the bit.
    const Step steps[] = {
        {"place conftrial", sandbox_copy_file(sandbox, CONFTRIAL_BINARY, program, 0755)},
        {"make conftrial set-user-ID root",
         sandbox_chown(sandbox, program, 0, 0) && chmod(sandbox_path(sandbox, program).c_str(), 04755) == 0},
        {"place cardtool", sandbox_copy_file(sandbox, CARDTOOL_BINARY, "/usr/bin/cardtool", 0755)},
        {"make the hook log directory", sandbox_make_dir(sandbox, "/var/tmp/fake-hooks", 01777)},
        {"place the dummy hook", install_fake_hook(sandbox, "dummy", 0)},
        {"place the vesa hook", install_fake_hook(sandbox, "vesa", 0)},
        {"place the fallback hook", install_fake_hook(sandbox, "x11", 0)},
        {"make the caller's directory",
         sandbox_make_dir(sandbox, kCallerDir, 0755) && sandbox_chown(sandbox, kCallerDir, kCaller, kCaller)},
        {"write the trial configuration",
         write_caller_file(sandbox, kTrialConfig, dummy_config("Caller Card"))},
        {"write the installed configuration",
         sandbox_copy_file(sandbox, XORG_SAMPLES_DIR "/minimal-vesa.conf", kInstalledConfig, 0644)},
    };
    // Reports the first step that failed, e.g. "cannot place the vesa hook".
    for (const Step &step : steps) {
        if (!step.done) {
            *why = std::string("cannot ") + step.what;
            return false;
        }
    }
    return true;
}

// Extra entries are appended, not merged: an extra PATH=... leaves two PATH entries in the list.
std::vector<std::string> caller_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp/caller", "USER=nobody",
                                    "LOGNAME=nobody"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

ProcessResult run_as_caller(const Sandbox &sandbox, const CallerRun &run)
{
    SandboxRun sandbox_run_spec;
    // The shell sets the caller's umask, then becomes conftrial with argument 0 its path.
    // An ignored signal stays ignored across exec, as it would for a real caller.
    std::string ignore = run.ignored_signals.empty() ? "" : "trap '' " + run.ignored_signals + " && ";
    std::string launch = run.launch.empty() ? "exec \"$0\" \"$@\"" : run.launch;
    // With sh -c the word after the script becomes $0 and the rest $@, so conftrial gets its path
    // as argument 0 and run.args after it. For ignored_signals "HUP", umask "022" and no setup or
    // launch the script reads: trap '' HUP && umask 022 && exec "$0" "$@". Setup is joined with no
    // separator, so it must end with its own.
    sandbox_run_spec.process.argv = {
        "/bin/sh", "-c", ignore + run.setup + "umask " + run.umask + " && " + launch, conftrial_path()};
    sandbox_run_spec.process.argv.insert(sandbox_run_spec.process.argv.end(), run.args.begin(),
                                         run.args.end());
    // The test's own environment is never inherited; an empty run.env means the usual caller
    // environment.
    sandbox_run_spec.process.env = run.env.empty() ? caller_environment() : run.env;
    sandbox_run_spec.process.inherit_env = false;
    sandbox_run_spec.process.cwd = run.cwd;
    sandbox_run_spec.process.timeout_seconds = run.timeout_seconds;
    sandbox_run_spec.as_user = true;
    sandbox_run_spec.uid = kCaller;
    sandbox_run_spec.gid = kCaller;
    sandbox_run_spec.private_network = true;
    sandbox_run_spec.cgroup = run.cgroup;
    sandbox_run_spec.bind_files = run.bind;
    return sandbox_run(sandbox, sandbox_run_spec);
}

std::string cgroup2_mount_point()
{
    // The unified layout is tried first; a path whose file system is not cgroup2 is passed over,
    // so a v1 hierarchy at /sys/fs/cgroup leads on to the hybrid path.
    for (const char *path : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs info;
        if (statfs(path, &info) == 0 && info.f_type == CGROUP2_SUPER_MAGIC)
            return path;
    }
    return "";
}

bool make_delegated_cgroup(const std::string &path, uid_t uid, std::string *why)
{
    // An existing directory makes mkdir fail, so the cgroup must be new; a later chown failure
    // leaves the directory in place.
    if (mkdir(path.c_str(), 0755) != 0) {
        *why = "mkdir " + path + ": " + strerror(errno);
        return false;
    }
    for (const char *entry : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
        if (chown((path + entry).c_str(), uid, uid) != 0) {
            *why = "chown " + path + entry + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

void remove_cgroup_tree(const std::string &path)
{
    // Not write_file, which would change the file's mode.
    int kill_file = open((path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
    if (kill_file >= 0) {
        if (write(kill_file, "1\n", 2) != 2)
            perror("cgroup.kill");
        close(kill_file);
    }
    // The kill is asynchronous: a cgroup is removed once its last process has been reaped.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string events;
        if (!read_file(path + "/cgroup.events", &events) || events.find("populated 0") != std::string::npos)
            break;
        usleep(50000);
    }
    // Children are removed before their parent, since rmdir fails on a cgroup that still has child
    // cgroups; skipping names that start with a dot leaves out "." and "..".
    if (DIR *dir = opendir(path.c_str())) {
        std::vector<std::string> children;
        while (const struct dirent *entry = readdir(dir))
            if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
                children.push_back(path + "/" + entry->d_name);
        closedir(dir);
        for (const std::string &child : children)
            remove_cgroup_tree(child);
    }
    rmdir(path.c_str());
}

std::string sandbox_read(const Sandbox &sandbox, const std::string &system_path)
{
    std::string content;
    // A missing file and one holding the text "(missing)" read the same.
    if (!read_file(sandbox_path(sandbox, system_path), &content))
        return "(missing)";
    return content;
}

std::vector<std::string> hook_log(const Sandbox &sandbox)
{
    std::vector<std::string> lines;
    std::string content;
    if (!read_file(sandbox_path(sandbox, kHookLog), &content))
        return lines;
    std::istringstream stream(content);
    // For example "[/dev/fd/7]" becomes "[/dev/fd/N]"; a cookie name matches only with exactly six
    // letters or digits after "xauth-".
    const std::regex descriptor_path("/dev/fd/[0-9]+"), cookie_file("/tmp/korvel/xauth-[A-Za-z0-9]{6}");
    for (std::string line; std::getline(stream, line);)
        lines.push_back(std::regex_replace(std::regex_replace(line, descriptor_path, "/dev/fd/N"),
                                           cookie_file, "/tmp/korvel/xauth-R"));
    return lines;
}
