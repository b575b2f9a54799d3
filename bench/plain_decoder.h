// The band decompressor exactly as its algorithm is written: one token byte at a time,
// back-references copied byte by byte, the re-layout computed position by position.
// Kept as the baseline of the decode benchmark and as a second opinion on its output.
#pragma once

#include <cstdint>
#include <cstdio>

// Same contract as decompressBand; refuses inconsistent blocks silently.
bool plainDecompressBand(FILE *in, FILE *out, uint16_t width, uint16_t height);
