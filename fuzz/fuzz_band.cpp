// Fuzz target: one band block through decompressBand.
//
// Input: as band_input.h describes. Besides the sanitizers, every run checks what a
// caller relies on: a refused block writes nothing to the layer file, a decoded one
// appends exactly one band byte count and leaves the stream just past its trailer.
#include "band_input.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BandInput input;
    if (!parseBandInput(data, size, &input))
        return 0;
    uint16_t width = input.width, height = input.height;
    FILE *in = fmemopen(const_cast<uint8_t *>(input.block), input.blockSize, "rb");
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
        if (static_cast<uint64_t>(consumed) != uint64_t{loadBigEndian32(input.block)} + 4) {
            fprintf(stderr, "decoded block consumed %ld bytes\n", consumed);
            abort();
        }
    }
    free(written);
    return 0;
}
