// Runs the built decompress on streams with hostile sizes and on streams cut short,
// each under a memory limit and a time limit: every run must end by itself with a
// clear message, never by a signal, and leave no PBM file behind. Also fills a small
// file system under the PBM files to check that a file that cannot be written whole
// is removed and not announced.
#include "process.h"
#include "sandbox.h"
#include "splwriter.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using spl::Bytes;
namespace fs = std::filesystem;

const std::string kBinary = DECOMPRESS_BINARY;

// Address space of a run. The largest band the format allows needs two buffers of
// 256 MiB; a decoder that sized anything by a block length of 4 GiB would fail here.
// AddressSanitizer reserves terabytes of shadow memory, so its builds run unlimited.
#if defined(__SANITIZE_ADDRESS__)
const char kLimitedRun[] = "exec \"$0\" \"$@\"";
#else
const char kLimitedRun[] = "ulimit -v 1048576; exec \"$0\" \"$@\"";
#endif
constexpr int kTimeLimitSeconds = 30;

struct ScratchDir {
    fs::path path;
    ScratchDir()
    {
        char templ[] = "/tmp/decompress-hostile-XXXXXX";
        if (mkdtemp(templ) != nullptr)
            path = templ;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
};

Bytes pageStart()
{
    Bytes stream;
    spl::appendBytes(&stream, spl::defaultPreamble());
    spl::appendPageHeader(&stream, spl::PageSettings{});
    return stream;
}

// A page whose only band is `number`, of the given size, in SPL2, with `block` after
// its compression version byte; nothing follows unless the block brings it.
Bytes spl2Page(uint8_t number, uint16_t width, uint16_t height, const Bytes &block)
{
    Bytes stream = pageStart();
    spl::appendSpl2Band(&stream, number, width, height, block);
    return stream;
}

Bytes splcPage(uint8_t number, uint16_t width, uint16_t height, const Bytes &block)
{
    Bytes stream = pageStart();
    spl::appendSplcBand(&stream, number, width, height, {{4, block}});
    return stream;
}

std::vector<std::string> pbmFiles(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".pbm")
            names.push_back(entry.path().filename());
    return names;
}

// Runs decompress on `stream` in a fresh directory under the limits.
ProcessResult runLimited(const Bytes &stream, bool color, std::vector<std::string> *pbms)
{
    ScratchDir dir;
    std::string error;
    std::string input = dir.path / "in.spl";
    if (dir.path.empty() || !spl::writeBytes(input, stream, &error))
        return ProcessResult{};
    fs::create_directory(dir.path / "out");
    ProcessSpec params;
    params.argv = {"/bin/sh", "-c", kLimitedRun, kBinary, color ? "-c" : "-2", input};
    params.cwd = dir.path / "out";
    params.timeout_seconds = kTimeLimitSeconds;
    ProcessResult result = run_process(params);
    *pbms = pbmFiles(dir.path / "out");
    return result;
}

struct HostileCase {
    const char *name;
    bool color;
    Bytes stream;
    const char *message;  // the whole of standard error
};

spl::BlockSpec emptyBlock()
{
    spl::BlockSpec params;
    params.distances = spl::defaultDistances(4);
    return params;
}

Bytes blockWith(void (*shape)(spl::BlockSpec *))
{
    spl::BlockSpec params = emptyBlock();
    shape(&params);
    return spl::buildBlock(params);
}

std::vector<HostileCase> hostileCases()
{
    const Bytes none = spl::buildBlock(emptyBlock());
    // Block length 2^32 - 1, then the stream ends inside the claimed block.
    const Bytes endless = blockWith([](spl::BlockSpec *s) { s->length = 0xFFFFFFFFu; });
    return {
        {"band of 65535 x 65535 pixels", false, spl2Page(0, 65535, 65535, none),
         "Band too large (65535x65535)\n"},
        {"band one line past 2 31 - 8 pixels", true, splcPage(0, 65535, 32769, none),
         "Band too large (65535x32769)\n"},
        {"blank bands before band 255 reaching 2^32 bytes", false, spl2Page(255, 65528, 32768, none),
         "Missing bands too large (255)\n"},
        {"blank bands of exactly 2^32 bytes", true, splcPage(64, 32768, 16384, none),
         "Missing bands too large (64)\n"},
        {"block length 2^32 - 1 in a small band", false, spl2Page(0, 16, 4, endless),
         "End of file in band\n"},
        {"block length 2^32 - 1 in the largest band", true, splcPage(0, 65528, 32768, endless),
         "End of file in band\n"},
        {"verbatim count 2^32 - 1 with block length 2^32 - 1", false,
         spl2Page(0, 16, 4, blockWith([](spl::BlockSpec *s) {
                      s->length = 0xFFFFFFFFu;
                      s->verbatimCount = 0xFFFFFFFFu;
                  })),
         "Invalid band size (-137)\n"},
        {"verbatim count larger than the band", false,
         spl2Page(0, 16, 4, blockWith([](spl::BlockSpec *s) { s->verbatim.assign(100, 0x33); })),
         "Band data overflow\n"},
        {"literal run past the token budget", false, spl2Page(0, 16, 4, blockWith([](spl::BlockSpec *s) {
                                                                  s->tokens.push_back(0x7F);
                                                                  s->tokens.insert(s->tokens.end(), 128,
                                                                                   0x44);
                                                                  s->length = 140 + 5;
                                                              })),
         "Token runs past band block\n"},
        {"back-reference past the token budget", true, splcPage(0, 16, 4, blockWith([](spl::BlockSpec *s) {
                                                                    s->verbatim = {1};
                                                                    s->tokens = {0x80, 0x00};
                                                                    s->length = 140 + 1 + 1;
                                                                })),
         "Token runs past band block\n"},
        {"copy past the end of the band", false, spl2Page(0, 16, 4, blockWith([](spl::BlockSpec *s) {
                                                              s->verbatim = {1};
                                                              spl::appendBackReference(&s->tokens, 514, 0);
                                                          })),
         "Band data overflow\n"},
        {"distance before the start of the band", false, spl2Page(0, 16, 4, blockWith([](spl::BlockSpec *s) {
                                                                      s->distances[5] = 2;
                                                                      s->verbatim = {1};
                                                                      spl::appendBackReference(&s->tokens, 3,
                                                                                               5);
                                                                  })),
         "Invalid distance (2)\n"},
        {"negative distance", false, spl2Page(0, 16, 4, blockWith([](spl::BlockSpec *s) {
                                                  s->distances[7] = -32768;
                                                  s->verbatim = {1, 2};
                                                  spl::appendBackReference(&s->tokens, 3, 7);
                                              })),
         "Invalid distance (-32768)\n"},
    };
}

class HostileSizes : public testing::TestWithParam<size_t> {};

TEST_P(HostileSizes, EndsWithOneMessageInBoundedTimeAndMemory)
{
    const HostileCase c = hostileCases()[GetParam()];
    SCOPED_TRACE(c.name);
    std::vector<std::string> pbms;
    ProcessResult r = runLimited(c.stream, c.color, &pbms);
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out) << describe(r);
    EXPECT_EQ(r.term_signal, 0) << describe(r);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out.find("Saving page"), std::string::npos) << r.out;
    EXPECT_TRUE(pbms.empty());
}

std::string caseName(const testing::TestParamInfo<size_t> &info)
{
    std::string name;
    for (const char *c = hostileCases()[info.param].name; *c != '\0'; ++c)
        name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileSizes, testing::Range(size_t{0}, hostileCases().size()), caseName);

// A small page: two SPL2 bands, or one SPLc band carrying two of the four layers, with
// verbatim bytes, literal runs and copies.
Bytes smallPage(bool color)
{
    spl::PageOptions options;
    options.bandHeight = 8;
    options.verbatimSeed = 3;
    options.skipBlankLayers = true;
    Bytes stream;
    std::string error;
    spl::ColorLayers layers;
    for (uint32_t i = 0; i < 4; ++i)
        layers[i] = spl::blankBitmap(24, color ? 8 : 16);
    layers[3] = spl::makeRandomBitmap(24, color ? 8 : 16, 20);
    layers[1] = spl::makeRandomBitmap(24, 8, 21);
    bool ok = color ? spl::encodeSplcPage(layers, options, &stream, &error)
                    : spl::encodeSpl2Page(layers[3], options, &stream, &error);
    EXPECT_TRUE(ok) << error;
    return stream;
}

// Runs the page cut after each of its bytes from `firstCut` on: each run ends with one
// line on stderr, exit status 255 while the page header's marker byte is missing and 1
// once it is there, and no PBM file.
void checkEveryCut(bool color, size_t firstCut)
{
    const size_t markerEnd = spl::defaultPreamble().size() + 1;
    Bytes whole = smallPage(color);
    ASSERT_GT(whole.size(), markerEnd);
    for (size_t cut = firstCut; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        std::vector<std::string> pbms;
        ProcessResult r = runLimited(Bytes(whole.begin(), whole.begin() + cut), color, &pbms);
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timed_out) << describe(r);
        ASSERT_EQ(r.term_signal, 0) << describe(r);
        EXPECT_EQ(r.exit_code, cut < markerEnd ? 255 : 1) << describe(r);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.out.find("Saving page"), std::string::npos) << r.out;
        EXPECT_TRUE(pbms.empty());
    }
}

TEST(StreamCut, Spl2PageCutAnywhereEndsWithOneMessageAndNoPbmFile)
{
    checkEveryCut(false, 0);
}

// The preamble is the same in both modes: the SPLc cuts start at the page header.
TEST(StreamCut, SplcPageCutAnywhereEndsWithOneMessageAndNoPbmFile)
{
    checkEveryCut(true, spl::defaultPreamble().size());
}

// A 40 KiB file system in a private mount namespace as the working directory: the cyan
// file fits, the others cannot be written whole.
bool mountSmallTmpfs(void *context)
{
    const char *dir = static_cast<const char *>(context);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("small", dir, "tmpfs", 0, "size=40k") != 0 || chdir(dir) != 0) {
        perror("small tmpfs");
        return false;
    }
    return true;
}

TEST(FullDisk, PbmFileThatCannotBeWrittenWholeIsReportedAndRemoved)
{
    std::string why;
    if (!sandbox_usable(&why))
        GTEST_SKIP() << why;
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Four layers of 256 x 1024 pixels: 32 KiB of bitmap each.
    spl::ColorLayers layers;
    for (uint32_t i = 0; i < 4; ++i)
        layers[i] = spl::makeRandomBitmap(256, 1024, 40 + i);
    Bytes stream;
    std::string error;
    ASSERT_TRUE(spl::encodeSplcPage(layers, spl::PageOptions{}, &stream, &error)) << error;
    std::string input = dir.path / "in.spl";
    ASSERT_TRUE(spl::writeBytes(input, stream, &error)) << error;
    std::string out = dir.path / "out";
    fs::create_directory(out);

    // The run lists what is left on the small file system before its namespace goes.
    ProcessSpec params;
    params.argv = {"/bin/sh", "-c", "\"$0\" -c \"$1\"; status=$?; ls; exit $status", kBinary, input};
    params.child_setup = mountSmallTmpfs;
    params.context = out.data();
    ProcessResult r = run_process(params);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 1) << describe(r);
    EXPECT_EQ(r.err, "Cannot write file page0000-magenta.pbm\n"
                     "Cannot write file page0000-yellow.pbm\n"
                     "Cannot write file page0000-black.pbm\n");
    const std::string tail = "Decompressing........\nSaving page to page0000-cyan.pbm\npage0000-cyan.pbm\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
