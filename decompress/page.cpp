// Band stream of one page: band records, colour layers and the PBM files.
#include "decompress.h"
#include "layer_file.h"

#include <cerrno>

const uint8_t zeroBlock[1024] = {};

namespace {

constexpr int kEndOfPage = 1;
constexpr int kBandRecord = 12;
constexpr int kCompressionVersion = 17;
constexpr uint64_t kMaxBlankRun = uint64_t{1} << 32;

struct Layer {
    FILE *PageContext::*file;
    const char *name;
    int code;
};

// The colour layers of an SPLc page in the order their blank bands and PBM files go.
const Layer kColorLayers[] = {
    {&PageContext::cyanLayer, "cyan", 1},
    {&PageContext::magentaLayer, "magenta", 2},
    {&PageContext::yellowLayer, "yellow", 3},
    {&PageContext::blackLayer, "black", 4},
};
const Layer kBlackLayerOnly[] = {
    {&PageContext::blackLayer, "black", 4},
};

struct LayerList {
    const Layer *layers;
    size_t count;
};

LayerList pageLayers(int optionFlags)
{
    if (optionFlags & kOptionColor)
        return {kColorLayers, 4};
    return {kBlackLayerOnly, 1};
}

// Reads one byte as a signed 8-bit value, -1 at the end of the stream. False at a read
// error, which ends the page at once (the caller of decodePage reports it).
bool readSigned8(FILE *in, int *value)
{
    int c = getc(in);
    *value = static_cast<int8_t>(c);
    return c != EOF || !ferror(in);
}

// Drops the layer files of a page that failed, and with them its new PBM files.
void dropLayers(PageContext *context)
{
    for (const Layer &layer : kColorLayers) {
        FILE *&file = context->*layer.file;
        if (file != nullptr)
            dropLayerFile(file);
        file = nullptr;
    }
}

// Opens the layer files of the page, each the new PBM file of its layer: black first,
// then cyan, magenta, yellow.
bool createLayers(int optionFlags, PageContext *context)
{
    static const Layer *const kCreationOrder[] = {
        &kColorLayers[3],
        &kColorLayers[0],
        &kColorLayers[1],
        &kColorLayers[2],
    };
    size_t count = (optionFlags & kOptionColor) ? 4 : 1;
    for (size_t i = 0; i < count; ++i) {
        FILE *file = openLayerFile(context->pageNumber, kCreationOrder[i]->name);
        if (file == nullptr) {
            fprintf(stderr, "Cannot create temporary file (errno=%i)\n", errno);
            return false;
        }
        context->*kCreationOrder[i]->file = file;
    }
    return true;
}

FILE *layerOfCode(PageContext *context, int code)
{
    return context->*kColorLayers[code - 1].file;
}

// Reads an SPL2 band body: the version byte and one block for the black layer.
bool decodeBlackBand(FILE *in, PageContext *context, uint16_t width, uint16_t height)
{
    int version;
    if (!readSigned8(in, &version))
        return false;
    if (version != kCompressionVersion) {
        fprintf(stderr, "Invalid compression version (%i)\n", version);
        return false;
    }
    return decompressBand(in, context->blackLayer, width, height);
}

// Reads an SPLc band body: the layer entries up to the terminator, then blank bands
// for the layers the band leaves out.
bool decodeColorBand(FILE *in, PageContext *context, uint16_t width, uint16_t height)
{
    unsigned seenColors = 0;
    int code;
    if (!readSigned8(in, &code))
        return false;
    while (code >= 1 && code <= 4) {
        unsigned bit = 1u << code;
        if (seenColors & bit) {
            fprintf(stderr, "Color still specified for this band (%i, band %i)!\n", code, context->bandIndex);
            return false;
        }
        seenColors |= bit;
        int version;
        if (!readSigned8(in, &version))
            return false;
        if (version != kCompressionVersion) {
            fprintf(stderr, "Invalid compression version (%i)\n", version);
            return false;
        }
        if (!decompressBand(in, layerOfCode(context, code), width, height) || !readSigned8(in, &code))
            return false;
    }
    if (code >= 5) {
        fprintf(stderr, "Invalid color layer (%i)\n", code);
        return false;
    }
    for (const Layer &layer : kColorLayers)
        if (!(seenColors & (1u << layer.code)) && !writeBlankBand(context->*layer.file, width, height))
            return false;
    return true;
}

// Writes the page's PBM files. A file that cannot be created or written is reported, and the
// others are still written; the run then ends with a failure status (pbmFileLost).
void writePageFiles(int optionFlags, PageContext *context)
{
    LayerList list = pageLayers(optionFlags);
    uint16_t width = static_cast<uint16_t>(context->pageWidth);
    uint32_t height = static_cast<uint32_t>(context->pageHeight);
    for (size_t i = 0; i < list.count; ++i) {
        bool saved = writeLayerPbm(&(context->*list.layers[i].file), context->pageNumber, list.layers[i].name,
                                   width, height);
        context->pbmFileLost = context->pbmFileLost || !saved;
    }
}

// At the page's first band with a width, before anything has been written: each layer's
// body goes behind room for a header whose height has the digits that the paper size
// predicts.
void reserveHeaders(int optionFlags, PageContext *context, uint16_t width)
{
    LayerList list = pageLayers(optionFlags);
    for (size_t i = 0; i < list.count; ++i)
        reserveLayerHeader(context->*list.layers[i].file, context->pageNumber, list.layers[i].name, width,
                           context->paperHeight);
}

// Reads one band record after its tag and decodes its body. Returns false after a message.
bool decodeBandRecord(FILE *in, int optionFlags, PageContext *context)
{
    uint8_t header[5] = {};
    size_t delivered = fread(header, 1, sizeof header, in);
    if (delivered < sizeof header && ferror(in))
        return false;
    // A header cut short by the end of the stream: missing fields read as 0, a missing
    // band number as the one expected; the body's first byte then reports the end.
    uint8_t bandNumber = delivered >= 1 ? header[0] : static_cast<uint8_t>(context->bandIndex + 1);
    uint16_t width = static_cast<uint16_t>(header[1] << 8 | header[2]);
    uint16_t height = static_cast<uint16_t>(header[3] << 8 | header[4]);
    if (uint64_t{width} * height > kMaxBandPixels) {
        fprintf(stderr, "Band too large (%ix%i)\n", width, height);
        return false;
    }
    if (context->pageWidth == 0 && width != 0)
        reserveHeaders(optionFlags, context, width);
    if (!fillSkippedBands(optionFlags, context, bandNumber, height, width))
        return false;
    if (context->pageWidth == 0)
        context->pageWidth = width;
    context->pageHeight += height;
    printf(".");
    if (optionFlags & kOptionColor)
        return decodeColorBand(in, context, width, height);
    return decodeBlackBand(in, context, width, height);
}

bool decodeBandStream(FILE *in, int optionFlags, PageContext *context)
{
    for (;;) {
        if (ferror(in))
            return false;
        if (feof(in)) {
            fprintf(stderr, "End of file..F\n");
            return false;
        }
        int tag;
        if (!readSigned8(in, &tag))
            return false;
        if (tag == kEndOfPage) {
            printf("\n");
            writePageFiles(optionFlags, context);
            return true;
        }
        if (tag != kBandRecord) {
            fprintf(stderr, "Bad header signature (%i)\n", tag);
            return false;
        }
        if (!decodeBandRecord(in, optionFlags, context))
            return false;
    }
}

}  // namespace

bool decodePage(FILE *in, int optionFlags, PageContext *context)
{
    if (!createLayers(optionFlags, context)) {
        dropLayers(context);
        return false;
    }
    context->bandIndex = -1;
    context->pageWidth = 0;
    context->pageHeight = 0;
    printf("Decompressing");
    if (!decodeBandStream(in, optionFlags, context)) {
        dropLayers(context);
        return false;
    }
    return true;
}

bool fillSkippedBands(int optionFlags, PageContext *context, uint8_t bandNumber, uint16_t height,
                      uint16_t width)
{
    context->bandIndex += 1;
    int32_t expected = context->bandIndex;
    if (bandNumber == expected)
        return true;
    if (bandNumber < expected) {
        fprintf(stderr, "Bad band number (%i, expected %i)\n", bandNumber, expected);
        return false;
    }
    uint64_t gap = static_cast<uint64_t>(bandNumber - expected);
    uint64_t blankBytes = gap * bandByteCount(width, height);
    if (blankBytes >= kMaxBlankRun) {
        fprintf(stderr, "Missing bands too large (%i)\n", static_cast<int>(gap));
        return false;
    }
    LayerList list = pageLayers(optionFlags);
    for (size_t i = 0; i < list.count; ++i)
        if (!appendZerosToLayer(context->*list.layers[i].file, blankBytes))
            return false;
    context->pageHeight += static_cast<int32_t>(height * gap);
    context->bandIndex = bandNumber;
    return true;
}

bool writeBlankBand(FILE *layer, uint16_t width, uint16_t height)
{
    return appendZerosToLayer(layer, bandByteCount(width, height));
}
