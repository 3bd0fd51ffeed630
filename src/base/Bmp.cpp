#include "Bmp.h"

#include <cstring>
#include <vector>

#include "Graphics.h"

namespace velmira::bmp {

namespace {
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

size_t ReadBitmapFile(const uint8_t*, size_t, TBitmap&) {
    throw EInvalidGraphic("Bitmap reading is not built yet");
}

void WriteBitmapFile(const TBitmap& bitmap, TStream& stream) {
    if (bitmap.Empty()) return;
    const int width = bitmap.Width(), height = bitmap.Height();
    const size_t rowBytes = static_cast<size_t>(TBitmap::RowBytesFor(width));
    const uint64_t imageBytes = uint64_t{rowBytes} * static_cast<uint64_t>(height);
    const uint64_t fileBytes = kFileHeaderBytes + kInfoHeaderBytes + imageBytes;
    if (fileBytes > 0xFFFFFFFFu)
        throw EInvalidGraphicOperation("The bitmap is too large for a bitmap file");

    uint8_t header[kFileHeaderBytes + kInfoHeaderBytes] = {};
    Put16(header + 0, kSignature);                                      // bfType
    Put32(header + 2, static_cast<uint32_t>(fileBytes));                // bfSize
    Put32(header + 10, kFileHeaderBytes + kInfoHeaderBytes);            // bfOffBits
    uint8_t* info = header + kFileHeaderBytes;
    Put32(info + 0, kInfoHeaderBytes);                                  // biSize
    Put32(info + 4, static_cast<uint32_t>(width));                      // biWidth
    Put32(info + 8, static_cast<uint32_t>(height));                     // biHeight > 0: bottom-up
    Put16(info + 12, 1);                                                // biPlanes
    Put16(info + 14, 24);                                               // biBitCount
    Put32(info + 16, 0);                                                // biCompression = BI_RGB
    Put32(info + 20, static_cast<uint32_t>(imageBytes));                // biSizeImage
    stream.WriteBuffer(header, sizeof header);

    // Rows go out bottom row first; the padding of each row is written as zero bytes.
    std::vector<uint8_t> row(rowBytes, 0);
    const size_t pixelBytes = static_cast<size_t>(width) * 3;
    for (int y = height - 1; y >= 0; --y) {
        std::memcpy(row.data(), bitmap.ScanLine(y), pixelBytes);
        stream.WriteBuffer(row.data(), static_cast<int64_t>(rowBytes));
    }
}

}  // namespace velmira::bmp
