// Feeds arbitrary bytes to the bitmap file reader. Any outcome but a picture or EInvalidGraphic
// (a crash, a sanitizer report, another exception, a read out of bounds) is a fault.
//
// Built with VELMIRA_FUZZ_REPLAYER defined and without -fsanitize=fuzzer, the same file is a plain
// program that runs the entry once for each file named on its command line (crash files, the
// seed corpus), so they can be replayed where there is no libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/Bmp.h"
#include "base/Classes.h"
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

// A stream over the input that is not a memory stream, so that the reader takes it block by block.
class TInputStream : public velmira::TStream {
public:
    TInputStream(const uint8_t* data, size_t size) : FData(data), FSize(static_cast<int64_t>(size)) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min(count, FSize - FPosition));
        if (n > 0) std::memcpy(buffer, FData + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, velmira::TSeekOrigin origin) override {
        const int64_t base = origin == velmira::TSeekOrigin::soBeginning ? 0
                             : origin == velmira::TSeekOrigin::soCurrent ? FPosition
                                                                          : FSize;
        return FPosition = base + offset;
    }

private:
    const uint8_t* FData;
    int64_t FSize;
    int64_t FPosition = 0;
};

}  // namespace

// The input is read from memory, from a stream, and its pixels picked one by one where that is
// possible; the three must agree, and each fail only with EInvalidGraphic.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (BigButAllowed(data, size)) return 0;
    velmira::TBitmap bitmap;
    bool read = false;
    try {
        size_t used = velmira::bmp::ReadBitmapFile(data, size, bitmap);
        if (used > size || bitmap.Empty()) __builtin_trap();
        read = true;
        // Touch every pixel, so that a wrong buffer size shows under the sanitizers.
        unsigned sum = 0;
        for (int y = 0; y < bitmap.Height(); ++y) {
            const uint8_t* row = bitmap.ScanLine(y);
            for (int x = 0; x < bitmap.Width() * 3; ++x) sum += row[x];
        }
        gSink = sum;
    } catch (const velmira::EInvalidGraphic&) {
    }
    if (size == 0) return 0;  // a stream refuses no data before the reader sees it

    velmira::TBitmap streamed;
    bool streamRead = false;
    try {
        TInputStream stream(data, size);
        velmira::bmp::ReadBitmapFile(stream, streamed);
        streamRead = true;
    } catch (const velmira::EInvalidGraphic&) {
    }
    if (streamRead != read) __builtin_trap();
    for (int y = 0; read && y < bitmap.Height(); ++y)
        if (std::memcmp(bitmap.ScanLine(y), streamed.ScanLine(y), bitmap.RowBytes()) != 0) __builtin_trap();

    try {
        TInputStream stream(data, size);
        velmira::bmp::TPixelPicker picker(stream);
        if (!picker.CanPick()) return 0;
        if (!read || picker.Width() != bitmap.Width() || picker.Height() != bitmap.Height()) __builtin_trap();
        // The corners and the middle of the picture.
        const int columns[] = {0, picker.Width() / 2, picker.Width() - 1};
        for (int row : {0, picker.Height() / 2, picker.Height() - 1}) {
            uint8_t picked[9];
            picker.Pick(row, columns, 3, picked);
            for (int i = 0; i < 3; ++i)
                if (std::memcmp(picked + 3 * i, bitmap.ScanLine(row) + 3 * columns[i], 3) != 0) __builtin_trap();
        }
    } catch (const velmira::EInvalidGraphic&) {
        if (read) __builtin_trap();
    }
    return 0;
}

#include "Replayer.h"
