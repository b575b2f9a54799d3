// conftrial: tries an X server configuration as root on behalf of any local user.
//
// It runs cardtool on the trial configuration, starts a trial X server with the test client on
// display :9 through xinit, runs cardtool again on the installed configuration, and turns the
// test client's answer into its exit status. It is installed set-user-ID root, so everything
// the caller hands it is treated as hostile:
//   - the trial file is opened once with the caller's identity and read into a sealed private
//     copy that cardtool and the server read as /dev/fd/N, so what was checked is what root
//     reads; a configuration that could name a file, directory, program or module is refused
//     (trial_check.h), and so is one that the X configuration parser, run with nothing but the
//     caller's rights, does not read cleanly (parse_check.h);
//   - what the caller's process hands on is reset or shown harmless, attribute by attribute:
//     cgroup, keyring, scheduling, limits, signals, environment, descriptors and the rest
//     (caller_reset.h); root's children run in sessions of their own, and their output reaches
//     the caller through an unprivileged relay, so root never blocks on a descriptor the caller
//     holds (child_run.h, output_relay.h);
//   - one trial runs at a time; its answer directory is root's own, a fresh authorization
//     cookie keeps every other client off the trial display, and xinit, the server and the
//     client run in mount and network namespaces of their own, so no other user can stand in
//     for display 9 (trial_space.h); the server's module and XKB directories are the system's;
//   - the answer file is read without following a link and only when it is a regular file.
#include <cerrno>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "caller_reset.h"
#include "child_run.h"
#include "file_io.h"
#include "output_relay.h"
#include "parse_check.h"
#include "trial_check.h"
#include "trial_space.h"

namespace {

const char cardtool_program[] = "/usr/bin/cardtool";
const char xinit_program[] = "/usr/bin/xinit";
const char test_client[] = "/usr/bin/vistorp";
const char installed_config[] = "/etc/X11/xorg.conf";
const char removed_variable[] = "XAUTHORITY";
// The system's own module and XKB directories, given to the server on its command line.
const char module_directory[] = "/usr/lib/xorg/modules";
const char xkb_directory[] = "/usr/share/X11/xkb";
// A trial configuration larger than this is refused; real ones are a few kilobytes.
constexpr size_t max_trial_size = 1 << 20;

// Reads the trial configuration with the caller's rights, into memory: the caller can change
// the file at any time, so from here on only this copy counts.
std::string read_trial_as_caller(const char *trial_path)
{
    // Only the open runs as the caller; the identity the program started with is back before
    // any other step, the error exits included.
    const uid_t starting_euid = geteuid();
    if (seteuid(getuid()) != 0)
        error(1, errno, "seteuid failed");
    int trial_fd = open(trial_path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int open_errno = errno;
    if (seteuid(starting_euid) != 0)
        error(1, errno, "seteuid failed");
    if (trial_fd < 0)
        error(1, open_errno, "file %s doesn't exists", trial_path);
    struct stat trial_info;
    if (fstat(trial_fd, &trial_info) != 0)
        error(1, errno, "file %s doesn't exists", trial_path);
    if (!S_ISREG(trial_info.st_mode))
        error(1, S_ISDIR(trial_info.st_mode) ? EISDIR : EINVAL, "file %s doesn't exists", trial_path);
    std::string text;
    if (!read_at_most(trial_fd, max_trial_size, &text))
        error(1, errno, "read of %s failed", trial_path);
    close(trial_fd);
    if (text.size() > max_trial_size)
        error(1, 0, "trial configuration refused: larger than %zu bytes", max_trial_size);
    return text;
}

// Puts the text into an anonymous file sealed against every change and returns its descriptor,
// which the children inherit and open as /dev/fd/N.
int sealed_copy(const std::string &text)
{
    int fd = memfd_create("trial-config", MFD_ALLOW_SEALING);
    if (fd < 0)
        error(1, errno, "memfd_create");
    if (!write_all(fd, text))
        error(1, errno, "write of the trial configuration's copy failed");
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        error(1, errno, "sealing the trial configuration's copy failed");
    return fd;
}

// The sealed copy's path as root's programs open it.
std::string descriptor_path(int fd)
{
    return "/dev/fd/" + std::to_string(fd);
}

// What the test client answered: 1 when the first byte of its answer file is "1", else 0; or why
// there is no answer ("open" or "read" failed, with errno's value, 0 for an empty file).
struct Answer {
    int status = 0;
    const char *failed_step = nullptr;
    int failure_errno = 0;
};

// Reads the answer without following a link, and only from a regular file.
Answer read_answer(int answer_dir)
{
    int answer_fd =
        openat(answer_dir, answer_name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (answer_fd < 0)
        return {0, "open", errno};
    struct stat answer_info;
    char answer = 0;
    ssize_t got = -1;
    Answer result;
    if (fstat(answer_fd, &answer_info) != 0)
        result = {0, "open", errno};
    else if (!S_ISREG(answer_info.st_mode))
        result = {0, "open", EINVAL};
    else {
        do
            got = read(answer_fd, &answer, 1);
        while (got < 0 && errno == EINTR);
        result = got > 0 ? Answer{answer == '1' ? 1 : 0, nullptr, 0} : Answer{0, "read", got < 0 ? errno : 0};
    }
    close(answer_fd);
    return result;
}

int run_setgl(const char *config, char *const envp[])
{
    const char *argv[] = {cardtool_program, config, nullptr};
    return run_child(cardtool_program, const_cast<char *const *>(argv), envp, "setgl execl", -1);
}

int run_trial(const char *config, const char *cookie_file, int answer_tree, char *const envp[])
{
    const char *argv[] = {xinit_program, test_client,   "--",        trial_display, "-config",
                          config,        "-auth",       cookie_file, "-modulepath", module_directory,
                          "-xkbdir",     xkb_directory, nullptr};
    return run_child(xinit_program, const_cast<char *const *>(argv), envp, "xinit execl", answer_tree);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        error(1, 0, "Usage: program temporary-config");
    const char *trial_path = argv[1];

    // Nothing the caller left open or running reaches root: descriptors 0 to 2 stay (the C
    // library opens /dev/null on any of them that is closed for a set-user-ID program).
    if (close_range(3, ~0U, 0) != 0)
        error(1, errno, "close_range");
    stop_caller_timers();

    const uid_t caller_uid = getuid();
    const gid_t caller_gid = getgid();
    const std::string trial_text = read_trial_as_caller(trial_path);
    const std::string refusal = trial_config_refusal(trial_text);
    if (!refusal.empty())
        error(1, 0, "trial configuration refused: %s", refusal.c_str());

    become_root();
    move_to_root_cgroup();
    set_root_limits();
    reset_scheduling();
    reset_process_settings();
    if (!join_fresh_session_keyring())
        error(1, errno, "cannot join a session keyring of root's own");
    reset_signals();
    take_terminal_signals();

    const std::string copy_path = descriptor_path(sealed_copy(trial_text));

    // What root's programs will parse is parsed first with nothing but the caller's rights.
    const ParseCheck parse = parse_as_caller(copy_path.c_str(), caller_uid, caller_gid);
    if (parse.outcome == ParseCheck::kFailed)
        error(1, 0, "cannot check the trial configuration: %s", parse.reason.c_str());
    if (parse.outcome == ParseCheck::kRefused)
        error(1, 0, "trial configuration refused: %s", parse.reason.c_str());

    // One trial at a time, from here to the end: the next one would remove this one's answer,
    // switch the system's driver under it and try its display.
    take_trial_lock();

    // An old answer must never decide this trial.
    const int answer_dir = claim_answer_directory();
    remove_old_answer(answer_dir);

    if (unsetenv(removed_variable) != 0)
        error(1, errno, "unsetenv for %s failed", removed_variable);
    std::vector<std::string> environment = child_environment();
    std::vector<char *> envp = pointers_to(environment);

    // Only xinit and the test client learn the cookie; cardtool and the hooks never see it.
    const std::string cookie_file = write_cookie_file();
    std::vector<std::string> trial_environment = environment;
    trial_environment.push_back(std::string(removed_variable) + "=" + cookie_file);
    std::vector<char *> trial_envp = pointers_to(trial_environment);
    const int answer_tree = clone_answer_directory(answer_dir);

    // From the first child to the end of the restoring cardtool run, conftrial never blocks on
    // a descriptor of the caller's: the relay writes there.
    start_output_relay(caller_uid, caller_gid);
    if (run_setgl(copy_path.c_str(), envp.data()) != 0) {
        unlink(cookie_file.c_str());
        end_root_work_with_error(0, "first setgl call failed");
    }

    int trial_status = run_trial(copy_path.c_str(), cookie_file.c_str(), answer_tree, trial_envp.data());
    close(answer_tree);
    // The cookie is of no use once the server is gone; a file that cannot be removed is left
    // in root's own directory, where nobody else can read it.
    unlink(cookie_file.c_str());

    if (access(installed_config, R_OK) == 0 && run_setgl(installed_config, envp.data()) != 0)
        end_root_work_with_error(0, "second setgl call failed");
    // The answer is read while the lock still keeps the next trial from replacing it.
    const Answer answer = trial_status != 0 ? Answer{trial_status, nullptr, 0} : read_answer(answer_dir);
    // Root's work is over: the next trial may start, and the caller's descriptors may keep
    // conftrial waiting for the relay now.
    release_trial_lock();
    finish_output_relay();
    if (answer.failed_step != nullptr)
        error(1, answer.failure_errno, "%s of %s failed", answer.failed_step, answer_file);
    return answer.status;
}
