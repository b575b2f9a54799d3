// bench_core: the decode core alone. decompressBand over every band block of a
// 1200-dpi colour page (all four layers) held in memory, against memcpy of the same
// number of bytes and against the plain byte-at-a-time decoder, in one run, for two
// pages: the text-like page and the dense page (a halftoned picture across the whole
// page, whose blocks are mostly short literal runs and short back-references). Prints
// bytes per second of each and the ratios. Before timing, checks that both decoders
// give each page's bitmaps back byte for byte.
#include "decompress.h"
#include "plain_decoder.h"
#include "splwriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kWidth = 9920;
constexpr uint16_t kHeight = 14032;
constexpr uint16_t kBandHeight = 128;

struct Block {
    uint16_t width;
    uint16_t height;
    spl::Bytes data;
    const uint8_t *expected;  // the band's lines in the source bitmap
};

struct Page {
    const char *name;
    spl::ColorLayers layers;
    std::vector<Block> blocks;
    size_t bitmapBytes = 0;  // bytes all blocks decode to
    size_t compressedBytes = 0;
    size_t largestBand = 0;
};

Page pages[] = {{"text-like", {}, {}, 0, 0, 0}, {"dense", {}, {}, 0, 0, 0}};

void buildPage(Page *p, spl::ColorLayers layers)
{
    p->layers = std::move(layers);
    size_t stride = spl::rowBytes(kWidth);
    for (const spl::Bitmap &layer : p->layers) {
        for (uint32_t y = 0; y < kHeight; y += kBandHeight) {
            uint16_t lines = static_cast<uint16_t>(std::min<uint32_t>(kBandHeight, kHeight - y));
            const uint8_t *band = layer.bits.data() + y * stride;
            p->blocks.push_back({kWidth, lines, spl::compressBand(band, kWidth, lines), band});
            p->bitmapBytes += stride * lines;
            p->compressedBytes += p->blocks.back().data.size();
            p->largestBand = std::max(p->largestBand, stride * lines);
        }
    }
}

using DecodeFunction = bool (*)(FILE *, FILE *, uint16_t, uint16_t);

bool plainDecompressBand(FILE *in, FILE *out, uint16_t width, uint16_t height)
{
    return plainDecodeBand(in, out, width, height).decoded;
}

bool decodeBlock(DecodeFunction decode, const Block &block, FILE *out)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(block.data.data()), block.data.size(), "rb");
    if (in == nullptr)
        return false;
    bool ok = decode(in, out, block.width, block.height);
    fclose(in);
    return ok;
}

// Both decoders must give back the source bitmap of every band.
bool checkDecoders(const Page &page)
{
    for (DecodeFunction decode : {&decompressBand, &plainDecompressBand}) {
        for (const Block &block : page.blocks) {
            char *bytes = nullptr;
            size_t size = 0;
            FILE *out = open_memstream(&bytes, &size);
            bool ok = out && decodeBlock(decode, block, out);
            if (out)
                fclose(out);
            size_t want = spl::rowBytes(block.width) * block.height;
            ok = ok && size == want && memcmp(bytes, block.expected, want) == 0;
            free(bytes);
            if (!ok)
                return false;
        }
    }
    return true;
}

FILE *nullOutput()
{
    static FILE *out = fopen("/dev/null", "w");
    return out;
}

void runDecoder(benchmark::State &state, const Page *page, DecodeFunction decode)
{
    for (auto _ : state)
        for (const Block &block : page->blocks)
            if (!decodeBlock(decode, block, nullOutput()))
                state.SkipWithError("block refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page->bitmapBytes));
}

// One memcpy of each band's bitmap size, band after band, between buffers of the
// largest band's size.
void runMemcpy(benchmark::State &state, const Page *page)
{
    std::vector<uint8_t> from(page->largestBand, 0x5A), to(page->largestBand);
    for (auto _ : state) {
        for (const Block &block : page->blocks) {
            memcpy(to.data(), from.data(), spl::rowBytes(block.width) * block.height);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page->bitmapBytes));
}

void registerBenchmarks(const Page *page)
{
    std::string suffix = std::string("/") + page->name;
    for (benchmark::internal::Benchmark *b :
         {benchmark::RegisterBenchmark(("BM_decompressBand" + suffix).c_str(), runDecoder, page,
                                       &decompressBand),
          benchmark::RegisterBenchmark(("BM_memcpy" + suffix).c_str(), runMemcpy, page),
          benchmark::RegisterBenchmark(("BM_plainDecoder" + suffix).c_str(), runDecoder, page,
                                       &plainDecompressBand)})
        b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

// Keeps the median bytes per second of each benchmark for the ratios printed at the end.
struct MedianReporter : benchmark::ConsoleReporter {
    MedianReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> bytesPerSecond;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.aggregate_name == "median")
                bytesPerSecond[run.run_name.function_name] = run.counters.at("bytes_per_second");
    }
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    buildPage(&pages[0], spl::makeColorPage(kWidth, kHeight, 1));
    buildPage(&pages[1], spl::makeDensePage(kWidth, kHeight, 1));
    for (const Page &page : pages) {
        printf("%s page %ux%u, 4 layers, %zu blocks of %u lines: %zu bytes compressed, %zu decoded\n",
               page.name, kWidth, kHeight, page.blocks.size(), kBandHeight, page.compressedBytes,
               page.bitmapBytes);
        if (!checkDecoders(page)) {
            fprintf(stderr, "bench_core: a decoder does not give the %s page back\n", page.name);
            return 1;
        }
    }
    for (const Page &page : pages)
        registerBenchmarks(&page);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Page &page : pages) {
        std::string suffix = std::string("/") + page.name;
        double real = reporter.bytesPerSecond["BM_decompressBand" + suffix];
        double copy = reporter.bytesPerSecond["BM_memcpy" + suffix];
        double plain = reporter.bytesPerSecond["BM_plainDecoder" + suffix];
        if (real == 0 || copy == 0 || plain == 0)
            return 1;
        // Rates are over CPU time, which the other load of a shared machine disturbs least.
        printf("decode core, %s page: decompressBand %.0f MB/s, memcpy %.0f MB/s: memcpy is %.2fx faster\n",
               page.name, real / 1e6, copy / 1e6, copy / real);
        printf(
            "decode core, %s page: plain byte-at-a-time decoder %.0f MB/s: decompressBand is %.2fx faster\n",
            page.name, plain / 1e6, real / plain);
    }
    return 0;
}
