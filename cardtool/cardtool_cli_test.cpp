// cardtool run as /usr/bin/cardtool in a sandbox, with fake driver hooks in
// /usr/libexec/X11/drv.d and configurations at their system paths.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.h"
#include "xconfig.h"

namespace {

// The fake hooks record each start here as the hook's path followed by its arguments in brackets,
// as the expected logs below show; read() gives "(missing)" for it when no hook started.
const char kHookLog[] = "/var/tmp/fake-hooks/log";
// usage() names the program by the base name of argument 0, so each "cardtool" here comes from
// running it as /usr/bin/cardtool.
const std::string kUsage = "cardtool - X Window System drivers setup utility.\n"
                           "Usage: cardtool [-c | --config] [-p | --param] [-d | --driver] [-n | --nosetup] "
                           "[-s | --setdrv new_driver] [configfile]\n"
                           "       cardtool [-h | --help]\n"
                           "\n"
                           "Report bugs to <systools-bugs@localhost>\n";

// Reads a sample configuration from XORG_SAMPLES_DIR; a missing sample is a non-fatal failure and
// gives an empty string, so the test goes on with an empty configuration.
std::string sample(const std::string &name)
{
    std::string content;
    EXPECT_TRUE(read_file(std::string(XORG_SAMPLES_DIR) + "/" + name, &content)) << name;
    return content;
}

// The only layout uses Screen0 and Screen0 uses Card0, the device a switch rewrites. device_body
// goes in as it is and must end in a newline, as in "\tDriver \"vesa\"\n"; with an empty body the
// device has no Driver line.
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
    // Keyed by Identifier, so a second Device with the same Identifier replaces the first.
    std::map<std::string, std::string> drivers;
    // xf86configptr is set aside here and put back at the end, so the global is as it was once
    // this read is done.
    XF86ConfigPtr kept = xf86configptr;
    xf86configptr = nullptr;
    // As in cardtool's main, the scanner is set up before any file is opened.
    xf86initConfigFiles();
    // The "%A" template takes path as given, so only that file is tried; a file that does not open
    // or does not parse gives an empty map.
    char *opened = xf86openConfigFile("%A", path.c_str(), nullptr);
    XF86ConfigPtr config = opened ? xf86readConfigFile() : nullptr;
    // Walks the parsed Device sections in file order through list.next; a device without a Driver
    // line maps to "(none)".
    for (XF86ConfDevicePtr d = config ? config->conf_device_lst : nullptr; d;
         d = static_cast<XF86ConfDevicePtr>(d->list.next))
        drivers[d->dev_identifier] = d->dev_driver ? d->dev_driver : "(none)";
    if (config)
        xf86freeConfig(config);
    free(opened);
    xf86closeConfigFile();
    xf86configptr = kept;
    return drivers;
}

// One token of a configuration line as the parser's scanner splits it: a quoted string, a
// number, a '-' or ',' standing alone, or a word.
struct Token {
    // The kind tells same_token how to compare text: words by keyword form, numbers by value, the
    // rest exactly.
    char kind;  // 's', 'n', '-', ',' or 'w'
    std::string text;
};

// Splits only for comparison: "HorizSync 31.47 - 81.25" gives a word, a number, '-' and a number,
// while "-hsync" stays one word because a letter follows the '-'.
std::vector<Token> tokens_of_line(const std::string &line)
{
    std::vector<Token> tokens;
    size_t at = 0;
    while (at < line.size()) {
        char c = line[at];
        // Decides whether a '-' or ',' starts a word such as "-hsync" or stands alone.
        bool next_is_alpha = at + 1 < line.size() && isalpha(static_cast<unsigned char>(line[at + 1]));
        if (c == ' ' || c == '\t' || c == '\r') {
            at++;
        } else if (c == '#') {
            // A '#' outside a quoted string ends the line's tokens; inside one it is kept, as the
            // quoted branch skips straight to the closing quote.
            break;
        } else if (c == '"') {
            // An unclosed quote runs to the end of the line; at then passes the line's size and
            // the loop ends.
            size_t end = line.find('"', at + 1);
            end = end == std::string::npos ? line.size() : end;
            tokens.push_back({'s', line.substr(at + 1, end - at - 1)});
            at = end + 1;
        } else if ((c == '-' || c == ',') && !next_is_alpha) {
            tokens.push_back({c, std::string(1, c)});
            at++;
        } else {
            // A word or number runs to the next blank or '#', so "1,2,3" is one number token, and
            // "0x10" is a number because of its first character.
            size_t end = line.find_first_of(" \t\r#", at);
            end = end == std::string::npos ? line.size() : end;
            std::string text = line.substr(at, end - at);
            tokens.push_back({isdigit(static_cast<unsigned char>(c)) ? 'n' : 'w', text});
            at = end;
        }
    }
    return tokens;
}

// Words as the parser compares keywords: case and '_' do not count.
std::string keyword_form(const std::string &word)
{
    // "Option" and "OPTION" both give "option", and "+HSync" matches "+hsync", so a mode flag
    // written back in another case still states its line.
    std::string form;
    for (char c : word)
        if (c != '_')
            form += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return form;
}

// Numbers are the same when the parser reads the same integer and the same real from them.
bool same_token(const Token &a, const Token &b)
{
    // Tokens of different kinds never match, so the string "7" and the number 7 differ.
    if (a.kind != b.kind)
        return false;
    if (a.kind == 'w')
        return keyword_form(a.text) == keyword_form(b.text);
    // Both readings are needed: strtoul with base 0 reads a leading 0 as octal, so "025" and "21"
    // both give 21, but atof gives 25 and 21, so they differ; "74.25" and "74.250" agree on both.
    if (a.kind == 'n')
        return strtoul(a.text.c_str(), nullptr, 0) == strtoul(b.text.c_str(), nullptr, 0) &&
               atof(a.text.c_str()) == atof(b.text.c_str());
    // Strings, '-' and ',' compare exactly, so a quoted name keeps its case.
    return a.text == b.text;
}

// Lines match only with the same number of tokens, pair by pair.
bool same_line(const std::vector<Token> &a, const std::vector<Token> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_token);
}

std::vector<std::vector<Token>> token_lines(const std::string &text)
{
    // Lines with no tokens, blank or comment only, are dropped here, so the lines of a section are
    // counted without them.
    std::vector<std::vector<Token>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (std::vector<Token> tokens = tokens_of_line(line); !tokens.empty())
            lines.push_back(tokens);
    return lines;
}

// Whether one Section of that name in text holds the lines of wanted one after another (tokens
// compared, comments and blank lines aside).
bool section_states(const std::string &text, const std::string &section, const std::string &wanted)
{
    const std::vector<std::vector<Token>> lines = token_lines(text);
    const std::vector<std::vector<Token>> want = token_lines(wanted);
    // The header is the word Section, in any case, followed by the name exactly as quoted; a
    // comment after it on the same line is not a token, so that line still matches.
    const std::vector<Token> header = {{'w', "Section"}, {'s', section}};
    // Each Section of that name is tried in turn; the first that holds the wanted lines decides.
    for (size_t start = 0; start < lines.size(); start++) {
        if (!same_line(lines[start], header))
            continue;
        // The section runs to the next EndSection line or to the end of the text; EndSubSection
        // has another keyword form and stays inside, so subsection lines can be wanted too.
        size_t end = start + 1;
        while (end < lines.size() && !same_line(lines[end], {{'w', "EndSection"}}))
            end++;
        // Tries each start inside the section, and the wanted lines must follow one another there;
        // an empty wanted text matches any section of that name.
        for (size_t at = start + 1; at + want.size() <= end; at++)
            if (std::equal(want.begin(), want.end(), lines.begin() + static_cast<long>(at), same_line))
                return true;
    }
    return false;
}

// One run of cardtool and what it must print and end with.
struct CommandCase {
    // Arguments after /usr/bin/cardtool; status, out and err are compared exactly, so an empty
    // expected string means nothing may be printed there.
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Each test gets a new sandbox with cardtool installed, runs it there through the helpers below
// and reads files back by their paths inside the sandbox; tests that need a fresh one per case
// call TearDown and SetUp themselves.
class CardtoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips the test when no sandbox can be made.
        SANDBOX_OR_SKIP(sandbox_);
        ASSERT_TRUE(sandbox_copy_file(sandbox_, CARDTOOL_BINARY, "/usr/bin/cardtool", 0755));
        // Mode 01777 lets any user create files in this directory, as in /tmp, so a hook started
        // by a run as user 65534 can still write here.
        ASSERT_TRUE(sandbox_make_dir(sandbox_, "/var/tmp/fake-hooks", 01777));
    }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    // Installs the fake hook under a driver's name; the status file tells that hook what to exit
    // with, so a cardtool run that execs it ends with that status. A mode without execute bits
    // makes the exec fail and cardtool go on to its next candidate.
    void install_hook(const std::string &name, int status = 0, mode_t mode = 0755)
    {
        ASSERT_TRUE(sandbox_copy_file(sandbox_, FAKE_HOOK_BINARY, "/usr/libexec/X11/drv.d/" + name, mode));
        ASSERT_TRUE(sandbox_write_file(sandbox_, "/var/tmp/fake-hooks/" + name + ".status",
                                       std::to_string(status) + "\n"));
    }
    void install(const std::string &system_path, const std::string &content, mode_t mode = 0644)
    {
        ASSERT_TRUE(sandbox_write_file(sandbox_, system_path, content, mode)) << system_path;
    }
    // "(missing)" stands for a file that cannot be read, which tests compare against to show that
    // nothing was written.
    std::string read(const std::string &system_path) const
    {
        std::string content;
        return read_file(sandbox_path(sandbox_, system_path), &content) ? content : "(missing)";
    }
    // Hidden names in a directory: a temporary file left behind would show here.
    std::string hidden_files(const std::string &directory)
    {
        // ls -A lists dot files and grep keeps only those, so the output is empty when no hidden
        // name is left.
        return run_shell("ls -A " + directory + " | grep '^\\.'").out;
    }
    // The test's own XORGCONFIG never reaches cardtool: rows that want one set it in env.
    ProcessResult run_shell(const std::string &script, bool as_user = false, int timeout_seconds = 30)
    {
        SandboxRun run;
        run.process.argv = {"/bin/sh", "-c", script};
        run.process.unset_env = {"XORGCONFIG"};
        run.process.timeout_seconds = timeout_seconds;
        run.as_user = as_user;
        return sandbox_run(sandbox_, run);
    }
    // Runs cardtool directly, without a shell; an empty cwd leaves the sandbox's default working
    // directory, and as_user runs it as user 65534 rather than root.
    ProcessResult cardtool(const std::vector<std::string> &args, const std::string &cwd = "",
                           bool as_user = false, const std::vector<std::string> &env = {})
    {
        SandboxRun run;
        run.process.argv = {"/usr/bin/cardtool"};
        run.process.argv.insert(run.process.argv.end(), args.begin(), args.end());
        run.process.env = env;
        run.process.unset_env = {"XORGCONFIG"};
        run.process.cwd = cwd;
        run.process.timeout_seconds = 30;
        run.as_user = as_user;
        return sandbox_run(sandbox_, run);
    }

    // Runs "cardtool -n -s fbdev" on each configuration in one go. Returns, for each, the
    // exit status, standard error and the file as it was left.
    std::vector<ProcessResult> switch_each(const std::vector<std::string> &configs)
    {
        // The numbers start at 1000 so every name has four digits, and the file of configs[i] is
        // found again by the same name below.
        for (size_t i = 0; i < configs.size(); i++)
            install("/tmp/rows/" + std::to_string(1000 + i) + ".conf", configs[i]);
        // A hundred runs or more: the sanitizer build on a loaded machine needs more than 30 s.
        ProcessResult all = run_shell("for f in /tmp/rows/*.conf; do /usr/bin/cardtool -n -s fbdev $f "
                                      "2>$f.err; echo $? >$f.status; done",
                                      false, 180);
        // The loop's own status is that of its last echo, so 0 here only shows the shell ran; each
        // run's status is in its .status file.
        EXPECT_EQ(all.exit_code, 0) << describe(all);
        std::vector<ProcessResult> results(configs.size());
        for (size_t i = 0; i < configs.size(); i++) {
            const std::string path = "/tmp/rows/" + std::to_string(1000 + i) + ".conf";
            // A status file holds "1\n", so "01\n" reads as 1; a missing one gives "0(missing)",
            // read as 0, which no row expects since -n ends a run with 1.
            results[i].exit_code = std::stoi("0" + read(path + ".status"));
            results[i].err = read(path + ".err");
            // out holds the file as the run left it, not what the run printed, which went to the
            // loop's output.
            results[i].out = read(path);
        }
        return results;
    }

    // Runs every case in the same sandbox, so a case must not change files that later ones read.
    void expect_runs(std::span<const CommandCase> cases)
    {
        for (const CommandCase &c : cases) {
            ProcessResult r = cardtool(c.args);
            // The trace is set after the run, yet still labels the failures below with the case's
            // arguments.
            SCOPED_TRACE(testing::PrintToString(c.args));
            EXPECT_EQ(r.exit_code, c.status) << describe(r);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
        }
    }

    Sandbox sandbox_;
};

// Options are read before any file is opened: -h ends the run with the usage on standard output
// and status 0 wherever it stands, while a bad option met first prints getopt_long's message and
// the usage on standard error with status 1.
TEST_F(CardtoolTest, OptionTableAndUsageTexts)
{
    install("/etc/X11/xorg.conf", sample("minimal-vesa.conf"));
    const std::string me = "/usr/bin/cardtool: ";
    // getopt_long takes unique prefixes of long options (--he, --conf, --driv, --nos) and joined
    // short options (-cdn); with -n each run ends with status 1 and starts no hook.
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
        {{"--conf", "--driv", "--nos"}, 1, "config file name: /etc/X11/xorg.conf\ndriver name: vesa\n", ""},
        {{"-cdn"}, 1, "config file name: /etc/X11/xorg.conf\ndriver name: vesa\n", ""},
        {{"-n"}, 1, "", ""},
    };
    expect_runs(cases);
    // No case rewrote the file, and nothing reached the hook log.
    EXPECT_EQ(read("/etc/X11/xorg.conf"), sample("minimal-vesa.conf"));
    EXPECT_EQ(read(kHookLog), "(missing)");

    // The usage names the program by its base name, errors by argument 0 as given.
    ProcessResult r = run_shell("bash -c 'exec -a ./bin/ct /usr/bin/cardtool -y'");
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    std::string usage_as_ct = kUsage;
    // Replaces each of the usage's three "cardtool"s, eight characters each, with "ct".
    for (size_t at; (at = usage_as_ct.find("cardtool")) != std::string::npos;)
        usage_as_ct.replace(at, 8, "ct");
    EXPECT_EQ(r.err, "./bin/ct: invalid option -- 'y'\n" + usage_as_ct);
}

// Each row runs with -n and prints the file found and its driver, so the path shows which rule
// picked the file; every row ends with status 1 and nothing on standard error.
TEST_F(CardtoolTest, RequestedNameRules)
{
    // Each file names its own driver, so the printed driver confirms which file was read.
    install("/etc/X11/xorg.conf", config_with_device("\tDriver \"vesa\"\n"));
    install("/etc/X11/custom.conf", config_with_device("\tDriver \"fbdev\"\n"));
    install("/etc/X11/-d", config_with_device("\tDriver \"radeon\"\n"));
    install("/usr/etc/X11/projroot.conf", config_with_device("\tDriver \"nouveau\"\n"));
    install("/tmp/work/local.conf", config_with_device("\tDriver \"intel\"\n"));
    install("/tmp/trial/xorg.conf", sample("dual-head.conf"));
    const std::string etc_vesa = "config file name: /etc/X11/xorg.conf\ndriver name: vesa\n";
    const std::string etc_custom = "config file name: /etc/X11/custom.conf\ndriver name: fbdev\n";
    const std::string trial = "config file name: /tmp/trial/xorg.conf\ndriver name: modesetting\n";
    // Rows in order: no name and an empty name both give /etc/X11/xorg.conf; a bare name is found
    // below /etc/X11 or /usr/etc/X11, or from cwd; only the first operand counts; "--" lets "-d"
    // be a file name; then the XORGCONFIG rows.
    struct {
        std::vector<std::string> args;
        std::string cwd;
        std::string out;
        std::string xorgconfig = "(unset)";  // XORGCONFIG
        bool as_user = false;                // run as user 65534, not as root
    } cases[] = {
        {{"-c", "-d", "-n"}, "", etc_vesa},
        {{"-c", "-d", "-n", ""}, "", etc_vesa},
        {{"custom.conf", "-c", "-d", "-n"},
         "",
         "config file name: /etc/X11/custom.conf\ndriver name: fbdev\n"},
        {{"-cdn", "projroot.conf"},
         "",
         "config file name: /usr/etc/X11/projroot.conf\ndriver name: nouveau\n"},
        {{"-cdn", "local.conf"}, "/tmp/work", "config file name: local.conf\ndriver name: intel\n"},
        {{"-c", "/tmp/trial/xorg.conf", "-dn"}, "", trial},
        {{"-cdn", "/tmp/trial/xorg.conf", "custom.conf"}, "", trial},
        {{"-cn", "--", "-d"}, "", "config file name: /etc/X11/-d\n"},
        // XORGCONFIG as the X server takes it without -config: before the default name; as root
        // absolute, or relative (as it is, then below /etc/X11 and /usr/etc/X11); otherwise
        // only relative without "..", below those two. A file argument leaves it out.
        {{"-cdn"},
         "",
         "config file name: /tmp/work/local.conf\ndriver name: intel\n",
         "/tmp/work/local.conf"},
        {{"-cdn"}, "/tmp/work", "config file name: local.conf\ndriver name: intel\n", "local.conf"},
        {{"-cdn"}, "", etc_custom, "custom.conf"},
        {{"-cdn"},
         "",
         "config file name: /usr/etc/X11/projroot.conf\ndriver name: nouveau\n",
         "projroot.conf"},
        {{"-cdn", ""}, "", etc_custom, "custom.conf"},
        {{"-cdn", "custom.conf"}, "", etc_custom, "/tmp/work/local.conf"},
        {{"-cdn"}, "", etc_vesa, "/tmp/work/missing.conf"},
        {{"-cdn"}, "", etc_vesa, ""},
        {{"-cdn"}, "", etc_custom, "custom.conf", true},
        {{"-cdn"}, "/tmp/work", etc_vesa, "/tmp/work/local.conf", true},
        {{"-cdn"}, "/tmp/work", etc_vesa, "../X11/custom.conf", true},
        {{"-cdn"}, "", etc_vesa, "", true},
    };
    for (const auto &c : cases) {
        std::vector<std::string> env;
        // The "(unset)" marker leaves XORGCONFIG out; an empty string sets it to nothing, which
        // those rows show falls back to the default name.
        if (c.xorgconfig != "(unset)")
            env.push_back("XORGCONFIG=" + c.xorgconfig);
        ProcessResult r = cardtool(c.args, c.cwd, c.as_user, env);
        SCOPED_TRACE(testing::PrintToString(c.args) + " XORGCONFIG=" + c.xorgconfig +
                     (c.as_user ? " as user" : ""));
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Each failure ends the run with status 1 before any hook, and the message names the path
// requested when nothing opened, or the path found once a file did.
TEST_F(CardtoolTest, ErrorMessages)
{
    const std::string me = "/usr/bin/cardtool: ";
    install("/tmp/c/broken.conf",
            "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDrivr \"vesa\"\nEndSection\n");
    install("/tmp/c/no-layout.conf",
            "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n");
    install("/tmp/c/no-screen-entry.conf",
            "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n"
            "Section \"Screen\"\n\tIdentifier \"Screen0\"\n\tDevice \"Card0\"\nEndSection\n"
            "Section \"ServerLayout\"\n\tIdentifier \"Layout0\"\nEndSection\n");
    // no-layout, no-screen-entry, no-driver, empty-driver and undefined-device each leave cardtool
    // without a device with a driver name, and all give the same "not available" line.
    install("/tmp/c/no-driver.conf", config_with_device(""));
    install("/tmp/c/empty-driver.conf", config_with_device("\tDriver \"\"\n"));
    install("/tmp/c/undefined-device.conf",
            "Section \"Screen\"\n\tIdentifier \"S\"\n\tDevice \"Gone\"\nEndSection\n"
            "Section \"ServerLayout\"\n\tIdentifier \"L\"\n\tScreen \"S\"\nEndSection\n");
    // Mode 0600 keeps the file from user 65534; the run below as that user fails to open it with
    // Permission denied.
    install("/tmp/c/root-only.conf", sample("minimal-vesa.conf"), 0600);
    // A directory under a configuration's name is found by name but yields no device, so even -s
    // stops at "not available" before writing anything.
    ASSERT_TRUE(sandbox_make_dir(sandbox_, "/tmp/c/directory.conf"));
    const std::string unavailable = ": device driver information not available\n";
    // A bare xorg.conf operand is looked for under that name only, and its open error keeps the
    // name as given.
    const CommandCase cases[] = {
        {{"xorg.conf"}, 1, "", me + "xorg.conf: unable to open config file: No such file or directory\n"},
        {{"-c", "/tmp/c/missing.conf"},
         1,
         "",
         me + "/tmp/c/missing.conf: unable to open config file: No such file or directory\n"},
        {{"-c", "-d", "/tmp/c/broken.conf"},
         1,
         "config file name: /tmp/c/broken.conf\n",
         "Parse error on line 3 of section Device in file /tmp/c/broken.conf\n"
         "\t\"Drivr\" is not a valid keyword in this section.\n" +
             me + "/tmp/c/broken.conf: unable to parse config file\n"},
        {{"-d", "/tmp/c/no-layout.conf"}, 1, "", me + "/tmp/c/no-layout.conf" + unavailable},
        {{"-d", "/tmp/c/no-screen-entry.conf"}, 1, "", me + "/tmp/c/no-screen-entry.conf" + unavailable},
        {{"-d", "/tmp/c/no-driver.conf"}, 1, "", me + "/tmp/c/no-driver.conf" + unavailable},
        {{"-d", "/tmp/c/empty-driver.conf"}, 1, "", me + "/tmp/c/empty-driver.conf" + unavailable},
        {{"-d", "/tmp/c/undefined-device.conf"}, 1, "", me + "/tmp/c/undefined-device.conf" + unavailable},
        {{"-c", "-s", "vesa", "/tmp/c/directory.conf"},
         1,
         "config file name: /tmp/c/directory.conf\n",
         me + "/tmp/c/directory.conf" + unavailable},
    };
    // Installed so that a run reaching the fallback would show in the log; none may.
    install_hook("x11");
    expect_runs(cases);
    ProcessResult r = cardtool({"/tmp/c/root-only.conf"}, "", true);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, me + "/tmp/c/root-only.conf: unable to open config file: Permission denied\n");
    EXPECT_EQ(read(kHookLog), "(missing)");
}

// Hook i of a row exits with 40 + i, so the status shows which hook the exec reached: 40 the first
// listed, 41 the second, and 1 when none started and main returned.
TEST_F(CardtoolTest, HookArgumentListsAndStatus)
{
    const std::string intel = "/usr/libexec/X11/drv.d/intel";
    const std::string x11 = "/usr/libexec/X11/drv.d/x11";
    // laptop-touchpad.conf names intel and minimal-vesa.conf vesa. -p adds the found path as the
    // hook's second argument, never for the x11 fallback; a hook of mode 0644 is passed over.
    struct {
        std::vector<std::string> args;
        std::string cwd;
        std::vector<std::pair<std::string, mode_t>> hooks;  // name, mode; status 40 + index
        int status;
        std::string log;
    } cases[] = {
        {{}, "", {{"intel", 0755}, {"x11", 0755}}, 40, intel + " [intel]\n"},
        {{"-p"}, "", {{"intel", 0755}}, 40, intel + " [intel] [/etc/X11/xorg.conf]\n"},
        {{"-p", "local.conf"},
         "/tmp/work",
         {{"vesa", 0755}},
         40,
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
        // A fresh sandbox for each row, so hooks and log lines of one row never show in the next.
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
        // An empty expected log means no hook started, so the log file must not exist.
        EXPECT_EQ(read(kHookLog), c.log.empty() ? "(missing)" : c.log);
    }
}

// conftrial runs cardtool as root on a caller's file: its Driver must not name a program
// outside the hook directory.
TEST_F(CardtoolTest, DriverNameWithASlashStartsOnlyTheFallback)
{
    // The Driver value climbs out of the hook directory to /tmp/evil.
    install("/tmp/trial.conf", config_with_device("\tDriver \"../../../../tmp/evil\"\n"));
    // A fake hook at /tmp/evil would write to the log if it were started, so the log shows that it
    // was not.
    ASSERT_TRUE(sandbox_copy_file(sandbox_, FAKE_HOOK_BINARY, "/tmp/evil", 0755));
    install_hook("x11", 4);
    ProcessResult r = cardtool({"-d", "-p", "/tmp/trial.conf"});
    // Status 4 is the x11 hook's, and its log line has no path although -p was given, as the
    // fallback never gets one.
    EXPECT_EQ(r.exit_code, 4) << describe(r);
    EXPECT_EQ(r.out, "driver name: ../../../../tmp/evil\n");
    EXPECT_EQ(read(kHookLog), "/usr/libexec/X11/drv.d/x11 [x11]\n");
}

// The X server compares driver names ignoring case, '_', ' ' and '\t': the hook started is that
// of the driver the server loads when no hook has the name exactly as written.
TEST_F(CardtoolTest, HookOfTheDriverTheServerLoads)
{
    const std::string hooks = "/usr/libexec/X11/drv.d/";
    // Rows: a name that differs from its hook only in case or in '_', ' ' and '\t' reaches the
    // hook of its server form; a hook named exactly as written wins; with neither, x11; a name set
    // with -s is matched the same way; a slash, even after lower-casing, starts only x11.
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
        // /tmp/evil is installed in every row, so the last row would log it if the lower-cased
        // name "../../../../tmp/evil" were started.
        ASSERT_TRUE(sandbox_copy_file(sandbox_, FAKE_HOOK_BINARY, "/tmp/evil", 0755));
        for (const std::string &hook : c.hooks)
            install_hook(hook);
        std::vector<std::string> args = c.args;
        args.push_back("/tmp/trial.conf");
        ProcessResult r = cardtool(args);
        // Every fake hook here exits with 0, so 0 shows some hook started; the log says which.
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(read(kHookLog), c.log);
    }
}

// Standard output to a file or a pipe is fully buffered by stdio, so lines still in the buffer at
// the exec would be lost with the process image.
TEST_F(CardtoolTest, PrintedLinesReachAFileOrPipeBeforeTheHookTakesOver)
{
    install("/etc/X11/xorg.conf", sample("dual-head.conf"));
    install_hook("fbdev", 5);
    ProcessResult r = run_shell("/usr/bin/cardtool -c -d -s fbdev > /tmp/out.txt; echo $? >> /tmp/out.txt;"
                                "/usr/bin/cardtool -c -d | cat");
    // The first run writes its lines and then the fbdev hook's status 5 to the file; the second
    // reads the file the first rewrote, so it reports fbdev.
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(read("/tmp/out.txt"), "config file name: /etc/X11/xorg.conf\ndriver name: modesetting\n"
                                    "new driver name: fbdev\n5\n");
    EXPECT_EQ(r.out, "config file name: /etc/X11/xorg.conf\ndriver name: fbdev\n");
    // Both runs start fbdev: the first after switching to it, the second because the file now
    // names it.
    EXPECT_EQ(read(kHookLog), "/usr/libexec/X11/drv.d/fbdev [fbdev]\n"
                              "/usr/libexec/X11/drv.d/fbdev [fbdev]\n");
}

TEST_F(CardtoolTest, SwitchRewritesTheFirstLayoutsFirstScreenDeviceOnly)
{
    // Mode 0640 and owner 123:456 are checked on the new file below.
    install("/etc/X11/xorg.conf", sample("dual-head.conf"), 0640);
    ASSERT_TRUE(sandbox_chown(sandbox_, "/etc/X11/xorg.conf", 123, 456));
    install_hook("fbdev", 3);
    // --setdrv=fbdev gives the argument in the same word; the fbdev hook's status 3 becomes
    // cardtool's.
    ProcessResult r = cardtool({"-d", "--setdrv=fbdev"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.out, "driver name: modesetting\nnew driver name: fbdev\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(kHookLog), "/usr/libexec/X11/drv.d/fbdev [fbdev]\n");

    std::string written = sandbox_path(sandbox_, "/etc/X11/xorg.conf");
    std::map<std::string, std::string> expected = {
        {"Card0 Head0", "modesetting"}, {"Card0 Head1", "modesetting"}, {"Old Card", "radeon"}};
    // The sample has three devices; only Card0 Head0, the device of the first layout's first
    // screen, is switched, the other two keep their drivers.
    EXPECT_EQ(drivers_by_device(std::string(XORG_SAMPLES_DIR) + "/dual-head.conf"), expected);
    expected["Card0 Head0"] = "fbdev";
    EXPECT_EQ(drivers_by_device(written), expected);
    struct stat info {};
    ASSERT_EQ(stat(written.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, 123u);
    EXPECT_EQ(info.st_gid, 456u);
    // No hidden temporary file may be left beside the configuration.
    EXPECT_EQ(hidden_files("/etc/X11"), "");
    // What the parser takes from the server symbols of compat/: split Match lists, and
    // AutoServerLayout "on" devices added to every layout ("off" ones to none).
    std::string text = read("/etc/X11/xorg.conf");
    EXPECT_NE(text.find("\tMatchProduct    \"USB Optical Mouse|Trackball\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"Screen Projector\" 0 0\n\tInputDevice    \"Mouse0\" \"CorePointer\"\n"
                        "\tInputDevice    \"Keyboard0\" \"CoreKeyboard\"\n"
                        "\tInputDevice    \"Graphics Tablet\"\nEndSection\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("InputDevice    \"Spare Keyboard\""), std::string::npos) << text;

    // A later -s replaces an earlier one, and the same name is written again: a new file.
    ASSERT_EQ(stat(written.c_str(), &info), 0);
    // The inode taken before the second switch must differ after it: the file is replaced by a new
    // one, not rewritten in place.
    const ino_t first_file = info.st_ino;
    // The last -s wins, so the file still names fbdev and the map stays as after the first switch;
    // -c prints the path before the new name.
    r = cardtool({"-s", "vesa", "-s", "fbdev", "-c"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.out, "config file name: /etc/X11/xorg.conf\nnew driver name: fbdev\n");
    EXPECT_EQ(drivers_by_device(written), expected);
    ASSERT_EQ(stat(written.c_str(), &info), 0);
    EXPECT_NE(info.st_ino, first_file);
}

TEST_F(CardtoolTest, SwitchThroughALinkReplacesItsTarget)
{
    install("/etc/X11/configs/office.conf", sample("dual-head.conf"));
    // A relative symbolic link, resolved from /etc/X11, stands where cardtool looks for xorg.conf.
    ASSERT_EQ(symlink("configs/office.conf", sandbox_path(sandbox_, "/etc/X11/xorg.conf").c_str()), 0);
    install_hook("vesa");
    // With -n the switch is made, the vesa hook is not started and the run ends with status 1.
    ProcessResult r = cardtool({"-d", "-s", "vesa", "-n"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.out, "driver name: modesetting\nnew driver name: vesa\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read(kHookLog), "(missing)");
    char target[256] = {};
    // The link must still point where it did, and the Device in its target now names vesa.
    ASSERT_GT(readlink(sandbox_path(sandbox_, "/etc/X11/xorg.conf").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "configs/office.conf");
    EXPECT_EQ(drivers_by_device(sandbox_path(sandbox_, "/etc/X11/configs/office.conf"))["Card0 Head0"],
              "vesa");
    // A leftover hidden file would show beside the target.
    EXPECT_EQ(hidden_files("/etc/X11/configs"), "");
}

// Configurations as people write them, and what each must still state after a switch.
TEST_F(CardtoolTest, SwitchKeepsWhatTheConfigurationSays)
{
    // Each case names a sample by index, a section and lines it must still hold, one after
    // another, after a switch to fbdev.
    const std::vector<std::string> samples = {"crt-workstation.conf", "laptop-touchpad.conf"};
    struct {
        size_t sample;
        const char *section;
        const char *lines;
    } cases[] = {
        {0, "Monitor", "ModeLine \"1280x720\" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync"},
        {0, "Monitor", "ModeLine \"1680x1050\" 146.25 1680 1784 1960 2240 1050 1053 1059 1089 -hsync +vsync"},
        {0, "Monitor", "ModeLine \"640x480\" 25.175 640 656 752 800 480 490 492 525 -hsync -vsync"},
        {0, "Monitor", "ModeLine \"1600x1200\" 106.47 1600 1632 1728 1760 1200 1203 1207 1212"},
        {0, "Monitor", "HorizSync 31.47 - 81.25"},
        {0, "Monitor", "VertRefresh 59.94 - 75"},
        {0, "Module", "Disable \"glx\"\nDisable \"dri\""},
        {0, "ServerLayout", "Screen \"Left CRT\" \"\" \"\" \"\" \"Right CRT\""},
        {0, "ServerLayout", "Screen \"Right CRT\" \"\" \"\" \"Left CRT\" \"\""},
        {0, "Screen", "Driver \"Right CRT\"\nDevice \"Head1\""},
        {0, "Device", "Identifier \"Head0\"\nDriver \"fbdev\""},
        {1, "InputClass", "MatchIsTouchpad \"yes\""},
        {1, "InputClass", "MatchIsKeyboard \"yes\""},
        {1, "Device", "Identifier \"Integrated Graphics\"\nDriver \"fbdev\""},
    };
    std::vector<std::string> configs;
    for (const std::string &name : samples)
        configs.push_back(sample(name));
    // All samples are switched in one shell run; each run ends with status 1 for -n and must print
    // no error.
    std::vector<ProcessResult> runs = switch_each(configs);
    for (size_t i = 0; i < samples.size(); i++) {
        EXPECT_EQ(runs[i].exit_code, 1) << samples[i];
        EXPECT_EQ(runs[i].err, "") << samples[i];
    }
    // Each case is checked by token against the file its own sample became.
    for (const auto &c : cases)
        EXPECT_TRUE(section_states(runs[c.sample].out, c.section, c.lines))
            << samples[c.sample] << " lost, in Section \"" << c.section << "\":\n"
            << c.lines << "\nwritten:\n"
            << runs[c.sample].out;
}

// A stray word between sections, or a misspelt EndSubSection, is a parse error like any other:
// never a crash of the parser, nor a section that parses without what came before the error.
TEST_F(CardtoolTest, MisplacedWordIsAParseError)
{
    const std::string sections =
        config_with_device("\tDriver \"vesa\"\n") +
        "Section \"Screen\"\n\tIdentifier \"Screen1\"\n\tDevice \"Card0\"\nEndSection\n";
    struct {
        const char *after;  // what follows the sections
        const char *line_section_word;
    } cases[] = {
        {"bogus\n", "19 of section Screen in file /tmp/c/bad.conf\n\t\"bogus\""},
        {"ection \"Screen\"\n", "19 of section Screen in file /tmp/c/bad.conf\n\t\"ection\""},
        {"# a comment first\nbogus\n", "20 of section Screen in file /tmp/c/bad.conf\n\t\"bogus\""},
        {"\"stray\"\n", "19 of section Screen in file /tmp/c/bad.conf\n\t\"stray\""},
        {"Section \"Module\"\n\tLoad \"glx\"\n\tSubSection \"extmod\"\n\tEndSubSecton\nEndSection\n",
         "22 of section Module in file /tmp/c/bad.conf\n\t\"EndSubSecton\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        install("/tmp/c/bad.conf", sections + c.after);
        ProcessResult r = cardtool({"-d", "/tmp/c/bad.conf"});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        // A parse error ends the run before -d prints the driver.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Parse error on line ") + c.line_section_word +
                             " is not a valid keyword in this section.\n"
                             "/usr/bin/cardtool: /tmp/c/bad.conf: unable to parse config file\n");
    }
}

// A carriage return ends strings and comments, but not the line the scanner reads: a comment
// after one on the last line (no newline after it), or on a line longer than the scanner's
// buffer, must end there, not run on into what earlier lines left in the buffer or beyond it.
TEST_F(CardtoolTest, CarriageReturnNeverLetsTheScannerReadPastTheLine)
{
    // The first text's comment ends the file with no newline; the second ends in "# " and gets
    // 3000 more characters on the same line below.
    const char *const texts[] = {
        "\r# the last line, with no newline",
        "# a long comment after a lone carriage return\r# ",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        std::string config = config_with_device("\tDriver \"vesa\"\n") + text;
        // Only the second text ends in a space.
        if (config.back() == ' ')
            config += std::string(3000, 'y') + "\n";
        install("/tmp/c/cr.conf", config);
        ProcessResult r = cardtool({"-d", "-n", "/tmp/c/cr.conf"});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        // The driver is read as written before the comment, and no error is printed.
        EXPECT_EQ(r.out, "driver name: vesa\n");
        EXPECT_EQ(r.err, "");
    }
}

// Every keyword the parser reads, with a value of its own, must come back from a switch stating
// that value: the writer may change layout and spelling, never what a line means.
TEST_F(CardtoolTest, SwitchKeepsTheValueOfEveryKeyword)
{
    // Every file has these, for the rows whose lines name a second device, an input device or
    // a video adaptor.
    const std::string base =
        config_with_device("\tDriver \"vesa\"\n") +
        "Section \"Device\"\n\tIdentifier \"Card1\"\n\tDriver \"radeon\"\nEndSection\n"
        "Section \"InputDevice\"\n\tIdentifier \"Keyboard0\"\n\tDriver \"kbd\"\nEndSection\n"
        "Section \"VideoAdaptor\"\n\tIdentifier \"Overlay0\"\nEndSection\n";
    // Sections that take no Identifier line; every other row gets Identifier "Row" before its
    // lines.
    const std::set<std::string> anonymous = {"Files", "ServerFlags", "Module",
                                             "DRI",   "Extensions",  "Pointer"};
    // A row's lines go into a section of their own after base; written gives another form where
    // the writer changes it, such as the old Pointer keywords as InputDevice options or a Mode
    // block as a ModeLine.
    struct {
        const char *section;
        const char *lines;
        const char *written = nullptr;          // what the file must state; lines when null
        const char *written_section = nullptr;  // where; section when null
    } cases[] = {
        {"Files", "FontPath \"/usr/share/fonts/X11/misc:unscaled\""},
        {"Files", "ModulePath \"/opt/xorg/modules\""},
        {"Files", "LogFile \"/var/log/Xorg.row.log\""},
        {"Files", "XkbDir \"/opt/xkb\""},
        {"ServerFlags", "DontZap", "Option \"dontzap\""},
        {"ServerFlags", "DontZoom", "Option \"dontzoom\""},
        {"ServerFlags", "DisableVidModeExtension", "Option \"disablevidmodeextension\""},
        {"ServerFlags", "AllowNonLocalXvidtune", "Option \"allownonlocalxvidtune\""},
        {"ServerFlags", "DisableModInDev", "Option \"disablemodindev\""},
        {"ServerFlags", "AllowNonLocalModInDev", "Option \"allownonlocalmodindev\""},
        {"ServerFlags", "AllowMouseOpenFail", "Option \"allowmouseopenfail\""},
        {"ServerFlags", "BlankTime 17", "Option \"blanktime\" \"17\""},
        {"ServerFlags", "StandbyTime 23", "Option \"standbytime\" \"23\""},
        {"ServerFlags", "SuspendTime 29", "Option \"suspendtime\" \"29\""},
        {"ServerFlags", "OffTime 31", "Option \"offtime\" \"31\""},
        {"ServerFlags", "DefaultServerLayout \"Layout0\"", "Option \"defaultserverlayout\" \"Layout0\""},
        {"ServerFlags", "Option \"AutoAddGPU\" \"off\""},
        {"Module", "Load \"shadowfb\""},
        {"Module", "Disable \"glamoregl\""},
        {"Module", "LoadDriver \"modesetting\""},
        {"Module", "SubSection \"extmod\"\nOption \"omit xfree86-dga\"\nEndSubSection"},
        {"InputDevice", "Driver \"evdev\"\nOption \"Device\" \"/dev/input/event7\"",
         "Option \"Device\" \"/dev/input/event7\""},
        {"InputDevice", "Driver \"libinput\"", "Identifier \"Row\"\nDriver \"libinput\""},
        {"Pointer", "Protocol \"IMPS/2\"", "Option \"Protocol\" \"IMPS/2\"", "InputDevice"},
        {"Pointer", "Device \"/dev/psaux\"", "Option \"Device\" \"/dev/psaux\"", "InputDevice"},
        {"Pointer", "Port \"/dev/ttyS1\"", "Option \"Device\" \"/dev/ttyS1\"", "InputDevice"},
        {"Pointer", "Emulate3Buttons", "Option \"Emulate3Buttons\"", "InputDevice"},
        {"Pointer", "Emulate3Timeout 70", "Option \"Emulate3Timeout\" \"70\"", "InputDevice"},
        {"Pointer", "BaudRate 1200", "Option \"BaudRate\" \"1200\"", "InputDevice"},
        {"Pointer", "SampleRate 80", "Option \"SampleRate\" \"80\"", "InputDevice"},
        {"Pointer", "ClearDTR", "Option \"ClearDTR\"", "InputDevice"},
        {"Pointer", "ClearRTS", "Option \"ClearRTS\"", "InputDevice"},
        {"Pointer", "ChordMiddle", "Option \"ChordMiddle\"", "InputDevice"},
        {"Pointer", "Resolution 400", "Option \"Resolution\" \"400\"", "InputDevice"},
        {"Pointer", "Buttons 7", "Option \"Buttons\" \"7\"", "InputDevice"},
        {"Pointer", "ZAxisMapping 4 5", "Option \"ZAxisMapping\" \"4 5\"", "InputDevice"},
        {"Pointer", "ZAxisMapping X", "Option \"ZAxisMapping\" \"x\"", "InputDevice"},
        {"InputClass", "", "Identifier \"Row\""},
        {"InputClass", "Driver \"synaptics\""},
        {"InputClass", "Option \"TapButton1\" \"1\""},
        {"InputClass", "MatchProduct \"Wacom|Huion\""},
        {"InputClass", "MatchVendor \"Logitech\""},
        {"InputClass", "MatchDevicePath \"/dev/input/event*\""},
        {"InputClass", "MatchOS \"Linux\""},
        {"InputClass", "MatchPnPID \"PNP0F13\""},
        {"InputClass", "MatchUSBID \"046d:c52b\""},
        {"InputClass", "MatchDriver \"evdev\""},
        {"InputClass", "MatchTag \"lid\""},
        {"InputClass", "MatchLayout \"Layout0\""},
        {"InputClass", "NoMatchProduct \"Virtual\""},
        {"InputClass", "NoMatchVendor \"QEMU\""},
        {"InputClass", "NoMatchDevicePath \"/dev/input/mouse*\""},
        {"InputClass", "NoMatchOS \"FreeBSD\""},
        {"InputClass", "NoMatchPnPID \"PNP0303\""},
        {"InputClass", "NoMatchUSBID \"0000:0000\""},
        {"InputClass", "NoMatchDriver \"kbd\""},
        {"InputClass", "NoMatchTag \"dock\""},
        {"InputClass", "NoMatchLayout \"Projector\""},
        {"InputClass", "MatchIsKeyboard \"on\"", "MatchIsKeyboard \"yes\""},
        {"InputClass", "MatchIsPointer \"off\"", "MatchIsPointer \"no\""},
        {"InputClass", "MatchIsJoystick \"yes\""},
        {"InputClass", "MatchIsTablet \"no\""},
        {"InputClass", "MatchIsTabletPad \"true\"", "MatchIsTabletPad \"yes\""},
        {"InputClass", "MatchIsTouchpad \"false\"", "MatchIsTouchpad \"no\""},
        {"InputClass", "MatchIsTouchscreen \"1\"", "MatchIsTouchscreen \"yes\""},
        {"OutputClass", "", "Identifier \"Row\""},
        {"OutputClass", "Driver \"nvidia\""},
        {"OutputClass", "ModulePath \"/usr/lib/nvidia/xorg\""},
        {"OutputClass", "Option \"PrimaryGPU\" \"yes\""},
        {"OutputClass", "MatchDriver \"nvidia-drm\""},
        {"Device", "", "Identifier \"Row\""},
        {"Device", "VendorName \"Matrox\""},
        {"Device", "BoardName \"Millennium G450\""},
        {"Device", "Chipset \"mga_g400\""},
        {"Device", "Ramdac \"TI3026\""},
        {"Device", "DacSpeed 220.125 1350.125"},
        {"Device", "Clocks 25.175 28.322 31.5"},
        {"Device", "MatchSeat \"seat1\""},
        {"Device", "Option \"AccelMethod\" \"glamor\""},
        {"Device", "VideoRam 16384"},
        {"Device", "MemBase 0xe0000000"},
        {"Device", "IOBase 0xd800"},
        {"Device", "ClockChip \"icd2061a\""},
        {"Device", "ChipID 0x0525"},
        {"Device", "ChipRev 0x85"},
        {"Device", "Card \"Matrox Millennium G450\""},
        {"Device", "Driver \"mga\""},
        {"Device", "BusID \"PCI:2:0:0\""},
        {"Device", "IRQ 11"},
        {"Device", "Screen 1"},
        {"Monitor", "", "Identifier \"Row\""},
        {"Monitor", "VendorName \"Iiyama\""},
        {"Monitor", "ModelName \"Vision Master Pro 454\""},
        {"Monitor", "UseModes \"Row Modes\""},
        {"Monitor", "DisplaySize 406 305"},
        {"Monitor", "HorizSync 28.8 - 81.25"},
        {"Monitor", "VertRefresh 59.94 - 75.025"},
        {"Monitor", "Gamma 1.23456"},
        {"Monitor", "Gamma 0.9 1.05 1.125"},
        {"Monitor", "Option \"DPMS\" \"true\""},
        {"Monitor", "ModeLine \"1280x720\" 74.25 1280 1390 1430 1650 720 725 730 750"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 Interlace"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 +HSync"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 -HSync"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 +VSync"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 -VSync"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 Composite"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 +CSync"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 -CSync"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 DoubleScan"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 HSkew 3"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 BCast"},
        {"Monitor", "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 VScan 2"},
        {"Monitor",
         "Mode \"640x480\"\nDotClock 25.175\nHTimings 640 656 752 800\nVTimings 480 490 492 525\nEndMode",
         "ModeLine \"640x480\" 25.175 640 656 752 800 480 490 492 525"},
        {"Monitor",
         "Mode \"m\"\nDotClock 27\nHTimings 720 736 798 858\nVTimings 480 489 495 525\nFlags \"Interlace\" "
         "\"+HSync\"\nEndMode",
         "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 +hsync interlace"},
        {"Monitor",
         "Mode \"m\"\nDotClock 27\nHTimings 720 736 798 858\nVTimings 480 489 495 525\nHSkew 5\nEndMode",
         "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 hskew 5"},
        {"Monitor",
         "Mode \"m\"\nDotClock 27\nHTimings 720 736 798 858\nVTimings 480 489 495 525\nVScan 4\nEndMode",
         "ModeLine \"m\" 27 720 736 798 858 480 489 495 525 vscan 4"},
        {"Modes", "", "Identifier \"Row\""},
        {"Modes",
         "ModeLine \"1920x1080\" 148.5 1920 2008 2052 2200 1080 1084 1089 1125 +HSync +VSync VScan 2"},
        {"Modes", "Mode \"m\"\nDotClock 13.5\nHTimings 720 736 798 858\nVTimings 480 489 495 525\nEndMode",
         "ModeLine \"m\" 13.5 720 736 798 858 480 489 495 525"},
        {"Screen", "", "Identifier \"Row\""},
        {"Screen", "MatchSeat \"seat1\""},
        {"Screen", "Device \"Card1\""},
        {"Screen", "Monitor \"Monitor9\""},
        {"Screen", "VideoAdaptor \"Overlay0\""},
        {"Screen", "DefaultColorDepth 15", "DefaultDepth 15"},
        {"Screen", "DefaultDepth 30"},
        {"Screen", "DefaultBPP 16"},
        {"Screen", "DefaultFbBPP 32"},
        {"Screen", "Virtual 3840 1200"},
        {"Screen", "Option \"RandRRotation\" \"on\""},
        {"Screen", "GPUDevice \"Card1\""},
        {"Screen", "SubSection \"Display\"\nModes \"1600x1200\" \"1024x768\"\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nViewport 12 34\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nVirtual 2048 1536\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nVisual \"DirectColor\"\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nBlack 0x10 0x20 0x30\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nWhite 0xff00 0xfe00 0xfd00\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nDepth 16\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nFbBPP 24\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nWeight 5 6 5\nEndSubSection"},
        {"Screen", "SubSection \"Display\"\nOption \"Rotate\" \"left\"\nEndSubSection"},
        {"ServerLayout", "", "Identifier \"Row\""},
        {"ServerLayout", "Screen 1 \"Screen0\" 1920 0"},
        {"ServerLayout", "Screen 1 \"Screen0\" Absolute 1280 24", "Screen 1 \"Screen0\" 1280 24"},
        {"ServerLayout", "Screen \"Screen0\" RightOf \"Screen1\""},
        {"ServerLayout", "Screen \"Screen0\" LeftOf \"Screen1\""},
        {"ServerLayout", "Screen \"Screen0\" Above \"Screen1\""},
        {"ServerLayout", "Screen \"Screen0\" Below \"Screen1\""},
        {"ServerLayout", "Screen \"Screen0\" Relative \"Screen1\" 640 32"},
        {"ServerLayout", "Screen \"Screen0\" \"Top\" \"Bottom\" \"Left\" \"Right\""},
        {"ServerLayout", "MatchSeat \"seat1\""},
        {"ServerLayout", "Inactive \"Card1\""},
        {"ServerLayout", "InputDevice \"Keyboard0\" \"CoreKeyboard\" \"SendCoreEvents\""},
        {"ServerLayout", "Option \"Xinerama\" \"on\""},
        {"VideoAdaptor", "", "Identifier \"Row\""},
        {"VideoAdaptor", "VendorName \"Acme\""},
        {"VideoAdaptor", "BoardName \"Overlay One\""},
        {"VideoAdaptor", "BusID \"PCI:3:0:0\""},
        {"VideoAdaptor", "Driver \"xvacme\""},
        {"VideoAdaptor", "Option \"Colorkey\" \"0x0101fe\""},
        {"VideoAdaptor",
         "SubSection \"VideoPort\"\nIdentifier \"Port7\"\nOption \"Brightness\" \"40\"\nEndSubSection"},
        {"Vendor", "", "Identifier \"Row\""},
        {"Vendor", "Option \"Quirk\" \"7\""},
        {"Vendor", "SubSection \"Vendor\"\nOption \"Tuning\" \"fast\"\nEndSubSection"},
        {"DRI", "Group \"video\""},
        {"DRI", "Group 44"},
        {"DRI", "Mode 0660"},
        {"Extensions", "Option \"Composite\" \"Disable\""},
    };
    std::vector<std::string> configs;
    for (const auto &c : cases) {
        std::string section = "Section \"" + std::string(c.section) + "\"\n";
        if (!anonymous.count(c.section))
            section += "\tIdentifier \"Row\"\n";
        // Each row becomes its own file: base, the section with its lines, and EndSection.
        configs.push_back(base + section + c.lines + "\nEndSection\n");
    }
    std::vector<ProcessResult> runs = switch_each(configs);
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto &c = cases[i];
        const char *written = c.written ? c.written : c.lines;
        const char *written_section = c.written_section ? c.written_section : c.section;
        SCOPED_TRACE(std::string(c.section) + ": " + c.lines);
        EXPECT_EQ(runs[i].exit_code, 1);
        EXPECT_EQ(runs[i].err, "");
        // Compared by token, so layout, keyword case and number forms that read the same do not
        // count, but every quoted string must match exactly.
        EXPECT_TRUE(section_states(runs[i].out, written_section, written))
            << "not stated in Section \"" << written_section << "\":\n"
            << written << "\nwritten:\n"
            << runs[i].out;
    }
}

// Files on which the parser once read or wrote memory it did not own, freed memory twice, or
// computed an undefined value: each is read to an ordinary outcome, a parse error or a switch
// whose rewritten file says what the original meant.
TEST_F(CardtoolTest, FileThatBrokeTheParserIsReadOrRefused)
{
    const std::string device_and_screen =
        "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n"
        "Section \"Screen\"\n\tIdentifier \"Screen0\"\n\tDevice \"Card0\"\nEndSection\n";
    const std::string layout =
        "Section \"ServerLayout\"\n\tIdentifier \"Layout0\"\n\tScreen \"Screen0\"\nEndSection\n";
    const std::string unparsable = "/usr/bin/cardtool: /tmp/c/f.conf: unable to parse config file\n";
    const std::string switched = "new driver name: fbdev\n";
    struct {
        const char *what;
        std::string text;
        std::vector<std::string> args;  // the file's path follows them
        std::string out;
        std::string err;
        std::string written;  // a part of the file after the run
    } cases[] = {
        {"a path added to an empty ModulePath",
         device_and_screen + layout + "Section \"Files\"\n\tModulePath \"\"\n\tModulePath \"b\"\nEndSection\n",
         {"-n", "-s", "fbdev"}, switched, "", "Section \"Files\"\n\tModulePath   \"b\"\nEndSection\n"},
        {"more VertRefresh lines than the record holds, then a misspelt keyword",
         device_and_screen +
             "Section \"Monitor\"\n\tIdentifier \"M\"\n\tVertRefresh 1,2,3,4,5,6,7,8\n\tVertRefresh 9\n"
             "\tVertRefresh 10\n\tVertRefresh 11\n\tBogsu\nEndSection\n",
         {"-d", "-n"}, "",
         "Parse error on line 12 of section Monitor in file /tmp/c/f.conf\n"
         "\tSorry. Too many vertical refresh intervals.\n" + unparsable,
         ""},
        {"a dot clock too large for an int",
         device_and_screen + layout +
             "Section \"Monitor\"\n\tIdentifier \"M\"\n\tModeLine \"m\" 99999999999 1 2 3 4 5 6 7 8\nEndSection\n",
         {"-d", "-n"}, "",
         "Parse error on line 15 of section Monitor in file /tmp/c/f.conf\n"
         "\tThe number after the ModeLine keyword is too large.\n" + unparsable,
         ""},
        {"a mode timing too large for an int",
         device_and_screen + layout +
             "Section \"Monitor\"\n\tIdentifier \"M\"\n\tModeLine \"m\" 27 4294967295 2 3 4 5 6 7 8\nEndSection\n",
         {"-d", "-n"}, "",
         "Parse error on line 15 of section Monitor in file /tmp/c/f.conf\n"
         "\tA mode timing is too large.\n" + unparsable,
         ""},
        {"a DefaultDepth too large for an int",
         "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n"
         "Section \"Screen\"\n\tIdentifier \"Screen0\"\n\tDevice \"Card0\"\n\tDefaultDepth 4294967295\nEndSection\n",
         {"-d", "-n"}, "",
         "Parse error on line 8 of section Screen in file /tmp/c/f.conf\n"
         "\tA number on this line is too large.\n" + unparsable,
         ""},
        {"a HorizSync value too large for a float",
         device_and_screen + layout + "Section \"Monitor\"\n\tIdentifier \"M\"\n\tHorizSync 30 - 1" +
             std::string(40, '0') + "\nEndSection\n",
         {"-d", "-n"}, "",
         "Parse error on line 15 of section Monitor in file /tmp/c/f.conf\n"
         "\tA frequency or gamma value is too large.\n"
         "/usr/bin/cardtool: /tmp/c/f.conf: unable to parse config file: Numerical result out of range\n",
         ""},
        {"an AutoServerLayout device in a file that fails validation",
         device_and_screen +
             "Section \"ServerLayout\"\n\tIdentifier \"Layout0\"\n\tScreen \"Screen0\"\n"
             "\tInputDevice \"Missing\"\nEndSection\n"
             "Section \"InputDevice\"\n\tIdentifier \"Keyboard0\"\n\tDriver \"kbd\"\n"
             "\tOption \"AutoServerLayout\" \"on\"\nEndSection\n",
         {"-d", "-n"}, "",
         "Data incomplete in file /tmp/c/f.conf\n"
         "\tUndefined InputDevice \"Missing\" referenced by ServerLayout \"Layout0\".\n" + unparsable,
         ""},
        {"an InputClass section that ends at a misspelt keyword",
         device_and_screen + layout +
             "Section \"InputClass\"\n\tIdentifier \"I\"\n\tMatchIsKeyboard \"on\"\n\tBogsu\nEndSection\n",
         {"-d", "-n"}, "",
         "Parse error on line 16 of section InputClass in file /tmp/c/f.conf\n"
         "\t\"Bogsu\" is not a valid keyword in this section.\n" + unparsable,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        install("/tmp/c/f.conf", c.text);
        std::vector<std::string> args = c.args;
        args.push_back("/tmp/c/f.conf");
        ProcessResult r = cardtool(args);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // written is empty for the rows that end in a parse error, and finding an empty string
        // always succeeds, so those rows check the messages only.
        EXPECT_NE(read("/tmp/c/f.conf").find(c.written), std::string::npos) << read("/tmp/c/f.conf");
    }
}

// A switch writes the file the way the parser reads it back: a second switch must write it byte for
// byte as the first did, comments included, and keep what the comments say.
TEST_F(CardtoolTest, SecondSwitchWritesTheFileAsTheFirstDid)
{
    const std::string plain = config_with_device("\tDriver \"vesa\"\n");
    struct {
        const char *what;
        std::string text;
        std::string written;  // a part of the file after the first switch
    } cases[] = {
        {"carriage returns between comments", "# a\r\r# b\n" + plain, "\n# a\n# b\n"},
        {"a comment on the Section line", "Section \"Device\" # on the Section line" + plain.substr(plain.find('\n')),
         "Section \"Device\"\n\n # on the Section line\n"},
        {"a comment after a keyword's value", config_with_device("\tDriver \"vesa\" # after the driver\n"),
         "Section \"Device\"\n\n # after the driver\n"},
        {"a comment after a Display subsection's line",
         plain +
             "Section \"Screen\"\n\tIdentifier \"Screen1\"\n\tDevice \"Card0\"\n"
             "\tSubSection \"Display\" # the only one\n\t\tDepth 24\n\tEndSubSection\nEndSection\n",
         "\tSubSection \"Display\"\n\n # the only one\n"},
        {"comment lines between an option's name and its value",
         config_with_device("\tDriver \"vesa\"\n\tOption \"AccelMethod\" # was exa\n\t# until the upgrade\n\t\"glamor\"\n"),
         "\tOption\t    \"AccelMethod\" \"glamor\" # was exa\n\t# until the upgrade\n"},
        {"two Match lines of one kind",
         plain + "Section \"InputClass\"\n\tIdentifier \"I\"\n\tMatchProduct \"Wacom\"\n"
                 "\tNoMatchProduct \"Pad\"\n\tMatchProduct \"Intuos\"\nEndSection\n",
         "\tMatchProduct    \"Wacom\"\n\tNoMatchProduct    \"Pad\"\n\tMatchProduct    \"Intuos\"\n"},
        {"a module subsection of comments only",
         plain + "Section \"Module\"\n\tSubSection \"extmod\"\n\t\t# was needed\n\t\t# once\n\tEndSubSection\nEndSection\n",
         "\tLoad  \"extmod\"\n\t\t# was needed\n\t\t# once\n"},
        {"a comment after an EndSection",
         plain + "Section \"Monitor\"\n\tIdentifier \"M\"\nEndSection # after the monitor\n",
         "\n # after the monitor\n"},
    };
    // Each row is switched twice with -n; the first result must contain the row's fragment,
    // showing where the writer put the comment, and the second must equal the first exactly.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        install("/tmp/c/f.conf", c.text);
        ProcessResult r = cardtool({"-n", "-s", "fbdev", "/tmp/c/f.conf"});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(r.err, "");
        const std::string first = read("/tmp/c/f.conf");
        EXPECT_NE(first.find(c.written), std::string::npos) << first;
        r = cardtool({"-n", "-s", "fbdev", "/tmp/c/f.conf"});
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        EXPECT_EQ(read("/tmp/c/f.conf"), first);
    }
}

// The library writes in place and ignores write errors; a failed switch must leave the file
// exactly as it was, report the failure and start no hook.
TEST_F(CardtoolTest, FailedSwitchLeavesTheFileUnchanged)
{
    // cardtool's own message prefix; each row adds the reason.
    const std::string refused = "/usr/bin/cardtool: /etc/X11/xorg.conf: unable to write config file";
    // In the directory row the user owns the file but not /etc/X11, so a switch that must make a
    // new file there is refused with Permission denied; the full-disk row fills a 64 KiB tmpfs
    // with dd before the run, ignoring dd's own failure.
    struct {
        const char *what;
        const char *sample;
        std::string driver;
        std::string prepare;  // runs in the sandbox before cardtool, in the same namespace
        // Runs cardtool through setpriv as user and group 65534 with no other groups.
        bool as_user;
        std::string err;
    } cases[] = {
        {"read-only mount", "dual-head.conf", "vesa",
         "mount --bind /etc/X11 /etc/X11 && mount -o remount,bind,ro /etc/X11", false,
         refused + ": Read-only file system\n"},
        {"directory not writable by the user", "dual-head.conf", "vesa", "chown 65534 /etc/X11/xorg.conf",
         true, refused + ": Permission denied\n"},
        {"full disk", "dual-head.conf", "vesa",
         "mount -t tmpfs -o size=64k tmpfs /etc/X11 && cp /tmp/original /etc/X11/xorg.conf && "
         "{ dd if=/dev/zero of=/etc/X11/filler bs=4k 2>/dev/null; true; }",
         false, refused + ": No space left on device\n"},
        // The parser's own complaint would name a file the user never named: one line of ours only.
        {"written back unreadable (quote in the driver name)", "dual-head.conf", "bad\"name", "true", false,
         refused + ": the rewritten file does not read back\n"},
        {"written back as another name (newline in the driver name)", "dual-head.conf", "vesa\n", "true",
         false, refused + ": the rewritten file does not read back\n"},
        // A Driver "" in the file would lock every later run out ("device driver information not
        // available"), a blank one starts no driver's hook.
        {"empty driver name (an unset $DRV)", "dual-head.conf", "", "true", false,
         refused + ": the new driver name is empty or blank\n"},
        {"blank driver name", "dual-head.conf", " \t ", "true", false,
         refused + ": the new driver name is empty or blank\n"},
        // Refused before anything is made in the directory: a read-only one gives the same line.
        {"empty driver name, read-only mount", "dual-head.conf", "",
         "mount --bind /etc/X11 /etc/X11 && mount -o remount,bind,ro /etc/X11", false,
         refused + ": the new driver name is empty or blank\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sandbox per row, as the mounts and ownership changes of prepare would carry
        // over.
        TearDown();
        SetUp();
        const std::string original = sample(c.sample);
        install("/etc/X11/xorg.conf", original);
        // A copy outside /etc/X11, for the full-disk row to copy into its new tmpfs.
        install("/tmp/original", original);
        install_hook("vesa");
        install_hook("x11");
        // Run as a script so that the mounts made by prepare are seen; then keep what is left.
        std::string script =
            c.prepare + " || exit 99; " +
            std::string(c.as_user ? "setpriv --reuid 65534 --regid 65534 --clear-groups " : "") +
            "/usr/bin/cardtool -s '" + c.driver +
            "'; status=$?; "
            "cp /etc/X11/xorg.conf /tmp/after; ls -A /etc/X11 | grep '^\\.' > /tmp/listing; "
            "exit $status";
        // Status 99 means prepare failed; otherwise the script ends with cardtool's status.
        ProcessResult r = run_shell(script);
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        // The new name is printed before any refusal, so every row shows it, the empty and blank
        // ones included.
        EXPECT_EQ(r.out, "new driver name: " + c.driver + "\n");
        EXPECT_EQ(r.err, c.err);
        // Compares bytes: the file must be exactly the original, not just a file that parses the
        // same.
        EXPECT_TRUE(read("/tmp/after") == original) << read("/tmp/after");
        EXPECT_EQ(read("/tmp/listing"), "");
        EXPECT_EQ(read(kHookLog), "(missing)");
    }
}

// A switch killed at any step leaves under the file's name the old file or the new one, whole,
// and nothing else in the directory: the new file has no name until it is complete, and the
// signals that can be blocked wait while it has a hidden one (from linking it in to the rename).
TEST_F(CardtoolTest, KilledSwitchLeavesTheOldOrTheNewFileAndNothingElse)
{
    // Each row stops the run at the first entry of one system call with a signal; the status is
    // 128 plus its number, as 137 for SIGKILL (9), 143 for SIGTERM (15), 130 for SIGINT (2) and
    // 129 for SIGHUP (1).
    struct {
        const char *step;  // the system call at whose entry the signal comes
        const char *signal;
        int status;
        const char *driver;  // what the file names afterwards
    } cases[] = {
        {"fchown", "KILL", 137, "modesetting"},    {"fchmod", "TERM", 143, "modesetting"},
        {"fsetxattr", "KILL", 137, "modesetting"}, {"fsync", "KILL", 137, "modesetting"},
        {"fsync", "INT", 130, "modesetting"},      {"linkat", "TERM", 143, "fbdev"},
        {"rename", "HUP", 129, "fbdev"},           {"rename", "TERM", 143, "fbdev"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("SIG") + c.signal + " at " + c.step);
        install("/etc/X11/xorg.conf", sample("dual-head.conf"));
        const std::string step = c.step;
        // The attribute gives the switch one to copy, so the fsetxattr row has a call to stop at;
        // strace injects the signal at the call's first entry (when=1), and the echo prints
        // cardtool's status.
        ProcessResult r = run_shell("setfattr -n user.origin -v sample /etc/X11/xorg.conf || exit 99; "
                                    "strace -qq -o /dev/null -e trace=" +
                                    step + " -e inject=" + step + ":signal=" + c.signal +
                                    ":when=1 /usr/bin/cardtool -n -s fbdev >/dev/null; "
                                    "echo $?");
        EXPECT_EQ(r.out, std::to_string(c.status) + "\n") << describe(r);
        // Signals up to the fsync end with the old file; the TERM at linkat and the HUP and TERM
        // at rename end with the new one, as they wait until the rename is done.
        EXPECT_EQ(drivers_by_device(sandbox_path(sandbox_, "/etc/X11/xorg.conf"))["Card0 Head0"], c.driver);
        EXPECT_EQ(hidden_files("/etc/X11"), "");
    }
}

// The new file gets the old one's extended attributes and ACL, wherever it lies; other hard
// links of the old file keep the old configuration, and the switch says so.
TEST_F(CardtoolTest, SwitchKeepsAttributesAndAclAndWarnsOfOtherLinks)
{
    struct {
        const char *where;
        std::string prepare;  // runs in the sandbox before cardtool, in the same namespace
        std::string wrapper;  // runs cardtool
    } cases[] = {
        {"the machine's file system, through the overlay", "true", ""},
        {"a tmpfs", "mount -t tmpfs tmpfs /etc/X11 && cp /tmp/original /etc/X11/xorg.conf", ""},
        // The switch then makes its file under a hidden name from the start. (LeakSanitizer
        // cannot work under ptrace; the other rows check for leaks.)
        {"a file system without unnamed files", "true",
         "ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -P /etc/X11 -e "
         "inject=openat:error=EOPNOTSUPP "},
    };
    // Mode, owner and group, every extended attribute and the ACL of xorg.conf, printed before and
    // after the switch for comparison.
    const std::string attributes =
        "{ stat -c '%a %U %G' xorg.conf; getfattr -d -m - xorg.conf; getfacl xorg.conf; }";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        TearDown();
        SetUp();
        install("/etc/X11/xorg.conf", sample("dual-head.conf"), 0640);
        install("/tmp/original", sample("dual-head.conf"));
        // The script gives xorg.conf ACL entries for user and group 65534 and a user attribute,
        // links it as xorg.conf.old, then switches; exit 98 marks a failed setup.
        std::string script =
            c.prepare +
            " || exit 99; cd /etc/X11 || exit 99; "
            "setfacl -m u:65534:r,g:65534:rw xorg.conf && setfattr -n user.note -v kept xorg.conf && "
            "ln xorg.conf xorg.conf.old || exit 98; " +
            attributes + " >/tmp/before; " + c.wrapper +
            "/usr/bin/cardtool -n -s fbdev /etc/X11/xorg.conf >/dev/null; echo $?; " + attributes +
            " >/tmp/after; stat -c %h xorg.conf; cmp -s xorg.conf.old /tmp/original && echo old kept; "
            "/usr/bin/cardtool -d -n /etc/X11/xorg.conf; ls -A | grep '^\\.'";
        ProcessResult r = run_shell(script);
        // The lines expected: cardtool's status 1 under -n, a link count of 1 for the new file,
        // the old link still holding the original bytes, the new driver read back, and no hidden
        // file.
        EXPECT_EQ(r.out, "1\n1\nold kept\ndriver name: fbdev\n") << describe(r);
        EXPECT_EQ(r.err,
                  "/usr/bin/cardtool: /etc/X11/xorg.conf: the file had other hard links; they keep the "
                  "old configuration\n");
        const std::string before = read("/tmp/before");
        // Checks that the attributes were set before the switch (getfacl names 65534 nobody and
        // nogroup here), so equal listings before and after mean they were kept, not that both
        // were empty.
        for (const char *kept :
             {"system.posix_acl_access=", "user.note=\"kept\"", "user:nobody:r--", "group:nogroup:rw-"})
            EXPECT_NE(before.find(kept), std::string::npos) << kept << " missing before the switch:\n"
                                                            << before;
        EXPECT_EQ(read("/tmp/after"), before);
    }
}

}  // namespace
