#include "FileImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/Bmp.h"
#include "base/Classes.h"
#include "base/Graphics.h"

namespace velmira::spibmp {

namespace {

// Fields of the info header (and of every longer header, which starts like it).
constexpr size_t kWidthAt = 4;
constexpr size_t kHeightAt = 8;
constexpr size_t kBitCountAt = 14;
constexpr size_t kCompressionAt = 16;
constexpr size_t kSizeImageAt = 20;  // bytes of compressed pixel data; 0 is allowed when uncompressed
constexpr size_t kColoursUsedAt = 32;

// biCompression values that change the layout.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;       // three DWORD masks behind a 40-byte header
constexpr uint32_t kBiAlphaBitfields = 6;  // four
constexpr uint32_t kMaskBytes = 4;

constexpr uint32_t kColourBytes = 4;  // RGBQUAD
// The bit counts of a device-independent bitmap.
constexpr std::array<uint16_t, 6> kBitCounts{1, 4, 8, 16, 24, 32};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr uint64_t kMaxFileBytes = std::numeric_limits<uint32_t>::max();

}  // namespace

uint32_t TFileImageLayout::OffBits() const {
    return static_cast<uint32_t>(bmp::kFileHeaderBytes) + HeaderBytes + MaskBytes + ColourBytes;
}

uint32_t TFileImageLayout::FileBytes() const { return OffBits() + ImageBytes; }

TFileImageFault MeasureFileImage(std::span<const uint8_t> info, size_t bitsBytes, TFileImageLayout& layout) {
    using enum TFileImageFault;
    if (info.size() < bmp::kInfoHeaderBytes) return kShortHeader;
    const uint8_t* const h = info.data();
    const uint32_t headerBytes = Get32(h);
    // The headers the bitmap reader knows that start as an info header does; the core and the
    // short OS/2 header lack the fields read below.
    if (headerBytes < bmp::kInfoHeaderBytes || !bmp::KnownHeaderSize(headerBytes)) return kUnknownHeaderSize;
    if (info.size() < headerBytes) return kShortHeader;

    const int32_t width = static_cast<int32_t>(Get32(h + kWidthAt));
    const int32_t height = static_cast<int32_t>(Get32(h + kHeightAt));
    const uint16_t bitCount = Get16(h + kBitCountAt);
    if (width <= 0) return kBadWidth;
    if (height == 0 || height == std::numeric_limits<int32_t>::min()) return kBadHeight;
    if (std::find(kBitCounts.begin(), kBitCounts.end(), bitCount) == kBitCounts.end()) return kBadBitCount;
    layout.Width = width;
    layout.Height = height;
    layout.BitCount = bitCount;

    const uint32_t compression = Get32(h + kCompressionAt);
    uint64_t maskBytes = 0;
    if (headerBytes == bmp::kInfoHeaderBytes && compression == kBiBitfields) maskBytes = 3 * kMaskBytes;
    if (headerBytes == bmp::kInfoHeaderBytes && compression == kBiAlphaBitfields) maskBytes = 4 * kMaskBytes;
    // An indexed picture needs the colours the reader takes from its table, by the reader's rule.
    // A direct-colour picture may carry a table as a hint, which the reader does not use: it is
    // copied as far as the info block holds it, and never missed.
    const uint32_t coloursUsed = Get32(h + kColoursUsedAt);
    if (info.size() - headerBytes < maskBytes) return kShortColours;
    const uint64_t room = info.size() - headerBytes - maskBytes;
    const uint64_t colourBytes = bitCount <= 8 ? uint64_t{bmp::UsedColours(bitCount, coloursUsed)} * kColourBytes
                                               : std::min<uint64_t>(coloursUsed, room / kColourBytes) * kColourBytes;
    if (room < colourBytes) return kShortColours;

    // Uncompressed rows are padded to four bytes; compressed data is as long as biSizeImage says,
    // or, where it says 0, as the bits block is. The sizes fit: a row holds less than 2^33 bytes
    // and there are less than 2^31 rows.
    const uint64_t rows = height < 0 ? uint64_t(-int64_t{height}) : uint64_t(height);
    const uint64_t rowBytes = (uint64_t(width) * bitCount + 31) / 32 * 4;
    const bool uncompressed = compression == kBiRgb || compression == kBiBitfields || compression == kBiAlphaBitfields;
    const uint32_t sizeImage = Get32(h + kSizeImageAt);
    const uint64_t imageBytes = uncompressed ? rowBytes * rows : sizeImage != 0 ? sizeImage : bitsBytes;
    if (bitsBytes < imageBytes) return kShortBits;

    // Only a whole picture is measured against the bound: a header alone may claim any size.
    // The picture as the program will hold it (24 bits a pixel) must fit a bitmap.
    if (static_cast<uint64_t>(TBitmap::RowBytesFor(width)) * rows > static_cast<uint64_t>(TBitmap::kMaxPixelBytes))
        return kTooLarge;
    if (bmp::kFileHeaderBytes + headerBytes + maskBytes + colourBytes + imageBytes > kMaxFileBytes) return kSizeOverflow;

    layout.HeaderBytes = headerBytes;
    layout.MaskBytes = static_cast<uint32_t>(maskBytes);
    layout.ColourBytes = static_cast<uint32_t>(colourBytes);
    layout.ImageBytes = static_cast<uint32_t>(imageBytes);
    return kNone;
}

void WriteFileImage(std::span<const uint8_t> info, std::span<const uint8_t> bits, const TFileImageLayout& layout,
                    TMemoryStream& image) {
    std::array<uint8_t, bmp::kFileHeaderBytes> fileHeader{};
    Put16(fileHeader.data(), bmp::kSignature);
    Put32(fileHeader.data() + 2, layout.FileBytes());
    Put32(fileHeader.data() + 10, layout.OffBits());
    image.WriteBuffer(fileHeader.data(), fileHeader.size());
    image.WriteBuffer(info.data(), int64_t{layout.HeaderBytes} + layout.MaskBytes + layout.ColourBytes);
    image.WriteBuffer(bits.data(), layout.ImageBytes);
}

void ReadFileImageParts(std::span<const uint8_t> info, std::span<const uint8_t> bits, const TFileImageLayout& layout,
                        TBitmap& bitmap) {
    bmp::ReadBitmapParts(info.first(size_t{layout.HeaderBytes} + layout.MaskBytes + layout.ColourBytes),
                         bits.first(layout.ImageBytes), bitmap);
}

const char* Describe(TFileImageFault fault) {
    switch (fault) {
        using enum TFileImageFault;
        case kNone: return "a sound bitmap";
        case kShortHeader: return "the info block ends inside the header";
        case kUnknownHeaderSize: return "the header size is not one of a bitmap";
        case kBadWidth: return "the width is zero or less";
        case kBadHeight: return "the height is zero or out of range";
        case kBadBitCount: return "the bit count is not 1, 4, 8, 16, 24 or 32";
        case kTooLarge: return "the picture is larger than a bitmap may be";
        case kShortColours: return "the info block ends inside the colour table";
        case kShortBits: return "the bits block is shorter than the pixel data";
        case kSizeOverflow: return "the file image would exceed 4 GiB";
    }
    return "an unknown fault";
}

}  // namespace velmira::spibmp
