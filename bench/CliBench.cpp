// The console tool's whole job, in-process: read a 24-bit bitmap file, make the mosaic, write it
// through the safe save. Against two floors measured in the same process: a plain read of the
// same file, a block at a time, and writing the bytes of the result to a file once.
//
// Before the benchmarks it runs the window's path on the largest picture once: Open (the file
// loaded, then copied into the view) and Make (the mosaic made from the picture and shown in the
// view), and prints the process's peak memory against the picture's 24-bit size. It runs first,
// in a process that has held nothing large yet, so that the peak is its own.
//
// A poster: the 4000 × 3000 picture with 72-pixel tiles, 48 to a row, written as PNG against the
// same written as a bitmap file, in time and in file size.
//
// usage: velmira_cli_bench [--pictures=DIR] [Google Benchmark flags]
// The pictures are written to DIR (default: the temporary folder) unless they are there already.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "PeakMemory.h"
#include "base/Bmp.h"
#include "base/Graphics.h"
#include "cli/Cli.h"
#include "RatioReporter.h"
#include "mosaic/Mosaic.h"

namespace velmira {
namespace {

struct Picture {
    int width, height;
};
const Picture kPictures[] = {{640, 480}, {1920, 1080}, {1080, 1920}, {4000, 3000}, {6000, 8000}};

std::filesystem::path gFolder;

std::string Name(const Picture& p) { return std::to_string(p.width) + "x" + std::to_string(p.height); }
std::string PictureFile(const Picture& p) { return (gFolder / ("velmira-bench-" + Name(p) + ".bmp")).string(); }
std::string ResultFile(const std::string& what, const char* extension = ".bmp") {
    return (gFolder / ("velmira-bench-" + what + extension)).string();
}

const Picture kPosterPicture{4000, 3000};
const std::vector<std::string> kPosterShape{"--tile-width", "72", "--tiles-per-row", "48"};

int64_t ResultFileBytes(const Picture& p) {
    const TMosaicSizes s = MosaicSizes(p.width, p.height);
    return 54 + TBitmap::RowBytesFor(kMosaicWidth) * s.g * s.h;
}

// Smooth gradients with noise, like a photograph, written a row at a time so that making the
// largest picture holds none of it in memory.
void WritePicture(const Picture& p) {
    const std::string file = PictureFile(p);
    if (std::filesystem::exists(file) &&
        std::filesystem::file_size(file) == uint64_t(54 + TBitmap::RowBytesFor(p.width) * p.height))
        return;
    TFileStream stream(file, fmCreate);
    bmp::WriteBitmapFileHeader(p.width, p.height, stream);
    std::vector<uint8_t> row(size_t(TBitmap::RowBytesFor(p.width)), 0);
    uint32_t noise = 1;
    for (int y = p.height - 1; y >= 0; --y) {
        uint8_t* q = row.data();
        for (int x = 0; x < p.width; ++x, q += 3) {
            noise = noise * 1664525 + 1013904223;
            q[0] = uint8_t(x * 255 / p.width + ((noise >> 24) & 15));
            q[1] = uint8_t(y * 255 / p.height + ((noise >> 16) & 15));
            q[2] = uint8_t(int64_t(x + y) * 127 / (p.width + p.height) + ((noise >> 8) & 31));
        }
        stream.WriteBuffer(row.data(), int64_t(row.size()));
    }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void MeasureWindowPath(const Picture& p) {
    const double mib = 1 << 20;
    const int64_t before = bench::CurrentMemoryBytes();
    const auto start = std::chrono::steady_clock::now();
    TBitmap source;
    TPicture view;
    source.LoadFromFile(PictureFile(p));
    source.SetPixelFormat(TPixelFormat::pf24bit);
    view.SetGraphic(&source);
    const auto opened = std::chrono::steady_clock::now();
    TBitmap sample, grid, tile, mosaic;
    MakeMosaic(source, sample, grid, tile, mosaic);
    view.SetGraphic(&mosaic);
    const auto made = std::chrono::steady_clock::now();
    const int64_t peak = bench::PeakMemoryBytes();
    const double picture = double(TBitmap::RowBytesFor(p.width)) * p.height;
    std::printf("window path, %s: Open %.3f s, Make %.3f s; picture %.1f MiB (24 bits), mosaic %.1f MiB\n",
                Name(p).c_str(), Seconds(opened - start), Seconds(made - opened), picture / mib,
                double(mosaic.RowBytes()) * mosaic.Height() / mib);
    std::printf("  process memory before Open %.1f MiB, peak %.1f MiB = %.3f x the picture (%.3f x counting only "
                "the growth)\n\n",
                before / mib, peak / mib, peak / picture, (peak - before) / picture);
}

void BM_Tool(benchmark::State& state, Picture p) {
    const std::vector<std::string> args{PictureFile(p), ResultFile("result")};
    for (auto _ : state) {
        std::ostringstream out, err;
        if (RunCli(args, out, err) != 0) state.SkipWithError(err.str().c_str());
    }
}

void BM_Poster(benchmark::State& state, const char* extension) {
    std::vector<std::string> args = kPosterShape;
    args.insert(args.end(), {PictureFile(kPosterPicture), ResultFile("poster", extension)});
    for (auto _ : state) {
        std::ostringstream out, err;
        if (RunCli(args, out, err) != 0) state.SkipWithError(err.str().c_str());
    }
}

void BM_Read(benchmark::State& state, Picture p) {
    std::vector<uint8_t> block(size_t{1} << 20);
    for (auto _ : state) {
        TFileStream file(PictureFile(p), fmOpenRead | fmShareDenyWrite);
        while (file.Read(block.data(), int64_t(block.size())) > 0) benchmark::DoNotOptimize(block.data());
    }
}

void BM_Write(benchmark::State& state, Picture p) {
    const int64_t bytes = ResultFileBytes(p);
    std::vector<uint8_t> block(size_t{1} << 20, 0x5A);
    for (auto _ : state) {
        TFileStream file(ResultFile("floor"), fmCreate);
        for (int64_t left = bytes; left > 0; left -= int64_t(block.size()))
            file.WriteBuffer(block.data(), std::min(left, int64_t(block.size())));
    }
}

// Prints the ratios against the baseline once all benchmarks have run.
class RatioReporter : public TimeKeepingReporter {
public:
    void PrintRatios() const {
        std::printf("\n%-10s %10s %10s %10s %12s %13s\n", "picture", "tool ms", "read ms", "write ms", "tool/read",
                    "tool/write");
        for (const auto& p : kPictures) {
            const auto tool = Seconds("tool/" + Name(p)), read = Seconds("read/" + Name(p)),
                       write = Seconds("write/" + Name(p));
            if (!tool || !read || !write) continue;
            std::printf("%-10s %10.3f %10.3f %10.3f %12.3f %13.3f\n", Name(p).c_str(), *tool * 1e3, *read * 1e3,
                        *write * 1e3, *tool / *read, *tool / *write);
        }
        const auto png = Seconds("poster/png"), bmp = Seconds("poster/bmp");
        std::error_code noPng, noBmp;
        const auto pngBytes = std::filesystem::file_size(ResultFile("poster", ".png"), noPng);
        const auto bmpBytes = std::filesystem::file_size(ResultFile("poster", ".bmp"), noBmp);
        if (!png || !bmp || noPng || noBmp) return;
        std::printf("\nposter (%s, tile width 72, 48 tiles a row): PNG %.3f ms, %.2f MiB; bitmap %.3f ms, %.2f MiB\n",
                    Name(kPosterPicture).c_str(), *png * 1e3, double(pngBytes) / (1 << 20), *bmp * 1e3,
                    double(bmpBytes) / (1 << 20));
        std::printf("  PNG / bitmap: time %.3f (aim: at most 2), file size %.3f (aim: at most 0.333)\n", *png / *bmp,
                    double(pngBytes) / double(bmpBytes));
    }
};

}  // namespace
}  // namespace velmira

int main(int argc, char** argv) {
    using namespace velmira;
    gFolder = std::filesystem::temp_directory_path();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--pictures=", 0) == 0) gFolder = arg.substr(11);
        else rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    for (const auto& p : kPictures) WritePicture(p);
    MeasureWindowPath(kPictures[std::size(kPictures) - 1]);

    for (const auto& p : kPictures) {
        benchmark::RegisterBenchmark(("tool/" + Name(p)).c_str(), BM_Tool, p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("read/" + Name(p)).c_str(), BM_Read, p)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write/" + Name(p)).c_str(), BM_Write, p)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("poster/bmp", BM_Poster, ".bmp")->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("poster/png", BM_Poster, ".png")->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&restCount, rest.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    for (const char* what : {"result", "floor", "poster"}) std::filesystem::remove(ResultFile(what));
    std::filesystem::remove(ResultFile("poster", ".png"));
    return 0;
}
