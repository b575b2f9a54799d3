// Layer files: the bytes of each colour layer of a page, appended at the file's
// descriptor (one write per band), copied into their PBM files by the kernel, or
// written straight into the PBM file behind a header known in advance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Appends bytes to a layer file in one write. Returns false when they cannot all be
// written. A layer written in place that cannot be written there moves, with the
// page's other layers written in place, to temporary files, and the write is retried.
bool appendToLayer(FILE *layer, const void *bytes, size_t size);

// Appends `count` zero bytes, written from zeroBlock in writes of up to 1 MiB.
bool appendZerosToLayer(FILE *layer, uint64_t count);

/*
 * Writing in place: when the page's first band with a width arrives, each still empty
 * layer file whose PBM file does not exist yet becomes that PBM file, its body written
 * from where a header of that width and of a height with as many digits as
 * `predictedHeight` ends. A layer whose PBM file exists or cannot be created, or a
 * page without a predicted height (0), keeps its temporary file.
 */
void beginLayerInPlace(FILE *layer, int32_t pageNumber, const char *layerName, uint16_t width,
                       uint32_t predictedHeight);

// At the end of the page. False when the layer is not written in place, or no longer:
// the height has other digits than predicted, and the body has been moved to a
// temporary file for writeLayerPbm. True when its PBM file has been saved (*saved true),
// or reported and removed (*saved false); the layer file is closed and *layer set to
// null then.
bool finishLayerInPlace(FILE **layer, int32_t pageNumber, const char *layerName, uint16_t width,
                        uint32_t height, bool *saved);

// Removes the PBM files begun in place for a page that failed.
void dropLayersInPlace();
