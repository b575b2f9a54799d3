/*
 * Reads a whole PNG file into memory. It takes the bit depth and colour type straight from their
 * fixed header bytes, then uses libpng's simplified API to report size and palette and to expand
 * every pixel to 8-bit RGB.
 */
#include "png_read.h"

#include <png.h>

#include <fstream>
#include <iterator>

bool readPngPicture(const std::string &path, PngPicture *picture, std::string *error)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields no bytes and is reported as not a PNG file.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The header chunk stands at a fixed place: signature, length, "IHDR", width, height,
    // bit depth, colour type.
    if (bytes.size() < 33 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
        *error = path + ": not a PNG file";
        return false;
    }
    // Offsets: 8 signature + 4 length + 4 type + 4 width + 4 height = 24 for the bit depth, then
    // 25 for the colour type.
    picture->bitDepth = bytes[24];
    picture->colorType = bytes[25];
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        *error = path + ": " + image.message;
        return false;
    }
    picture->width = image.width;
    picture->height = image.height;
    picture->paletteSize = image.colormap_entries;
    image.format = PNG_FORMAT_RGB;
    // Three bytes per pixel: 64x32 gives 6144.
    picture->rgb.assign(PNG_IMAGE_SIZE(image), 0);
    // A row stride of 0 means rows are packed with no gap.
    if (!png_image_finish_read(&image, nullptr, picture->rgb.data(), 0, nullptr)) {
        *error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}
