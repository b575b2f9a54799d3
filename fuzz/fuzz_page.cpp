// Fuzz target: a whole run, readPageHeader then decodePage, once as it is and once with
// the picture (kOptionPicture); and the page walked as the listing walks it.
//
// Input: one byte of option flags (bit 0: SPLc; bit 1: keep the files of this input for
// the next one to replace), then the stream. The files land in a scratch directory made
// once per process; standard output goes to /dev/null. No hidden file (a file half made)
// may be left after an input. Where the plain run decodes the page:
// - the run with the picture writes the same PBM files, and, unless a file could not be
//   written, a picture of the page's size (none for a page without pixels);
// - walking the page, as the listing does and as the picture's look-ahead does, finds
//   its records whole and the size decodePage found.
// Layer files are capped by a file size limit so that a few bytes declaring hundreds
// of large bands cannot fill the disk: the decoder sees the write fail and must stop
// cleanly.
#include "band_records.h"
#include "decompress.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr rlim_t kLargestFile = rlim_t{4} << 20;
const char *const kFileNames[] = {"page0000-cyan.pbm", "page0000-magenta.pbm", "page0000-yellow.pbm",
                                  "page0000-black.pbm", "page0000.png"};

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

FILE *openStream(const uint8_t *data, size_t size)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (in == nullptr)
        abort();
    return in;
}

struct Run {
    bool decoded;
    bool fileLost;
    uint32_t width;
    int32_t height;
    std::string files[5];  // the PBM files and the picture, "" where there is none
};

std::string contentOf(const char *name)
{
    std::ifstream file(name, std::ios::binary);
    if (!file)
        return "";
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Run decodeOnce(const uint8_t *data, size_t size, int optionFlags)
{
    FILE *in = openStream(data, size);
    // The look-ahead reads the same bytes; decodePage moves it to where the page begins.
    FILE *ahead = openStream(data, size);
    PageContext context{};
    context.lookAhead = ahead;
    Run run = {};
    run.decoded = readPageHeader(in, &context) && decodePage(in, optionFlags, &context);
    // decodePage closes every layer file, on success and on failure alike.
    if (context.blackLayer || context.cyanLayer || context.magentaLayer || context.yellowLayer)
        abort();
    run.fileLost = context.pbmFileLost;
    run.width = context.pageWidth;
    run.height = context.pageHeight;
    fclose(ahead);
    fclose(in);
    fflush(stdout);
    for (const auto &entry : std::filesystem::directory_iterator(scratchDir))
        if (entry.path().filename().string()[0] == '.')
            abort();
    for (size_t i = 0; i < 5; ++i)
        run.files[i] = contentOf(kFileNames[i]);
    return run;
}

void removeFiles()
{
    for (const char *name : kFileNames)
        remove(name);
}

uint32_t bigEndian32(const std::string &bytes, size_t at)
{
    auto byte = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes[at + i])}; };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

// The page walked as the listing (following the first band) and the look-ahead (the
// given variant, blocks skipped by seeking) walk it must hold whole, at the size found.
void expectWalksAgree(const uint8_t *data, size_t size, bool color, const Run &plain)
{
    for (bool listing : {true, false}) {
        FILE *in = openStream(data, size);
        PageContext context{};
        PageRecord record;
        PageSummary page;
        Variant given = color ? Variant::splc : Variant::spl2;
        bool walked = readPageRecord(in, &context, &record) && walkPage(in, stderr, given, listing, !listing, &page);
        fclose(in);
        if (!walked || page.width != plain.width || page.height != plain.height ||
            (page.anyBand && page.variant != given))
            abort();
    }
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
    bool color = (data[0] & kOptionColor) != 0;
    bool keep = (data[0] & 0x02) != 0;
    const uint8_t *stream = data + 1;
    size_t streamSize = size - 1;

    Run plain = decodeOnce(stream, streamSize, color ? kOptionColor : 0);
    if (!keep)
        removeFiles();
    Run picture = decodeOnce(stream, streamSize, (color ? kOptionColor : 0) | kOptionPicture);
    if (!keep)
        removeFiles();
    if (!plain.decoded)
        return 0;
    expectWalksAgree(stream, streamSize, color, plain);
    if (!picture.decoded || picture.fileLost || plain.fileLost)
        return 0;
    // The layers of the page's variant; others may be left from an earlier input.
    for (size_t i = color ? 0 : 3; i < 4; ++i)
        if (picture.files[i] != plain.files[i])
            abort();
    // The picture's header: signature, chunk length, "IHDR", width, height.
    const std::string &png = picture.files[4];
    bool hasPixels = plain.width != 0 && plain.height > 0;
    if (!hasPixels)
        return 0;
    if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0 || bigEndian32(png, 16) != plain.width ||
        bigEndian32(png, 20) != uint32_t(plain.height))
        abort();
    return 0;
}
