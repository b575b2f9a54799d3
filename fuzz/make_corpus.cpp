// make_corpus: writes the seed corpora of the fuzz targets with the stream writer.
// usage: make_corpus OUTDIR   (writes OUTDIR/band/* and OUTDIR/page/*)
#include "splwriter.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

using spl::Bytes;

// Writes one seed file. On failure it prints the message from spl::writeBytes and returns false,
// so callers can fold each result into ok with &= and still go on to the remaining seeds.
bool writeSeed(const std::string &path, const Bytes &data)
{
    std::string error;
    if (!spl::writeBytes(path, data, &error)) {
        fprintf(stderr, "make_corpus: %s\n", error.c_str());
        return false;
    }
    return true;
}

// A band seed: width and height big-endian, then the block.
Bytes bandSeed(uint16_t width, uint16_t height, const Bytes &block)
{
    // Width and height go high byte first: 16 x 4 gives 00 10 00 04, then the block bytes.
    Bytes seed = {static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                  static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height)};
    seed.insert(seed.end(), block.begin(), block.end());
    return seed;
}

// A page seed: the option flags byte, then the stream.
Bytes pageSeed(bool color, const Bytes &stream)
{
    // The flags byte is 1 for a colour page and 0 otherwise, followed by the stream unchanged.
    Bytes seed = {static_cast<uint8_t>(color ? 1 : 0)};
    seed.insert(seed.end(), stream.begin(), stream.end());
    return seed;
}

bool writeBandSeeds(const std::string &dir)
{
    // ok gathers every seed's result with &=, so one failed write does not stop the others, and
    // the function returns false if any of them failed.
    bool ok = true;
    // The worked example: 16 x 4, a verbatim byte, a literal run and an overlapping copy.
    spl::BlockSpec example;
    example.distances[0] = 3;
    example.verbatim = {0x00};
    example.tokens = {0x01, 0xFF, 0x0F, 0x82, 0x00};
    ok &= writeSeed(dir + "/worked-example", bandSeed(16, 4, spl::buildBlock(example)));

    spl::Bitmap noise = spl::makeRandomBitmap(64, 32, 7);
    // The same noise bitmap is compressed twice, once with default options and once with
    // verbatimCount set to 40. This gives two seeds for identical pixels.
    ok &= writeSeed(dir + "/random-64x32", bandSeed(64, 32, spl::compressBand(noise.bits.data(), 64, 32)));
    spl::CompressOptions verbatim;
    verbatim.verbatimCount = 40;
    ok &= writeSeed(dir + "/random-verbatim-64x32",
                    bandSeed(64, 32, spl::compressBand(noise.bits.data(), 64, 32, verbatim)));

    spl::Bitmap text = spl::makeTextPage(256, 64, 3);
    ok &= writeSeed(dir + "/text-256x64", bandSeed(256, 64, spl::compressBand(text.bits.data(), 256, 64)));
    spl::Bitmap odd = spl::makeRandomBitmap(13, 9, 5);
    ok &= writeSeed(dir + "/random-13x9", bandSeed(13, 9, spl::compressBand(odd.bits.data(), 13, 9)));

    // Distance 1 fill, longest copies, and a band of size 0.
    spl::BlockSpec fill;
    fill.distances = spl::defaultDistances(8);
    fill.verbatim = {0x5A, 0x11};
    spl::appendBackReference(&fill.tokens, 514, 0);
    spl::appendBackReference(&fill.tokens, 300, 1);
    uint8_t run[128];
    // Each byte is i * 37 truncated to 8 bits; for example, i = 7 gives 259, which becomes 3.
    // Since 37 is odd, the 128 values are all distinct.
    for (size_t i = 0; i < sizeof run; ++i)
        run[i] = static_cast<uint8_t>(i * 37);
    spl::appendLiteral(&fill.tokens, run, sizeof run);
    spl::appendBackReference(&fill.tokens, 131, 2);
    ok &= writeSeed(dir + "/copies-1024x16", bandSeed(1024, 16, spl::buildBlock(fill)));
    // A default BlockSpec with width and height 0.
    ok &= writeSeed(dir + "/empty-0x0", bandSeed(0, 0, spl::buildBlock(spl::BlockSpec{})));

    spl::BlockSpec bigEndian;
    bigEndian.signature = {0x09, 0xAB, 0xCD, 0xEF};
    ok &= writeSeed(dir + "/big-endian", bandSeed(16, 4, spl::buildBlock(bigEndian)));
    spl::BlockSpec shortCount;
    shortCount.verbatimCount = 5;
    shortCount.length = 140;
    ok &= writeSeed(dir + "/count-past-length", bandSeed(16, 4, spl::buildBlock(shortCount)));
    return ok;
}

bool writePageSeeds(const std::string &dir)
{
    bool ok = true;
    std::string error;
    spl::PageOptions options;
    options.bandHeight = 32;
    Bytes stream;

    spl::Bitmap text = spl::makeTextPage(128, 96, 1);
    // When encoding fails, && skips the write and error keeps the message, which is printed at the
    // end of the function.
    ok &= spl::encodeSpl2Page(text, options, &stream, &error) &&
          writeSeed(dir + "/spl2-text-128x96", pageSeed(false, stream));

    spl::ColorLayers color = spl::makeColorPage(96, 96, 2);
    // The shared stream is cleared before each page, so every seed holds only its own page.
    stream.clear();
    // The same SPLc stream is stored twice, under flag 1 and under flag 0.
    ok &= spl::encodeSplcPage(color, options, &stream, &error) &&
          writeSeed(dir + "/splc-color-96x96", pageSeed(true, stream)) &&
          writeSeed(dir + "/splc-color-read-as-spl2", pageSeed(false, stream));

    // Blank bands and layers left out: numbering gaps and short layer lists.
    spl::PageOptions gaps = options;
    gaps.skipBlankBands = true;
    gaps.skipBlankLayers = true;
    gaps.layerOrder = {4, 1, 3, 2};
    spl::ColorLayers sparse;
    for (auto &layer : sparse)
        layer = spl::blankBitmap(64, 160);
    sparse[3] = spl::makeRandomBitmap(64, 160, 9);
    // Rows here are 8 bytes (y * 8 + x), so this zeroes rows 0 to 63 of layer index 3 and leaves
    // the rest random.
    for (uint32_t y = 0; y < 64; ++y)
        for (size_t x = 0; x < 8; ++x)
            sparse[3].bits[y * 8 + x] = 0;
    // One byte in row 150 keeps layer index 0 from being entirely blank.
    sparse[0].bits[150 * 8 + 3] = 0x81;
    stream.clear();
    ok &= spl::encodeSplcPage(sparse, gaps, &stream, &error) &&
          writeSeed(dir + "/splc-gaps-64x160", pageSeed(true, stream));

    spl::PageOptions seeded = options;
    seeded.verbatimSeed = 11;
    spl::Bitmap noise = spl::makeRandomBitmap(48, 64, 4);
    stream.clear();
    ok &= spl::encodeSpl2Page(noise, seeded, &stream, &error) &&
          writeSeed(dir + "/spl2-random-verbatim-48x64", pageSeed(false, stream));

    // End of page straight after the header, in both modes.
    stream.clear();
    // A default header is followed directly by end of page, with no bands between. The same bytes
    // are written under both flag values.
    spl::appendBytes(&stream, spl::defaultPreamble());
    spl::appendPageHeader(&stream, spl::PageSettings{});
    spl::appendEndOfPage(&stream);
    ok &= writeSeed(dir + "/spl2-empty", pageSeed(false, stream)) &&
          writeSeed(dir + "/splc-empty", pageSeed(true, stream));

    // Bands of other widths than the page's, which the picture widens or cuts, and an
    // SPL2 page read as SPLc.
    stream.clear();
    spl::appendBytes(&stream, spl::defaultPreamble());
    spl::appendPageHeader(&stream, spl::PageSettings{});
    // Four bands of widths 0, 21, 9 and 40 and heights 3, 4, 5 and 2. number++ numbers them 0 to 3
    // in this order.
    const spl::Bitmap bands[] = {spl::makeRandomBitmap(0, 3, 1), spl::makeRandomBitmap(21, 4, 2),
                                 spl::makeRandomBitmap(9, 5, 3), spl::makeRandomBitmap(40, 2, 4)};
    uint8_t number = 0;
    for (const spl::Bitmap &band : bands) {
        uint16_t width = static_cast<uint16_t>(band.width), height = static_cast<uint16_t>(band.height);
        spl::appendSpl2Band(&stream, number++, width, height, spl::compressBand(band.bits.data(), width, height));
    }
    spl::appendEndOfPage(&stream);
    ok &= writeSeed(dir + "/spl2-band-widths", pageSeed(false, stream)) &&
          writeSeed(dir + "/spl2-band-widths-read-as-splc", pageSeed(true, stream));
    // error holds only the message from the last failed encode, since every call shares the same
    // string.
    if (!ok && !error.empty())
        fprintf(stderr, "make_corpus: %s\n", error.c_str());
    return ok;
}

}  // namespace

// Returns 2 on a wrong argument count, 1 when any seed could not be written, and 0 otherwise.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_corpus OUTDIR\n");
        return 2;
    }
    std::string out = argv[1];
    // The results of mkdir are ignored, so directories that already exist are no obstacle. If a
    // directory cannot be made, the failure surfaces later when its seeds cannot be written.
    for (const char *sub : {"", "/band", "/page"})
        mkdir((out + sub).c_str(), 0755);
    // Because of &&, no page seeds are written once any band seed has failed.
    bool ok = writeBandSeeds(out + "/band") && writePageSeeds(out + "/page");
    return ok ? 0 : 1;
}
