/*
 * Decodes one compressed band the straightforward way. decodePlain checks the block header and
 * expands verbatim bytes, literal runs and back-references into a buffer ordered column by column;
 * plainDecompressBand sizes that buffer from width and height, runs decodePlain, then moves each
 * byte into row order, inverting it, and writes the bitmap to out.
 */
#include "plain_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

// Expects a big-endian length, a fixed signature, a little-endian verbatim count, a 128-byte
// distance table, the body and four trailing bytes; any short read or count out of range returns
// false.
bool decodePlain(FILE *in, uint8_t *decoded, int32_t size)
{
    uint8_t field[4];
    if (fread(field, 1, 4, in) != 4)
        return false;
    uint32_t length = uint32_t{field[0]} << 24 | field[1] << 16 | field[2] << 8 | field[3];
    if (length <= 135)
        return false;
    static const uint8_t kSignature[4] = {0xEF, 0xCD, 0xAB, 0x09};
    if (fread(field, 1, 4, in) != 4 || memcmp(field, kSignature, 4) != 0)
        return false;
    if (fread(field, 1, 4, in) != 4)
        return false;
    uint32_t verbatim = uint32_t{field[3]} << 24 | field[2] << 16 | field[1] << 8 | field[0];
    uint8_t table[128];
    if (fread(table, 1, 128, in) != 128)
        return false;
    int16_t distances[64];
    for (int k = 0; k < 64; ++k)
        distances[k] = static_cast<int16_t>(table[2 * k] | table[2 * k + 1] << 8);
    uint32_t remaining = length - 136;
    if (remaining < verbatim || remaining - verbatim < 4 || verbatim > uint32_t(size))
        return false;
    if (fread(decoded, 1, verbatim, in) != verbatim)
        return false;
    int64_t p = verbatim;
    int64_t budget = int64_t{remaining} - verbatim - 4;
    while (budget > 0) {
        int t = getc(in);
        if (t == EOF)
            return false;
        if (t < 0x80) {
            budget -= t + 2;
            if (budget < 0 || p + t + 1 > size || fread(decoded + p, 1, t + 1, in) != size_t(t) + 1)
                return false;
            p += t + 1;
        } else {
            int u = getc(in);
            budget -= 2;
            if (u == EOF || budget < 0)
                return false;
            // For example t = 0x85, u = 0x47 copies 1 * 128 + 5 + 3 = 136 bytes from distances[7]
            // back, byte by byte, so a distance below the count repeats a pattern.
            int64_t count = (u >> 6) * 128 + (t & 0x7F) + 3;
            int64_t d = distances[u & 0x3F];
            if (d < 1 || d > p || p + count > size)
                return false;
            for (int64_t j = 0; j < count; ++j)
                decoded[p + j] = decoded[p - d + j];
            p += count;
        }
    }
    return fread(field, 1, 4, in) == 4;
}

}  // namespace

bool plainDecompressBand(FILE *in, FILE *out, uint16_t width, uint16_t height)
{
    int64_t pixels = int64_t{width} * height;
    if (pixels > (int64_t{1} << 31) - 8)
        return false;
    int32_t size = static_cast<int32_t>((pixels + 7) / 8);
    uint8_t *decoded = static_cast<uint8_t *>(calloc(size_t(size) + 1, 1));
    uint8_t *bitmap = static_cast<uint8_t *>(calloc(size_t(size) + 1, 1));
    bool ok = decoded && bitmap && decodePlain(in, decoded, size);
    if (ok) {
        for (int32_t i = 0; i < size; ++i) {
            int32_t x = i / height, y = i % height;
            int64_t at = int64_t{y} * (width / 8) + x;
            if (at < size)  // only a width that is not a multiple of 8 reaches past
                bitmap[at] = static_cast<uint8_t>(~decoded[i]);
        }
        ok = fwrite(bitmap, 1, size_t(size), out) == size_t(size);
    }
    free(decoded);
    free(bitmap);
    return ok;
}
