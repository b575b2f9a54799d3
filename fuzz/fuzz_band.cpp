// Fuzz target: one band block through decompressBand.
//
// Input: band width (2 bytes, big-endian), band height (2 bytes, big-endian), then the
// block as it stands in a stream. Besides the sanitizers, every run checks what a
// caller relies on: a refused block writes nothing to the layer file, a decoded one
// appends exactly one band byte count and leaves the stream just past its trailer.
#include "decompress.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bands larger than this (and still within the format's limit) are skipped: each one
// costs a zero fill and a re-layout of hundreds of megabytes, and the hostile-size
// tests cover them.
constexpr uint64_t kLargestFuzzedBand = uint64_t{1} << 24;

uint16_t loadBigEndian16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t loadBigEndian32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    uint16_t width = loadBigEndian16(data);
    uint16_t height = loadBigEndian16(data + 2);
    uint64_t pixels = uint64_t{width} * height;
    if (pixels > kLargestFuzzedBand && pixels <= kMaxBandPixels)
        return 0;
    const uint8_t *block = data + 4;
    size_t blockSize = size - 4;

    FILE *in = fmemopen(const_cast<uint8_t *>(block), blockSize, "rb");
    char *written = nullptr;
    size_t writtenSize = 0;
    FILE *out = open_memstream(&written, &writtenSize);
    if (in == nullptr || out == nullptr)
        abort();
    bool ok = decompressBand(in, out, width, height);
    long consumed = ftell(in);
    fclose(in);
    if (fclose(out) != 0)
        abort();
    if (!ok && writtenSize != 0) {
        fprintf(stderr, "refused block wrote %zu bytes\n", writtenSize);
        abort();
    }
    if (ok) {
        if (writtenSize != bandByteCount(width, height)) {
            fprintf(stderr, "decoded block wrote %zu bytes\n", writtenSize);
            abort();
        }
        if (static_cast<uint64_t>(consumed) != uint64_t{loadBigEndian32(block)} + 4) {
            fprintf(stderr, "decoded block consumed %ld bytes\n", consumed);
            abort();
        }
    }
    free(written);
    return 0;
}
