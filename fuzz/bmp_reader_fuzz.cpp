// Feeds arbitrary bytes to the bitmap file reader. Any outcome but a picture or EInvalidGraphic
// (a crash, a sanitizer report, another exception, a read out of bounds) is a fault.
#include <cstddef>
#include <cstdint>

#include "base/Bmp.h"
#include "base/Graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velmira::TBitmap bitmap;
    try {
        size_t used = velmira::bmp::ReadBitmapFile(data, size, bitmap);
        if (used > size) __builtin_trap();
        // Touch every pixel, so that a wrong buffer size shows under the sanitizers.
        unsigned sum = 0;
        for (int y = 0; y < bitmap.Height(); ++y)
            for (int x = 0; x < bitmap.Width() * 3; ++x) sum += bitmap.ScanLine(y)[x];
        (void)sum;
    } catch (const velmira::EInvalidGraphic&) {
    }
    return 0;
}
