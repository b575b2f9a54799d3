// conftrial end to end: installed set-user-ID root in a sandbox, run by an unprivileged caller,
// with the real cardtool, the real xinit and the real X server on display :9 driven by "dummy",
// and the test client of testing/trial, which proves the server answered by asking its size.
#include <gtest/gtest.h>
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
        for (const char *program : {"/usr/bin/xinit", "/usr/bin/Xorg",
                                    "/usr/lib/xorg/modules/drivers/dummy_drv.so"})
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

TEST_F(ConftrialXserverTest, PathSwappedAfterTheCheckNeverLetsTheServerReadRootsFile)
{
    // The dummy hook swaps the caller's path for a link to a configuration only root may read;
    // the X server's log, which anyone may read, would then quote that file.
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/X11/root-only.conf", dummy_config("Root Only"), 0600));
    ASSERT_TRUE(install_script_hook(sandbox_, "dummy"));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/swap",
                                   std::string(kTrialConfig) + " /etc/X11/root-only.conf\n"));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/answer", "1"));
    ProcessResult r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{
                                      "/usr/libexec/X11/drv.d/dummy [dummy] script", kClient, kVesaHook}));
    std::string server_log = sandbox_read(sandbox_, kServerLog);
    EXPECT_TRUE(contains(server_log, "\"Caller Card\"")) << server_log;
    EXPECT_FALSE(contains(server_log, "Root Only")) << server_log;
}

}  // namespace
