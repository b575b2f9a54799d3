/*
 * Tests decompressBand on band blocks made by spl::buildBlock or spl::compressBand, each run
 * through temporary files while stderr is captured. runBand is the common path: it writes the
 * stream to one tmpfile, decodes into another, and reports success, the message printed, the bytes
 * written and how far the input was read. The expected layer bytes come from expectedBand or from
 * referenceDecode, a byte-at-a-time model of the tokens, passed through spl::decodedToBand. The
 * cases cover each token kind, malformed blocks that must be refused with exactly one message and
 * no output, zero-sized and widest bands, random token streams, and round trips of compressed
 * random bitmaps.
 */
#include "decompress.h"
#include "splwriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using spl::Bytes;

// The outcome of one runBand call. Its defaults (not ok, nothing consumed) are what a test sees
// when the temporary files could not be made.
struct BandRun {
    bool ok = false;
    std::string err;
    Bytes written;
    // ftell of the input after decoding, so a test can check that the decoder stopped exactly at
    // the end of the block; -1 when no decode ran.
    long consumed = -1;
};

// Returns a temporary file holding `data`, rewound so the decoder starts at its first byte, or
// nullptr when the file cannot be made or written. Empty data makes an empty file.
FILE *fileWith(const Bytes &data)
{
    FILE *file = tmpfile();
    if (file == nullptr)
        return nullptr;
    if (!data.empty() && fwrite(data.data(), 1, data.size(), file) != data.size()) {
        fclose(file);
        return nullptr;
    }
    rewind(file);
    return file;
}

// Rewinds and reads the whole file back. This is how the bytes decompressBand appended to `out`
// are collected.
Bytes contentOf(FILE *file)
{
    Bytes data;
    rewind(file);
    int c;
    while ((c = getc(file)) != EOF)
        data.push_back(static_cast<uint8_t>(c));
    return data;
}

// Runs decompressBand on `stream` and reports what it wrote, printed and read.
BandRun runBand(const Bytes &stream, uint16_t width, uint16_t height)
{
    BandRun run;
    FILE *in = fileWith(stream);
    FILE *out = tmpfile();
    if (in == nullptr || out == nullptr) {
        ADD_FAILURE() << "cannot make temporary files";
        return run;
    }
    // Only the decode runs while stderr is captured, so run.err holds exactly the messages of
    // decompressBand and can be compared with one expected line.
    testing::internal::CaptureStderr();
    run.ok = decompressBand(in, out, width, height);
    run.err = testing::internal::GetCapturedStderr();
    // Read before fclose, while the position still shows how many bytes the decoder took.
    run.consumed = ftell(in);
    run.written = contentOf(out);
    fclose(in);
    fclose(out);
    return run;
}

// Fills the distance table from index 0 in the order given; every entry not named stays 0.
spl::DistanceTable table(std::initializer_list<int16_t> entries)
{
    spl::DistanceTable distances{};
    size_t k = 0;
    for (int16_t d : entries)
        distances[k++] = d;
    return distances;
}

Bytes tokens(std::initializer_list<uint8_t> bytes)
{
    return Bytes(bytes);
}

// What the layer file must receive for decoded band data (zero-filled to the band size).
Bytes expectedBand(Bytes decoded, uint16_t width, uint16_t height)
{
    // The band is (width + 7) / 8 bytes per line times height. For example, width 12 and height 3
    // give 2 * 3 = 6 bytes. The 7u makes the sum unsigned int, so width 65535 gives 65542 / 8 =
    // 8192 rather than wrapping in 16 bits.
    decoded.resize((width + 7u) / 8 * height, 0);
    return spl::decodedToBand(decoded.data(), width, height);
}

TEST(DecompressBand, DecodesWorkedExampleByteForByte)
{
    // By the token rules of referenceDecode, the tokens here are the literal 01 FF 0F, which adds
    // 2 bytes, and the back-reference 82 00, which copies 2 + 3 = 5 bytes at D[0] = 3. After the
    // single verbatim byte 00 this decodes to 00 FF 0F 00 FF 0F 00 FF. That is 8 bytes, exactly a
    // 16x4 band of 2 bytes per line. The 150 bytes of the block then end with a 4-byte trailer.
    Bytes block = {0x00, 0x00, 0x00, 0x92, 0xEF, 0xCD, 0xAB, 0x09, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00};
    block.insert(block.end(), 126, 0x00);
    Bytes rest = {0x00, 0x01, 0xFF, 0x0F, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00};
    block.insert(block.end(), rest.begin(), rest.end());
    ASSERT_EQ(block.size(), 150u);
    block.push_back(0x0C);  // the next record's first byte must stay unread

    BandRun run = runBand(block, 16, 4);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.written, (Bytes{0xFF, 0x00, 0x00, 0xF0, 0xF0, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(run.consumed, 150);
}

// One valid block: `verbatim` bytes are given as they are, ahead of the decoded tokens, and
// `decoded` is what the band must hold before it is zero-filled.
struct TokenCase {
    const char *name;
    uint16_t width, height;
    spl::DistanceTable distances;
    Bytes verbatim;
    Bytes tokens;
    Bytes decoded;  // the decoded band before zero fill
};

// Cycles through `pattern` until `count` bytes are made, cutting the last cycle short. For
// example, 3 bytes to 134 give 44 whole cycles and 2 more bytes.
Bytes repeated(std::initializer_list<uint8_t> pattern, size_t count)
{
    Bytes out;
    while (out.size() < count)
        for (uint8_t b : pattern)
            if (out.size() < count)
                out.push_back(b);
    return out;
}

// Bytes counting up from `first`; uint8_t wraps them past 255.
Bytes sequence(size_t count, uint8_t first = 1)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A literal token for `data`, encoded by spl::appendLiteral, so cases need not spell out the count
// byte.
Bytes literalToken(const Bytes &data)
{
    Bytes t;
    spl::appendLiteral(&t, data.data(), data.size());
    return t;
}

TEST(DecompressBand, DecodesEachTokenKind)
{
    const Bytes abc = {0xA1, 0xB2, 0xC3};
    const Bytes lit128 = sequence(128, 7);
    // Lengths follow (u >> 6) * 128 + (t & 0x7F) + 3. For 80 40 this is 1 * 128 + 0 + 3 = 131. For
    // FF FF it is 3 * 128 + 127 + 3 = 514, at entry 0x3F = 63. Each band is big enough for its
    // result: 64x66 holds 8 * 66 = 528 of the 516 bytes. 0x80 | 47 copies 50 bytes from 200 back
    // into a band of 32 * 8 = 256 bytes.
    const TokenCase cases[] = {
        {"literal 00 appends one byte", 16, 2, {}, {}, tokens({0x00, 0x42}), {0x42}},
        {"literal 7F appends 128 bytes", 64, 16, {}, {}, literalToken(lit128), lit128},
        {"back-reference 80 00 copies 3 at D[0]", 16, 8, table({3}), abc, tokens({0x80, 0x00}),
         concat({abc, abc})},
        {"back-reference 80 40 copies 131 at D[0]", 64, 32, table({3}), abc, tokens({0x80, 0x40}),
         repeated({0xA1, 0xB2, 0xC3}, 134)},
        {"back-reference FF FF copies 514 at D[63]",
         64,
         66,
         [] {
             spl::DistanceTable d{};
             d[63] = 2;
             return d;
         }(),
         {0x11, 0x22},
         tokens({0xFF, 0xFF}),
         repeated({0x11, 0x22}, 516)},
        {"distance 1 repeats one byte",
         16,
         8,
         table({1}),
         {},
         tokens({0x00, 0x5A, 0x82, 0x00}),
         Bytes(6, 0x5A)},
        {"distance equal to length copies without overlap",
         16,
         8,
         table({4}),
         {},
         concat({literalToken({1, 2, 3, 4}), tokens({0x81, 0x00})}),
         {1, 2, 3, 4, 1, 2, 3, 4}},
        {"distance 3 under length 7 repeats its period",
         16,
         8,
         table({0, 3}),
         {},
         concat({literalToken({9, 8, 7}), tokens({0x84, 0x01})}),
         {9, 8, 7, 9, 8, 7, 9, 8, 7, 9}},
        {"long distance copies from far back", 256, 8, table({200}), sequence(200), tokens({0x80 | 47, 0x00}),
         concat({sequence(200), sequence(50)})},
        {"verbatim only, no tokens", 16, 8, {}, {5, 6, 7}, {}, {5, 6, 7}},
        {"nothing decoded leaves the band zero", 24, 3, {}, {}, {}, {}},
        {"width 12 lays out lines 2 bytes apart", 12, 3, {}, {1, 2, 3, 4, 5, 6}, {}, {1, 2, 3, 4, 5, 6}},
        {"width 1 height 5", 1, 5, {}, {0x80, 0, 0x80, 0, 0x80}, {}, {0x80, 0, 0x80, 0, 0x80}},
    };
    for (const TokenCase &c : cases) {
        SCOPED_TRACE(c.name);
        spl::BlockSpec params;
        params.distances = c.distances;
        params.verbatim = c.verbatim;
        params.tokens = c.tokens;
        Bytes block = spl::buildBlock(params);
        BandRun run = runBand(block, c.width, c.height);
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.written, expectedBand(c.decoded, c.width, c.height));
        // A valid block must be read to its last byte and no further.
        EXPECT_EQ(run.consumed, static_cast<long>(block.size()));
    }
}

TEST(DecompressBand, IgnoresTrailerValueAndUnnamedDistances)
{
    spl::BlockSpec params;
    // Only D[0] is used by the token 80 00, so the other entries, including negative ones, are
    // never checked, and neither is the trailer value.
    params.distances = table({1, -5, 0, 32767, -32768});
    params.verbatim = {0x33};
    params.tokens = tokens({0x80, 0x00});
    params.trailer = 0xDEADBEEF;
    BandRun run = runBand(spl::buildBlock(params), 8, 8);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.written, expectedBand({0x33, 0x33, 0x33, 0x33}, 8, 8));
}

TEST(DecompressBand, ZeroSizedBandReadsBlockAndWritesNothing)
{
    for (auto [width, height] : {std::pair<uint16_t, uint16_t>{0, 10}, {10, 0}, {0, 0}}) {
        SCOPED_TRACE(testing::Message() << width << "x" << height);
        BandRun run = runBand(spl::buildBlock({}), width, height);
        EXPECT_TRUE(run.ok);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(run.written.empty());
        // Even with no bytes to write, the whole 144-byte empty block is read, so the stream
        // stands at the next record.
        EXPECT_EQ(run.consumed, 144);
    }
}

// A block decompressBand must refuse: the exact message and where the input must stand afterwards.
struct Refusal {
    const char *name;
    uint16_t width, height;
    Bytes stream;
    const char *message;
    long consumed;  // -1: anywhere inside the block
};

Bytes block(spl::BlockSpec params)
{
    return spl::buildBlock(params);
}

// Truncates a block so the stream ends partway through it.
Bytes cut(Bytes data, size_t size)
{
    data.resize(size);
    return data;
}

spl::BlockSpec blockSpec(Bytes verbatim, Bytes tokenBytes, spl::DistanceTable distances = {})
{
    spl::BlockSpec s;
    s.verbatim = std::move(verbatim);
    s.tokens = std::move(tokenBytes);
    s.distances = distances;
    return s;
}

// These helpers override one header field of the block that buildBlock makes, so the block is
// otherwise well formed.
spl::BlockSpec withLength(spl::BlockSpec s, uint32_t length)
{
    s.length = length;
    return s;
}

spl::BlockSpec withCount(spl::BlockSpec s, uint32_t count)
{
    s.verbatimCount = count;
    return s;
}

spl::BlockSpec withSignature(spl::BlockSpec s, std::array<uint8_t, 4> signature)
{
    s.signature = signature;
    return s;
}

TEST(DecompressBand, RefusesMalformedBlocksWithOneMessageAndNoOutput)
{
    const Bytes three = {1, 2, 3};
    // The limits are as follows. An 8x2 band holds 2 bytes, so 3 verbatim bytes overflow it. In
    // 8x8 (8 bytes), 3 verbatim bytes plus 83 00 (6 bytes) make 9. 65535 * 32769 = 2,147,516,415
    // exceeds 2^31 - 8 = 2,147,483,640, while height 32768 would not; that check comes before any
    // read, hence 0 consumed. The distance cases point at or before the start of the band.
    const Refusal cases[] = {
        // The checks of the format itself, with the bytes they have read.
        {"length 135", 16, 8, block(withLength(blockSpec({}, {}), 135)), "Strange band size... (135)\n", 4},
        {"length 0", 16, 8, block(withLength(blockSpec({}, {}), 0)), "Strange band size... (0)\n", 4},
        {"big-endian signature", 16, 8, block(withSignature(blockSpec({}, {}), {0x09, 0xAB, 0xCD, 0xEF})),
         "Big endian data not supported\n", 8},
        {"zero signature", 16, 8, block(withSignature(blockSpec({}, {}), {0, 0, 0, 0})), "Bad signature\n",
         8},
        {"signature off by one", 16, 8, block(withSignature(blockSpec({}, {}), {0xEF, 0xCD, 0xAB, 0x08})),
         "Bad signature\n", 8},
        {"length 140 with 5 verbatim bytes", 16, 8, block(withCount(withLength(blockSpec({}, {}), 140), 5)),
         "Invalid band size (4)\n", 140},
        {"huge verbatim count", 16, 8, block(withCount(blockSpec({}, {}), 0xFFFFFFF0u)),
         "Invalid band size (4)\n", 140},
        // Blocks the format does not rule out, refused before anything is misread.
        {"no room for the trailer", 16, 8, block(withLength(blockSpec({1, 2}, {}), 141)),
         "Band too short for its trailer (141)\n", 140},
        {"literal run past the budget", 16, 8, block(blockSpec({}, {0x05, 1, 2})),
         "Token runs past band block\n", -1},
        {"back-reference past the budget", 16, 8,
         block(withLength(blockSpec(three, {0x00, 9, 0x80}, table({1})), 140 + 3 + 3)),
         "Token runs past band block\n", -1},
        {"stream ends in the length", 16, 8, {0x00, 0x00}, "End of file in band\n", 2},
        {"stream ends in the table", 16, 8, cut(block(blockSpec({}, {})), 60), "End of file in band\n", 60},
        {"stream ends in the verbatim bytes", 16, 8, cut(block(blockSpec(three, {})), 141),
         "End of file in band\n", 141},
        {"stream ends in the tokens", 64, 8, cut(block(blockSpec({}, literalToken(sequence(100)))), 180),
         "End of file in band\n", 180},
        {"stream ends in the trailer", 16, 8, cut(block(blockSpec({}, {0x00, 7})), 144),
         "End of file in band\n", 144},
        {"length far beyond the stream", 16, 8, block(withLength(blockSpec({}, {}), 0x7FFFFFFF)),
         "End of file in band\n", 144},
        {"verbatim bytes beyond the band", 8, 2, block(blockSpec(three, {})), "Band data overflow\n", 140},
        {"literal run beyond the band", 8, 2, block(blockSpec({1}, {0x01, 2, 3})), "Band data overflow\n",
         -1},
        {"back-reference beyond the band", 8, 8, block(blockSpec(three, {0x83, 0x00}, table({1}))),
         "Band data overflow\n", -1},
        {"distance 0", 16, 8, block(blockSpec(three, {0x80, 0x00}, table({0}))), "Invalid distance (0)\n",
         -1},
        {"negative distance", 16, 8, block(blockSpec(three, {0x80, 0x01}, table({1, -3}))),
         "Invalid distance (-3)\n", -1},
        {"distance before the band", 16, 8, block(blockSpec(three, {0x80, 0x00}, table({4}))),
         "Invalid distance (4)\n", -1},
        {"distance at the first position", 16, 8, block(blockSpec({}, {0x80, 0x00}, table({1}))),
         "Invalid distance (1)\n", -1},
        {"band of more than 2^31 - 8 pixels", 65535, 32769, block(blockSpec({}, {})),
         "Band too large (65535x32769)\n", 0},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        BandRun run = runBand(c.stream, c.width, c.height);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.err, c.message);
        EXPECT_TRUE(run.written.empty());
        // The cases marked -1 refuse partway through the tokens, so only the bound is checked: the
        // decoder must not read past the stream it was given.
        if (c.consumed >= 0) {
            EXPECT_EQ(run.consumed, c.consumed);
        } else {
            EXPECT_LE(run.consumed, static_cast<long>(c.stream.size()));
        }
    }
}

TEST(DecompressBand, DecodesWidestBand)
{
    // At width 65535 a line is 8192 bytes. The band gets 1 verbatim byte plus a back-reference of
    // 100 + 3 bytes at distance 1, which gives 104 bytes of 0x0F.
    spl::BlockSpec s = blockSpec({0x0F}, {0x80 | 100, 0x00}, table({1}));
    BandRun run = runBand(spl::buildBlock(s), 65535, 2);
    ASSERT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.written, expectedBand(Bytes(104, 0x0F), 65535, 2));
}

// The plain definition of the block's tokens, one byte at a time.
Bytes referenceDecode(const Bytes &verbatim, const Bytes &tokenBytes, const spl::DistanceTable &distances,
                      size_t size)
{
    Bytes out(verbatim);
    for (size_t i = 0; i < tokenBytes.size();) {
        uint8_t t = tokenBytes[i];
        if (t < 0x80) {
            out.insert(out.end(), tokenBytes.begin() + long(i) + 1, tokenBytes.begin() + long(i) + t + 2);
            i += t + 2u;
        } else {
            uint8_t u = tokenBytes[i + 1];
            size_t length = (u >> 6) * 128u + (t & 0x7Fu) + 3;
            size_t d = static_cast<size_t>(distances[u & 0x3F]);
            for (size_t j = 0; j < length; ++j)
                out.push_back(out[out.size() - d]);
            i += 2;
        }
    }
    out.resize(size, 0);
    return out;
}

TEST(DecompressBand, MatchesByteByByteCopyForRandomTokenStreams)
{
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        uint16_t width = static_cast<uint16_t>(8 + random() % 200);
        uint16_t height = static_cast<uint16_t>(1 + random() % 40);
        size_t size = (width + 7u) / 8 * height;
        spl::DistanceTable distances{};
        for (auto &d : distances)
            d = static_cast<int16_t>(1 + random() % (random() % 2 ? 8 : 300));
        Bytes verbatim = sequence(random() % 4, static_cast<uint8_t>(random()));
        Bytes tokenBytes;
        size_t produced = verbatim.size();
        for (;;) {
            // A literal is forced while nothing is produced, since every distance is at least 1
            // and would reach before the band.
            if (random() % 3 == 0 || produced == 0) {
                Bytes data = sequence(1 + random() % 128, static_cast<uint8_t>(random()));
                if (produced + data.size() > size)
                    break;
                spl::appendLiteral(&tokenBytes, data.data(), data.size());
                produced += data.size();
            } else {
                unsigned entry = random() % 64;
                unsigned length = 3 + random() % 512;
                // The stream ends at the first token that would copy from before the band or
                // overflow it, so every generated block is valid.
                if (size_t(distances[entry]) > produced || produced + length > size)
                    break;
                spl::appendBackReference(&tokenBytes, length, entry);
                produced += length;
            }
        }
        spl::BlockSpec s = blockSpec(verbatim, tokenBytes, distances);
        BandRun run = runBand(spl::buildBlock(s), width, height);
        ASSERT_TRUE(run.ok) << run.err;
        Bytes decoded = referenceDecode(verbatim, tokenBytes, distances, size);
        EXPECT_EQ(run.written, spl::decodedToBand(decoded.data(), width, height));
    }
}

// Short tokens are stored in wide pieces that reach past the bytes they decode: the
// bytes past them must never show, whether later tokens write over them, the band ends
// right after them or the rest of the band is zero fill; and a back-reference shorter
// than a piece must still repeat its period byte for byte.
TEST(DecompressBand, ShortTokensMatchByteByByteCopyUpToTheBandEnd)
{
    // Lengths 3 to 20 one by one, plus a few around 32 and 47.
    std::vector<unsigned> lengths;
    for (unsigned length = 3; length <= 20; ++length)
        lengths.push_back(length);
    lengths.insert(lengths.end(), {31, 32, 33, 47});
    for (unsigned distance = 1; distance <= 20; ++distance) {
        for (unsigned length : lengths) {
            // The literal run (1 to 17 bytes) and the last copy (3 to 20) vary with the pair. For
            // example, distance 2 and length 5 give literal 1 + 7 % 17 = 8 and last 3 + 10 % 18 =
            // 13. An even distance leaves no zero tail, so the band ends right after the last
            // token.
            unsigned literal = 1 + (distance + length) % 17;
            unsigned lastLength = 3 + (distance * length) % 18;
            unsigned zeroTail = distance % 2 == 0 ? 0 : 5;
            SCOPED_TRACE(testing::Message()
                         << "distance " << distance << ", length " << length << ", literal " << literal
                         << ", last " << lastLength << ", tail " << zeroTail);
            Bytes verbatim = sequence(distance, static_cast<uint8_t>(0x40 + distance));
            Bytes tokenBytes;
            spl::appendBackReference(&tokenBytes, length, 0);
            Bytes literalBytes = sequence(literal, 0xA0);
            spl::appendLiteral(&tokenBytes, literalBytes.data(), literalBytes.size());
            spl::appendBackReference(&tokenBytes, lastLength, 0);
            // At width 8 each line is one byte, so the height is the band's byte count: exactly
            // the decoded bytes plus the zero tail.
            uint16_t height = static_cast<uint16_t>(distance + length + literal + lastLength + zeroTail);
            spl::DistanceTable distances = table({static_cast<int16_t>(distance)});
            BandRun run = runBand(spl::buildBlock(blockSpec(verbatim, tokenBytes, distances)), 8, height);
            ASSERT_TRUE(run.ok) << run.err;
            Bytes decoded = referenceDecode(verbatim, tokenBytes, distances, height);
            EXPECT_EQ(run.written, spl::decodedToBand(decoded.data(), 8, height));
        }
    }
}

TEST(DecompressBand, RoundTripsCompressedRandomBands)
{
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        // Widths from 1 to 700 include ones that are not multiples of 8, and the verbatim count
        // and the dropping of trailing zeros vary by seed, so compressBand makes blocks of
        // different shapes.
        uint16_t width = static_cast<uint16_t>(1 + (seed * 97) % 700);
        uint16_t height = static_cast<uint16_t>(1 + (seed * 31) % 130);
        spl::Bitmap band = spl::makeRandomBitmap(width, height, seed);
        spl::CompressOptions options;
        options.verbatimCount = seed * 5;
        options.dropTrailingZeros = seed % 2 == 0;
        Bytes stream = spl::compressBand(band.bits.data(), width, height, options);
        BandRun run = runBand(stream, width, height);
        ASSERT_TRUE(run.ok) << run.err;
        EXPECT_EQ(run.written, band.bits);
        EXPECT_EQ(run.consumed, static_cast<long>(stream.size()));
    }
}

}  // namespace
