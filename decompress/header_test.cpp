/*
 * Tests readPageHeader by writing each stream to a temporary file and reading it back with
 * standard output and error captured. runHeader is the single harness; each test builds its stream
 * from a text preamble and an spl page record, then compares the printed report, the error text,
 * the stream position afterwards and whether the context now marks the header as seen. The report
 * helper rebuilds the exact text printSettings writes, so the expected strings follow the same
 * line order.
 */
#include "decompress.h"
#include "splwriter.h"

#include <gtest/gtest.h>

namespace {

using spl::Bytes;

// Results of one readPageHeader call; ok stays false and position stays -1 when the stream file
// could not be made.
struct HeaderRun {
    bool ok = false;
    std::string out;
    std::string err;
    long position = -1;
    bool headerSeen = false;
};

// The context is taken by value, so a test can pass one with headerSeen set, and the value the
// call leaves there is copied into the result.
HeaderRun runHeader(const Bytes &stream, PageContext context = {})
{
    HeaderRun run;
    FILE *in = tmpfile();
    // An empty stream skips fwrite, so the file is simply left empty and the call sees end of file
    // at once.
    if (in == nullptr || (!stream.empty() && fwrite(stream.data(), 1, stream.size(), in) != stream.size())) {
        ADD_FAILURE() << "cannot make the stream file";
        return run;
    }
    rewind(in);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.ok = readPageHeader(in, &context);
    // printf output is buffered, so it must be flushed before the capture is collected or the
    // report would come back empty.
    fflush(stdout);
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    // Recorded before fclose, while the handle is still valid; it shows how many bytes the call
    // consumed.
    run.position = ftell(in);
    run.headerSeen = context.headerSeen;
    fclose(in);
    return run;
}

Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes record(const spl::PageSettings &settings)
{
    Bytes r;
    spl::appendPageHeader(&r, settings);
    return r;
}

Bytes join(const Bytes &a, const Bytes &b)
{
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An empty area leaves out the printable-area line, as printSettings does when both of its values
// are 0.
std::string report(const std::string &copies, const std::string &resolution, const std::string &type,
                   const std::string &source, const std::string &area, const std::string &duplex,
                   const std::string &tumble)
{
    std::string r = "New page: \n     Number of copies: " + copies + "\n     Resolution: " + resolution +
                    "\n     Paper type: " + type + "\n     Paper source: " + source + "\n";
    if (!area.empty())
        r += "     Printable area: " + area + "\n";
    return r + "     Duplex: " + duplex + "\n     Duplex tumble: " + tumble + "\n";
}

spl::PageSettings settings(void (*change)(spl::PageSettings &))
{
    spl::PageSettings s;
    change(s);
    return s;
}

struct ReportCase {
    const char *name;
    spl::PageSettings settings;
    std::string expected;
};

TEST(ReadPageHeader, ReportsSettings)
{
    // Paper codes 19 and 22 are "unknown" entries inside the table and 25 lies past its end;
    // source 8 lies past the source names. A first resolution of 12 gives 1200 because it replaces
    // the second resolution byte only when it is not 0.
    const ReportCase cases[] = {
        {"defaults", {}, report("1", "600\u00d7600", "A4", "Auto", "", "0", "0")},
        {"first resolution 12", settings([](auto &s) { s.firstResolution = 12; }),
         report("1", "1200\u00d7600", "A4", "Auto", "", "0", "0")},
        {"258 copies", settings([](auto &s) { s.copies = 0x0102; }),
         report("258", "600\u00d7600", "A4", "Auto", "", "0", "0")},
        {"65535 copies", settings([](auto &s) { s.copies = 0xFFFF; }),
         report("65535", "600\u00d7600", "A4", "Auto", "", "0", "0")},
        {"paper 19", settings([](auto &s) { s.paperType = 19; }),
         report("1", "600\u00d7600", "unknown", "Auto", "", "0", "0")},
        {"paper 21", settings([](auto &s) { s.paperType = 21; }),
         report("1", "600\u00d7600", "Custom", "Auto", "", "0", "0")},
        {"paper 22", settings([](auto &s) { s.paperType = 22; }),
         report("1", "600\u00d7600", "unknown", "Auto", "", "0", "0")},
        {"paper 24", settings([](auto &s) { s.paperType = 24; }),
         report("1", "600\u00d7600", "Folio", "Auto", "", "0", "0")},
        {"paper 25", settings([](auto &s) { s.paperType = 25; }),
         report("1", "600\u00d7600", "unknown", "Auto", "", "0", "0")},
        {"paper 13 and source 7", settings([](auto &s) {
             s.paperType = 13;
             s.paperSource = 7;
         }),
         report("1", "600\u00d7600", "Not listed", "Third", "", "0", "0")},
        {"source 0", settings([](auto &s) { s.paperSource = 0; }),
         report("1", "600\u00d7600", "A4", "unknown", "", "0", "0")},
        {"source 8", settings([](auto &s) { s.paperSource = 8; }),
         report("1", "600\u00d7600", "A4", "unknown", "", "0", "0")},
        {"area 0 and 1", settings([](auto &s) { s.printableSecond = 1; }),
         report("1", "600\u00d7600", "A4", "Auto", "0\u00d71", "0", "0")},
        {"area 4961 and 7016", settings([](auto &s) {
             s.printableFirst = 4961;
             s.printableSecond = 7016;
         }),
         report("1", "600\u00d7600", "A4", "Auto", "4961\u00d77016", "0", "0")},
        {"duplex 255, tumble 1", settings([](auto &s) {
             s.duplex = 0xFF;
             s.duplexTumble = 1;
         }),
         report("1", "600\u00d7600", "A4", "Auto", "", "255", "1")},
        {"resolution 0", settings([](auto &s) { s.resolution = 0; }),
         report("1", "0\u00d70", "A4", "Auto", "", "0", "0")},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing 0x01 must stay unread: the position check expects the reader to stop just
        // after the 17-byte record, one byte short of the end.
        Bytes stream = join(join(text("@JOB\r\n"), record(c.settings)), {0x01});
        HeaderRun run = runHeader(stream);
        EXPECT_TRUE(run.ok);
        EXPECT_TRUE(run.headerSeen);
        EXPECT_EQ(run.out, c.expected);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.position, static_cast<long>(stream.size() - 1));
    }
}

struct SearchCase {
    const char *name;
    Bytes before;  // bytes in front of the record's marker
};

TEST(ReadPageHeader, FindsRecordAfterFirstLineEnd)
{
    // The preamble ends only at a NUL that comes after a CR or LF; a NUL before any line end does
    // not end it, and other bytes may lie between the line end and the marker.
    const SearchCase cases[] = {
        {"LF", text("@JOB\n")},
        {"CR", text("@JOB\r")},
        {"CR LF", text("@JOB\r\n")},
        {"NUL before any line end is skipped", join({0x00, 'A', 0x00, 'B'}, text("\n"))},
        {"bytes between line end and NUL", text("\nXYZ")},
        {"line end first", text("\n")},
    };
    const Bytes body = record(settings([](auto &s) { s.copies = 3; }));
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = join(c.before, body);
        HeaderRun run = runHeader(stream);
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.out, report("3", "600\u00d7600", "A4", "Auto", "", "0", "0"));
        // All 17 bytes of the record are consumed, so the position is the end of the stream.
        EXPECT_EQ(run.position, static_cast<long>(stream.size()));
    }
}

TEST(ReadPageHeader, ReportsEndOfFileWithoutRecord)
{
    // In each case the preamble search reaches end of file without finding a NUL after a line end,
    // so nothing is printed and the end-of-file message is the only output.
    const SearchCase cases[] = {
        {"empty stream", {}},
        {"no line end", {0x00, 'A', 0x00, 0x06, 0x00}},
        {"line end but no NUL after it", join({0x00, 0x00}, text("@JOB\r\n@EOJ\r\n"))},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        HeaderRun run = runHeader(c.before);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "End of file..F\n");
    }
}

TEST(ReadPageHeader, ReadsWholeRecordAtPositionOnceHeaderSeen)
{
    // With headerSeen already set, no preamble is skipped and the marker byte is read as part of
    // the record instead of being consumed by the search.
    PageContext context{};
    context.headerSeen = true;
    // No preamble: the record's 17 bytes are read where the stream stands.
    HeaderRun run = runHeader(record(settings([](auto &s) { s.copies = 9; })), context);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, report("9", "600\u00d7600", "A4", "Auto", "", "0", "0"));
    EXPECT_EQ(run.position, 17);
}

TEST(ReadPageHeader, ShortRecordPrintsMissingBytesAsZero)
{
    // The search consumes the 0x00 marker; then 0x06 gives 600, copies are 2, and the missing
    // bytes read as 0. Paper type 0 names Letter, source 0 names unknown, and a zero
    // first-resolution byte falls back to 600. A short read without a stream error still succeeds.
    Bytes stream = text("\n");
    stream.insert(stream.end(), {0x00, 0x06, 0x00, 0x02});  // marker, resolution, copies
    HeaderRun run = runHeader(stream);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out, report("2", "600\u00d7600", "Letter", "unknown", "", "0", "0"));
}

}  // namespace
