// Fuzz target: decompressBand against the plain byte-at-a-time decoder, on one block.
//
// Input: as band_input.h describes. Each decoder reads the block from a stream of its
// own. They must reach the same verdict; a block both decode must give the same bytes
// and leave both streams just past its trailer, with nothing on stderr. Refusals:
// - the four whose message the format fixes (a block length of 135 or less, the
//   big-endian signature, any other wrong signature, a verbatim count past what the
//   length leaves) must come with that message exactly, after the same block bytes;
// - a block outside the format is the implementer's choice: a stream ending inside
//   the block, a length leaving no room for the trailer, a verbatim count or decoded
//   data larger than the band, a token needing more than the budget left, a distance
//   outside 1 to the position, a band above 2^31 - 8 pixels. There decompressBand may
//   refuse earlier than the plain decoder and in words of its own, but it must refuse,
//   print exactly one line and not read past the block.
#include "band_input.h"
#include "plain_decoder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Outcome {
    bool decoded;
    std::string bytes;  // what the decoder appended to its layer file
    std::string err;    // what it printed on stderr
    long consumed;      // block bytes it read
};

// A memory stream for the decoder to write into, and what it holds once closed.
struct MemoryFile {
    char *text = nullptr;
    size_t size = 0;
    FILE *file = open_memstream(&text, &size);

    std::string close()
    {
        if (file == nullptr || fclose(file) != 0)
            abort();
        std::string content(text, size);
        free(text);
        return content;
    }
};

FILE *openBlock(const BandInput &input)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(input.block), input.blockSize, "rb");
    if (in == nullptr)
        abort();
    return in;
}

Outcome runFast(const BandInput &input)
{
    FILE *in = openBlock(input);
    MemoryFile out, err;
    // The decoder prints on stderr; the C library lets the stream be swapped for a while.
    FILE *savedStderr = stderr;
    stderr = err.file;
    bool decoded = decompressBand(in, out.file, input.width, input.height);
    stderr = savedStderr;
    Outcome outcome{decoded, out.close(), err.close(), ftell(in)};
    fclose(in);
    return outcome;
}

Outcome runPlain(const BandInput &input, PlainVerdict *verdict)
{
    FILE *in = openBlock(input);
    MemoryFile out;
    *verdict = plainDecodeBand(in, out.file, input.width, input.height);
    Outcome outcome{verdict->decoded, out.close(), verdict->message, ftell(in)};
    fclose(in);
    return outcome;
}

[[noreturn]] void disagree(const char *what, const Outcome &fast, const Outcome &plain)
{
    fprintf(stderr,
            "decoders disagree: %s\n"
            "  decompressBand: %s, %zu bytes out, %ld read, stderr \"%s\"\n"
            "  plain decoder:  %s, %zu bytes out, %ld read, message \"%s\"\n",
            what, fast.decoded ? "decoded" : "refused", fast.bytes.size(), fast.consumed, fast.err.c_str(),
            plain.decoded ? "decoded" : "refused", plain.bytes.size(), plain.consumed, plain.err.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    BandInput input;
    if (!parseBandInput(data, size, &input))
        return 0;
    PlainVerdict verdict;
    Outcome plain = runPlain(input, &verdict);
    Outcome fast = runFast(input);
    if (fast.decoded != plain.decoded)
        disagree("verdict", fast, plain);
    if (plain.decoded) {
        if (fast.bytes != plain.bytes)
            disagree("decoded bytes", fast, plain);
        if (fast.consumed != plain.consumed)
            disagree("bytes read", fast, plain);
        if (!fast.err.empty())
            disagree("message of a decoded block", fast, plain);
        return 0;
    }
    if (!fast.bytes.empty())
        disagree("bytes written by a refusal", fast, plain);
    if (verdict.definedRefusal) {
        if (fast.err != plain.err)
            disagree("message", fast, plain);
        if (fast.consumed != plain.consumed)
            disagree("bytes read before the refusal", fast, plain);
        return 0;
    }
    if (fast.err.empty() || fast.err.find('\n') != fast.err.size() - 1)
        disagree("not one line on stderr", fast, plain);
    if (input.blockSize >= 4 &&
        static_cast<uint64_t>(fast.consumed) > uint64_t{loadBigEndian32(input.block)} + 4)
        disagree("read past the block", fast, plain);
    return 0;
}
