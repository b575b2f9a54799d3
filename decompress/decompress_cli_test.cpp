// Runs the built decompress in a scratch directory on streams from the stream writer
// and checks its output, exit status and PBM files exactly.
#include "png_read.h"
#include "process.h"
#include "splwriter.h"
#include "syscall_filter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace {

using spl::Bytes;

// Runs the built decompress binary as a child process on SPL streams made with the spl writer
// helpers. It compares the binary's standard output, standard error, exit status and written files
// byte for byte with text built by the helpers here. The DecompressCli fixture gives each test a
// fresh mkdtemp directory, uses it as the child's working directory and deletes it afterwards, so
// relative names in arguments and expectations resolve there. A stream usually starts with
// streamStart, adds bands through bandBlock or the writer's page encoders, and ends with
// appendEndOfPage; pageOutput, pbm and kReport give the matching expected output. Some tests pass
// a child_setup hook that changes the child's descriptor limit, standard output, umask or system
// calls before it starts.
const std::string kBinary = DECOMPRESS_BINARY;
// The encoder binary, run through runTool only in DecodesSplEncodeTextAndDensePages; its path
// comes from the build as a macro.
const std::string kEncoder = SPL_ENCODE_BINARY;
// The order matters everywhere: index 0 to 3 is the layer index in spl::ColorLayers, layers[3] is
// the only one an SPL2 page has, and an SPLc layer code is the index plus one.
// ColorLayerListsInAnyOrderAndSize shows this: code 2 fills the magenta file and code 4 the black
// one.
const char *const kColorNames[] = {"cyan", "magenta", "yellow", "black"};

// Every run puts kBinary in argv[0], so the expected usage text names that same path.
std::string usage()
{
    return "Usage: " + kBinary + " [<options>] <SPL file>\nMore information: " + kBinary + " -h\n";
}

// This must match decompress's -h text exactly, because CommandLine compares standard output with
// it verbatim.
std::string help()
{
    return "Usage: " + kBinary +
           " [<options>] <SPL file>\n"
           "Available options:\n"
           "      -2          This is a SPL2 document [default]\n"
           "      -c          This is a SPLc document\n"
           "      -a          Decode every page, not only the first\n"
           "      -p          Also write each page as a PNG picture, in colour\n"
           "      -o DIR      Write the files into the directory DIR\n"
           "      -l          List the pages, one line each; write no file\n"
           "      -h          Print this help message\n";
}

// This is what decompress prints for a page header with default PageSettings, as streamStart
// writes. The default prints no "Printable area" line, unlike the settings in
// ReportsFirstPageSettingsOnly, and 600×600 uses the multiplication sign U+00D7.
const std::string kReport = "New page: \n"
                            "     Number of copies: 1\n"
                            "     Resolution: 600\u00d7600\n"
                            "     Paper type: A4\n"
                            "     Paper source: Auto\n"
                            "     Duplex: 0\n"
                            "     Duplex tumble: 0\n";

// Page numbers are zero-padded to four digits, so pbmName(1, "black") gives "page0001-black.pbm".
// The 32-byte buffer holds every layer name in kColorNames.
std::string pbmName(int page, const char *layer)
{
    char name[32];
    snprintf(name, sizeof name, "page%04i-%s.pbm", page, layer);
    return name;
}

// An SPL2 page starts at index 3, so only the black line appears. A colour page lists cyan,
// magenta, yellow and black in that order, which is the order decompress saves them in.
std::string savingLines(bool color, int page = 0)
{
    std::string lines;
    for (size_t i = color ? 0 : 3; i < 4; ++i)
        lines += "Saving page to " + pbmName(page, kColorNames[i]) + "\n";
    return lines;
}

// Standard output of a page decoded to the end with `bands` band records.
std::string pageOutput(size_t bands, bool color, int page = 0)
{
    // The output has one dot per band record read. For example, pageOutput(3, false) is kReport,
    // "Decompressing...\n" and the single line for the black file. Missing band numbers print no
    // dot.
    return kReport + "Decompressing" + std::string(bands, '.') + "\n" + savingLines(color, page);
}

// The expected file is a raw P4 header, a comment line naming the page and layer, the size, and
// then `bits` unchanged. The caller must supply rows already padded to whole bytes,
// rowBytes(width) bytes per line.
std::string pbm(const char *layer, uint32_t width, uint32_t height, const Bytes &bits, int page = 0)
{
    return "P4\n# Page " + std::to_string(page) + " ~ " + std::string(layer) +
           " layer --- decoded by decompress\n" + std::to_string(width) + " " + std::to_string(height) +
           "\n" + std::string(bits.begin(), bits.end());
}

// Turns raw bytes into a string for write_file and for comparisons with file contents.
std::string text(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// Every test stream begins with this prefix: the writer's default preamble, then a page header
// with default settings. The default settings are the reason kReport is the expected report.
Bytes streamStart()
{
    Bytes s;
    spl::appendBytes(&s, spl::defaultPreamble());
    spl::appendPageHeader(&s, {});
    return s;
}

// `lines` must hold rowBytes(width) * height bytes, because only its data pointer reaches the
// compressor.
Bytes bandBlock(const Bytes &lines, uint16_t width, uint16_t height)
{
    return spl::compressBand(lines.data(), width, height);
}

// Gives deterministic, varied bytes, so decoded layers can be compared exactly. For example, seed
// 1 gives 37, 48, 59 and so on, wrapping modulo 256. Different seeds give different bands.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed * 37 + i * 11);
    return b;
}

// Joins the parts in the order given; used to glue preambles, pages, band records and stray bytes
// into one stream.
Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `b` is taken by value, so the caller's stream is unchanged. The tests only shrink, making
// streams that end early at a chosen byte.
Bytes cut(Bytes b, size_t size)
{
    b.resize(size);
    return b;
}

// A stream whose band data stops the decoder: the progress it prints and its one message.
struct StreamError {
    const char *name;
    bool color;
    Bytes bands;  // what follows the page header
    // The dots decompress prints before it stops, one per band record it started. There is no
    // newline, because the run ends in the middle of that line.
    std::string dots;
    // The complete expected standard error, compared exactly.
    std::string err;
};

// Each test gets its own scratch directory in dir_, so leftover PBM files from one test cannot
// affect another.
class DecompressCli : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in this writable array in place. A failed ASSERT here ends
        // the test before it uses dir_.
        char pattern[] = "/tmp/decompress-cli-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Relative names resolve inside the scratch directory; an empty name gives the directory
    // itself with a trailing slash.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // The default name is the one most runs pass. Writing again replaces the previous stream.
    void writeStream(const Bytes &stream, const std::string &name = "page.spl")
    {
        ASSERT_TRUE(write_file(path(name), text(stream)));
    }

    // argv[0] is kBinary and the arguments follow unchanged. The working directory defaults to the
    // scratch directory, so decompress writes its relative output names there. The EXPECTs record
    // a run that did not start or timed out, but the result is still returned for the caller's own
    // checks.
    ProcessResult run(const std::vector<std::string> &args, const std::string &cwd = "")
    {
        ProcessSpec params;
        params.argv.push_back(kBinary);
        params.argv.insert(params.argv.end(), args.begin(), args.end());
        params.cwd = cwd.empty() ? dir_ : cwd;
        params.timeout_seconds = 120;
        ProcessResult result = run_process(params);
        EXPECT_TRUE(result.started);
        EXPECT_FALSE(result.timed_out);
        return result;
    }

    // Each stream stops with its message and status 1, and leaves no PBM file.
    void expectStoppedWithoutPbmFiles(std::span<const StreamError> cases)
    {
        for (const StreamError &c : cases) {
            SCOPED_TRACE(c.name);
            // Each case's bytes follow a default page header, so `bands` starts at the first band
            // tag.
            writeStream(concat({streamStart(), c.bands}));
            // -2 or -c picks the variant the case's bands are written in.
            ProcessResult r = run({c.color ? "-c" : "-2", "page.spl"});
            EXPECT_EQ(r.out, kReport + "Decompressing" + c.dots);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_TRUE(pbmFiles().empty());
        }
    }

    // Like run, but the caller gives the whole argv, including the program, and nothing is checked
    // here. Callers check exit_code themselves, often printing describe() of the result.
    ProcessResult runTool(const std::vector<std::string> &argv)
    {
        ProcessSpec params;
        params.argv = argv;
        params.cwd = dir_;
        params.timeout_seconds = 120;
        return run_process(params);
    }

    std::string file(const std::string &name) const
    {
        // A missing file reads as "<missing>", so it can never equal any expected file text the
        // tests build; all of that text starts with "P4".
        std::string content;
        return read_file(path(name), &content) ? content : "<missing>";
    }

    // Names of the PBM files in the scratch directory.
    std::vector<std::string> pbmFiles() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename();
            // The length test keeps a file named just ".pbm" out of the list.
            if (name.size() > 4 && name.substr(name.size() - 4) == ".pbm")
                names.push_back(name);
        }
        // The names are sorted, so the list compares equal with the sorted expected vectors in the
        // tests.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Names in the scratch directory, or in `subdirectory` of it, that begin with a dot:
    // files left half made.
    std::vector<std::string> hiddenFiles(const std::string &subdirectory = "") const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path(subdirectory)))
            if (std::string name = entry.path().filename(); name[0] == '.')
                names.push_back(name);
        return names;
    }

    // netpbm reads the file and sees the size it should.
    void expectPbmReaderAccepts(const std::string &name, uint32_t width, uint32_t height)
    {
        // pnmfile must name the file as raw PBM with the given size.
        ProcessResult info = runTool({"pnmfile", name});
        EXPECT_EQ(info.exit_code, 0) << describe(info);
        EXPECT_EQ(info.out,
                  name + ":\tPBM raw, " + std::to_string(width) + " by " + std::to_string(height) + "\n");
        // pbmtopgm with a 1 by 1 window gives maxval 1 and one byte per pixel. An output size of
        // the header plus width * height therefore shows netpbm read every row of the body.
        ProcessResult gray = runTool({"pbmtopgm", "1", "1", name});
        EXPECT_EQ(gray.exit_code, 0) << describe(gray);
        std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n1\n";
        EXPECT_EQ(gray.out.size(), header.size() + size_t{width} * height);
    }

    // Each decoded layer is the stream writer's source layer (-p src), and not blank.
    void expectSourceLayersDecoded();

    // Absolute path of the directory made in SetUp; TearDown removes it with everything in it.
    std::string dir_;
};

// ---- Command line -------------------------------------------------------------------

struct CommandCase {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // The exit status as the test process sees it; 255 appears where decompress finds no page
    // header.
    int status;
};

TEST_F(DecompressCli, CommandLine)
{
    // The table shows the rules of option parsing: unknown letters are reported one by one and
    // parsing goes on, so -xh still prints the help. -h wins over any file. Options with no file
    // print the usage with status 0, while no argument at all gives 255. /proc/self/mem opens but
    // its first read fails with EIO.
    const CommandCase cases[] = {
        {"no argument", {}, "", usage(), 255},
        {"options only", {"-c"}, "", usage(), 0},
        {"lone dash only", {"-"}, "", usage(), 0},
        {"help", {"-h"}, help(), "", 0},
        {"help after c", {"-ch", "missing.spl"}, help(), "", 0},
        {"help before c", {"-hc", "missing.spl"}, help(), "", 0},
        {"help in a second argument", {"-c", "-h", "missing.spl"}, help(), "", 0},
        {"help after an unknown letter", {"-xh"}, help(), "Unknown option 'x'\n", 0},
        {"file that does not exist", {"missing.spl"}, "", "Cannot open file missing.spl (errno=2)\n", 2},
        {"directory path", {"no/such/dir/x.spl"}, "", "Cannot open file no/such/dir/x.spl (errno=2)\n", 2},
        {"unknown letters only", {"-xy"}, "", "Unknown option 'x'\nUnknown option 'y'\n" + usage(), 0},
        {"a directory", {"."}, "", "Cannot read file .: Is a directory\n", 1},
        {"-o as the last argument", {"-co"}, "", "Option 'o' needs a directory\n" + usage(), 0},
        {"-o a directory that does not exist",
         {"-omissing", "/dev/null"},
         "",
         "Cannot open directory missing: No such file or directory\n",
         1},
        {"-o a file", {"-p", "-o", "/dev/null", "/dev/null"}, "", "Cannot open directory /dev/null: Not a directory\n", 1},
        {"-l of an empty stream", {"-l", "/dev/null"}, "", "End of file..F\n", 255},
        {"a file whose reads fail",
         {"/proc/self/mem"},
         "",
         "Cannot read file /proc/self/mem: Input/output error\n",
         1},
    };
    // All cases share one scratch directory, and none may leave a PBM file.
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_TRUE(pbmFiles().empty());
    }
}

TEST_F(DecompressCli, OptionLettersChooseVariant)
{
    // A width of 16 gives rowBytes 2, so 16 lines take 32 bytes. The same lines go into both
    // variants, so either decode must give the same black file.
    const Bytes lines = pattern(16 * 2, 3);
    Bytes spl2 = streamStart();
    spl::appendSpl2Band(&spl2, 0, 16, 16, bandBlock(lines, 16, 16));
    spl::appendEndOfPage(&spl2);
    writeStream(spl2, "spl2.spl");
    Bytes splc = streamStart();
    spl::appendSplcBand(&splc, 0, 16, 16, {{4, bandBlock(lines, 16, 16)}});
    spl::appendEndOfPage(&splc);
    writeStream(splc, "splc.spl");
    // The first band has an empty layer list, so its byte after the 6 header bytes is the list
    // terminator 0. In SPL2 mode that byte is read as compression version 0, as the last case
    // expects.
    Bytes blankFirst = streamStart();
    spl::appendSplcBand(&blankFirst, 0, 16, 8, {});
    spl::appendSplcBand(&blankFirst, 1, 16, 8, {{4, bandBlock(lines, 16, 8)}});
    spl::appendEndOfPage(&blankFirst);
    writeStream(blankFirst, "blank-first.spl");

    // The wrong-variant cases show the cross reading. The SPLc band's first layer code 4 is
    // reported as compression version 4. The SPL2 band's version byte is reported as colour layer
    // 17, the 0x11 that "first band of neither variant" also writes there. Only the first letter
    // matters where -c and -2 conflict in one argument, and options after the file are ignored.
    const CommandCase cases[] = {
        {"-xc decodes SPLc", {"-xc", "splc.spl"}, pageOutput(1, true), "Unknown option 'x'\n", 0},
        {"lone dash is skipped", {"-", "spl2.spl"}, pageOutput(1, false), "", 0},
        {"-c after the file is ignored", {"spl2.spl", "-c"}, pageOutput(1, false), "", 0},
        {"-c2 gives SPL2", {"-c2", "spl2.spl"}, pageOutput(1, false), "", 0},
        {"-2c gives SPLc", {"-2c", "splc.spl"}, pageOutput(1, true), "", 0},
        {"-c then -2 gives SPL2", {"-c", "-2", "spl2.spl"}, pageOutput(1, false), "", 0},
        {"-a then -c gives SPLc", {"-a", "-c", "splc.spl"}, pageOutput(1, true), "", 0},
        {"SPL2 stream in SPLc mode",
         {"-c", "spl2.spl"},
         kReport + "Decompressing.",
         "Invalid color layer (17)\n(this looks like an SPL2 stream; try -2)\n",
         1},
        {"SPLc stream in SPL2 mode",
         {"splc.spl"},
         kReport + "Decompressing.",
         "Invalid compression version (4)\n(this looks like an SPLc stream; try -c)\n",
         1},
        {"SPLc stream with a blank first band in SPL2 mode",
         {"blank-first.spl"},
         kReport + "Decompressing.",
         "Invalid compression version (0)\n(this looks like an SPLc stream; try -c)\n",
         1},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Files are cleared before each case, so the check below sees only what this run wrote.
        for (const std::string &name : pbmFiles())
            std::filesystem::remove(path(name));
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.status);
        // Cases whose message contains "Invalid" stop at the first band; every other case decodes
        // the same black layer.
        if (c.err.find("Invalid") == std::string::npos) {
            EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 16, 16, lines));
        } else {
            EXPECT_TRUE(pbmFiles().empty());
        }
    }
}

// With -a, the message for bytes after a page that begin no page header.
std::string strayBytes(size_t offset, size_t left)
{
    // offset + left is the whole stream size. For example, strayBytes(100, 5) says 5 of 105 bytes
    // were left unread.
    return "No page header at byte " + std::to_string(offset) + ": " + std::to_string(left) + " of " +
           std::to_string(offset + left) + " bytes left unread\n";
}

struct StatusCase {
    const char *name;
    std::vector<std::string> args;
    Bytes stream;  // written as page.spl
    std::string err;
    int status;
    // Must be sorted, because pbmFiles() returns its names sorted.
    std::vector<std::string> files;  // the PBM files left, sorted
};

// 0 only when every page asked for was decoded to its end-of-page byte.
TEST_F(DecompressCli, ExitStatusSaysWhetherEveryPageWasDecoded)
{
    Bytes page = streamStart();
    spl::appendSpl2Band(&page, 0, 16, 8, bandBlock(pattern(16, 1), 16, 8));
    spl::appendEndOfPage(&page);
    // This is the page without the preamble: header, band and end-of-page byte. Appended to
    // `page`, it makes a second page of the same stream.
    const Bytes pageRecords(page.begin() + long(spl::defaultPreamble().size()), page.end());
    // A block with this signature makes decompress stop with "Bad signature"; the cases below rely
    // on that message.
    spl::BlockSpec badSignature;
    badSignature.signature = {0xEF, 0xCD, 0xAB, 0x08};
    Bytes refused = streamStart();
    spl::appendSpl2Band(&refused, 0, 16, 8, spl::buildBlock(badSignature));
    // `refused` has no end-of-page byte, so these records end the stream inside the refused page.
    const Bytes refusedRecords(refused.begin() + long(spl::defaultPreamble().size()), refused.end());
    const std::vector<std::string> first = {"page0000-black.pbm"};
    const std::vector<std::string> two = {"page0000-black.pbm", "page0001-black.pbm"};
    // Without -a, bytes after the first page are never read, so a broken second page still gives
    // status 0. With -a, a trailer starting with ESC E is accepted, but a lone band tag or text
    // where a page header should be gives the strayBytes message and status 1. Status 255 appears
    // only when no page header is found at all.
    const StatusCase cases[] = {
        {"page decoded", {"page.spl"}, page, "", 0, first},
        {"no page header", {"page.spl"}, {'@', 'J', 0x00, 'B', '\r', '\n', 'X'}, "End of file..F\n", 255, {}},
        {"bad tag byte",
         {"page.spl"},
         concat({streamStart(), {0x7F}}),
         "Bad header signature (127)\n",
         1,
         {}},
        {"band block refused", {"page.spl"}, refused, "Bad signature\n", 1, {}},
        {"stream cut inside a band",
         {"page.spl"},
         cut(page, page.size() - 8),
         "End of file in band\n",
         1,
         {}},
        {"page header cut short",
         {"-c", "page.spl"},
         cut(streamStart(), streamStart().size() - 3),
         "End of file..F\n",
         1,
         {}},
        {"second page never read", {"page.spl"}, concat({page, refusedRecords}), "", 0, first},
        {"-a, one page", {"-a", "page.spl"}, page, "", 0, first},
        {"-a, two pages", {"-a", "page.spl"}, concat({page, pageRecords}), "", 0, two},
        {"-a, second page refused",
         {"-2", "-a", "page.spl"},
         concat({page, refusedRecords}),
         "Bad signature\n",
         1,
         first},
        {"-a, second page header cut short",
         {"-a", "page.spl"},
         concat({page, {0x00, 0x06}}),
         "End of file..F\n",
         1,
         first},
        {"-a, trailer after the page", {"-a2", "page.spl"}, concat({page, {0x1B, 'E', 0x00}}), "", 0, first},
        {"-a, end-of-page byte then a band tag",
         {"-a", "page.spl"},
         concat({page, {0x0C}}),
         strayBytes(page.size(), 1),
         1,
         first},
        {"-a, text after the page",
         {"-a", "page.spl"},
         concat({page, {'%', '!', 'P', 'S', '\n'}}),
         strayBytes(page.size(), 5),
         1,
         first},
        {"-a, two pages then a band tag",
         {"-a", "page.spl"},
         concat({page, pageRecords, {0x0C, 0x00}}),
         strayBytes(page.size() + pageRecords.size(), 2),
         1,
         two},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : pbmFiles())
            std::filesystem::remove(path(name));
        writeStream(c.stream);
        ProcessResult r = run(c.args);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.status);
        // A page header yields its report before anything else, so standard output is empty
        // exactly in the status-255 cases.
        EXPECT_EQ(r.out.empty(), c.status == 255);  // no page header, no settings
        EXPECT_EQ(pbmFiles(), c.files);
    }
}

TEST_F(DecompressCli, ReportsFirstPageSettingsOnly)
{
    spl::PageSettings first;
    // The expected report below shows how these values print: copies 258, resolution 1200×600 from
    // firstResolution 12, paper type 23 as C6, source 6 as Envelopes. A printable-area line is
    // added for these settings, which the default page does not print.
    first.copies = 258;
    first.firstResolution = 12;
    first.paperType = 23;
    first.paperSource = 6;
    first.printableFirst = 0;
    first.printableSecond = 1;
    first.duplex = 255;
    first.duplexTumble = 1;
    Bytes s;
    // A preamble other than the writer's default; the page header is still found after it.
    spl::appendBytes(&s, "@JOB\r\n");
    spl::appendPageHeader(&s, first);
    spl::appendSpl2Band(&s, 0, 8, 8, bandBlock(pattern(8, 1), 8, 8));
    spl::appendEndOfPage(&s);
    // Without -a, this page's report never appears, and neither does a second PBM file.
    spl::appendPageHeader(&s, {});  // a second page, never read
    spl::appendSpl2Band(&s, 0, 8, 8, bandBlock(pattern(8, 2), 8, 8));
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, "New page: \n"
                     "     Number of copies: 258\n"
                     "     Resolution: 1200\u00d7600\n"
                     "     Paper type: C6\n"
                     "     Paper source: Envelopes\n"
                     "     Printable area: 0\u00d71\n"
                     "     Duplex: 255\n"
                     "     Duplex tumble: 1\n"
                     "Decompressing.\n"
                     "Saving page to page0000-black.pbm\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 8, 8, pattern(8, 1)));
}

// ---- Whole pages ----------------------------------------------------------------------

struct RoundTrip {
    const char *name;
    bool color;
    uint32_t width, height;
    uint16_t bandHeight;
    // Seeds the random layers (seed * 4 + layer index) and the writer's verbatimSeed.
    uint32_t seed;
    bool gaps;             // blank some bands and leave them out
    bool skipBlankLayers;  // SPLc: blank some layers of some bands and leave them out
    // The layer codes in the order the writer lists them within each band.
    std::array<uint8_t, 4> order;
};

// Random layers; with `gaps`, every third band but the last two is blank in all layers,
// with `blankLayers` one layer of every other band is blank.
spl::ColorLayers makeLayers(const RoundTrip &c)
{
    spl::ColorLayers layers;
    for (uint32_t i = 0; i < 4; ++i)
        layers[i] = spl::makeRandomBitmap(c.width, c.height, c.seed * 4 + i);
    size_t stride = spl::rowBytes(c.width);
    // The band count rounds up. For example, height 130 in bands of 16 gives 9 bands, the last
    // with 2 lines.
    size_t bands = (c.height + c.bandHeight - 1) / c.bandHeight;
    for (size_t band = 0; band < bands; ++band) {
        // Byte offsets of the band within the layer; `last` is clipped to the page height for a
        // short final band.
        size_t first = band * c.bandHeight * stride;
        size_t last = std::min<size_t>((band + 1) * c.bandHeight, c.height) * stride;
        for (uint32_t i = 0; i < 4; ++i) {
            // With 9 bands, bands 1 and 4 are blanked, but not 7, because 7 + 2 is not below 9.
            // The last two bands always keep their data.
            bool blankBand = c.gaps && band % 3 == 1 && band + 2 < bands;
            // The blanked layer moves with the band: band 0 blanks layer 0, band 2 layer 1, band 4
            // layer 2, band 6 layer 3 and band 8 layer 0 again.
            bool blankLayer = c.skipBlankLayers && band % 2 == 0 && i == (band / 2) % 4;
            if (blankBand || blankLayer)
                std::fill(layers[i].bits.begin() + long(first), layers[i].bits.begin() + long(last), 0);
        }
    }
    return layers;
}

// The writer emits one band record per band except for the blank gaps. This count must follow the
// same gap rule as makeLayers, and it gives the dots pageOutput expects. For example, 9 bands with
// gaps give 7 records. Bands with some layers left out still count.
size_t bandRecords(const RoundTrip &c)
{
    size_t bands = (c.height + c.bandHeight - 1) / c.bandHeight;
    size_t skipped = 0;
    for (size_t band = 0; band < bands; ++band)
        skipped += c.gaps && band % 3 == 1 && band + 2 < bands;
    return bands - skipped;
}

// The widths 13 and 1001 are not multiples of 8, so rows are padded. "SPL2 width 1001" fits in one
// band of 64 lines, and "SPLc tall bands" has two bands of 300 lines.
const RoundTrip kWriterPages[] = {
        {"SPL2 plain", false, 64, 40, 8, 1, false, false, {1, 2, 3, 4}},
        {"SPL2 with gaps", false, 200, 130, 16, 2, true, false, {1, 2, 3, 4}},
        {"SPL2 width 13", false, 13, 50, 7, 3, true, false, {1, 2, 3, 4}},
        {"SPL2 width 1001, one band", false, 1001, 33, 64, 4, false, false, {1, 2, 3, 4}},
        {"SPLc plain", true, 96, 64, 16, 5, false, false, {1, 2, 3, 4}},
        {"SPLc reversed order", true, 96, 64, 16, 6, false, false, {4, 3, 2, 1}},
        {"SPLc missing layers", true, 120, 90, 10, 7, false, true, {2, 4, 1, 3}},
        {"SPLc gaps and missing layers", true, 333, 100, 9, 8, true, true, {3, 1, 4, 2}},
        {"SPLc tall bands", true, 40, 600, 300, 9, false, true, {1, 2, 3, 4}},
};

// The stream of a writer page with these layers.
Bytes encodeWriterPage(const RoundTrip &c, const spl::ColorLayers &layers)
{
    spl::PageOptions options;
    options.bandHeight = c.bandHeight;
    options.skipBlankBands = c.gaps;
    options.skipBlankLayers = c.skipBlankLayers;
    options.layerOrder = c.order;
    options.verbatimSeed = c.seed;
    Bytes stream;
    std::string error;
    // An SPL2 page carries the black layer only, layers[3]; the other three are ignored.
    bool encoded = c.color ? spl::encodeSplcPage(layers, options, &stream, &error)
                           : spl::encodeSpl2Page(layers[3], options, &stream, &error);
    EXPECT_TRUE(encoded) << error;
    return stream;
}

TEST_F(DecompressCli, DecodesWriterPagesBitForBit)
{
    for (const RoundTrip &c : kWriterPages) {
        SCOPED_TRACE(c.name);
        spl::ColorLayers layers = makeLayers(c);
        writeStream(encodeWriterPage(c, layers));
        ProcessResult r =
            run(c.color ? std::vector<std::string>{"-c", "page.spl"} : std::vector<std::string>{"page.spl"});
        EXPECT_EQ(r.out, pageOutput(bandRecords(c), c.color));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        // An SPL2 page is checked for the black file only; a colour page for all four.
        for (size_t i = c.color ? 0 : 3; i < 4; ++i) {
            std::string name = std::string("page0000-") + kColorNames[i] + ".pbm";
            EXPECT_EQ(file(name), pbm(kColorNames[i], c.width, c.height, layers[i].bits)) << name;
            expectPbmReaderAccepts(name, c.width, c.height);
        }
        // No PBM file beyond the expected ones may appear.
        EXPECT_EQ(pbmFiles().size(), c.color ? 4u : 1u);
    }
}

// The text-like page and the dense page (a halftone across the whole page) of the
// benchmark, at 150 dpi.
TEST_F(DecompressCli, DecodesSplEncodeTextAndDensePages)
{
    for (const char *content : {"-t", "-f"}) {
        SCOPED_TRACE(content);
        ProcessResult encode =
            runTool({kEncoder, "-c", "-g", "-b", "64", content, "1240x1754", "-p", "src", "page.spl"});
        ASSERT_EQ(encode.exit_code, 0) << describe(encode);
        ProcessResult r = run({"-c", "page.spl"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        expectSourceLayersDecoded();
    }
}

void DecompressCli::expectSourceLayersDecoded()
{
    for (const char *layer : kColorNames) {
        SCOPED_TRACE(layer);
        spl::Bitmap source, decoded;
        std::string error;
        // Both files are parsed with readPbm, so only size and pixels are compared, not the header
        // comment line, which differs between the two files.
        ASSERT_TRUE(spl::readPbm(path(std::string("src-") + layer + ".pbm"), &source, &error)) << error;
        ASSERT_TRUE(spl::readPbm(path(std::string("page0000-") + layer + ".pbm"), &decoded, &error)) << error;
        EXPECT_EQ(decoded.width, 1240u);
        EXPECT_EQ(decoded.height, 1754u);
        EXPECT_TRUE(decoded.bits == source.bits);
        // This check shows the source has ink, so the equal bits above are not just two blank
        // layers.
        EXPECT_FALSE(spl::isBlank(source.bits.data(), source.bits.size()));
    }
}

// SPLc pages of random layers in the sizes given, the layers' seeds counted from `seed`.
template <size_t N>
std::vector<spl::ColorLayers> randomPages(const uint32_t (&sizes)[N][2], uint32_t seed)
{
    // The seed for each layer is seed + page * 4 + layer index, so no two layers of the job share
    // one. For example, seed 50, page 1, cyan uses 54.
    std::vector<spl::ColorLayers> pages(N);
    for (uint32_t page = 0; page < N; ++page)
        for (uint32_t i = 0; i < 4; ++i)
            pages[page][i] = spl::makeRandomBitmap(sizes[page][0], sizes[page][1], seed + page * 4 + i);
    return pages;
}

// A job of these pages in bands of 16 lines, closed by the job's end sequence.
Bytes encodeJob(const std::vector<spl::ColorLayers> &pages)
{
    spl::PageOptions options;
    options.bandHeight = 16;
    Bytes stream;
    std::string error;
    // The job's end sequence follows the last page, so decompress with -a must accept it as a
    // trailer.
    EXPECT_TRUE(spl::encodeSplcJob(pages, options, "\x1b@JOB END\r\n", &stream, &error)) << error;
    return stream;
}

// Three pages of different sizes, a trailer after the last: each page reported, decoded
// and written under its own number.
TEST_F(DecompressCli, OptionADecodesEveryPageOfAJob)
{
    const uint32_t sizes[3][2] = {{96, 64}, {200, 33}, {40, 130}};
    const std::vector<spl::ColorLayers> pages = randomPages(sizes, 0);
    writeStream(encodeJob(pages));
    ProcessResult r = run({"-ca", "page.spl"});
    // The dots come from bands of 16 lines: 64 lines give 4 bands, 33 give 3 and 130 give 9. Each
    // page's report and saving lines carry its own page number.
    EXPECT_EQ(r.out, pageOutput(4, true, 0) + pageOutput(3, true, 1) + pageOutput(9, true, 2));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    for (int page = 0; page < 3; ++page) {
        for (size_t i = 0; i < 4; ++i) {
            std::string name = pbmName(page, kColorNames[i]);
            EXPECT_EQ(file(name),
                      pbm(kColorNames[i], sizes[page][0], sizes[page][1], pages[page][i].bits, page))
                << name;
        }
    }
    // Three pages of four layers each.
    EXPECT_EQ(pbmFiles().size(), 12u);
}

// Bands 0, 1 and 3 of 16 x 8: one blank band before band 3 in every layer.
TEST_F(DecompressCli, FillsMissingBandNumberWithBlankBand)
{
    // A width of 16 gives 2 bytes per line, so each band of 8 lines is 16 bytes.
    const Bytes band0 = pattern(16, 1), band1 = pattern(16, 2), band3 = pattern(16, 3);
    for (bool color : {false, true}) {
        SCOPED_TRACE(color ? "SPLc" : "SPL2");
        Bytes s = streamStart();
        const std::pair<uint8_t, const Bytes *> bands[] = {{0, &band0}, {1, &band1}, {3, &band3}};
        for (auto [number, lines] : bands) {
            if (color)
                spl::appendSplcBand(&s, number, 16, 8, {{4, bandBlock(*lines, 16, 8)}});
            else
                spl::appendSpl2Band(&s, number, 16, 8, bandBlock(*lines, 16, 8));
        }
        spl::appendEndOfPage(&s);
        writeStream(s);
        ProcessResult r = run({color ? "-c" : "-2", "page.spl"});
        // Three dots for three records, although the page holds four bands.
        EXPECT_EQ(r.out, pageOutput(3, color));
        EXPECT_EQ(r.err, "");
        // Band 2 is missing, so 16 zero bytes fill its place, and the page is 4 bands of 8 lines,
        // 32 lines in all.
        EXPECT_EQ(file("page0000-black.pbm"),
                  pbm("black", 16, 32, concat({band0, band1, Bytes(16, 0), band3})));
        if (color) {
            // No band lists cyan, so its layer is blank: 2 bytes per line for 32 lines, 64 zero
            // bytes.
            EXPECT_EQ(file("page0000-cyan.pbm"), pbm("cyan", 16, 32, Bytes(64, 0)));
        }
    }
}

TEST_F(DecompressCli, FirstBandNumberedTwoGetsTwoBlankBandsInItsSize)
{
    // A width of 24 gives 3 bytes per line, so 5 lines take 15 bytes.
    const Bytes lines = pattern(3 * 5, 9);
    Bytes s = streamStart();
    spl::appendSpl2Band(&s, 2, 24, 5, bandBlock(lines, 24, 5));
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, pageOutput(1, false));
    // Bands 0 and 1 are filled blank at the size of the first band that arrives: 2 bands of 5
    // lines of 3 bytes, 30 zero bytes in all. That makes the page 15 lines.
    EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 24, 15, concat({Bytes(30, 0), lines})));
}

TEST_F(DecompressCli, ColorLayerListsInAnyOrderAndSize)
{
    const Bytes black = pattern(16, 4), cyan = pattern(16, 5);
    Bytes s = streamStart();
    // The layers may come in any order, and code 2 in band 2 puts the cyan test lines into the
    // magenta file.
    spl::appendSplcBand(&s, 0, 16, 8, {{4, bandBlock(black, 16, 8)}, {1, bandBlock(cyan, 16, 8)}});
    spl::appendSplcBand(&s, 1, 16, 8, {});                                   // terminator alone
    spl::appendSplcBand(&s, 2, 16, 8, {{2, bandBlock(cyan, 16, 8)}}, 0x80);  // 0x80 ends it too
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"-c", "page.spl"});
    EXPECT_EQ(r.out, pageOutput(3, true));
    EXPECT_EQ(r.err, "");
    // Band 1 lists no layer, so it is blank in all four files.
    const Bytes blank(16, 0);
    EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 16, 24, concat({black, blank, blank})));
    EXPECT_EQ(file("page0000-cyan.pbm"), pbm("cyan", 16, 24, concat({cyan, blank, blank})));
    EXPECT_EQ(file("page0000-magenta.pbm"), pbm("magenta", 16, 24, concat({blank, blank, cyan})));
    EXPECT_EQ(file("page0000-yellow.pbm"), pbm("yellow", 16, 24, concat({blank, blank, blank})));
}

TEST_F(DecompressCli, PageWidthIsFirstNonZeroBandWidth)
{
    // A width of 640 gives 80 bytes per line, so 2 lines take 160 bytes.
    const Bytes lines = pattern(80 * 2, 6);
    Bytes s = streamStart();
    // A band of width 0 does not fix the page width; the next band's 640 does.
    spl::appendSpl2Band(&s, 0, 0, 4, spl::buildBlock({}));
    spl::appendSpl2Band(&s, 1, 640, 2, bandBlock(lines, 640, 2));
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, pageOutput(2, false));
    EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 640, 6, lines));
}

TEST_F(DecompressCli, EmptyPageWritesHeadersOnlyAndOverwritesOldFiles)
{
    // An existing file of this name must be replaced, not appended to or kept.
    ASSERT_TRUE(write_file(path("page0000-black.pbm"), "old content that must go"));
    Bytes s = streamStart();
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"-c", "page.spl"});
    // No band record means no dot, and each of the four layers is written as a 0 by 0 header with
    // no body.
    EXPECT_EQ(r.out, pageOutput(0, true));
    EXPECT_EQ(r.err, "");
    for (const char *layer : kColorNames)
        EXPECT_EQ(file(std::string("page0000-") + layer + ".pbm"), pbm(layer, 0, 0, {}));
}

TEST_F(DecompressCli, UnwritableDirectoryReportsEachLayerAndEndsWithOne)
{
    Bytes s = streamStart();
    spl::appendSplcBand(&s, 0, 8, 1, {});
    spl::appendEndOfPage(&s);
    writeStream(s);
    // Even root cannot create files in /proc.
    ProcessResult r = run({"-c", path("page.spl")}, "/proc");
    EXPECT_EQ(r.out, kReport + "Decompressing.\n");
    // Every layer is tried and reported, cyan to black, rather than stopping at the first failure,
    // and no saving line is printed.
    EXPECT_EQ(r.err, "Cannot create file page0000-cyan.pbm\nCannot create file page0000-magenta.pbm\n"
                     "Cannot create file page0000-yellow.pbm\nCannot create file page0000-black.pbm\n");
    EXPECT_EQ(r.exit_code, 1);
}

Bytes spl2Band(uint8_t number, uint16_t width, uint16_t height)
{
    Bytes s;
    // The band data is rowBytes(width) * height bytes seeded by the band number, so bands differ
    // from one another.
    spl::appendSpl2Band(&s, number, width, height,
                        bandBlock(pattern(spl::rowBytes(width) * height, number), width, height));
    return s;
}

Bytes splcBand(uint8_t number, std::vector<uint8_t> codes, uint8_t terminator = 0)
{
    std::vector<spl::LayerBlock> layers;
    for (uint8_t code : codes)
        layers.push_back({code, bandBlock(pattern(16, code), 16, 8)});
    Bytes s;
    // The terminator defaults to 0; the cases that pass other values check how decompress reads
    // the end of the list.
    spl::appendSplcBand(&s, number, 16, 8, layers, terminator);
    return s;
}

Bytes withVersion(Bytes band, uint8_t version)
{
    // `band` must have at least 7 bytes, which spl2Band output always has.
    band[6] = version;  // after the 6 header bytes
    return band;
}

TEST_F(DecompressCli, StopsAtBrokenBandStreamWithoutPbmFiles)
{
    Bytes badDistance;
    {
        // A block whose single token refers to a distance of 3 with only 2 verbatim bytes;
        // decompress refuses it with "Invalid distance (3)".
        spl::BlockSpec params;
        params.verbatim = {1, 2};
        params.tokens = {0x80, 0x00};
        params.distances[0] = 3;
        spl::appendSpl2Band(&badDistance, 0, 16, 8, spl::buildBlock(params));
    }
    // Bytes are printed as signed values: tag 0x80 shows as -128, version 0xFF as -1, and the end
    // of the stream also as -1. A band number above the next one expected is allowed, as band 4
    // after band 0 shows; a layer code repeated within one band is not.
    const StreamError cases[] = {
        {"no end-of-page byte", false, spl2Band(0, 16, 8), ".", "Bad header signature (-1)\n"},
        {"tag 0x7F", false, {0x7F}, "", "Bad header signature (127)\n"},
        {"tag 0x80", false, {0x80}, "", "Bad header signature (-128)\n"},
        {"empty band stream", false, {}, "", "Bad header signature (-1)\n"},
        {"compression version 18", false, withVersion(spl2Band(0, 16, 8), 0x12), ".",
         "Invalid compression version (18)\n"},
        {"compression version 0xFF", false, withVersion(spl2Band(0, 16, 8), 0xFF), ".",
         "Invalid compression version (-1)\n"},
        {"SPL2 band header cut short", false, {0x0C, 0x00, 0x00}, ".", "Invalid compression version (-1)\n"},
        {"SPLc band header cut short", true, {0x0C, 0x00}, ".", "End of file..F\n"},
        {"colour code repeated", true, splcBand(0, {2, 2}), ".",
         "Color still specified for this band (2, band 0)!\n"},
        {"colour code repeated in band 4", true, concat({splcBand(0, {1}), splcBand(4, {3, 1, 3})}), "..",
         "Color still specified for this band (3, band 4)!\n"},
        {"colour code 5", true, splcBand(0, {1}, 0x05), ".", "Invalid color layer (5)\n"},
        {"colour code 127", true, splcBand(0, {}, 0x7F), ".", "Invalid color layer (127)\n"},
        {"SPLc stream ends in the list", true, cut(splcBand(0, {1}), splcBand(0, {1}).size() - 1), ".",
         "End of file..F\n"},
        {"band block refused", false, badDistance, ".", "Invalid distance (3)\n"},
        {"band block cut short", false, cut(spl2Band(0, 16, 8), 100), ".", "End of file in band\n"},
    };
    expectStoppedWithoutPbmFiles(cases);
}

// ---- The picture of a page (-p) -------------------------------------------------------

// Whether the layer has ink at pixel (x, y).
bool inkAt(const spl::Bitmap &layer, uint32_t x, uint32_t y)
{
    // Pixels are packed most significant bit first. For example, x = 10 is in byte 1 of its row
    // under mask 0x80 >> 2 = 0x20.
    return (layer.bits[size_t{y} * spl::rowBytes(layer.width) + x / 8] & (0x80 >> x % 8)) != 0;
}

/*
 * The colour a printer leaves at a pixel: white paper, from which cyan ink takes the red
 * light, magenta the green and yellow the blue; black ink leaves none. An SPL2 page has
 * black only.
 */
std::array<uint8_t, 3> printedColor(const spl::ColorLayers &layers, bool color, uint32_t x, uint32_t y)
{
    // Black ink wins over every other layer, so no other layer is looked at.
    if (inkAt(layers[3], x, y))
        return {0, 0, 0};
    if (!color)
        return {255, 255, 255};
    // Each channel is 0 where its ink is present. For example, cyan and yellow together give (0,
    // 255, 0), green.
    auto left = [&](int layer) { return static_cast<uint8_t>(inkAt(layers[layer], x, y) ? 0 : 255); };
    return {left(0), left(1), left(2)};
}

// Pixels of the picture whose colour is not the printed one, up to a few, described.
std::string wrongPixels(const PngPicture &picture, const spl::ColorLayers &layers, bool color)
{
    std::string wrong;
    size_t count = 0;
    for (uint32_t y = 0; y < picture.height; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x) {
            // The RGB bytes are 3 per pixel, row after row, with no padding.
            const uint8_t *got = &picture.rgb[(size_t{y} * picture.width + x) * 3];
            std::array<uint8_t, 3> want = printedColor(layers, color, x, y);
            if (std::equal(want.begin(), want.end(), got))
                continue;
            // Every wrong pixel is counted, but only the first three are named, to keep the
            // failure message short.
            if (++count <= 3)
                wrong += "(" + std::to_string(x) + "," + std::to_string(y) + ") ";
        }
    }
    // An empty result on success lets EXPECT_EQ print the description when it fails.
    return count == 0 ? "" : std::to_string(count) + " wrong pixels: " + wrong;
}

// The picture `name` is an indexed PNG of 16 ink combinations (SPLc) or 2, of the size
// of the page, each pixel as the layers print it.
void expectPictureOfLayers(const std::string &path, const spl::ColorLayers &layers, bool color)
{
    PngPicture picture;
    std::string error;
    ASSERT_TRUE(readPngPicture(path, &picture, &error)) << error;
    // PNG colour type 3 is an indexed palette. 4-bit indexes cover 16 entries, and 1-bit indexes
    // 2.
    EXPECT_EQ(picture.colorType, 3);
    EXPECT_EQ(picture.bitDepth, color ? 4 : 1);
    EXPECT_EQ(picture.paletteSize, color ? 16u : 2u);
    // The sizes are asserted first, because wrongPixels indexes the layers by the picture's
    // coordinates.
    ASSERT_EQ(picture.width, layers[3].width);
    ASSERT_EQ(picture.height, layers[3].height);
    EXPECT_EQ(wrongPixels(picture, layers, color), "");
}

// Every writer page, with -p: the PBM files as without it, and the picture beside them.
TEST_F(DecompressCli, PictureShowsEveryPixelAsThePrinterWouldPrintIt)
{
    for (const RoundTrip &c : kWriterPages) {
        SCOPED_TRACE(c.name);
        spl::ColorLayers layers = makeLayers(c);
        writeStream(encodeWriterPage(c, layers));
        // SPL2 is the default variant, so -p alone suffices there.
        ProcessResult r = run({c.color ? "-cp" : "-p", "page.spl"});
        EXPECT_EQ(r.out, pageOutput(bandRecords(c), c.color) + "Saving page to page0000.png\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        for (size_t i = c.color ? 0 : 3; i < 4; ++i) {
            std::string name = pbmName(0, kColorNames[i]);
            EXPECT_EQ(file(name), pbm(kColorNames[i], c.width, c.height, layers[i].bits)) << name;
        }
        expectPictureOfLayers(path("page0000.png"), layers, c.color);
        // The picture is removed, so the next writer page cannot pass on a picture left by this
        // one.
        std::filesystem::remove(path("page0000.png"));
    }
}

// Bands of other widths than the page's: lines of a narrower band are white to their
// right, those of a wider band are cut at the page's edge; a band of no width is white.
TEST_F(DecompressCli, PictureLinesOfBandsOfOtherWidths)
{
    spl::ColorLayers layers;
    // The expected page starts blank: 20 wide from band 1, the first band with a width, and 12
    // lines from 2 + 2 + 4 + 4.
    for (uint32_t i = 0; i < 4; ++i)
        layers[i] = spl::blankBitmap(20, 12);
    const spl::Bitmap narrow = spl::makeRandomBitmap(12, 4, 1), wide = spl::makeRandomBitmap(37, 4, 2),
                      first = spl::makeRandomBitmap(20, 2, 3);
    Bytes s = streamStart();
    spl::appendSplcBand(&s, 0, 0, 2, {{4, spl::buildBlock({})}});
    spl::appendSplcBand(&s, 1, 20, 2, {{2, bandBlock(first.bits, 20, 2)}});
    spl::appendSplcBand(&s, 2, 12, 4, {{1, bandBlock(narrow.bits, 12, 4)}});
    spl::appendSplcBand(&s, 3, 37, 4, {{3, bandBlock(wide.bits, 37, 4)}, {4, bandBlock(wide.bits, 37, 4)}});
    spl::appendEndOfPage(&s);
    writeStream(s);
    // Only the first 20 columns of each band are copied into the expected layers, and the narrow
    // band's only for x below 12. Each band lands at its lines: magenta at 2, cyan at 4, yellow
    // and black at 8.
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 20; ++x) {
            auto set = [&](spl::Bitmap &layer, uint32_t line, bool ink) {
                if (ink)
                    layer.bits[line * spl::rowBytes(20) + x / 8] |= static_cast<uint8_t>(0x80 >> x % 8);
            };
            if (y < 2)
                set(layers[1], 2 + y, inkAt(first, x, y));
            if (x < 12)
                set(layers[0], 4 + y, inkAt(narrow, x, y));
            set(layers[2], 8 + y, inkAt(wide, x, y));
            set(layers[3], 8 + y, inkAt(wide, x, y));
        }
    }
    ProcessResult r = run({"-cp", "page.spl"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    expectPictureOfLayers(path("page0000.png"), layers, true);
}

// A page that fails leaves no picture and an older one as it was, as it does a PBM file;
// a page without pixels can have none: it says so and ends the run with status 1.
TEST_F(DecompressCli, PictureOnlyOfAPageDecodedWhole)
{
    spl::BlockSpec badSignature;
    badSignature.signature = {0, 0, 0, 0};
    Bytes failing = streamStart();
    // Band 0 decodes, then band 1's block is refused; the stream has no end-of-page byte.
    spl::appendSplcBand(&failing, 0, 16, 8, {{1, bandBlock(pattern(16, 1), 16, 8)}});
    spl::appendSplcBand(&failing, 1, 16, 8, {{2, spl::buildBlock(badSignature)}});
    Bytes empty = streamStart();
    spl::appendEndOfPage(&empty);
    Bytes noWidth = streamStart();
    spl::appendSplcBand(&noWidth, 0, 0, 8, {});
    spl::appendEndOfPage(&noWidth);
    const struct {
        const char *name;
        Bytes stream;
        std::string err;
        std::vector<std::string> pbmFiles;
    } cases[] = {
        {"band 1 refused", failing, "Bad signature\n", {}},
        {"no band", empty, "Cannot write file page0000.png: the page has no pixels (0x0)\n",
         {"page0000-black.pbm", "page0000-cyan.pbm", "page0000-magenta.pbm", "page0000-yellow.pbm"}},
        {"bands of no width", noWidth, "Cannot write file page0000.png: the page has no pixels (0x8)\n",
         {"page0000-black.pbm", "page0000-cyan.pbm", "page0000-magenta.pbm", "page0000-yellow.pbm"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : pbmFiles())
            std::filesystem::remove(path(name));
        // An older picture is written before each case, so the check below shows it was left as it
        // was.
        ASSERT_TRUE(write_file(path("page0000.png"), "an older picture"));
        writeStream(c.stream);
        ProcessResult r = run({"-cp", "page.spl"});
        // A page with no band, or with bands of no width, still gets its PBM files. Only the
        // picture fails, naming the size as width x height: 0x0 and 0x8.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(pbmFiles(), c.pbmFiles);
        EXPECT_EQ(file("page0000.png"), "an older picture");
        // No hidden half-made file may remain after a failure.
        EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
    }
}

// A stream from a pipe cannot be read ahead where it is: it is kept aside first, and
// each page of it gets its picture.
TEST_F(DecompressCli, PictureOfEveryPageOfAStreamFromAPipe)
{
    const uint32_t sizes[2][2] = {{48, 40}, {64, 40}};
    const std::vector<spl::ColorLayers> pages = randomPages(sizes, 50);
    writeStream(encodeJob(pages));
    // The binary's path arrives as $0, so it needs no quoting inside the command string.
    // /dev/stdin is then the pipe from cat.
    ProcessResult r = runTool({"/bin/sh", "-c", "cat page.spl | \"$0\" -cap /dev/stdin", kBinary});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    // Standard output is only searched for the second page's saving line; the pictures are checked
    // in full below.
    EXPECT_NE(r.out.find("Saving page to page0001.png\n"), std::string::npos) << r.out;
    expectPictureOfLayers(path("page0000.png"), pages[0], true);
    expectPictureOfLayers(path("page0001.png"), pages[1], true);
}

// ---- The output directory (-o) --------------------------------------------------------

// Every file of a two-page run goes into the directory, under the names it would have in
// the current one, over the older files there; messages name them with the directory.
TEST_F(DecompressCli, OutputDirectoryTakesEveryFileOfTheRun)
{
    Bytes page = streamStart();
    spl::appendSpl2Band(&page, 0, 16, 8, bandBlock(pattern(16, 1), 16, 8));
    spl::appendEndOfPage(&page);
    // The same page without its preamble, appended as the second page of the stream.
    const Bytes pageRecords(page.begin() + long(spl::defaultPreamble().size()), page.end());
    writeStream(concat({page, pageRecords}));
    std::filesystem::create_directories(path("jobs/mono"));
    // Older files in the output directory must be replaced by this run's files.
    ASSERT_TRUE(write_file(path("jobs/mono/page0001-black.pbm"), "an older page"));
    ASSERT_TRUE(write_file(path("jobs/mono/page0000.png"), "an older picture"));
    // Every saving line names the directory, once per page, for the PBM file and then the picture.
    std::string saved;
    for (int n = 0; n < 2; ++n)
        saved += kReport + "Decompressing.\nSaving page to jobs/mono/" + pbmName(n, "black") +
                 "\nSaving page to jobs/mono/page000" + std::to_string(n) + ".png\n";
    // Both spellings are tried: -o with a separate argument, and the directory attached to the
    // letters with a trailing slash. Both must give "jobs/mono/" names with no doubled slash.
    const std::vector<std::string> runs[] = {{"-ap", "-o", "jobs/mono", "page.spl"},
                                             {"-apojobs/mono/", "page.spl"}};
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0]);
        ProcessResult r = run(args);
        EXPECT_EQ(r.out, saved);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        // Nothing of the run may land in the scratch directory itself.
        EXPECT_EQ(pbmFiles(), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(path("page0000.png")));
        for (int n = 0; n < 2; ++n) {
            EXPECT_EQ(file("jobs/mono/" + pbmName(n, "black")), pbm("black", 16, 8, pattern(16, 1), n));
            // Bytes 1 to 3 of every PNG file are "PNG", so this checks that a picture, not the
            // older text, is there.
            EXPECT_EQ(file("jobs/mono/page000" + std::to_string(n) + ".png").substr(1, 3), "PNG");
        }
        EXPECT_EQ(hiddenFiles("jobs/mono"), std::vector<std::string>{});
    }
    // A file that cannot be written is named with the directory.
    std::filesystem::remove(path("jobs/mono/page0000-black.pbm"));
    // Writes through this link to /dev/full fail with ENOSPC; the message must still name the
    // directory.
    std::filesystem::create_symlink("/dev/full", path("jobs/mono/page0000-black.pbm"));
    ProcessResult r = run({"-o", "jobs/mono", "page.spl"});
    EXPECT_EQ(r.err, "Cannot write file jobs/mono/page0000-black.pbm: No space left on device\n");
    EXPECT_EQ(r.exit_code, 1);
}

// ---- The listing (-l) -------------------------------------------------------------------

// A job of three pages: two bands of 16 x 8, the second an empty list; bands 0 and 2 with
// other settings; no band at all. Then the job's closing sequence.
struct ListedJob {
    Bytes stream;
    // The exact listing of the stream, one line per page.
    std::string lines;  // what -l prints for it
};

ListedJob listedJob()
{
    const Bytes black = bandBlock(pattern(16, 1), 16, 8), cyan = bandBlock(pattern(16, 2), 16, 8),
                magenta = bandBlock(pattern(16, 3), 16, 8);
    ListedJob job;
    job.stream = streamStart();
    // The bytes of page 0 are the two blocks of band 0; band 1, an empty list, adds nothing, but
    // still counts as a band.
    spl::appendSplcBand(&job.stream, 0, 16, 8, {{4, black}, {1, cyan}});
    spl::appendSplcBand(&job.stream, 1, 16, 8, {});
    spl::appendEndOfPage(&job.stream);
    spl::PageSettings other;
    // The expected line shows these values listed as paper=Not_listed, resolution=1200x600, copies
    // 2 and duplex and tumble 1.
    other.paperType = 13;
    other.copies = 2;
    other.firstResolution = 12;
    other.duplex = 1;
    other.duplexTumble = 1;
    spl::appendPageHeader(&job.stream, other);
    spl::appendSplcBand(&job.stream, 0, 16, 8, {{2, magenta}});
    // Two band records, 0 and 2, so bands=2. Band 1 is missing but still counted in the height: 3
    // bands of 8 lines give pixels=16x24.
    spl::appendSplcBand(&job.stream, 2, 16, 8, {{2, magenta}});
    spl::appendEndOfPage(&job.stream);
    // A page with no band is listed with variant none and pixels 0x0.
    spl::appendPageHeader(&job.stream, {});
    spl::appendEndOfPage(&job.stream);
    // The closing sequence after the last page must not count as stray bytes.
    spl::appendBytes(&job.stream, "\x1b%-12345X");
    job.lines = "page=0 paper=A4 resolution=600x600 copies=1 duplex=0 tumble=0 variant=SPLc bands=2 pixels=16x16 "
                "bytes=" + std::to_string(black.size() + cyan.size()) + "\n"
                "page=1 paper=Not_listed resolution=1200x600 copies=2 duplex=1 tumble=1 variant=SPLc bands=2 "
                "pixels=16x24 bytes=" + std::to_string(2 * magenta.size()) + "\n"
                "page=2 paper=A4 resolution=600x600 copies=1 duplex=0 tumble=0 variant=none bands=0 pixels=0x0 "
                "bytes=0\n";
    return job;
}

// One line per page, the variant as the bands carry it whatever the option says, and
// not a file written.
TEST_F(DecompressCli, ListsEveryPageOfAJobAndWritesNothing)
{
    const ListedJob job = listedJob();
    writeStream(job.stream, "splc.spl");
    Bytes spl2 = streamStart();
    // Bands 24 wide take 3 bytes per line, so 5 lines take 15 bytes. Bands 0 and 3 make 4 bands of
    // 5 lines, pixels=24x20.
    const Bytes first = bandBlock(pattern(15, 1), 24, 5), fourth = bandBlock(pattern(15, 2), 24, 5);
    spl::appendSpl2Band(&spl2, 0, 24, 5, first);
    spl::appendSpl2Band(&spl2, 3, 24, 5, fourth);
    spl::appendEndOfPage(&spl2);
    writeStream(spl2, "spl2.spl");
    // -l lists the variant found in the bands whatever -c or -2 says, and with p and o it writes
    // nothing, not even into a directory that does not exist.
    for (const char *letters : {"-l", "-lc", "-l2", "-lpo/nonexistent"}) {
        SCOPED_TRACE(letters);
        ProcessResult r = run({letters, "splc.spl"});
        EXPECT_EQ(r.out, job.lines);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        ProcessResult mono = run({letters, "spl2.spl"});
        EXPECT_EQ(mono.out, "page=0 paper=A4 resolution=600x600 copies=1 duplex=0 tumble=0 variant=SPL2 bands=2 "
                            "pixels=24x20 bytes=" + std::to_string(first.size() + fourth.size()) + "\n");
        EXPECT_EQ(mono.err, "");
        EXPECT_EQ(mono.exit_code, 0);
    }
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir_))
        entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    // Only the two stream files may be in the directory afterwards.
    EXPECT_EQ(entries, (std::vector<std::string>{"spl2.spl", "splc.spl"}));
}

// A stream that ends or breaks in a page: the lines of the pages before it, the message a
// decode gives there, and its status.
TEST_F(DecompressCli, ListingStopsWhereTheStreamBreaks)
{
    const Bytes black = bandBlock(pattern(16, 1), 16, 8);
    Bytes page = streamStart();
    spl::appendSplcBand(&page, 0, 16, 8, {{4, black}});
    spl::appendEndOfPage(&page);
    const std::string line = "page=0 paper=A4 resolution=600x600 copies=1 duplex=0 tumble=0 variant=SPLc bands=1 "
                             "pixels=16x8 bytes=" + std::to_string(black.size()) + "\n";
    // A second page with no end-of-page byte; the first case also cuts it inside its block.
    Bytes secondPage;
    spl::appendPageHeader(&secondPage, {});
    spl::appendSplcBand(&secondPage, 0, 16, 8, {{4, black}});
    spl::BlockSpec shortBlock;
    // A block length that decompress answers with "Strange band size... (135)".
    shortBlock.length = 135;
    Bytes strange = streamStart();
    spl::appendSpl2Band(&strange, 0, 16, 8, spl::buildBlock(shortBlock));
    const struct {
        const char *name;
        Bytes stream;
        std::string out;
        std::string err;
        int status;
    } cases[] = {
        {"page 1 cut in its block", concat({page, cut(secondPage, secondPage.size() - 10)}), line,
         "End of file in band\n", 1},
        {"page 1 without its end-of-page byte", concat({page, secondPage}), line, "Bad header signature (-1)\n", 1},
        {"tag 0x7F", concat({streamStart(), {0x7F}}), "", "Bad header signature (127)\n", 1},
        {"block length 135", strange, "", "Strange band size... (135)\n", 1},
        {"band number repeated", concat({streamStart(), spl2Band(0, 16, 8), spl2Band(0, 16, 8)}), "",
         "Bad band number (0, expected 1)\n", 1},
        {"first band of neither variant", concat({streamStart(), {0x0C, 0, 0, 16, 0, 8, 0x05, 0x11}}), "",
         "Invalid compression version (5)\n", 1},
        {"text after a page", concat({page, {'%', '!', 'P', 'S', '\n'}}), line, strayBytes(page.size(), 5), 1},
        {"no page header", {'@', 'J', 0x00, 'B', '\r', '\n', 'X'}, "", "End of file..F\n", 255},
    };
    // Each case decodes page by page: pages that ended are listed, then the run stops with the
    // message and status a decode gives there.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeStream(c.stream);
        ProcessResult r = run({"-l", "page.spl"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(pbmFiles(), std::vector<std::string>{});
    }
}

// ---- Mended faults --------------------------------------------------------------------

TEST_F(DecompressCli, RefusesBandNumberRepeatedBackwardsOrWrapped)
{
    Bytes wrapped;
    // 256 bands numbered 0 to 255, then band 0 again. The number byte wraps, but decompress
    // expects 256 and refuses it after printing 256 dots.
    for (int n = 0; n < 256; ++n)
        wrapped = concat({wrapped, spl2Band(static_cast<uint8_t>(n), 8, 1)});
    wrapped = concat({wrapped, spl2Band(0, 8, 1)});
    // In "backwards", band 2 comes after 0, so 3 is expected next and band 1 is refused.
    const StreamError cases[] = {
        {"repeated", false, concat({spl2Band(0, 16, 8), spl2Band(0, 16, 8)}), ".",
         "Bad band number (0, expected 1)\n"},
        {"backwards", true, concat({splcBand(0, {}), splcBand(2, {}), splcBand(1, {})}), "..",
         "Bad band number (1, expected 3)\n"},
        {"257th band wrapped to 0", false, wrapped, std::string(256, '.'),
         "Bad band number (0, expected 256)\n"},
    };
    expectStoppedWithoutPbmFiles(cases);
}

TEST_F(DecompressCli, RefusesOutOfRangeBandSizes)
{
    // The bytes after the tag are the band number, then width and height high byte first. The
    // first case gives 65535 x 32769 = 2147516415 pixels, above 2^31 - 8 = 2147483640.
    const StreamError cases[] = {
        {"band over 2^31 - 8 pixels",
         false,
         {0x0C, 0x00, 0xFF, 0xFF, 0x80, 0x01, 0x11},
         "",
         "Band too large (65535x32769)\n"},
        // 17 missing bands of 65528 x 32768 pixels: just over 2^32 bytes of blank data.
        {"missing bands reaching 4 GiB",
         true,
         {0x0C, 17, 0xFF, 0xF8, 0x80, 0x00, 0x00},
         "",
         "Missing bands too large (17)\n"},
    };
    expectStoppedWithoutPbmFiles(cases);
}

TEST_F(DecompressCli, WidthNotMultipleOfEightGivesPaddedRowsMatchingHeader)
{
    // Two bands of width 12: each line takes 2 bytes, the last 4 bits padding.
    const Bytes band0 = {0xF0, 0x10, 0x0F, 0x20, 0xAA, 0x30};
    const Bytes band1 = {0x12, 0x30};
    Bytes s = streamStart();
    spl::appendSpl2Band(&s, 0, 12, 3, bandBlock(band0, 12, 3));
    // The missing band takes the height of the band after it, 1 line, which is 2 zero bytes. The
    // page is then 3 + 1 + 1 = 5 lines.
    spl::appendSpl2Band(&s, 2, 12, 1, bandBlock(band1, 12, 1));  // band 1 filled blank
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, pageOutput(2, false));
    EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 12, 5, concat({band0, Bytes(2, 0), band1})));
    expectPbmReaderAccepts("page0000-black.pbm", 12, 5);
}

TEST_F(DecompressCli, PageTallerThan65535LinesKeepsTrueHeight)
{
    Bytes s = streamStart();
    // At width 8, each line is one byte. The heights add up to 70000, which does not fit in 16
    // bits.
    spl::appendSpl2Band(&s, 0, 8, 40000, bandBlock(Bytes(40000, 0x81), 8, 40000));
    spl::appendSpl2Band(&s, 1, 8, 30000, bandBlock(Bytes(30000, 0x18), 8, 30000));
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, pageOutput(2, false));
    EXPECT_EQ(file("page0000-black.pbm"),
              pbm("black", 8, 70000, concat({Bytes(40000, 0x81), Bytes(30000, 0x18)})));
    expectPbmReaderAccepts("page0000-black.pbm", 8, 70000);
}

// Allows the decoder 7 descriptors: the standard three, the stream and three layer
// files, so the fourth temporary file of an SPLc page cannot be made.
bool limitDescriptors(void *)
{
    // Soft and hard limits are both 7, so the child cannot raise its own limit.
    struct rlimit limit = {7, 7};
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(DecompressCli, GivesUpWhenTemporaryLayerFileCannotBeCreated)
{
    Bytes s = streamStart();
    spl::appendSplcBand(&s, 0, 8, 1, {});
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessSpec params;
    params.argv = {kBinary, "-c", "page.spl"};
    params.cwd = dir_;
    params.child_setup = limitDescriptors;
    ProcessResult r = run_process(params);
    // The report appears, but no "Decompressing": the run gives up with EMFILE, errno 24, before
    // the first band.
    EXPECT_EQ(r.out, kReport);
    EXPECT_EQ(r.err, "Cannot create temporary file (errno=24)\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(pbmFiles().empty());

    // params keeps the same descriptor limit. Getting as far as the version check of the first
    // band shows the one layer file of SPL2 was made.
    params.argv = {kBinary, "page.spl"};  // SPL2 needs one layer file: it fits
    ProcessResult spl2 = run_process(params);
    EXPECT_EQ(spl2.err, "Invalid compression version (0)\n(this looks like an SPLc stream; try -c)\n");
}

TEST_F(DecompressCli, ReportsPbmFileThatCannotBeWrittenAndLeavesNoTruncatedFile)
{
    Bytes s = streamStart();
    spl::appendSpl2Band(&s, 0, 64, 64, bandBlock(pattern(8 * 64, 7), 64, 64));
    spl::appendEndOfPage(&s);
    writeStream(s);
    // Every write through this link fails with ENOSPC.
    std::filesystem::create_symlink("/dev/full", path("page0000-black.pbm"));
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, kReport + "Decompressing.\n");
    EXPECT_EQ(r.err, "Cannot write file page0000-black.pbm: No space left on device\n");
    EXPECT_EQ(r.exit_code, 1);
    // The name still holds what it held.
    EXPECT_EQ(std::filesystem::read_symlink(path("page0000-black.pbm")), "/dev/full");
}

bool standardOutputToDevFull(void *)
{
    // Returns true only when descriptor 1 now refers to /dev/full and the extra descriptor is
    // closed.
    int fd = open("/dev/full", O_WRONLY);
    return fd >= 0 && dup2(fd, 1) == 1 && close(fd) == 0;
}

// A page report or help text that standard output does not take is a failed run, said
// as GNU programs say it; the PBM files are written all the same.
TEST_F(DecompressCli, FailedWriteOfStandardOutputIsReported)
{
    Bytes page = streamStart();
    spl::appendSpl2Band(&page, 0, 16, 8, bandBlock(pattern(16, 1), 16, 8));
    spl::appendEndOfPage(&page);
    writeStream(page);
    const struct {
        const char *name;
        std::vector<std::string> args;
        size_t pbmFiles;
    } cases[] = {
        {"page", {"-a", "page.spl"}, 1},
        {"help", {"-h"}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : pbmFiles())
            std::filesystem::remove(path(name));
        ProcessSpec params;
        params.argv = {kBinary};
        params.argv.insert(params.argv.end(), c.args.begin(), c.args.end());
        params.cwd = dir_;
        params.child_setup = standardOutputToDevFull;
        ProcessResult r = run_process(params);
        // The message starts with argv[0], which is kBinary here.
        EXPECT_EQ(r.err, kBinary + ": write error: No space left on device\n");
        EXPECT_EQ(r.exit_code, 1) << describe(r);
        // The page's file is written although its report could not be, while -h writes none.
        EXPECT_EQ(pbmFiles().size(), c.pbmFiles);
    }
}

// ---- PBM files written in place, layer files copied by the kernel ---------------------

// An SPL2 page of random lines, 8 pixels wide, whose header names `paperType` at 600 dpi.
struct PlainPage {
    Bytes stream;
    spl::Bitmap bitmap;
    // ceil(height / 2048): the count of band records, and so of dots.
    size_t bands;
};

PlainPage plainPage(uint32_t height, uint8_t paperType)
{
    PlainPage page;
    // The height also seeds the bitmap, so pages of different heights differ.
    page.bitmap = spl::makeRandomBitmap(8, height, height);
    spl::PageOptions options;
    // With bands of 2048 lines, 10000 lines make 5 band records.
    options.bandHeight = 2048;
    options.settings.paperType = paperType;
    std::string error;
    EXPECT_TRUE(spl::encodeSpl2Page(page.bitmap, options, &page.stream, &error)) << error;
    page.bands = (height + 2047) / 2048;
    return page;
}

// A4 at 600 dpi has 7016 lines: the body goes in place behind a header with a height of
// four digits, and moves to a temporary file when the height has fewer or more.
TEST_F(DecompressCli, PbmFileIsTheSameWhateverTheHeightPrediction)
{
    const struct {
        const char *name;
        uint8_t paperType;
        uint32_t height;
    } cases[] = {
        {"fewer digits than predicted", 2, 999},
        {"as many digits as predicted", 2, 1000},
        {"more digits than predicted", 2, 10000},
        {"paper type without a size", 21, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &name : pbmFiles())
            std::filesystem::remove(path(name));
        PlainPage page = plainPage(c.height, c.paperType);
        writeStream(page.stream);
        ProcessResult r = run({"page.spl"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exit_code, 0);
        // Only the part from "Decompressing" on is compared, because the report depends on the
        // paper type.
        EXPECT_EQ(r.out.substr(r.out.find("Decompressing")),
                  "Decompressing" + std::string(page.bands, '.') + "\n" + savingLines(false));
        EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 8, c.height, page.bitmap.bits));
    }
}

// The paper size predicts a four-digit height, and the body starts behind room for it;
// a band of 640 pixels and no lines leaves the body empty and the height 0.
TEST_F(DecompressCli, BandWithoutLinesGivesHeaderOnly)
{
    Bytes s = streamStart();
    // A band 640 wide with no lines, whose block is empty.
    spl::appendSpl2Band(&s, 0, 640, 0, spl::buildBlock({}));
    spl::appendEndOfPage(&s);
    writeStream(s);
    ProcessResult r = run({"page.spl"});
    EXPECT_EQ(r.out, pageOutput(1, false));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(file("page0000-black.pbm"), pbm("black", 640, 0, {}));
}

// Band 1 is refused after band 0 went into the PBM files: those made for the page go,
// one that was there before stays as it was.
TEST_F(DecompressCli, FailedPageRemovesItsPbmFilesAndKeepsOlderOnes)
{
    // Older files only for magenta and cyan; the black file is new for this page.
    ASSERT_TRUE(write_file(path("page0000-magenta.pbm"), "an older page"));
    ASSERT_TRUE(write_file(path("page0000-cyan.pbm"), "an older cyan page"));
    spl::BlockSpec badSignature;
    badSignature.signature = {0, 0, 0, 0};
    Bytes s = streamStart();
    // Band 0 writes cyan (code 1) and black (code 4) before band 1's magenta block is refused.
    spl::appendSplcBand(&s, 0, 16, 8,
                        {{1, bandBlock(pattern(16, 1), 16, 8)}, {4, bandBlock(pattern(16, 2), 16, 8)}});
    spl::appendSplcBand(&s, 1, 16, 8, {{2, spl::buildBlock(badSignature)}});
    writeStream(s);
    ProcessResult r = run({"-c", "page.spl"});
    EXPECT_EQ(r.err, "Bad signature\n");
    EXPECT_EQ(r.exit_code, 1);
    // The black file made for the page is gone. Cyan, although band 0 wrote to it, holds its older
    // content again, and magenta was never touched.
    EXPECT_EQ(pbmFiles(), (std::vector<std::string>{"page0000-cyan.pbm", "page0000-magenta.pbm"}));
    EXPECT_EQ(file("page0000-magenta.pbm"), "an older page");
    EXPECT_EQ(file("page0000-cyan.pbm"), "an older cyan page");
    EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
}

// An older file of a PBM file's name is replaced by a rename where that keeps what its
// user may rely on (its permission bits and group): a symbolic link stays and its target
// is replaced; a file with another hard link is replaced under this name only, and the
// other name keeps the older page, as stderr says. A file of another owner is written
// through its name and keeps its owner. Each kind with the body written in place behind
// a header of the right length (1000 lines) and of another length (40 lines).
TEST_F(DecompressCli, OlderPbmFileIsReplacedOrWrittenThroughAsItsKindRequires)
{
    enum Kind {
        kPlain,
        kOtherMode,
        kOtherGroup,
        kReadOnly,
        kHardLinked,
        kSymbolicLink,
        kLinkToLink,
        kOtherOwner
    };
    const struct {
        const char *name;
        Kind kind;
        // The inode at the name after the run differs from before exactly when this is true.
        bool renamed;  // a new file (another inode) takes the name
        // The row is skipped, not failed, when the test does not run as root.
        bool needsRoot;
    } cases[] = {
        {"plain file", kPlain, true, false},
        {"file of mode 0640", kOtherMode, true, false},
        {"file of another group", kOtherGroup, true, true},
        {"read-only file (root may write it)", kReadOnly, true, true},
        {"file with a second link", kHardLinked, true, false},
        {"symbolic link", kSymbolicLink, true, false},
        {"symbolic link to an absolute symbolic link", kLinkToLink, true, false},
        {"file of another owner", kOtherOwner, false, true},
    };
    const std::string name = "page0000-black.pbm";
    bool skippedRows = false;
    // 1000 lines fit the four-digit height predicted for paper type 2, while 40 lines give a
    // header of another length.
    for (uint32_t height : {1000u, 40u}) {
        const PlainPage page = plainPage(height, 2);
        const std::string decoded = pbm("black", 8, height, page.bitmap.bits);
        writeStream(page.stream);
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", height " << height);
            // Files of another owner or group, or read-only ones written anyway, need root.
            if (c.needsRoot && geteuid() != 0) {
                skippedRows = true;
                continue;
            }
            std::filesystem::remove(path(name));
            // Each row starts without its older files and links, so no earlier row's link or
            // target carries over.
            std::filesystem::remove_all(path("elsewhere"));
            std::filesystem::create_directory(path("elsewhere"));
            bool linked = c.kind == kSymbolicLink || c.kind == kLinkToLink;
            // The file whose content and status are checked: the link target for the link kinds,
            // the name itself otherwise.
            std::string held = linked ? path("elsewhere/target.pbm") : path(name);
            ASSERT_TRUE(write_file(held, "an older page", c.kind == kReadOnly ? 0444 : 0640));
            if (c.kind == kSymbolicLink)
                std::filesystem::create_symlink("elsewhere/target.pbm", path(name));
            if (c.kind == kLinkToLink) {
                // An absolute link is followed by a relative one; the absolute link itself must be
                // left as it was.
                std::filesystem::create_symlink(held, path("elsewhere/link"));
                std::filesystem::create_symlink("elsewhere/link", path(name));
            }
            if (c.kind == kHardLinked)
                std::filesystem::create_hard_link(path(name), path("elsewhere/second-link.pbm"));
            if (c.kind == kOtherGroup) {
                ASSERT_EQ(chown(held.c_str(), static_cast<uid_t>(-1), 100), 0);
            }
            if (c.kind == kOtherOwner) {
                ASSERT_EQ(chown(held.c_str(), 65534, 65534), 0);
            }
            struct stat before;
            // stat follows links, so `before` describes the target for the link kinds.
            ASSERT_EQ(stat(held.c_str(), &before), 0);

            ProcessResult r = run({"page.spl"});
            EXPECT_EQ(r.err,
                      c.kind == kHardLinked ? "Other hard links of " + name + " keep the older page\n" : "");
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(file(name), decoded);
            EXPECT_EQ(std::filesystem::is_symlink(path(name)), linked);
            if (c.kind == kLinkToLink) {
                EXPECT_EQ(std::filesystem::read_symlink(path("elsewhere/link")), held);
            }
            struct stat after;
            // stat follows the link, so for the link kinds a changed inode means the target was
            // replaced while the link stayed.
            ASSERT_EQ(stat(path(name).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino != before.st_ino, c.renamed);
            // The permission bits, owner and group must be the same as before, whether the file
            // was replaced or written through.
            EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            if (c.kind == kHardLinked) {
                // The other hard link keeps the older page, as the message on standard error says.
                EXPECT_EQ(file("elsewhere/second-link.pbm"), "an older page");
            }
            EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
            EXPECT_EQ(hiddenFiles("elsewhere"), std::vector<std::string>{});
        }
    }
    if (skippedRows)
        GTEST_SKIP() << "the rows of another owner or group and of a read-only file need root";
}

// A new PBM file gets the mode fopen gives a new file: 0666 less the umask.
TEST_F(DecompressCli, NewPbmFileHasTheModeOfANewFile)
{
    for (uint32_t height : {1000u, 40u}) {
        SCOPED_TRACE(height);
        std::filesystem::remove(path("page0000-black.pbm"));
        writeStream(plainPage(height, 2).stream);
        ProcessSpec params;
        params.argv = {kBinary, "page.spl"};
        params.cwd = dir_;
        params.child_setup = [](void *) {
            // 0666 without the bits of 027 is 0640, the mode expected below.
            umask(027);
            return true;
        };
        ProcessResult r = run_process(params);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        struct stat status;
        ASSERT_EQ(stat(path("page0000-black.pbm").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
}

// Makes copy_file_range fail with the error number at `context`, as a kernel or a file
// system that refuses it would.
bool failCopyFileRange(void *context)
{
    // `context` points at the unsigned error number chosen for the case; the child's
    // copy_file_range calls fail with it.
    return fail_system_call(__NR_copy_file_range, static_cast<int>(*static_cast<const unsigned *>(context)));
}

// A refused kernel copy goes through the buffer instead; any other copy error is a PBM
// file that cannot be written, and an older file of its name stays as it was. The copy
// is the one of a body written in place behind a header of another length (the height
// has fewer digits than predicted), made for a new file and for one replacing an
// older file.
TEST_F(DecompressCli, RefusedKernelCopyFallsBackToTheBufferedCopy)
{
    const PlainPage page = plainPage(40, 2);
    const std::string decoded = pbm("black", 8, 40, page.bitmap.bits);
    const struct {
        unsigned error;
        bool saved;
    } cases[] = {{ENOSYS, true}, {EXDEV, true}, {EINVAL, true}, {EOPNOTSUPP, true}, {EIO, false}};
    writeStream(page.stream);
    for (const auto &c : cases) {
        for (bool olderFile : {false, true}) {
            SCOPED_TRACE(testing::Message() << strerror(int(c.error)) << (olderFile ? ", older file" : ""));
            std::filesystem::remove(path("page0000-black.pbm"));
            if (olderFile) {
                ASSERT_TRUE(write_file(path("page0000-black.pbm"), "an older page"));
            }
            ProcessSpec params;
            params.argv = {kBinary, "page.spl"};
            params.cwd = dir_;
            params.child_setup = failCopyFileRange;
            params.context = const_cast<unsigned *>(&c.error);
            ProcessResult r = run_process(params);
            EXPECT_EQ(r.err, c.saved ? "" : "Cannot write file page0000-black.pbm: Input/output error\n");
            EXPECT_EQ(r.exit_code, c.saved ? 0 : 1);
            // After an EIO failure, a new file leaves no PBM file at all, and an older file stays
            // with its content.
            EXPECT_EQ(pbmFiles().size(), c.saved || olderFile ? 1u : 0u);
            if (c.saved || olderFile) {
                EXPECT_EQ(file("page0000-black.pbm"), c.saved ? decoded : "an older page");
            }
            EXPECT_EQ(hiddenFiles(), std::vector<std::string>{});
        }
    }
}

}  // namespace
