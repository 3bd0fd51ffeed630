// The Windows bitmap file format: a reader for every variant a user may have and a writer of
// 24-bit files. Pure functions over bytes, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Reads the file image held in data[0 .. size) into bitmap, converted to 24 bits per pixel.
// Raises EInvalidGraphic with a clear message for anything malformed or unsupported; the bitmap
// is left as it was then. Reads nothing outside the given bytes. Returns the number of bytes the
// image occupies (the end of its pixel data).
size_t ReadBitmapFile(const uint8_t* data, size_t size, TBitmap& bitmap);

// Writes bitmap as a 24-bit file: file header, 40-byte info header, no colour table, rows
// bottom-up, blue, green, red, each row padded to four bytes. A bitmap without pixels writes
// nothing.
void WriteBitmapFile(const TBitmap& bitmap, TStream& stream);

}  // namespace bmp
}  // namespace velmira
