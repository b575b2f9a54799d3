// Page header record: found after the text preamble, read and printed.
#include "decompress.h"

#include <cstring>

namespace {

constexpr size_t kRecordBytes = 17;

struct PaperType {
    const char *name;
    unsigned height;  // of the sheet upright, in tenths of a millimetre; 0: no fixed size
};

const PaperType kPaperTypes[] = {
    {"Letter", 2794},  {"Legal", 3556}, {"A4", 2970},      {"Executive", 2667}, {"Ledger", 4318},
    {"A3", 4200},      {"Com10", 2413}, {"Monarch", 1905}, {"C5", 2290},        {"DL", 2200},
    {"JB4", 3640},     {"JB5", 2570},   {"B5", 2500},      {"Not listed", 0},   {"JPost", 1480},
    {"JDouble", 2000}, {"A5", 2100},    {"A6", 1480},      {"JB6", 1820},       {"unknown", 0},
    {"unknown", 0},    {"Custom", 0},   {"unknown", 0},    {"C6", 1620},        {"Folio", 3302},
};

const PaperType &paperType(uint8_t code)
{
    static const PaperType kUnknown = {"unknown", 0};
    return code < sizeof kPaperTypes / sizeof kPaperTypes[0] ? kPaperTypes[code] : kUnknown;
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

// Consumes bytes up to and including the first NUL that follows a CR or LF; stops at
// the end of the stream or at a read error.
void skipPreamble(FILE *in)
{
    bool lineEnded = false;
    for (int c; (c = getc(in)) != EOF;) {
        if (c == '\r' || c == '\n')
            lineEnded = true;
        else if (c == 0 && lineEnded)
            return;
    }
}

void printSettings(const PageRecord &record)
{
    printf("New page: \n");
    printf("     Number of copies: %i\n", static_cast<int>(record.copies));
    printf("     Resolution: %i\u00d7%i\n", static_cast<int>(record.firstResolution),
           static_cast<int>(record.secondResolution));
    printf("     Paper type: %s\n", record.paperType);
    printf("     Paper source: %s\n", record.paperSource);
    if (record.printableFirst != 0 || record.printableSecond != 0)
        printf("     Printable area: %i\u00d7%i\n", static_cast<int>(record.printableFirst),
               static_cast<int>(record.printableSecond));
    printf("     Duplex: %u\n", record.duplex);
    printf("     Duplex tumble: %u\n", record.duplexTumble);
}

}  // namespace

bool readPageRecord(FILE *in, PageContext *context, PageRecord *settings)
{
    if (!context->headerSeen)
        skipPreamble(in);
    if (ferror(in))
        return false;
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
    if (delivered < kRecordBytes - offset && ferror(in))
        return false;
    context->headerSeen = true;
    settings->copies = bigEndian16(record + 2);
    settings->firstResolution = (record[16] != 0 ? record[16] : record[1]) * 100u;
    settings->secondResolution = record[1] * 100u;
    settings->paperType = paperType(record[4]).name;
    settings->paperSource = paperSourceName(record[9]);
    settings->printableFirst = bigEndian16(record + 5);
    settings->printableSecond = bigEndian16(record + 7);
    settings->duplex = record[11];
    settings->duplexTumble = record[12];
    // Lines of the sheet upright at the second resolution, taken as lines per inch.
    context->paperHeight = (paperType(record[4]).height * record[1] * 100u + 127) / 254;
    return true;
}

bool readPageHeader(FILE *in, PageContext *context)
{
    PageRecord record;
    if (!readPageRecord(in, context, &record))
        return false;
    printSettings(record);
    return true;
}
