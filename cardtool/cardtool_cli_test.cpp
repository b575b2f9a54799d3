// cardtool run as /usr/bin/cardtool in a sandbox, with fake driver hooks in
// /usr/libexec/X11/drv.d and configurations at their system paths.
#include <gtest/gtest.h>
#include <map>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.h"
#include "xconfig.h"

namespace {

const char kHookLog[] = "/tmp/fake-hooks/log";
const std::string kUsage =
    "cardtool - X Window System drivers setup utility.\n"
    "Usage: cardtool [-c | --config] [-p | --param] [-d | --driver] [-n | --nosetup] "
    "[-s | --setdrv new_driver] [configfile]\n"
    "       cardtool [-h | --help]\n"
    "\n"
    "Report bugs to <systools-bugs@localhost>\n";

std::string sample(const std::string &name)
{
    std::string content;
    EXPECT_TRUE(read_file(std::string(XORG_SAMPLES_DIR) + "/" + name, &content)) << name;
    return content;
}

std::string config_with_device(const std::string &device_body)
{
    return "Section \"Device\"\n\tIdentifier \"Card0\"\n" + device_body +
           "EndSection\n\nSection \"Screen\"\n\tIdentifier \"Screen0\"\n\tDevice \"Card0\"\n"
           "EndSection\n\nSection \"ServerLayout\"\n\tIdentifier \"Layout0\"\n\tScreen \"Screen0\"\n"
           "EndSection\n";
}

// Each Device's Identifier and Driver, as the real parser reads the file at path.
std::map<std::string, std::string> drivers_by_device(const std::string &path)
{
    std::map<std::string, std::string> drivers;
    XF86ConfigPtr kept = xf86configptr;
    xf86configptr = nullptr;
    xf86initConfigFiles();
    char *opened = xf86openConfigFile("%A", path.c_str(), nullptr);
    XF86ConfigPtr config = opened ? xf86readConfigFile() : nullptr;
    for (XF86ConfDevicePtr d = config ? config->conf_device_lst : nullptr; d;
         d = static_cast<XF86ConfDevicePtr>(d->list.next))
        drivers[d->dev_identifier] = d->dev_driver ? d->dev_driver : "(none)";
    if (config)
        free_config(config);
    free(opened);
    xf86closeConfigFile();
    xf86configptr = kept;
    return drivers;
}

// One run of cardtool and what it must print and end with.
struct CommandCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

class CardtoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SANDBOX_OR_SKIP(sandbox_);
        ASSERT_TRUE(sandbox_copy_file(sandbox_, CARDTOOL_BINARY, "/usr/bin/cardtool", 0755));
        ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/fake-hooks", 01777));
    }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    void install_hook(const std::string &name, int status = 0, mode_t mode = 0755)
    {
        ASSERT_TRUE(sandbox_copy_file(sandbox_, FAKE_HOOK_BINARY,
                                      "/usr/libexec/X11/drv.d/" + name, mode));
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/tmp/fake-hooks/" + name + ".status",
                                       std::to_string(status) + "\n"));
    }
    void install(const std::string &system_path, const std::string &content, mode_t mode = 0644)
    {
        ASSERT_TRUE(sandbox_write_file(sandbox_, system_path, content, mode)) << system_path;
    }
    std::string read(const std::string &system_path) const
    {
        std::string content;
        return read_file(sandbox_path(sandbox_, system_path), &content) ? content : "(missing)";
    }
    // Hidden names in a directory: a temporary file left behind would show here.
    std::string hidden_files(const std::string &directory)
    {
        return run_shell("ls -A " + directory + " | grep '^\\.'").out;
    }
    ProcessResult run_shell(const std::string &script, bool as_user = false)
    {
        SandboxRun run;
        run.process.argv = {"/bin/sh", "-c", script};
        run.process.timeout_seconds = 30;
        run.as_user = as_user;
        return sandbox_run(sandbox_, run);
    }
    ProcessResult cardtool(const std::vector<std::string> &args, const std::string &cwd = "",
                           bool as_user = false)
    {
        SandboxRun run;
        run.process.argv = {"/usr/bin/cardtool"};
        run.process.argv.insert(run.process.argv.end(), args.begin(), args.end());
        run.process.cwd = cwd;
        run.process.timeout_seconds = 30;
        run.as_user = as_user;
        return sandbox_run(sandbox_, run);
    }

    void expect_runs(std::span<const CommandCase> cases)
    {
        for (const CommandCase &c : cases) {
            ProcessResult r = cardtool(c.args);
            SCOPED_TRACE(testing::PrintToString(c.args));
            EXPECT_EQ(r.exit_code, c.status) << describe(r);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }

    Sandbox sandbox_;
};

TEST_F(CardtoolTest, OptionTableAndUsageTexts)
{
    install("/etc/X11/xorg.conf", sample("minimal-vesa.conf"));
    const std::string me = "/usr/bin/cardtool: ";
    const CommandCase cases[] = {
        {{"-h"}, 0, kUsage, ""},
        {{"--help"}, 0, kUsage, ""},
        {{"--he"}, 0, kUsage, ""},
        {{"-h", "-x"}, 0, kUsage, ""},
        {{"-c", "-h", "/nonexistent"}, 0, kUsage, ""},
        {{"-x", "-h"}, 1, "", me + "invalid option -- 'x'\n" + kUsage},
        {{"--bogus"}, 1, "", me + "unrecognized option '--bogus'\n" + kUsage},
        {{"--config=yes"}, 1, "", me + "option '--config' doesn't allow an argument\n" + kUsage},
        {{"-n", "-s"}, 1, "", me + "option requires an argument -- 's'\n" + kUsage},
        {{"--setdrv"}, 1, "", me + "option '--setdrv' requires an argument\n" + kUsage},
        {{"--conf", "--driv", "--nos"}, 1,
         "config file name: /etc/X11/xorg.conf\ndriver name: vesa\n", ""},
        {{"-cdn"}, 1, "config file name: /etc/X11/xorg.conf\ndriver name: vesa\n", ""},
        {{"-n"}, 1, "", ""},
    };
    expect_runs(cases);
    EXPECT_EQ(read("/etc/X11/xorg.conf"), sample("minimal-vesa.conf"));
    EXPECT_EQ(read(kHookLog), "(missing)");

    // The usage names the program by its base name, errors by argument 0 as given.
    ProcessResult r = run_shell("bash -c 'exec -a ./bin/ct /usr/bin/cardtool -y'");
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    std::string usage_as_ct = kUsage;
    for (size_t at; (at = usage_as_ct.find("cardtool")) != std::string::npos;)
        usage_as_ct.replace(at, 8, "ct");
    EXPECT_EQ(r.err, "./bin/ct: invalid option -- 'y'\n" + usage_as_ct);
}

TEST_F(CardtoolTest, RequestedNameRules)
{
    install("/etc/X11/xorg.conf", config_with_device("\tDriver \"vesa\"\n"));
    install("/etc/X11/custom.conf", config_with_device("\tDriver \"fbdev\"\n"));
    install("/etc/X11/-d", config_with_device("\tDriver \"radeon\"\n"));
    install("/usr/etc/X11/projroot.conf", config_with_device("\tDriver \"nouveau\"\n"));
    install("/tmp/work/local.conf", config_with_device("\tDriver \"intel\"\n"));
    install("/tmp/trial/xorg.conf", sample("dual-head.conf"));
    const std::string etc_vesa = "config file name: /etc/X11/xorg.conf\ndriver name: vesa\n";
    const std::string trial = "config file name: /tmp/trial/xorg.conf\ndriver name: modesetting\n";
    struct {
        std::vector<std::string> args;
        std::string cwd;
        std::string out;
    } cases[] = {
        {{"-c", "-d", "-n"}, "", etc_vesa},
        {{"-c", "-d", "-n", ""}, "", etc_vesa},
        {{"custom.conf", "-c", "-d", "-n"}, "", "config file name: /etc/X11/custom.conf\ndriver name: fbdev\n"},
        {{"-cdn", "projroot.conf"}, "", "config file name: /usr/etc/X11/projroot.conf\ndriver name: nouveau\n"},
        {{"-cdn", "local.conf"}, "/tmp/work", "config file name: local.conf\ndriver name: intel\n"},
        {{"-c", "/tmp/trial/xorg.conf", "-dn"}, "", trial},
        {{"-cdn", "/tmp/trial/xorg.conf", "custom.conf"}, "", trial},
        {{"-cn", "--", "-d"}, "", "config file name: /etc/X11/-d\n"},
    };
    for (const auto &c : cases) {
        ProcessResult r = cardtool(c.args, c.cwd);
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CardtoolTest, ErrorMessages)
{
    const std::string me = "/usr/bin/cardtool: ";
    install("/tmp/c/broken.conf", "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDrivr \"vesa\"\nEndSection\n");
    install("/tmp/c/no-layout.conf", "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n");
    install("/tmp/c/no-screen-entry.conf",
            "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n"
            "Section \"Screen\"\n\tIdentifier \"Screen0\"\n\tDevice \"Card0\"\nEndSection\n"
            "Section \"ServerLayout\"\n\tIdentifier \"Layout0\"\nEndSection\n");
    install("/tmp/c/no-driver.conf", config_with_device(""));
    install("/tmp/c/empty-driver.conf", config_with_device("\tDriver \"\"\n"));
    install("/tmp/c/undefined-device.conf",
            "Section \"Screen\"\n\tIdentifier \"S\"\n\tDevice \"Gone\"\nEndSection\n"
            "Section \"ServerLayout\"\n\tIdentifier \"L\"\n\tScreen \"S\"\nEndSection\n");
    install("/tmp/c/root-only.conf", sample("minimal-vesa.conf"), 0600);
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/c/directory.conf"));
    const std::string unavailable = ": device driver information not available\n";
    const CommandCase cases[] = {
        {{"xorg.conf"}, 1, "", me + "xorg.conf: unable to open config file: No such file or directory\n"},
        {{"-c", "/tmp/c/missing.conf"}, 1, "",
         me + "/tmp/c/missing.conf: unable to open config file: No such file or directory\n"},
        {{"-c", "-d", "/tmp/c/broken.conf"}, 1, "config file name: /tmp/c/broken.conf\n",
         "Parse error on line 3 of section Device in file /tmp/c/broken.conf\n"
         "\t\"Drivr\" is not a valid keyword in this section.\n" +
             me + "/tmp/c/broken.conf: unable to parse config file\n"},
        {{"-d", "/tmp/c/no-layout.conf"}, 1, "", me + "/tmp/c/no-layout.conf" + unavailable},
        {{"-d", "/tmp/c/no-screen-entry.conf"}, 1, "", me + "/tmp/c/no-screen-entry.conf" + unavailable},
        {{"-d", "/tmp/c/no-driver.conf"}, 1, "", me + "/tmp/c/no-driver.conf" + unavailable},
        {{"-d", "/tmp/c/empty-driver.conf"}, 1, "", me + "/tmp/c/empty-driver.conf" + unavailable},
        {{"-d", "/tmp/c/undefined-device.conf"}, 1, "", me + "/tmp/c/undefined-device.conf" + unavailable},
        {{"-c", "-s", "vesa", "/tmp/c/directory.conf"}, 1, "config file name: /tmp/c/directory.conf\n",
         me + "/tmp/c/directory.conf" + unavailable},
    };
    install_hook("x11");
    expect_runs(cases);
    ProcessResult r = cardtool({"/tmp/c/root-only.conf"}, "", true);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, me + "/tmp/c/root-only.conf: unable to open config file: Permission denied\n");
    EXPECT_EQ(read(kHookLog), "(missing)");
}

TEST_F(CardtoolTest, HookArgumentListsAndStatus)
{
    const std::string intel = "/usr/libexec/X11/drv.d/intel";
    const std::string x11 = "/usr/libexec/X11/drv.d/x11";
    struct {
        std::vector<std::string> args;
        std::string cwd;
        std::vector<std::pair<std::string, mode_t>> hooks;  // name, mode; status 40 + index
        int status;
        std::string log;
    } cases[] = {
        {{}, "", {{"intel", 0755}, {"x11", 0755}}, 40, intel + " [intel]\n"},
        {{"-p"}, "", {{"intel", 0755}}, 40, intel + " [intel] [/etc/X11/xorg.conf]\n"},
        {{"-p", "local.conf"}, "/tmp/work", {{"vesa", 0755}}, 40,
         "/usr/libexec/X11/drv.d/vesa [vesa] [local.conf]\n"},
        {{}, "", {{"x11", 0755}}, 40, x11 + " [x11]\n"},
        {{"-p"}, "", {{"x11", 0755}}, 40, x11 + " [x11]\n"},
        {{"-p"}, "", {{"intel", 0644}, {"x11", 0755}}, 41, x11 + " [x11]\n"},
        {{"-p"}, "", {{"intel", 0644}, {"x11", 0644}}, 1, ""},
        {{"-p"}, "", {}, 1, ""},
        {{"-n", "-p"}, "", {{"intel", 0755}, {"x11", 0755}}, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " with " + std::to_string(c.hooks.size()) + " hooks");
        TearDown();
        SetUp();
        install("/etc/X11/xorg.conf", sample("laptop-touchpad.conf"));
        install("/tmp/work/local.conf", sample("minimal-vesa.conf"));
        for (size_t i = 0; i < c.hooks.size(); i++)
            install_hook(c.hooks[i].first, 40 + static_cast<int>(i), c.hooks[i].second);
        ProcessResult r = cardtool(c.args, c.cwd);
        EXPECT_EQ(r.exit_code, c.status) << describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read(kHookLog), c.log.empty() ? "(missing)" : c.log);
    }
}

// conftrial runs cardtool as root on a caller's file: its Driver must not name a program
// outside the hook directory.
TEST_F(CardtoolTest, DriverNameWithASlashStartsOnlyTheFallback)
{
    install("/tmp/trial.conf", config_with_device("\tDriver \"../../../../tmp/evil\"\n"));
    ASSERT_TRUE(sandbox_copy_file(sandbox_, FAKE_HOOK_BINARY, "/tmp/evil", 0755));
    install_hook("x11", 4);
    ProcessResult r = cardtool({"-d", "-p", "/tmp/trial.conf"});
    EXPECT_EQ(r.exit_code, 4) << describe(r);
    EXPECT_EQ(r.out, "driver name: ../../../../tmp/evil\n");
    EXPECT_EQ(read(kHookLog), "/usr/libexec/X11/drv.d/x11 [x11]\n");
}

// The X server compares driver names ignoring case, '_', ' ' and '\t': the hook started is that
// of the driver the server loads when no hook has the name exactly as written.
TEST_F(CardtoolTest, HookOfTheDriverTheServerLoads)
{
    const std::string hooks = "/usr/libexec/X11/drv.d/";
    struct {
        std::string driver;  // in the file
        std::vector<std::string> args;
        std::vector<std::string> hooks;
        std::string log;
    } cases[] = {
        {"Intel", {"-p"}, {"intel", "x11"}, hooks + "intel [intel] [/tmp/trial.conf]\n"},
        {"Du_Mmy", {}, {"dummy", "x11"}, hooks + "dummy [dummy]\n"},
        {"Mode Set\tting", {}, {"modesetting"}, hooks + "modesetting [modesetting]\n"},
        {"Intel", {}, {"Intel", "intel"}, hooks + "Intel [Intel]\n"},
        {"Intel", {}, {"x11"}, hooks + "x11 [x11]\n"},
        {"vesa", {"-s", "FB_Dev"}, {"fbdev", "vesa"}, hooks + "fbdev [fbdev]\n"},
        {"../../../../tmp/Evil", {}, {"x11"}, hooks + "x11 [x11]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.driver + " " + testing::PrintToString(c.args));
        TearDown();
        SetUp();
        install("/tmp/trial.conf", config_with_device("\tDriver \"" + c.driver + "\"\n"));
        ASSERT_TRUE(sandbox_copy_file(sandbox_, FAKE_HOOK_BINARY, "/tmp/evil", 0755));
        for (const std::string &hook : c.hooks)
            install_hook(hook);
        std::vector<std::string> args = c.args;
        args.push_back("/tmp/trial.conf");
        ProcessResult r = cardtool(args);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(read(kHookLog), c.log);
    }
}

TEST_F(CardtoolTest, PrintedLinesReachAFileOrPipeBeforeTheHookTakesOver)
{
    install("/etc/X11/xorg.conf", sample("dual-head.conf"));
    install_hook("fbdev", 5);
    ProcessResult r = run_shell("/usr/bin/cardtool -c -d -s fbdev > /tmp/out.txt; echo $? >> /tmp/out.txt;"
                                "/usr/bin/cardtool -c -d | cat");
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(read("/tmp/out.txt"),
              "config file name: /etc/X11/xorg.conf\ndriver name: modesetting\n"
              "new driver name: fbdev\n5\n");
    EXPECT_EQ(r.out, "config file name: /etc/X11/xorg.conf\ndriver name: fbdev\n");
    EXPECT_EQ(read(kHookLog), "/usr/libexec/X11/drv.d/fbdev [fbdev]\n"
                              "/usr/libexec/X11/drv.d/fbdev [fbdev]\n");
}

TEST_F(CardtoolTest, SwitchRewritesTheFirstLayoutsFirstScreenDeviceOnly)
{
    install("/etc/X11/xorg.conf", sample("dual-head.conf"), 0640);
    ASSERT_TRUE(sandbox_chown(sandbox_, "/etc/X11/xorg.conf", 123, 456));
    install_hook("fbdev", 3);
    ProcessResult r = cardtool({"-d", "--setdrv=fbdev"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.out, "driver name: modesetting\nnew driver name: fbdev\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(kHookLog), "/usr/libexec/X11/drv.d/fbdev [fbdev]\n");

    std::string written = sandbox_path(sandbox_, "/etc/X11/xorg.conf");
    std::map<std::string, std::string> expected = {
        {"Card0 Head0", "modesetting"}, {"Card0 Head1", "modesetting"}, {"Old Card", "radeon"}};
    EXPECT_EQ(drivers_by_device(std::string(XORG_SAMPLES_DIR) + "/dual-head.conf"), expected);
    expected["Card0 Head0"] = "fbdev";
    EXPECT_EQ(drivers_by_device(written), expected);
    struct stat info{};
    ASSERT_EQ(stat(written.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, 123u);
    EXPECT_EQ(info.st_gid, 456u);
    EXPECT_EQ(hidden_files("/etc/X11"), "");
    // What the parser takes from the server symbols of compat/: split Match lists, and
    // AutoServerLayout "on" devices added to every layout ("off" ones to none).
    std::string text = read("/etc/X11/xorg.conf");
    EXPECT_NE(text.find("\tMatchProduct    \"USB Optical Mouse|Trackball\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"Screen Projector\" 0 0\n\tInputDevice    \"Mouse0\" \"CorePointer\"\n"
                        "\tInputDevice    \"Keyboard0\" \"CoreKeyboard\"\n"
                        "\tInputDevice    \"Graphics Tablet\"\nEndSection\n"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("InputDevice    \"Spare Keyboard\""), std::string::npos) << text;

    // The same name and an empty one are written too; a hook path ending in "/" cannot start.
    install_hook("x11", 9);
    r = cardtool({"-s", "fbdev", "-s", "", "-c"});
    EXPECT_EQ(r.exit_code, 9) << describe(r);
    EXPECT_EQ(r.out, "config file name: /etc/X11/xorg.conf\nnew driver name: \n");
    expected["Card0 Head0"] = "";
    EXPECT_EQ(drivers_by_device(written), expected);
}

TEST_F(CardtoolTest, SwitchThroughALinkReplacesItsTarget)
{
    install("/etc/X11/configs/office.conf", sample("dual-head.conf"));
    ASSERT_EQ(symlink("configs/office.conf", sandbox_path(sandbox_, "/etc/X11/xorg.conf").c_str()), 0);
    install_hook("vesa");
    ProcessResult r = cardtool({"-d", "-s", "vesa", "-n"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.out, "driver name: modesetting\nnew driver name: vesa\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(kHookLog), "(missing)");
    char target[256] = {};
    ASSERT_GT(readlink(sandbox_path(sandbox_, "/etc/X11/xorg.conf").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "configs/office.conf");
    EXPECT_EQ(drivers_by_device(sandbox_path(sandbox_, "/etc/X11/configs/office.conf"))["Card0 Head0"], "vesa");
    EXPECT_EQ(hidden_files("/etc/X11/configs"), "");
}

// The library writes in place and ignores write errors; a failed switch must leave the file
// exactly as it was, report the failure and start no hook.
TEST_F(CardtoolTest, FailedSwitchLeavesTheFileUnchanged)
{
    const std::string refused = "/usr/bin/cardtool: /etc/X11/xorg.conf: unable to write config file";
    struct {
        const char *what;
        const char *sample;
        std::string driver;
        std::string prepare;  // runs in the sandbox before cardtool, in the same namespace
        bool as_user;
        std::string err;
    } cases[] = {
        {"read-only mount", "dual-head.conf", "vesa",
         "mount --bind /etc/X11 /etc/X11 && mount -o remount,bind,ro /etc/X11", false,
         refused + ": Read-only file system\n"},
        {"directory not writable by the user", "dual-head.conf", "vesa",
         "chown 65534 /etc/X11/xorg.conf", true, refused + ": Permission denied\n"},
        {"full disk", "dual-head.conf", "vesa",
         "mount -t tmpfs -o size=64k tmpfs /etc/X11 && cp /tmp/original /etc/X11/xorg.conf && "
         "{ dd if=/dev/zero of=/etc/X11/filler bs=4k 2>/dev/null; true; }",
         false, refused + ": No space left on device\n"},
        // The parser's own complaint would name the hidden temporary file: one line of ours only.
        {"written back unreadable (quote in the driver name)", "dual-head.conf", "bad\"name", "true",
         false, refused + ": the rewritten file does not read back\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        const std::string original = sample(c.sample);
        install("/etc/X11/xorg.conf", original);
        install("/tmp/original", original);
        install_hook("vesa");
        install_hook("x11");
        // Run as a script so that the mounts made by prepare are seen; then keep what is left.
        std::string script = c.prepare + " || exit 99; " +
                             std::string(c.as_user ? "setpriv --reuid 65534 --regid 65534 --clear-groups " : "") +
                             "/usr/bin/cardtool -s '" + c.driver + "'; status=$?; "
                             "cp /etc/X11/xorg.conf /tmp/after; ls -A /etc/X11 | grep '^\\.' > /tmp/listing; "
                             "exit $status";
        ProcessResult r = run_shell(script);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.out, "new driver name: " + c.driver + "\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read("/tmp/after") == original) << read("/tmp/after");
        EXPECT_EQ(read("/tmp/listing"), "");
        EXPECT_EQ(read(kHookLog), "(missing)");
    }
}

}  // namespace
