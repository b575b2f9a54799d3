// io_floor: I/O of a run of decompress with no decoding, to time decompress against.
// Both modes read the input file once and write the PBM files with the same header
// lines, replacing files of those names as decompress does.
//   copy: each band's byte count goes to each layer's temporary file in one write per
//         band, then every layer file is copied into its PBM file through an 8192-byte
//         buffer (the I/O decompress did before the kernel copied and wrote in place);
//   once: each PBM file's bytes are written once, in writes of 1 MiB.
// usage: io_floor copy|once LAYERS WIDTH HEIGHT BAND_HEIGHT INPUT   (LAYERS: 1 or 4)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const kLayerNames[] = {"cyan", "magenta", "yellow", "black"};

bool parseNumber(const char *text, unsigned long max, unsigned long *value)
{
    char *end = nullptr;
    unsigned long n = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || n == 0 || n > max)
        return false;
    *value = n;
    return true;
}

bool readWhole(const char *path)
{
    FILE *in = fopen(path, "r");
    if (in == nullptr)
        return false;
    static char buffer[1 << 20];
    while (fread(buffer, 1, sizeof buffer, in) == sizeof buffer) {
    }
    bool ok = !ferror(in);
    fclose(in);
    return ok;
}

// Opens page0000-<name>.pbm and writes its header lines.
FILE *startPbm(const char *name, unsigned width, unsigned height)
{
    char path[32];
    snprintf(path, sizeof path, "page0000-%s.pbm", name);
    FILE *pbm = fopen(path, "w");
    if (pbm != nullptr &&
        fprintf(pbm, "P4\n# Page 0 ~ %s layer --- decoded by decompress\n%u %u\n", name, width, height) < 0) {
        fclose(pbm);
        return nullptr;
    }
    return pbm;
}

bool finishPbm(FILE *pbm, const char *name)
{
    bool ok = fclose(pbm) == 0;
    printf("Saving page to page0000-%s.pbm\n", name);
    return ok;
}

bool copyToPbm(FILE *layer, const char *name, unsigned width, unsigned height)
{
    FILE *pbm = startPbm(name, width, height);
    if (pbm == nullptr)
        return false;
    bool ok = fseek(layer, 0, SEEK_SET) == 0;
    static char buffer[8192];
    size_t got;
    while (ok && (got = fread(buffer, 1, sizeof buffer, layer)) > 0)
        ok = fwrite(buffer, 1, got, pbm) == got;
    return finishPbm(pbm, name) && ok;
}

bool writeThroughTemporaryFiles(size_t first, size_t rowBytes, unsigned long width, unsigned long height,
                                unsigned long bandHeight)
{
    std::vector<char> band(rowBytes * bandHeight, 0x55);
    FILE *files[4] = {};
    for (size_t i = first; i < 4; ++i)
        if ((files[i] = tmpfile()) == nullptr)
            return false;
    for (unsigned long y = 0; y < height; y += bandHeight) {
        unsigned long lines = height - y < bandHeight ? height - y : bandHeight;
        for (size_t i = first; i < 4; ++i)
            if (fwrite(band.data(), 1, rowBytes * lines, files[i]) != rowBytes * lines)
                return false;
    }
    for (size_t i = first; i < 4; ++i) {
        if (!copyToPbm(files[i], kLayerNames[i], unsigned(width), unsigned(height)))
            return false;
        fclose(files[i]);
    }
    return true;
}

bool writeOnce(size_t first, size_t rowBytes, unsigned long width, unsigned long height)
{
    static char body[1 << 20];
    memset(body, 0x55, sizeof body);
    for (size_t i = first; i < 4; ++i) {
        FILE *pbm = startPbm(kLayerNames[i], unsigned(width), unsigned(height));
        if (pbm == nullptr || fflush(pbm) != 0)
            return false;
        bool ok = true;
        for (size_t left = rowBytes * height; ok && left > 0;) {
            size_t piece = left < sizeof body ? left : sizeof body;
            ok = fwrite(body, 1, piece, pbm) == piece;
            left -= piece;
        }
        if (!finishPbm(pbm, kLayerNames[i]) || !ok)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned long layers, width, height, bandHeight;
    bool once = argc == 7 && strcmp(argv[1], "once") == 0;
    if (argc != 7 || (!once && strcmp(argv[1], "copy") != 0) || !parseNumber(argv[2], 4, &layers) ||
        (layers != 1 && layers != 4) || !parseNumber(argv[3], 65535, &width) ||
        !parseNumber(argv[4], 1ul << 24, &height) || !parseNumber(argv[5], 65535, &bandHeight)) {
        fprintf(stderr, "usage: io_floor copy|once LAYERS WIDTH HEIGHT BAND_HEIGHT INPUT\n");
        return 2;
    }
    if (!readWhole(argv[6])) {
        fprintf(stderr, "io_floor: cannot read %s\n", argv[6]);
        return 1;
    }
    size_t rowBytes = (width + 7) / 8;
    const size_t first = 4 - layers;
    bool ok = once ? writeOnce(first, rowBytes, width, height)
                   : writeThroughTemporaryFiles(first, rowBytes, width, height, bandHeight);
    return ok ? 0 : 1;
}
