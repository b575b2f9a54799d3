// Band decompressor: one LZ77-style band block in, one band bitmap appended to a
// layer file.
#include "decompress.h"
#include "band_layout.h"
#include "layer_file.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kMinBlockLength = 136;  // signature, count, table, and nothing else
constexpr uint32_t kHeaderBytes = 136;     // after the length: signature, count, table
constexpr uint32_t kTrailerBytes = 4;
constexpr size_t kDistanceCount = 64;
constexpr size_t kLongestToken = 129;  // a literal run of 128 bytes and its control byte
constexpr size_t kTokenChunk = 64 * 1024;
// Bytes that one wide load or store moves. Short tokens are copied in pieces of this
// size, so the band buffer and the token window keep this many bytes of slack past
// their end: a piece that starts inside them never leaves the allocation.
constexpr size_t kPiece = 16;

uint32_t loadBigEndian32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t loadLittleEndian32(const uint8_t *p)
{
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

/*
 * The token area is read in chunks, never beyond its last byte, so that a refused
 * block leaves the stream inside the block. `unread` counts the token bytes still in
 * the stream; after each refill either the window holds at least kLongestToken bytes
 * or all that remained of the area (less when the stream ended early).
 */
struct TokenWindow {
    FILE *in;
    uint64_t unread;
    size_t pos;
    size_t end;
    uint8_t bytes[kTokenChunk + kPiece];  // the slack is read by wide loads, never used
};

void refillTokenWindow(TokenWindow *window)
{
    size_t kept = window->end - window->pos;
    memmove(window->bytes, window->bytes + window->pos, kept);
    window->pos = 0;
    window->end = kept;
    size_t room = kTokenChunk - kept;
    size_t wanted = window->unread < room ? static_cast<size_t>(window->unread) : room;
    size_t got = fread(window->bytes + kept, 1, wanted, window->in);
    window->end += got;
    // A short read means the stream ended: nothing more will come.
    window->unread = got < wanted ? 0 : window->unread - got;
}

// A block cut short: by the end of the stream, reported here, or by a read error, which
// the caller of the decoder reports. Returns false.
bool endOfBand(FILE *in)
{
    if (!ferror(in))
        fprintf(stderr, "End of file in band\n");
    return false;
}

// One piece: loaded whole before it is stored, so source and destination may overlap.
inline void copyPiece(uint8_t *dst, const uint8_t *src)
{
#if defined(__SSE2__)
    __m128i piece = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), piece);
#else
    uint8_t piece[kPiece];
    memcpy(piece, src, kPiece);
    memcpy(dst, piece, kPiece);
#endif
}

/*
 * Copies `count` bytes in whole pieces: up to kPiece - 1 bytes past dst + count are
 * overwritten with what stood past src + count. Every piece reads only bytes before
 * the one it writes first, or bytes of the source that no earlier piece wrote, so the
 * source must end at or before dst (no overlap) or lie in another buffer.
 */
inline void copyPieces(uint8_t *dst, const uint8_t *src, size_t count)
{
    for (size_t done = 0; done < count; done += kPiece)
        copyPiece(dst + done, src + done);
}

/*
 * Copies `length` bytes from `distance` bytes back, with the result of a byte-by-byte
 * forward copy: a distance shorter than the length repeats the last `distance` bytes.
 * Writes up to kPiece - 1 bytes past dst + length (the caller's slack; they are
 * overwritten by later tokens or zeroed at the end of the band).
 * - distance >= kPiece: piece k reads bytes that lie before dst + k * kPiece, all final;
 * - distance >= length: one piece; its first `length` bytes come from before dst;
 * - distance 1: a run of one byte, stored as pieces of that byte;
 * - otherwise the period (the `distance` bytes before dst) is spread over a piece, which
 *   is stored every largest multiple of the period that fits in a piece.
 */
inline void copyBackReference(uint8_t *dst, size_t distance, size_t length)
{
    const uint8_t *src = dst - distance;
    if (distance >= kPiece) {
        copyPieces(dst, src, length);
        return;
    }
    if (distance >= length) {
        copyPiece(dst, src);
        return;
    }
    if (distance == 1) {
#if defined(__SSE2__)
        __m128i run = _mm_set1_epi8(static_cast<char>(*src));
        for (size_t done = 0; done < length; done += kPiece)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + done), run);
#else
        memset(dst, *src, length);
#endif
        return;
    }
    uint8_t pattern[kPiece];
    for (size_t k = 0; k < distance; ++k)
        pattern[k] = src[k];
    for (size_t k = distance; k < kPiece; ++k)
        pattern[k] = pattern[k - distance];
    size_t step = kPiece - kPiece % distance;
    for (size_t done = 0; done < length; done += step)
        memcpy(dst + done, pattern, kPiece);
}

[[gnu::noinline, gnu::cold]] size_t refuseOverflow()
{
    fprintf(stderr, "Band data overflow\n");
    return 0;
}

[[gnu::noinline, gnu::cold]] size_t refuseDistance(int distance)
{
    fprintf(stderr, "Invalid distance (%i)\n", distance);
    return 0;
}

/*
 * Decodes the token at `token`, all of whose bytes the caller has checked to lie in
 * the window and the budget, into decoded[*position...]. Returns the token's size in
 * bytes, or 0 after a message. The checks that depend on the data are made here, once
 * per token: the decoded bytes stay within the band and a distance within 1 to the
 * position.
 */
[[gnu::always_inline]] inline size_t decodeToken(const uint8_t *token, const int16_t *distances,
                                                 uint8_t *decoded, size_t size, size_t *position)
{
    size_t p = *position;
    if (token[0] < 0x80) {
        size_t count = size_t{token[0]} + 1;
        if (count > size - p)
            return refuseOverflow();
        copyPieces(decoded + p, token + 1, count);
        *position = p + count;
        return count + 1;
    }
    size_t length = size_t{token[1]} / 64 * 128 + (token[0] & 0x7Fu) + 3;
    int distance = distances[token[1] & 0x3F];
    // A distance below 1 wraps to a huge number here.
    if (static_cast<size_t>(static_cast<ptrdiff_t>(distance) - 1) >= p)
        return refuseDistance(distance);
    if (length > size - p)
        return refuseOverflow();
    copyBackReference(decoded + p, static_cast<size_t>(distance), length);
    *position = p + length;
    return 2;
}

/*
 * The common case of a dense band, without a branch on the token's kind: a literal run
 * or a back-reference of at most one piece whose source ends before its destination
 * (a literal's bytes are in the window; a back-reference's distance is at least its
 * length). Both are one piece copied, from a source chosen by the kind. Returns false,
 * having done nothing, for any other token or for one that fails a check; decodeToken
 * then decodes it or refuses it with its message. The checks are decodeToken's, made
 * with the same numbers.
 */
[[gnu::always_inline]] inline bool decodeShortToken(const uint8_t *token, const int16_t *distances,
                                                    uint8_t *decoded, size_t size, size_t *position,
                                                    const uint8_t **next)
{
    size_t p = *position;
    size_t first = token[0];
    size_t second = token[1];
    // All ones for a literal run, 0 for a back-reference: the kind selects by masks, not
    // by a branch, which on a mix of short tokens the processor would guess wrong often.
    size_t literal = (first >> 7) - 1;
    size_t length = ((first + 1) & literal) | (((second >> 6) * 128 + (first & 0x7F) + 3) & ~literal);
    // A distance below 1 wraps to a huge number and fails both of its tests.
    size_t distance = static_cast<size_t>(static_cast<ptrdiff_t>(distances[second & 0x3F]));
    bool referenceFits = (distance - 1 < p) & (distance >= length);
    bool quick = (length <= kPiece) & (length <= size - p) & ((literal != 0) | referenceFits);
    if (!quick)
        return false;
    // Addresses as numbers, so that the source of the kind not taken is never a pointer.
    uintptr_t literalSource = reinterpret_cast<uintptr_t>(token + 1);
    uintptr_t referenceSource = reinterpret_cast<uintptr_t>(decoded) + (p - distance);
    auto src = reinterpret_cast<const uint8_t *>((literalSource & literal) | (referenceSource & ~literal));
    copyPiece(decoded + p, src);
    *position = p + length;
    *next = token + 2 + (first & literal);
    return true;
}

/*
 * Decodes the token area into decoded[*position...]; decoded has kPiece bytes of slack
 * past `size`. Returns false after a message.
 *
 * The window and the budget are checked once per run of tokens: while a token starts
 * at least kLongestToken bytes before the end of both, it lies whole inside both. Only
 * the last tokens of a window or of the block are checked one by one.
 */
bool decodeTokens(FILE *in, uint64_t budget, const int16_t *distances, uint8_t *decoded, size_t size,
                  size_t *position)
{
    static TokenWindow window;  // 64 KiB; the decoder is single-threaded
    window.in = in;
    window.unread = budget;
    window.pos = 0;
    window.end = 0;
    size_t p = *position;
    while (budget > 0) {
        size_t available = window.end - window.pos;
        if (available < kLongestToken && window.unread > 0) {
            refillTokenWindow(&window);
            if (ferror(in))
                return false;
            available = window.end - window.pos;
        }
        const uint8_t *base = window.bytes + window.pos;
        const uint8_t *token = base;
        uint64_t sure = available < budget ? available : budget;
        if (sure >= kLongestToken) {
            const uint8_t *fastEnd = base + (sure - (kLongestToken - 1));
            while (token < fastEnd) {
                if (decodeShortToken(token, distances, decoded, size, &p, &token))
                    continue;
                size_t used = decodeToken(token, distances, decoded, size, &p);
                if (used == 0)
                    return false;
                token += used;
            }
        } else {
            if (available == 0)
                return endOfBand(in);
            // A literal run takes its control byte and count bytes, a back-reference two bytes.
            size_t tokenBytes = token[0] < 0x80 ? size_t{token[0]} + 2 : 2;
            if (tokenBytes > budget) {
                fprintf(stderr, "Token runs past band block\n");
                return false;
            }
            if (tokenBytes > available)
                return endOfBand(in);
            if (decodeToken(token, distances, decoded, size, &p) == 0)
                return false;
            token += tokenBytes;
        }
        size_t consumed = static_cast<size_t>(token - base);
        window.pos += consumed;
        budget -= consumed;
    }
    *position = p;
    return true;
}

// Reads the block after its length field and decodes it. Returns false after a message.
bool decodeBlock(FILE *in, uint32_t length, uint8_t *decoded, size_t size)
{
    uint8_t header[kHeaderBytes];
    if (fread(header, 1, 4, in) != 4)
        return endOfBand(in);
    static const uint8_t kSignature[4] = {0xEF, 0xCD, 0xAB, 0x09};
    static const uint8_t kBigEndianSignature[4] = {0x09, 0xAB, 0xCD, 0xEF};
    if (memcmp(header, kBigEndianSignature, 4) == 0) {
        fprintf(stderr, "Big endian data not supported\n");
        return false;
    }
    if (memcmp(header, kSignature, 4) != 0) {
        fprintf(stderr, "Bad signature\n");
        return false;
    }
    if (fread(header + 4, 1, kHeaderBytes - 4, in) != kHeaderBytes - 4)
        return endOfBand(in);
    uint32_t verbatimCount = loadLittleEndian32(header + 4);
    int16_t distances[kDistanceCount];
    for (size_t k = 0; k < kDistanceCount; ++k)
        distances[k] = static_cast<int16_t>(header[8 + 2 * k] | header[9 + 2 * k] << 8);

    uint32_t remaining = length - kHeaderBytes;
    if (remaining < verbatimCount) {
        fprintf(stderr, "Invalid band size (%i)\n", static_cast<int32_t>(remaining));
        return false;
    }
    if (remaining - verbatimCount < kTrailerBytes) {
        fprintf(stderr, "Band too short for its trailer (%i)\n", static_cast<int32_t>(length));
        return false;
    }
    if (verbatimCount > size) {
        fprintf(stderr, "Band data overflow\n");
        return false;
    }
    if (fread(decoded, 1, verbatimCount, in) != verbatimCount)
        return endOfBand(in);
    size_t position = verbatimCount;
    uint64_t budget = uint64_t{remaining} - verbatimCount - kTrailerBytes;
    if (!decodeTokens(in, budget, distances, decoded, size, &position))
        return false;
    uint8_t trailer[kTrailerBytes];
    if (fread(trailer, 1, kTrailerBytes, in) != kTrailerBytes)
        return endOfBand(in);
    // Positions that no byte reached stay 0.
    memset(decoded + position, 0, size - position);
    return true;
}

}  // namespace

uint64_t bandByteCount(uint16_t width, uint16_t height)
{
    return (uint64_t{width} + 7) / 8 * height;
}

namespace {

// Decodes one band block into `bitmap`, or, where that is null, into a buffer of its own
// that is then appended to `out`. Returns false after a message.
bool decodeBand(FILE *in, uint16_t width, uint16_t height, uint8_t *bitmap, FILE *out)
{
    if (uint64_t{width} * height > kMaxBandPixels) {
        fprintf(stderr, "Band too large (%ix%i)\n", width, height);
        return false;
    }
    uint8_t lengthField[4];
    if (fread(lengthField, 1, 4, in) != 4)
        return endOfBand(in);
    uint32_t length = loadBigEndian32(lengthField);
    if (length < kMinBlockLength) {
        fprintf(stderr, "Strange band size... (%i)\n", static_cast<int32_t>(length));
        return false;
    }

    size_t size = static_cast<size_t>(bandByteCount(width, height));
    // One allocation holds both buffers: the decoded band and its slack for wide
    // stores, then the band bitmap unless the caller brings its own.
    uint8_t *buffers = static_cast<uint8_t *>(malloc(size + kPiece + (bitmap == nullptr ? size : 0)));
    if (buffers == nullptr) {
        fprintf(stderr, "Cannot allocate band buffers\n");
        return false;
    }
    uint8_t *decoded = buffers;
    uint8_t *laidOut = bitmap != nullptr ? bitmap : buffers + size + kPiece;
    bool ok = decodeBlock(in, length, decoded, size);
    if (ok) {
        layOutBand(decoded, laidOut, (width + 7u) / 8, height);
        if (bitmap == nullptr)
            ok = appendToLayer(out, laidOut, size);
    }
    free(buffers);
    return ok;
}

}  // namespace

bool decompressBand(FILE *in, FILE *out, uint16_t width, uint16_t height)
{
    return decodeBand(in, width, height, nullptr, out);
}

bool decodeBandBitmap(FILE *in, uint8_t *bitmap, uint16_t width, uint16_t height)
{
    return decodeBand(in, width, height, bitmap, nullptr);
}
