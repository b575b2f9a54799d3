// Process-level tests of mixer-autosave: the real add-on talks over real libdbus to fake-hald,
// whose log of received calls (with monotonic times) is what the tests read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fake_hald_client.h"
#include "process.h"
#include "sandbox.h"

namespace {

constexpr char kUdi[] = "/org/freedesktop/Hal/devices/pci_8086_293e_alsa_control__1";
constexpr char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
constexpr int64_t kSecond = 1000000000;

// One fake daemon and one add-on in a scratch directory of their own; both are killed and the
// directory removed when it goes out of scope.
struct Session {
    std::string dir = make_scratch_dir("mixer-autosave-test");
    FakeHald hald;
    BackgroundProcess addon;
    ~Session()
    {
        stop_background(&addon);
        stop_background(&hald.process);
        remove_scratch_dir(dir);
    }
    std::vector<HalCall> calls() const { return read_hal_log(hald.log_path); }
    std::string addon_err() const
    {
        std::string text;
        read_file(dir + "/addon.err", &text);
        return text;
    }
};

void start_hald(Session *session, const std::vector<std::string> &options)
{
    ASSERT_FALSE(session->dir.empty());
    std::string why;
    ASSERT_TRUE(start_fake_hald(session->dir, options, &session->hald, &why)) << why;
}

// Starts the add-on (behind the wrapper command, if any) with UDI and the daemon's address.
void start_addon(Session *session, std::vector<std::string> wrapper = {}, std::vector<std::string> set = {},
                 std::vector<std::string> unset = {})
{
    BackgroundSpec params;
    params.process.argv = std::move(wrapper);
    params.process.argv.push_back(MIXER_AUTOSAVE_PATH);
    // The case's own settings and removals replace these.
    for (std::string entry : {std::string("UDI=") + kUdi, "HALD_DIRECT_ADDR=" + session->hald.address}) {
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const std::string &own : set)
            replaced = replaced || own.rfind(name + "=", 0) == 0;
        if (!replaced)
            params.process.env.push_back(entry);
    }
    params.process.env.insert(params.process.env.end(), set.begin(), set.end());
    params.process.unset_env = std::move(unset);
    params.err_path = session->dir + "/addon.err";
    std::string why;
    ASSERT_TRUE(start_background(params, &session->addon, &why)) << why;
}

// Environment that makes the add-on's clock, sleep and D-Bus time-outs run 100 times faster.
std::vector<std::string> faster_time()
{
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=+0 x100"};
#if defined(__SANITIZE_ADDRESS__)
    const char *asan = getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "verify_asan_link_order=0");
#endif
    return env;
}

std::vector<std::string> members(const std::vector<HalCall> &calls)
{
    std::vector<std::string> names;
    for (const HalCall &call : calls)
        names.push_back(call.member);
    return names;
}

std::vector<std::string> start_then_saves(size_t saves)
{
    std::vector<std::string> names = {"AddonIsReady", "RestoreMixer", "GetPropertyInteger"};
    names.insert(names.end(), saves, "SaveMixer");
    return names;
}

TEST(MixerAutosave, RestoresReadsTheIntervalOnceThenSavesAfterEachFullInterval)
{
    struct Case {
        int interval;
        size_t saves;
    } cases[] = {{1, 3}, {2, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval));
        Session session;
        ASSERT_NO_FATAL_FAILURE(start_hald(&session, {"--interval", std::to_string(c.interval)}));
        ASSERT_NO_FATAL_FAILURE(start_addon(&session));
        std::vector<HalCall> calls = wait_for_calls(session.hald.log_path, "SaveMixer", c.saves,
                                                    (c.interval * static_cast<int>(c.saves) + 10) * 1000);
        stop_background(&session.addon);
        calls.resize(std::min(calls.size(), c.saves + 3));
        ASSERT_EQ(members(calls), start_then_saves(c.saves)) << session.addon_err();

        for (const HalCall &call : calls) {
            SCOPED_TRACE(call.member);
            EXPECT_EQ(call.destination, "org.freedesktop.Hal");
            EXPECT_EQ(call.path, kUdi);
        }
        EXPECT_EQ(calls[0].interface, "org.freedesktop.Hal.Device");
        EXPECT_EQ(calls[0].signature, "s");
        EXPECT_EQ(calls[0].argument, kUdi);
        EXPECT_EQ(calls[2].interface, "org.freedesktop.Hal.Device");
        EXPECT_EQ(calls[2].signature, "s");
        EXPECT_EQ(calls[2].argument, "alsa.mixed.autosave_interval");
        for (const HalCall &call : calls) {
            if (call.member != "RestoreMixer" && call.member != "SaveMixer")
                continue;
            EXPECT_EQ(call.interface, "org.freedesktop.Hal.Device.Alsa") << call.member;
            EXPECT_EQ(call.signature, "") << call.member << " carried arguments";
        }

        // Each save follows the previous call by the whole interval (the daemon stamps a call
        // before it answers, so the gap cannot be shorter), and not by much more.
        const int64_t interval = c.interval * kSecond, slack = kSecond * 3 / 4;
        for (size_t i = 3; i < calls.size(); ++i) {
            int64_t gap = calls[i].time_ns - calls[i - 1].time_ns;
            EXPECT_GE(gap, interval) << "save " << i - 2 << " came early";
            EXPECT_LE(gap, interval + slack) << "save " << i - 2 << " came late";
        }
    }
}

// The sleep is observed by tracing clock_nanosleep, so 600 seconds need not be waited out.
TEST(MixerAutosave, SleepsForThePropertyOr600SecondsWhenItIsNotPositive)
{
    struct Case {
        std::vector<std::string> property;
        long seconds;
    } cases[] = {
        {{"--interval", "1"}, 1},
        {{"--interval", "7"}, 7},
        {{"--interval", "2147483647"}, 2147483647},
        {{"--interval", "0"}, 600},
        {{"--interval", "-1"}, 600},
        {{"--interval", "-2147483648"}, 600},
        {{}, 600},                          // no such property
        {{"--interval-string", "5"}, 600},  // a value that is not an int32
    };
    const std::regex sleep_call(R"(clock_nanosleep\([^{]*\{tv_sec=(\d+), tv_nsec=(\d+)\})");
    for (const Case &c : cases) {
        std::string name = c.property.empty() ? "missing" : c.property[0] + " " + c.property[1];
        SCOPED_TRACE(name);
        Session session;
        ASSERT_NO_FATAL_FAILURE(start_hald(&session, c.property));
        std::string trace_path = session.dir + "/strace.out";
        ASSERT_NO_FATAL_FAILURE(
            start_addon(&session, {"strace", "-o", trace_path, "-e", "trace=clock_nanosleep"}));

        std::smatch match;
        std::string trace;
        for (int waited = 0; waited < 10000; waited += 10) {
            read_file(trace_path, &trace);
            if (std::regex_search(trace, match, sleep_call))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<HalCall> calls = session.calls();
        stop_background(&session.addon);
        ASSERT_FALSE(match.empty()) << "no sleep seen; trace: " << trace << session.addon_err();
        EXPECT_EQ(std::stol(match[1]), c.seconds);
        EXPECT_EQ(match[2], "0");
        if (c.seconds > 1) {
            EXPECT_EQ(members(calls), start_then_saves(0)) << "a call was sent before the first sleep ended";
        }
    }
}

// Failed and unanswered calls are ignored. Time runs 100 times faster here, so the library's
// 25-second default time-out for a call that gets no reply passes in a quarter of a second.
TEST(MixerAutosave, FailedOrUnansweredCallsDoNotStopTheSaveLoop)
{
    const std::vector<std::string> cases[] = {
        {"--restore", "error"}, {"--restore", "none"},   {"--save", "error"},
        {"--save", "none"},     {"--save", "alternate"},
    };
    for (const auto &answers : cases) {
        SCOPED_TRACE(answers[0] + " " + answers[1]);
        Session session;
        std::vector<std::string> options = {"--interval", "1"};
        options.insert(options.end(), answers.begin(), answers.end());
        ASSERT_NO_FATAL_FAILURE(start_hald(&session, options));
        ASSERT_NO_FATAL_FAILURE(start_addon(&session, {}, faster_time()));
        std::vector<HalCall> calls = wait_for_calls(session.hald.log_path, "SaveMixer", 4, 20000);
        stop_background(&session.addon);
        calls.resize(std::min<size_t>(calls.size(), 7));
        EXPECT_EQ(members(calls), start_then_saves(4)) << session.addon_err();
        EXPECT_EQ(session.addon_err(), "");
    }
}

// Waits until the process is blocked in clock_nanosleep, so that it is stopped between calls.
bool wait_until_sleeping(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        std::string syscall;
        if (read_file("/proc/" + std::to_string(pid) + "/syscall", &syscall) && syscall.rfind("230 ", 0) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// A lost connection is one more failed call: the add-on neither ends nor is killed by SIGPIPE
// when it writes to the closed socket. At 100 times the speed, a second is a hundred saves.
TEST(MixerAutosave, KeepsItsLoopWhenTheDaemonGoesAway)
{
    Session session;
    ASSERT_NO_FATAL_FAILURE(start_hald(&session, {"--interval", "1"}));
    ASSERT_NO_FATAL_FAILURE(start_addon(&session, {}, faster_time()));
    // At this speed a busy machine may let a second save in before the log is read.
    ASSERT_GE(count_calls(wait_for_calls(session.hald.log_path, "SaveMixer", 1, 10000), "SaveMixer"), 1u);
    stop_background(&session.hald.process);
    int status = 0;
    EXPECT_FALSE(wait_background(&session.addon, 1000, &status))
        << "the add-on ended, wait status " << status;
    EXPECT_TRUE(wait_until_sleeping(session.addon.pid, 5000));
    EXPECT_EQ(session.addon_err(), "");
}

TEST(MixerAutosave, EndsWithStatus1AndSendsNothingWhenNotReadyOrWithoutAUsableUdi)
{
    struct Case {
        const char *name;
        std::vector<std::string> hald_options;
        std::vector<std::string> set;
        std::vector<std::string> unset;
        std::vector<std::string> expected_calls;
    } cases[] = {
        {"daemon refuses", {"--not-ready"}, {}, {}, {"AddonIsReady"}},
        {"UDI unset", {}, {}, {"UDI"}, {}},
        {"UDI not a device", {}, {"UDI=/org/freedesktop/Hal/other/x"}, {}, {}},
        {"UDI not an object path", {}, {"UDI=/org/freedesktop/Hal/devices/card-0"}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        ASSERT_NO_FATAL_FAILURE(start_hald(&session, c.hald_options));
        ASSERT_NO_FATAL_FAILURE(start_addon(&session, {}, c.set, c.unset));
        int status = 0;
        ASSERT_TRUE(wait_background(&session.addon, 10000, &status)) << "the add-on did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
        // Once the add-on is gone the daemon sees the connection close and ends; by then its
        // log is complete.
        int hald_status = 0;
        EXPECT_TRUE(wait_background(&session.hald.process, 10000, &hald_status));
        EXPECT_EQ(members(session.calls()), c.expected_calls);
        EXPECT_EQ(session.addon_err(), "");
    }
}

// Syslog is checked at /dev/log itself: inside a sandbox, a datagram socket of the test's own is
// mounted there, and what the add-on sends to it is read back.
class MixerAutosaveSyslog : public ::testing::Test {
protected:
    void SetUp() override
    {
        SANDBOX_OR_SKIP(sandbox_);
        socket_path_ = sandbox_.dir + "/syslog.socket";
        log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(log_fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socket_path_.size(), sizeof address.sun_path);
        socket_path_.copy(address.sun_path, socket_path_.size());
        ASSERT_EQ(bind(log_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
            << strerror(errno);
    }
    void TearDown() override
    {
        if (log_fd_ >= 0)
            close(log_fd_);
        sandbox_destroy(&sandbox_);
    }

    // Runs the add-on in the sandbox with exactly this environment (plus PATH).
    ProcessResult run_addon(std::vector<std::string> env, const std::string &kept_dir = "", int timeout = 20)
    {
        SandboxRun run;
        run.process.argv = {MIXER_AUTOSAVE_PATH};
        run.process.inherit_env = false;
        run.process.env = std::move(env);
        run.process.env.push_back("PATH=/usr/bin:/bin");
        run.process.timeout_seconds = timeout;
        run.bind_files = {{socket_path_, "/dev/log"}};
        if (!kept_dir.empty())
            run.keep = {kept_dir};
        // A build tree below /tmp would be hidden by the sandbox's own /tmp.
        const std::string addon = MIXER_AUTOSAVE_PATH;
        if (addon.rfind("/tmp/", 0) == 0)
            run.keep.push_back(addon.substr(0, addon.rfind('/')));
        return sandbox_run(sandbox_, run);
    }

    std::vector<std::string> datagrams()
    {
        std::vector<std::string> received;
        char buffer[2048];
        ssize_t n;
        while ((n = recv(log_fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
            received.emplace_back(buffer, static_cast<size_t>(n));
        return received;
    }

    Sandbox sandbox_;
    std::string socket_path_;
    int log_fd_ = -1;
};

TEST_F(MixerAutosaveSyslog, NoContextLogsOneLineAtInfoWithTheReasonAndEndsWithStatus1)
{
    struct Case {
        const char *address;
        std::string reason;
    } cases[] = {
        {nullptr, "HALD_DIRECT_ADDR is not set: no address of the HAL daemon to connect to"},
        {"unix:path=/nonexistent/hald.socket", "/nonexistent/hald.socket"},
        {"no-address-here", ""},
    };
    // LOG_INFO with libc's default facility LOG_USER is <14>; the identity is the program name.
    const std::regex line(R"(<14>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d mixer-autosave: )"
                          R"(Unable to initialise libhal context: (.+))");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address ? c.address : "unset");
        std::vector<std::string> env = {std::string("UDI=") + kUdi};
        if (c.address)
            env.push_back(std::string("HALD_DIRECT_ADDR=") + c.address);
        ProcessResult result = run_addon(env);
        EXPECT_EQ(result.exit_code, 1) << describe(result);
        EXPECT_EQ(result.err, "");
        std::vector<std::string> sent = datagrams();
        ASSERT_EQ(sent.size(), 1u);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(sent[0], match, line)) << sent[0];
        EXPECT_NE(match[1].str().find(c.reason), std::string::npos) << sent[0];
    }
}

TEST_F(MixerAutosaveSyslog, NothingIsLoggedWhenNotReadyOrWhileRunning)
{
    struct Case {
        const char *name;
        std::vector<std::string> hald_options;
        int timeout;
        int exit_code;
    } cases[] = {
        {"not ready", {"--not-ready"}, 20, 1},
        {"running", {"--interval", "1", "--save", "alternate"}, 3, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        ASSERT_NO_FATAL_FAILURE(start_hald(&session, c.hald_options));
        ProcessResult result = run_addon(
            {std::string("UDI=") + kUdi, "HALD_DIRECT_ADDR=" + session.hald.address}, session.dir, c.timeout);
        EXPECT_EQ(result.exit_code, c.exit_code) << describe(result);
        EXPECT_EQ(result.timed_out, c.exit_code == -1) << describe(result);
        EXPECT_EQ(datagrams(), std::vector<std::string>{});
        if (c.exit_code == -1) {
            EXPECT_GE(count_calls(session.calls(), "SaveMixer"), 1u) << "the add-on never reached its loop";
        }
    }
}

struct HeapAtExit {
    long in_use_bytes = -1, in_use_blocks = -1, definitely_lost = -1, errors = -1;
};

// Runs the add-on under valgrind until it has sent `saves` saves, stops it with SIGTERM while it
// sleeps, and reads valgrind's summary.
void run_under_valgrind(size_t saves, HeapAtExit *heap)
{
    Session session;
    ASSERT_NO_FATAL_FAILURE(start_hald(&session, {"--interval", "1", "--save", "alternate"}));
    std::string report = session.dir + "/valgrind.log";
    ASSERT_NO_FATAL_FAILURE(start_addon(
        &session,
        {"valgrind", "--leak-check=full", "--log-file=" + report, "--suppressions=" FAKETIME_SUPPRESSIONS},
        faster_time()));
    std::vector<HalCall> calls = wait_for_calls(session.hald.log_path, "SaveMixer", saves, 120000);
    ASSERT_EQ(count_calls(calls, "SaveMixer"), saves) << "faketime did not make the intervals short";
    ASSERT_TRUE(wait_until_sleeping(session.addon.pid, 5000));
    int status = stop_background(&session.addon, SIGTERM, 30000);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;

    std::string text;
    ASSERT_TRUE(read_file(report, &text));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(text, m, std::regex(R"(in use at exit: ([\d,]+) bytes in ([\d,]+) blocks)")))
        << text;
    auto number = [](std::string digits) {
        std::erase(digits, ',');
        return std::stol(digits);
    };
    heap->in_use_bytes = number(m[1]);
    heap->in_use_blocks = number(m[2]);
    if (std::regex_search(text, m, std::regex(R"(definitely lost: ([\d,]+) bytes)")))
        heap->definitely_lost = number(m[1]);
    if (std::regex_search(text, m, std::regex(R"(ERROR SUMMARY: ([\d,]+) errors)")))
        heap->errors = number(m[1]);
    EXPECT_EQ(heap->errors, 0) << text;
    EXPECT_EQ(heap->definitely_lost, 0) << text;
}

// Hundreds of saves, half of them failing, leave the heap as a few saves leave it.
TEST(MixerAutosave, MemoryDoesNotGrowOverHundredsOfSaves)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "valgrind cannot run an AddressSanitizer build; the normal build runs this test";
#endif
    HeapAtExit few, many;
    ASSERT_NO_FATAL_FAILURE(run_under_valgrind(20, &few));
    ASSERT_NO_FATAL_FAILURE(run_under_valgrind(300, &many));
    EXPECT_EQ(many.in_use_blocks, few.in_use_blocks);
    EXPECT_LE(many.in_use_bytes - few.in_use_bytes, 256)
        << "the heap grew by " << many.in_use_bytes - few.in_use_bytes << " bytes";
}

}  // namespace
