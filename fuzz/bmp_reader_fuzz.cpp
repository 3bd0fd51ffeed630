// Feeds arbitrary bytes to the bitmap file reader. Any outcome but a picture or EInvalidGraphic
// (a crash, a sanitizer report, another exception, a read out of bounds) is a fault.
//
// Built with VELMIRA_FUZZ_REPLAYER defined and without -fsanitize=fuzzer, the same file is a plain
// program that runs the entry once for each file named on its command line (crash files, the
// seed corpus), so they can be replayed where there is no libFuzzer.
#include <cstddef>
#include <cstdint>

#include "base/Bmp.h"
#include "base/Graphics.h"

namespace {

// Pictures the reader accepts may take up to TBitmap::kMaxPixelBytes, and an RLE file of a few
// bytes may declare one; each such run costs seconds under the sanitizers and starves the
// search. Inputs declaring more pixels than this, yet few enough to pass the reader's bound, are
// skipped: filling a large picture runs the same code as filling a small one. Inputs past the
// bound are still read, as the reader must refuse them.
constexpr int64_t kMaxFuzzPixels = int64_t{1} << 20;

volatile unsigned gSink;  // keeps the pixel reads from being optimised away

bool BigButAllowed(const uint8_t* data, size_t size) {
    auto get = [data](size_t at, size_t bytes) {
        uint32_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint32_t{data[at + i]} << (8 * i);
        return v;
    };
    constexpr size_t kHeaderAt = 14, kCoreHeaderBytes = 12;
    if (size < kHeaderAt + 12) return false;
    int64_t width, height;
    if (get(kHeaderAt, 4) == kCoreHeaderBytes) {
        width = get(kHeaderAt + 4, 2);
        height = get(kHeaderAt + 6, 2);
    } else {
        width = static_cast<int32_t>(get(kHeaderAt + 4, 4));
        height = static_cast<int32_t>(get(kHeaderAt + 8, 4));
    }
    if (width <= 0 || height == 0) return false;
    height = height < 0 ? -height : height;
    const double bytes = static_cast<double>(velmira::TBitmap::RowBytesFor(static_cast<int>(width))) * height;
    return width * height > kMaxFuzzPixels && bytes <= static_cast<double>(velmira::TBitmap::kMaxPixelBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (BigButAllowed(data, size)) return 0;
    velmira::TBitmap bitmap;
    try {
        size_t used = velmira::bmp::ReadBitmapFile(data, size, bitmap);
        if (used > size || bitmap.Empty()) __builtin_trap();
        // Touch every pixel, so that a wrong buffer size shows under the sanitizers.
        unsigned sum = 0;
        for (int y = 0; y < bitmap.Height(); ++y) {
            const uint8_t* row = bitmap.ScanLine(y);
            for (int x = 0; x < bitmap.Width() * 3; ++x) sum += row[x];
        }
        gSink = sum;
    } catch (const velmira::EInvalidGraphic&) {
    }
    return 0;
}

#ifdef VELMIRA_FUZZ_REPLAYER
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 1;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
        std::printf("%s: done\n", argv[i]);
    }
    return 0;
}
#endif
