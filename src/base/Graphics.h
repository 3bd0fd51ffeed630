// Bitmaps, graphics, the canvas's stretch and the picture-format registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ClassRef.h"
#include "Classes.h"

namespace velmira {

struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;  // Right and Bottom are exclusive
    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
};

class TPersistent {
public:
    virtual ~TPersistent() = default;
    // Takes the content of source; raises EConvertError when it cannot.
    virtual void Assign(const TPersistent& source);
};

class TCanvas;
class TGraphic;
using TGraphicClass = TClassRef<TGraphic>;

class TGraphic : public TPersistent {
public:
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    virtual bool Empty() const = 0;
    virtual TGraphicClass ClassType() const = 0;

    // Opens the file for reading (others may read it but not write it) and calls LoadFromStream.
    virtual void LoadFromFile(const std::string& fileName);
    virtual void LoadFromStream(TStream& stream) = 0;
    virtual void SaveToFile(const std::string& fileName) const;
    virtual void SaveToStream(TStream& stream) const = 0;
    // Draws the whole graphic into rect of canvas.
    virtual void Draw(TCanvas& canvas, const TRect& rect) const = 0;
};

enum class TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

class TBitmap;

// Nearest pixel, centre rule: pixel d of a span of to pixels takes pixel floor((2d + 1) · from /
// (2 · to)) of a span of from. Integer enlargements give exact blocks; no pixel is blended.
inline int NearestSourcePixel(int64_t d, int64_t to, int64_t from) {
    return static_cast<int>((2 * d + 1) * from / (2 * to));
}

class TCanvas {
public:
    explicit TCanvas(TBitmap& bitmap) : FBitmap(bitmap) {}
    // Draws the whole of graphic into rect, scaled to rect's size by nearest pixel.
    void StretchDraw(const TRect& rect, const TGraphic& graphic);
    TBitmap& Bitmap() { return FBitmap; }

private:
    TBitmap& FBitmap;
};

// A 24-bit bitmap: every pixel three bytes, blue, green, red; row 0 at the top; rows padded to
// four bytes as in a device-independent bitmap. A copy shares the pixels of its source until one
// of the two asks for them to write (the non-const ScanLine) or changes size: only then are they
// copied. A pointer to a row taken for writing is therefore good only until the bitmap is copied.
class TBitmap : public TGraphic {
public:
    // The largest pixel buffer a bitmap takes (1 GiB): every real picture fits (a 24-bit
    // 16384 × 16384 picture needs 768 MiB), and a 32-bit process can still hope to get it.
    static constexpr int64_t kMaxPixelBytes = int64_t{1} << 30;

    TBitmap();
    TBitmap(const TBitmap& other);
    TBitmap& operator=(const TBitmap& other);
    // Moving hands the pixels over without copying them; the source is left empty.
    TBitmap(TBitmap&& other) noexcept;
    TBitmap& operator=(TBitmap&& other) noexcept;
    ~TBitmap() override;

    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }
    bool Empty() const override { return FWidth == 0 || FHeight == 0; }
    TGraphicClass ClassType() const override { return TGraphicClass::Of<TBitmap>(); }

    // Same size: nothing changes. A new size keeps the old pixels in the top-left overlap and
    // makes the new ones white. Negative or too large sizes raise before anything changes.
    void SetWidth(int width);
    void SetHeight(int height);
    void SetSize(int width, int height);

    TPixelFormat PixelFormat() const { return TPixelFormat::pf24bit; }
    // Only the 24-bit working format is held; asking for it changes nothing.
    void SetPixelFormat(TPixelFormat format);

    // The pixels of row (0 = top); raises EInvalidGraphicOperation outside 0 .. Height-1. The
    // non-const form first gives the bitmap pixels of its own when they are shared.
    uint8_t* ScanLine(int row);
    const uint8_t* ScanLine(int row) const;
    // Bytes from one row to the next.
    size_t RowBytes() const { return FRowBytes; }
    static int64_t RowBytesFor(int width) { return ((int64_t{width} * 3 + 3) / 4) * 4; }

    TCanvas& Canvas() { return FCanvas; }

    void Assign(const TPersistent& source) override;
    // Reads a Windows bitmap file image from the stream's position.
    void LoadFromStream(TStream& stream) override;
    // Writes a 24-bit Windows bitmap file; a bitmap without pixels writes nothing.
    void SaveToStream(TStream& stream) const override;
    void Draw(TCanvas& canvas, const TRect& rect) const override;

    // Replaces the picture by one of the given size whose pixels are left for the caller to
    // write (the row padding is zero). Used by readers that fill every pixel.
    void NewUninitialised(int width, int height);
    // As NewUninitialised, but the row padding too is left for the caller to write (as zero), and
    // no byte of the pixels is touched: a reader that writes whole rows in turn has in memory only
    // the rows it has written so far.
    void NewUnwritten(int width, int height);

    // Replaces the picture by one of the given size whose pixels are the block given, which the
    // bitmap and its copies share until the last of them lets go of it (its deleter frees it then):
    // rows from the top, RowBytesFor(width) apart, their padding zero, blockBytes at least their
    // bytes. Nothing is copied. Raises as SetSize does for a size out of bounds, and
    // EInvalidGraphicOperation for a block too small, leaving the picture as it was.
    void AdoptPixels(int width, int height, std::shared_ptr<uint8_t[]> pixels, size_t blockBytes);

    // Whether another bitmap holds the same pixels (a copy neither has written to), or other does.
    bool SharesPixels() const { return FPixels.use_count() > 1; }
    bool SharesPixelsWith(const TBitmap& other) const { return FPixels && FPixels == other.FPixels; }

private:
    void Resize(int width, int height);
    void Detach();

    int FWidth = 0;
    int FHeight = 0;
    size_t FRowBytes = 0;
    std::shared_ptr<uint8_t[]> FPixels;
    TCanvas FCanvas{*this};
};

// The registry of picture formats: which graphic class reads files of which extension.
class TPicture {
public:
    struct FileFormat {
        std::string Extension;  // without the dot
        std::string Description;
        TGraphicClass GraphicClass;
    };

    // A later registration of the same extension (letters in any case) takes precedence.
    static void RegisterFileFormat(const std::string& extension, const std::string& description,
                                   TGraphicClass graphicClass);
    // The class for an extension given with or without its dot; none when nothing is registered.
    static std::optional<TGraphicClass> FindFileFormat(const std::string& extension);
    static std::vector<FileFormat> FileFormats();

    TGraphic* Graphic() { return FGraphic.get(); }
    // Holds a copy of graphic: a new object of the same class with its content.
    void SetGraphic(const TGraphic* graphic);
    // Loads a file through the graphic class registered for its extension.
    void LoadFromFile(const std::string& fileName);

private:
    std::unique_ptr<TGraphic> FGraphic;
};

}  // namespace velmira
