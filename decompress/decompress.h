// Decoder of SPL2 and SPLc printer page streams: the page header, the band
// blocks and the colour layers written out as PBM files.
#pragma once

#include <cstdint>
#include <cstdio>

// Where the files of a run go.
struct OutputDirectory {
    int fd;            // the directory, opened (O_PATH will do)
    const char *name;  // as the user named it, for messages
};

// The one record of a run, made zeroed by the entry point.
struct PageContext {
    bool headerSeen;       // the first page header record has been read
    int32_t pageNumber;    // page number in the PBM file names and comments, from 0
    FILE *blackLayer;      // layer file (new PBM file) of the black layer, the only one in SPL2
    FILE *cyanLayer;       // SPLc only, null otherwise
    FILE *magentaLayer;    // SPLc only
    FILE *yellowLayer;     // SPLc only
    int32_t bandIndex;     // number of the last band header read; -1 before the first
    uint32_t pageWidth;    // width of the first band whose width is not 0
    int32_t pageHeight;    // sum of the heights of all bands, skipped ones included
    uint32_t paperHeight;  // lines the page header's paper type and resolution give; 0 when
                           // the paper type has no size of its own
    bool pbmFileLost;      // a PBM file (or picture) of the run could not be created or written
    const OutputDirectory *outputDirectory;  // null: the current directory
    // A second stream over the same input, which decodePage reads ahead in to learn the
    // size of a page before it writes the picture of the page (kOptionPicture). It is
    // positioned at the input's position first (fseeko), so it must allow that.
    FILE *lookAhead;
};

// Bit 0 of the option flags: the stream is an SPLc document.
constexpr int kOptionColor = 0x01;
// Bit 1: each page is also written as a PNG picture, "page%04i.png", beside its layers.
constexpr int kOptionPicture = 0x02;

// Largest width x height a band may have, so that its byte counts stay in range.
constexpr uint64_t kMaxBandPixels = (uint64_t{1} << 31) - 8;

// Finds the first page header record, prints the page settings on stdout and sets
// paperHeight from them.
// Returns false, after "End of file..F\n" on stderr, when the stream ends first.
// Here and below, a read error of `in` ends the operation at once with false and no
// message of its own: the stream's error indicator is set, and the caller, who knows the
// file, reports it.
bool readPageHeader(FILE *in, PageContext *context);

// The settings of a page header record.
struct PageRecord {
    unsigned copies;
    unsigned firstResolution;  // dots per inch
    unsigned secondResolution;
    const char *paperType;    // the name readPageHeader prints
    const char *paperSource;
    unsigned printableFirst;
    unsigned printableSecond;
    unsigned duplex;
    unsigned duplexTumble;
};

// Finds and reads a page header record as readPageHeader does, without printing it.
bool readPageRecord(FILE *in, PageContext *context, PageRecord *record);

// Decodes one band block from `in` and appends its bitmap to `out`.
// Returns false after one message on stderr; nothing is written to `out` then.
bool decompressBand(FILE *in, FILE *out, uint16_t width, uint16_t height);

// Decodes one band block from `in` into `bitmap`, which holds bandByteCount bytes.
// Returns false after one message on stderr.
bool decodeBandBitmap(FILE *in, uint8_t *bitmap, uint16_t width, uint16_t height);

// Decodes the band stream of one page and writes each layer as a PBM file in the
// current directory. Returns false after one message on stderr; an older PBM file then
// stays as it was. Reads nothing after the page's end-of-page byte.
bool decodePage(FILE *in, int optionFlags, PageContext *context);

// Bytes a band takes in its layer file: lines of (width + 7) / 8 bytes.
uint64_t bandByteCount(uint16_t width, uint16_t height);

// Writes blank bands for the band numbers missing before `bandNumber` and moves
// bandIndex to it. Returns false after a message when the number goes backwards, the
// blank data would reach 4 GiB or a layer file cannot be written.
bool fillSkippedBands(int optionFlags, PageContext *context, uint8_t bandNumber, uint16_t height,
                      uint16_t width);

// Appends one band of zero bytes. Returns false, after a message, when the layer file
// cannot be written.
bool writeBlankBand(FILE *layer, uint16_t width, uint16_t height);

// Writes "page%04i-<name>.pbm" from the layer file and closes the layer file (*layer is
// null then). The new file takes the name only once it is whole (output_file.h).
// Returns false after a message when the file cannot be created, written or put in place.
bool writeLayerPbm(FILE **layer, int32_t pageNumber, const char *layerName, uint16_t width, uint32_t height);

// Blank data is written from this block, in pieces of at most its size.
extern const uint8_t zeroBlock[1024];
