// Band records of a page: read for decodePage and walked for the listing and the picture.
#include "band_records.h"
#include "decompress.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr int kEndOfPage = 1;
constexpr int kBandRecord = 12;
constexpr int kCompressionVersion = 17;
constexpr uint32_t kMinBlockLength = 136;
constexpr uint64_t kMaxBlankRun = uint64_t{1} << 32;
// The bytes of a band body looked at for the hint: a colour code, the version byte, a
// block length and a block signature.
constexpr size_t kHintBytes = 10;

[[gnu::format(printf, 2, 3)]] void say(FILE *errors, const char *format, ...)
{
    if (errors == nullptr)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(errors, format, args);
    va_end(args);
}

// Reads one byte as a signed 8-bit value, -1 at the end of the stream. False at a read
// error, which ends the page at once (the caller of decodePage reports it).
bool readSigned8(FILE *in, int *value)
{
    int c = getc(in);
    *value = static_cast<int8_t>(c);
    return c != EOF || !ferror(in);
}

bool isBlockSignature(const uint8_t *p)
{
    static const uint8_t kSignature[4] = {0xEF, 0xCD, 0xAB, 0x09};
    static const uint8_t kBigEndianSignature[4] = {0x09, 0xAB, 0xCD, 0xEF};
    return memcmp(p, kSignature, 4) == 0 || memcmp(p, kBigEndianSignature, 4) == 0;
}

// The variant a band body beginning with these bytes is in: SPL2 has the version byte
// and a block; SPLc a colour code, the version byte and a block, or an empty list and
// the next record's tag.
Variant variantOfBandBody(const uint8_t *body, size_t size)
{
    if (size >= 9 && body[0] == kCompressionVersion && isBlockSignature(body + 5))
        return Variant::spl2;
    if (size >= 10 && body[0] >= 1 && body[0] <= 4 && body[1] == kCompressionVersion && isBlockSignature(body + 6))
        return Variant::splc;
    if (size >= 2 && static_cast<int8_t>(body[0]) <= 0 && (body[1] == kBandRecord || body[1] == kEndOfPage))
        return Variant::splc;
    return Variant::unknown;
}

// The first byte of a page's first band body, `first`, did not fit the variant read:
// says so when it and the bytes after it look like the other one. Reads on in the
// stream, whose page is given up anyway.
void hintOtherVariant(const BandReading &reading, int first)
{
    if (reading.errors == nullptr)
        return;
    uint8_t body[kHintBytes] = {static_cast<uint8_t>(first)};
    size_t size = 1 + fread(body + 1, 1, kHintBytes - 1, reading.in);
    Variant looks = variantOfBandBody(body, size);
    if (reading.variant == Variant::spl2 && looks == Variant::splc)
        say(reading.errors, "(this looks like an SPLc stream; try -c)\n");
    if (reading.variant == Variant::splc && looks == Variant::spl2)
        say(reading.errors, "(this looks like an SPL2 stream; try -2)\n");
}

// The variant whose records a band body beginning with this byte could be: SPL2 bodies
// begin with the version byte, SPLc ones with a colour code or the list's terminator.
Variant variantOfFirstByte(int first)
{
    if (first == kCompressionVersion)
        return Variant::spl2;
    if (first <= 4)
        return Variant::splc;
    return Variant::unknown;
}

// Reads an SPL2 band body whose version byte is `version`.
bool readSpl2Body(BandReading *reading, const BandHandlers &handlers, int version, bool firstBand,
                  uint16_t width, uint16_t height)
{
    if (version != kCompressionVersion) {
        say(reading->errors, "Invalid compression version (%i)\n", version);
        if (firstBand && !feof(reading->in))
            hintOtherVariant(*reading, version);
        return false;
    }
    return handlers.takeBlock(handlers.cookie, reading->in, 4, width, height) &&
           handlers.endBand(handlers.cookie, 1u << 4, width, height);
}

// Reads an SPLc band body, its layer entries up to the terminator, the first code byte
// being `code`.
bool readSplcBody(BandReading *reading, const BandHandlers &handlers, int code, bool firstBand,
                  uint8_t number, uint16_t width, uint16_t height)
{
    FILE *in = reading->in;
    unsigned seenColors = 0;
    bool firstEntry = true;
    while (code >= 1 && code <= 4) {
        unsigned bit = 1u << code;
        if (seenColors & bit) {
            say(reading->errors, "Color still specified for this band (%i, band %i)!\n", code, number);
            return false;
        }
        seenColors |= bit;
        int version;
        if (!readSigned8(in, &version))
            return false;
        if (version != kCompressionVersion) {
            say(reading->errors, "Invalid compression version (%i)\n", version);
            return false;
        }
        if (!handlers.takeBlock(handlers.cookie, in, code, width, height) || !readSigned8(in, &code))
            return false;
        firstEntry = false;
    }
    if (code >= 5) {
        say(reading->errors, "Invalid color layer (%i)\n", code);
        if (firstBand && firstEntry)
            hintOtherVariant(*reading, code);
        return false;
    }
    return handlers.endBand(handlers.cookie, seenColors, width, height);
}

// Reads one band record after its tag.
bool readBandRecord(BandReading *reading, const BandHandlers &handlers, bool firstBand, int32_t *bandIndex)
{
    FILE *in = reading->in;
    uint8_t header[5] = {};
    size_t delivered = fread(header, 1, sizeof header, in);
    if (delivered < sizeof header && ferror(in))
        return false;
    // A header cut short by the end of the stream: missing fields read as 0, a missing
    // band number as the one expected; the body's first byte then reports the end.
    uint8_t number = delivered >= 1 ? header[0] : static_cast<uint8_t>(*bandIndex + 1);
    uint16_t width = static_cast<uint16_t>(header[1] << 8 | header[2]);
    uint16_t height = static_cast<uint16_t>(header[3] << 8 | header[4]);
    if (uint64_t{width} * height > kMaxBandPixels) {
        say(reading->errors, "Band too large (%ix%i)\n", width, height);
        return false;
    }
    if (!handlers.beginBand(handlers.cookie, number, width, height))
        return false;
    *bandIndex = number;
    int first;
    if (!readSigned8(in, &first))
        return false;
    if (firstBand && reading->followFirstBand && !feof(in) && variantOfFirstByte(first) != Variant::unknown)
        reading->variant = variantOfFirstByte(first);
    if (reading->variant == Variant::splc)
        return readSplcBody(reading, handlers, first, firstBand, number, width, height);
    return readSpl2Body(reading, handlers, first, firstBand, width, height);
}

// ---- Walking a page -------------------------------------------------------------------

struct Walk {
    FILE *errors;
    bool canSeek;
    int32_t bandIndex;
    PageSummary *summary;
};

bool walkBand(void *cookie, uint8_t number, uint16_t width, uint16_t height)
{
    Walk *walk = static_cast<Walk *>(cookie);
    PageSummary *summary = walk->summary;
    uint64_t gap;
    if (!checkBandNumber(walk->errors, walk->bandIndex + 1, number, width, height, &gap))
        return false;
    walk->bandIndex = number;
    if (summary->width == 0)
        summary->width = width;
    summary->height += static_cast<int32_t>(height * (gap + 1));
    summary->bands += 1;
    summary->anyBand = true;
    return true;
}

bool skipBytes(FILE *in, uint64_t count, bool canSeek)
{
    if (canSeek)
        return fseeko(in, static_cast<off_t>(count), SEEK_CUR) == 0;
    static char scratch[64 * 1024];
    while (count > 0) {
        size_t wanted = count < sizeof scratch ? static_cast<size_t>(count) : sizeof scratch;
        if (fread(scratch, 1, wanted, in) != wanted)
            return false;
        count -= wanted;
    }
    return true;
}

bool skipBlock(void *cookie, FILE *in, int, uint16_t, uint16_t)
{
    Walk *walk = static_cast<Walk *>(cookie);
    uint8_t field[4];
    if (fread(field, 1, sizeof field, in) == sizeof field) {
        uint32_t length = uint32_t{field[0]} << 24 | uint32_t{field[1]} << 16 | uint32_t{field[2]} << 8 | field[3];
        if (length < kMinBlockLength) {
            say(walk->errors, "Strange band size... (%i)\n", static_cast<int32_t>(length));
            return false;
        }
        if (skipBytes(in, length, walk->canSeek)) {
            walk->summary->blockBytes += sizeof field + uint64_t{length};
            return true;
        }
    }
    if (!ferror(in))
        say(walk->errors, "End of file in band\n");
    return false;
}

bool endWalkedBand(void *, unsigned, uint16_t, uint16_t)
{
    return true;
}

}  // namespace

bool readBandRecords(BandReading *reading, const BandHandlers &handlers)
{
    FILE *in = reading->in;
    int32_t bandIndex = -1;
    for (bool firstBand = true;; firstBand = false) {
        if (ferror(in))
            return false;
        if (feof(in)) {
            say(reading->errors, "End of file..F\n");
            return false;
        }
        int tag;
        if (!readSigned8(in, &tag))
            return false;
        if (tag == kEndOfPage)
            return true;
        if (tag != kBandRecord) {
            say(reading->errors, "Bad header signature (%i)\n", tag);
            return false;
        }
        if (!readBandRecord(reading, handlers, firstBand, &bandIndex))
            return false;
    }
}

bool checkBandNumber(FILE *errors, int32_t expected, uint8_t number, uint16_t width, uint16_t height,
                     uint64_t *gap)
{
    *gap = 0;
    if (number == expected)
        return true;
    if (number < expected) {
        say(errors, "Bad band number (%i, expected %i)\n", number, expected);
        return false;
    }
    *gap = static_cast<uint64_t>(number - expected);
    if (*gap * bandByteCount(width, height) >= kMaxBlankRun) {
        say(errors, "Missing bands too large (%i)\n", static_cast<int>(*gap));
        return false;
    }
    return true;
}

bool walkPage(FILE *in, FILE *errors, Variant variant, bool followFirstBand, bool canSeek,
              PageSummary *summary)
{
    *summary = PageSummary{};
    Walk walk = {errors, canSeek, -1, summary};
    BandReading reading = {in, errors, variant, followFirstBand};
    bool ok = readBandRecords(&reading, BandHandlers{&walk, walkBand, skipBlock, endWalkedBand});
    summary->variant = reading.variant;
    return ok;
}

const char *variantName(Variant variant)
{
    switch (variant) {
    case Variant::spl2:
        return "SPL2";
    case Variant::splc:
        return "SPLc";
    case Variant::unknown:
        break;
    }
    return "unknown";
}
