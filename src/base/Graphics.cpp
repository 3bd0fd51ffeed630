/*
 * Holds pictures as 24-bit pixel blocks, loads, saves and stretches them, and picks the graphic
 * class for a file by its extension. Width, height, row step and pixel block of a bitmap form one
 * state: methods that resize or replace it check the size and allocate before changing any of the
 * four, so a throw leaves the old picture whole. Copies share a block until the non-const ScanLine
 * calls Detach. TPicture goes from the extension to a class, creates an object of it and lets that
 * object load the file.
 */
#include "Graphics.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <typeinfo>
#include <utility>

#include "Bmp.h"

namespace velmira {

// The fallback for classes that cannot take the source: TBitmap::Assign ends here when given
// anything but a TBitmap. The names in the message come from typeid, so their spelling depends on
// the compiler.
void TPersistent::Assign(const TPersistent& source) {
    throw EConvertError("Cannot assign a %s to a %s", {typeid(source).name(), typeid(*this).name()});
}

void TGraphic::LoadFromFile(const std::string& fileName) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TGraphic::SaveToFile(const std::string& fileName) const {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(stream);
}

// ---- TBitmap ----

TBitmap::TBitmap() = default;
TBitmap::~TBitmap() = default;

// Goes through Assign, which shares the pixels. FCanvas is not copied: its initialiser ties it to
// the bitmap being made, and it must keep referring to that one.
TBitmap::TBitmap(const TBitmap& other) : TGraphic() { Assign(other); }

TBitmap& TBitmap::operator=(const TBitmap& other) {
    Assign(other);
    return *this;
}

TBitmap::TBitmap(TBitmap&& other) noexcept : TGraphic() { *this = std::move(other); }

TBitmap& TBitmap::operator=(TBitmap&& other) noexcept {
    if (&other == this) return *this;
    FPixels = std::move(other.FPixels);
    // The source's sizes go to zero along with its block, so it stays a valid empty bitmap rather
    // than one with a size and no pixels.
    FWidth = std::exchange(other.FWidth, 0);
    FHeight = std::exchange(other.FHeight, 0);
    FRowBytes = std::exchange(other.FRowBytes, 0);
    return *this;
}

namespace {

// Checks a size against the bitmap's bounds and returns the bytes of its pixel buffer.
size_t PixelBytesFor(int width, int height) {
    if (width < 0 || height < 0)
        throw EInvalidGraphicOperation("Invalid bitmap size %d × %d",
                                       {std::to_string(width), std::to_string(height)});
    const int64_t rowBytes = TBitmap::RowBytesFor(width);  // below 2^33: no overflow
    // Dividing the limit instead of multiplying the sizes avoids any overflow. For 30000 × 30000 a
    // row takes 90000 bytes and the limit allows 2^30 / 30000 = 35791, so it is refused; the
    // message rounds the need up to 2575 MiB.
    const bool tooLarge = height > 0 && rowBytes > TBitmap::kMaxPixelBytes / height;
    const int64_t bytes = tooLarge ? 0 : rowBytes * height;
    if (tooLarge)
        throw EOutOfMemory("A bitmap of %d × %d pixels is too large (it would need %d MiB, more than %d MiB)",
                           {std::to_string(width), std::to_string(height),
                            // Below 2^64: rows of less than 2^33 bytes, fewer than 2^31 of them.
                            std::to_string((static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height) +
                                            (1 << 20) - 1) >> 20),
                            std::to_string(TBitmap::kMaxPixelBytes >> 20)});
    return static_cast<size_t>(bytes);
}

std::shared_ptr<uint8_t[]> AllocatePixels(size_t bytes, int width, int height) {
    // No bytes means no block: FPixels is null when either side is zero, and the other side is
    // still remembered.
    if (bytes == 0) return nullptr;
    try {
        // The bytes are left unset. Resize and Detach fill the whole block themselves;
        // NewUnwritten passes that duty to its caller.
        return std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Not enough memory for a bitmap of %d × %d pixels",
                           {std::to_string(width), std::to_string(height)});
    }
}

}  // namespace

void TBitmap::SetWidth(int width) { Resize(width, FHeight); }
void TBitmap::SetHeight(int height) { Resize(FWidth, height); }
void TBitmap::SetSize(int width, int height) { Resize(width, height); }

void TBitmap::Resize(int width, int height) {
    if (width == FWidth && height == FHeight) return;
    size_t bytes = PixelBytesFor(width, height);
    size_t rowBytes = static_cast<size_t>(RowBytesFor(width));
    // A new block is made even when shrinking, so copies that share the old one keep their
    // picture.
    std::shared_ptr<uint8_t[]> pixels = AllocatePixels(bytes, width, height);
    if (pixels) {
        int keepRows = std::min(height, FHeight);
        size_t keepBytes = static_cast<size_t>(std::min(width, FWidth)) * 3;
        size_t pixelBytes = static_cast<size_t>(width) * 3;
        for (int y = 0; y < height; ++y) {
            uint8_t* row = pixels.get() + y * rowBytes;
            // Each row is written in three parts: kept pixels, white, zero padding. Going from 2
            // to 3 pixels wide, a 12-byte row gets 6 bytes kept, 3 of 0xFF and 3 of zero; a row
            // below the old height keeps nothing.
            size_t kept = y < keepRows && FPixels ? keepBytes : 0;
            if (kept) std::memcpy(row, FPixels.get() + y * FRowBytes, kept);
            std::memset(row + kept, 0xFF, pixelBytes - kept);
            std::memset(row + pixelBytes, 0, rowBytes - pixelBytes);
        }
    }
    FPixels = std::move(pixels);
    FWidth = width;
    FHeight = height;
    FRowBytes = rowBytes;
}

void TBitmap::NewUninitialised(int width, int height) {
    NewUnwritten(width, height);
    const size_t pixelBytes = static_cast<size_t>(width) * 3;
    // Widths divisible by four have no padding, so the loop is skipped: 4 pixels take exactly 12
    // bytes.
    if (FPixels && FRowBytes != pixelBytes)
        for (int y = 0; y < height; ++y) std::memset(FPixels.get() + y * FRowBytes + pixelBytes, 0, FRowBytes - pixelBytes);
}

void TBitmap::NewUnwritten(int width, int height) {
    size_t bytes = PixelBytesFor(width, height);
    size_t rowBytes = static_cast<size_t>(RowBytesFor(width));
    std::shared_ptr<uint8_t[]> pixels = AllocatePixels(bytes, width, height);
    FPixels = std::move(pixels);
    FWidth = width;
    FHeight = height;
    FRowBytes = rowBytes;
}

void TBitmap::AdoptPixels(int width, int height, std::shared_ptr<uint8_t[]> pixels, size_t blockBytes) {
    const size_t bytes = PixelBytesFor(width, height);
    if (bytes > 0 && (!pixels || blockBytes < bytes))
        throw EInvalidGraphicOperation("A block of %d bytes holds no bitmap of %d × %d pixels",
                                       {std::to_string(blockBytes), std::to_string(width), std::to_string(height)});
    // For a size without pixels the block is not kept, which preserves the rule that such a bitmap
    // has a null FPixels.
    FPixels = bytes > 0 ? std::move(pixels) : nullptr;
    FWidth = width;
    FHeight = height;
    FRowBytes = static_cast<size_t>(RowBytesFor(width));
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
    if (format != TPixelFormat::pf24bit)
        throw EInvalidGraphicOperation("Only 24-bit bitmaps are supported");
}

uint8_t* TBitmap::ScanLine(int row) {
    // The const form checks the row first, so a bad index throws before any pixels are copied.
    const uint8_t* pixels = std::as_const(*this).ScanLine(row);
    if (FPixels.use_count() == 1) return const_cast<uint8_t*>(pixels);
    Detach();
    // The address is worked out anew, because the earlier pointer leads into the block the other
    // bitmaps still hold.
    return FPixels.get() + static_cast<size_t>(row) * FRowBytes;
}

const uint8_t* TBitmap::ScanLine(int row) const {
    if (row < 0 || row >= FHeight || !FPixels)
        throw EInvalidGraphicOperation("Scan line index out of range");
    return FPixels.get() + static_cast<size_t>(row) * FRowBytes;
}

void TBitmap::Detach() {
    const size_t bytes = FRowBytes * static_cast<size_t>(FHeight);
    std::shared_ptr<uint8_t[]> pixels = AllocatePixels(bytes, FWidth, FHeight);
    if (pixels) std::memcpy(pixels.get(), FPixels.get(), bytes);
    // Replaced only after the copy succeeded. The old block lives on with its other holders.
    FPixels = std::move(pixels);
}

void TBitmap::Assign(const TPersistent& source) {
    if (&source == this) return;
    const auto* other = dynamic_cast<const TBitmap*>(&source);
    if (!other) {
        TGraphic::Assign(source);
        return;
    }
    // Only the reference count changes; the pixels are copied later, when one of the two is
    // written to.
    FPixels = other->FPixels;
    FWidth = other->FWidth;
    FHeight = other->FHeight;
    FRowBytes = other->FRowBytes;
}

void TBitmap::LoadFromStream(TStream& stream) { bmp::ReadBitmapFile(stream, *this); }

void TBitmap::SaveToStream(TStream& stream) const { bmp::WriteBitmapFile(*this, stream); }

void TBitmap::Draw(TCanvas& canvas, const TRect& rect) const {
    TBitmap& target = canvas.Bitmap();
    // Empty sizes leave here, which also keeps NearestSourcePixel from dividing by zero.
    if (Empty() || target.Empty() || rect.Width() <= 0 || rect.Height() <= 0) return;
    const int64_t sw = FWidth, sh = FHeight, dw = rect.Width(), dh = rect.Height();
    int x0 = std::max(rect.Left, 0), x1 = std::min(rect.Right, target.Width());
    int y0 = std::max(rect.Top, 0), y1 = std::min(rect.Bottom, target.Height());
    if (x0 >= x1 || y0 >= y1) return;
    std::vector<int> sourceColumn(static_cast<size_t>(x1 - x0));
    for (int x = x0; x < x1; ++x)
        sourceColumn[x - x0] = NearestSourcePixel(x - rect.Left, dw, sw);
    // Whole rows can be copied only if the width is unscaled and neither side is clipped;
    // otherwise the copy would run past the visible part.
    const bool plainCopy = sw == dw && x0 == rect.Left && x1 == rect.Right;
    for (int y = y0; y < y1; ++y) {
        int sy = NearestSourcePixel(y - rect.Top, dh, sh);
        const uint8_t* from = ScanLine(sy);
        // Taking the row for writing may give target a new block; from stays valid because another
        // bitmap still holds the old one.
        uint8_t* to = target.ScanLine(y) + static_cast<size_t>(x0) * 3;
        if (plainCopy) {
            // memmove, since a bitmap drawn onto itself can have the same row as source and
            // target.
            std::memmove(to, from, static_cast<size_t>(sw) * 3);
            continue;
        }
        for (int x = x0; x < x1; ++x, to += 3) {
            const uint8_t* p = from + static_cast<size_t>(sourceColumn[x - x0]) * 3;
            to[0] = p[0];
            to[1] = p[1];
            to[2] = p[2];
        }
    }
}

void TCanvas::StretchDraw(const TRect& rect, const TGraphic& graphic) { graphic.Draw(*this, rect); }

// ---- TPicture ----

namespace {
std::vector<TPicture::FileFormat>& Formats() {
    // Built on first use, so a registration made during another unit's static initialisation
    // already finds the list with its bmp entry.
    static std::vector<TPicture::FileFormat> formats{
        {"bmp", "Bitmaps", TGraphicClass::Of<TBitmap>()}};
    return formats;
}

std::string WithoutDot(const std::string& extension) {
    return !extension.empty() && extension[0] == '.' ? extension.substr(1) : extension;
}
}  // namespace

void TPicture::RegisterFileFormat(const std::string& extension, const std::string& description,
                                  TGraphicClass graphicClass) {
    Formats().push_back({WithoutDot(extension), description, graphicClass});
}

std::optional<TGraphicClass> TPicture::FindFileFormat(const std::string& extension) {
    std::string wanted = WithoutDot(extension);
    const auto& formats = Formats();
    // Searched from the newest entry back, which is how a later registration wins, even over the
    // built-in bmp.
    for (auto it = formats.rbegin(); it != formats.rend(); ++it)
        if (SameTextAscii(it->Extension, wanted)) return it->GraphicClass;
    return std::nullopt;
}

std::vector<TPicture::FileFormat> TPicture::FileFormats() { return Formats(); }

void TPicture::SetGraphic(const TGraphic* graphic) {
    if (!graphic) {
        FGraphic.reset();
        return;
    }
    // The copy is complete before the old graphic is released, so a failing Assign changes nothing
    // and the picture's own graphic may be passed in.
    std::unique_ptr<TGraphic> copy = graphic->ClassType().Create();
    copy->Assign(*graphic);
    FGraphic = std::move(copy);
}

void TPicture::LoadFromFile(const std::string& fileName) {
    std::string extension = ExtractFileExt(fileName);
    std::optional<TGraphicClass> graphicClass = TPicture::FindFileFormat(extension);
    if (!graphicClass)
        throw EInvalidGraphic("Unknown picture file extension (%s)", {WithoutDot(extension)});
    std::unique_ptr<TGraphic> graphic = graphicClass->Create();
    graphic->LoadFromFile(fileName);
    // Reached only after a full load; if the file cannot be read, the previous graphic stays.
    FGraphic = std::move(graphic);
}

}  // namespace velmira
