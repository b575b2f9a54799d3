// bench_core: the decode core alone. decompressBand over every band block of the
// 1200-dpi colour page (all four layers) held in memory, against memcpy of the same
// number of bytes and against the plain byte-at-a-time decoder, in one run; prints
// bytes per second of each and the ratios. Before timing, checks that both decoders
// give the page's bitmaps back byte for byte.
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
    spl::ColorLayers layers;
    std::vector<Block> blocks;
    size_t bitmapBytes = 0;  // bytes all blocks decode to
    size_t largestBand = 0;
};

Page &page()
{
    static Page page;
    return page;
}

void buildPage()
{
    Page &p = page();
    p.layers = spl::makeColorPage(kWidth, kHeight, 1);
    size_t stride = spl::rowBytes(kWidth);
    for (const spl::Bitmap &layer : p.layers) {
        for (uint32_t y = 0; y < kHeight; y += kBandHeight) {
            uint16_t lines = static_cast<uint16_t>(std::min<uint32_t>(kBandHeight, kHeight - y));
            const uint8_t *band = layer.bits.data() + y * stride;
            p.blocks.push_back({kWidth, lines, spl::compressBand(band, kWidth, lines), band});
            p.bitmapBytes += stride * lines;
            p.largestBand = std::max(p.largestBand, stride * lines);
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
bool checkDecoders()
{
    for (DecodeFunction decode : {&decompressBand, &plainDecompressBand}) {
        for (const Block &block : page().blocks) {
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

void runDecoder(benchmark::State &state, DecodeFunction decode)
{
    for (auto _ : state)
        for (const Block &block : page().blocks)
            if (!decodeBlock(decode, block, nullOutput()))
                state.SkipWithError("block refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().bitmapBytes));
}

void BM_decompressBand(benchmark::State &state)
{
    runDecoder(state, &decompressBand);
}

void BM_plainDecoder(benchmark::State &state)
{
    runDecoder(state, &plainDecompressBand);
}

// One memcpy of each band's bitmap size, band after band, between buffers of the
// largest band's size.
void BM_memcpy(benchmark::State &state)
{
    std::vector<uint8_t> from(page().largestBand, 0x5A), to(page().largestBand);
    for (auto _ : state) {
        for (const Block &block : page().blocks) {
            memcpy(to.data(), from.data(), spl::rowBytes(block.width) * block.height);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().bitmapBytes));
}

BENCHMARK(BM_decompressBand)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_plainDecoder)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
    buildPage();
    size_t compressed = 0;
    for (const Block &block : page().blocks)
        compressed += block.data.size();
    printf("page %ux%u, 4 layers, %zu blocks of %u lines: %zu bytes compressed, %zu decoded\n", kWidth,
           kHeight, page().blocks.size(), kBandHeight, compressed, page().bitmapBytes);
    if (!checkDecoders()) {
        fprintf(stderr, "bench_core: a decoder does not give the page back\n");
        return 1;
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double real = reporter.bytesPerSecond["BM_decompressBand"];
    double copy = reporter.bytesPerSecond["BM_memcpy"];
    double plain = reporter.bytesPerSecond["BM_plainDecoder"];
    if (real == 0 || copy == 0 || plain == 0)
        return 1;
    // Rates are over CPU time, which the other load of a shared machine disturbs least.
    printf("decode core: decompressBand %.0f MB/s, memcpy %.0f MB/s: memcpy is %.2fx faster\n", real / 1e6,
           copy / 1e6, copy / real);
    printf("decode core: plain byte-at-a-time decoder %.0f MB/s: decompressBand is %.2fx faster\n",
           plain / 1e6, real / plain);
    return 0;
}
