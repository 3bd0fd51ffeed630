// Feeds arbitrary blocks to the builder of a plug-in picture's file image and reads them both
// ways a decoded picture may go: straight from the blocks, and through the file image read by the
// bitmap file reader. The input's first two bytes give the length of the BITMAPINFO block; it
// follows, and the rest of the input is the bits block. Any outcome but the same picture both
// ways, the same EInvalidGraphic both ways, or a refused pair of blocks is a fault.
//
// Built with VELMIRA_FUZZ_REPLAYER defined and without -fsanitize=fuzzer, the same file is a plain
// program that runs the entry once for each file named on its command line.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/Bmp.h"
#include "base/Classes.h"
#include "base/Graphics.h"
#include "spibmp/FileImage.h"

namespace {

// As in the reader's own target: large pictures within the bound (a few bytes of compressed
// bits may declare one) cost seconds each and run the same code as small ones.
constexpr int64_t kMaxFuzzPixels = int64_t{1} << 20;

volatile unsigned gSink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace velmira;
    if (size < 2) return 0;
    const size_t infoBytes = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    const std::span<const uint8_t> info(data + 2, infoBytes);
    const std::span<const uint8_t> bits(data + 2 + infoBytes, size - 2 - infoBytes);
    spibmp::TFileImageLayout layout;
    const spibmp::TFileImageFault fault = spibmp::MeasureFileImage(info, bits.size(), layout);
    if (fault != spibmp::TFileImageFault::kNone) return 0;
    if (int64_t{layout.Width} * std::abs(int64_t{layout.Height}) > kMaxFuzzPixels) return 0;
    // The blocks as a plug-in hands them over: each in a buffer of its own size, so that a read
    // past either end is seen.
    const std::vector<uint8_t> infoBlock(info.begin(), info.end()), bitsBlock(bits.begin(), bits.end());
    TBitmap straight;
    std::string straightError;
    try {
        spibmp::ReadFileImageParts(infoBlock, bitsBlock, layout, straight);
    } catch (const EInvalidGraphic& e) {
        straightError = e.Message();
    }

    TMemoryStream image;
    spibmp::WriteFileImage(info, bits, layout, image);
    if (image.Size() != layout.FileBytes()) __builtin_trap();
    TBitmap bitmap;
    std::string imageError;
    try {
        bmp::ReadBitmapFile(image.Memory(), static_cast<size_t>(image.Size()), bitmap);
        if (bitmap.Width() != layout.Width) __builtin_trap();
    } catch (const EInvalidGraphic& e) {
        imageError = e.Message();
    }

    if (straightError != imageError) __builtin_trap();
    if (straight.Width() != bitmap.Width() || straight.Height() != bitmap.Height()) __builtin_trap();
    unsigned sum = 0;
    for (int y = 0; y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        if (std::memcmp(row, straight.ScanLine(y), bitmap.RowBytes()) != 0) __builtin_trap();
        for (int x = 0; x < bitmap.Width() * 3; ++x) sum += row[x];
    }
    gSink = sum;
    return 0;
}

#include "Replayer.h"
