// Page header record: found after the text preamble, read and printed.
#include "decompress.h"

#include <cstring>

namespace {

constexpr size_t kRecordBytes = 17;

const char *paperTypeName(uint8_t code)
{
    static const char *const kNames[] = {
        "Letter", "Legal", "A4", "Executive", "Ledger", "A3", "Com10", "Monarch", "C5",
        "DL", "JB4", "JB5", "B5", "Not listed", "JPost", "JDouble", "A5", "A6", "JB6",
        "unknown", "unknown", "Custom", "unknown", "C6", "Folio",
    };
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "unknown";
}

const char *paperSourceName(uint8_t code)
{
    static const char *const kNames[] = {
        "unknown", "Auto", "Manual", "Multi", "Top", "Lower", "Envelopes", "Third",
    };
    return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "unknown";
}

unsigned bigEndian16(const uint8_t *p)
{
    return unsigned{p[0]} << 8 | p[1];
}

// Consumes bytes up to and including the first NUL that follows a CR or LF.
void skipPreamble(FILE *in)
{
    bool lineEnded = false;
    while (!feof(in)) {
        int c = getc(in);
        if (c == '\r' || c == '\n')
            lineEnded = true;
        else if (c == 0 && lineEnded)
            return;
    }
}

void printSettings(const uint8_t *record)
{
    unsigned firstResolution = (record[16] != 0 ? record[16] : record[1]) * 100u;
    unsigned secondResolution = record[1] * 100u;
    unsigned areaFirst = bigEndian16(record + 5);
    unsigned areaSecond = bigEndian16(record + 7);
    printf("New page: \n");
    printf("     Number of copies: %i\n", static_cast<int>(bigEndian16(record + 2)));
    printf("     Resolution: %i\u00d7%i\n", static_cast<int>(firstResolution),
           static_cast<int>(secondResolution));
    printf("     Paper type: %s\n", paperTypeName(record[4]));
    printf("     Paper source: %s\n", paperSourceName(record[9]));
    if (areaFirst != 0 || areaSecond != 0)
        printf("     Printable area: %i\u00d7%i\n", static_cast<int>(areaFirst),
               static_cast<int>(areaSecond));
    printf("     Duplex: %i\n", record[11]);
    printf("     Duplex tumble: %i\n", record[12]);
}

}  // namespace

bool readPageHeader(FILE *in, PageContext *context)
{
    if (!context->headerSeen)
        skipPreamble(in);
    if (feof(in)) {
        fprintf(stderr, "End of file..F\n");
        return false;
    }
    // A record cut short by the end of the stream reads as 0 where bytes are missing;
    // the band stream then stops at its first byte with the end-of-file message.
    uint8_t record[kRecordBytes];
    memset(record, 0, sizeof record);
    size_t offset = context->headerSeen ? 0 : 1;
    size_t delivered = fread(record + offset, 1, kRecordBytes - offset, in);
    static_cast<void>(delivered);
    context->headerSeen = true;
    printSettings(record);
    return true;
}
