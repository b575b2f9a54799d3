// Input of the band fuzz targets: band width (2 bytes, big-endian), band height
// (2 bytes, big-endian), then the block as it stands in a stream.
#pragma once

#include "decompress.h"

#include <cstddef>
#include <cstdint>

struct BandInput {
    uint16_t width;
    uint16_t height;
    const uint8_t *block;
    size_t blockSize;
};

// Bands larger than this (and still within the format's limit) are skipped: each one
// costs a zero fill and a re-layout of hundreds of megabytes, and the hostile-size
// tests cover them.
constexpr uint64_t kLargestFuzzedBand = uint64_t{1} << 24;

inline uint32_t loadBigEndian32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// False for inputs too short to hold a block byte, or declaring a band too large to fuzz.
inline bool parseBandInput(const uint8_t *data, size_t size, BandInput *input)
{
    if (size < 5)
        return false;
    input->width = static_cast<uint16_t>(data[0] << 8 | data[1]);
    input->height = static_cast<uint16_t>(data[2] << 8 | data[3]);
    uint64_t pixels = uint64_t{input->width} * input->height;
    if (pixels > kLargestFuzzedBand && pixels <= kMaxBandPixels)
        return false;
    input->block = data + 4;
    input->blockSize = size - 4;
    return true;
}
