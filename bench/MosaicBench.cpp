// Make on pictures already in memory, against the floor: writing every byte of a buffer of the
// result's size once. Each Make starts from new working bitmaps, as the first Make of a picture
// does, so both sides pay for fresh memory.
//
// Prints, after the table, each picture's time per result pixel and the ratio Make / floor.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "RatioReporter.h"
#include "mosaic/Mosaic.h"

namespace velmira {
namespace {

struct Picture {
    int width, height;
};
const Picture kPictures[] = {{640, 480}, {1920, 1080}, {1080, 1920}};

const TBitmap& PictureOf(int width, int height) {
    static std::map<std::pair<int, int>, TBitmap> cache;
    auto& picture = cache[{width, height}];
    if (picture.Empty()) {
        std::mt19937 rng(1);
        picture.SetSize(width, height);
        // Smooth gradients with noise: like a photograph, not a single colour.
        for (int y = 0; y < height; ++y) {
            uint8_t* p = picture.ScanLine(y);
            for (int x = 0; x < width; ++x, p += 3) {
                p[0] = uint8_t(x * 255 / width + (rng() & 15));
                p[1] = uint8_t(y * 255 / height + (rng() & 15));
                p[2] = uint8_t((x + y) * 127 / (width + height) + (rng() & 31));
            }
        }
    }
    return picture;
}

int64_t ResultPixels(int width, int height) {
    TMosaicSizes s = MosaicSizes(width, height);
    return int64_t{kMosaicWidth} * s.g * s.h;
}

void BM_Make(benchmark::State& state) {
    const TBitmap& picture = PictureOf(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        TBitmap sample, grid, tile, mosaic;
        MakeMosaic(picture, sample, grid, tile, mosaic);
        benchmark::DoNotOptimize(mosaic.ScanLine(mosaic.Height() - 1));
    }
    state.SetItemsProcessed(state.iterations() * ResultPixels(int(state.range(0)), int(state.range(1))));
}

void BM_Floor(benchmark::State& state) {
    const size_t bytes = size_t(ResultPixels(int(state.range(0)), int(state.range(1)))) * 3;
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes]);
        std::memset(buffer.get(), 0x5A, bytes);
        benchmark::DoNotOptimize(buffer.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(bytes / 3));
}

void Pictures(benchmark::internal::Benchmark* b) {
    for (const auto& p : kPictures) b->Args({p.width, p.height});
}

BENCHMARK(BM_Make)->Apply(Pictures)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Apply(Pictures)->Unit(benchmark::kMicrosecond);

// Prints the ratios against the baseline once all benchmarks have run.
class RatioReporter : public TimeKeepingReporter {
public:
    void PrintRatios() const {
        std::printf("\n%-12s %14s %14s %10s\n", "picture", "Make ns/px", "floor ns/px", "Make/floor");
        for (const auto& p : kPictures) {
            const std::string args = "/" + std::to_string(p.width) + "/" + std::to_string(p.height);
            const auto make = Seconds("BM_Make" + args), floor = Seconds("BM_Floor" + args);
            if (!make || !floor) continue;
            const double pixels = double(ResultPixels(p.width, p.height));
            std::printf("%5dx%-6d %14.3f %14.3f %10.2f\n", p.width, p.height, *make * 1e9 / pixels,
                        *floor * 1e9 / pixels, *make / *floor);
        }
    }
};

}  // namespace
}  // namespace velmira

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    velmira::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
