#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <climits>
#include <ftw.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The system trees a sandbox overlays; /tmp is a plain directory of the sandbox instead.
const char *const kOverlaidTrees[] = {"usr", "etc", "var", "dev"};
// Mounts below /dev that the overlay would hide; they are carried over into the sandbox.
const char *const kDevSubmounts[] = {"pts", "shm"};

// One step of the namespace set-up, prepared before fork so that the child only makes system calls.
struct MountStep {
    enum Kind { kBind, kOverlay, kMakeDir, kMakeFile, kDetach, kTmpfs } kind;
    std::string source;
    std::string target;
    std::string options;
};

struct ChildPlan {
    std::string cgroup_procs;  // the cgroup.procs file to move into first, or empty
    int unshare_flags = 0;
    std::vector<MountStep> steps;
    bool as_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

void write_reason(const char *what, const std::string &path)
{
    // Only write(2) here: this runs between fork and exec.
    const char *error_text = strerror(errno);
    const char *parts[] = {"sandbox: ", what, " ", path.c_str(), ": ", error_text, "\n"};
    for (const char *part : parts)
        if (write(2, part, strlen(part)) < 0)
            return;
}

bool run_step(const MountStep &step)
{
    switch (step.kind) {
    case MountStep::kBind:
        if (mount(step.source.c_str(), step.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            write_reason("cannot bind onto", step.target);
            return false;
        }
        return true;
    case MountStep::kOverlay:
        if (mount("overlay", step.target.c_str(), "overlay", 0, step.options.c_str()) != 0) {
            write_reason("cannot mount an overlay on", step.target);
            return false;
        }
        return true;
    case MountStep::kMakeDir:
        if (mkdir(step.target.c_str(), 0755) != 0 && errno != EEXIST) {
            write_reason("cannot make", step.target);
            return false;
        }
        return true;
    case MountStep::kMakeFile: {
        int fd = open(step.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            write_reason("cannot make", step.target);
            return false;
        }
        close(fd);
        return true;
    }
    case MountStep::kDetach:
        umount2(step.target.c_str(), MNT_DETACH);
        return true;
    case MountStep::kTmpfs:
        if (mount("tmpfs", step.target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) {
            write_reason("cannot mount a tmpfs on", step.target);
            return false;
        }
        return true;
    }
    return false;
}

// Writes "0" (the writing process) to a cgroup.procs file, which moves the process there.
bool move_to_cgroup(const std::string &procs)
{
    int fd = open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    bool moved = fd >= 0 && write(fd, "0\n", 2) == 2;
    if (fd >= 0 && close(fd) != 0)
        moved = false;
    if (!moved)
        write_reason("cannot move into", procs);
    return moved;
}

bool enter_sandbox(void *context)
{
    const ChildPlan *plan = static_cast<const ChildPlan *>(context);
    if (!plan->cgroup_procs.empty() && !move_to_cgroup(plan->cgroup_procs))
        return false;
    if (unshare(plan->unshare_flags) != 0) {
        write_reason("cannot unshare", "namespaces");
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        write_reason("cannot make private", "/");
        return false;
    }
    for (const MountStep &step : plan->steps)
        if (!run_step(step))
            return false;
    if (plan->as_user) {
        if (setgroups(0, nullptr) != 0 || setgid(plan->gid) != 0 || setuid(plan->uid) != 0) {
            write_reason("cannot change identity", "to the test user");
            return false;
        }
    }
    return true;
}

bool is_directory(const std::string &path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Every directory from the top down to path, e.g. /tmp/a/b gives /tmp, /tmp/a, /tmp/a/b.
std::vector<std::string> path_prefixes(const std::string &path)
{
    std::vector<std::string> result;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        result.push_back(path.substr(0, slash));
    result.push_back(path);
    return result;
}

bool inside_sandboxed_tree(const std::string &system_path)
{
    for (const char *tree : {"/usr/", "/etc/", "/var/", "/dev/", "/tmp/"})
        if (system_path.rfind(tree, 0) == 0)
            return true;
    for (const char *tree : {"/usr", "/etc", "/var", "/dev", "/tmp"})
        if (system_path == tree)
            return true;
    return false;
}

ChildPlan plan_for(const Sandbox &sandbox, const SandboxRun &run)
{
    ChildPlan plan;
    if (!run.cgroup.empty())
        plan.cgroup_procs = run.cgroup + "/cgroup.procs";
    plan.unshare_flags = CLONE_NEWNS | (run.private_network ? CLONE_NEWNET : 0);
    plan.as_user = run.as_user;
    plan.uid = run.uid;
    plan.gid = run.gid;
    const std::string save = sandbox.dir + "/.save";

    for (const char *sub : kDevSubmounts)
        if (is_directory(std::string("/dev/") + sub))
            plan.steps.push_back({MountStep::kBind, std::string("/dev/") + sub, save + "/" + sub, ""});
    if (!run.keep.empty())
        plan.steps.push_back({MountStep::kBind, "/tmp", save + "/tmp", ""});

    for (const char *tree : kOverlaidTrees) {
        std::string options = std::string("lowerdir=/") + tree + ",upperdir=" + sandbox.dir + "/" + tree +
                              ",workdir=" + sandbox.dir + "/.work/" + tree;
        plan.steps.push_back({MountStep::kOverlay, "", std::string("/") + tree, options});
    }
    for (const char *sub : kDevSubmounts)
        if (is_directory(std::string("/dev/") + sub))
            plan.steps.push_back({MountStep::kBind, save + "/" + sub, std::string("/dev/") + sub, ""});
    plan.steps.push_back({MountStep::kBind, sandbox.dir + "/tmp", "/tmp", ""});
    for (const auto &[host_path, system_path] : run.bind_files)
        plan.steps.push_back({MountStep::kBind, host_path, system_path, ""});

    for (const std::string &kept : run.keep) {
        if (kept.rfind("/tmp/", 0) != 0)
            continue;          // everywhere else the machine's own files stay visible anyway
        bool covered = false;  // by another kept directory that holds it
        for (const std::string &other : run.keep)
            if (other != kept && kept.rfind(other + "/", 0) == 0)
                covered = true;
        if (covered)
            continue;
        std::vector<std::string> prefixes = path_prefixes(kept);
        prefixes.pop_back();
        for (const std::string &prefix : prefixes)
            if (prefix != "/tmp")
                plan.steps.push_back({MountStep::kMakeDir, "", prefix, ""});
        plan.steps.push_back({is_directory(kept) ? MountStep::kMakeDir : MountStep::kMakeFile, "", kept, ""});
        plan.steps.push_back({MountStep::kBind, save + kept, kept, ""});
    }
    for (const char *sub : kDevSubmounts)
        plan.steps.push_back({MountStep::kDetach, "", save + "/" + sub, ""});
    if (!run.keep.empty())
        plan.steps.push_back({MountStep::kDetach, "", save + "/tmp", ""});
    // Last, since the scratch directory lies below /run and every step above reaches it through
    // the machine's own /run: an overlay whose upper layer is a tmpfs of the run's own, so that
    // what a command keeps in /run (a lock file, say) is its own and gone with the run. The
    // overlay cannot have its upper layer in the scratch directory, inside its lower layer.
    plan.steps.push_back({MountStep::kTmpfs, "", save + "/run", ""});
    plan.steps.push_back({MountStep::kMakeDir, "", save + "/run/upper", ""});
    plan.steps.push_back({MountStep::kMakeDir, "", save + "/run/work", ""});
    plan.steps.push_back({MountStep::kOverlay, "", "/run",
                          "lowerdir=/run,upperdir=" + save + "/run/upper,workdir=" + save + "/run/work"});
    return plan;
}

// Makes a directory of the upper layer with the owner and mode of the machine's directory of the
// same name, so that the merged view keeps them (an overlay shows the upper directory's).
bool make_layer_dir(const std::string &upper, const std::string &system_path, mode_t fallback_mode)
{
    if (is_directory(upper))
        return true;
    struct stat real {};
    bool mirrored =
        system_path.rfind("/tmp", 0) != 0 && stat(system_path.c_str(), &real) == 0 && S_ISDIR(real.st_mode);
    mode_t mode = mirrored ? (real.st_mode & 07777) : fallback_mode;
    if (mkdir(upper.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    if (chmod(upper.c_str(), mode) != 0)
        return false;
    if (mirrored && chown(upper.c_str(), real.st_uid, real.st_gid) != 0)
        return false;
    return true;
}

bool make_parent_dirs(const Sandbox &sandbox, const std::string &system_path)
{
    std::vector<std::string> prefixes = path_prefixes(system_path);
    prefixes.pop_back();
    for (const std::string &prefix : prefixes)
        if (!make_layer_dir(sandbox.dir + prefix, prefix, prefix == "/tmp" ? 01777 : 0755))
            return false;
    return true;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path) == 0 ? 0 : 0;  // go on with the rest whatever one entry gives
}

bool probe_namespaces(std::string *why)
{
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            _exit(2);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    *why = "private mount and network namespaces are refused here (unshare failed)";
    return false;
}

}  // namespace

bool sandbox_usable(std::string *why)
{
    if (geteuid() != 0) {
        *why = "the sandbox needs root for mount namespaces and overlays";
        return false;
    }
    static int cached = -1;
    static std::string cached_why;
    if (cached < 0)
        cached = probe_namespaces(&cached_why) ? 1 : 0;
    *why = cached_why;
    return cached == 1;
}

bool sandbox_create(Sandbox *sandbox, std::string *why)
{
    char name[] = "/run/systools-sandbox.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    sandbox->dir = name;
    bool ok = chmod(name, 0755) == 0;
    for (const char *tree : kOverlaidTrees)
        ok = ok && make_layer_dir(sandbox->dir + "/" + tree, std::string("/") + tree, 0755);
    ok = ok && make_layer_dir(sandbox->dir + "/tmp", "/tmp", 01777);
    for (const char *sub : {"/.work", "/.save", "/.save/tmp", "/.save/run"})
        ok = ok && mkdir((sandbox->dir + sub).c_str(), 0700) == 0;
    for (const char *tree : kOverlaidTrees)
        ok = ok && mkdir((sandbox->dir + "/.work/" + tree).c_str(), 0700) == 0;
    for (const char *sub : kDevSubmounts)
        ok = ok && mkdir((sandbox->dir + "/.save/" + sub).c_str(), 0700) == 0;
    if (!ok) {
        *why = std::string("cannot lay out ") + name + ": " + strerror(errno);
        sandbox_destroy(sandbox);
        return false;
    }
    return true;
}

void sandbox_destroy(Sandbox *sandbox)
{
    if (sandbox->dir.empty())
        return;
    nftw(sandbox->dir.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    sandbox->dir.clear();
}

std::string sandbox_path(const Sandbox &sandbox, const std::string &system_path)
{
    if (!inside_sandboxed_tree(system_path))
        return "";
    return sandbox.dir + system_path;
}

bool sandbox_make_dir(const Sandbox &sandbox, const std::string &system_path, mode_t mode)
{
    if (!inside_sandboxed_tree(system_path) || !make_parent_dirs(sandbox, system_path))
        return false;
    std::string upper = sandbox.dir + system_path;
    if (mkdir(upper.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    return chmod(upper.c_str(), mode) == 0;
}

bool sandbox_write_file(const Sandbox &sandbox, const std::string &system_path, const std::string &content,
                        mode_t mode)
{
    if (!inside_sandboxed_tree(system_path) || !make_parent_dirs(sandbox, system_path))
        return false;
    return write_file(sandbox.dir + system_path, content, mode);
}

bool sandbox_copy_file(const Sandbox &sandbox, const std::string &host_path, const std::string &system_path,
                       mode_t mode)
{
    std::string content;
    return read_file(host_path, &content) && sandbox_write_file(sandbox, system_path, content, mode);
}

bool sandbox_chown(const Sandbox &sandbox, const std::string &system_path, uid_t uid, gid_t gid)
{
    if (!inside_sandboxed_tree(system_path))
        return false;
    std::string upper = sandbox.dir + system_path;
    struct stat info {};
    if (lstat(upper.c_str(), &info) != 0)
        return false;
    // chown clears the set-user-ID bit; put the mode back as it was.
    return lchown(upper.c_str(), uid, gid) == 0 &&
           (S_ISLNK(info.st_mode) || chmod(upper.c_str(), info.st_mode & 07777) == 0);
}

// The top directory below /tmp that holds path, or "" when path is not below /tmp.
static std::string tmp_tree_of(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return "";
    std::string full(resolved);
    if (full.rfind("/tmp/", 0) != 0)
        return "";
    return full.substr(0, full.find('/', 5));
}

ProcessResult sandbox_run(const Sandbox &sandbox, const SandboxRun &given)
{
    // A build tree below /tmp would vanish behind the sandbox's own /tmp: keep the trees that
    // hold the test program and its working directory visible.
    SandboxRun run = given;
    for (const char *own : {"/proc/self/exe", "."}) {
        std::string tree = tmp_tree_of(own);
        if (!tree.empty() && std::find(run.keep.begin(), run.keep.end(), tree) == run.keep.end())
            run.keep.push_back(tree);
    }
    // A bind mount needs a file to cover: make an empty one where the system path has none.
    for (const auto &[host_path, system_path] : run.bind_files) {
        std::string upper = sandbox_path(sandbox, system_path);
        if (!upper.empty() && access(upper.c_str(), F_OK) != 0 && access(system_path.c_str(), F_OK) != 0)
            sandbox_write_file(sandbox, system_path, "", 0644);
    }
    ChildPlan plan = plan_for(sandbox, run);
    ProcessSpec params = run.process;
    params.child_setup = enter_sandbox;
    params.context = &plan;
    return run_process(params);
}
