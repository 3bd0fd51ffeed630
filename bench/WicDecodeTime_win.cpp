// One open of a picture through the bundled import filter, timed in process: the file read into
// memory, GetPicture through the host's wrapper (the decode), and the result written as a 24-bit
// bitmap file; then the whole open as the window does it, TSPIBitmap::LoadFromFile with a
// collection that searched the plug-in's folder. wic-ratio.sh runs it beside ImageMagick's
// convert on the same file.
//
//   velmira_wic_time PLUGIN PICTURE OUT.bmp
// prints "read S", "info S" (GetPictureInfo), "decode S", "write S" and "spibitmap S" in seconds,
// one per line.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Graphics.h"
#include "spi/Spis.h"
#include "spibmp/Spibmp.h"

namespace {

double Now() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return double(count.QuadPart) / double(frequency.QuadPart);
}

int __stdcall KeepGoing(int, int, intptr_t) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    using namespace velmira;
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmira_wic_time PLUGIN PICTURE OUT.bmp\n");
        return 2;
    }
    const std::unique_ptr<TSPI> spi = CreateSPI(argv[1]);
    const auto* filter = dynamic_cast<const TInSPI*>(spi.get());
    if (!filter) {
        std::fprintf(stderr, "%s is no import filter\n", argv[1]);
        return 1;
    }

    double start = Now();
    FILE* file = std::fopen(argv[2], "rb");
    if (!file) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    std::vector<char> bytes;
    char chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    const double read = Now() - start;

    start = Now();
    TPictureInfo pictureInfo{};
    if (filter->GetPictureInfo(bytes.data(), static_cast<intptr_t>(bytes.size()), 1, pictureInfo) == 0 &&
        pictureInfo.HInfo)
        LocalFree(pictureInfo.HInfo);
    const double infoTime = Now() - start;

    start = Now();
    HLOCAL info = nullptr, bits = nullptr;
    const int result =
        filter->GetPicture(bytes.data(), static_cast<intptr_t>(bytes.size()), 1, info, bits, KeepGoing, 0);
    const double decode = Now() - start;
    if (result != 0) {
        std::fprintf(stderr, "GetPicture gave %d\n", result);
        return 1;
    }

    start = Now();
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(info));
    const auto* pixels = static_cast<const uint8_t*>(LocalLock(bits));
    const int w = header->biWidth, h = header->biHeight;
    const size_t stride = (size_t(w) * 3 + 3) & ~size_t{3};
    TBitmap bitmap;
    bitmap.SetSize(w, h);
    for (int y = 0; y < h; ++y) std::memcpy(bitmap.ScanLine(y), pixels + size_t(h - 1 - y) * stride, size_t(w) * 3);
    LocalUnlock(bits);
    LocalUnlock(info);
    LocalFree(info);
    LocalFree(bits);
    bitmap.SaveToFile(argv[3]);
    const double write = Now() - start;

    const std::string pluginPath = argv[1];
    TSPIs spis;
    spis.Search(pluginPath.substr(0, pluginPath.find_last_of("\\/") + 1) + "*.spi");
    start = Now();
    TSPIBitmap loaded;
    loaded.LoadFromFile(argv[2]);
    const double spibitmap = Now() - start;
    if (loaded.Width() != w || loaded.Height() != h) {
        std::fprintf(stderr, "TSPIBitmap read %d x %d\n", loaded.Width(), loaded.Height());
        return 1;
    }

    std::printf("read %.3f\ninfo %.3f\ndecode %.3f\nwrite %.3f\nspibitmap %.3f\n", read, infoTime, decode, write,
                spibitmap);
    return 0;
}
