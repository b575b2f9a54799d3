// Layer files and the PBM files made from them.
#include "layer_file.h"
#include "decompress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr char kProducerNote[] = "decoded by decompress";
constexpr size_t kZeroPiecesPerWrite = 1024;  // the most pieces one writev takes
constexpr size_t kCopyBufferBytes = 8192;

struct InPlaceFile {
    FILE *layer;         // null: the slot is free
    off_t headerBytes;   // where the body begins
    uint64_t bodyBytes;  // body bytes written so far
    char name[32];
};

// The layers of the page being decoded that are written in place (the decoder is
// single-threaded).
InPlaceFile inPlaceFiles[4];

InPlaceFile *findInPlace(FILE *layer)
{
    for (InPlaceFile &file : inPlaceFiles)
        if (file.layer == layer)
            return &file;
    return nullptr;
}

bool writeAll(int fd, const void *bytes, size_t size)
{
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAllAt(int fd, const void *bytes, size_t size, off_t offset)
{
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t n = pwrite(fd, p, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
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
        if (n <= 0)
            return false;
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

bool kernelRefusesCopy(int error)
{
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Copies `count` bytes of `in` from `offset` to `out` at its position. The kernel
// copies where it can; where it refuses (another file system, files it cannot copy
// between, no such call) or stops short, the rest goes through a buffer.
bool copyRange(int in, off_t offset, int out, uint64_t count)
{
    while (count > 0) {
        ssize_t n = copy_file_range(in, &offset, out, nullptr, count, 0);
        if (n > 0) {
            count -= static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !kernelRefusesCopy(errno))
            return false;
        break;
    }
    static char buffer[kCopyBufferBytes];
    while (count > 0) {
        size_t wanted = count < sizeof buffer ? static_cast<size_t>(count) : sizeof buffer;
        ssize_t n = pread(in, buffer, wanted, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !writeAll(out, buffer, static_cast<size_t>(n)))
            return false;
        offset += n;
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

// Copies the layer file, from its start, to the end of `pbm`.
bool copyLayer(FILE *layer, FILE *pbm)
{
    if (fflush(layer) != 0 || ferror(layer) || fflush(pbm) != 0)
        return false;
    struct stat status;
    int in = fileno(layer);
    int out = fileno(pbm);
    return in >= 0 && out >= 0 && fstat(in, &status) == 0 &&
           copyRange(in, 0, out, static_cast<uint64_t>(status.st_size));
}

// The body of a layer written in place goes on in a temporary file, which the layer's
// descriptor then refers to; the PBM file begun is removed.
bool moveToTemporaryFile(InPlaceFile *file)
{
    FILE *temporary = tmpfile();
    int fd = fileno(file->layer);
    bool ok = temporary != nullptr && copyRange(fd, file->headerBytes, fileno(temporary), file->bodyBytes) &&
              dup2(fileno(temporary), fd) >= 0;
    if (temporary != nullptr)
        fclose(temporary);
    unlink(file->name);
    file->layer = nullptr;
    return ok;
}

// A write to a layer written in place failed: its file system is full or refuses the
// PBM files. The page goes on in temporary files, as it does where nothing is written
// in place, so that the PBM files come out as they would then.
bool moveAllToTemporaryFiles()
{
    bool ok = true;
    for (InPlaceFile &file : inPlaceFiles)
        if (file.layer != nullptr)
            ok = moveToTemporaryFile(&file) && ok;
    return ok;
}

bool appendToLayerOrMove(FILE *layer, const void *bytes, uint64_t size)
{
    InPlaceFile *inPlace = layer != nullptr ? findInPlace(layer) : nullptr;
    if (writeToLayer(layer, bytes, size)) {
        if (inPlace != nullptr)
            inPlace->bodyBytes += size;
        return true;
    }
    return inPlace != nullptr && moveAllToTemporaryFiles() && writeToLayer(layer, bytes, size);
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

// A PBM file that could not be written whole is worse than none.
void reportUnwritable(const char *name)
{
    remove(name);
    fprintf(stderr, "Cannot write file %s\n", name);
}

unsigned digitsOf(uint32_t value)
{
    unsigned digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

}  // namespace

bool appendToLayer(FILE *layer, const void *bytes, size_t size)
{
    return appendToLayerOrMove(layer, bytes, size);
}

bool appendZerosToLayer(FILE *layer, uint64_t count)
{
    return appendToLayerOrMove(layer, nullptr, count);
}

void beginLayerInPlace(FILE *layer, int32_t pageNumber, const char *layerName, uint16_t width,
                       uint32_t predictedHeight)
{
    InPlaceFile *slot = findInPlace(nullptr);
    char name[32];
    struct stat status;
    if (slot == nullptr || predictedHeight == 0 || fflush(layer) != 0 || fstat(fileno(layer), &status) != 0 ||
        status.st_size != 0 || !formatPbmName(name, pageNumber, layerName))
        return;
    // Any height of as many digits gives the header its length.
    uint32_t placeholder = 1;
    for (unsigned digits = digitsOf(predictedHeight); digits > 1; --digits)
        placeholder *= 10;
    char header[128];
    int length = formatPbmHeader(header, sizeof header, pageNumber, layerName, width, placeholder);
    if (length < 0)
        return;
    // Only a PBM file made here may be removed when the page fails.
    int pbm = open(name, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (pbm < 0)
        return;
    bool ok = lseek(pbm, length, SEEK_SET) == length && dup2(pbm, fileno(layer)) >= 0;
    close(pbm);
    if (!ok) {
        unlink(name);
        return;
    }
    slot->layer = layer;
    slot->headerBytes = length;
    slot->bodyBytes = 0;
    memcpy(slot->name, name, sizeof name);
}

bool finishLayerInPlace(FILE **layer, int32_t pageNumber, const char *layerName, uint16_t width,
                        uint32_t height, bool *savedFile)
{
    InPlaceFile *file = *layer != nullptr ? findInPlace(*layer) : nullptr;
    if (file == nullptr)
        return false;
    char name[32];
    memcpy(name, file->name, sizeof name);
    char header[128];
    int length = formatPbmHeader(header, sizeof header, pageNumber, layerName, width, height);
    bool saved = false;
    if (length == file->headerBytes) {
        file->layer = nullptr;
        saved = writeAllAt(fileno(*layer), header, static_cast<size_t>(length), 0);
    } else if (moveToTemporaryFile(file)) {
        // The height has more or fewer digits than the paper size gave: the PBM file is
        // written from the temporary file, as where nothing is written in place.
        return false;
    }
    saved = (fclose(*layer) == 0) && saved;
    *layer = nullptr;
    if (saved)
        printf("Saving page to %s\n", name);
    else
        reportUnwritable(name);
    *savedFile = saved;
    return true;
}

void dropLayersInPlace()
{
    for (InPlaceFile &file : inPlaceFiles) {
        if (file.layer != nullptr)
            unlink(file.name);
        file.layer = nullptr;
    }
}

bool writeLayerPbm(FILE *layer, int32_t pageNumber, const char *layerName, uint16_t width, uint32_t height)
{
    char name[32];
    char header[128];
    int length = formatPbmHeader(header, sizeof header, pageNumber, layerName, width, height);
    if (!formatPbmName(name, pageNumber, layerName) || length < 0)
        return false;
    FILE *pbm = fopen(name, "w");
    if (pbm == nullptr) {
        fprintf(stderr, "Cannot create file %s\n", name);
        return false;
    }
    bool ok = fwrite(header, 1, static_cast<size_t>(length), pbm) == static_cast<size_t>(length);
    ok = ok && copyLayer(layer, pbm);
    ok = (fclose(pbm) == 0) && ok;
    if (!ok) {
        reportUnwritable(name);
        return false;
    }
    printf("Saving page to %s\n", name);
    return true;
}
