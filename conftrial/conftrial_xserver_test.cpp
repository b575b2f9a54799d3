// conftrial end to end: installed set-user-ID root in a sandbox, run by an unprivileged caller,
// with the real cardtool, the real xinit and the real X server on display :9 driven by "dummy",
// and the test client of testing/trial, which proves the server answered by asking its size.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "trial_sandbox.h"

namespace {

const std::string kDummyHook = "/usr/libexec/X11/drv.d/dummy [dummy]";
const std::string kVesaHook = "/usr/libexec/X11/drv.d/vesa [vesa]";
const std::string kClient = "/usr/bin/vistorp [/usr/bin/vistorp] display :9 screen 1024x768 uid 0 gid 0";
const char kServerLog[] = "/var/log/Xorg.9.log";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class ConftrialXserverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *program :
             {"/usr/bin/xinit", "/usr/bin/Xorg", "/usr/lib/xorg/modules/drivers/dummy_drv.so"})
            if (access(program, F_OK) != 0)
                GTEST_SKIP() << program << " is missing: run scripts/install-deps";
        SANDBOX_OR_SKIP(sandbox_);
        std::string why;
        ASSERT_TRUE(lay_out_trial(sandbox_, &why)) << why;
        ASSERT_TRUE(sandbox_copy_file(sandbox_, VISTORP_BINARY, "/usr/bin/vistorp", 0755));
    }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    ProcessResult trial(const std::vector<std::string> &env = {})
    {
        CallerRun run;
        run.args = {kTrialConfig};
        run.env = env;
        return run_as_caller(sandbox_, run);
    }

    Sandbox sandbox_;
};

TEST_F(ConftrialXserverTest, RealServerTrialGivesTheClientsAnswer)
{
    for (const char *answer : {"1", "0"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", answer));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, answer[0] - '0') << describe(r);
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kClient, kVesaHook}));
        // The server wrote the log of display 9 and took the configuration from its command line.
        std::string server_log = sandbox_read(sandbox_, kServerLog);
        EXPECT_TRUE(contains(server_log, "(++) Using config file: \"/dev/fd/")) << server_log;
        EXPECT_TRUE(contains(server_log, "\"Caller Card\"")) << server_log;
    }
}

// xinit runs XSERVERRC, or $HOME/.xserverrc, as the X server, and finds "X" through PATH. A
// caller's server script that then starts the real server would run as root unnoticed.
TEST_F(ConftrialXserverTest, CallersServerScriptsNeverRunAsRoot)
{
    const std::string server_script = "#!/bin/sh\nid -u >/tmp/caller/owned\nexec /usr/bin/X \"$@\"\n";
    ASSERT_TRUE(write_caller_file(sandbox_, "/tmp/caller/server", server_script, 0755));
    ASSERT_TRUE(write_caller_file(sandbox_, "/tmp/caller/.xserverrc", server_script, 0755));
    ASSERT_TRUE(write_caller_file(sandbox_, "/tmp/caller/bin/X", server_script, 0755));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    struct Attack {
        const char *name;
        std::vector<std::string> env;
    } attacks[] = {
        {"XSERVERRC", caller_environment({"XSERVERRC=/tmp/caller/server"})},
        {"HOME with .xserverrc", {"PATH=/usr/bin:/bin", "HOME=/tmp/caller"}},
        {"PATH with X", {"PATH=/tmp/caller/bin:/usr/bin:/bin", "HOME=/nonexistent"}},
    };
    for (const Attack &attack : attacks) {
        SCOPED_TRACE(attack.name);
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial(attack.env);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kClient, kVesaHook}));
        EXPECT_EQ(sandbox_read(sandbox_, "/tmp/caller/owned"), "(missing)")
            << "root ran the caller's server script";
    }
}

// Whatever the caller does to the file after conftrial opened it, the server reads what was
// checked: swapping the path for a link to a file only root may read (the world-readable server
// log would quote it), or rewriting the same file in place once cardtool has read it.
TEST_F(ConftrialXserverTest, TrialFileChangedAfterTheCheckNeverReachesTheServer)
{
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/X11/root-only.conf", dummy_config("Root Only"), 0600));
    ASSERT_TRUE(
        sandbox_write_file(sandbox_, "/etc/trial-fakes/rewritten.conf",
                           "Section \"Files\"\n\tXkbDir \"/tmp/caller/x$(rm /etc/canary)\"\nEndSection\n" +
                               dummy_config("Rewritten")));
    ASSERT_TRUE(install_script_hook(sandbox_, "dummy"));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    const std::string caller_path = kTrialConfig;
    struct Change {
        const char *name;
        std::string hook_action;
        const char *not_read;
    } changes[] = {
        {"path swapped", "ln -sfn /etc/X11/root-only.conf " + caller_path, "Root Only"},
        {"same file rewritten", "cat /etc/trial-fakes/rewritten.conf >" + caller_path, "Rewritten"},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        unlink(sandbox_path(sandbox_, kTrialConfig).c_str());
        ASSERT_TRUE(write_caller_file(sandbox_, kTrialConfig, dummy_config("Caller Card")));
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/hook-action", change.hook_action + "\n"));
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/canary", "canary\n"));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{"/usr/libexec/X11/drv.d/dummy [dummy] script",
                                                                kClient, kVesaHook}));
        std::string server_log = sandbox_read(sandbox_, kServerLog);
        EXPECT_TRUE(contains(server_log, "\"Caller Card\"")) << server_log;
        EXPECT_FALSE(contains(server_log, change.not_read)) << server_log;
        EXPECT_EQ(sandbox_read(sandbox_, "/etc/canary"), "canary\n");
    }
}

// Each configuration would make the root X server load, run, read or remove what the caller
// chose. conftrial refuses it before it starts anything or touches the answer directory.
TEST_F(ConftrialXserverTest, ConfigurationsThatReachOutsideThemselvesAreRefused)
{
    struct Attack {
        std::string text;  // placed before an otherwise usable trial configuration
        std::string refusal;
    } attacks[] = {
        {"Section \"Module\"\n\tLoad \"/tmp/caller/evil.so\"\nEndSection\n",
         "line 2: \"/tmp/caller/evil.so\" may name a path"},
        {"Section \"Device\"\n\tIdentifier \"Evil\"\n\tDriver \"/tmp/caller/evil.so\"\nEndSection\n",
         "line 3: \"/tmp/caller/evil.so\" may name a path"},
        {"Section \"Files\"\n\tModulePath \"mods\"\nEndSection\n",
         "line 1: section \"Files\" is not allowed"},
        {"sec_TION \"fi_ L es\"\n\tmodule_PATH \"mods\"\nEndSection\n",
         "line 1: section \"fi_ L es\" is not allowed"},
        {"Section \"Files\"\n\tXkbDir \"/tmp/caller/x$(rm /etc/canary)\"\nEndSection\n",
         "line 1: section \"Files\" is not allowed"},
        {"Section \"InputDevice\"\n\tIdentifier \"T\"\n\tDriver \"inputtest\"\n\tOption \"SocketPath\" "
         "\"canary\"\nEndSection\n",
         "line 1: section \"InputDevice\" is not allowed"},
        {"Section \"InputClass\"\n\tIdentifier \"K\"\n\tOption \"XkbRules\" \"evdev\"\nEndSection\n",
         "line 1: section \"InputClass\" is not allowed"},
        {"Section \"OutputClass\"\n\tIdentifier \"O\"\nEndSection\n",
         "line 1: section \"OutputClass\" is not allowed"},
        {"Section \"DRI\"\n\tMode 0666\nEndSection\n", "line 1: section \"DRI\" is not allowed"},
        {"Section \"ServerFlags\"\n\tOption \"XkbLayout\" \"../../../etc/canary\"\nEndSection\n",
         "line 2: \"../../../etc/canary\" may name a path"},
        // A comment the scanner runs past after a lone carriage return, into the long line before.
        {"###Section \"Module\" Load \"/tmp/caller/evil.so\" EndSection\n\r#\n",
         "line 2: carriage return without a newline"},
        // Parse errors: the X parser's error paths are where its faults lie (this one frees
        // option records it never made), so only a clean parse reaches root's parser.
        {"Section \"Monitor\"\n\tIdentifier \"M\"\n\tHorizSync 30-60\n\tOption \"DPMS\"\n"
         "\tDefaection 3\nEndSection\n",
         "line 5: \"Defaection\" is not a valid keyword in this section"},
        {"Section \"Device\"\n\tIdentifier \"Other\"\n\tDriver \"vesa\"\n",
         "line 4: \"Section\" is not a valid keyword in this section"},
        // The server copies the identifier into its world-readable log, where a terminal showing
        // it would erase the real line, show a forged one and set the window title.
        {"Section \"Device\"\n\tIdentifier \"\x1b[2K\x1b[1G(II) forged\x1b]0;owned\x07\"\n\tDriver \"vesa\"\n"
         "EndSection\n",
         "line 2: control byte 0x1b"},
    };
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    for (const Attack &attack : attacks) {
        SCOPED_TRACE(attack.text);
        ASSERT_TRUE(write_caller_file(sandbox_, kTrialConfig, attack.text + dummy_config("Caller Card")));
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/canary", "canary\n"));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, conftrial_path() + ": trial configuration refused: " + attack.refusal + "\n");
        EXPECT_EQ(hook_log(sandbox_), std::vector<std::string>{}) << "something ran as root";
        EXPECT_EQ(sandbox_read(sandbox_, "/etc/canary"), "canary\n");
        struct stat info;
        EXPECT_NE(lstat(sandbox_path(sandbox_, "/tmp/korvel").c_str(), &info), 0)
            << "the answer directory was made";
    }
}

// Another user listens on display 9 before the trial, by its abstract socket name, or, where
// /tmp/.X11-unix is root's, by the socket file with a lock file naming a live process of theirs.
// The trial's server starts all the same, and root's xinit and client never reach the squatter.
TEST_F(ConftrialXserverTest, NobodyCanStandInForTheTrialsDisplay)
{
    const std::string squatter = "/usr/lib/trial-fakes/display_squatter";
    ASSERT_TRUE(sandbox_copy_file(sandbox_, DISPLAY_SQUATTER_BINARY, squatter, 0755));
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/.X11-unix", 01777));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    for (const char *way : {"abstract", "file"}) {
        SCOPED_TRACE(way);
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        CallerRun run;
        run.args = {kTrialConfig};
        run.setup = squatter + " " + way + " /tmp/caller/squatter.log 30 || exit 99; ";
        ProcessResult r = run_as_caller(sandbox_, run);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kClient, kVesaHook}));
        EXPECT_EQ(sandbox_read(sandbox_, "/tmp/caller/squatter.log"), "") << "root connected to the squatter";
    }
}

// A second caller starts a trial while the first one's server is up and its client waits: the
// second is refused before any hook of theirs runs, and the first trial goes on undisturbed.
TEST_F(ConftrialXserverTest, TrialsNeverOverlap)
{
    const std::string flags = "/var/tmp/fake-hooks/";
    ASSERT_TRUE(sandbox_copy_file(sandbox_, VISTORP_BINARY, "/usr/lib/trial-fakes/vistorp", 0755));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/usr/bin/vistorp",
                                   "#!/bin/bash\ntouch " + flags + "running\nuntil [ -e " + flags +
                                       "second-done ]; do sleep 0.05; done\n"
                                       "exec -a /usr/bin/vistorp /usr/lib/trial-fakes/vistorp \"$@\"\n",
                                   0755));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    CallerRun run;
    run.args = {kTrialConfig};
    run.launch = "\"$0\" \"$@\" & until [ -e " + flags + "running ]; do sleep 0.05; done; \"$0\" \"$@\"; " +
                 "echo \"second $?\"; touch " + flags + "second-done; wait $!; echo \"first $?\"";
    run.timeout_seconds = 30;
    ProcessResult r = run_as_caller(sandbox_, run);
    EXPECT_EQ(r.out, "second 1\nfirst 1\n") << describe(r);
    EXPECT_TRUE(
        contains(r.err, conftrial_path() + ": another trial is running; try again when it has ended\n"))
        << r.err;
    EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kClient, kVesaHook}));
}

TEST_F(ConftrialXserverTest, OrdinaryVideoConfigurationsStillRun)
{
    const char *const additions[] = {
        "# /etc/X11/xorg.conf for the office screens, see /usr/share/doc\n"
        "Section \"Module\"\n\tLoad \"glx\"\n\tDisable \"dri\"\nEndSection\n",
        "Section \"ServerFlags\"\n\tOption \"DontZap\" \"on\"\n\tOption \"BlankTime\" \"0\"\nEndSection\n"
        "Section \"Extensions\"\n\tOption \"Composite\" \"Disable\"\nEndSection\n",
        "Section \"Modes\"\n\tIdentifier \"Office\"\n"
        "\tModeline \"1024x768\" 65.00 1024 1048 1184 1344 768 771 777 806 -HSync -VSync\nEndSection\n",
    };
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    for (const char *addition : additions) {
        SCOPED_TRACE(addition);
        ASSERT_TRUE(write_caller_file(sandbox_, kTrialConfig, addition + dummy_config("Caller Card")));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kClient, kVesaHook}));
    }
}

// The server on :9 runs as root and would show the trial to anyone, and take their keys.
TEST_F(ConftrialXserverTest, OnlyTheTrialsOwnClientMayUseTheDisplay)
{
    // The client first lets another user, who holds no cookie, try the display.
    ASSERT_TRUE(sandbox_copy_file(sandbox_, VISTORP_BINARY, "/usr/lib/trial-fakes/vistorp", 0755));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/usr/bin/vistorp",
                                   "#!/bin/bash\n"
                                   "setpriv --reuid=65533 --regid=65533 --clear-groups xdpyinfo -display :9 "
                                   ">/var/tmp/fake-hooks/other-user 2>&1\n"
                                   "echo \"status $?\" >>/var/tmp/fake-hooks/other-user\n"
                                   "exec -a /usr/bin/vistorp /usr/lib/trial-fakes/vistorp \"$@\"\n",
                                   0755));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    ProcessResult r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kClient, kVesaHook}));
    std::string other_user = sandbox_read(sandbox_, "/var/tmp/fake-hooks/other-user");
    EXPECT_TRUE(contains(other_user, "Authorization required")) << other_user;
    EXPECT_TRUE(contains(other_user, "status 1")) << other_user;
    // The cookie is gone with the trial.
    ProcessSpec list;
    list.argv = {"ls", "-A", sandbox_path(sandbox_, "/tmp/korvel")};
    EXPECT_EQ(run_process(list).out, "vistorp-answer\n");
}

// A pseudo-terminal whose reading end nobody reads, filled until it reports writable yet takes
// only a piece of a larger write: a write of a few kilobytes to it blocks until it is read.
struct StalledTerminal {
    int reading_end = -1;
    std::string name;  // the terminal's /dev/pts path
};

bool stall_terminal(StalledTerminal *terminal, uid_t owner, std::string *why)
{
    terminal->reading_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal->reading_end < 0 || grantpt(terminal->reading_end) != 0 ||
        unlockpt(terminal->reading_end) != 0) {
        *why = std::string("posix_openpt: ") + strerror(errno);
        return false;
    }
    terminal->name = ptsname(terminal->reading_end);
    int writing_end = open(terminal->name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (writing_end < 0 || fchown(writing_end, owner, owner) != 0) {
        *why = terminal->name + ": " + strerror(errno);
        return false;
    }
    // Full first, then read until it reports room again: the room is then less than one of the
    // kernel's buffers, and it takes no more than that of a write.
    const std::string filler(1024, 'f');
    while (write(writing_end, filler.data(), filler.size()) > 0)
        usleep(1000);
    struct pollfd writable = {writing_end, POLLOUT, 0};
    char read_back[256];
    for (int attempt = 0; attempt < 200 && poll(&writable, 1, 20) == 0; ++attempt)
        if (read(terminal->reading_end, read_back, sizeof read_back) <= 0)
            break;
    close(writing_end);
    if ((writable.revents & POLLOUT) == 0) {
        *why = "the terminal never reported room again";
        return false;
    }
    return true;
}

// The caller's process hands on what it owns: a cgroup delegated to it, its terminal, its
// scheduling and its session keyring. None may let the caller kill, freeze or stall root's work
// half-way, hold every other user off, or share anything with root's programs.
TEST_F(ConftrialXserverTest, CallersProcessContextNeverReachesRootsWork)
{
    const std::string hierarchy = cgroup2_mount_point();
    if (hierarchy.empty())
        GTEST_SKIP() << "no cgroup2 hierarchy is mounted here";
    const std::string flags = "/var/tmp/fake-hooks/";
    const std::string seen = " >>" + flags + "seen";
    const std::string cpus = [] {
        std::string online;
        read_file("/sys/devices/system/cpu/online", &online);
        return online;
    }();
    auto wait_for = [](const std::string &condition) {
        return "for i in $(seq 400); do " + condition + " && break; sleep 0.05; done; ";
    };
    const std::string delegated = hierarchy + "/systools-test-caller-" + std::to_string(getpid());
    const std::string session = delegated + "/session", elsewhere = delegated + "/elsewhere";
    // As a logged-in user under systemd: the caller's shell moves into a cgroup of its own below
    // the delegated one; a job of the caller's in another one acts on it once root's hook is
    // half-way, and the hook goes on once it has acted.
    auto when_half_way = [&](const std::string &action) {
        return "mkdir " + session + " " + elsewhere + " && echo $$ >" + session +
               "/cgroup.procs || exit 98; ( exec sh -c 'echo $$ >" + elsewhere + "/cgroup.procs; " +
               wait_for("[ -e " + flags + "half-way ]") + action + "; touch " + flags +
               "acted' ) 2>/dev/null & ";
    };
    // Root's hook notes its cgroup, how many processes in the caller's cgroup are root's, and that
    // the caller has acted.
    const std::string half_way_hook =
        "grep ^0:: /proc/self/cgroup" + seen + "; for p in $(cat " + session +
        "/cgroup.procs); do awk '/^Uid:/ { print $2 }' /proc/$p/status; done 2>/dev/null | grep -cx 0" +
        seen + "; touch " + flags + "half-way; " + wait_for("[ -e " + flags + "acted ]") + "ls " + flags +
        "acted" + seen;
    const std::string keys = "/usr/lib/trial-fakes/session-keys";
    ASSERT_TRUE(sandbox_copy_file(sandbox_, TRIAL_FAKES_DIR "/session-keys.pl", keys, 0755));
    ASSERT_TRUE(write_caller_file(sandbox_, "/tmp/caller/keys.sh",
                                  keys + " add caller-secret from-the-caller || exit 99\n( " +
                                      wait_for("[ -e " + flags + "stored ]") + keys + " find root-secret" +
                                      seen + "; touch " + flags + "checked ) 2>/dev/null &\nexec \"$@\"\n"));
    // Once root's restoring hook has run, a second trial, whose output goes to a file and whose
    // client answers 0, is tried until it is no longer refused for the first one. The first
    // trial's answer, 1, must still decide the first's status.
    const std::string second_trial =
        "( " + wait_for("grep -q drv.d/vesa " + std::string(kHookLog)) +
        "printf 0 >/etc/trial-fakes/answer; for i in $(seq 100); do \"$0\" \"$@\" >" + flags +
        "second 2>&1; status=$?; grep -q 'another trial' " + flags + "second || break; sleep 0.1; done; " +
        "echo \"second $status\" >>" + flags + "second ) </dev/null & ";
    const std::string script_hook = "/usr/libexec/X11/drv.d/dummy [dummy] script";
    const std::vector<std::string> trial = {script_hook, kClient, kVesaHook};
    ASSERT_TRUE(install_script_hook(sandbox_, "dummy"));
    struct Case {
        const char *name;
        bool delegated;         // the caller starts in a cgroup delegated to it
        bool stalled_terminal;  // the caller's output goes to a terminal that takes next to nothing
        std::string setup;      // the caller's shell, before it starts conftrial
        std::string launch;     // how it starts conftrial, if not plainly
        std::string hook_action;
        std::string seen;  // what root's hook and the caller wrote to /var/tmp/fake-hooks/seen
        std::vector<std::string> log;
    } cases[] = {
        {"cgroup killed half-way", true, false, when_half_way("echo 1 >" + session + "/cgroup.kill"), "",
         half_way_hook, "0::/conftrial\n0\n/var/tmp/fake-hooks/acted\n", trial},
        {"cgroup frozen half-way", true, false, when_half_way("echo 1 >" + session + "/cgroup.freeze"), "",
         half_way_hook, "0::/conftrial\n0\n/var/tmp/fake-hooks/acted\n", trial},
        // The hook's output comes in one piece larger than the terminal takes.
        {"terminal that takes nothing",
         false,
         true,
         second_trial,
         "exec \"$0\" \"$@\" >$TERMINAL 2>&1",
         "head -c 4096 /dev/zero | tr '\\0' x",
         "",
         {script_hook, kClient, kVesaHook, script_hook, kClient, kVesaHook}},
        {"idle scheduling on one CPU, idle I/O, long timer slack", false, false, "",
         "exec chrt -i 0 taskset -c 0 ionice -c 3 sh -c 'echo 10000000 >/proc/$$/timerslack_ns && exec "
         "\"$0\" "
         "\"$@\"' \"$0\" \"$@\"",
         "{ chrt -p $$ | sed 's/.*: //'; grep Cpus_allowed_list /proc/self/status; ionice; "
         "cat /proc/self/timerslack_ns; }" +
             seen,
         "SCHED_OTHER\n0\nCpus_allowed_list:\t" + cpus + "none: prio 0\n50000\n", trial},
        {"session keyring", false, false, "",
         "exec " + keys + " new-session sh /tmp/caller/keys.sh \"$0\" \"$@\"",
         keys + " find caller-secret" + seen + "; " + keys + " add root-secret from-root; touch " + flags +
             "stored; " + wait_for("[ -e " + flags + "checked ]"),
         "caller-secret: none\nroot-secret: none\n", trial},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/hook-action", c.hook_action + "\n"));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ASSERT_TRUE(sandbox_write_file(sandbox_, flags + "seen", "", 0666));
        ASSERT_TRUE(write_caller_file(sandbox_, "/etc/trial-fakes/answer", "1"));
        for (const char *flag : {"half-way", "acted", "stored", "checked", "second"})
            unlink(sandbox_path(sandbox_, flags + flag).c_str());
        std::string why;
        struct Removal {
            std::string path;
            ~Removal()
            {
                if (!path.empty())
                    remove_cgroup_tree(path);
            }
        } removal;
        CallerRun run;
        run.args = {kTrialConfig};
        run.setup = c.setup;
        run.launch = c.launch;
        run.timeout_seconds = 90;
        if (c.delegated) {
            ASSERT_TRUE(make_delegated_cgroup(delegated, kCaller, &why)) << why;
            removal.path = run.cgroup = delegated;
        }
        StalledTerminal terminal;
        if (c.stalled_terminal) {
            ASSERT_TRUE(stall_terminal(&terminal, kCaller, &why)) << why;
            run.env = caller_environment({"TERMINAL=" + terminal.name});
        }
        // Reads the terminal only once the second trial has ended (or after two minutes).
        std::atomic<bool> run_over{false};
        std::string shown;
        std::thread reader([&] {
            if (terminal.reading_end < 0)
                return;
            for (int i = 0; i < 1200 && !run_over &&
                            sandbox_read(sandbox_, flags + "second").find("second ") == std::string::npos;
                 ++i)
                usleep(100000);
            char buffer[4096];
            while (!run_over) {
                struct pollfd readable = {terminal.reading_end, POLLIN, 0};
                if (poll(&readable, 1, 100) == 1) {
                    ssize_t got = read(terminal.reading_end, buffer, sizeof buffer);
                    if (got <= 0)
                        break;
                    shown.append(buffer, static_cast<size_t>(got));
                }
            }
        });
        ProcessResult r = run_as_caller(sandbox_, run);
        run_over = true;
        reader.join();
        if (terminal.reading_end >= 0)
            close(terminal.reading_end);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(hook_log(sandbox_), c.log);
        EXPECT_EQ(sandbox_read(sandbox_, flags + "seen"), c.seen);
        if (c.stalled_terminal) {
            // The first trial's output reached the terminal once it was read, in full.
            const std::string second = sandbox_read(sandbox_, flags + "second");
            EXPECT_FALSE(contains(second, "another trial is running")) << second;
            EXPECT_TRUE(contains(second, "second 0\n")) << second;
            EXPECT_TRUE(contains(shown, std::string(4096, 'x'))) << shown;
            EXPECT_TRUE(contains(shown, "X.Org X Server")) << shown;
            EXPECT_FALSE(contains(shown, "dropped")) << shown;
        }
    }
}

}  // namespace
