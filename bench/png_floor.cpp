// png_floor: what the compression of a picture written by decompress -p costs, to time
// decompress -p against. Reads the picture's rows back (libpng), then, each timed as the
// median of RUNS runs in memory:
//   zlib: the rows, each behind its filter byte 0, through deflate at level 1 with
//         libpng's window and memory settings: the floor that zlib's fastest level allows;
//   png FILTER: the rows written again through libpng at level 1 with that filter (none,
//         sub, up, avg, paeth, all: libpng's choice per row), with the size each gives.
// usage: png_floor PICTURE.png [RUNS]
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Picture {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    std::vector<png_color> palette;
    size_t rowBytes = 0;
    std::vector<uint8_t> rows;  // height rows of rowBytes, packed as in the file
};

bool readPicture(const char *path, Picture *picture)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(png, info);
    int colorType = 0;
    png_get_IHDR(png, info, &picture->width, &picture->height, &picture->bitDepth, &colorType, nullptr, nullptr,
                 nullptr);
    png_colorp palette = nullptr;
    int colors = 0;
    if (colorType != PNG_COLOR_TYPE_PALETTE || png_get_PLTE(png, info, &palette, &colors) == 0)
        png_error(png, "not a palette picture");
    picture->palette.assign(palette, palette + colors);
    picture->rowBytes = png_get_rowbytes(png, info);
    picture->rows.resize(picture->rowBytes * picture->height);
    for (png_uint_32 y = 0; y < picture->height; ++y)
        png_read_row(png, picture->rows.data() + y * picture->rowBytes, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(file);
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    return n % 2 != 0 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

// Deflates the filtered stream (filter byte 0, row) at level 1; returns the seconds and
// sets *size to the compressed bytes.
double deflateRows(const Picture &picture, size_t *size)
{
    std::vector<uint8_t> raw;
    raw.reserve((picture.rowBytes + 1) * picture.height);
    for (png_uint_32 y = 0; y < picture.height; ++y) {
        raw.push_back(0);
        const uint8_t *row = picture.rows.data() + y * picture.rowBytes;
        raw.insert(raw.end(), row, row + picture.rowBytes);
    }
    static std::vector<uint8_t> out(1 << 20);
    auto start = std::chrono::steady_clock::now();
    z_stream stream = {};
    deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = raw.data();
    stream.avail_in = static_cast<uInt>(raw.size());
    *size = 0;
    int result;
    do {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        result = deflate(&stream, Z_FINISH);
        *size += out.size() - stream.avail_out;
    } while (result == Z_OK);
    deflateEnd(&stream);
    return secondsSince(start);
}

struct Sink {
    size_t bytes;
};

void countBytes(png_structp png, png_bytep, size_t length)
{
    static_cast<Sink *>(png_get_io_ptr(png))->bytes += length;
}

void flushNothing(png_structp) {}

// Writes the picture through libpng at level 1 with `filters`; returns the seconds and
// sets *size to the file's bytes.
double writePicture(const Picture &picture, int filters, size_t *size)
{
    Sink sink = {0};
    auto start = std::chrono::steady_clock::now();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        fprintf(stderr, "png_floor: libpng failed\n");
        exit(1);
    }
    png_set_write_fn(png, &sink, countBytes, flushNothing);
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, picture.palette.data(), static_cast<int>(picture.palette.size()));
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_compression_buffer_size(png, 256 * 1024);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < picture.height; ++y)
        png_write_row(png, picture.rows.data() + y * picture.rowBytes);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    *size = sink.bytes;
    return secondsSince(start);
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = argc == 3 ? atoi(argv[2]) : 5;
    Picture picture;
    if (argc < 2 || argc > 3 || runs < 1 || !readPicture(argv[1], &picture)) {
        fprintf(stderr, "usage: png_floor PICTURE.png [RUNS]   (a palette PNG file)\n");
        return 2;
    }
    printf("picture %ux%u, %d bits per pixel, %zu bytes of rows\n", picture.width, picture.height, picture.bitDepth,
           picture.rows.size());
    std::vector<double> times;
    size_t size = 0;
    for (int i = 0; i < runs; ++i)
        times.push_back(deflateRows(picture, &size));
    printf("zlib level 1 alone: %.3f s, %zu bytes (median of %d)\n", median(times), size, runs);
    const struct {
        const char *name;
        int filters;
    } filters[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},     {"up", PNG_FILTER_UP},
                   {"avg", PNG_FILTER_AVG},   {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
    for (const auto &filter : filters) {
        times.clear();
        for (int i = 0; i < runs; ++i)
            times.push_back(writePicture(picture, filter.filters, &size));
        printf("libpng level 1, filter %-5s: %.3f s, %zu bytes (median of %d)\n", filter.name, median(times), size,
               runs);
    }
    return 0;
}
