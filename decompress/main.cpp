// decompress: decodes the first page, or every page, of an SPL2 or SPLc stream into
// PBM files.
#include "decompress.h"
#include "output_file.h"

#include <cerrno>
#include <cstdint>

namespace {

constexpr int kStatusNoPage = 255;
constexpr int kStatusPageFailed = 1;
// The stream is read through a buffer of this size: a page is read in a few calls.
constexpr size_t kStreamBufferBytes = size_t{64} << 10;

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

// After an end-of-page byte: true when the next byte is the marker of a page header
// record. The marker is put back, to be read with its record.
bool pageHeaderFollows(FILE *in)
{
    int next = getc(in);
    if (next != 0)
        return false;
    ungetc(next, in);
    return true;
}

// Decodes the first page, and with `allPages` each page that follows it, until the
// stream holds no further page header. Returns the exit status of the run.
int decodePages(FILE *in, int optionFlags, bool allPages, PageContext *context)
{
    if (!readPageHeader(in, context))
        return kStatusNoPage;
    for (;;) {
        if (!decodePage(in, optionFlags, context))
            return kStatusPageFailed;
        if (!allPages || !pageHeaderFollows(in))
            return 0;
        if (context->pageNumber == INT32_MAX) {
            fprintf(stderr, "Too many pages\n");
            return kStatusPageFailed;
        }
        context->pageNumber += 1;
        if (!readPageHeader(in, context))
            return kStatusPageFailed;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    catchTerminatingSignals();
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
    const char *path = argv[index];
    FILE *in = fopen(path, "r");
    if (in == nullptr) {
        int error = errno;
        fprintf(stderr, "Cannot open file %s (errno=%i)\n", path, error);
        return error;
    }
    // The C library sizes a buffer of its own by the file system's block (4 KiB here).
    static char streamBuffer[kStreamBufferBytes];
    setvbuf(in, streamBuffer, _IOFBF, sizeof streamBuffer);
    PageContext *context = new PageContext{};
    int status = decodePages(in, optionFlags, allPages, context);
    // A page whose PBM file could not be created or written is no output for its user.
    if (status == 0 && context->pbmFileLost)
        status = kStatusPageFailed;
    delete context;
    fclose(in);
    return status;
}
