// The band decompressor exactly as its algorithm is written: one token byte at a time,
// back-references copied byte by byte, the re-layout computed position by position.
// The baseline of the decode benchmark and the second opinion that the differential
// fuzz target holds decompressBand to. Lines are (width + 7) / 8 bytes apart, the
// layout decompress chose for widths that are not a multiple of 8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct PlainVerdict {
    bool decoded;  // the band bitmap was appended to out
    // Refused by one of the four checks whose message the format fixes (block length,
    // the two signatures, the size left for the verbatim bytes); `message` is that
    // message exactly. False for blocks outside the format, which are refused silently.
    bool definedRefusal;
    std::string message;
};

// Same contract as decompressBand, but prints nothing: the verdict says what happened.
PlainVerdict plainDecodeBand(FILE *in, FILE *out, uint16_t width, uint16_t height);
