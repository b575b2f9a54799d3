/*
 * Tests how the decoder writes blank bands for skipped band numbers, sizes a band, and stops a
 * page when a read fails, by calling fillSkippedBands, writeBlankBand, bandByteCount,
 * readPageHeader and decodePage directly. Layers gives a PageContext four temporary layer files,
 * and sizeOf and allZero read back their size and content. Each table case builds a fresh Layers,
 * so no case sees another's bytes. The read-error test feeds encoded pages through a fopencookie
 * stream that fails after a chosen byte, from inside a scratch directory it makes and then checks
 * is empty.
 */
#include "decompress.h"
#include "splwriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Layer files are written at their descriptor: ask it, not the stream's position.
long sizeOf(FILE *file)
{
    // Bytes still buffered in the stream must reach the descriptor before fstat reports its size.
    fflush(file);
    struct stat status;
    return fstat(fileno(file), &status) == 0 ? long(status.st_size) : -1;
}

bool allZero(FILE *file)
{
    // The writer leaves the position at the end of the file. A file of length zero counts as all
    // zero.
    rewind(file);
    int c;
    while ((c = getc(file)) != EOF)
        if (c != 0)
            return false;
    return true;
}

struct Layers {
    PageContext context{};
    Layers()
    {
        context.blackLayer = tmpfile();
        context.cyanLayer = tmpfile();
        context.magentaLayer = tmpfile();
        context.yellowLayer = tmpfile();
    }
    ~Layers()
    {
        // tmpfile can return null, so only the files that were opened are closed.
        for (FILE *f : files())
            if (f != nullptr)
                fclose(f);
    }
    std::vector<FILE *> files() const
    {
        // The order is cyan, magenta, yellow, black, which matches FillCase's colorBytes then
        // blackBytes.
        return {context.cyanLayer, context.magentaLayer, context.yellowLayer, context.blackLayer};
    }
};

struct FillCase {
    const char *name;
    int optionFlags;
    int32_t bandIndex;
    uint8_t bandNumber;
    uint16_t width, height;
    bool ok;
    std::string err;
    long colorBytes;  // in each of cyan, magenta and yellow
    long blackBytes;
    int32_t heightAdded;
};

TEST(FillSkippedBands, WritesBlankBandsForMissingNumbersOrRefuses)
{
    // Worked cases: band 3 after band 1 misses band 2, so one 16 x 8 band adds 16 bytes and 8
    // lines. SPL2 writes only black. From bandIndex -1, band 2 misses bands 0 and 1, giving 32
    // bytes and 16 lines. A width of 12 pads each line to 2 bytes, so 5 lines take 10 bytes. Width
    // 800 is 100 bytes a line, and three missing bands of 7 lines take 2100 bytes and 21 lines.
    const FillCase cases[] = {
        {"next number expected", kOptionColor, 1, 2, 16, 8, true, "", 0, 0, 0},
        {"band 3 after 1, SPLc", kOptionColor, 1, 3, 16, 8, true, "", 16, 16, 8},
        {"band 3 after 1, SPL2", 0, 1, 3, 16, 8, true, "", 0, 16, 8},
        {"first band numbered 2", 0, -1, 2, 16, 8, true, "", 0, 32, 16},
        {"width 12 pads lines", 0, -1, 1, 12, 5, true, "", 0, 10, 5},
        {"pieces beyond the zero block", kOptionColor, -1, 3, 800, 7, true, "", 2100, 2100, 21},
        {"number repeated", 0, 1, 1, 16, 8, false, "Bad band number (1, expected 2)\n", 0, 0, 0},
        {"number going back", kOptionColor, 5, 2, 16, 8, false, "Bad band number (2, expected 6)\n", 0, 0, 0},
        {"number wrapped after 255", 0, 255, 0, 16, 8, false, "Bad band number (0, expected 256)\n", 0, 0, 0},
        // 17 missing bands of 8191 x 32768 bytes come to just over 2^32 bytes.
        {"blank data reaching 4 GiB", kOptionColor, -1, 17, 65528, 32768, false,
         "Missing bands too large (17)\n", 0, 0, 0},
    };
    for (const FillCase &c : cases) {
        SCOPED_TRACE(c.name);
        Layers layers;
        layers.context.bandIndex = c.bandIndex;
        // A pageHeight of 100 at the start makes heightAdded show up as the difference.
        layers.context.pageHeight = 100;
        testing::internal::CaptureStderr();
        bool ok = fillSkippedBands(c.optionFlags, &layers.context, c.bandNumber, c.height, c.width);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(sizeOf(layers.context.cyanLayer), c.colorBytes);
        EXPECT_EQ(sizeOf(layers.context.magentaLayer), c.colorBytes);
        EXPECT_EQ(sizeOf(layers.context.yellowLayer), c.colorBytes);
        EXPECT_EQ(sizeOf(layers.context.blackLayer), c.blackBytes);
        // Refused cases are checked too: whatever a case writes must be zeros.
        for (FILE *f : layers.files())
            EXPECT_TRUE(allZero(f));
        if (c.ok) {
            EXPECT_EQ(layers.context.pageHeight, 100 + c.heightAdded);
            // After a fill, bandIndex holds the number of the band that arrived.
            EXPECT_EQ(layers.context.bandIndex, c.bandNumber);
        }
    }
}

TEST(WriteBlankBand, AppendsPaddedBandOfZeros)
{
    const struct {
        uint16_t width, height;
        long bytes;
    } cases[] = {{16, 8, 16}, {12, 3, 6}, {1, 1, 1}, {0, 9, 0}, {9, 0, 0}, {8000, 3, 3000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        FILE *layer = tmpfile();
        ASSERT_NE(layer, nullptr);
        // A non-zero first byte shows that the band is appended after existing data and does not
        // overwrite it.
        fputc(0x77, layer);
        EXPECT_TRUE(writeBlankBand(layer, c.width, c.height));
        EXPECT_EQ(sizeOf(layer), 1 + c.bytes);
        fseek(layer, 1, SEEK_SET);
        int c2, nonZero = 0;
        while ((c2 = getc(layer)) != EOF)
            nonZero += c2 != 0;
        EXPECT_EQ(nonZero, 0);
        fclose(layer);
    }
}

TEST(BandByteCount, RoundsEachLineUpToWholeBytes)
{
    EXPECT_EQ(bandByteCount(16, 8), 16u);
    EXPECT_EQ(bandByteCount(12, 3), 6u);  // (12 * 3 + 7) / 8 would give 5
    // Each line of 65535 pixels rounds up to 8192 bytes.
    EXPECT_EQ(bandByteCount(65535, 32768), 8192u * 32768u);
    EXPECT_EQ(bandByteCount(0, 100), 0u);
}

/*
 * A stream that delivers the first `good` bytes of `data`, one read of at most 7 bytes
 * at a time, and then fails every read with EIO, counting the reads made after the
 * first failure. After 100 of them it ends instead, so that a decoder that reads on
 * does not read for ever.
 */
struct FailingStream {
    const spl::Bytes *data;
    size_t good;
    size_t position;
    int readsAfterFailure;  // -1 until a read has failed
};

ssize_t readFailing(void *cookie, char *buffer, size_t size)
{
    FailingStream *stream = static_cast<FailingStream *>(cookie);
    // Once `good` bytes have been delivered, every later read fails, and each failure is counted.
    if (stream->position == stream->good) {
        if (++stream->readsAfterFailure > 100)
            return 0;
        errno = EIO;
        return -1;
    }
    // Each read is capped at 7 bytes and never goes past `good`.
    size_t n = std::min({size, size_t{7}, stream->good - stream->position});
    memcpy(buffer, stream->data->data() + stream->position, n);
    stream->position += n;
    return static_cast<ssize_t>(n);
}

// A read error anywhere in a page, from its preamble to its end-of-page byte, ends the
// run's reading at once: readPageHeader or decodePage returns false, prints no message
// (the entry point names the file and the error) and reads nothing more.
TEST(ReadError, EndsThePageAtOnceWithoutAMessage)
{
    // The decoder writes its files into the current directory, so the test moves into a fresh
    // directory first.
    char scratch[] = "/tmp/decompress-read-error-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    const std::filesystem::path start = std::filesystem::current_path();
    std::filesystem::current_path(scratch);
    spl::ColorLayers layers;
    for (uint32_t i = 0; i < 4; ++i)
        layers[i] = spl::makeRandomBitmap(24, 16, 30 + i);
    spl::PageOptions options;
    options.bandHeight = 8;
    options.skipBlankLayers = true;
    for (bool color : {false, true}) {
        spl::Bytes page;
        std::string error;
        ASSERT_TRUE(color ? spl::encodeSplcPage(layers, options, &page, &error)
                          : spl::encodeSpl2Page(layers[3], options, &page, &error))
            << error;
        // `good` starts at 0, so the case where the very first read fails is covered. The last
        // case fails just before the final byte.
        for (size_t good = 0; good < page.size(); ++good) {
            SCOPED_TRACE(testing::Message()
                         << (color ? "SPLc" : "SPL2") << ", read error after byte " << good);
            FailingStream stream = {&page, good, 0, -1};
            FILE *in =
                fopencookie(&stream, "r", cookie_io_functions_t{readFailing, nullptr, nullptr, nullptr});
            ASSERT_NE(in, nullptr);
            PageContext context{};
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            // decodePage runs only when the header was read.
            bool ok = readPageHeader(in, &context) && decodePage(in, color ? kOptionColor : 0, &context);
            fflush(stdout);
            // Standard output is captured only to discard it.
            testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            fclose(in);
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "");
            // A count of 0 means the decoder made exactly one failing read and then stopped
            // reading.
            EXPECT_EQ(stream.readsAfterFailure, 0);
        }
    }
    std::filesystem::current_path(start);
    // The directory must be empty: a page whose reading failed leaves no file behind.
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
    std::filesystem::remove_all(scratch);
}

}  // namespace
