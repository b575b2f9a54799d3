// The picture of a page: its layers composed as a printer puts its inks on white paper,
// written as an indexed PNG file band by band while the page is decoded. The file is
// made off to the side and put in place like a PBM file (output_file.h).
#pragma once

#include "output_file.h"

#include <cstddef>
#include <cstdint>

struct OutputDirectory;
struct png_struct_def;
struct png_info_def;

struct PagePicture {
    OutputFile output;  // output.stream null: no picture is being written
    png_struct_def *png;
    png_info_def *info;
    bool color;         // four layers, 16 ink combinations; false: black on white
    uint32_t width;     // of the page, in pixels
    uint32_t height;    // of the page, in lines
    uint32_t rowsWritten;
    uint8_t *row;       // one row as composed; rowCapacity bytes
    size_t rowCapacity;
    uint8_t *zeros;     // a blank line of each layer, as wide as the page
    char problem[128];  // why writing failed, for the message
    char shownName[kShownNameBytes];
};

// Formats the picture's name as messages show it: "page%04i.png" in `directory`.
void formatPictureName(char (&shown)[kShownNameBytes], const OutputDirectory *directory, int32_t pageNumber);

/*
 * Starts the picture of a page of width x height pixels (both above 0): "page%04i.png"
 * in `directory` (null: the current directory). `picture` must stay where it is until
 * it is finished or dropped. Returns false after a message.
 */
bool openPagePicture(PagePicture *picture, const OutputDirectory *directory, int32_t pageNumber, bool color,
                     uint32_t width, uint32_t height);

/*
 * Adds the lines of one band. `layers` holds the band bitmaps (lines of (width + 7) / 8
 * bytes) of cyan, magenta, yellow and black, null for a layer left blank; an SPL2
 * picture takes black only. A band narrower than the page is white to its right, a
 * wider one is cut at the page's edge. Returns false after a message; the picture is
 * dropped then.
 */
bool addBandToPicture(PagePicture *picture, const uint8_t *const layers[4], uint16_t width, uint16_t height);

// Adds `lines` white lines. Returns false after a message; the picture is dropped then.
bool addBlankLinesToPicture(PagePicture *picture, uint64_t lines);

// Ends the file and puts it in place, saying so as for a PBM file. Returns false after a
// message when the file could not be finished or placed.
bool finishPagePicture(PagePicture *picture);

// Drops a picture that is being written, if any; an older file of its name stays as it was.
void dropPagePicture(PagePicture *picture);
