/*
 * Tests the process runner and the sandbox with gtest. The ProcessRunner cases run commands on the
 * host through run_process and start_background, checking exit status, signals, timeouts, piped
 * input, removed environment variables and that stopping a background process ends its whole
 * group. The SandboxTest fixture makes a sandbox per test, skipping when sandboxes cannot be made
 * here, and removes it afterwards. Each sandbox case places files or sockets, runs a command
 * through sandbox_run, and checks both what the command saw and that nothing reached the host's
 * own paths.
 */
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs the script through /bin/sh -c on the host, outside any sandbox, with the timeout bounding a
// command that hangs.
ProcessResult run_shell(const std::string &script, int timeout = 20)
{
    ProcessSpec params;
    params.argv = {"/bin/sh", "-c", script};
    params.timeout_seconds = timeout;
    return run_process(params);
}

TEST(ProcessRunner, ReportsOutputStatusSignalAndInput)
{
    ProcessResult r = run_shell("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    // A shell that kills itself has no exit code: the result reports -1, with the signal in
    // term_signal.
    r = run_shell("kill -TERM $$");
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.term_signal, SIGTERM);

    ProcessSpec cat;
    cat.argv = {"cat"};
    cat.input = std::string(1 << 20, 'x');  // larger than a pipe buffer in both directions
    r = run_process(cat);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, cat.input);
}

TEST(ProcessRunner, KillsWhatOutlivesItsTime)
{
    ProcessResult r = run_shell("sleep 30", 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    // A background process that keeps the pipes open does not hold the runner past the child's end.
    r = run_shell("sleep 30 & echo started", 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "started\n");
}

// True once pid has ended: it is gone, or a zombie that nobody has reaped yet.
bool has_ended(pid_t pid, int timeout_ms)
{
    // Polls every 10 ms until timeout_ms has passed, so 5000 allows at most 500 reads of the stat
    // file.
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        std::string stat;
        // A missing stat file means the pid is gone. The state field is read after the last ')'
        // because the command name in parentheses may itself contain one; Z marks a zombie.
        if (!read_file("/proc/" + std::to_string(pid) + "/stat", &stat) ||
            stat.compare(stat.rfind(')') + 1, 3, " Z ") == 0)
            return true;
        usleep(10000);
    }
    return false;
}

TEST(ProcessRunner, StartsInTheBackgroundAndStopsTheWholeGroup)
{
    char err_path[] = "/tmp/process-runner-test.XXXXXX";
    int err_fd = mkstemp(err_path);
    ASSERT_GE(err_fd, 0);
    close(err_fd);
    // The file already holds a line, so the final check shows that standard error was appended
    // rather than the file truncated.
    ASSERT_TRUE(write_file(err_path, "before\n"));
    // Set in this process, so only unset_env can make the child print unset; it is removed again
    // once the child has started.
    ASSERT_EQ(setenv("PROCESS_RUNNER_TEST_UNSET", "inherited", 1), 0);

    BackgroundSpec params;
    params.process.argv = {
        "/bin/sh", "-c",
        "sleep 30 & echo $!; echo \"${PROCESS_RUNNER_TEST_UNSET-unset}\"; echo err >&2; wait"};
    params.process.unset_env = {"PROCESS_RUNNER_TEST_UNSET"};
    params.err_path = err_path;
    params.capture_out = true;
    BackgroundProcess process;
    std::string why;
    ASSERT_TRUE(start_background(params, &process, &why)) << why;
    unsetenv("PROCESS_RUNNER_TEST_UNSET");

    // Its two lines: the pid of the sleep it left in its group, and the variable it was not given.
    std::string out;
    char buffer[256];
    ssize_t n;
    // Reads until both lines have arrived or the pipe ends; the assert below catches a short read.
    while (std::count(out.begin(), out.end(), '\n') < 2 &&
           (n = read(process.out_fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    const pid_t left_behind = std::stoi(out);
    EXPECT_EQ(out.substr(out.find('\n') + 1), "unset\n");

    int status = 0;
    // The shell waits on its sleep, so 200 ms later it must still be running.
    EXPECT_FALSE(wait_background(&process, 200, &status)) << "ended early, wait status " << status;
    status = stop_background(&process, SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_EQ(process.out_fd, -1);
    // The sleep was started with & and stays in the shell's group, so its end shows the signal
    // reached the group and not only the shell.
    EXPECT_TRUE(has_ended(left_behind, 5000)) << "the sleep it left behind outlived it";
    EXPECT_EQ(stop_background(&process), -1) << "a second stop found something to reap";

    std::string err;
    EXPECT_TRUE(read_file(err_path, &err));
    EXPECT_EQ(err, "before\nerr\n");
    unlink(err_path);
}

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override { SANDBOX_OR_SKIP(sandbox_); }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    ProcessResult run(const std::string &script, bool as_user = false)
    {
        SandboxRun run;
        run.process.argv = {"/bin/sh", "-c", script};
        run.process.timeout_seconds = 20;
        run.as_user = as_user;
        return sandbox_run(sandbox_, run);
    }

    Sandbox sandbox_;
};

TEST_F(SandboxTest, PlacedFilesAppearAtSystemPathsAndWritesStayInTheSandbox)
{
    ASSERT_TRUE(
        sandbox_write_file(sandbox_, "/usr/libexec/sandbox-probe/tool", "#!/bin/sh\necho tool ran\n", 0755));
    ProcessResult r = run(
        "/usr/libexec/sandbox-probe/tool && echo etc > /etc/sandbox-probe && "
        "echo var > /var/sandbox-probe && echo tmp > /tmp/sandbox-probe && "
        "echo dev > /dev/sandbox-probe && cat /etc/hostname >/dev/null && ls /dev/null /dev/pts >/dev/null");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "tool ran\n");
    // No written path, and not the new directory below /usr/libexec, may exist on the host after
    // the run.
    for (const char *path : {"/etc/sandbox-probe", "/var/sandbox-probe", "/tmp/sandbox-probe",
                             "/dev/sandbox-probe", "/usr/libexec/sandbox-probe"}) {
        EXPECT_NE(access(path, F_OK), 0) << path << " leaked onto the machine";
    }
    std::string content;
    ASSERT_TRUE(read_file(sandbox_path(sandbox_, "/etc/sandbox-probe"), &content));
    EXPECT_EQ(content, "etc\n");
    ASSERT_TRUE(read_file(sandbox_path(sandbox_, "/tmp/sandbox-probe"), &content));
    EXPECT_EQ(content, "tmp\n");
}

TEST_F(SandboxTest, NewDirectoriesKeepTheMachinesModesForOtherUsers)
{
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/usr/lib/sandbox-probe/secret", "s\n", 0600));
    // ls succeeds, so a non-zero exit can come only from cat being denied the 0600 file.
    ProcessResult r = run("id -u; ls /usr/bin/env >/dev/null && cat /usr/lib/sandbox-probe/secret", true);
    EXPECT_EQ(r.out, "65534\n");
    EXPECT_NE(r.exit_code, 0) << "a root-only file was readable by the test user";
    struct stat upper {
    }, real{};
    // The /usr/lib directory that sandbox_write_file made in the upper layer must carry the host
    // directory's full mode.
    ASSERT_EQ(stat(sandbox_path(sandbox_, "/usr/lib").c_str(), &upper), 0);
    ASSERT_EQ(stat("/usr/lib", &real), 0);
    EXPECT_EQ(upper.st_mode, real.st_mode);
}

TEST_F(SandboxTest, DatagramSocketAtDevLogReceivesSyslog)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = sandbox_.dir + "/syslog.socket";
    // Less-than leaves room for the terminating NUL that strcpy writes into sun_path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    SandboxRun run;
    run.process.argv = {"logger", "-p", "user.info", "sandbox-probe"};
    run.bind_files = {{path, "/dev/log"}};
    ProcessResult r = sandbox_run(sandbox_, run);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    char buffer[512];
    // The run has already ended, so any datagram is queued by now; MSG_DONTWAIT makes an empty
    // queue fail the test instead of blocking it.
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    close(fd);
    ASSERT_GT(n, 0) << "nothing arrived at the socket bound on /dev/log";
    std::string datagram(buffer, static_cast<size_t>(n));
    // <14> is the syslog priority of user.info: facility user (1) times 8 plus severity info (6).
    EXPECT_EQ(datagram.rfind("<14>", 0), 0u) << datagram;
    EXPECT_NE(datagram.find("sandbox-probe"), std::string::npos) << datagram;
}

TEST_F(SandboxTest, KeptPathsBelowTmpStayVisible)
{
    char host_dir[] = "/tmp/sandbox-keep.XXXXXX";
    ASSERT_NE(mkdtemp(host_dir), nullptr);
    char other_dir[] = "/tmp/sandbox-hidden.XXXXXX";
    // A directory under /tmp that is not kept; inside the sandbox /tmp is the sandbox's own
    // directory, so it must not be visible.
    ASSERT_NE(mkdtemp(other_dir), nullptr);
    ASSERT_TRUE(write_file(std::string(host_dir) + "/marker", "kept\n"));
    SandboxRun run;
    run.process.argv = {"/bin/sh", "-c",
                        std::string("cat ") + host_dir + "/marker; test -e " + other_dir +
                            " && echo other dir visible"};
    run.keep = {host_dir, std::string(host_dir) + "/marker"};  // a file inside a kept directory too
    ProcessResult r = sandbox_run(sandbox_, run);
    unlink((std::string(host_dir) + "/marker").c_str());
    rmdir(host_dir);
    rmdir(other_dir);
    // Exactly kept shows that the marker was read and that test -e on the other directory failed.
    EXPECT_EQ(r.out, "kept\n") << describe(r);
}

}  // namespace
