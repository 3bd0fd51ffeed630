// Opens of one picture through one import filter, as the window opens a file
// (TSPIBitmap::LoadFromFile with a collection that holds the plug-in). A 32-bit plug-in: in
// process in the 32-bit build, through the 32-bit helper process in the 64-bit build;
// plugin-helper-ratio.sh runs both builds on the same picture and prints the ratio. With --64, in
// the 64-bit build, a 64-bit plug-in both ways in this one process: in process first, then through
// the 64-bit helper (plugin-helper-ratio.sh --64). The first open of each road is not timed (it
// starts the helper); the rest are.
//
//   velmira_plugin_open_time PLUGIN PICTURE RUNS [--64]
// prints "open S" (the median of RUNS timed opens, in seconds) and "pixels W x H"; with --64
// "in-process S", "helper S" and "helper / in process R".
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "spi/Spis.h"
#include "spibmp/Spibmp.h"
#if defined(_WIN64)
#include "spi/SpiHelper_win.h"
#endif

namespace {

double Now() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
}

}  // namespace

// The median of runs timed opens of picture through spi, after an untimed one; pixels its size.
double MedianOpen(std::unique_ptr<velmira::TSPI> spi, const char* picture, int runs, int& width, int& height) {
    using namespace velmira;
    TSPIs spis;
    spis.Add(std::move(spi));
    TSPIBitmap warmUp;
    warmUp.LoadFromFile(picture);
    width = warmUp.Width();
    height = warmUp.Height();
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        TSPIBitmap bitmap;
        const double start = Now();
        bitmap.LoadFromFile(picture);
        times.push_back(Now() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int main(int argc, char** argv) {
    using namespace velmira;
    const bool both = argc == 5 && std::string(argv[4]) == "--64";
    const int runs = argc == 4 || both ? std::atoi(argv[3]) : 0;
    if (runs < 1) {
        std::fprintf(stderr, "usage: velmira_plugin_open_time PLUGIN PICTURE RUNS [--64]\n");
        return 2;
    }
    try {
        std::string refusal;
        int width = 0, height = 0;
        if (both) {
#if defined(_WIN64)
            std::unique_ptr<TSPI> local = CreateSPI(argv[1], refusal);
            std::unique_ptr<TSPI> helper = local ? CreateHelperSPI(argv[1], refusal, THelperArch::X64) : nullptr;
            if (!helper) {
                std::fprintf(stderr, "%s: %s\n", argv[1], refusal.c_str());
                return 1;
            }
            const double inProcess = MedianOpen(std::move(local), argv[2], runs, width, height);
            const double throughHelper = MedianOpen(std::move(helper), argv[2], runs, width, height);
            std::printf("in-process %.4f\nhelper %.4f\nhelper / in process %.3f\npixels %d x %d\n", inProcess,
                        throughHelper, throughHelper / inProcess, width, height);
            return 0;
#else
            std::fprintf(stderr, "--64 is for the 64-bit build\n");
            return 2;
#endif
        }
#if defined(_WIN64)
        std::unique_ptr<TSPI> spi = CreateHelperSPI(argv[1], refusal);
#else
        std::unique_ptr<TSPI> spi = CreateSPI(argv[1], refusal);
#endif
        if (!spi) {
            std::fprintf(stderr, "%s: %s\n", argv[1], refusal.c_str());
            return 1;
        }
        const double median = MedianOpen(std::move(spi), argv[2], runs, width, height);
        std::printf("open %.4f\npixels %d x %d\n", median, width, height);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
