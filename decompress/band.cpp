// Band decompressor: one LZ77-style band block in, one band bitmap appended to a
// layer file.
#include "decompress.h"
#include "band_layout.h"
#include "layer_file.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kMinBlockLength = 136;  // signature, count, table, and nothing else
constexpr uint32_t kHeaderBytes = 136;     // after the length: signature, count, table
constexpr uint32_t kTrailerBytes = 4;
constexpr size_t kDistanceCount = 64;
constexpr size_t kLongestToken = 129;  // a literal run of 128 bytes and its control byte
constexpr size_t kTokenChunk = 64 * 1024;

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
    uint8_t bytes[kTokenChunk];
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

/*
 * Copies `length` bytes from `distance` bytes back. Overlapping copies repeat the last
 * `distance` bytes, exactly as a byte-by-byte forward copy would: each memcpy takes
 * source bytes that are already final and never overlaps its destination, and the
 * piece size doubles, staying a multiple of the distance until the last piece.
 */
void copyBackReference(uint8_t *dst, size_t distance, size_t length)
{
    const uint8_t *src = dst - distance;
    if (distance >= length) {
        memcpy(dst, src, length);
    } else if (distance == 1) {
        memset(dst, *src, length);
    } else {
        size_t done = 0;
        while (done < length) {
            size_t piece = distance + done;
            if (piece > length - done)
                piece = length - done;
            memcpy(dst + done, src, piece);
            done += piece;
        }
    }
}

// Decodes the token area into decoded[*position...]. Returns false after a message.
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
            available = window.end - window.pos;
        }
        if (available == 0) {
            fprintf(stderr, "End of file in band\n");
            return false;
        }
        const uint8_t *token = window.bytes + window.pos;
        // A literal run takes its control byte and count bytes, a back-reference two bytes.
        size_t tokenBytes = token[0] < 0x80 ? size_t{token[0]} + 2 : 2;
        if (tokenBytes > budget) {
            fprintf(stderr, "Token runs past band block\n");
            return false;
        }
        if (tokenBytes > available) {
            fprintf(stderr, "End of file in band\n");
            return false;
        }
        if (token[0] < 0x80) {
            size_t count = tokenBytes - 1;
            if (count > size - p) {
                fprintf(stderr, "Band data overflow\n");
                return false;
            }
            memcpy(decoded + p, token + 1, count);
            p += count;
        } else {
            size_t length = size_t{token[1]} / 64 * 128 + (token[0] & 0x7Fu) + 3;
            int distance = distances[token[1] & 0x3F];
            if (distance < 1 || static_cast<size_t>(distance) > p) {
                fprintf(stderr, "Invalid distance (%i)\n", distance);
                return false;
            }
            if (length > size - p) {
                fprintf(stderr, "Band data overflow\n");
                return false;
            }
            copyBackReference(decoded + p, static_cast<size_t>(distance), length);
            p += length;
        }
        window.pos += tokenBytes;
        budget -= tokenBytes;
    }
    *position = p;
    return true;
}

// Reads the block after its length field and decodes it. Returns false after a message.
bool decodeBlock(FILE *in, uint32_t length, uint8_t *decoded, size_t size)
{
    uint8_t header[kHeaderBytes];
    if (fread(header, 1, 4, in) != 4) {
        fprintf(stderr, "End of file in band\n");
        return false;
    }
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
    if (fread(header + 4, 1, kHeaderBytes - 4, in) != kHeaderBytes - 4) {
        fprintf(stderr, "End of file in band\n");
        return false;
    }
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
    if (fread(decoded, 1, verbatimCount, in) != verbatimCount) {
        fprintf(stderr, "End of file in band\n");
        return false;
    }
    size_t position = verbatimCount;
    uint64_t budget = uint64_t{remaining} - verbatimCount - kTrailerBytes;
    if (!decodeTokens(in, budget, distances, decoded, size, &position))
        return false;
    uint8_t trailer[kTrailerBytes];
    if (fread(trailer, 1, kTrailerBytes, in) != kTrailerBytes) {
        fprintf(stderr, "End of file in band\n");
        return false;
    }
    // Positions that no byte reached stay 0.
    memset(decoded + position, 0, size - position);
    return true;
}

}  // namespace

uint64_t bandByteCount(uint16_t width, uint16_t height)
{
    return (uint64_t{width} + 7) / 8 * height;
}

bool decompressBand(FILE *in, FILE *out, uint16_t width, uint16_t height)
{
    if (uint64_t{width} * height > kMaxBandPixels) {
        fprintf(stderr, "Band too large (%ix%i)\n", width, height);
        return false;
    }
    uint8_t lengthField[4];
    if (fread(lengthField, 1, 4, in) != 4) {
        fprintf(stderr, "End of file in band\n");
        return false;
    }
    uint32_t length = loadBigEndian32(lengthField);
    if (length < kMinBlockLength) {
        fprintf(stderr, "Strange band size... (%i)\n", static_cast<int32_t>(length));
        return false;
    }

    size_t size = static_cast<size_t>(bandByteCount(width, height));
    // One allocation holds both buffers: the decoded band, then the band bitmap.
    uint8_t *buffers = static_cast<uint8_t *>(malloc(size * 2 + 1));
    if (buffers == nullptr) {
        fprintf(stderr, "Cannot allocate band buffers\n");
        return false;
    }
    uint8_t *decoded = buffers;
    uint8_t *bitmap = buffers + size;
    bool ok = decodeBlock(in, length, decoded, size);
    if (ok) {
        layOutBand(decoded, bitmap, (width + 7u) / 8, height);
        if (!appendToLayer(out, bitmap, size)) {
            fprintf(stderr, "Cannot write band data\n");
            ok = false;
        }
    }
    free(buffers);
    return ok;
}
