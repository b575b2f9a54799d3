#include "sandbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

ProcessResult run_shell(const std::string &script, int timeout = 20) {
    ProcessSpec params;
    params.argv = {"/bin/sh", "-c", script};
    params.timeout_seconds = timeout;
    return run_process(params);
}

TEST(ProcessRunner, ReportsOutputStatusSignalAndInput) {
    ProcessResult r = run_shell("echo out; echo err >&2; exit 3");
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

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

TEST(ProcessRunner, KillsWhatOutlivesItsTime) {
    ProcessResult r = run_shell("sleep 30", 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    // A background process that keeps the pipes open does not hold the runner past the child's end.
    r = run_shell("sleep 30 & echo started", 20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "started\n");
}

class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override { SANDBOX_OR_SKIP(sandbox_); }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    ProcessResult run(const std::string &script, bool as_user = false) {
        SandboxRun run;
        run.process.argv = {"/bin/sh", "-c", script};
        run.process.timeout_seconds = 20;
        run.as_user = as_user;
        return sandbox_run(sandbox_, run);
    }

    Sandbox sandbox_;
};

TEST_F(SandboxTest, PlacedFilesAppearAtSystemPathsAndWritesStayInTheSandbox) {
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/usr/libexec/sandbox-probe/tool", "#!/bin/sh\necho tool ran\n", 0755));
    ProcessResult r = run("/usr/libexec/sandbox-probe/tool && echo etc > /etc/sandbox-probe && "
                          "echo var > /var/sandbox-probe && echo tmp > /tmp/sandbox-probe && "
                          "echo dev > /dev/sandbox-probe && cat /etc/hostname >/dev/null && ls /dev/null /dev/pts >/dev/null");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "tool ran\n");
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

TEST_F(SandboxTest, NewDirectoriesKeepTheMachinesModesForOtherUsers) {
    ASSERT_TRUE(sandbox_write_file(sandbox_, "/usr/lib/sandbox-probe/secret", "s\n", 0600));
    ProcessResult r = run("id -u; ls /usr/bin/env >/dev/null && cat /usr/lib/sandbox-probe/secret", true);
    EXPECT_EQ(r.out, "65534\n");
    EXPECT_NE(r.exit_code, 0) << "a root-only file was readable by the test user";
    struct stat upper{}, real{};
    ASSERT_EQ(stat(sandbox_path(sandbox_, "/usr/lib").c_str(), &upper), 0);
    ASSERT_EQ(stat("/usr/lib", &real), 0);
    EXPECT_EQ(upper.st_mode, real.st_mode);
}

TEST_F(SandboxTest, DatagramSocketAtDevLogReceivesSyslog) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = sandbox_.dir + "/syslog.socket";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    SandboxRun run;
    run.process.argv = {"logger", "-p", "user.info", "sandbox-probe"};
    run.bind_files = {{path, "/dev/log"}};
    ProcessResult r = sandbox_run(sandbox_, run);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    char buffer[512];
    ssize_t n = recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    close(fd);
    ASSERT_GT(n, 0) << "nothing arrived at the socket bound on /dev/log";
    std::string datagram(buffer, static_cast<size_t>(n));
    EXPECT_EQ(datagram.rfind("<14>", 0), 0u) << datagram;
    EXPECT_NE(datagram.find("sandbox-probe"), std::string::npos) << datagram;
}

TEST_F(SandboxTest, KeptPathsBelowTmpStayVisible) {
    char host_dir[] = "/tmp/sandbox-keep.XXXXXX";
    ASSERT_NE(mkdtemp(host_dir), nullptr);
    char other_dir[] = "/tmp/sandbox-hidden.XXXXXX";
    ASSERT_NE(mkdtemp(other_dir), nullptr);
    ASSERT_TRUE(write_file(std::string(host_dir) + "/marker", "kept\n"));
    SandboxRun run;
    run.process.argv = {"/bin/sh", "-c", std::string("cat ") + host_dir + "/marker; test -e " + other_dir +
                                             " && echo other dir visible"};
    run.keep = {host_dir, std::string(host_dir) + "/marker"};  // a file inside a kept directory too
    ProcessResult r = sandbox_run(sandbox_, run);
    unlink((std::string(host_dir) + "/marker").c_str());
    rmdir(host_dir);
    rmdir(other_dir);
    EXPECT_EQ(r.out, "kept\n") << describe(r);
}

}  // namespace
