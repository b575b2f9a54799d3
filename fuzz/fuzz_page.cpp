// Fuzz target: a whole run, readPageHeader then decodePage.
//
// Input: one byte of option flags (bit 0: SPLc), then the stream. The PBM files land
// in a scratch directory made once per process and are removed after each input;
// standard output goes to /dev/null.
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
    // PBM files are written in place only where none of their name exists yet.
    for (const char *layer : {"cyan", "magenta", "yellow", "black"})
        remove((std::string("page0000-") + layer + ".pbm").c_str());
    return 0;
}
