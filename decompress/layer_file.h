// Layer files: the bytes of each colour layer of a page, appended at the file's
// descriptor (one write per band), written straight into the PBM file behind a header
// known in advance, or copied into their PBM files by the kernel.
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
 * layer file becomes a new PBM file under a hidden name beside the one it is to have
 * (a dot, the PBM name, the process id and a serial number), its body written from
 * where a header of that width and of a height with as many digits as
 * `predictedHeight` ends. A layer whose hidden file cannot be created, or a page
 * without a predicted height (0), keeps its temporary file.
 */
void beginLayerInPlace(FILE *layer, int32_t pageNumber, const char *layerName, uint16_t width,
                       uint32_t predictedHeight);

// At the end of the page: writes the header and gives the hidden file its name, by a
// rename over an older file of that name, or, where the rename would not keep what that
// file's user may rely on (a link, another owner), by copying it through the name. A
// header of another length than predicted is written with the body copied behind it.
// False when the layer is not written in place. True when its PBM file has been saved
// (*saved true), or reported (*saved false); the layer file is closed, its hidden file
// gone and *layer set to null then.
bool finishLayerInPlace(FILE **layer, int32_t pageNumber, const char *layerName, uint16_t width,
                        uint32_t height, bool *saved);

// Removes the hidden PBM files begun in place for a page that failed; older files of
// their names stay as they were.
void dropLayersInPlace();
