// Reads a PNG file back through libpng, as a viewer would see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;        // as the file's header states it
    int colorType = 0;       // 3: indexed colour
    uint32_t paletteSize = 0;
    std::vector<uint8_t> rgb;  // width * height pixels, 3 bytes each, as libpng expands them
};

// False with the reason in *error when the file cannot be read or is no whole PNG file.
bool readPngPicture(const std::string &path, PngPicture *picture, std::string *error);
