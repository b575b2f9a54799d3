// Band stream of one page: band records, colour layers and the PBM files.
#include "decompress.h"
#include "band_records.h"
#include "layer_file.h"
#include "page_picture.h"

#include <cerrno>
#include <cstdlib>

const uint8_t zeroBlock[1024] = {};

namespace {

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
        FILE *file = openLayerFile(context->outputDirectory, context->pageNumber, kCreationOrder[i]->name);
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

/*
 * The picture of the page being decoded (kOptionPicture), and each layer's bitmap of
 * the band being decoded, which the picture is composed from at the band's end. The
 * decoder is single-threaded; the picture stays where it is (see openOutputFile).
 */
struct PictureWork {
    bool measured;   // its size was learnt by reading ahead
    bool empty;      // it has no pixels, so no picture
    PagePicture picture;
    uint8_t *bands[4];   // cyan, magenta, yellow, black
    size_t bandCapacity[4];
};
PictureWork pictureWork;

void dropPicture()
{
    dropPagePicture(&pictureWork.picture);
    for (int i = 0; i < 4; ++i) {
        free(pictureWork.bands[i]);
        pictureWork.bands[i] = nullptr;
        pictureWork.bandCapacity[i] = 0;
    }
}

// Learns the page's size by walking its band records in the look-ahead stream, and
// starts its picture. A page whose records do not hold up gets none: decoding it
// stops at the same record. Returns false after a message.
bool startPicture(FILE *in, int optionFlags, PageContext *context)
{
    dropPicture();
    PictureWork &work = pictureWork;
    work.empty = false;
    off_t position = ftello(in);
    PageSummary page;
    FILE *ahead = context->lookAhead;
    Variant variant = (optionFlags & kOptionColor) ? Variant::splc : Variant::spl2;
    work.measured = ahead != nullptr && position >= 0 && fseeko(ahead, position, SEEK_SET) == 0 &&
                    walkPage(ahead, nullptr, variant, false, true, &page);
    if (!work.measured)
        return true;
    work.empty = page.width == 0 || page.height <= 0;
    if (work.empty)
        return true;
    return openPagePicture(&work.picture, context->outputDirectory, context->pageNumber,
                           (optionFlags & kOptionColor) != 0, page.width, static_cast<uint32_t>(page.height));
}

// Ends the picture of a page that was decoded: puts it in place, or says why it has none.
// Returns false when the page has no picture.
bool finishPicture(PageContext *context)
{
    PictureWork &work = pictureWork;
    bool placed = false;
    if (work.picture.output.stream != nullptr) {
        placed = finishPagePicture(&work.picture);
    } else {
        char shown[kShownNameBytes];
        formatPictureName(shown, context->outputDirectory, context->pageNumber);
        if (!work.measured)
            fprintf(stderr, "Cannot write file %s: the page could not be read ahead\n", shown);
        else if (work.empty)
            fprintf(stderr, "Cannot write file %s: the page has no pixels (%ux%i)\n", shown,
                    context->pageWidth, context->pageHeight);
    }
    dropPicture();
    return placed;
}

// The band bitmap of layer `code` for the picture, at least `size` bytes. Null after a
// message when there is no room.
uint8_t *pictureBand(int code, size_t size)
{
    uint8_t *&band = pictureWork.bands[code - 1];
    size_t &capacity = pictureWork.bandCapacity[code - 1];
    // A band of no pixels still gets a buffer of its own.
    if (size == 0)
        size = 1;
    if (size > capacity) {
        free(band);
        band = static_cast<uint8_t *>(malloc(size));
        capacity = band != nullptr ? size : 0;
        if (band == nullptr)
            fprintf(stderr, "Cannot allocate band buffers\n");
    }
    return band;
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

// ---- Handlers of the band records ------------------------------------------------------

struct Decoding {
    int optionFlags;
    PageContext *context;
};

bool beginBand(void *cookie, uint8_t number, uint16_t width, uint16_t height)
{
    Decoding *decoding = static_cast<Decoding *>(cookie);
    PageContext *context = decoding->context;
    if (context->pageWidth == 0 && width != 0)
        reserveHeaders(decoding->optionFlags, context, width);
    int32_t heightBefore = context->pageHeight;
    if (!fillSkippedBands(decoding->optionFlags, context, number, height, width))
        return false;
    if (!addBlankLinesToPicture(&pictureWork.picture, uint64_t(context->pageHeight - heightBefore)))
        return false;
    if (context->pageWidth == 0)
        context->pageWidth = width;
    context->pageHeight += height;
    printf(".");
    return true;
}

bool takeBlock(void *cookie, FILE *in, int code, uint16_t width, uint16_t height)
{
    Decoding *decoding = static_cast<Decoding *>(cookie);
    FILE *layer = layerOfCode(decoding->context, code);
    if (pictureWork.picture.output.stream == nullptr)
        return decompressBand(in, layer, width, height);
    size_t size = static_cast<size_t>(bandByteCount(width, height));
    uint8_t *bitmap = pictureBand(code, size);
    return bitmap != nullptr && decodeBandBitmap(in, bitmap, width, height) && appendToLayer(layer, bitmap, size);
}

// In SPLc, the layers the band left out get a blank band, in the order cyan, magenta,
// yellow, black; then the band goes into the picture.
bool endBand(void *cookie, unsigned seenColors, uint16_t width, uint16_t height)
{
    Decoding *decoding = static_cast<Decoding *>(cookie);
    if (decoding->optionFlags & kOptionColor) {
        for (const Layer &layer : kColorLayers)
            if (!(seenColors & (1u << layer.code)) &&
                !writeBlankBand(decoding->context->*layer.file, width, height))
                return false;
    }
    if (pictureWork.picture.output.stream == nullptr)
        return true;
    const uint8_t *layers[4];
    for (const Layer &layer : kColorLayers)
        layers[layer.code - 1] = (seenColors & (1u << layer.code)) ? pictureWork.bands[layer.code - 1] : nullptr;
    return addBandToPicture(&pictureWork.picture, layers, width, height);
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
    if ((optionFlags & kOptionPicture) && !startPicture(in, optionFlags, context)) {
        dropPicture();
        dropLayers(context);
        return false;
    }
    printf("Decompressing");
    Decoding decoding = {optionFlags, context};
    BandReading reading = {in, stderr, (optionFlags & kOptionColor) ? Variant::splc : Variant::spl2, false};
    if (!readBandRecords(&reading, BandHandlers{&decoding, beginBand, takeBlock, endBand})) {
        dropPicture();
        dropLayers(context);
        return false;
    }
    printf("\n");
    writePageFiles(optionFlags, context);
    if ((optionFlags & kOptionPicture) && !finishPicture(context))
        context->pbmFileLost = true;
    return true;
}

bool fillSkippedBands(int optionFlags, PageContext *context, uint8_t bandNumber, uint16_t height,
                      uint16_t width)
{
    context->bandIndex += 1;
    uint64_t gap;
    if (!checkBandNumber(stderr, context->bandIndex, bandNumber, width, height, &gap))
        return false;
    if (gap == 0)
        return true;
    uint64_t blankBytes = gap * bandByteCount(width, height);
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
