// The console tool's mosaic of a photo (JPEG, PNG), which decodes only the rows its stretches
// sample, against two yardsticks measured in the same run on the same files: (a) a full decode
// of the file by the same library into one whole-picture bitmap, and (b) the ImageMagick pipeline
// of im_mosaic.sh doing the same job (a process of its own, whose start it pays).
//
// Then each picture's mosaic once more in a child process of its own, which prints its peak
// memory: the figure a user's run of the tool has.
//
// And a folder run: 16 copies of the 4000 x 3000 JPEG made into mosaics with -j 2 against -j 1,
// in this process, so that neither pays the start of a process (under Wine about a quarter of a
// second, more than a third of the -j 2 run's time).
//
// usage: velmira_photo_bench --pictures=DIR [--im-mosaic=SCRIPT] [Google Benchmark flags]
// DIR holds pWIDTHxHEIGHT.jpg and .png as make_pics.sh writes them; bench/photo-ratio.sh makes
// them and runs this. Without --im-mosaic there is no yardstick (b).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "PeakMemory.h"
#include "RatioReporter.h"
#include "cli/Cli.h"
#include "imagefile/PhotoSource.h"
#include "mosaic/Mosaic.h"

namespace velmira {
namespace {

const char* const kSizes[] = {"640x480", "1920x1080", "1080x1920", "4000x3000", "6000x8000"};
const char* const kFormats[] = {"jpg", "png"};

std::filesystem::path gFolder;
std::string gImMosaic;

std::string PictureFile(const std::string& size, const std::string& format) {
    return (gFolder / ("p" + size + "." + format)).string();
}
std::string ResultFile() { return (gFolder / "velmira-photo-bench-result.bmp").string(); }
std::string TallBitmapFile() { return (gFolder / "velmira-photo-bench-4000x3000.bmp").string(); }

void BM_Mosaic(benchmark::State& state, std::string in) {
    std::ostringstream out, err;
    for (auto _ : state)
        if (RunCli({in, ResultFile()}, out, err) != 0) state.SkipWithError(err.str().c_str());
}

void BM_FullDecode(benchmark::State& state, std::string in) {
    for (auto _ : state) {
        std::unique_ptr<TPhotoSource> source = OpenPhoto(in);
        TBitmap picture = ReadWholePhoto(*source);
        benchmark::DoNotOptimize(picture.ScanLine(0));
    }
}

// The read alone: the two stretches of the default mosaic from the rows they sample.
void BM_Sampled(benchmark::State& state, std::string in) {
    for (auto _ : state) {
        std::unique_ptr<TPhotoSource> source = OpenPhoto(in);
        const TMosaicSizes sizes = MosaicSizes(source->UprightWidth(), source->UprightHeight());
        TBitmap pattern, grid;
        StretchPhoto(*source, pattern, kTileWidth, sizes.h, grid, kGridWidth, sizes.g);
        benchmark::DoNotOptimize(grid.ScanLine(0));
    }
}

void BM_ImageMagick(benchmark::State& state, std::string in) {
    const std::string command = "sh '" + gImMosaic + "' '" + in + "' '" + ResultFile() + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("im_mosaic.sh failed");
}

std::filesystem::path FolderIn() { return gFolder / "velmira-photo-bench-folder"; }
std::filesystem::path FolderOut() { return gFolder / "velmira-photo-bench-folder-out"; }
constexpr int kFolderPictures = 16;

// The folder of kFolderPictures copies of the JPEG, made when it is missing.
void MakeFolder(const std::string& jpeg) {
    std::filesystem::create_directories(FolderIn());
    for (int i = 0; i < kFolderPictures; ++i) {
        const auto copy = FolderIn() / ("p" + std::to_string(100 + i) + ".jpg");
        if (!std::filesystem::exists(copy)) std::filesystem::copy_file(jpeg, copy);
    }
}

void BM_Folder(benchmark::State& state) {
    const std::string workers = std::to_string(state.range(0));
    std::ostringstream out, err;
    for (auto _ : state)
        if (RunCli({"-q", "-j", workers, "--overwrite", "--out-dir", FolderOut().string(), FolderIn().string()}, out,
                   err) != 0)
            state.SkipWithError(err.str().c_str());
}

std::string Name(const char* what, const std::string& size, const std::string& format) {
    return std::string(what) + "/" + size + "." + format;
}

// The shape of few, very wide tiles, whose stretches sample many pixels of few rows.
const std::vector<std::string> kTallShape{"--tile-width", "4096", "--tiles-per-row", "1"};

// The mosaic made once in this process, which has held nothing else (in the tall shape with
// tall): prints its peak memory.
int MeasureOnce(const std::string& in, bool tall = false) {
    std::ostringstream out, err;
    std::vector<std::string> args = tall ? kTallShape : std::vector<std::string>{};
    args.insert(args.end(), {in, ResultFile()});
    const int code = RunCli(args, out, err);
    std::printf("%.1f\n", double(bench::PeakMemoryBytes()) / (1 << 20));
    return code;
}

// The peak memory, in MiB, of a child process that makes the mosaic of in once; negative when it failed.
double ChildPeak(const char* self, const std::string& in, bool tall = false) {
    std::string command = "\"" + std::string(self) + "\" \"--measure" + (tall ? "-tall=" : "=") + in + "\"";
#ifdef _WIN32
    command = "\"" + command + "\"";  // the command processor takes the outer quotes off
    FILE* child = _popen(command.c_str(), "r");
#else
    FILE* child = popen(command.c_str(), "r");
#endif
    if (!child) return -1;
    char text[64] = {};
    const bool got = std::fgets(text, sizeof text, child) != nullptr;
#ifdef _WIN32
    const int status = _pclose(child);
#else
    const int status = pclose(child);
#endif
    return got && status == 0 ? std::atof(text) : -1;
}

class PhotoRatioReporter : public TimeKeepingReporter {
public:
    void PrintRatios(const char* self) const {
        std::printf("\n%-16s %10s %10s %10s %10s %11s %11s %10s %9s\n", "picture", "mosaic ms", "read ms",
                    "decode ms", "IM ms", "mosaic/dec", "read/dec", "mosaic/IM", "peak MiB");
        for (const char* format : kFormats)
            for (const char* size : kSizes) {
                const auto mosaic = Seconds(Name("mosaic", size, format));
                const auto decode = Seconds(Name("decode", size, format));
                const auto im = Seconds(Name("imagemagick", size, format));
                const auto read = Seconds(Name("read", size, format));
                if (!mosaic || !decode || !read) continue;
                std::printf("%-16s %10.1f %10.1f %10.1f %10s %11.3f %11.3f %10s %9.1f\n",
                            (std::string(size) + "." + format).c_str(), *mosaic * 1e3, *read * 1e3, *decode * 1e3,
                            im ? std::to_string(int(*im * 1e3)).c_str() : "-", *mosaic / *decode, *read / *decode,
                            im ? std::to_string(*mosaic / *im).substr(0, 5).c_str() : "-",
                            ChildPeak(self, PictureFile(size, format)));
            }
        std::printf("mosaic: the whole job, written to a bitmap file; read: the two stretches alone; decode: the\n"
                    "whole picture by the same library; IM: im_mosaic.sh; peak: a process making the mosaic once.\n"
                    "aims: mosaic/decode at most 0.35 (JPEG) and 0.8 (PNG); peak at most 16 MiB\n");
        // The tall shape, of the JPEG and of the bitmap file of its decoded pixels: the same mosaic.
        const double photo = ChildPeak(self, PictureFile("4000x3000", "jpg"), true);
        const double bitmap = ChildPeak(self, TallBitmapFile(), true);
        std::printf("\ntiles 4096 wide, 1 to a row, of the 4000 x 3000 JPEG: peak %.1f MiB; of its pixels as a bitmap "
                    "file: %.1f MiB; %.2fx (aim: at most 1.2)\n",
                    photo, bitmap, photo / bitmap);
        const auto one = Seconds("folder/j:1/real_time"), two = Seconds("folder/j:2/real_time");
        if (one && two)
            std::printf("\nfolder of %d JPEGs of 4000 x 3000: -j 1 %.1f ms, -j 2 %.1f ms; -j 2 against -j 1: %.2fx "
                        "(aim: at least 1.6 on 2 cores)\n",
                        kFolderPictures, *one * 1e3, *two * 1e3, *one / *two);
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
        if (arg.rfind("--measure=", 0) == 0) return MeasureOnce(arg.substr(10));
        if (arg.rfind("--measure-tall=", 0) == 0) return MeasureOnce(arg.substr(15), true);
        if (arg.rfind("--pictures=", 0) == 0)
            gFolder = arg.substr(11);
        else if (arg.rfind("--im-mosaic=", 0) == 0)
            gImMosaic = arg.substr(12);
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    for (const char* format : kFormats)
        for (const char* size : kSizes) {
            const std::string in = PictureFile(size, format);
            if (!std::filesystem::exists(in)) {
                std::fprintf(stderr, "missing %s: make the pictures with make_pics.sh\n", in.c_str());
                return 1;
            }
            benchmark::RegisterBenchmark(Name("mosaic", size, format).c_str(), BM_Mosaic, in)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(Name("read", size, format).c_str(), BM_Sampled, in)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(Name("decode", size, format).c_str(), BM_FullDecode, in)->Unit(benchmark::kMillisecond);
            if (!gImMosaic.empty())
                benchmark::RegisterBenchmark(Name("imagemagick", size, format).c_str(), BM_ImageMagick, in)
                    ->Unit(benchmark::kMillisecond);
        }
    MakeFolder(PictureFile("4000x3000", "jpg"));
    {
        std::unique_ptr<TPhotoSource> source = OpenPhoto(PictureFile("4000x3000", "jpg"));
        ReadWholePhoto(*source).SaveToFile(TallBitmapFile());
    }
    benchmark::RegisterBenchmark("folder", BM_Folder)
        ->ArgName("j")
        ->Arg(1)
        ->Arg(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&restCount, rest.data());
    PhotoRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(argv[0]);
    benchmark::Shutdown();
    std::filesystem::remove(ResultFile());
    std::filesystem::remove(TallBitmapFile());
    std::filesystem::remove_all(FolderIn());
    std::filesystem::remove_all(FolderOut());
    return 0;
}
