// Writer of SPL2 and SPLc page streams for tests, benchmarks and fuzz seeds: band
// blocks from a real greedy LZ77 compressor or shaped by hand, band records, page
// header records, preambles and whole pages from PBM bitmaps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace spl {

using Bytes = std::vector<uint8_t>;

// A bitmap as a PBM body holds it: lines of (width + 7) / 8 bytes, most significant
// bit leftmost, 1 bits black. Padding bits at the end of a line should be 0.
struct Bitmap {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes bits;
};

size_t rowBytes(uint32_t width);
Bitmap blankBitmap(uint32_t width, uint32_t height);
bool isBlank(const uint8_t *bits, size_t size);

// ---- Band data ----------------------------------------------------------------------

// The order a block carries a band in: byte-column 0 for lines 0..height-1, then
// byte-column 1, ..., every bit inverted. `lines` holds rowBytes(width) * height bytes.
Bytes bandToDecoded(const uint8_t *lines, uint16_t width, uint16_t height);

// The inverse, one byte at a time: what the decoder must append to a layer file.
Bytes decodedToBand(const uint8_t *decoded, uint16_t width, uint16_t height);

// ---- Band blocks ----------------------------------------------------------------------

constexpr size_t kDistanceCount = 64;
using DistanceTable = std::array<int16_t, kDistanceCount>;

// 1, height, 2 x height, ... for as many multiples as fit in 15 bits; 0 in the rest.
DistanceTable defaultDistances(uint16_t height);

struct CompressOptions {
    size_t verbatimCount = 0;                // leading bytes stored verbatim (cut to the band size)
    bool dropTrailingZeros = true;           // leave a tail of zero bytes to the decoder's zero fill
    std::optional<DistanceTable> distances;  // default: defaultDistances(height)
};

// Greedy LZ77 tokens for data[start, end): at each position the longest match over the
// table's usable distances (1 to the position, overlapping allowed, 3 to 514 bytes),
// else a literal byte; literals go out in runs of up to 128.
Bytes compressTokens(const uint8_t *data, size_t start, size_t end, const DistanceTable &distances);

// A complete block (length, signature, count, table, verbatim bytes, tokens, trailer)
// for `size` bytes of decoded band data.
Bytes compressDecoded(const uint8_t *decoded, size_t size, uint16_t height,
                      const CompressOptions &options = {});

// A complete block for a band bitmap (lines of rowBytes(width) bytes).
Bytes compressBand(const uint8_t *lines, uint16_t width, uint16_t height,
                   const CompressOptions &options = {});

// Hand-made tokens. Literal runs carry 1 to 128 bytes; back-references copy 3 to 514
// bytes from table entry 0 to 63. Out-of-range arguments are cut into range.
void appendLiteral(Bytes *tokens, const uint8_t *data, size_t count);
void appendBackReference(Bytes *tokens, unsigned length, unsigned entry);

// A hand-shaped block. Unset overrides take the values that make the block consistent:
// length = 140 + verbatim + tokens, count = verbatim bytes.
struct BlockSpec {
    DistanceTable distances{};
    Bytes verbatim;
    Bytes tokens;
    uint32_t trailer = 0;
    std::optional<uint32_t> length;
    std::optional<uint32_t> verbatimCount;
    std::array<uint8_t, 4> signature = {0xEF, 0xCD, 0xAB, 0x09};
};
Bytes buildBlock(const BlockSpec &params);

// ---- Records ----------------------------------------------------------------------

struct PageSettings {
    uint8_t resolution = 6;  // in 100 dpi
    uint16_t copies = 1;
    uint8_t paperType = 2;  // A4
    uint16_t printableFirst = 0;
    uint16_t printableSecond = 0;
    uint8_t paperSource = 1;  // Auto
    uint8_t duplex = 0;
    uint8_t duplexTumble = 0;
    uint8_t firstResolution = 0;  // 0: same as resolution
};

// A text preamble of job lines, each ended by CR LF.
std::string defaultPreamble();
void appendBytes(Bytes *stream, const std::string &text);
// The 17-byte record, marker 0 first.
void appendPageHeader(Bytes *stream, const PageSettings &settings);
void appendBandHeader(Bytes *stream, uint8_t number, uint16_t width, uint16_t height);
// Band header, compression version 0x11, block.
void appendSpl2Band(Bytes *stream, uint8_t number, uint16_t width, uint16_t height, const Bytes &block);

struct LayerBlock {
    uint8_t color;  // 1 cyan, 2 magenta, 3 yellow, 4 black (other values for error cases)
    Bytes block;
};
// Band header, each entry (code, 0x11, block) in the order given, then the terminator.
void appendSplcBand(Bytes *stream, uint8_t number, uint16_t width, uint16_t height,
                    const std::vector<LayerBlock> &layers, uint8_t terminator = 0);
void appendEndOfPage(Bytes *stream);

// ---- Whole pages ----------------------------------------------------------------------

struct PageOptions {
    uint16_t bandHeight = 128;
    PageSettings settings;
    std::string preamble = defaultPreamble();
    bool skipBlankBands = false;   // leave out bands blank in every layer (numbering gaps);
                                   // only where the decoder's fill restores them exactly
    bool skipBlankLayers = false;  // SPLc: leave layers blank in a band out of its list
    std::array<uint8_t, 4> layerOrder = {1, 2, 3, 4};  // SPLc: order of the entries
    CompressOptions compress;
    uint32_t verbatimSeed = 0;  // not 0: each block gets a pseudo-random verbatim count
};

// Layers of an SPLc page in colour-code order: cyan, magenta, yellow, black.
using ColorLayers = std::array<Bitmap, 4>;

// Preamble, page header, bands, end-of-page byte. False with a reason when the page
// cannot be written as one stream (more than 256 bands, sizes out of 16 bits, layers
// of different sizes).
bool encodeSpl2Page(const Bitmap &black, const PageOptions &options, Bytes *stream, std::string *error);
bool encodeSplcPage(const ColorLayers &layers, const PageOptions &options, Bytes *stream, std::string *error);

// A job of several pages: the preamble, then each page's header record, bands and
// end-of-page byte, then `trailer` (what the job closes with, as a closing escape
// sequence). False with a reason as for one page.
bool encodeSpl2Job(const std::vector<Bitmap> &pages, const PageOptions &options, const std::string &trailer,
                   Bytes *stream, std::string *error);
bool encodeSplcJob(const std::vector<ColorLayers> &pages, const PageOptions &options,
                   const std::string &trailer, Bytes *stream, std::string *error);

// ---- Bitmaps ----------------------------------------------------------------------

// Reads a P4 or P1 file. False with a reason on anything else.
bool parsePbm(const Bytes &data, Bitmap *bitmap, std::string *error);
bool readPbm(const std::string &path, Bitmap *bitmap, std::string *error);
Bytes formatPbm(const Bitmap &bitmap);
bool writeBytes(const std::string &path, const Bytes &data, std::string *error);

// Random content that compresses in every way the format allows: noise, runs, rows and
// columns repeated at various distances. Padding bits are 0.
Bitmap makeRandomBitmap(uint32_t width, uint32_t height, uint32_t seed);

// A page of text-like content: margins, paragraphs of words made of glyph strokes,
// a heading and a halftone picture, scaled to the page size (9920 x 14032 is A4 at
// 1200 dpi).
Bitmap makeTextPage(uint32_t width, uint32_t height, uint32_t seed);

// The same text in black, with coloured headings, rules and pictures in cyan, magenta
// and yellow.
ColorLayers makeColorPage(uint32_t width, uint32_t height, uint32_t seed);

// A picture across the whole page in every layer, screened as a printer driver screens
// a colour photograph: a clustered-dot halftone of its own angle per layer (cyan 15,
// magenta 75, yellow 0, black 45 degrees) over tones that change across the page. Its
// blocks are mostly short literal runs and short back-references.
ColorLayers makeDensePage(uint32_t width, uint32_t height, uint32_t seed);

}  // namespace spl
