// The tools as the packages install them: the tree that dpkg-deb -x made of every package (named
// by STAGED_ROOT) is placed into a sandbox at its system paths, and each installed tool runs once
// there. scripts/check-packages builds the packages, unpacks them and runs this program; without
// STAGED_ROOT every test is skipped.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_hald_client.h"
#include "sandbox.h"

namespace {

std::string staged_root()
{
    const char *root = getenv("STAGED_ROOT");
    return root != nullptr ? root : "";
}

// Copies every directory, file and link of the staged tree into the sandbox at its system path.
// Files keep their modification times, as dpkg keeps them: Guile uses a compiled module only
// when it is not older than its source.
const Sandbox *placing_into = nullptr;
std::string placing_from;
bool placed_all = true;

int place_entry(const char *path, const struct stat *info, int type, struct FTW *)
{
    const std::string system_path = std::string(path).substr(placing_from.size());
    if (type == FTW_D) {
        placed_all = placed_all && sandbox_make_dir(*placing_into, system_path, info->st_mode & 07777);
    } else if (type == FTW_F) {
        const timespec times[2] = {info->st_atim, info->st_mtim};
        placed_all = placed_all &&
                     sandbox_copy_file(*placing_into, path, system_path, info->st_mode & 07777) &&
                     sandbox_chown(*placing_into, system_path, info->st_uid, info->st_gid) &&
                     utimensat(AT_FDCWD, sandbox_path(*placing_into, system_path).c_str(), times, 0) == 0;
    } else if (type == FTW_SL) {
        char target[4096];
        ssize_t length = readlink(path, target, sizeof target - 1);
        placed_all = placed_all && length > 0 &&
                     symlink(std::string(target, static_cast<size_t>(length)).c_str(),
                             sandbox_path(*placing_into, system_path).c_str()) == 0;
    }
    return 0;
}

class InstalledTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (staged_root().empty())
            GTEST_SKIP() << "STAGED_ROOT is not set: run scripts/check-packages";
        SANDBOX_OR_SKIP(sandbox_);
        placing_into = &sandbox_;
        placing_from = staged_root();
        placed_all = true;
        ASSERT_EQ(nftw((staged_root() + "/usr").c_str(), place_entry, 16, FTW_PHYS), 0);
        ASSERT_TRUE(placed_all) << "cannot place the staged tree into the sandbox";
    }
    void TearDown() override { sandbox_destroy(&sandbox_); }

    ProcessResult run(const std::vector<std::string> &argv, const std::string &cwd = "/tmp")
    {
        SandboxRun sandboxed;
        sandboxed.process.argv = argv;
        sandboxed.process.cwd = cwd;
        return sandbox_run(sandbox_, sandboxed);
    }

    Sandbox sandbox_;
};

TEST_F(InstalledTreeTest, DecompressDecodesAPage)
{
    ProcessSpec encode;
    encode.argv = {SPL_ENCODE_PATH, "-r", "64x32", sandbox_path(sandbox_, "/tmp/page.spl")};
    ASSERT_EQ(run_process(encode).exit_code, 0);
    ProcessResult r = run({"/usr/bin/decompress", "page.spl"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("Saving page to page0000-black.pbm"), std::string::npos) << r.out;
    std::string pbm;
    ASSERT_TRUE(read_file(sandbox_path(sandbox_, "/tmp/page0000-black.pbm"), &pbm));
    EXPECT_EQ(pbm.substr(0, 3), "P4\n");
    // The picture goes through the libpng that the package depends on.
    ProcessResult picture = run({"/usr/bin/decompress", "-p", "page.spl"});
    EXPECT_EQ(picture.exit_code, 0) << describe(picture);
    std::string png;
    ASSERT_TRUE(read_file(sandbox_path(sandbox_, "/tmp/page0000.png"), &png));
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(InstalledTreeTest, CardtoolPrintsTheDriver)
{
    ASSERT_TRUE(
        sandbox_copy_file(sandbox_, XORG_SAMPLES_DIR "/minimal-vesa.conf", "/etc/X11/xorg.conf", 0644));
    ProcessResult r = run({"/usr/bin/cardtool", "-d", "-n"});
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.out, "driver name: vesa\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(InstalledTreeTest, ConftrialIsSetUserIdRoot)
{
    struct stat info;
    ASSERT_EQ(lstat((staged_root() + "/usr/bin/conftrial").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 04755u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
}

TEST_F(InstalledTreeTest, GuileLoadsTheExtensionByName)
{
    ASSERT_TRUE(sandbox_copy_file(sandbox_, CHKPWD_FAKE_PATH, "/usr/lib/quillon/chkpwd", 0755));
    ProcessResult r = run({"guile-3.0", "--no-auto-compile", "-c",
                           "(load-extension \"libguile-quillon\" \"scm_init_quillon\")"
                           "(write (list (check-password \"alice\" \"alice-secret\")"
                           "             (check-password \"alice\" \"wrong\")))"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "(#t #f)");
}

TEST_F(InstalledTreeTest, MixerAutosaveAsksTheHalDaemonToRestore)
{
    const std::string dir = make_scratch_dir("installed-hald");
    FakeHald hald;
    std::string why;
    ASSERT_TRUE(start_fake_hald(dir, {"--interval", "600"}, &hald, &why)) << why;
    // The add-on runs for ever; the run ends at its time limit, when the restore is long done.
    SandboxRun sandboxed;
    sandboxed.process.argv = {"/usr/libexec/hal/mixer-autosave"};
    sandboxed.process.env = {"UDI=/org/freedesktop/Hal/devices/sound_card_0", "HALD_DIRECT_ADDR=" + hald.address};
    sandboxed.process.timeout_seconds = 2;
    sandboxed.keep = {dir};
    ProcessResult r = sandbox_run(sandbox_, sandboxed);
    EXPECT_TRUE(r.timed_out) << describe(r);
    std::vector<HalCall> calls = wait_for_calls(hald.log_path, "RestoreMixer", 1, 5000);
    stop_background(&hald.process);
    ASSERT_EQ(count_calls(calls, "RestoreMixer"), 1u);
    EXPECT_EQ(calls.back().path, "/org/freedesktop/Hal/devices/sound_card_0");
    remove_scratch_dir(dir);
}

// What a Guile user does: (use-modules (quillon)) finds the module and its compiled form in
// Guile's site directories, compiles nothing (Guile would say so on standard error), and
// check-password works and carries its documentation.
TEST_F(InstalledTreeTest, GuileUsesTheQuillonModule)
{
    ASSERT_TRUE(sandbox_copy_file(sandbox_, CHKPWD_FAKE_PATH, "/usr/lib/quillon/chkpwd", 0755));
    // A cache of the sandbox's own: one in the machine's home could hold an older compilation.
    SandboxRun sandboxed;
    sandboxed.process.argv = {"guile-3.0", "-c",
                              "(use-modules (quillon))"
                              "(write (list (check-password \"alice\" \"alice-secret\")"
                              "             (check-password \"alice\" \"wrong\")))"
                              "(newline)"
                              "(display (procedure-documentation check-password))"};
    sandboxed.process.env = {"XDG_CACHE_HOME=/tmp/cache"};
    sandboxed.process.cwd = "/tmp";
    ProcessResult r = sandbox_run(sandbox_, sandboxed);
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "chkpwd fake: standard error\nchkpwd fake: standard error\n");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n', r.out.find('\n') + 1) + 1),
              "(#t #f)\n(check-password USER PASSWORD)\n");
    EXPECT_NE(r.out.find("/usr/lib/quillon/chkpwd"), std::string::npos) << r.out;
}

// The collaborators that README.Debian asks for are the administrator's: no package may put a
// stand-in where the real program belongs.
TEST_F(InstalledTreeTest, NoPackageInstallsACollaborator)
{
    const char *collaborators[] = {"/usr/libexec/X11/drv.d", "/usr/bin/vistorp", "/usr/lib/quillon",
                                   "/usr/bin/xinit", "/usr/sbin/hald"};
    for (const char *path : collaborators) {
        struct stat info;
        errno = 0;
        EXPECT_NE(lstat((staged_root() + path).c_str(), &info), 0) << path << " is in the packages";
        EXPECT_EQ(errno, ENOENT) << path;
    }
}

// The example fallback hook, installed as its comment says, lets cardtool hand over and succeed
// for a driver that has no hook of its own.
TEST_F(InstalledTreeTest, ExampleFallbackHookEndsTheRunWithSuccess)
{
    const std::string example = staged_root() + "/usr/share/doc/x11-driver-switcher/examples/x11";
    ASSERT_TRUE(sandbox_copy_file(sandbox_, example, "/usr/libexec/X11/drv.d/x11", 0755)) << example;
    ASSERT_TRUE(
        sandbox_copy_file(sandbox_, XORG_SAMPLES_DIR "/minimal-vesa.conf", "/etc/X11/xorg.conf", 0644));
    ProcessResult r = run({"/usr/bin/cardtool", "-d"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "driver name: vesa\n");
    EXPECT_EQ(r.err, "");
}

const char mixer_autosave_fdi[] = "/usr/share/hal/fdi/policy/10osvendor/20-mixer-autosave.fdi";

TEST_F(InstalledTreeTest, MixerAutosaveDeviceInformationFileIsWellFormedXml)
{
    struct stat info;
    ASSERT_EQ(lstat((staged_root() + mixer_autosave_fdi).c_str(), &info), 0) << "not in the packages";
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ProcessResult r = run({"xmllint", "--noout", mixer_autosave_fdi});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.err, "");
}

// What the HAL daemon acts on: the add-on appended for each card's control device (the object
// path of its method calls), and nothing else, no interval in particular.
TEST_F(InstalledTreeTest, MixerAutosaveDeviceInformationFileAddsTheAddOnToControlDevicesOnly)
{
    struct Query {
        const char *xpath;
        const char *count;
    };
    const Query queries[] = {
        {"count(/deviceinfo/device/match[@key='info.category' and @string='alsa']"
         "/match[@key='alsa.type' and @string='control']"
         "/append[@key='info.addons' and @type='strlist' and .='mixer-autosave'])",
         "1"},
        {"count(//merge | //append | //prepend | //addset | //remove | //clear | //spawn)", "1"},
    };
    for (const Query &query : queries) {
        ProcessResult r = run({"xmllint", "--xpath", query.xpath, mixer_autosave_fdi});
        EXPECT_EQ(r.exit_code, 0) << query.xpath << ": " << describe(r);
        EXPECT_EQ(r.out, std::string(query.count) + "\n") << query.xpath;
    }
}

}  // namespace
