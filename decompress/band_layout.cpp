#include "band_layout.h"

#include <bit>
#include <initializer_list>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "the block transpose assumes little-endian words");

namespace {

/*
 * Transposes an 8 x 8 block of bytes held in eight 64-bit words (word i holds row i,
 * byte j of a word is its column j in memory order) by swapping 4 x 4, then 2 x 2,
 * then 1 x 1 sub-blocks. A left shift by 8k moves byte j to byte j + k only on a
 * little-endian machine, hence the assertion.
 */
void transpose8x8(uint64_t r[8])
{
    for (int i = 0; i < 4; ++i) {
        uint64_t a = r[i], b = r[i + 4];
        r[i] = (a & 0x00000000FFFFFFFFull) | (b << 32);
        r[i + 4] = (a >> 32) | (b & 0xFFFFFFFF00000000ull);
    }
    for (int i : {0, 1, 4, 5}) {
        const uint64_t m = 0x0000FFFF0000FFFFull;
        uint64_t a = r[i], b = r[i + 2];
        r[i] = (a & m) | ((b & m) << 16);
        r[i + 2] = ((a >> 16) & m) | (b & ~m);
    }
    for (int i : {0, 2, 4, 6}) {
        const uint64_t m = 0x00FF00FF00FF00FFull;
        uint64_t a = r[i], b = r[i + 1];
        r[i] = (a & m) | ((b & m) << 8);
        r[i + 1] = ((a >> 8) & m) | (b & ~m);
    }
}

// Lays out the 8 byte-columns from x0 and the 8 lines from y0.
void layOutBlock(const uint8_t *decoded, uint8_t *bitmap, size_t rowBytes, size_t height, size_t x0,
                 size_t y0)
{
    uint64_t r[8];
    for (size_t i = 0; i < 8; ++i)
        memcpy(&r[i], decoded + (x0 + i) * height + y0, 8);
    transpose8x8(r);
    for (size_t j = 0; j < 8; ++j) {
        uint64_t line = ~r[j];
        memcpy(bitmap + (y0 + j) * rowBytes + x0, &line, 8);
    }
}

void layOutBytes(const uint8_t *decoded, uint8_t *bitmap, size_t rowBytes, size_t height, size_t x0,
                 size_t x1, size_t y0, size_t y1)
{
    for (size_t x = x0; x < x1; ++x)
        for (size_t y = y0; y < y1; ++y)
            bitmap[y * rowBytes + x] = static_cast<uint8_t>(~decoded[x * height + y]);
}

#if defined(__SSE2__)
/*
 * Lays out the 16 byte-columns from x0 and the 16 lines from y0. Each round interleaves
 * the bytes of register i with those of register i + 8: seen as the 8-bit index
 * (register, byte), that rotates the index left by one bit, so four rounds swap its
 * halves, which is the transpose.
 */
void layOutTile16(const uint8_t *decoded, uint8_t *bitmap, size_t rowBytes, size_t height, size_t x0,
                  size_t y0)
{
    __m128i r[16], t[16];
    for (size_t i = 0; i < 16; ++i)
        r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(decoded + (x0 + i) * height + y0));
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < 8; ++i) {
            t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        memcpy(r, t, sizeof r);
    }
    const __m128i ones = _mm_set1_epi8(-1);
    for (size_t j = 0; j < 16; ++j)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(bitmap + (y0 + j) * rowBytes + x0),
                         _mm_xor_si128(r[j], ones));
}
#endif

// Lays out the byte-columns x0 to x1 - 1 (x1 - x0 a multiple of 8) down the whole band.
void layOutStrip(const uint8_t *decoded, uint8_t *bitmap, size_t rowBytes, size_t height, size_t x0,
                 size_t x1, size_t y0)
{
    size_t fullLines = height & ~size_t{7};
    for (; y0 < fullLines; y0 += 8)
        for (size_t x = x0; x < x1; x += 8)
            layOutBlock(decoded, bitmap, rowBytes, height, x, y0);
    layOutBytes(decoded, bitmap, rowBytes, height, x0, x1, fullLines, height);
}

}  // namespace

void layOutBand(const uint8_t *decoded, uint8_t *bitmap, size_t rowBytes, size_t height)
{
    size_t x0 = 0;
    // Strips of byte-columns: the reads run down the strip's columns, the writes touch
    // as many lines.
#if defined(__SSE2__)
    for (; x0 + 16 <= rowBytes; x0 += 16) {
        size_t y0 = 0;
        for (; y0 + 16 <= height; y0 += 16)
            layOutTile16(decoded, bitmap, rowBytes, height, x0, y0);
        layOutStrip(decoded, bitmap, rowBytes, height, x0, x0 + 16, y0);
    }
#endif
    for (; x0 + 8 <= rowBytes; x0 += 8)
        layOutStrip(decoded, bitmap, rowBytes, height, x0, x0 + 8, 0);
    layOutBytes(decoded, bitmap, rowBytes, height, x0, rowBytes, 0, height);
}
