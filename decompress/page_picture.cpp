// The picture of a page, composed from its layers and written through libpng.
#include "page_picture.h"
#include "decompress.h"

#include <png.h>

#include <fcntl.h>

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

// zlib's fastest level: the picture is for looking at while debugging, and a page at
// 1200 dpi has 140 million pixels. Unfiltered lines: the indices of a palette picture
// are not magnitudes that a difference filter could predict.
constexpr int kCompressionLevel = 1;
// Bytes of compressed data per IDAT chunk.
constexpr size_t kChunkBytes = 256 * 1024;

/*
 * Palette index of a pixel: cyan, magenta, yellow and black ink as bits 3 to 0. A colour
 * ink takes its complementary primary from the white of the paper (cyan absorbs red,
 * magenta green, yellow blue), and black covers whatever is under it.
 */
constexpr unsigned kCyanBit = 8, kMagentaBit = 4, kYellowBit = 2, kBlackBit = 1;

png_color inkColor(unsigned index)
{
    if (index & kBlackBit)
        return {0, 0, 0};
    auto left = [index](unsigned ink) { return static_cast<png_byte>(index & ink ? 0 : 255); };
    return {left(kCyanBit), left(kMagentaBit), left(kYellowBit)};
}

/*
 * spread[b]: the 8 pixels of a layer byte b (most significant bit leftmost) as 8 four-bit
 * palette indices, two to a byte with the left pixel in the high half, the ink as bit 0 of
 * each index. Shifted left by up to 3, each index stays inside its own half-byte, so the
 * four layers combine in one 32-bit word whatever the machine's byte order.
 */
struct SpreadTable {
    uint32_t spread[256];
    SpreadTable()
    {
        for (unsigned b = 0; b < 256; ++b) {
            uint8_t bytes[4] = {};
            for (unsigned pixel = 0; pixel < 8; ++pixel)
                if (b & (0x80u >> pixel))
                    bytes[pixel / 2] |= pixel % 2 == 0 ? 0x10 : 0x01;
            memcpy(&spread[b], bytes, sizeof bytes);
        }
    }
};
const SpreadTable kSpread;

void onPngError(png_structp png, png_const_charp message)
{
    PagePicture *picture = static_cast<PagePicture *>(png_get_error_ptr(png));
    if (picture->problem[0] == '\0')
        snprintf(picture->problem, sizeof picture->problem, "%s", message);
    png_longjmp(png, 1);
}

// libpng warns only of settings this file never makes; nothing for the user.
void onPngWarning(png_structp, png_const_charp) {}

void writePngData(png_structp png, png_bytep data, size_t length)
{
    PagePicture *picture = static_cast<PagePicture *>(png_get_io_ptr(png));
    if (fwrite(data, 1, length, picture->output.stream) != length) {
        snprintf(picture->problem, sizeof picture->problem, "%s", strerror(errno != 0 ? errno : EIO));
        png_error(png, "write error");
    }
}

// The stream is flushed when the file is placed.
void flushPngData(png_structp) {}

/*
 * The functions that call libpng: an error inside it returns here through setjmp, with
 * picture->problem set. They hold no object with a destructor, which the jump would
 * skip.
 */
bool startPng(PagePicture *picture)
{
    png_structp png = picture->png;
    png_infop info = picture->info;
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, picture, writePngData, flushPngData);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, picture->width, picture->height, picture->color ? 4 : 1, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[16];
    int colors = picture->color ? 16 : 2;
    for (int index = 0; index < colors; ++index)
        palette[index] = inkColor(picture->color ? unsigned(index) : index != 0 ? kBlackBit : 0);
    png_set_PLTE(png, info, palette, colors);
    png_set_compression_level(png, kCompressionLevel);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_buffer_size(png, kChunkBytes);
    png_write_info(png, info);
    return true;
}

bool writePngRow(PagePicture *picture)
{
    if (setjmp(png_jmpbuf(picture->png)))
        return false;
    png_write_row(picture->png, picture->row);
    return true;
}

bool endPng(PagePicture *picture)
{
    if (setjmp(png_jmpbuf(picture->png)))
        return false;
    png_write_end(picture->png, picture->info);
    return true;
}

// Frees what libpng and the picture hold; the file stays open.
void releasePng(PagePicture *picture)
{
    if (picture->png != nullptr)
        png_destroy_write_struct(&picture->png, picture->info != nullptr ? &picture->info : nullptr);
    picture->png = nullptr;
    picture->info = nullptr;
    free(picture->row);
    free(picture->zeros);
    picture->row = nullptr;
    picture->zeros = nullptr;
}

// Says why the picture could not be written, and drops it. Returns false.
bool failPicture(PagePicture *picture)
{
    fprintf(stderr, "Cannot write file %s: %s\n", picture->shownName,
            picture->problem[0] != '\0' ? picture->problem : "write error");
    dropPagePicture(picture);
    return false;
}

size_t rowBytesOf(uint32_t width)
{
    return (size_t{width} + 7) / 8;
}

// Clears the bits and half-bytes of the row that lie past the page's right edge.
void clearPastEdge(PagePicture *picture)
{
    uint32_t width = picture->width;
    if (picture->color && width % 2 != 0)
        picture->row[width / 2] &= 0xF0;
    if (!picture->color && width % 8 != 0)
        picture->row[width / 8] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
}

// Composes line `y` of a band into the row: `used` bytes of each layer's line, white
// past them.
void composeRow(PagePicture *picture, const uint8_t *const lines[4], size_t used)
{
    uint8_t *row = picture->row;
    if (!picture->color) {
        memcpy(row, lines[3], used);
        memset(row + used, 0, picture->rowCapacity - used);
    } else {
        const uint32_t *spread = kSpread.spread;
        for (size_t x = 0; x < used; ++x) {
            uint32_t indices = spread[lines[0][x]] << 3 | spread[lines[1][x]] << 2 | spread[lines[2][x]] << 1 |
                               spread[lines[3][x]];
            memcpy(row + 4 * x, &indices, sizeof indices);
        }
        memset(row + 4 * used, 0, picture->rowCapacity - 4 * used);
    }
    clearPastEdge(picture);
}

}  // namespace

void formatPictureName(char (&shown)[kShownNameBytes], const OutputDirectory *directory, int32_t pageNumber)
{
    char name[32];
    snprintf(name, sizeof name, "page%04i.png", pageNumber);
    formatShownName(shown, directory != nullptr ? directory->name : nullptr, name);
}

bool openPagePicture(PagePicture *picture, const OutputDirectory *directory, int32_t pageNumber, bool color,
                     uint32_t width, uint32_t height)
{
    dropPagePicture(picture);
    picture->color = color;
    picture->width = width;
    picture->height = height;
    picture->rowsWritten = 0;
    picture->problem[0] = '\0';
    formatPictureName(picture->shownName, directory, pageNumber);
    char name[32];
    snprintf(name, sizeof name, "page%04i.png", pageNumber);
    if (!openOutputFile(directory != nullptr ? directory->fd : AT_FDCWD, name, &picture->output)) {
        fprintf(stderr, "Cannot create temporary file (errno=%i)\n", errno);
        return false;
    }
    // Four bytes of the row for each byte of a layer's line.
    picture->rowCapacity = rowBytesOf(width) * (color ? 4 : 1);
    picture->row = static_cast<uint8_t *>(malloc(picture->rowCapacity));
    picture->zeros = static_cast<uint8_t *>(calloc(rowBytesOf(width), 1));
    picture->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, picture, onPngError, onPngWarning);
    if (picture->png != nullptr)
        picture->info = png_create_info_struct(picture->png);
    if (picture->row == nullptr || picture->zeros == nullptr || picture->info == nullptr) {
        snprintf(picture->problem, sizeof picture->problem, "%s", strerror(ENOMEM));
        return failPicture(picture);
    }
    return startPng(picture) || failPicture(picture);
}

bool addBandToPicture(PagePicture *picture, const uint8_t *const layers[4], uint16_t width, uint16_t height)
{
    if (picture->output.stream == nullptr)
        return true;
    if (height > picture->height - picture->rowsWritten) {
        snprintf(picture->problem, sizeof picture->problem, "the page grew while it was decoded");
        return failPicture(picture);
    }
    size_t bandRowBytes = rowBytesOf(width);
    size_t used = bandRowBytes < rowBytesOf(picture->width) ? bandRowBytes : rowBytesOf(picture->width);
    const uint8_t *lines[4];
    for (uint16_t y = 0; y < height; ++y) {
        for (int i = 0; i < 4; ++i)
            lines[i] = layers[i] != nullptr ? layers[i] + size_t{y} * bandRowBytes : picture->zeros;
        composeRow(picture, lines, used);
        if (!writePngRow(picture))
            return failPicture(picture);
        picture->rowsWritten += 1;
    }
    return true;
}

bool addBlankLinesToPicture(PagePicture *picture, uint64_t lines)
{
    if (picture->output.stream == nullptr)
        return true;
    if (lines > picture->height - picture->rowsWritten) {
        snprintf(picture->problem, sizeof picture->problem, "the page grew while it was decoded");
        return failPicture(picture);
    }
    memset(picture->row, 0, picture->rowCapacity);
    for (uint64_t line = 0; line < lines; ++line) {
        if (!writePngRow(picture))
            return failPicture(picture);
        picture->rowsWritten += 1;
    }
    return true;
}

bool finishPagePicture(PagePicture *picture)
{
    if (picture->rowsWritten != picture->height) {
        snprintf(picture->problem, sizeof picture->problem, "the page shrank while it was decoded");
        return failPicture(picture);
    }
    if (!endPng(picture))
        return failPicture(picture);
    releasePng(picture);
    bool otherNames = false;
    PlaceResult result = placeOutputFile(&picture->output, &otherNames);
    return reportPlaced(result, picture->shownName, otherNames);
}

void dropPagePicture(PagePicture *picture)
{
    releasePng(picture);
    if (picture->output.stream != nullptr)
        dropOutputFile(&picture->output);
}
