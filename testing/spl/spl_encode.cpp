// spl-encode: writes an SPL2 or SPLc page stream from PBM files or from generated
// content, for tests, benchmarks and the demo.
#include "splwriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char kUsage[] = "usage: spl-encode [-c] [-g] [-b band_height] [-d dpi] [-s seed] [-p prefix]\n"
                      "                  (in.pbm | cyan.pbm magenta.pbm yellow.pbm black.pbm |\n"
                      "                   -t WIDTHxHEIGHT | -f WIDTHxHEIGHT | -r WIDTHxHEIGHT) out.spl\n"
                      "  -c  SPLc (four layers; one PBM goes to the black layer, -t adds colour)\n"
                      "  -g  leave blank bands and blank layers out of the stream\n"
                      "  -b  band height in lines (default 128)\n"
                      "  -d  resolution the page header states, a multiple of 100 dpi (default 600)\n"
                      "  -t  text-like page of that size (9920x14032: A4 at 1200 dpi)\n"
                      "  -f  dense page of that size: a halftoned picture across the whole page\n"
                      "  -r  random bitmap of that size\n"
                      "  -s  seed of the generated content (default 1)\n"
                      "  -p  also write the source layers as <prefix>-<layer>.pbm\n";

// Indexed like the layers array: cyan, magenta and yellow at 0 to 2, and black at 3, the only
// layer SPL2 encodes.
const char *const kLayerNames[] = {"cyan", "magenta", "yellow", "black"};

bool parseNumber(const char *text, unsigned long max, unsigned long *value)
{
    char *end = nullptr;
    // errno is cleared so that an ERANGE from strtoul can be detected; a leading minus is refused
    // because strtoul would negate the value and accept it.
    errno = 0;
    unsigned long n = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n > max || text[0] == '-')
        return false;
    *value = n;
    return true;
}

// Splits at the first x, with the width up to 65535 and the height up to 2^24: 9920x14032 gives
// 9920 and 14032, while 10x20x30 fails on the height 20x30.
bool parseSize(const char *text, uint32_t *width, uint32_t *height)
{
    std::string s(text);
    size_t x = s.find('x');
    unsigned long w, h;
    if (x == std::string::npos || !parseNumber(s.substr(0, x).c_str(), 65535, &w) ||
        !parseNumber(s.substr(x + 1).c_str(), 1u << 24, &h))
        return false;
    *width = static_cast<uint32_t>(w);
    *height = static_cast<uint32_t>(h);
    return true;
}

// Bad values end with status 1, while malformed command lines print the usage and end with 2.
int fail(const std::string &message)
{
    fprintf(stderr, "spl-encode: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    bool color = false;
    spl::PageOptions options;
    unsigned long seed = 1;
    const char *textSize = nullptr;
    const char *randomSize = nullptr;
    const char *denseSize = nullptr;
    const char *prefix = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "cgb:d:s:t:f:r:p:h")) != -1) {
        unsigned long n;
        switch (opt) {
        case 'c':
            color = true;
            break;
        case 'g':
            options.skipBlankBands = true;
            options.skipBlankLayers = true;
            break;
        case 'b':
            if (!parseNumber(optarg, 65535, &n) || n == 0)
                return fail("bad band height: " + std::string(optarg));
            options.bandHeight = static_cast<uint16_t>(n);
            break;
        case 'd':
            // The header keeps hundreds of dpi in one byte, so 600 is stored as 6, and 25500 (255)
            // is the largest value accepted.
            if (!parseNumber(optarg, 25500, &n) || n == 0 || n % 100 != 0)
                return fail("bad resolution: " + std::string(optarg));
            options.settings.resolution = static_cast<uint8_t>(n / 100);
            break;
        case 's':
            if (!parseNumber(optarg, 0xFFFFFFFFul, &n))
                return fail("bad seed: " + std::string(optarg));
            seed = n;
            break;
        case 't':
            textSize = optarg;
            break;
        case 'f':
            denseSize = optarg;
            break;
        case 'r':
            randomSize = optarg;
            break;
        case 'p':
            prefix = optarg;
            break;
        case 'h':
            fputs(kUsage, stdout);
            return 0;
        default:
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // The last argument is always the output; inputs counts the positional arguments before it and
    // is negative when there are none.
    int inputs = argc - optind - 1;
    // When more than one of -t, -f and -r is given, -t takes precedence over -f, and -f over -r.
    const char *size = textSize ? textSize : denseSize ? denseSize : randomSize;
    bool generated = size != nullptr;
    // Generated content takes no input files; otherwise there must be one PBM, or four, and four
    // only with -c.
    if (inputs < 0 || (generated ? inputs != 0 : !(inputs == 1 || (color && inputs == 4)))) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char *output = argv[argc - 1];

    spl::ColorLayers layers;
    std::string error;
    uint32_t width = 0, height = 0;
    if (generated) {
        if (!parseSize(size, &width, &height))
            return fail("bad size: " + std::string(size));
        // The seed was checked against 0xFFFFFFFF, so narrowing it to 32 bits loses nothing.
        uint32_t s = static_cast<uint32_t>(seed);
        if (textSize && color) {
            layers = spl::makeColorPage(width, height, s);
        } else if (denseSize) {
            // In SPL2 the black layer alone is encoded.
            layers = spl::makeDensePage(width, height, s);
        } else {
            for (size_t i = 0; i < 4; ++i)
                layers[i] = spl::blankBitmap(width, height);
            layers[3] =
                textSize ? spl::makeTextPage(width, height, s) : spl::makeRandomBitmap(width, height, s);
            // Random colour pages fill cyan, magenta and yellow with seeds of their own, s + 1 to
            // s + 3.
            if (randomSize && color)
                for (uint32_t i = 0; i < 3; ++i)
                    layers[i] = spl::makeRandomBitmap(width, height, s + 1 + i);
        }
    } else if (inputs == 4) {
        for (int i = 0; i < 4; ++i)
            if (!spl::readPbm(argv[optind + i], &layers[i], &error))
                return fail(error);
    } else {
        if (!spl::readPbm(argv[optind], &layers[3], &error))
            return fail(error);
        // A single PBM becomes the black layer; the other three are blank bitmaps of its size, so
        // all four layers match.
        for (size_t i = 0; i < 3; ++i)
            layers[i] = spl::blankBitmap(layers[3].width, layers[3].height);
    }

    spl::Bytes stream;
    // SPL2 encodes the black layer alone, and the other three are ignored.
    bool ok = color ? spl::encodeSplcPage(layers, options, &stream, &error)
                    : spl::encodeSpl2Page(layers[3], options, &stream, &error);
    if (!ok || !spl::writeBytes(output, stream, &error))
        return fail(error);
    if (prefix != nullptr) {
        // With -c all four layers are written, otherwise only black (index 3); a failure here
        // still exits with 1 after the stream has been written.
        for (size_t i = color ? 0 : 3; i < 4; ++i) {
            std::string path = std::string(prefix) + "-" + kLayerNames[i] + ".pbm";
            if (!spl::writeBytes(path, spl::formatPbm(layers[i]), &error))
                return fail(error);
        }
    }
    return 0;
}
