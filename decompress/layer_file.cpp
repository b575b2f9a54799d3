// Layer files and the PBM files made from them.
#include "layer_file.h"
#include "decompress.h"
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kProducerNote[] = "decoded by decompress";
constexpr size_t kZeroPiecesPerWrite = 1024;  // the most pieces one writev takes

/*
 * A layer of the page being decoded: its new PBM file, whose stream is the layer file.
 * The body is written from bodyOffset on; the bytes before it are the room for the
 * header.
 */
struct LayerFile {
    OutputFile output;  // output.stream null: the slot is free
    off_t bodyOffset;
    char shownName[kShownNameBytes];  // the PBM file's name as messages show it
};

// The decoder is single-threaded; the slots stay where they are (see openOutputFile).
LayerFile layerFiles[4];

LayerFile *findLayerFile(const FILE *layer)
{
    for (LayerFile &file : layerFiles)
        if (file.output.stream == layer)
            return &file;
    return nullptr;
}

bool writeAllAt(int fd, const void *bytes, size_t size, off_t offset)
{
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes `count` zero bytes, every piece from zeroBlock, up to 1 MiB per call.
bool writeZeros(int fd, uint64_t count)
{
    static iovec pieces[kZeroPiecesPerWrite];
    while (count > 0) {
        int used = 0;
        for (uint64_t left = count; used < int(kZeroPiecesPerWrite) && left > 0; ++used) {
            size_t piece = left < sizeof zeroBlock ? static_cast<size_t>(left) : sizeof zeroBlock;
            pieces[used] = {const_cast<uint8_t *>(zeroBlock), piece};
            left -= piece;
        }
        ssize_t n = writev(fd, pieces, used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        // All pieces are zeros: after a short write the next round starts afresh.
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

bool writeZerosToStream(FILE *stream, uint64_t count)
{
    while (count > 0) {
        size_t piece = count < sizeof zeroBlock ? static_cast<size_t>(count) : sizeof zeroBlock;
        if (fwrite(zeroBlock, 1, piece, stream) != piece)
            return false;
        count -= piece;
    }
    return true;
}

// Appends `size` bytes, or zeros when `bytes` is null, at the layer's descriptor; a
// layer held in memory (a test's) has none and takes them through its stream.
bool writeToLayer(FILE *layer, const void *bytes, uint64_t size)
{
    if (fflush(layer) != 0)
        return false;
    int fd = fileno(layer);
    if (fd < 0)
        return bytes != nullptr ? fwrite(bytes, 1, size, layer) == size : writeZerosToStream(layer, size);
    return bytes != nullptr ? writeAll(fd, bytes, static_cast<size_t>(size)) : writeZeros(fd, size);
}

bool appendOrReport(FILE *layer, const void *bytes, uint64_t size)
{
    errno = 0;
    if (writeToLayer(layer, bytes, size))
        return true;
    const char *reason = errno != 0 ? strerror(errno) : "write error";
    if (const LayerFile *file = findLayerFile(layer); file != nullptr)
        fprintf(stderr, "Cannot write file %s: %s\n", file->shownName, reason);
    else
        fprintf(stderr, "Cannot write temporary file: %s\n", reason);
    return false;
}

int formatPbmHeader(char *header, size_t size, int32_t pageNumber, const char *layerName, uint16_t width,
                    uint32_t height)
{
    int length = snprintf(header, size, "P4\n# Page %i ~ %s layer --- %s\n%u %u\n", pageNumber, layerName,
                          kProducerNote, unsigned{width}, height);
    return length >= 0 && static_cast<size_t>(length) < size ? length : -1;
}

bool formatPbmName(char (&name)[32], int32_t pageNumber, const char *layerName)
{
    // Names longer than 31 characters are cut; none of the layer names comes near.
    return snprintf(name, sizeof name, "page%04i-%s.pbm", pageNumber, layerName) >= 0;
}

unsigned digitsOf(uint32_t value)
{
    unsigned digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// Writes the header, then the layer file's bytes from `offset` to its end, at `fd`.
bool copyBehindHeader(FILE *layer, off_t offset, int fd, const char *header, size_t headerLength)
{
    struct stat status;
    if (fflush(layer) != 0 || fstat(fileno(layer), &status) != 0 || !writeAll(fd, header, headerLength))
        return false;
    if (ferror(layer)) {
        errno = EIO;
        return false;
    }
    // A page whose bands have no lines leaves the body empty, shorter than its room.
    uint64_t body = status.st_size > offset ? static_cast<uint64_t>(status.st_size - offset) : 0;
    return copyBytes(fileno(layer), offset, fd, body);
}

}  // namespace

FILE *openLayerFile(const OutputDirectory *directory, int32_t pageNumber, const char *layerName)
{
    LayerFile *file = findLayerFile(nullptr);
    if (file == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    char name[32];
    if (!formatPbmName(name, pageNumber, layerName))
        return nullptr;
    formatShownName(file->shownName, directory != nullptr ? directory->name : nullptr, name);
    if (!openOutputFile(directory != nullptr ? directory->fd : AT_FDCWD, name, &file->output))
        return nullptr;
    file->bodyOffset = 0;
    return file->output.stream;
}

void reserveLayerHeader(FILE *layer, int32_t pageNumber, const char *layerName, uint16_t width,
                        uint32_t predictedHeight)
{
    LayerFile *file = findLayerFile(layer);
    struct stat status;
    if (file == nullptr || predictedHeight == 0 || fflush(layer) != 0 || fstat(fileno(layer), &status) != 0 ||
        status.st_size != 0)
        return;
    // Any height of as many digits gives the header its length.
    uint32_t placeholder = 1;
    for (unsigned digits = digitsOf(predictedHeight); digits > 1; --digits)
        placeholder *= 10;
    char header[128];
    int length = formatPbmHeader(header, sizeof header, pageNumber, layerName, width, placeholder);
    if (length > 0 && lseek(fileno(layer), length, SEEK_SET) == length)
        file->bodyOffset = length;
}

bool appendToLayer(FILE *layer, const void *bytes, size_t size)
{
    return appendOrReport(layer, bytes, size);
}

bool appendZerosToLayer(FILE *layer, uint64_t count)
{
    return appendOrReport(layer, nullptr, count);
}

void dropLayerFile(FILE *layer)
{
    int error = errno;
    if (LayerFile *file = findLayerFile(layer); file != nullptr)
        dropOutputFile(&file->output);
    else
        fclose(layer);
    errno = error;
}

bool writeLayerPbm(FILE **layer, int32_t pageNumber, const char *layerName, uint16_t width, uint32_t height)
{
    FILE *stream = *layer;
    *layer = nullptr;
    LayerFile *file = findLayerFile(stream);
    char name[32] = "";
    char shown[kShownNameBytes];
    char header[128];
    int length = formatPbmHeader(header, sizeof header, pageNumber, layerName, width, height);
    bool named = formatPbmName(name, pageNumber, layerName);
    snprintf(shown, sizeof shown, "%s", file != nullptr ? file->shownName : name);
    if (!named || length < 0) {
        dropLayerFile(stream);
        errno = EOVERFLOW;
        return reportPlaced(PlaceResult::cannotWrite, shown, false);
    }
    OutputFile copy;
    OutputFile *output = &copy;
    bool written;
    if (file != nullptr && file->bodyOffset == length) {
        // The common case: the body stands behind room for this header.
        output = &file->output;
        written = writeAllAt(fileno(stream), header, static_cast<size_t>(length), 0);
    } else {
        // The height has another number of digits than predicted, or the layer file is
        // not a PBM file of its own: the body goes behind the header in a new file.
        off_t offset = file != nullptr ? file->bodyOffset : 0;
        bool opened = openOutputFile(file != nullptr ? file->output.dirFd : AT_FDCWD, name, &copy);
        written = opened &&
                  copyBehindHeader(stream, offset, fileno(copy.stream), header, static_cast<size_t>(length));
        dropLayerFile(stream);
        if (!opened)
            return reportPlaced(PlaceResult::cannotCreate, shown, false);
    }
    bool otherNames = false;
    PlaceResult result = PlaceResult::cannotWrite;
    if (written)
        result = placeOutputFile(output, &otherNames);
    else
        dropOutputFile(output);
    return reportPlaced(result, shown, otherNames);
}
