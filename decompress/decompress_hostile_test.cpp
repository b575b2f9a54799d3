// Runs the built decompress on streams with hostile sizes and on streams cut short,
// each under a memory limit and a time limit: every run must end by itself with a
// clear message, never by a signal, and leave no PBM file behind. Also runs it on a
// small file system, under a file size limit and into signals in the middle of a page:
// an older PBM file stays whole and nothing half made is left.
#include "process.h"
#include "sandbox.h"
#include "splwriter.h"
#include "syscall_filter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// A 40 KiB file system in a private mount namespace as the working directory.
bool mountSmallTmpfs(void *context)
{
    const char *dir = static_cast<const char *>(context);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("small", dir, "tmpfs", 0, "size=40k,mode=755") != 0 || chdir(dir) != 0) {
        perror("small tmpfs");
        return false;
    }
    return true;
}

// An SPL2 page of random lines, `width` pixels wide and 1024 lines high.
Bytes randomPage(uint32_t width)
{
    Bytes stream;
    std::string error;
    EXPECT_TRUE(
        spl::encodeSpl2Page(spl::makeRandomBitmap(width, 1024, width), spl::PageOptions{}, &stream, &error))
        << error;
    return stream;
}

/*
 * On the small file system, or under a file size limit, a PBM file that cannot be
 * written whole is reported with its reason and leaves nothing behind, and every name
 * that held an older page still holds it whole, whatever kind of file it is and however
 * the new page would have been put in place. Each row's set-up runs as root in the small
 * file system; what is left there is listed after the run, before its namespace goes.
 */
TEST(FullDisk, OlderFileStaysWholeWhenTheNewPageCannotBeWritten)
{
    std::string why;
    if (!sandbox_usable(&why))
        GTEST_SKIP() << why;
    const std::string older = "echo an older page >page0000-black.pbm";
    const std::string enospc = ": No space left on device\n";
    const struct {
        const char *name;
        std::string setup;
        const char *run;  // what the run is started with
        uint32_t width;   // of the SPL2 page, 1024 lines; 0: the SPLc page
        std::string err;
        std::string left;  // status, `ls -A` and the check's output
        const char *check;
        const char *letters = "";  // more option letters
    } cases[] = {
        {"SPLc page, no older files", "true", "", 0, "Cannot write file page0000-yellow.pbm" + enospc,
         "status 1\n", "true"},
        {"older file", older, "", 512, "Cannot write file page0000-black.pbm" + enospc,
         "status 1\npage0000-black.pbm\nan older page\n", "cat page0000-black.pbm"},
        {"symbolic link",
         "mkdir older && echo an older page >older/target.pbm && ln -s older/target.pbm page0000-black.pbm",
         "", 512, "Cannot write file page0000-black.pbm" + enospc,
         "status 1\nolder\npage0000-black.pbm\ntarget.pbm\nolder/target.pbm\nan older page\n",
         "ls -A older; readlink page0000-black.pbm; cat page0000-black.pbm"},
        {"file with a second link", older + " && ln page0000-black.pbm second.pbm", "", 512,
         "Cannot write file page0000-black.pbm" + enospc,
         "status 1\npage0000-black.pbm\nsecond.pbm\nan older page\nan older page\n",
         "cat page0000-black.pbm second.pbm"},
        {"file of another owner", older + " && chown 65534:65534 page0000-black.pbm", "", 512,
         "Cannot write file page0000-black.pbm" + enospc,
         "status 1\npage0000-black.pbm\n65534 an older page\n",
         "stat -c '%u ' page0000-black.pbm | tr -d '\\n'; cat page0000-black.pbm"},
        {"directory the user cannot write", older + " && chown 65534:65534 page0000-black.pbm",
         "setpriv --reuid=65534 --regid=65534 --clear-groups", 512,
         "Cannot write file page0000-black.pbm" + enospc, "status 1\npage0000-black.pbm\nan older page\n",
         "cat page0000-black.pbm"},
        // 8 KiB of an older file and 24 KiB of a new one fit, another 24 KiB do not.
        {"room for the new page once, written through",
         "yes an older page | head -c 8192 >page0000-black.pbm && chown 65534:65534 page0000-black.pbm", "",
         192, "Cannot write file page0000-black.pbm" + enospc,
         "status 1\npage0000-black.pbm\nan older page 8192\n",
         "head -c 13 page0000-black.pbm; echo \" $(wc -c <page0000-black.pbm)\""},
        {"file size limit", older, "prlimit --fsize=16384", 512,
         "Cannot write file page0000-black.pbm: File too large\n",
         "status 1\npage0000-black.pbm\nan older page\n", "cat page0000-black.pbm"},
        // 20 KiB of an older picture and 16 KiB of the new PBM file fill it: the picture
        // fails in the middle of the page, and the page with it.
        {"picture", "yes an older picture | head -c 20480 >page0000.png", "", 128,
         "Cannot write file page0000.png: No space left on device\n",
         "status 1\npage0000.png\nan older picture 20480\n",
         "head -c 16 page0000.png; echo \" $(wc -c <page0000.png)\"", "p"},
    };
    // Four layers of 256 x 1024 pixels: 32 KiB of bitmap each.
    spl::ColorLayers layers;
    for (uint32_t i = 0; i < 4; ++i)
        layers[i] = spl::makeRandomBitmap(256, 1024, 40 + i);
    Bytes splcPage;
    std::string error;
    ASSERT_TRUE(spl::encodeSplcPage(layers, spl::PageOptions{}, &splcPage, &error)) << error;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        // The run as another user reads its stream from here too.
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        std::string input = dir.path / "in.spl";
        ASSERT_TRUE(spl::writeBytes(input, c.width == 0 ? splcPage : randomPage(c.width), &error)) << error;
        std::string out = dir.path / "out";
        fs::create_directory(out);

        ProcessSpec params;
        params.argv = {"/bin/sh", "-c",
                       c.setup + " && " + c.run + " \"$0\" " + (c.width == 0 ? "-c" : "-2") + c.letters +
                           " \"$1\" >/dev/null; echo status $?; LC_ALL=C ls -A; " + c.check,
                       kBinary, input};
        params.child_setup = mountSmallTmpfs;
        params.context = out.data();
        ProcessResult r = run_process(params);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.left);
    }
}

// Refuses unnamed files (O_TMPFILE), as a file system without them does.
bool refuseUnnamedFiles(void *)
{
    return fail_system_call(__NR_openat, EOPNOTSUPP, 2, __O_TMPFILE);
}

// True once the process holds a regular file in `dir` with bytes in it: a layer file that
// a band has gone into (the stream there is a FIFO).
bool holdsLayerWithBytes(pid_t pid, const fs::path &dir)
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        struct stat status;
        if (fs::read_symlink(entry.path(), error).parent_path() == dir &&
            stat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
            return true;
    }
    return false;
}

std::vector<std::string> entriesOf(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A run of decompress on the FIFO in.spl in `dir`, held in the middle of its page: the
// FIFO has given it the page header and the first band and gives nothing more.
struct HeldRun {
    BackgroundProcess process;
    int fifo = -1;
};

// Starts the run, with `setup` and its `context` in the child, and waits until its first
// band has gone into a layer file. False with the reason.
bool holdRunInFirstBand(const fs::path &dir, bool (*setup)(void *), void *context, HeldRun *run,
                        std::string *why)
{
    Bytes page = spl2Page(0, 64, 64, spl::compressBand(spl::makeRandomBitmap(64, 64, 5).bits.data(), 64, 64));
    // Opened for reading and writing, the FIFO never blocks this end and never ends.
    if (mkfifo((dir / "in.spl").c_str(), 0600) != 0 ||
        (run->fifo = open((dir / "in.spl").c_str(), O_RDWR)) < 0) {
        *why = std::string("FIFO: ") + strerror(errno);
        return false;
    }
    BackgroundSpec background;
    background.process.argv = {kBinary, "in.spl"};
    background.process.cwd = dir;
    background.process.child_setup = setup;
    background.process.context = context;
    if (!start_background(background, &run->process, why))
        return false;
    if (write(run->fifo, page.data(), page.size()) != ssize_t(page.size())) {
        *why = "cannot write the stream";
        return false;
    }
    for (int wait = 0; wait < 2000; ++wait) {
        if (holdsLayerWithBytes(run->process.pid, dir))
            return true;
        usleep(5000);
    }
    stop_background(&run->process);
    *why = "the run did not reach its first band";
    return false;
}

// Stops the run with `sig`; returns its wait status.
int stopHeldRun(HeldRun *run, int sig)
{
    int status = stop_background(&run->process, sig);
    if (run->fifo >= 0)
        close(run->fifo);
    run->fifo = -1;
    return status;
}

/*
 * A run stopped by a signal in the middle of a page ends as the signal says, leaves no
 * file behind, and the older PBM file is as it was. Where unnamed files are refused, the
 * page is begun under a hidden name, which the caught signals remove; only SIGKILL
 * could leave that one.
 */
TEST(KilledRun, LeavesNothingBehindAndTheOlderFileAsItWas)
{
    const struct {
        int sig;
        bool unnamedFiles;
    } cases[] = {
        {SIGINT, true},  {SIGTERM, true}, {SIGHUP, true},   {SIGPIPE, true}, {SIGQUIT, true},
        {SIGKILL, true}, {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGPIPE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << strsignal(c.sig) << (c.unnamedFiles ? "" : ", no unnamed files"));
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(write_file(dir.path / "page0000-black.pbm", "an older page"));
        HeldRun run;
        std::string why;
        bool held =
            holdRunInFirstBand(dir.path, c.unnamedFiles ? nullptr : refuseUnnamedFiles, nullptr, &run, &why);
        int status = stopHeldRun(&run, c.sig);
        ASSERT_TRUE(held) << why;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "wait status " << status;
        EXPECT_EQ(entriesOf(dir.path), (std::vector<std::string>{"in.spl", "page0000-black.pbm"}));
        std::string content;
        EXPECT_TRUE(read_file(dir.path / "page0000-black.pbm", &content));
        EXPECT_EQ(content, "an older page");
    }
}

// Closes the standard descriptors named by the bits of the number at `context`.
bool closeStandardDescriptors(void *context)
{
    unsigned closed = *static_cast<const unsigned *>(context);
    for (int fd = 0; fd <= 2; ++fd)
        if ((closed & (1u << fd)) != 0 && close(fd) != 0)
            return false;
    return true;
}

// Each standard descriptor closed at start is /dev/null in the middle of the run, not
// the stream or a layer file that took its number.
TEST(ClosedDescriptors, AreOpenedOnDevNull)
{
    for (unsigned closed : {0b001u, 0b010u, 0b100u, 0b011u, 0b111u}) {
        SCOPED_TRACE(testing::Message() << "closed descriptors mask " << closed);
        ScratchDir dir;
        ASSERT_FALSE(dir.path.empty());
        HeldRun run;
        std::string why;
        bool held = holdRunInFirstBand(dir.path, closeStandardDescriptors, &closed, &run, &why);
        std::vector<std::string> opened;
        for (int fd = 0; held && fd <= 2; ++fd) {
            std::error_code error;
            if ((closed & (1u << fd)) != 0)
                opened.push_back(fs::read_symlink(
                    "/proc/" + std::to_string(run.process.pid) + "/fd/" + std::to_string(fd), error));
        }
        stopHeldRun(&run, SIGKILL);
        ASSERT_TRUE(held) << why;
        for (const std::string &target : opened)
            EXPECT_EQ(target, "/dev/null");
    }
}

}  // namespace
