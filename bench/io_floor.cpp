// io_floor: the I/O that a run of decompress cannot avoid, with no decoding, to time
// decompress against. Reads the input file once, then writes each band's byte count
// to each layer's temporary file in one write per band, and copies every layer file
// into its PBM file through an 8192-byte buffer, with the same header lines.
// usage: io_floor LAYERS WIDTH HEIGHT BAND_HEIGHT INPUT   (LAYERS: 1 or 4)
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
    static char buffer[65536];
    while (fread(buffer, 1, sizeof buffer, in) == sizeof buffer) {
    }
    bool ok = !ferror(in);
    fclose(in);
    return ok;
}

bool copyToPbm(FILE *layer, const char *name, unsigned width, unsigned height)
{
    char path[32];
    snprintf(path, sizeof path, "page0000-%s.pbm", name);
    FILE *pbm = fopen(path, "w");
    if (pbm == nullptr)
        return false;
    bool ok = fprintf(pbm, "P4\n# Page 0 ~ %s layer --- decoded by decompress\n%u %u\n", name,
                      width, height) > 0;
    ok = ok && fseek(layer, 0, SEEK_SET) == 0;
    static char buffer[8192];
    size_t got;
    while (ok && (got = fread(buffer, 1, sizeof buffer, layer)) > 0)
        ok = fwrite(buffer, 1, got, pbm) == got;
    ok = (fclose(pbm) == 0) && ok;
    printf("Saving page to %s\n", path);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned long layers, width, height, bandHeight;
    if (argc != 6 || !parseNumber(argv[1], 4, &layers) || (layers != 1 && layers != 4) ||
        !parseNumber(argv[2], 65535, &width) || !parseNumber(argv[3], 1ul << 24, &height) ||
        !parseNumber(argv[4], 65535, &bandHeight)) {
        fprintf(stderr, "usage: io_floor LAYERS WIDTH HEIGHT BAND_HEIGHT INPUT\n");
        return 2;
    }
    if (!readWhole(argv[5])) {
        fprintf(stderr, "io_floor: cannot read %s\n", argv[5]);
        return 1;
    }
    size_t rowBytes = (width + 7) / 8;
    std::vector<char> band(rowBytes * bandHeight, 0x55);
    const size_t first = 4 - layers;
    FILE *files[4] = {};
    for (size_t i = first; i < 4; ++i)
        if ((files[i] = tmpfile()) == nullptr)
            return 1;
    for (unsigned long y = 0; y < height; y += bandHeight) {
        unsigned long lines = height - y < bandHeight ? height - y : bandHeight;
        for (size_t i = first; i < 4; ++i)
            if (fwrite(band.data(), 1, rowBytes * lines, files[i]) != rowBytes * lines)
                return 1;
    }
    for (size_t i = first; i < 4; ++i) {
        if (!copyToPbm(files[i], kLayerNames[i], static_cast<unsigned>(width),
                       static_cast<unsigned>(height)))
            return 1;
        fclose(files[i]);
    }
    return 0;
}
