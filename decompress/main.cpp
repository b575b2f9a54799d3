// decompress: decodes the first page of an SPL2 or SPLc stream into PBM files.
#include "decompress.h"

#include <cerrno>

namespace {

constexpr int kStatusNoPage = 255;
constexpr int kStatusPageFailed = 1;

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
    printf("      -h          Print this help message\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc <= 1) {
        printUsage(argv[0]);
        return kStatusNoPage;
    }
    int optionFlags = 0;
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
    PageContext *context = new PageContext{};
    int status = 0;
    if (!readPageHeader(in, context))
        status = kStatusNoPage;
    else if (!decodePage(in, optionFlags, context))
        status = kStatusPageFailed;
    delete context;
    fclose(in);
    return status;
}
