/*
 * Decodes one compressed band read straight from a FILE and writes it out as a bitmap. decodePlain
 * reads a big-endian block length, a signature, a little-endian verbatim count and a 128-byte
 * table of 64 distances, copies the verbatim bytes, then expands tokens until the block's byte
 * budget is spent. plainDecodeBand sizes the buffers, runs decodePlain and re-lays the result out
 * line by line. A refusal is either a message built by refusedBy or the silent kOutsideFormat
 * verdict.
 */
#include "plain_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

PlainVerdict refusedBy(const char *format, uint32_t value)
{
    char message[64];
    snprintf(message, sizeof message, format, static_cast<int32_t>(value));
    return {false, true, message};
}

const PlainVerdict kOutsideFormat = {false, false, ""};

PlainVerdict decodePlain(FILE *in, uint8_t *decoded, int32_t size)
{
    uint8_t field[4];
    if (fread(field, 1, 4, in) != 4)
        return kOutsideFormat;
    uint32_t length = uint32_t{field[0]} << 24 | field[1] << 16 | field[2] << 8 | field[3];
    if (length <= 135)
        return refusedBy("Strange band size... (%i)\n", length);
    static const uint8_t kSignature[4] = {0xEF, 0xCD, 0xAB, 0x09};
    static const uint8_t kBigEndianSignature[4] = {0x09, 0xAB, 0xCD, 0xEF};
    if (fread(field, 1, 4, in) != 4)
        return kOutsideFormat;
    if (memcmp(field, kBigEndianSignature, 4) == 0)
        return refusedBy("Big endian data not supported\n", 0);
    if (memcmp(field, kSignature, 4) != 0)
        return refusedBy("Bad signature\n", 0);
    if (fread(field, 1, 4, in) != 4)
        return kOutsideFormat;
    uint32_t verbatim = uint32_t{field[3]} << 24 | field[2] << 16 | field[1] << 8 | field[0];
    uint8_t table[128];
    if (fread(table, 1, 128, in) != 128)
        return kOutsideFormat;
    int16_t distances[64];
    for (int k = 0; k < 64; ++k)
        distances[k] = static_cast<int16_t>(table[2 * k] | table[2 * k + 1] << 8);
    // The 136 bytes read after the length field (4 + 4 + 128) are not part of the token data.
    uint32_t remaining = length - 136;
    if (remaining < verbatim)
        return refusedBy("Invalid band size (%i)\n", remaining);
    if (remaining - verbatim < 4 || verbatim > uint32_t(size))
        return kOutsideFormat;
    if (fread(decoded, 1, verbatim, in) != verbatim)
        return kOutsideFormat;
    int64_t p = verbatim;
    // The block's last 4 bytes are held back for the field read after the loop.
    int64_t budget = int64_t{remaining} - verbatim - 4;
    while (budget > 0) {
        int t = getc(in);
        if (t == EOF)
            return kOutsideFormat;
        if (t < 0x80) {
            // A literal run costs its token plus t + 1 bytes: t = 0x05 copies 6 bytes and uses 7
            // of the budget.
            budget -= t + 2;
            if (budget < 0 || p + t + 1 > size || fread(decoded + p, 1, t + 1, in) != size_t(t) + 1)
                return kOutsideFormat;
            p += t + 1;
        } else {
            int u = getc(in);
            budget -= 2;
            if (u == EOF || budget < 0)
                return kOutsideFormat;
            // Two bytes give a length from 3 to 514 and pick one of the 64 distances: t = 0x85 and
            // u = 0x42 copy 1*128 + 5 + 3 = 136 bytes from distances[2] back.
            int64_t count = (u >> 6) * 128 + (t & 0x7F) + 3;
            int64_t d = distances[u & 0x3F];
            if (d < 1 || d > p || p + count > size)
                return kOutsideFormat;
            // Byte-by-byte copying lets a distance shorter than the count repeat bytes this same
            // copy has just written.
            for (int64_t j = 0; j < count; ++j)
                decoded[p + j] = decoded[p - d + j];
            p += count;
        }
    }
    if (fread(field, 1, 4, in) != 4)
        return kOutsideFormat;
    return {true, false, ""};
}

}  // namespace

PlainVerdict plainDecodeBand(FILE *in, FILE *out, uint16_t width, uint16_t height)
{
    if (int64_t{width} * height > (int64_t{1} << 31) - 8)
        return kOutsideFormat;
    int32_t rowBytes = (width + 7) / 8;
    int32_t size = rowBytes * height;
    uint8_t *decoded = static_cast<uint8_t *>(calloc(size_t(size) + 1, 1));
    uint8_t *bitmap = static_cast<uint8_t *>(calloc(size_t(size) + 1, 1));
    PlainVerdict verdict = kOutsideFormat;
    if (decoded && bitmap)
        verdict = decodePlain(in, decoded, size);
    if (verdict.decoded) {
        for (int32_t i = 0; i < size; ++i) {
            // decoded holds the band column by column, height bytes for each byte column: with
            // height 3 and rowBytes 2, i = 4 gives x = 1, y = 1 and lands inverted at bitmap[3].
            int32_t x = i / height, y = i % height;
            bitmap[y * rowBytes + x] = static_cast<uint8_t>(~decoded[i]);
        }
        verdict.decoded = fwrite(bitmap, 1, size_t(size), out) == size_t(size);
    }
    free(decoded);
    free(bitmap);
    return verdict;
}
