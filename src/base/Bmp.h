// The Windows bitmap file format: a reader for every variant a user may have and a writer of
// 24-bit files. Functions over bytes and streams, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace velmira {

class TBitmap;
class TStream;

namespace bmp {

inline constexpr size_t kFileHeaderBytes = 14;     // BITMAPFILEHEADER
inline constexpr size_t kCoreHeaderBytes = 12;     // BITMAPCOREHEADER (OS/2)
inline constexpr size_t kInfoHeaderBytes = 40;     // BITMAPINFOHEADER
inline constexpr size_t kV4HeaderBytes = 108;      // BITMAPV4HEADER
inline constexpr size_t kV5HeaderBytes = 124;      // BITMAPV5HEADER
inline constexpr uint16_t kSignature = 0x4D42;     // "BM"

// The header sizes the reader knows: core (12), OS/2 2.x cut short (16), info (40), info with its
// colour masks (52) or masks and alpha mask (56), OS/2 2.x (64), V4 (108) and V5 (124).
bool KnownHeaderSize(uint32_t bytes);
// The colours of the table that an indexed picture of bitCount bits uses: 2^bitCount, or
// coloursUsed when that is smaller and not 0. A larger coloursUsed is taken as 2^bitCount. A
// picture of more than 8 bits per pixel uses no table (it may carry one, as a hint for palette
// devices), so 0.
uint32_t UsedColours(unsigned bitCount, uint32_t coloursUsed);

// Reads the file image held in data[0 .. size) into bitmap, converted to 24 bits per pixel.
// Raises EInvalidGraphic with a clear message for anything malformed or unsupported; the bitmap
// is left as it was then. Reads nothing outside the given bytes. Returns the number of bytes the
// image occupies (the end of its pixel data).
size_t ReadBitmapFile(const uint8_t* data, size_t size, TBitmap& bitmap);
// The same for the file image at the stream's position, read a block at a time, so that the file
// is never held in memory beside the picture. Leaves the position at the end of the image.
void ReadBitmapFile(TStream& stream, TBitmap& bitmap);
// Reads a device-independent bitmap handed over in parts: headers holds the info header, the
// colour masks behind it if any and the colour table, pixels the pixel data. The result, and the
// error for a bitmap that does not read, are those of ReadBitmapFile on the file image made of a
// file header and the two parts; that image is never made, and the pixels are read in place.
void ReadBitmapParts(std::span<const uint8_t> headers, std::span<const uint8_t> pixels, TBitmap& bitmap);

// Picks single pixels of a bitmap file straight from its stream, for a caller that needs only a
// few rows and columns of a large picture and not the picture itself.
class TPixelPicker {
public:
    // Reads and checks the headers of the file image at the stream's position, raising for a
    // malformed one just as ReadBitmapFile would. The stream must outlive the picker.
    explicit TPixelPicker(TStream& stream);
    ~TPixelPicker();
    TPixelPicker(const TPixelPicker&) = delete;
    TPixelPicker& operator=(const TPixelPicker&) = delete;

    int Width() const;
    int Height() const;
    // Whether the pixels can be picked: when the headers are sound, an uncompressed file whose
    // colour table has a colour for every index can hold no other fault. For any other file only
    // ReadBitmapFile can tell whether it reads.
    bool CanPick() const { return FCanPick; }
    // The pixels of row (0 = top) at each of count columns, three bytes each (blue, green, red)
    // to out. Reading is quickest with the columns in ascending order.
    void Pick(int row, const int* columns, int count, uint8_t* out);

private:
    struct TState;
    std::unique_ptr<TState> FState;
    bool FCanPick = false;
};

// Writes bitmap as a 24-bit file: file header, 40-byte info header, no colour table, rows
// bottom-up, blue, green, red, each row padded to four bytes. A bitmap without pixels writes
// nothing.
void WriteBitmapFile(const TBitmap& bitmap, TStream& stream);
// The file and info headers WriteBitmapFile writes for a picture of this size, for a writer that
// sends the rows itself: each RowBytesFor(width) bytes, bottom row first, padding zero.
void WriteBitmapFileHeader(int width, int height, TStream& stream);
// The info header alone (kInfoHeaderBytes), as WriteBitmapFileHeader writes it, into out: with
// the rows behind it, a packed device-independent bitmap. Raises EInvalidGraphicOperation for a
// picture too large for a bitmap file.
void PutInfoHeader(int width, int height, uint8_t* out);

}  // namespace bmp
}  // namespace velmira
