// In-process timings of the filter library on one shipping-label page: every
// halftone type through the image classes, the whole page pipeline of the printer
// object, and a plain threshold loop as the floor.
#include "bench/pages.h"

#include "filter/CxImage.h"
#include "filter/MorelPrinter.h"
#include "filter/WQImage.h"
#include "filter/morel_common.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

const velbench::GrayPage &benchPage() {
    static const velbench::GrayPage page = [] {
        int width = 812, height = 1218;
        if (const char *size = std::getenv("VEL_BENCH_PAGE_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
        return velbench::makePage(velbench::PageKind::Label, width, height, 1);
    }();
    return page;
}

void setPageCounters(benchmark::State &state) {
    const auto &page = benchPage();
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.pixels.size()));
}

// Dither with the method the halftone type selects, from a page already in an image (as
// Pillow's convert starts from a loaded image; the image build is timed in BM_PageProcess).
void BM_ClassicDither(benchmark::State &state) {
    const auto &page = benchPage();
    const long method = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        CxImage image;
        const bool made = image.CreateFromArray(page.pixels.data(), page.width, page.height, 8, page.width, false);
        state.ResumeTiming();
        if (!made || !image.Dither(method)) {
            state.SkipWithError("dither failed");
            break;
        }
        benchmark::DoNotOptimize(image.GetBits());
    }
    setPageCounters(state);
}

void BM_TattooDither(benchmark::State &state) {
    const auto &page = benchPage();
    const bool x8 = state.range(0) == DITHER_TATTOO_X8;
    const WQImage source(page.width, page.height, WQ_IMG_GRAY, page.pixels.data());
    for (auto _ : state) {
        WQImage result = x8 ? wqTattooDitheringX8(source) : wqTattooDithering(source);
        benchmark::DoNotOptimize(result.data);
    }
    setPageCounters(state);
}

class NullPrinter : public MorelPrinter {
public:
    void doPrintImage(const unsigned char *, size_t, size_t, size_t) override {}
};

// The printer object's whole page road for a halftone type (image build, dithering,
// widening, copy into the result buffer), without the dumps and the output.
void BM_PageProcess(benchmark::State &state) {
    const auto &page = benchPage();
    const auto type = static_cast<DitherType>(state.range(0));
    std::vector<unsigned char> pixels(page.pixels);
    std::vector<unsigned char> result(MorelPrinter::resultBufferSize(page.width, page.height, page.width));
    NullPrinter printer;
    printer.setHalftoneType(type);
    for (auto _ : state) {
        // The pipeline may change the page in place, so every pass starts from the original.
        std::copy(page.pixels.begin(), page.pixels.end(), pixels.begin());
        if (printer.PageProcess(type, pixels.data(), page.width, page.width, page.height, result.data()) <= 0) {
            state.SkipWithError("PageProcess failed");
            break;
        }
        benchmark::DoNotOptimize(result.data());
    }
    setPageCounters(state);
}

// The floor: one comparison and one store per dot.
void BM_PlainThreshold(benchmark::State &state) {
    const auto &page = benchPage();
    std::vector<uint8_t> out(page.pixels.size());
    for (auto _ : state) {
        const uint8_t *in = page.pixels.data();
        for (size_t i = 0, n = page.pixels.size(); i < n; ++i) out[i] = in[i] > 128;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setPageCounters(state);
}

void halftoneArgs(benchmark::internal::Benchmark *b, int first, int last) {
    for (int type = first; type <= last; ++type) b->Arg(type);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ClassicDither)->Apply([](auto *b) { halftoneArgs(b, 0, 7); });
BENCHMARK(BM_TattooDither)->Apply([](auto *b) { halftoneArgs(b, DITHER_TATTOO, DITHER_TATTOO_X8); });
BENCHMARK(BM_PageProcess)->Apply([](auto *b) { halftoneArgs(b, 0, 9); });
BENCHMARK(BM_PlainThreshold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
