// decompress: decodes the first page, or every page, of an SPL2 or SPLc stream into
// PBM files.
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
    printf("      -h          Print this help message\n");
}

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

// Decodes the first page, and with `allPages` each page that follows it, until the
// stream holds no further page header. Returns the exit status of the run.
int decodePages(FILE *in, const Input &input, int optionFlags, bool allPages, PageContext *context)
{
    if (!readPageHeader(in, context))
        return kStatusNoPage;
    for (;;) {
        if (!decodePage(in, optionFlags, context))
            return kStatusFailed;
        bool stray = false;
        if (!allPages || !pageHeaderFollows(in, input, &stray))
            return stray ? kStatusFailed : 0;
        if (context->pageNumber == INT32_MAX) {
            fprintf(stderr, "Too many pages\n");
            return kStatusFailed;
        }
        context->pageNumber += 1;
        if (!readPageHeader(in, context))
            return kStatusFailed;
    }
}

// Decodes the stream at `path`. Returns the exit status of the run.
int decodeFile(const char *path, int optionFlags, bool allPages)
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
    PageContext *context = new PageContext{};
    int status = decodePages(in, input, optionFlags, allPages, context);
    // A page whose PBM file could not be created or written is no output for its user.
    if (status == 0 && context->pbmFileLost)
        status = kStatusFailed;
    delete context;
    if (input.readError != 0) {
        fprintf(stderr, "Cannot read file %s: %s\n", path, strerror(input.readError));
        status = kStatusFailed;
    }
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
    int optionFlags = 0;
    bool allPages = false;
    int index = 1;
    for (; index < argc && argv[index][0] == '-'; ++index) {
        for (const char *letter = argv[index] + 1; *letter != '\0'; ++letter) {
            switch (*letter) {
            case 'c':
                optionFlags |= kOptionColor;
                break;
            case '2':
                optionFlags &= ~kOptionColor;
                break;
            case 'a':
                allPages = true;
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
    return decodeFile(argv[index], optionFlags, allPages);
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
