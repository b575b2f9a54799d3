// Layer files: each colour layer of the page being decoded is written straight into its
// new PBM file, made off to the side of the PBM name (output_file.h), one write per band,
// behind room for a header known in advance. At the end of the page the header goes in
// front (writeLayerPbm) and the file takes its name; a page that fails drops them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct OutputDirectory;

// Opens the layer file of "page%04i-<layerName>.pbm" in `directory` (null: the current
// directory). Returns null with errno set when no file can be made for it.
FILE *openLayerFile(const OutputDirectory *directory, int32_t pageNumber, const char *layerName);

/*
 * At the page's first band with a width, while the layer file is still empty: the body
 * is written from where a header of that width and of a height with as many digits as
 * `predictedHeight` ends. Without a prediction (0) it starts at 0, and the body is
 * copied behind its header at the end.
 */
void reserveLayerHeader(FILE *layer, int32_t pageNumber, const char *layerName, uint16_t width,
                        uint32_t predictedHeight);

// Appends bytes to a layer file in one write. Returns false, after "Cannot write file
// <PBM name>: <reason>", when they cannot all be written.
bool appendToLayer(FILE *layer, const void *bytes, size_t size);

// Appends `count` zero bytes, written from zeroBlock in writes of up to 1 MiB.
bool appendZerosToLayer(FILE *layer, uint64_t count);

// Closes a layer file of a page that failed; an older PBM file of its name stays as it
// was. A file that openLayerFile did not open is just closed. Keeps errno.
void dropLayerFile(FILE *layer);
