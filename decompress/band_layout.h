// Re-layout of a decoded band (byte-columns one after the other) into a band
// bitmap (lines one after the other), inverting every bit on the way.
#pragma once

#include <cstddef>
#include <cstdint>

// bitmap[y * rowBytes + x] = ~decoded[x * height + y] for every byte-column x and line y.
// Both buffers hold rowBytes * height bytes and must not overlap.
void layOutBand(const uint8_t *decoded, uint8_t *bitmap, size_t rowBytes, size_t height);
