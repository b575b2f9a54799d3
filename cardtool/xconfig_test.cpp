// The parser's records as cardtool reads and frees them: nothing of a record outlives
// xf86freeConfig, whether the parse succeeded or stopped at an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "xconfig.h"

#ifdef LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

#ifdef LEAK_CHECK
// Parses path and frees what came back. Returns whether it parsed.
bool parse_and_free(const std::string &path)
{
    // xf86readConfigFile reuses the global record when it is set, so it is cleared first and each
    // parse builds a record of its own.
    xf86configptr = nullptr;
    // The misspelt cases make the parser report an error, and quiet mode keeps those messages out
    // of the output so that only leak reports appear.
    xf86config_quiet = 1;
    xf86initConfigFiles();
    // The returned name is heap memory the caller frees below; a null result counts as a failed
    // parse.
    char *opened = xf86openConfigFile("%A", path.c_str(), nullptr);
    XF86ConfigPtr config = opened ? xf86readConfigFile() : nullptr;
    if (config)
        xf86freeConfig(config);
    free(opened);
    xf86closeConfigFile();
    // LeakSanitizer does not report memory still reachable from a global, so the global is cleared
    // again before the check.
    xf86configptr = nullptr;
    return config != nullptr;
}
#endif

// Each case is written to a file, then parsed, freed and leak-checked in a forked child.
TEST(XconfigTest, FreedRecordLeavesNothingAllocated)
{
#ifndef LEAK_CHECK
    GTEST_SKIP() << "needs LeakSanitizer: runs in the sanitizer build";
#else
    const std::string screen =
        "Section \"Device\"\n\tIdentifier \"Card0\"\n\tDriver \"vesa\"\nEndSection\n"
        "Section \"Screen\"\n\tIdentifier \"Screen0\"\n\tDevice \"Card0\"\nEndSection\n";
    // The unknown keyword makes the parse fail after the sections before it have been built, so
    // those cases exercise freeing on the error path.
    const std::string misspelt = "Section \"Device\"\n\tIdentifier \"Card1\"\n\tBogsu\nEndSection\n";
    struct {
        const char *what;
        std::string text;
        // The result parse_and_free must return; a mismatch is reported apart from leaks.
        bool parses;
    } cases[] = {
        {"an InputClass with Match lines",
         screen + "Section \"InputClass\"\n\tIdentifier \"I\"\n\tMatchProduct \"a|b\"\n"
                  "\tNoMatchVendor \"c\"\n\tMatchIsKeyboard \"on\"\n\tOption \"XkbLayout\" \"de\"\nEndSection\n",
         true},
        {"an InputClass, then an error",
         screen + "Section \"InputClass\"\n\tIdentifier \"I\"\n\tMatchTag \"t\"\nEndSection\n" + misspelt, false},
        {"an OutputClass with a MatchDriver line",
         screen + "Section \"OutputClass\"\n\tIdentifier \"O\"\n\tMatchDriver \"i915\"\n"
                  "\tOption \"PrimaryGPU\" \"yes\"\nEndSection\n",
         true},
        {"a ServerLayout with an Inactive device, an option and a seat",
         screen + "Section \"Device\"\n\tIdentifier \"Card1\"\n\tDriver \"vesa\"\nEndSection\n"
                  "Section \"ServerLayout\"\n\tIdentifier \"L\"\n\tScreen \"Screen0\"\n\tInactive \"Card1\"\n"
                  "\tOption \"Xinerama\" \"off\"\n\tMatchSeat \"seat0\"\nEndSection\n",
         true},
        {"a ServerLayout with an option, then an error",
         screen + "Section \"ServerLayout\"\n\tIdentifier \"L\"\n\tScreen \"Screen0\"\n"
                  "\tOption \"Xinerama\" \"off\"\nEndSection\n" + misspelt,
         false},
        {"a Monitor with UseModes",
         screen + "Section \"Modes\"\n\tIdentifier \"Old\"\nEndSection\n"
                  "Section \"Monitor\"\n\tIdentifier \"M\"\n\tUseModes \"Old\"\nEndSection\n",
         true},
        {"two Files sections",
         screen + "Section \"Files\"\n\tFontPath \"/a\"\nEndSection\nSection \"Files\"\n\tFontPath \"/b\"\nEndSection\n",
         true},
        {"two ServerFlags sections",
         screen + "Section \"ServerFlags\"\n\tOption \"DontZap\" \"on\"\nEndSection\n"
                  "Section \"ServerFlags\"\n\tOption \"DontZoom\" \"on\"\nEndSection\n",
         true},
        {"two Module sections",
         screen + "Section \"Module\"\n\tLoad \"glx\"\nEndSection\nSection \"Module\"\n\tLoad \"dri2\"\nEndSection\n",
         true},
    };
    char directory[] = "/tmp/xconfig_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so directory then holds the real name.
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/f.conf";
    // The same file is rewritten for each case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(c.text.data(), 1, c.text.size(), file), c.text.size());
        ASSERT_EQ(fclose(file), 0);
        // Each case in a child of its own, so that a leak is reported by the case that made it.
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            bool parsed = parse_and_free(path);
            // Exit status 2 means an unexpected parse result, 1 means a leak was found and 0 means
            // neither. _exit skips atexit handlers, so only this leak check runs in the child, not
            // the sanitizer's one at exit.
            _exit(parsed != c.parses ? 2 : __lsan_do_recoverable_leak_check() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal, as by abort, fails here with its raw status.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: memory left allocated (reported above); 2: parsed "
                                          << (c.parses ? "with an error" : "without the error");
    }
    unlink(path.c_str());
    rmdir(directory);
#endif
}

}  // namespace
