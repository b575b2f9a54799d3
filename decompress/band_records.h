// The band records of a page, read in stream order: tag bytes, band headers and layer
// entries, each band block handed to the reader of the page. decodePage decodes the
// blocks; walkPage skips them, to list a page or to learn its size before decoding it.
#pragma once

#include <cstdint>
#include <cstdio>

enum class Variant { unknown, spl2, splc };

// What is done with the parts of a page. Each returns false, after its own message,
// to stop the page.
struct BandHandlers {
    void *cookie;
    // A band header whose size is in range, before the band's body.
    bool (*beginBand)(void *cookie, uint8_t number, uint16_t width, uint16_t height);
    // The stream stands at a block of the layer of colour code `code` (1 cyan, 2 magenta,
    // 3 yellow, 4 black; 4 in SPL2): the handler reads it whole.
    bool (*takeBlock)(void *cookie, FILE *in, int code, uint16_t width, uint16_t height);
    // The band's body has been read; bit 1 << code of `seenColors` is set for each layer
    // it carried.
    bool (*endBand)(void *cookie, unsigned seenColors, uint16_t width, uint16_t height);
};

struct BandReading {
    FILE *in;
    FILE *errors;          // where messages go; null: nowhere
    Variant variant;       // how the records are read, spl2 or splc; with followFirstBand,
                           // the variant that the first band's first byte chose
    bool followFirstBand;  // the first band's first byte chooses the variant
};

/*
 * Reads the band records of one page up to and including its end-of-page byte, and
 * nothing after it. Returns false after one message (to reading->errors) at a record
 * that breaks the format, or without one at a read error of the stream. Where the
 * first byte of the page's first band fits the other variant and the bytes after it
 * look like that variant, one more line says so.
 */
bool readBandRecords(BandReading *reading, const BandHandlers &handlers);

/*
 * Checks the number of a band when `expected` is due, and sets *gap to the number of
 * bands missing before it. False, after a message, for a number that goes backwards
 * or missing bands whose blank data would reach 4 GiB.
 */
bool checkBandNumber(FILE *errors, int32_t expected, uint8_t number, uint16_t width, uint16_t height,
                     uint64_t *gap);

// A page as walkPage finds it.
struct PageSummary {
    Variant variant;      // the variant its records were read as
    bool anyBand;         // false: no band record, so nothing said the variant
    uint32_t width;       // the width of the first band whose width is not 0
    int32_t height;       // the sum of the heights of its bands, missing ones included
    uint32_t bands;       // band records
    uint64_t blockBytes;  // bytes of its band blocks, length fields included
};

/*
 * Walks the band records of one page without decoding the blocks, with every check
 * decodePage makes of the records themselves and of a block's length. `canSeek`: blocks
 * are skipped by fseeko (a block cut short then shows at the next record); otherwise
 * they are read through. Returns false as readBandRecords does.
 */
bool walkPage(FILE *in, FILE *errors, Variant variant, bool followFirstBand, bool canSeek,
              PageSummary *summary);

// "SPL2", "SPLc" or "unknown".
const char *variantName(Variant variant);
