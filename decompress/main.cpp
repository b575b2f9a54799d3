// decompress: decodes the first page, or every page, of an SPL2 or SPLc stream into
// PBM files and, with -p, a PNG picture of each page; or lists the pages (-l).
#include "band_records.h"
#include "decompress.h"
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kStatusNoPage = 255;
constexpr int kStatusFailed = 1;
// The stream is read through a buffer of this size: a page is read in a few calls.
constexpr size_t kStreamBufferBytes = size_t{64} << 10;
// After a page, this byte begins the job's closing escape sequence.
constexpr int kEscape = 0x1B;

void printUsage(const char *program)
{
    fprintf(stderr, "Usage: %s [<options>] <SPL file>\n", program);
    fprintf(stderr, "More information: %s -h\n", program);
}

void printHelp(const char *program)
{
    printf("Usage: %s [<options>] <SPL file>\n", program);
    printf("Available options:\n");
    printf("      -2          This is a SPL2 document [default]\n");
    printf("      -c          This is a SPLc document\n");
    printf("      -a          Decode every page, not only the first\n");
    printf("      -p          Also write each page as a PNG picture, in colour\n");
    printf("      -o DIR      Write the files into the directory DIR\n");
    printf("      -l          List the pages, one line each; write no file\n");
    printf("      -h          Print this help message\n");
}

// What the command line asks for.
struct RunOptions {
    int optionFlags;        // kOptionColor, kOptionPicture
    bool allPages;          // -a
    bool listing;           // -l
    const char *directory;  // -o DIR; null: the current directory
};

/*
 * A descriptor from 0 to 2 that is closed at start would be taken by the stream or by a
 * PBM file, and the progress or the messages would be written into that file: each is
 * opened on /dev/null first. False when that cannot be done.
 */
bool openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0)
                close(opened);
            return false;
        }
    }
    return true;
}

/*
 * The input stream, read through its descriptor. A read error ends the run: the decoder
 * stops at the stream's error indicator, and the entry point reports the error kept
 * here. The bytes read are counted, so that the position is known on a pipe too.
 */
struct Input {
    int fd;
    int64_t bytesRead;
    int readError;  // errno of the first failed read, or 0
};

ssize_t readInput(void *cookie, char *buffer, size_t size)
{
    Input *input = static_cast<Input *>(cookie);
    for (;;) {
        ssize_t n = read(input->fd, buffer, size);
        if (n >= 0) {
            input->bytesRead += n;
            return n;
        }
        if (errno != EINTR) {
            if (input->readError == 0)
                input->readError = errno;
            return -1;
        }
    }
}

// Only the position is ever asked for (ftello); the decoder never seeks.
int seekInput(void *cookie, off64_t *position, int whence)
{
    if (whence != SEEK_CUR || *position != 0) {
        errno = ESPIPE;
        return -1;
    }
    *position = static_cast<Input *>(cookie)->bytesRead;
    return 0;
}

int closeInput(void *cookie)
{
    return close(static_cast<Input *>(cookie)->fd);
}

// Opens the stream for reading. Null with errno set when it cannot be opened.
FILE *openInput(const char *path, Input *input)
{
    *input = Input{};
    input->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (input->fd < 0)
        return nullptr;
    FILE *in = fopencookie(input, "r", cookie_io_functions_t{readInput, nullptr, seekInput, closeInput});
    if (in == nullptr) {
        int error = errno;
        close(input->fd);
        errno = error;
    }
    return in;
}

/*
 * A stream that cannot be read at an offset (a pipe) is copied into an unnamed
 * temporary file first, and read from there, so that a page can be read ahead (-p).
 * Returns false with a message, or with input->readError set for the caller to report.
 */
bool spoolInput(Input *input)
{
    char byte;
    if (pread(input->fd, &byte, 0, 0) == 0 || errno != ESPIPE)
        return true;
    FILE *spool = tmpfile();
    int fd = spool != nullptr ? dup(fileno(spool)) : -1;
    int error = errno;
    if (spool != nullptr)
        fclose(spool);
    if (fd < 0) {
        fprintf(stderr, "Cannot create temporary file (errno=%i)\n", error);
        return false;
    }
    static char buffer[kStreamBufferBytes];
    for (;;) {
        ssize_t n = read(input->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            input->readError = errno;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (!writeAll(fd, buffer, static_cast<size_t>(n))) {
            fprintf(stderr, "Cannot write temporary file: %s\n", strerror(errno));
            close(fd);
            return false;
        }
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        fprintf(stderr, "Cannot read temporary file: %s\n", strerror(errno));
        close(fd);
        return false;
    }
    close(input->fd);
    input->fd = fd;
    return true;
}

// A second stream over the input, read by offset: decodePage reads a page ahead in it.
struct LookAhead {
    int fd;
    off64_t position;
};

ssize_t readAhead(void *cookie, char *buffer, size_t size)
{
    LookAhead *ahead = static_cast<LookAhead *>(cookie);
    for (;;) {
        ssize_t n = pread(ahead->fd, buffer, size, ahead->position);
        if (n >= 0) {
            ahead->position += n;
            return n;
        }
        if (errno != EINTR)
            return -1;
    }
}

int seekAhead(void *cookie, off64_t *position, int whence)
{
    LookAhead *ahead = static_cast<LookAhead *>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? ahead->position : -1;
    if (base < 0 || *position < -base || *position > INT64_MAX - base) {
        errno = EINVAL;
        return -1;
    }
    ahead->position = base + *position;
    *position = ahead->position;
    return 0;
}

// With -a, after a page: the byte that follows neither begins a page header nor ends
// the job. Says where the run stops and how much of the stream it leaves unread.
void reportStrayBytes(FILE *in, const Input &input)
{
    intmax_t offset = ftello(in);
    struct stat status;
    if (fstat(input.fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= offset)
        fprintf(stderr, "No page header at byte %jd: %jd of %jd bytes left unread\n", offset,
                static_cast<intmax_t>(status.st_size) - offset, static_cast<intmax_t>(status.st_size));
    else
        fprintf(stderr, "No page header at byte %jd: the rest of the stream left unread\n", offset);
}

/*
 * After an end-of-page byte: true when the next byte is the marker of a page header
 * record, which is put back to be read with its record. False at the end of the stream,
 * at a read error (reported by the caller) and at the job's closing escape sequence;
 * false with *stray set, after a message, at any other byte.
 */
bool pageHeaderFollows(FILE *in, const Input &input, bool *stray)
{
    int next = getc(in);
    *stray = false;
    if (next == EOF || next == kEscape)
        return false;
    ungetc(next, in);
    if (next == 0)
        return true;
    reportStrayBytes(in, input);
    *stray = true;
    return false;
}

// Reads the next page header: printed for a page to decode, kept for a listing.
bool readHeader(FILE *in, const RunOptions &options, PageContext *context, PageRecord *record)
{
    return options.listing ? readPageRecord(in, context, record) : readPageHeader(in, context);
}

// One line per page, of fields that hold no blank.
void printListing(int32_t pageNumber, const PageRecord &record, const PageSummary &page)
{
    char paper[32];
    snprintf(paper, sizeof paper, "%s", record.paperType);
    for (char *c = paper; *c != '\0'; ++c)
        if (*c == ' ')
            *c = '_';
    printf("page=%i paper=%s resolution=%ux%u copies=%u duplex=%u tumble=%u variant=%s bands=%u "
           "pixels=%ux%i bytes=%ju\n",
           pageNumber, paper, record.firstResolution, record.secondResolution, record.copies, record.duplex,
           record.duplexTumble, page.anyBand ? variantName(page.variant) : "none", page.bands, page.width,
           page.height, static_cast<uintmax_t>(page.blockBytes));
}

// Decodes a page, or walks it for its line of the listing.
bool handlePage(FILE *in, const RunOptions &options, PageContext *context, const PageRecord &record)
{
    if (!options.listing)
        return decodePage(in, options.optionFlags, context);
    Variant given = (options.optionFlags & kOptionColor) ? Variant::splc : Variant::spl2;
    PageSummary page;
    if (!walkPage(in, stderr, given, true, false, &page))
        return false;
    printListing(context->pageNumber, record, page);
    return true;
}

// Decodes or lists the first page, and with -a or -l each page that follows it, until
// the stream holds no further page header. Returns the exit status of the run.
int handlePages(FILE *in, const Input &input, const RunOptions &options, PageContext *context)
{
    PageRecord record;
    if (!readHeader(in, options, context, &record))
        return kStatusNoPage;
    for (;;) {
        if (!handlePage(in, options, context, record))
            return kStatusFailed;
        bool stray = false;
        if (!(options.allPages || options.listing) || !pageHeaderFollows(in, input, &stray))
            return stray ? kStatusFailed : 0;
        if (context->pageNumber == INT32_MAX) {
            fprintf(stderr, "Too many pages\n");
            return kStatusFailed;
        }
        context->pageNumber += 1;
        if (!readHeader(in, options, context, &record))
            return kStatusFailed;
    }
}

// Opens the directory of -o. Returns -1 after a message when it cannot be used.
int openOutputDirectory(const char *name)
{
    int fd = open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fprintf(stderr, "Cannot open directory %s: %s\n", name, strerror(errno));
    return fd;
}

// Decodes or lists the stream at `path`. Returns the exit status of the run.
int decodeFile(const char *path, const RunOptions &options)
{
    Input input;
    FILE *in = openInput(path, &input);
    if (in == nullptr) {
        int error = errno;
        fprintf(stderr, "Cannot open file %s (errno=%i)\n", path, error);
        return error;
    }
    // The C library sizes a buffer of its own by the file system's block (4 KiB here).
    static char streamBuffer[kStreamBufferBytes];
    setvbuf(in, streamBuffer, _IOFBF, sizeof streamBuffer);
    bool writing = !options.listing;
    OutputDirectory directory = {AT_FDCWD, options.directory};
    LookAhead ahead = {-1, 0};
    FILE *lookAhead = nullptr;
    int status = 0;
    if (writing && options.directory != nullptr && (directory.fd = openOutputDirectory(options.directory)) < 0)
        status = kStatusFailed;
    if (status == 0 && writing && (options.optionFlags & kOptionPicture)) {
        if (!spoolInput(&input)) {
            status = kStatusFailed;
        } else {
            ahead.fd = input.fd;
            lookAhead = fopencookie(&ahead, "r", cookie_io_functions_t{readAhead, nullptr, seekAhead, nullptr});
            if (lookAhead == nullptr) {
                fprintf(stderr, "Cannot read file %s: %s\n", path, strerror(errno));
                status = kStatusFailed;
            }
        }
    }
    if (status == 0) {
        PageContext *context = new PageContext{};
        context->outputDirectory = options.directory != nullptr ? &directory : nullptr;
        context->lookAhead = lookAhead;
        status = handlePages(in, input, options, context);
        // A page whose PBM file could not be created or written is no output for its user.
        if (status == 0 && context->pbmFileLost)
            status = kStatusFailed;
        delete context;
    }
    if (input.readError != 0) {
        fprintf(stderr, "Cannot read file %s: %s\n", path, strerror(input.readError));
        status = kStatusFailed;
    }
    if (lookAhead != nullptr)
        fclose(lookAhead);
    if (directory.fd >= 0)
        close(directory.fd);
    fclose(in);
    return status;
}

// A page report or progress that standard output did not take is a failed run, said as
// GNU programs say it. Returns the exit status.
int finishStandardOutput(const char *program, int status)
{
    bool failedBefore = ferror(stdout) != 0;
    bool closed = fclose(stdout) == 0;
    if (!failedBefore && closed)
        return status;
    if (closed)
        fprintf(stderr, "%s: write error\n", program);
    else
        fprintf(stderr, "%s: write error: %s\n", program, strerror(errno));
    return status == 0 ? kStatusFailed : status;
}

int run(int argc, char **argv)
{
    if (argc <= 1) {
        printUsage(argv[0]);
        return kStatusNoPage;
    }
    RunOptions options = {};
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        bool argumentTaken = false;  // -o took the rest of the argument, or the next one
        for (const char *letter = argv[index] + 1; *letter != '\0' && !argumentTaken; ++letter) {
            switch (*letter) {
            case 'c':
                options.optionFlags |= kOptionColor;
                break;
            case '2':
                options.optionFlags &= ~kOptionColor;
                break;
            case 'a':
                options.allPages = true;
                break;
            case 'p':
                options.optionFlags |= kOptionPicture;
                break;
            case 'l':
                options.listing = true;
                break;
            case 'o':
                // The directory is the rest of the argument, or else the next argument.
                if (letter[1] != '\0')
                    options.directory = letter + 1;
                else if (index + 1 < argc)
                    options.directory = argv[++index];
                else
                    fprintf(stderr, "Option 'o' needs a directory\n");
                argumentTaken = true;
                break;
            case 'h':
                printHelp(argv[0]);
                return 0;
            default:
                fprintf(stderr, "Unknown option '%c'\n", *letter);
                break;
            }
        }
    }
    if (index >= argc) {
        printUsage(argv[0]);
        return 0;
    }
    return decodeFile(argv[index], options);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!openStandardDescriptors()) {
        fprintf(stderr, "Cannot open /dev/null: %s\n", strerror(errno));
        return kStatusFailed;
    }
    catchTerminatingSignals();
    return finishStandardOutput(argv[0], run(argc, argv));
}
