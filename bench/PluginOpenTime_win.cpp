// Opens of one picture through one 32-bit import filter, as the window opens a file
// (TSPIBitmap::LoadFromFile with a collection that holds the plug-in): in process in the 32-bit
// build, through the helper process in the 64-bit build. The first open is not timed (it starts
// the helper in the 64-bit build); the rest are. plugin-helper-ratio.sh runs both builds on the
// same picture and prints the ratio.
//
//   velmira_plugin_open_time PLUGIN PICTURE RUNS
// prints "open S" (the median of RUNS timed opens, in seconds) and "pixels W x H".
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

int main(int argc, char** argv) {
    using namespace velmira;
    const int runs = argc == 4 ? std::atoi(argv[3]) : 0;
    if (runs < 1) {
        std::fprintf(stderr, "usage: velmira_plugin_open_time PLUGIN PICTURE RUNS\n");
        return 2;
    }
    try {
        std::string refusal;
#if defined(_WIN64)
        std::unique_ptr<TSPI> spi = CreateHelperSPI(argv[1], refusal);
#else
        std::unique_ptr<TSPI> spi = CreateSPI(argv[1], refusal);
#endif
        if (!spi) {
            std::fprintf(stderr, "%s: %s\n", argv[1], refusal.c_str());
            return 1;
        }
        TSPIs spis;
        spis.Add(std::move(spi));
        TSPIBitmap warmUp;
        warmUp.LoadFromFile(argv[2]);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            TSPIBitmap bitmap;
            const double start = Now();
            bitmap.LoadFromFile(argv[2]);
            times.push_back(Now() - start);
        }
        std::sort(times.begin(), times.end());
        std::printf("open %.4f\npixels %d x %d\n", times[times.size() / 2], warmUp.Width(), warmUp.Height());
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s\n", e.Message().c_str());
        return 1;
    }
    return 0;
}
