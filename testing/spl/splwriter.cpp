/*
 * Builds SPL2 and SPLC job byte streams from 1-bit bitmaps, and also handles P4 PBM files and
 * seeded test pictures that can feed them. A page flows encodeJob → appendPage → compressBand.
 * Each band is transposed and inverted by bandToDecoded and split into a verbatim head and a tail.
 * compressTokens turns the tail into literal runs and back-references against a distance table,
 * and buildBlock frames the result. appendSpl2Band or appendSplcBand then adds the band header.
 * The content generators draw every choice from one splitmix64 Random, so a given seed always
 * yields the same bitmaps.
 */
#include "splwriter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstring>

namespace spl {

namespace {

// Written just before every block, in both mono bands and in each colour layer of an SPLC band.
constexpr uint8_t kCompressionVersion = 0x11;
// buildBlock subtracts 4 from this to leave out the length word itself, because the length value
// counts only the bytes after it.
constexpr size_t kBlockFixedBytes = 140;  // length, signature, count, table
// Match lengths 3 to 514 become a 9-bit code from 0 to 511 (length minus 3), which
// appendBackReference splits across its two bytes.
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 514;
// A literal control byte holds count minus 1 with the high bit clear, so one run carries at most
// 128 bytes (control values 0 to 127).
constexpr size_t kMaxLiteralRun = 128;
// appendPage rejects a band whose width times band height is above this.
constexpr uint64_t kMaxBandPixels = (uint64_t{1} << 31) - 8;

// Only the low 16 bits of value are written, high byte first.
void appendBigEndian16(Bytes *out, unsigned value)
{
    out->push_back(static_cast<uint8_t>(value >> 8));
    out->push_back(static_cast<uint8_t>(value));
}

void appendBigEndian32(Bytes *out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

void appendLittleEndian32(Bytes *out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out->push_back(static_cast<uint8_t>(value >> shift));
}

// splitmix64: small, seedable, the same sequence everywhere.
struct Random {
    // next adds the constant to the state before mixing, so a zero seed still gives a varied
    // sequence. Copying a Random copies its position in the sequence.
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from 0 to bound - 1 (bound > 0).
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
};

// Pixels are packed most significant bit first, so the unused bits of each row sit at the low end
// of its last byte. Example: width 10 gives 2 bytes per row and 6 spare bits, and the mask 0xFF <<
// 6 keeps 0xC0 (pixels 8 and 9).
void clearPadding(Bitmap *bitmap)
{
    unsigned spare = static_cast<unsigned>(rowBytes(bitmap->width) * 8 - bitmap->width);
    // spare is 0 when the width is a multiple of 8, including width 0, and then there is nothing
    // to clear.
    if (spare == 0 || bitmap->height == 0)
        return;
    uint8_t mask = static_cast<uint8_t>(0xFF << spare);
    size_t stride = rowBytes(bitmap->width);
    for (uint32_t y = 0; y < bitmap->height; ++y)
        bitmap->bits[y * stride + stride - 1] &= mask;
}

}  // namespace

// Rounds up to whole bytes: width 10 gives 2, width 0 gives 0. Widening to size_t first keeps
// width + 7 from wrapping near the 32-bit limit.
size_t rowBytes(uint32_t width)
{
    return (size_t{width} + 7) / 8;
}

// All bits zero is an all-white page. Ink is a set bit, as written by setPixel.
Bitmap blankBitmap(uint32_t width, uint32_t height)
{
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bits.assign(rowBytes(width) * height, 0);
    return bitmap;
}

// An empty range counts as blank.
bool isBlank(const uint8_t *bits, size_t size)
{
    return std::all_of(bits, bits + size, [](uint8_t b) { return b == 0; });
}

// Reorders the band by byte column: all rows of byte column 0, then all rows of column 1, and so
// on, inverting each byte. Example with stride 2 and height 3: decoded is ~lines[0], ~lines[2],
// ~lines[4], ~lines[1], ~lines[3], ~lines[5]. A distance of 1 therefore reaches the row above in
// the same column, and a distance of height reaches the same row one byte to the left.
Bytes bandToDecoded(const uint8_t *lines, uint16_t width, uint16_t height)
{
    size_t stride = rowBytes(width);
    Bytes decoded(stride * height);
    for (size_t x = 0; x < stride; ++x)
        for (size_t y = 0; y < height; ++y)
            decoded[x * height + y] = static_cast<uint8_t>(~lines[y * stride + x]);
    return decoded;
}

// Exact inverse of bandToDecoded: index i is row i % height and byte column i / height. Example
// with height 3 and stride 2: i = 4 goes to row 1, column 1, which is lines[3]. With height 0 the
// output is empty and the loop never divides.
Bytes decodedToBand(const uint8_t *decoded, uint16_t width, uint16_t height)
{
    size_t stride = rowBytes(width);
    Bytes lines(stride * height);
    for (size_t i = 0; i < lines.size(); ++i)
        lines[(i % height) * stride + i / height] = static_cast<uint8_t>(~decoded[i]);
    return lines;
}

// Entry 0 is 1 (the row above). Entry k is k × height while that stays at or below 32767, and the
// rest stay 0, which usableDistances ignores. Example with height 100: 1, 100, 200, …, 32700. With
// height 0 only entry 0 is set.
DistanceTable defaultDistances(uint16_t height)
{
    DistanceTable table{};
    table[0] = 1;
    for (size_t k = 1; k < kDistanceCount; ++k) {
        uint32_t distance = static_cast<uint32_t>(k) * height;
        if (height == 0 || distance > 32767)
            break;
        table[k] = static_cast<int16_t>(distance);
    }
    return table;
}

// The clamp raises a zero count to 1 and caps it at 128, so data must hold at least one byte.
// Longer runs are left to appendLiteralRuns.
void appendLiteral(Bytes *tokens, const uint8_t *data, size_t count)
{
    count = std::clamp<size_t>(count, 1, kMaxLiteralRun);
    tokens->push_back(static_cast<uint8_t>(count - 1));
    tokens->insert(tokens->end(), data, data + count);
}

// The first byte is 0x80 | the low 7 bits of length − 3. The second byte holds bits 7–8 of that
// code in its top two bits and the low six bits of entry. Example with length 200 and entry 5:
// code 197 gives 0xC5, then 0x45.
void appendBackReference(Bytes *tokens, unsigned length, unsigned entry)
{
    unsigned code = std::clamp<unsigned>(length, kMinMatch, kMaxMatch) - kMinMatch;
    tokens->push_back(static_cast<uint8_t>(0x80 | (code & 0x7F)));
    tokens->push_back(static_cast<uint8_t>((code >> 7) << 6 | (entry & 0x3F)));
}

namespace {

// Cuts count bytes into runs of at most 128. A count of 0 emits nothing, which keeps appendLiteral
// from ever seeing 0.
void appendLiteralRuns(Bytes *tokens, const uint8_t *data, size_t count)
{
    while (count > 0) {
        size_t run = std::min(count, kMaxLiteralRun);
        appendLiteral(tokens, data, run);
        data += run;
        count -= run;
    }
}

// distance is how far back in the decoded data to copy from; entry is the table index written into
// the back-reference.
struct Candidate {
    size_t distance;
    unsigned entry;
};

// Usable table entries, each distance once (the first entry that holds it).
std::vector<Candidate> usableDistances(const DistanceTable &table)
{
    // Entries below 1 are dropped, and a repeated distance keeps its lowest index. Example: table
    // {1, 100, 100, 0, …} gives {1, 0} and {100, 1}.
    std::vector<Candidate> candidates;
    for (unsigned k = 0; k < kDistanceCount; ++k) {
        if (table[k] < 1)
            continue;
        size_t distance = static_cast<size_t>(table[k]);
        bool seen = std::any_of(candidates.begin(), candidates.end(),
                                [&](const Candidate &c) { return c.distance == distance; });
        if (!seen)
            candidates.push_back({distance, k});
    }
    return candidates;
}

}  // namespace

// Greedy parse of data[start, end). At each position every candidate distance is tried, and the
// longest match (capped at 514 and at end − p) wins. A win of at least 3 bytes flushes pending
// literals and emits a back-reference; otherwise the byte joins the literal run. Distances are
// checked against the absolute position p, so matches may reach back into bytes before start, such
// as the verbatim head. A match may also overlap its own source, as distance 1 does along a run of
// equal bytes.
Bytes compressTokens(const uint8_t *data, size_t start, size_t end, const DistanceTable &distances)
{
    std::vector<Candidate> candidates = usableDistances(distances);
    Bytes tokens;
    size_t literalStart = start;
    size_t p = start;
    while (p < end) {
        size_t limit = std::min(kMaxMatch, end - p);
        size_t bestLength = 0;
        unsigned bestEntry = 0;
        const uint8_t *here = data + p;
        for (const Candidate &c : candidates) {
            // Skips distances that would reach before data[0], and all matching when fewer than 3
            // bytes remain.
            if (c.distance > p || limit < kMinMatch)
                continue;
            const uint8_t *there = here - c.distance;
            // Only a match longer than the best so far matters.
            if (bestLength > 0 && (bestLength >= limit || here[bestLength] != there[bestLength]))
                continue;
            size_t length = 0;
            while (length < limit && here[length] == there[length])
                ++length;
            // The comparison is strict, so among equal lengths the candidate with the lowest table
            // entry is kept.
            if (length > bestLength) {
                bestLength = length;
                bestEntry = c.entry;
            }
            // Nothing can exceed limit, so the search stops at the first candidate that reaches
            // it.
            if (bestLength == limit)
                break;
        }
        if (bestLength >= kMinMatch) {
            appendLiteralRuns(&tokens, data + literalStart, p - literalStart);
            appendBackReference(&tokens, static_cast<unsigned>(bestLength), bestEntry);
            p += bestLength;
            literalStart = p;
        } else {
            ++p;
        }
    }
    // Flushes the literal bytes left after the last back-reference, or the whole range if no match
    // was found.
    appendLiteralRuns(&tokens, data + literalStart, end - literalStart);
    return tokens;
}

// Layout: length (big-endian 32), signature bytes, verbatim count (little-endian 32), each
// distance as little-endian 16 bits, verbatim bytes, tokens, trailer (big-endian 32). length and
// verbatimCount default to values that match the contents but can be overridden. Example with no
// verbatim bytes and 10 token bytes: length = 136 + 0 + 10 + 4 = 150.
Bytes buildBlock(const BlockSpec &params)
{
    size_t consistentLength = kBlockFixedBytes - 4 + params.verbatim.size() + params.tokens.size() + 4;
    uint32_t length = params.length.value_or(static_cast<uint32_t>(consistentLength));
    uint32_t count = params.verbatimCount.value_or(static_cast<uint32_t>(params.verbatim.size()));
    Bytes block;
    block.reserve(consistentLength + 4);
    appendBigEndian32(&block, length);
    block.insert(block.end(), params.signature.begin(), params.signature.end());
    appendLittleEndian32(&block, count);
    // Negative table entries are written as their two's-complement bits.
    for (int16_t distance : params.distances) {
        uint16_t bits = static_cast<uint16_t>(distance);
        block.push_back(static_cast<uint8_t>(bits));
        block.push_back(static_cast<uint8_t>(bits >> 8));
    }
    block.insert(block.end(), params.verbatim.begin(), params.verbatim.end());
    block.insert(block.end(), params.tokens.begin(), params.tokens.end());
    appendBigEndian32(&block, params.trailer);
    return block;
}

// The first verbatimCount bytes (capped at size) are stored raw, and only the rest is tokenised.
// dropTrailingZeros trims zero bytes off the end but never into the verbatim head, and trimmed
// bytes are not encoded at all. Example: size 10, verbatim 3, last four bytes zero gives tokens
// for bytes 3 to 5.
Bytes compressDecoded(const uint8_t *decoded, size_t size, uint16_t height, const CompressOptions &options)
{
    BlockSpec params;
    // The same table is written into the block and used for matching, so each token's entry index
    // refers to the table written next to it.
    params.distances = options.distances.value_or(defaultDistances(height));
    size_t verbatim = std::min(options.verbatimCount, size);
    size_t end = size;
    if (options.dropTrailingZeros)
        while (end > verbatim && decoded[end - 1] == 0)
            --end;
    params.verbatim.assign(decoded, decoded + verbatim);
    params.tokens = compressTokens(decoded, verbatim, end, params.distances);
    return buildBlock(params);
}

Bytes compressBand(const uint8_t *lines, uint16_t width, uint16_t height, const CompressOptions &options)
{
    Bytes decoded = bandToDecoded(lines, width, height);
    return compressDecoded(decoded.data(), decoded.size(), height, options);
}

// Three CRLF-terminated text lines. encodeJob writes options.preamble, not this function's result
// directly.
std::string defaultPreamble()
{
    return "@JOB START\r\n@JOB SET RESOLUTION=600\r\n@JOB ENTER LANGUAGE=SPL\r\n";
}

void appendBytes(Bytes *stream, const std::string &text)
{
    stream->insert(stream->end(), text.begin(), text.end());
}

// A fixed 17-byte record: the 16-bit fields are big-endian, and the zero bytes sit at fixed
// offsets.
void appendPageHeader(Bytes *stream, const PageSettings &s)
{
    stream->push_back(0);
    stream->push_back(s.resolution);
    appendBigEndian16(stream, s.copies);
    stream->push_back(s.paperType);
    appendBigEndian16(stream, s.printableFirst);
    appendBigEndian16(stream, s.printableSecond);
    stream->push_back(s.paperSource);
    stream->push_back(0);
    stream->push_back(s.duplex);
    stream->push_back(s.duplexTumble);
    stream->insert(stream->end(), 3, 0);
    stream->push_back(s.firstResolution);
}

// Six bytes: the 0x0C marker, the band number, then width and height as big-endian 16-bit values.
void appendBandHeader(Bytes *stream, uint8_t number, uint16_t width, uint16_t height)
{
    stream->push_back(0x0C);
    stream->push_back(number);
    appendBigEndian16(stream, width);
    appendBigEndian16(stream, height);
}

void appendSpl2Band(Bytes *stream, uint8_t number, uint16_t width, uint16_t height, const Bytes &block)
{
    appendBandHeader(stream, number, width, height);
    stream->push_back(kCompressionVersion);
    stream->insert(stream->end(), block.begin(), block.end());
}

// Each layer adds its colour code, the version byte and its block. The terminator byte closes the
// band, so an empty layer list gives the header followed only by the terminator.
void appendSplcBand(Bytes *stream, uint8_t number, uint16_t width, uint16_t height,
                    const std::vector<LayerBlock> &layers, uint8_t terminator)
{
    appendBandHeader(stream, number, width, height);
    for (const LayerBlock &layer : layers) {
        stream->push_back(layer.color);
        stream->push_back(kCompressionVersion);
        stream->insert(stream->end(), layer.block.begin(), layer.block.end());
    }
    stream->push_back(terminator);
}

void appendEndOfPage(Bytes *stream)
{
    stream->push_back(0x01);
}

namespace {

// The page header record, the bands and the end-of-page byte of one page.
bool appendPage(const Bitmap *const *layers, size_t layerCount, bool color, const PageOptions &options,
                Bytes *stream, std::string *error)
{
    // Needs at least one layer, and every layer must match the first layer's size.
    const Bitmap &first = *layers[0];
    for (size_t i = 1; i < layerCount; ++i) {
        if (layers[i]->width != first.width || layers[i]->height != first.height) {
            *error = "layers differ in size";
            return false;
        }
    }
    uint32_t bandHeight = options.bandHeight;
    // The band header stores width in 16 bits, hence the 0xFFFF limit.
    if (bandHeight == 0 || first.width > 0xFFFF || uint64_t{first.width} * bandHeight > kMaxBandPixels) {
        *error = "band size out of range";
        return false;
    }
    // Rounds up, so the last band may be shorter. Example: height 1000 with bandHeight 256 gives 4
    // bands, the last 232 rows. Height 0 gives no bands: a page header and end-of-page only.
    size_t bandCount = (first.height + bandHeight - 1) / bandHeight;
    // The band number is one byte, so 256 bands (numbers 0 to 255) is the limit.
    if (bandCount > 256) {
        *error = "more than 256 bands: use taller bands";
        return false;
    }
    size_t stride = rowBytes(first.width);
    auto heightOf = [&](size_t band) {
        return static_cast<uint16_t>(std::min<size_t>(bandHeight, first.height - band * bandHeight));
    };
    auto layerBlank = [&](size_t layer, size_t band) {
        return isBlank(layers[layer]->bits.data() + band * bandHeight * stride, stride * heightOf(band));
    };
    // A band left out is filled with blank data the size of the next band present, so
    // only bands whose next present band has the full height can be left out.
    std::vector<bool> skip(bandCount, false);
    // The scan walks backwards and never skips the last band. nextHeight tracks the height of the
    // nearest later band that will be written. Example with heights 64, 64, 40 and bands 0 and 1
    // blank: band 1 is followed by a 40-row band, so it is kept. Band 0 is followed by the
    // full-height band 1, so it is skipped.
    if (options.skipBlankBands && bandCount > 0) {
        size_t nextHeight = heightOf(bandCount - 1);
        // band-- > 0 starting from bandCount − 1 makes the first pass handle band bandCount − 2.
        for (size_t band = bandCount - 1; band-- > 0;) {
            bool blank = true;
            for (size_t layer = 0; layer < layerCount && blank; ++layer)
                blank = layerBlank(layer, band);
            if (blank && nextHeight == bandHeight)
                skip[band] = true;
            else
                nextHeight = heightOf(band);
        }
    }

    appendPageHeader(stream, options.settings);
    // Seeded once per page and drawn once per block in writing order, so the verbatim sizes depend
    // on band and layer order too.
    Random random{options.verbatimSeed};
    uint16_t width = static_cast<uint16_t>(first.width);
    for (size_t band = 0; band < bandCount; ++band) {
        if (skip[band])
            continue;
        uint16_t height = heightOf(band);
        auto blockOf = [&](size_t layer) {
            CompressOptions compress = options.compress;
            // A zero seed keeps the configured verbatimCount. Otherwise each block gets a random
            // count from 0 to its full decoded size inclusive.
            if (options.verbatimSeed != 0)
                compress.verbatimCount = random.below(static_cast<uint32_t>(stride * height) + 1);
            return compressBand(layers[layer]->bits.data() + band * bandHeight * stride, width, height,
                                compress);
        };
        // Numbers come from the band index, so skipped bands leave gaps in the numbering.
        uint8_t number = static_cast<uint8_t>(band);
        if (!color) {
            appendSpl2Band(stream, number, width, height, blockOf(0));
            continue;
        }
        std::vector<LayerBlock> entries;
        // Each code from 1 to 4 selects layers[code − 1], and layers appear in the band in
        // layerOrder's order. On a bad code the stream keeps the bytes already appended for this
        // page.
        for (uint8_t code : options.layerOrder) {
            if (code < 1 || code > 4) {
                *error = "layer order names a colour code outside 1 to 4";
                return false;
            }
            if (options.skipBlankLayers && layerBlank(code - 1u, band))
                continue;
            entries.push_back({code, blockOf(code - 1u)});
        }
        appendSplcBand(stream, number, width, height, entries);
    }
    appendEndOfPage(stream);
    return true;
}

// Each page as the list of its layers' bitmaps.
using PageLayers = std::vector<const Bitmap *>;

// Writes the preamble, each page, then the trailer. It stops at the first failing page, leaving
// the stream partly written and error set.
bool encodeJob(const std::vector<PageLayers> &pages, bool color, const PageOptions &options,
               const std::string &trailer, Bytes *stream, std::string *error)
{
    appendBytes(stream, options.preamble);
    for (const PageLayers &layers : pages)
        if (!appendPage(layers.data(), layers.size(), color, options, stream, error))
            return false;
    appendBytes(stream, trailer);
    return true;
}

// Holds pointers into the caller's ColorLayers, which must outlive the returned list.
PageLayers colorPageLayers(const ColorLayers &layers)
{
    return {&layers[0], &layers[1], &layers[2], &layers[3]};
}

}  // namespace

bool encodeSpl2Page(const Bitmap &black, const PageOptions &options, Bytes *stream, std::string *error)
{
    return encodeJob({{&black}}, false, options, "", stream, error);
}

bool encodeSplcPage(const ColorLayers &layers, const PageOptions &options, Bytes *stream, std::string *error)
{
    return encodeJob({colorPageLayers(layers)}, true, options, "", stream, error);
}

// The list points into pages, which stays alive for the encodeJob call.
bool encodeSpl2Job(const std::vector<Bitmap> &pages, const PageOptions &options, const std::string &trailer,
                   Bytes *stream, std::string *error)
{
    std::vector<PageLayers> list;
    for (const Bitmap &page : pages)
        list.push_back({&page});
    return encodeJob(list, false, options, trailer, stream, error);
}

bool encodeSplcJob(const std::vector<ColorLayers> &pages, const PageOptions &options,
                   const std::string &trailer, Bytes *stream, std::string *error)
{
    std::vector<PageLayers> list;
    for (const ColorLayers &page : pages)
        list.push_back(colorPageLayers(page));
    return encodeJob(list, true, options, trailer, stream, error);
}

// ---- PBM files ----------------------------------------------------------------------

namespace {

// Skips whitespace and comments; returns false at the end of the data.
bool skipSeparators(const Bytes &data, size_t *pos)
{
    // A comment runs up to but not including the newline, which the next pass then skips as
    // whitespace.
    while (*pos < data.size()) {
        uint8_t c = data[*pos];
        if (c == '#') {
            while (*pos < data.size() && data[*pos] != '\n')
                ++*pos;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++*pos;
        } else {
            return true;
        }
    }
    return false;
}

// Fails when no digit follows the separators or when the value would pass 0xFFFFFFFF. The first
// non-digit is left unconsumed for the caller.
bool parseNumber(const Bytes &data, size_t *pos, uint32_t *value)
{
    if (!skipSeparators(data, pos) || data[*pos] < '0' || data[*pos] > '9')
        return false;
    uint64_t n = 0;
    while (*pos < data.size() && data[*pos] >= '0' && data[*pos] <= '9') {
        n = n * 10 + (data[*pos] - '0');
        if (n > 0xFFFFFFFFull)
            return false;
        ++*pos;
    }
    *value = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

// After the height, one more byte must exist. It is skipped without checking that it is
// whitespace, and bytes past the body are ignored. Example: "P4\n3 2\n" needs a body of
// rowBytes(3) × 2 = 2 bytes.
bool parsePbm(const Bytes &data, Bitmap *bitmap, std::string *error)
{
    if (data.size() < 2 || data[0] != 'P' || data[1] != '4') {
        *error = "not a P4 bitmap";
        return false;
    }
    size_t pos = 2;
    uint32_t width = 0, height = 0;
    if (!parseNumber(data, &pos, &width) || !parseNumber(data, &pos, &height) || pos >= data.size()) {
        *error = "bad P4 header";
        return false;
    }
    ++pos;  // the one whitespace byte before the body
    // Computed in 64 bits so a large header cannot wrap the size check.
    uint64_t size = uint64_t{rowBytes(width)} * height;
    // pos is below data.size() here, so the subtraction cannot wrap.
    if (data.size() - pos < size) {
        *error = "P4 body shorter than its header says";
        return false;
    }
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bits.assign(data.begin() + static_cast<ptrdiff_t>(pos),
                        data.begin() + static_cast<ptrdiff_t>(pos + size));
    return true;
}

// Reads the whole file in 64 KiB chunks, then parses it. Parse errors are prefixed with the path.
bool readPbm(const std::string &path, Bitmap *bitmap, std::string *error)
{
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    Bytes data;
    uint8_t buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        data.insert(data.end(), buffer, buffer + got);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        *error = "cannot read " + path;
        return false;
    }
    if (!parsePbm(data, bitmap, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

// Writes the bits as stored, without checking their size against width and height.
Bytes formatPbm(const Bitmap &bitmap)
{
    std::string header = "P4\n" + std::to_string(bitmap.width) + " " + std::to_string(bitmap.height) + "\n";
    Bytes data(header.begin(), header.end());
    data.insert(data.end(), bitmap.bits.begin(), bitmap.bits.end());
    return data;
}

// The fclose result counts too, since buffered bytes may fail to write only at close. Empty data
// skips fwrite.
bool writeBytes(const std::string &path, const Bytes &data, std::string *error)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), file) == data.size();
    ok = (fclose(file) == 0) && ok;
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

// ---- Generated content ----------------------------------------------------------------

Bitmap makeRandomBitmap(uint32_t width, uint32_t height, uint32_t seed)
{
    // Fills rows in runs of 1 to 24 rows. Each run uses one of seven modes and a period of 1 to 6
    // bytes, giving a mix of noise, flat areas and repeats to exercise both literals and matches.
    Bitmap bitmap = blankBitmap(width, height);
    size_t stride = rowBytes(width);
    Random random{seed * 0x100000001ull + 17};
    uint32_t y = 0;
    while (y < height) {
        uint32_t run = 1 + random.below(24);
        unsigned mode = random.below(7);
        unsigned period = 1 + random.below(6);
        for (uint32_t end = std::min(height, y + run); y < end; ++y) {
            uint8_t *line = bitmap.bits.data() + size_t{y} * stride;
            // Row 0 has no row above, so modes 3 and 6 fall back to a fixed byte or a random byte.
            const uint8_t *above = y > 0 ? line - stride : nullptr;
            for (size_t x = 0; x < stride; ++x) {
                switch (mode) {
                case 0:  // noise
                    line[x] = static_cast<uint8_t>(random.next());
                    break;
                case 1:  // white
                    break;
                case 2:  // black
                    line[x] = 0xFF;
                    break;
                case 3:  // the line above again
                    line[x] = above ? above[x] : 0x5A;
                    break;
                case 4:  // sparse specks
                    line[x] = random.below(9) == 0 ? static_cast<uint8_t>(random.next()) : 0;
                    break;
                case 5:  // a short pattern repeated along the line
                    // The first period bytes are random, and each later byte copies the one period
                    // bytes to its left.
                    line[x] = x < period ? static_cast<uint8_t>(random.next()) : line[x - period];
                    break;
                default:  // the line above with a few bytes changed
                    line[x] = above && random.below(16) != 0 ? above[x] : static_cast<uint8_t>(random.next());
                    break;
                }
            }
        }
    }
    // Random bytes also fill the unused low bits of each row, so they are zeroed afterwards.
    clearPadding(&bitmap);
    return bitmap;
}

namespace {

// A glyph as a mask of cellWidth x cellHeight pixels; the baseline is at `ascent`.
struct Glyph {
    // mask is row-major, width × the font's cellHeight, with 1 marking ink.
    int width;
    std::vector<uint8_t> mask;
};

struct Font {
    int cellHeight;
    int ascent;
    int space;
    std::vector<Glyph> glyphs;
};

// Clips the disc's bounding box to the glyph cell, then marks every cell within radius of (cx,
// cy).
void markDisc(Glyph *g, int cellHeight, double cx, double cy, double radius)
{
    int x0 = std::max(0, static_cast<int>(cx - radius));
    int x1 = std::min(g->width - 1, static_cast<int>(cx + radius));
    int y0 = std::max(0, static_cast<int>(cy - radius));
    int y1 = std::min(cellHeight - 1, static_cast<int>(cy + radius));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius)
                g->mask[size_t(y) * size_t(g->width) + size_t(x)] = 1;
}

// Draws a pen stroke from (xa, ya) to (xb, yb).
void markStroke(Glyph *g, int cellHeight, double xa, double ya, double xb, double yb, double pen)
{
    double length = std::hypot(xb - xa, yb - ya);
    // Discs are spaced at most half a pen apart (at least 1 pixel) so they overlap into a solid
    // line. A zero-length stroke still draws two discs at the same point.
    int steps = std::max(1, static_cast<int>(length / std::max(1.0, pen / 2)));
    for (int i = 0; i <= steps; ++i) {
        double t = double(i) / steps;
        markDisc(g, cellHeight, xa + (xb - xa) * t, ya + (yb - ya) * t, pen / 2);
    }
}

void markBowl(Glyph *g, int cellHeight, double cx, double cy, double rx, double ry, double pen)
{
    // Approximates the ellipse with 24 straight strokes.
    const int segments = 24;
    for (int i = 0; i < segments; ++i) {
        double a = 2 * std::numbers::pi * i / segments, b = 2 * std::numbers::pi * (i + 1) / segments;
        markStroke(g, cellHeight, cx + rx * std::cos(a), cy + ry * std::sin(a), cx + rx * std::cos(b),
                   cy + ry * std::sin(b), pen);
    }
}

// Glyphs built from stems, bars, bowls and diagonals, like the letters of a sans face.
Font makeFont(int capHeight, Random *random)
{
    // Sizes follow capHeight. Example with capHeight 16: pen 1.92, descent 4, ascent 17,
    // cellHeight 21, space 6, xHeight 9.92. Each random draw shifts all later ones, so reordering
    // draws changes every page made from the same seed.
    Font font;
    double pen = std::max(1.0, capHeight * 0.12);
    int descent = capHeight * 3 / 10;
    font.ascent = capHeight + static_cast<int>(pen);
    font.cellHeight = font.ascent + descent;
    font.space = capHeight * 2 / 5;
    double xHeight = capHeight * 0.62;
    for (int n = 0; n < 52; ++n) {
        Glyph g;
        // Widths span about 0.45 to 0.75 of the cap height, plus the pen.
        g.width =
            static_cast<int>(capHeight * (0.45 + 0.3 * random->below(100) / 100.0)) + static_cast<int>(pen);
        g.mask.assign(size_t(g.width) * size_t(font.cellHeight), 0);
        double base = font.ascent;
        // Insets left and right by half a pen plus one pixel so strokes stay inside the cell.
        double left = pen / 2 + 1, right = g.width - pen / 2 - 1, mid = (left + right) / 2;
        // A third of glyphs reach cap height; the rest stop at x-height.
        double top = base - (random->below(3) == 0 ? capHeight : xHeight);
        unsigned shape = random->below(6);
        if (shape == 0 || shape == 3)  // stem, maybe with ascender or descender
            markStroke(&g, font.cellHeight, left, top, left,
                       random->below(4) == 0 ? base + descent - pen : base, pen);
        if (shape == 1 || shape == 3 || shape == 4)  // bowl
            markBowl(&g, font.cellHeight, mid, base - xHeight / 2, (right - left) / 2, xHeight / 2 - pen / 2,
                     pen);
        if (shape == 2 || shape == 5) {  // two stems and a bar or an arch
            markStroke(&g, font.cellHeight, left, top, left, base, pen);
            markStroke(&g, font.cellHeight, right, base - xHeight, right, base, pen);
            markStroke(&g, font.cellHeight, left, base - xHeight + pen, right, base - xHeight + pen, pen);
        }
        if (shape == 4 || random->below(5) == 0)  // diagonal
            markStroke(&g, font.cellHeight, left, base, right, top, pen);
        if (random->below(4) == 0)  // bar across
            markStroke(&g, font.cellHeight, left, base - xHeight / 2, right, base - xHeight / 2, pen);
        font.glyphs.push_back(std::move(g));
    }
    return font;
}

// Coordinates outside the bitmap are ignored, so any drawing may run past the edges.
void setPixel(Bitmap *b, uint32_t x, uint32_t y)
{
    if (x < b->width && y < b->height)
        b->bits[size_t{y} * rowBytes(b->width) + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

void drawGlyph(Bitmap *page, const Font &font, const Glyph &g, int x, int baseline)
{
    // top is the cell's top row. Negative coordinates are skipped before the unsigned conversion,
    // and setPixel clips the far edges.
    int top = baseline - font.ascent;
    for (int y = 0; y < font.cellHeight; ++y)
        for (int gx = 0; gx < g.width; ++gx)
            if (g.mask[size_t(y) * size_t(g.width) + size_t(gx)] && top + y >= 0 && x + gx >= 0)
                setPixel(page, uint32_t(x + gx), uint32_t(top + y));
}

// Draws one line of words from x0 up to x1; returns false when the paragraph ends.
bool drawTextLine(Bitmap *page, const Font &font, Random *random, int x0, int x1, int baseline, bool lastLine)
{
    int x = x0;
    // A closing line stops at 30 to 89 percent of the width. Example: x0 = 100 and x1 = 1100 with
    // a draw of 50 gives stop = 900.
    int stop = lastLine ? x0 + (x1 - x0) * int(30 + random->below(60)) / 100 : x1;
    for (;;) {
        int letters = 1 + int(random->below(9));
        std::vector<const Glyph *> word;
        int wordWidth = 0;
        for (int i = 0; i < letters; ++i) {
            word.push_back(&font.glyphs[random->below(uint32_t(font.glyphs.size()))]);
            wordWidth += word.back()->width + font.space / 6;
        }
        // The word that fails to fit has already consumed its random draws. A full line returns
        // true; a closing line returns false.
        if (x + wordWidth > stop)
            return !lastLine;
        for (const Glyph *g : word) {
            drawGlyph(page, font, *g, x, baseline);
            x += g->width + font.space / 6;
        }
        x += font.space;
    }
}

// Half-open rectangle, clipped to the page.
void fillRect(Bitmap *page, int x0, int y0, int x1, int y1)
{
    for (int y = std::max(0, y0); y < y1 && y < int(page->height); ++y)
        for (int x = std::max(0, x0); x < x1 && x < int(page->width); ++x)
            setPixel(page, uint32_t(x), uint32_t(y));
}

// A picture screened with a clustered-dot halftone, as a printer driver renders one.
void drawHalftone(Bitmap *page, int x0, int y0, int x1, int y1, int cell, double phase)
{
    // tone varies smoothly across the area. dot grows with distance from the cell centre, so
    // higher tone gives bigger dots. Example with cell 4: a corner pixel has dot = 4.5 / 8 ≈ 0.56.
    for (int y = std::max(0, y0); y < y1 && y < int(page->height); ++y) {
        for (int x = std::max(0, x0); x < x1 && x < int(page->width); ++x) {
            double u = double(x - x0) / std::max(1, x1 - x0), v = double(y - y0) / std::max(1, y1 - y0);
            double tone = 0.5 + 0.25 * std::sin(6.0 * u + phase) + 0.25 * std::cos(5.0 * v - phase * 2);
            double cx = (x % cell) - cell / 2.0 + 0.5, cy = (y % cell) - cell / 2.0 + 0.5;
            double dot = (cx * cx + cy * cy) / (cell * cell / 2.0);
            if (dot < tone)
                setPixel(page, uint32_t(x), uint32_t(y));
        }
    }
}

// Each element is drawn into the bitmap chosen here. Several pointers may name one bitmap, or a
// 0×0 bitmap that setPixel clips entirely.
struct PageTargets {
    Bitmap *text;
    Bitmap *heading[2];
    Bitmap *rule;
    Bitmap *picture[3];
};

void renderPage(uint32_t width, uint32_t height, uint32_t seed, const PageTargets &targets)
{
    Random random{seed * 0x2545F4914F6CDD1Dull + 1};
    // Example: width 4960 gives dpi ≈ 599.8, a 539-pixel margin, cap height 59 and pitch 113.
    // Widths below 248 use the floor of 30.
    double dpi = std::max(30.0, width / 8.27);
    int margin = int(dpi * 0.9);
    int capHeight = std::max(4, int(dpi * 0.1));
    int pitch = int(dpi * 0.19);
    Font body = makeFont(capHeight, &random);
    Font heading = makeFont(capHeight * 2, &random);
    int x0 = margin, x1 = int(width) - margin;
    int bottom = int(height) - margin;
    // Too narrow for text: the targets stay blank.
    if (x1 - x0 < capHeight * 4)
        return;
    int y = margin + heading.ascent;
    // Both heading targets carry the same line (two inks make one colour).
    Random headingStart = random;
    for (Bitmap *target : targets.heading) {
        // Each heading target restarts from the same state, so both get identical pixels. random
        // then continues from the state after the line.
        Random line = headingStart;
        drawTextLine(target, heading, &line, x0, x1, y, false);
        random = line;
    }
    y += heading.cellHeight / 2;
    fillRect(targets.rule, x0, y, x1, y + std::max(1, capHeight / 8));
    y += pitch;
    int paragraph = 0;
    while (y + body.cellHeight < bottom) {
        int lines = 3 + int(random.below(6));
        for (int line = 0; line < lines && y + body.cellHeight < bottom; ++line) {
            drawTextLine(targets.text, body, &random, x0, x1, y + body.ascent, line == lines - 1);
            y += pitch;
        }
        y += pitch / 2;
        // Only the second paragraph gets a picture, and only if 8 pitches still fit above the
        // bottom margin.
        if (++paragraph == 2 && y + 8 * pitch < bottom) {
            int pictureRight = x0 + (x1 - x0) * 3 / 5;
            int cell = std::max(4, int(dpi / 150));
            for (int i = 0; i < 3; ++i)
                drawHalftone(targets.picture[i], x0, y, pictureRight, y + 7 * pitch, cell,
                             0.7 * i + seed % 5);
            y += 8 * pitch;
        }
    }
    // Page number in the bottom margin.
    drawTextLine(targets.text, body, &random, int(width) / 2 - capHeight, int(width) / 2 + capHeight * 2,
                 bottom + pitch, false);
}

}  // namespace

Bitmap makeTextPage(uint32_t width, uint32_t height, uint32_t seed)
{
    Bitmap page = blankBitmap(width, height);
    Bitmap ignored = blankBitmap(0, 0);
    // Heading and picture layers that have no ink in mono go to a 0×0 bitmap, so drawing there
    // sets nothing.
    PageTargets targets{&page, {&page, &ignored}, &page, {&page, &ignored, &ignored}};
    renderPage(width, height, seed, targets);
    clearPadding(&page);
    return page;
}

ColorLayers makeColorPage(uint32_t width, uint32_t height, uint32_t seed)
{
    ColorLayers layers;
    for (Bitmap &layer : layers)
        layer = blankBitmap(width, height);
    Bitmap &cyan = layers[0], &magenta = layers[1], &yellow = layers[2], &black = layers[3];
    // Layer order is cyan, magenta, yellow, black, matching colour codes 1 to 4 in appendPage.
    PageTargets targets{&black, {&magenta, &yellow}, &cyan, {&cyan, &magenta, &yellow}};
    renderPage(width, height, seed, targets);
    for (Bitmap &layer : layers)
        clearPadding(&layer);
    return layers;
}

namespace {

/*
 * One layer of the dense page: pixel (x, y) is black where its distance from the centre
 * of its screen cell, in the screen's rotated frame, is below what the tone at (x, y)
 * allows. The tone is a sum of a term along x and a term along y, each computed once.
 */
Bitmap screenLayer(uint32_t width, uint32_t height, double degrees, double cell, double phase)
{
    Bitmap layer = blankBitmap(width, height);
    // across and down hold the separable tone terms, so each sine is computed once per column or
    // row instead of once per pixel.
    std::vector<double> across(width), down(height);
    for (uint32_t x = 0; x < width; ++x) {
        double u = double(x) / std::max<uint32_t>(1, width);
        across[x] = 0.3 * std::sin(7.0 * u + phase) + 0.1 * std::sin(31.0 * u * u + 2 * phase);
    }
    for (uint32_t y = 0; y < height; ++y) {
        double v = double(y) / std::max<uint32_t>(1, height);
        down[y] = 0.25 * std::cos(5.0 * v - 2 * phase) + 0.1 * std::sin(23.0 * v + phase);
    }
    double angle = degrees * std::numbers::pi / 180;
    // Dividing by cell makes one unit of the rotated (u, v) frame one screen cell.
    double c = std::cos(angle) / cell, s = std::sin(angle) / cell;
    size_t stride = rowBytes(width);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *line = layer.bits.data() + size_t{y} * stride;
        for (uint32_t x = 0; x < width; ++x) {
            double u = x * c + y * s, v = y * c - x * s;
            // fu and fv are offsets from the cell centre in [−0.5, 0.5), so 2(fu² + fv²) runs from
            // 0 at the centre to 1 at a corner. The tone can fall outside 0 to 1, giving all-white
            // or all-black areas.
            double fu = u - std::floor(u) - 0.5, fv = v - std::floor(v) - 0.5;
            double tone = 0.5 + across[x] + down[y];
            if (2 * (fu * fu + fv * fv) < tone)
                line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    clearPadding(&layer);
    return layer;
}

}  // namespace

ColorLayers makeDensePage(uint32_t width, uint32_t height, uint32_t seed)
{
    // Each layer uses its own screen angle, with all four sharing one cell size.
    const double kAngles[4] = {15, 75, 0, 45};
    double dpi = std::max(30.0, width / 8.27);
    double cell = std::max(4.0, dpi / 150);
    ColorLayers layers;
    for (size_t i = 0; i < 4; ++i)
        layers[i] = screenLayer(width, height, kAngles[i], cell, 0.9 * double(i) + seed % 7);
    return layers;
}

}  // namespace spl
