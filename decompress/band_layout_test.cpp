#include "band_layout.h"
#include "splwriter.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The block transpose against the one-byte-at-a-time definition, on sizes that hit
// full 8 x 8 blocks, partial strips on both edges, and degenerate bands.
TEST(LayOutBand, MatchesBytewiseLayoutOnAllEdgeShapes)
{
    std::mt19937 random(7);
    const size_t rowBytesCases[] = {1, 2, 7, 8, 9, 15, 16, 17, 33, 64, 1240};
    const size_t heightCases[] = {1, 3, 7, 8, 9, 16, 31, 33, 128};
    for (size_t rowBytes : rowBytesCases) {
        for (size_t height : heightCases) {
            SCOPED_TRACE(testing::Message() << rowBytes << " x " << height);
            spl::Bytes decoded(rowBytes * height);
            for (auto &b : decoded)
                b = static_cast<uint8_t>(random());
            spl::Bytes bitmap(decoded.size(), 0x5A);
            layOutBand(decoded.data(), bitmap.data(), rowBytes, height);
            uint16_t width = static_cast<uint16_t>(rowBytes * 8);
            EXPECT_EQ(bitmap, spl::decodedToBand(decoded.data(), width, uint16_t(height)));
        }
    }
}

}  // namespace
