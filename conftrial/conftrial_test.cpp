// conftrial installed set-user-ID root in a sandbox and run by an unprivileged caller, with the
// real cardtool, fake driver hooks and a fake xinit that ends as each test needs.
#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trial_sandbox.h"

namespace {

const std::string kDummyHook = "/usr/libexec/X11/drv.d/dummy [dummy]";
const std::string kVesaHook = "/usr/libexec/X11/drv.d/vesa [vesa]";
const std::string kXinit = "/usr/bin/xinit [/usr/bin/vistorp] [--] [:9] [-config] [/dev/fd/N] "
                           "[-auth] [/tmp/korvel/xauth-R] [-modulepath] [/usr/lib/xorg/modules] "
                           "[-xkbdir] [/usr/share/X11/xkb]";

std::string error_line(const std::string &message)
{
    return conftrial_path() + ": " + message + "\n";
}

std::vector<std::string> sorted_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

class ConftrialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SANDBOX_OR_SKIP(sandbox_);
        std::string why;
        ASSERT_TRUE(lay_out_trial(sandbox_, &why)) << why;
    }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    ProcessResult trial(const std::vector<std::string> &args = {kTrialConfig},
                        const std::vector<std::string> &env = {})
    {
        CallerRun run;
        run.args = args;
        run.env = env;
        return run_as_caller(sandbox_, run);
    }
    bool place_answer(const std::string &content)
    {
        return sandbox_make_dir(sandbox_, "/tmp/korvel", 0755) &&
               sandbox_write_file(sandbox_, kAnswerFile, content);
    }
    bool exists(const std::string &system_path)
    {
        struct stat info;
        return lstat(sandbox_path(sandbox_, system_path).c_str(), &info) == 0;
    }

    Sandbox sandbox_;
};

TEST_F(ConftrialTest, ExitStatusComesFromTheTrialStatusThenTheAnswer)
{
    struct Case {
        const char *xinit_action;
        int status;
        std::string err;
    } cases[] = {
        {"printf 1 >$answer", 1, ""},
        {"printf 0 >$answer", 0, ""},
        {"printf 2 >$answer", 0, ""},
        {"printf 01 >$answer", 0, ""},
        {": >$answer", 1, error_line("read of /tmp/korvel/vistorp-answer failed")},
        {":", 1, error_line("open of /tmp/korvel/vistorp-answer failed: No such file or directory")},
        // A trial status other than 0 is the exit status, whatever the answer says.
        {"printf 1 >$answer; exit 3", 3, ""},
        {"printf 0 >$answer; exit 1", 1, ""},
        {"printf 1 >$answer; kill -TERM $$", 143, ""},
        {"printf 1 >$answer; kill -KILL $$", 137, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xinit_action);
        ASSERT_TRUE(install_fake_xinit(sandbox_, c.xinit_action));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, c.status) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // The installed configuration's hook runs after the trial, however the trial ended.
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kXinit, kVesaHook}));
        unlink(sandbox_path(sandbox_, kAnswerFile).c_str());
    }
}

TEST_F(ConftrialTest, ChildrenReadTheTrialFileThatTheCallerNamedRelativePathIncluded)
{
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/caller/sub", 0755));
    ASSERT_TRUE(sandbox_chown(sandbox_, "/tmp/caller/sub", kCaller, kCaller));
    CallerRun run;
    run.cwd = "/tmp/caller/sub";
    run.args = {"../trial.conf", "ignored-second-argument"};
    ProcessResult r = run_as_caller(sandbox_, run);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "");
    // cardtool found the dummy driver in it, and root read the caller's file, from "/".
    EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kXinit, kVesaHook}));
    EXPECT_EQ(sandbox_read(sandbox_, "/var/tmp/trial-fakes/config"), dummy_config("Caller Card"));
    std::string hook_run = sandbox_read(sandbox_, "/var/tmp/fake-hooks/dummy.last");
    EXPECT_NE(hook_run.find("cwd /\n"), std::string::npos) << hook_run;
}

TEST_F(ConftrialTest, RefusedRunsTouchNothing)
{
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/tmp/caller/root-only.conf", dummy_config("Root"), 0600));
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/caller/dir.conf", 0755));
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{}, error_line("Usage: program temporary-config")},
        {{"/tmp/caller/root-only.conf"},
         error_line("file /tmp/caller/root-only.conf doesn't exists: Permission denied")},
        {{"missing.conf"}, error_line("file missing.conf doesn't exists: No such file or directory")},
        {{"dir.conf"}, error_line("file dir.conf doesn't exists: Is a directory")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        ASSERT_TRUE(place_answer("1"));
        ProcessResult r = trial(c.args);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(hook_log(sandbox_), std::vector<std::string>{}) << "a child was started";
        EXPECT_EQ(sandbox_read(sandbox_, kAnswerFile), "1") << "the answer file was touched";
    }
}

TEST_F(ConftrialTest, WithoutTheSetUserIdBitItStopsBeforeAnyChild)
{
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    ASSERT_EQ(chmod(sandbox_path(sandbox_, conftrial_path()).c_str(), 0755), 0);
    ProcessResult r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, error_line("setuid failed: Operation not permitted"));
    EXPECT_EQ(hook_log(sandbox_), std::vector<std::string>{});
}

TEST_F(ConftrialTest, LeftOverAnswerIsRemovedBeforeTheTrial)
{
    // A regular file: its old "1" must not decide a trial whose client left no answer.
    ASSERT_TRUE(install_fake_xinit(sandbox_, ":"));
    ASSERT_TRUE(place_answer("1"));
    ProcessResult r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, error_line("open of /tmp/korvel/vistorp-answer failed: No such file or directory"));
    EXPECT_FALSE(exists(kAnswerFile));
}

TEST_F(ConftrialTest, LeftOverLinkIsRemovedSoTheClientNeverWritesThroughIt)
{
    // A dangling link fails a readability test, yet the client (root) would write through it.
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/korvel", 0777));
    ASSERT_EQ(symlink("/etc/made-through-link", sandbox_path(sandbox_, kAnswerFile).c_str()), 0);
    ProcessResult r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists("/etc/made-through-link")) << "root wrote through the caller's link";
}

TEST_F(ConftrialTest, AnswerThatIsNoRegularFileCountsAsNoAnswer)
{
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/root-secret", "1 secret\n", 0600));
    struct Case {
        const char *xinit_action;
        std::string err;
    } cases[] = {
        {"ln -s /etc/root-secret $answer",
         error_line("open of /tmp/korvel/vistorp-answer failed: Too many levels of symbolic links")},
        {"mkfifo $answer", error_line("open of /tmp/korvel/vistorp-answer failed: Invalid argument")},
        {"mkdir $answer", error_line("open of /tmp/korvel/vistorp-answer failed: Invalid argument")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xinit_action);
        ASSERT_TRUE(install_fake_xinit(sandbox_, c.xinit_action));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ConftrialTest, SetglCallsThatFailEndTheRun)
{
    struct Case {
        const char *name;
        const char *hook;
        int hook_status;
        bool installed_config;
        const char *xinit_action;
        int status;
        std::string err;
        std::vector<std::string> log;
    } cases[] = {
        {"first hook fails",
         "dummy",
         4,
         true,
         "printf 1 >$answer",
         1,
         error_line("first setgl call failed"),
         {kDummyHook}},
        {"second hook fails after answer 0",
         "vesa",
         5,
         true,
         "printf 0 >$answer",
         1,
         error_line("second setgl call failed"),
         {kDummyHook, kXinit, kVesaHook}},
        {"second hook fails after xinit 3",
         "vesa",
         5,
         true,
         "exit 3",
         1,
         error_line("second setgl call failed"),
         {kDummyHook, kXinit, kVesaHook}},
        {"no installed configuration", "vesa", 5, false, "printf 0 >$answer", 0, "", {kDummyHook, kXinit}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(install_fake_hook(sandbox_, c.hook, c.hook_status));
        ASSERT_TRUE(install_fake_xinit(sandbox_, c.xinit_action));
        if (!c.installed_config) {
            ASSERT_EQ(unlink(sandbox_path(sandbox_, kInstalledConfig).c_str()), 0);
        }
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ProcessResult r = trial();
        EXPECT_EQ(r.exit_code, c.status) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(hook_log(sandbox_), c.log);
        ASSERT_TRUE(install_fake_hook(sandbox_, c.hook, 0));
    }
}

TEST_F(ConftrialTest, ProgramsThatCannotStartCostOnlyTheirChild)
{
    ASSERT_EQ(access("/usr/bin/cardtool", F_OK), -1) << "the machine has a cardtool of its own";
    // A file without execute permission stands for xinit, which the machine does have.
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/usr/bin/xinit", "#!/bin/sh\n", 0644));
    ProcessResult r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "xinit execl: Permission denied\n");
    EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kVesaHook}));

    ASSERT_EQ(unlink(sandbox_path(sandbox_, "/usr/bin/cardtool").c_str()), 0);
    ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
    r = trial();
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "setgl execl: No such file or directory\n" + error_line("first setgl call failed"));
    EXPECT_EQ(hook_log(sandbox_), std::vector<std::string>{});
}

// Everything the caller sets that names a file must stay away from root's children: xinit runs
// XSERVERRC or $HOME/.xserverrc as the server and XINITRC as the client script, PATH finds the
// programs, bash reads BASH_ENV, cardtool's search reads XORGCONFIG, and locale variables name
// files. A plain terminal type and plain locale names pass; XAUTHORITY is removed.
TEST_F(ConftrialTest, ChildrenGetAnEnvironmentBuiltFromScratchAndUmask022)
{
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    std::vector<std::string> env = caller_environment({
        "TERM=xterm-256color",
        "XSERVERRC=/tmp/caller/server",
        "XINITRC=/tmp/caller/client",
        "BASH_ENV=/tmp/caller/env.sh",
        "XORGCONFIG=/tmp/caller/other.conf",
        "XAUTHORITY=/tmp/caller/.Xauthority",
        "LANG=de_DE.UTF-8",
        "LANGUAGE=de:en",
        "LC_ALL=/tmp/caller/locale",
        "LC_TIME=en_GB.UTF-8",
        "LC_CTYPE=",
        "LOCPATH=/tmp/caller/locales",
        "DISPLAY=:0",
        "IFS=/",
    });
    CallerRun run;
    run.args = {kTrialConfig};
    run.env = env;
    run.umask = "000";
    ProcessResult r = run_as_caller(sandbox_, run);
    ASSERT_EQ(r.exit_code, 1) << describe(r);
    // The order of the variables is the caller's shell's; what counts is which are there.
    const std::vector<std::string> expected = {
        "cwd /",
        "env HOME=/root",
        "env LANG=de_DE.UTF-8",
        "env LC_TIME=en_GB.UTF-8",
        "env LOGNAME=root",
        "env PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "env SHELL=/bin/sh",
        "env TERM=xterm-256color",
        "env USER=root",
        "gid 0 0",
        "uid 0 0",
    };
    EXPECT_EQ(sorted_lines(sandbox_read(sandbox_, "/var/tmp/fake-hooks/dummy.last")), expected);
    EXPECT_EQ(sorted_lines(sandbox_read(sandbox_, "/var/tmp/fake-hooks/vesa.last")), expected);
    EXPECT_EQ(sandbox_read(sandbox_, "/var/tmp/trial-fakes/umask"), "0022\n");
}

TEST_F(ConftrialTest, BashEnvOfTheCallerIsNeverReadByRoot)
{
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    ASSERT_TRUE(install_script_hook(sandbox_, "dummy"));
    ASSERT_TRUE(write_caller_file(sandbox_, "/tmp/caller/env.sh", "id -u >/tmp/caller/owned\n"));
    CallerRun run;
    run.args = {kTrialConfig};
    run.env = caller_environment({"BASH_ENV=/tmp/caller/env.sh"});
    ProcessResult r = run_as_caller(sandbox_, run);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(hook_log(sandbox_),
              (std::vector<std::string>{"/usr/libexec/X11/drv.d/dummy [dummy] script", kXinit, kVesaHook}));
    EXPECT_EQ(sandbox_read(sandbox_, "/tmp/caller/owned"), "(missing)") << "root ran the caller's BASH_ENV";
}

TEST_F(ConftrialTest, SignalsTheCallerIgnoresAreNotIgnoredByRootsChildren)
{
    // With SIGCHLD ignored, waitpid would find no child; with SIGTERM or SIGHUP ignored, root's
    // X server and hooks could not be stopped as usual.
    ASSERT_TRUE(install_fake_xinit(sandbox_,
                                   "grep -E '^Sig(Ign|Blk)' /proc/self/status >/var/tmp/trial-fakes/signals; "
                                   "printf 1 >$answer"));
    CallerRun run;
    run.args = {kTrialConfig};
    run.ignored_signals = "CHLD HUP INT TERM";
    ProcessResult r = run_as_caller(sandbox_, run);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{kDummyHook, kXinit, kVesaHook}));
    EXPECT_EQ(sandbox_read(sandbox_, "/var/tmp/trial-fakes/signals"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Anyone may make /tmp/korvel first. In a directory of the caller's own, the caller could
// replace root's answer or plant a link for the root client to write through; a link there
// would make root write elsewhere. Whatever is there goes aside and root makes its own.
TEST_F(ConftrialTest, AnswerDirectoryIsRootsOwn)
{
    // The caller's background job waits until it can act, acts, then lets the fake xinit go on.
    const std::string until = "for i in $(seq 200); do ";
    const std::string wait_then = "; sleep 0.05; done; ";
    const std::string done_flag = "touch /tmp/caller/done";
    const std::string wait_for_done = until + "[ -e /tmp/caller/done ] && break" + wait_then;
    struct Case {
        const char *name;
        bool link_to_etc;  // else a directory the caller made
        std::string caller_job;
        std::string xinit_action;
    } cases[] = {
        {"answer forged during the trial", false,
         until + "[ -e /tmp/korvel/vistorp-answer ] && break" + wait_then +
             "rm -f /tmp/korvel/vistorp-answer; printf 0 >/tmp/korvel/vistorp-answer; " + done_flag,
         "printf 1 >$answer; " + wait_for_done},
        {"link planted after the old answer is gone", false,
         until + "grep -q dummy /var/tmp/fake-hooks/log && break" + wait_then +
             "ln -s /etc/canary /tmp/korvel/vistorp-answer; " + done_flag,
         wait_for_done + "printf 1 >$answer"},
        {"directory that is a link to /etc", true, done_flag, "printf 1 >$answer"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpec clean;
        clean.argv = {"sh", "-c", "rm -rf \"$0\"/korvel* \"$0\"/caller/done", sandbox_path(sandbox_, "/tmp")};
        ASSERT_EQ(run_process(clean).exit_code, 0);
        const std::string korvel = sandbox_path(sandbox_, "/tmp/korvel");
        if (c.link_to_etc)
            ASSERT_EQ(symlink("/etc", korvel.c_str()), 0);
        else
            ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/korvel", 0755));
        ASSERT_EQ(lchown(korvel.c_str(), kCaller, kCaller), 0);
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/canary", "canary\n"));
        ASSERT_TRUE(install_fake_xinit(sandbox_, c.xinit_action));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        CallerRun run;
        run.args = {kTrialConfig};
        run.setup = "( " + c.caller_job + " ) 2>/dev/null & ";
        ProcessResult r = run_as_caller(sandbox_, run);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sandbox_read(sandbox_, "/etc/canary"), "canary\n");
        EXPECT_FALSE(exists("/etc/vistorp-answer")) << "root wrote through the caller's link";
        struct stat info;
        ASSERT_EQ(lstat(korvel.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        // The caller's own entry was moved aside, not removed.
        ProcessSpec aside;
        aside.argv = {"sh", "-c", "stat -c %u \"$0\"/korvel.moved-aside-*", sandbox_path(sandbox_, "/tmp")};
        EXPECT_EQ(run_process(aside).out, std::to_string(kCaller) + "\n");
    }
}

// Root's children must not run under what the caller set for itself: its resource limits,
// open descriptors, terminal, timers, nice value and OOM score.
TEST_F(ConftrialTest, CallersProcessStateNeverReachesRootsChildren)
{
    ASSERT_TRUE(install_script_hook(sandbox_, "dummy"));
    // Types a character on the caller's terminal, as its user would (0x5412 is TIOCSTI). Root's
    // children have /dev/null as standard input, so the terminal is opened by the name that the
    // caller's shell noted.
    auto type = [](int character) {
        return "perl -e 'use Fcntl; open(N, \"/var/tmp/fake-hooks/terminal\") or die; chomp($t = <N>); "
               "sysopen(T, $t, O_RDWR | O_NOCTTY) or die \"$t: $!\"; $c = chr(" +
               std::to_string(character) + "); ioctl(T, 0x5412, $c) or die \"TIOCSTI: $!\"'";
    };
    const std::string on_a_terminal =
        "exec script -qec \"tty >/var/tmp/fake-hooks/terminal; exec $0 $*\" /dev/null";
    const std::string seen = " >/var/tmp/fake-hooks/seen";
    const std::string hook = "/usr/libexec/X11/drv.d/dummy [dummy] script";
    const bool can_raise_limits = prctl(PR_CAPBSET_READ, CAP_SYS_RESOURCE) == 1;
    auto wait_for = [](const std::string &condition) {
        return "for i in $(seq 200); do " + condition + " && break; sleep 0.05; done; ";
    };
    // The caller sets a prctl option for itself, then starts conftrial (157 is prctl).
    auto caller_prctl = [](int option, int value) {
        return "exec perl -e 'syscall(157, " + std::to_string(option) + ", " + std::to_string(value) +
               ", 0, 0, 0) == 0 or die \"prctl: $!\"; exec @ARGV' \"$0\" \"$@\"";
    };
    const std::string write_100000_bytes =
        "head -c 100000 /dev/zero >/var/tmp/fake-hooks/big; wc -c </var/tmp/fake-hooks/big" + seen;
    struct Case {
        const char *name;
        std::string setup;        // the caller's shell, before it starts conftrial
        std::string launch;       // how it starts conftrial, if not plainly
        std::string hook_action;  // what the root hook does before it logs its run
        std::string xinit_action;
        int status;
        std::string seen;  // what the hook or xinit wrote to /var/tmp/fake-hooks/seen
        std::vector<std::string> log;
        std::string err_part = "";  // a line that standard error must hold, if any
    } cases[] = {
        {"soft file size limit",
         "ulimit -S -f 1; ",
         "",
         write_100000_bytes,
         "printf 1 >$answer",
         1,
         "100000\n",
         {hook, kXinit, kVesaHook}},
        {"descriptor left open",
         "exec 7<" + std::string(kTrialConfig) + "; ",
         "",
         "for fd in /proc/$$/fd/*; do readlink $fd; done | grep -c /tmp/caller" + seen + " || true",
         "printf 1 >$answer",
         1,
         "0\n",
         {hook, kXinit, kVesaHook}},
        {"nice value and OOM score",
         "renice -n 5 $$ >/dev/null; echo 900 >/proc/$$/oom_score_adj; ",
         "",
         "echo $(nice) $(cat /proc/$$/oom_score_adj)" + seen,
         "printf 1 >$answer",
         1,
         "0 0\n",
         {hook, kXinit, kVesaHook}},
        {"^C while a hook runs",
         "",
         on_a_terminal,
         type(3) + " && sleep 1",
         "printf 1 >$answer",
         1,
         "",
         {hook, kXinit, kVesaHook}},
        {"^Z while a hook runs",
         "",
         on_a_terminal,
         type(26) + " && sleep 1",
         "printf 1 >$answer",
         1,
         "",
         {hook, kXinit, kVesaHook}},
        // The caller's output goes to a pipe that nobody reads any more.
        {"output closed by the caller",
         "",
         "\"$0\" \"$@\" 2>&1 | true",
         "sleep 0.5; echo progress; echo more >&2",
         "printf 1 >$answer",
         0,
         "",
         {hook, kXinit, kVesaHook}},
        {"alarm set by the caller",
         "",
         "exec perl -e 'alarm 1; exec @ARGV' \"$0\" \"$@\"",
         "sleep 2",
         "printf 1 >$answer",
         1,
         "",
         {hook, kXinit, kVesaHook}},
        // ^C during the trial ends the trial (xinit gets SIGTERM), and root's set-up follows.
        {"^C during the trial",
         "",
         on_a_terminal,
         "",
         type(3) + "; sleep 5; printf 1 >$answer",
         143,
         "",
         {hook, kXinit, kVesaHook}},
        // A root program reading its standard input would wait for the caller's terminal or pipe.
        {"standard input",
         "",
         "exec \"$0\" \"$@\" <" + std::string(kTrialConfig),
         "readlink /proc/$$/fd/0" + seen,
         "printf 1 >$answer",
         1,
         "/dev/null\n",
         {hook, kXinit, kVesaHook}},
        // A set-user-ID exec keeps these; each changes how root's programs run.
        {"personality",
         "",
         "exec setarch --uname-2.6 \"$0\" \"$@\"",
         "perl -e 'printf \"personality %x\\n\", syscall(135, 0xffffffff)'" + seen,
         "printf 1 >$answer",
         1,
         "personality 0\n",
         {hook, kXinit, kVesaHook}},
        {"time-stamp counter that faults",
         "",
         caller_prctl(26, 2),
         "perl -e '$v = pack(\"i\", 0); syscall(157, 25, $v) == 0 or die; printf \"tsc %d\\n\", "
         "unpack(\"i\", $v)'" +
             seen,
         "printf 1 >$answer",
         1,
         "tsc 1\n",
         {hook, kXinit, kVesaHook}},
        {"transparent huge pages off",
         "",
         caller_prctl(41, 1),
         "perl -e 'printf \"thp off %d\\n\", syscall(157, 42, 0, 0, 0, 0)'" + seen,
         "printf 1 >$answer",
         1,
         "thp off 0\n",
         {hook, kXinit, kVesaHook}},
        {"KSM merging of all memory",
         "",
         caller_prctl(67, 1),
         "perl -e 'printf \"ksm %d\\n\", syscall(157, 68, 0, 0, 0, 0)'" + seen,
         "printf 1 >$answer",
         1,
         "ksm 0\n",
         {hook, kXinit, kVesaHook}},
        {"memory policy bound to node 0",
         "",
         "exec perl -e '$mask = pack(\"Q\", 1); syscall(238, 2, $mask, 64) == 0 or die \"set_mempolicy: "
         "$!\"; "
         "exec @ARGV' \"$0\" \"$@\"",
         "perl -e '$mode = pack(\"i\", -1); syscall(239, $mode, 0, 0, 0, 0) == 0 or die; "
         "printf \"memory policy %d\\n\", unpack(\"i\", $mode)'" +
             seen,
         "printf 1 >$answer",
         1,
         "memory policy 0\n",
         {hook, kXinit, kVesaHook}},
        // Nothing can lift it, and it would fail a root program that makes written memory
        // executable: nothing runs.
        {"memory-deny-write-execute",
         "",
         caller_prctl(65, 1),
         "",
         "printf 1 >$answer",
         1,
         "",
         {},
         error_line("cannot lift the caller's memory-deny-write-execute for root's programs")},
        // The caller stops the relay (its own process) while a hook prints more than conftrial
        // holds for it: the trial goes on, and the caller learns that output was dropped.
        {"relay stopped by the caller",
         "( " + wait_for("[ -e /var/tmp/fake-hooks/half-way ]") + "pkill -STOP -u 65534 -x conftrial; " +
             "touch /var/tmp/fake-hooks/acted; " + wait_for("grep -q drv.d/vesa " + std::string(kHookLog)) +
             "pkill -CONT -u 65534 -x conftrial ) 2>/dev/null & ",
         "",
         "touch /var/tmp/fake-hooks/half-way; " + wait_for("[ -e /var/tmp/fake-hooks/acted ]") +
             "head -c 1000000 /dev/zero | tr '\\0' y",
         "printf 1 >$answer",
         1,
         "",
         {hook, kXinit, kVesaHook},
         "bytes of root's programs' output that the caller did not take\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A sanitizer build's shadow memory spans terabytes of address space, which the kernel
        // walks page by page when KSM merging is turned off again: hours, not a test.
        if (SANITIZER_BUILD && std::string(c.name) == "KSM merging of all memory")
            continue;
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/hook-action", c.hook_action + "\n"));
        ASSERT_TRUE(install_fake_xinit(sandbox_, c.xinit_action));
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/var/tmp/fake-hooks/seen", ""));
        for (const char *flag : {"half-way", "acted"})
            unlink(sandbox_path(sandbox_, std::string("/var/tmp/fake-hooks/") + flag).c_str());
        CallerRun run;
        run.args = {kTrialConfig};
        run.setup = c.setup;
        run.launch = c.launch;
        run.timeout_seconds = 20;
        ProcessResult r = run_as_caller(sandbox_, run);
        EXPECT_EQ(r.exit_code, c.status) << describe(r);
        EXPECT_EQ(hook_log(sandbox_), c.log);
        EXPECT_EQ(sandbox_read(sandbox_, "/var/tmp/fake-hooks/seen"), c.seen);
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }

    // A hard limit stays the caller's unless root may raise it; then nothing runs at all.
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/hook-action", write_100000_bytes + "\n"));
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/var/tmp/fake-hooks/seen", ""));
    CallerRun run;
    run.args = {kTrialConfig};
    run.setup = "ulimit -f 1; ";
    ProcessResult r = run_as_caller(sandbox_, run);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    if (can_raise_limits) {
        EXPECT_EQ(hook_log(sandbox_), (std::vector<std::string>{hook, kXinit, kVesaHook}));
        EXPECT_EQ(sandbox_read(sandbox_, "/var/tmp/fake-hooks/seen"), "100000\n");
    } else {
        EXPECT_EQ(r.err, error_line("cannot lift the resource limit RLIMIT_FSIZE for root's programs: "
                                    "Operation not permitted"));
        EXPECT_EQ(hook_log(sandbox_), std::vector<std::string>{});
    }
}

// A caller whose cgroup is delegated to it (as systemd does for every logged-in user) could kill,
// freeze or limit everything in it. conftrial and its children run in a cgroup of root's own;
// where no cgroup2 hierarchy is mounted there is none to delegate, and the trial goes on.
TEST_F(ConftrialTest, RootsWorkRunsInACgroupOfRootsOwn)
{
    const std::string hierarchy = cgroup2_mount_point();
    if (hierarchy.empty())
        GTEST_SKIP() << "no cgroup2 hierarchy is mounted here";
    const std::string delegated_name = "systools-test-caller-" + std::to_string(getpid());
    const std::string delegated = hierarchy + "/" + delegated_name;
    const std::string roots = hierarchy + "/conftrial";
    std::string why;
    ASSERT_TRUE(make_delegated_cgroup(delegated, kCaller, &why)) << why;
    struct Removal {
        std::string path;
        ~Removal() { remove_cgroup_tree(path); }
    } removal{delegated};
    // Made as conftrial makes it, so that it can be covered by the caller's.
    ASSERT_TRUE(mkdir(roots.c_str(), 0755) == 0 || errno == EEXIST);
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/no-cgroups", 0755));
    ASSERT_TRUE(install_script_hook(sandbox_, "dummy"));
    ASSERT_TRUE(install_fake_xinit(sandbox_, "printf 1 >$answer"));
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/etc/trial-fakes/hook-action",
                                   "grep ^0:: /proc/self/cgroup >/var/tmp/fake-hooks/seen\n"));
    const std::string hook = "/usr/libexec/X11/drv.d/dummy [dummy] script";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> bind;
        int status;
        std::string err;
        std::string seen;  // the cgroup of root's hook
        std::vector<std::string> log;
    } cases[] = {
        {"cgroup2 mounted", {}, 1, "", "0::/conftrial\n", {hook, kXinit, kVesaHook}},
        {"no cgroup2 mounted",
         {{sandbox_path(sandbox_, "/tmp/no-cgroups"), "/sys/fs/cgroup"}},
         1,
         "",
         "0::/" + delegated_name + "\n",
         {hook, kXinit, kVesaHook}},
        {"root's cgroup replaced by one of the caller's",
         {{delegated, roots}},
         1,
         error_line("cannot move into the cgroup " + roots + ": it is not root's own"),
         "(missing)",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sandbox_write_file(sandbox_, kHookLog, ""));
        unlink(sandbox_path(sandbox_, "/var/tmp/fake-hooks/seen").c_str());
        CallerRun run;
        run.args = {kTrialConfig};
        run.cgroup = delegated;
        run.bind = c.bind;
        ProcessResult r = run_as_caller(sandbox_, run);
        EXPECT_EQ(r.exit_code, c.status) << describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(sandbox_read(sandbox_, "/var/tmp/fake-hooks/seen"), c.seen);
        EXPECT_EQ(hook_log(sandbox_), c.log);
    }
    struct stat info;
    ASSERT_EQ(stat(roots.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(ConftrialInstall, InstallRulesMakeItSetUserIdRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "installing set-user-ID root needs root";
    char scratch[] = "/tmp/conftrial-install.XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::string dir = scratch;
    struct Case {
        std::string command;
        std::string file;
        mode_t mode;
        gid_t group;
    } cases[] = {
        // The real install rules of this build (no group option set in it).
        {"DESTDIR=" + dir + "/root '" CMAKE_PROGRAM "' --install '" BUILD_DIR "' --component conftrial",
         dir + "/root" CONFTRIAL_INSTALLED, 04755, 0},
        // The same step with a group named, as -DCONFTRIAL_GROUP=nogroup gives it.
        {"cp '" CONFTRIAL_BINARY "' " + dir + "/grouped && '" CMAKE_PROGRAM "' -D CONFTRIAL_FILE=" + dir +
             "/grouped -D CONFTRIAL_GROUP=nogroup -P '" CONFTRIAL_SOURCE_DIR "/install-setuid.cmake'",
         dir + "/grouped", 04750, 65534},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ProcessSpec params;
        params.argv = {"/bin/sh", "-c", c.command};
        ProcessResult r = run_process(params);
        if (SANITIZER_BUILD && c.command.find("--install") != std::string::npos) {
            EXPECT_NE(r.exit_code, 0) << describe(r);
            EXPECT_NE(r.err.find("a sanitizer build must not be installed set-user-ID root"),
                      std::string::npos)
                << r.err;
            EXPECT_NE(access(c.file.c_str(), F_OK), 0) << "the sanitizer build was installed";
            continue;
        }
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        struct stat info;
        ASSERT_EQ(stat(c.file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, c.group);
    }
    ProcessSpec cleanup;
    cleanup.argv = {"rm", "-rf", dir};
    run_process(cleanup);
}

}  // namespace
