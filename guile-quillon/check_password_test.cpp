// check-password in a real Guile. The real guile program and quillon_host (a Guile host built
// with the tests, instrumented in a sanitizer build) load the built library and run
// testing/quillon/check_password.scm inside a sandbox, where the fake checker sits at the
// checker's fixed path and records what it was given.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "sandbox.h"

namespace {

constexpr const char kCheckerPath[] = "/usr/lib/quillon/chkpwd";
constexpr const char kRecordPath[] = "/tmp/chkpwd-record";
constexpr const char kFakeStderr[] = "chkpwd fake: standard error\n";
constexpr const char kNoChild[] = "no child left\n";
// Has the script set SIGCHLD to SIG_IGN in the host.
constexpr const char kHostIgnoresSigchld[] = "QUILLON_TEST_SIGCHLD=SIG_IGN";

enum class Host { kGuile, kQuillonHost };

std::vector<Host> hosts_to_test()
{
#ifdef QUILLON_SANITIZED
    // An instrumented library cannot be loaded into the uninstrumented guile program.
    return {Host::kQuillonHost};
#else
    return {Host::kGuile, Host::kQuillonHost};
#endif
}

std::string host_name(Host host)
{
    return host == Host::kGuile ? "Guile" : "QuillonHost";
}

void PrintTo(Host host, std::ostream *out)
{
    *out << host_name(host);
}

// The bytes the checker must read: each field followed by one 0x00.
std::string fields(const std::vector<std::string> &values)
{
    std::string bytes;
    for (const std::string &value : values)
        bytes += value + '\0';
    return bytes;
}

// What the fake records when it read `input` with the given descriptors 0 to 2.
std::string expected_record(const std::string &input, const std::string &fd0 = "pipe",
                            const std::string &fd2 = "pipe")
{
    return std::string("argc=1\nargv[0]=") + kCheckerPath + "\nfd0=" + fd0 + "\nfd1=/dev/null\nfd2=" + fd2 +
           "\nstdin=" + std::to_string(input.size()) + "\n" + input;
}

std::string repeated(const std::string &text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

struct ScriptRun {
    std::vector<std::string> args;  // the script's mode and its arguments
    std::vector<std::string> env;   // CHKPWD_FAKE_* settings for the fake
    bool place_checker = true;
    int timeout_seconds = 60;
};

class CheckPassword {
protected:
    ProcessResult run_script(Host host, const ScriptRun &script)
    {
        unlink(sandbox_path(sandbox_, kRecordPath).c_str());
        unlink(sandbox_path(sandbox_, kCheckerPath).c_str());
        if (script.place_checker && !sandbox_copy_file(sandbox_, CHKPWD_FAKE, kCheckerPath, 0755)) {
            ADD_FAILURE() << "cannot place the fake checker";
            return {};
        }
        SandboxRun run;
        if (host == Host::kGuile)
            run.process.argv = {GUILE_PROGRAM, "--no-auto-compile", "-s", QUILLON_SCRIPT};
        else
            run.process.argv = {QUILLON_HOST, QUILLON_SCRIPT};
        run.process.argv.insert(run.process.argv.end(), script.args.begin(), script.args.end());
        run.process.env = {"GUILE_EXTENSIONS_PATH=" QUILLON_LIBRARY_DIR, "GUILE_AUTO_COMPILE=0",
                           std::string("CHKPWD_FAKE_RECORD=") + kRecordPath};
        run.process.env.insert(run.process.env.end(), script.env.begin(), script.env.end());
        run.process.timeout_seconds = script.timeout_seconds;
        for (const char *path : {QUILLON_LIBRARY_DIR, QUILLON_HOST, QUILLON_SCRIPT})
            if (std::string(path).rfind("/tmp/", 0) == 0)
                run.keep.push_back(path);
        return sandbox_run(sandbox_, run);
    }

    // What the fake recorded, or "<no record>" when it did not run.
    std::string record()
    {
        std::string content;
        return read_file(sandbox_path(sandbox_, kRecordPath), &content) ? content : "<no record>";
    }

    Sandbox sandbox_;
};

class CheckPasswordInHost : public CheckPassword, public testing::TestWithParam<Host> {
protected:
    void SetUp() override { SANDBOX_OR_SKIP(sandbox_); }
    void TearDown() override { sandbox_destroy(&sandbox_); }
};

INSTANTIATE_TEST_SUITE_P(Hosts, CheckPasswordInHost, testing::ValuesIn(hosts_to_test()),
                         [](const testing::TestParamInfo<Host> &info) { return host_name(info.param); });

struct ExchangeCase {
    const char *name;
    const char *user;  // Scheme expressions
    const char *password;
    std::vector<std::string> env;
    std::string sent;  // what the checker must read
    const char *verdict;
};

// The fake accepts a password that is the user name followed by "-secret", unless
// CHKPWD_FAKE_EXIT or CHKPWD_FAKE_SIGNAL says how it ends.
const ExchangeCase kExchangeCases[] = {
    {"EmptyStrings", "\"\"", "\"\"", {"CHKPWD_FAKE_EXIT=0"}, fields({"", ""}), "#t"},
    {"OrdinaryPair", "\"alice\"", "\"alice-secret\"", {}, fields({"alice", "alice-secret"}), "#t"},
    {"RejectedPair", "\"alice\"", "\"alice-guess\"", {}, fields({"alice", "alice-guess"}), "#f"},
    {"UserNameCutAtNul",
     "(string #\\b #\\o #\\b #\\nul #\\x)",
     "\"bob-secret\"",
     {},
     fields({"bob", "bob-secret"}),
     "#t"},
    {"PasswordCutAtNul",
     "\"carol\"",
     "(string-append \"carol-secret\" (string #\\nul) \"x\")",
     {},
     fields({"carol", "carol-secret"}),
     "#t"},
    {"PasswordLongerThanPipeBuffer",
     "\"dave\"",
     "(make-string 102400 #\\p)",
     {"CHKPWD_FAKE_EXIT=0"},
     fields({"dave", std::string(102400, 'p')}),
     "#t"},
    {"NonAsciiSentAsUtf8",
     "(string #\\z #\\o (integer->char 235))",
     "(string-append (string #\\z #\\o (integer->char 235)) \"-secret\")",
     {},
     fields({"zo\xc3\xab", "zo\xc3\xab-secret"}),
     "#t"},
    {"Status1", "\"erin\"", "\"erin-secret\"", {"CHKPWD_FAKE_EXIT=1"}, fields({"erin", "erin-secret"}), "#f"},
    {"Status7", "\"erin\"", "\"erin-secret\"", {"CHKPWD_FAKE_EXIT=7"}, fields({"erin", "erin-secret"}), "#f"},
    {"KilledBySignal",
     "\"erin\"",
     "\"erin-secret\"",
     {"CHKPWD_FAKE_SIGNAL=9"},
     fields({"erin", "erin-secret"}),
     "#f"},
    // A host that ignores SIGCHLD has its children reaped by the kernel: the verdict must still
    // be the checker's.
    {"AcceptedWhileTheHostIgnoresSigchld",
     "\"frank\"",
     "\"frank-secret\"",
     {kHostIgnoresSigchld},
     fields({"frank", "frank-secret"}),
     "#t"},
    {"Status7WhileTheHostIgnoresSigchld",
     "\"frank\"",
     "\"frank-secret\"",
     {kHostIgnoresSigchld, "CHKPWD_FAKE_EXIT=7"},
     fields({"frank", "frank-secret"}),
     "#f"},
};

// The exact bytes on the checker's standard input, its argument vector and descriptors, the
// verdict from its exit status alone, its standard output discarded and its standard error passed.
TEST_P(CheckPasswordInHost, SendsThePairAndTakesTheExitStatus)
{
    for (const ExchangeCase &c : kExchangeCases) {
        SCOPED_TRACE(c.name);
        ProcessResult result = run_script(GetParam(), {{"call", c.user, c.password}, c.env});
        EXPECT_EQ(result.exit_code, 0) << describe(result);
        EXPECT_EQ(result.out, std::string(c.verdict) + "\n" + kNoChild);
        EXPECT_EQ(result.err, kFakeStderr);
        EXPECT_EQ(record(), expected_record(c.sent));
    }
}

TEST_P(CheckPasswordInHost, MissingCheckerGivesFalseSilently)
{
    ScriptRun script{{"call", "\"alice\"", "\"alice-secret\""}, {}};
    script.place_checker = false;
    ProcessResult result = run_script(GetParam(), script);
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.out, std::string("#f\n") + kNoChild);
    EXPECT_EQ(result.err, "");
}

TEST_P(CheckPasswordInHost, WrongTypeNamesTheProcedureAndPositionAndStartsNothing)
{
    const struct {
        const char *first;
        const char *second;
        const char *position_and_value;
    } cases[] = {
        {"42", "\"alice-secret\"", "(1 42) (42)"},
        {"'alice", "\"alice-secret\"", "(1 alice) (alice)"},
        {"#f", "7", "(1 #f) (#f)"},
        {"\"alice\"", "'secret", "(2 secret) (secret)"},
        {"\"alice\"", "#\\a", "(2 #\\a) (#\\a)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        ProcessResult result = run_script(GetParam(), {{"wrong-type", c.first, c.second}, {}});
        EXPECT_EQ(result.exit_code, 0) << describe(result);
        EXPECT_EQ(result.out, std::string("(wrong-type-arg \"check-password\" \"Wrong type argument "
                                          "in position ~A: ~S\" ") +
                                  c.position_and_value + ")\n" + kNoChild);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(record(), "<no record>");
    }
}

// Eight threads at once, each user name longer than a pipe buffer so that every caller still
// holds its pipe's write end while the other checkers start. A checker that inherited another
// call's write end would never see end of file: the run would hang until its timeout.
TEST_P(CheckPasswordInHost, ConcurrentCallsEachGetTheirOwnVerdict)
{
    for (const char *sigchld : {"QUILLON_TEST_SIGCHLD=default", kHostIgnoresSigchld}) {
        SCOPED_TRACE(sigchld);
        ScriptRun script{{"threads", "8", "70000"}, {"CHKPWD_FAKE_SLEEP_BEFORE_MS=100", sigchld}};
        script.timeout_seconds = 30;
        ProcessResult result = run_script(GetParam(), script);
        EXPECT_FALSE(result.timed_out) << describe(result);
        EXPECT_EQ(result.exit_code, 0) << describe(result);
        EXPECT_EQ(result.out, std::string("(#t #f #t #f #t #f #t #f)\n") + kNoChild);
        EXPECT_EQ(result.err, repeated(kFakeStderr, 8));
    }
}

// The checker has ended before the 100 KB password is written, so the write meets a broken
// pipe, with the host's SIGPIPE at its default action (ending the process).
TEST_P(CheckPasswordInHost, BrokenPipeLeavesHostAndItsSignalStateAlone)
{
    const struct {
        const char *name;
        bool place_checker;
        std::vector<std::string> env;
        const char *verdict;
    } cases[] = {
        {"MissingChecker", false, {}, "#f"},
        {"AcceptsWithoutReading", true, {"CHKPWD_FAKE_NO_READ=1", "CHKPWD_FAKE_EXIT=0"}, "#t"},
        {"RejectsWithoutReading", true, {"CHKPWD_FAKE_NO_READ=1", "CHKPWD_FAKE_EXIT=3"}, "#f"},
    };
    std::vector<std::vector<std::string>> masks = {{}};
    if (GetParam() == Host::kQuillonHost)
        masks.push_back({"block"});  // the host itself has SIGPIPE blocked
    for (const auto &c : cases) {
        for (const std::vector<std::string> &mask : masks) {
            SCOPED_TRACE(std::string(c.name) + (mask.empty() ? "" : " with SIGPIPE blocked"));
            ScriptRun script{{"sigpipe", "\"alice\"", "(make-string 102400 #\\p)"}, c.env};
            script.args.insert(script.args.end(), mask.begin(), mask.end());
            script.place_checker = c.place_checker;
            ProcessResult result = run_script(GetParam(), script);
            EXPECT_EQ(result.term_signal, 0) << describe(result);
            EXPECT_EQ(result.exit_code, 0) << describe(result);
            EXPECT_EQ(result.out, std::string(c.verdict) + "\nsignal state unchanged\n" + kNoChild);
            EXPECT_EQ(result.err, "");
        }
    }
}

// The host has closed some of descriptors 0 to 2, so the pipe and "/dev/null" land there.
TEST_P(CheckPasswordInHost, ClosedStandardDescriptorsStillGiveTheCheckerItsInputAndOutput)
{
    const struct {
        const char *closed;
        const char *fd2;  // the checker's standard error is the host's, closed or not
    } cases[] = {
        {"(0)", "pipe"},   {"(1)", "pipe"},     {"(2)", "closed"},
        {"(0 1)", "pipe"}, {"(1 2)", "closed"}, {"(0 1 2)", "closed"},
    };
    const std::string verdict_file = "/tmp/verdict";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.closed);
        unlink(sandbox_path(sandbox_, verdict_file).c_str());
        ProcessResult result = run_script(
            GetParam(), {{"call-closed", c.closed, "\"erin\"", "\"erin-secret\"", verdict_file}, {}});
        EXPECT_EQ(result.exit_code, 0) << describe(result);
        std::string verdict;
        EXPECT_TRUE(read_file(sandbox_path(sandbox_, verdict_file), &verdict));
        EXPECT_EQ(verdict, "#t\n");
        EXPECT_EQ(record(), expected_record(fields({"erin", "erin-secret"}), "pipe", c.fd2));
    }
}

// Each call sends a user name and a password of 10 KB: copies that were not freed would leave
// 20 MB behind, which quillon_host can see.
TEST_P(CheckPasswordInHost, ThousandCallsLeakNoDescriptorNoMemoryAndNoChild)
{
    ScriptRun script{{"repeat", "1000"}, {}};
    script.timeout_seconds = 300;
    ProcessResult result = run_script(GetParam(), script);
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    std::string memory = GetParam() == Host::kQuillonHost ? "memory kept under 1 MB\n" : "";
    EXPECT_EQ(result.out, "1000 accepted\ndescriptors unchanged\n" + memory + kNoChild);
    EXPECT_EQ(result.err, repeated(kFakeStderr, 1001));
}

class CheckPasswordUnderSignals : public CheckPassword, public testing::Test {
protected:
    void SetUp() override { SANDBOX_OR_SKIP(sandbox_); }
    void TearDown() override { sandbox_destroy(&sandbox_); }
};

// A signal handler without SA_RESTART fires about every millisecond in the calling thread while
// the first write waits for the checker (the user name is longer than a pipe buffer) and while
// the call waits for the checker to end: the write must be finished and the wait resumed.
TEST_F(CheckPasswordUnderSignals, InterruptedWritesAndWaitKeepTheVerdictAndReapTheChild)
{
    const std::string user(70000, 'g');
    ProcessResult result = run_script(
        Host::kQuillonHost,
        {{"eintr", "(make-string 70000 #\\g)", "(string-append (make-string 70000 #\\g) \"-secret\")"},
         {"CHKPWD_FAKE_SLEEP_BEFORE_MS=300", "CHKPWD_FAKE_SLEEP_AFTER_MS=300"}});
    EXPECT_EQ(result.exit_code, 0) << describe(result);
    EXPECT_EQ(result.out, std::string("#t\ninterrupted\n") + kNoChild);
    EXPECT_EQ(result.err, kFakeStderr);
    EXPECT_EQ(record(), expected_record(fields({user, user + "-secret"})));
}

}  // namespace
