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

// Room for a hidden name: ".", the PBM name, ".", a process id, ".", a counter.
constexpr size_t kHiddenNameBytes = 80;

struct InPlaceFile {
    FILE *layer;         // null: the slot is free
    off_t headerBytes;   // where the body begins
    uint64_t bodyBytes;  // body bytes written so far
    char hiddenName[kHiddenNameBytes];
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

// The body of a layer written in place goes on in a temporary file, which the layer's
// descriptor then refers to; the hidden PBM file begun is removed.
bool moveToTemporaryFile(InPlaceFile *file)
{
    FILE *temporary = tmpfile();
    int fd = fileno(file->layer);
    bool ok = temporary != nullptr && copyRange(fd, file->headerBytes, fileno(temporary), file->bodyBytes) &&
              dup2(fileno(temporary), fd) >= 0;
    if (temporary != nullptr)
        fclose(temporary);
    unlink(file->hiddenName);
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

/*
 * Creates a new file named after the PBM file, hidden (a leading dot) and unique to
 * this process, in the current directory, with the mode a new file gets from fopen
 * (0666 less the umask). Returns its descriptor, or -1 with errno set.
 */
int createHiddenFile(const char *pbmName, char (&hiddenName)[kHiddenNameBytes])
{
    static unsigned serial;  // the decoder is single-threaded
    for (int attempt = 0; attempt < 100; ++attempt) {
        int length = snprintf(hiddenName, sizeof hiddenName, ".%s.%ld.%u", pbmName,
                              static_cast<long>(getpid()), serial++);
        if (length < 0 || static_cast<size_t>(length) >= sizeof hiddenName) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(hiddenName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

/*
 * How a finished PBM file takes its name. A file written whole under a hidden name is
 * renamed over the name, so that an older file of that name stays as it was until the
 * new one is complete. That is done only where the rename keeps what a user may rely
 * on: nothing of the name exists, or a regular file of one link that belongs to this
 * process's user and that it may write; that file's permission bits, and its group
 * where it can be given, go to the new file. Anything else is written through its
 * name, as fopen("w") does: a symbolic link (so the link is followed, not replaced), a
 * device or pipe, a file with other links (they see the new content), a file of
 * another owner (it keeps its owner), one that may not be written (it is refused).
 */
struct Destination {
    bool rename;
    bool existed;
    struct stat older;
};

Destination chooseDestination(const char *name)
{
    Destination destination{};
    if (lstat(name, &destination.older) != 0) {
        destination.rename = errno == ENOENT;
        return destination;
    }
    destination.existed = true;
    destination.rename = S_ISREG(destination.older.st_mode) && destination.older.st_nlink == 1 &&
                         destination.older.st_uid == geteuid() &&
                         faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
    return destination;
}

// Gives the new file the older one's permission bits and group. False when the group
// cannot be given: the file is then written through its name instead.
bool takeOverAttributes(int fd, const Destination &destination)
{
    struct stat created;
    if (!destination.existed)
        return true;
    if (fstat(fd, &created) != 0)
        return false;
    if (created.st_gid != destination.older.st_gid &&
        fchown(fd, static_cast<uid_t>(-1), destination.older.st_gid) != 0)
        return false;
    mode_t bits = destination.older.st_mode & 0777;
    return (created.st_mode & 07777) == bits || fchmod(fd, bits) == 0;
}

/*
 * Writes the PBM file `name`: the header, then `count` bytes of `source` from `offset`.
 * Under a hidden name renamed over `name` where `destination` allows it and the hidden
 * file can be made and given the older file's attributes; else through the name. Returns false after a
 * message: "Cannot create file" when neither can be opened, "Cannot write file" when the file could not be
 * written whole (a file written through its name is then removed; an older file that a rename would have
 * replaced stays as it was).
 */
bool writePbmFile(const char *name, const Destination &destination, const char *header, size_t headerLength,
                  int source, off_t offset, uint64_t count)
{
    char hiddenName[kHiddenNameBytes];
    int hidden = destination.rename ? createHiddenFile(name, hiddenName) : -1;
    if (hidden >= 0 && !takeOverAttributes(hidden, destination)) {
        close(hidden);
        unlink(hiddenName);
        hidden = -1;
    }
    if (hidden >= 0) {
        bool ok = writeAll(hidden, header, headerLength) && copyRange(source, offset, hidden, count);
        ok = (close(hidden) == 0) && ok;
        ok = ok && rename(hiddenName, name) == 0;
        if (!ok) {
            unlink(hiddenName);
            fprintf(stderr, "Cannot write file %s\n", name);
        }
        return ok;
    }
    FILE *pbm = fopen(name, "w");
    if (pbm == nullptr) {
        fprintf(stderr, "Cannot create file %s\n", name);
        return false;
    }
    bool ok = fwrite(header, 1, headerLength, pbm) == headerLength && fflush(pbm) == 0 &&
              copyRange(source, offset, fileno(pbm), count);
    ok = (fclose(pbm) == 0) && ok;
    if (!ok)
        reportUnwritable(name);
    return ok;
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
    int pbm = createHiddenFile(name, slot->hiddenName);
    if (pbm < 0)
        return;
    bool ok = lseek(pbm, length, SEEK_SET) == length && dup2(pbm, fileno(layer)) >= 0;
    close(pbm);
    if (!ok) {
        unlink(slot->hiddenName);
        return;
    }
    slot->layer = layer;
    slot->headerBytes = length;
    slot->bodyBytes = 0;
}

bool finishLayerInPlace(FILE **layer, int32_t pageNumber, const char *layerName, uint16_t width,
                        uint32_t height, bool *savedFile)
{
    InPlaceFile *file = *layer != nullptr ? findInPlace(*layer) : nullptr;
    if (file == nullptr)
        return false;
    file->layer = nullptr;
    char name[32];
    char header[128];
    int length = formatPbmHeader(header, sizeof header, pageNumber, layerName, width, height);
    bool saved = false;
    int fd = fileno(*layer);
    if (!formatPbmName(name, pageNumber, layerName) || length < 0) {
        unlink(file->hiddenName);
        fclose(*layer);
    } else {
        Destination destination = chooseDestination(name);
        bool inPlace = destination.rename && length == file->headerBytes;
        if (inPlace && !takeOverAttributes(fd, destination))
            destination.rename = inPlace = false;
        if (inPlace) {
            // The common case: the body is in place behind a header of the right length. The
            // file is closed before the rename, so that only a file written whole takes the name.
            bool written = writeAllAt(fd, header, static_cast<size_t>(length), 0);
            saved = (fclose(*layer) == 0) && written && rename(file->hiddenName, name) == 0;
            if (!saved) {
                unlink(file->hiddenName);
                fprintf(stderr, "Cannot write file %s\n", name);
            }
        } else {
            // The height has more or fewer digits than the paper size gave, or the file is
            // written through its name: the body is copied behind the header.
            saved = writePbmFile(name, destination, header, static_cast<size_t>(length), fd,
                                 file->headerBytes, file->bodyBytes);
            unlink(file->hiddenName);
            fclose(*layer);
        }
    }
    *layer = nullptr;
    if (saved)
        printf("Saving page to %s\n", name);
    *savedFile = saved;
    return true;
}

void dropLayersInPlace()
{
    for (InPlaceFile &file : inPlaceFiles) {
        if (file.layer != nullptr)
            unlink(file.hiddenName);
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
    struct stat status;
    int fd = fileno(layer);
    if (fflush(layer) != 0 || ferror(layer) || fd < 0 || fstat(fd, &status) != 0) {
        fprintf(stderr, "Cannot write file %s\n", name);
        return false;
    }
    if (!writePbmFile(name, chooseDestination(name), header, static_cast<size_t>(length), fd, 0,
                      static_cast<uint64_t>(status.st_size)))
        return false;
    printf("Saving page to %s\n", name);
    return true;
}
