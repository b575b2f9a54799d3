// Fuzz target: a whole run, readPageHeader then decodePage.
//
// Input: one byte of option flags (bit 0: SPLc; bit 1: keep the PBM files of this
// input for the next one to replace), then the stream. The PBM files land in a scratch
// directory made once per process; standard output goes to /dev/null. No hidden file
// (a PBM file half made) may be left after an input.
// Layer files are capped by a file size limit so that a few bytes declaring hundreds
// of large bands cannot fill the disk: the decoder sees the write fail and must stop
// cleanly.
#include "decompress.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr rlim_t kLargestFile = rlim_t{4} << 20;

char scratchDir[] = "/tmp/fuzz-page-XXXXXX";

void removeScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(scratchDir, ignored);
}

void prepareProcess()
{
    if (mkdtemp(scratchDir) == nullptr || chdir(scratchDir) != 0 ||
        freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    atexit(removeScratchDir);
    // A write past the limit then fails with EFBIG instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {kLargestFile, kLargestFile};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool prepared = false;
    if (!prepared) {
        prepareProcess();
        prepared = true;
    }
    if (size < 2)
        return 0;
    int optionFlags = data[0] & kOptionColor;
    FILE *in = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "rb");
    if (in == nullptr)
        abort();
    PageContext context{};
    if (readPageHeader(in, &context))
        decodePage(in, optionFlags, &context);
    // decodePage closes every layer file, on success and on failure alike.
    if (context.blackLayer || context.cyanLayer || context.magentaLayer || context.yellowLayer)
        abort();
    fclose(in);
    fflush(stdout);
    for (const auto &entry : std::filesystem::directory_iterator(scratchDir))
        if (entry.path().filename().string()[0] == '.')
            abort();
    if ((data[0] & 0x02) == 0)
        for (const char *layer : {"cyan", "magenta", "yellow", "black"})
            remove((std::string("page0000-") + layer + ".pbm").c_str());
    return 0;
}
