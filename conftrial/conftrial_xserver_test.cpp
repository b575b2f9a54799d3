// conftrial end to end: installed set-user-ID root in a sandbox, run by an unprivileged caller,
// with the real cardtool, the real xinit and the real X server on display :9 driven by "dummy",
// and the test client of testing/trial, which proves the server answered by asking its size.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

}  // namespace
