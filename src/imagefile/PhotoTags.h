// What the photo readers and the bundled import filter read from a file's own bytes: the few photo
// tags they use (orientation, camera model, date taken) from a JPEG's Exif segment or a TIFF
// file's first directory, and the size and layout a header claims. Portable: no Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmira::wic {

struct TPhotoTags {
    int Orientation = 0;  // 1 to 8 as stored in the tag; 0 when absent or out of range
    std::string Model;    // printable ASCII only, at most kMaxTagText characters
    std::string DateTaken;
};

// Longest model or date text kept; real ones are 20 to 40 characters.
inline constexpr size_t kMaxTagText = 64;

// Tags of a JPEG file (its first Exif segment), a PNG file (its eXIf chunk), a WebP file (its
// EXIF chunk) or a TIFF file (its first directory and that directory's Exif directory). Anything malformed or out of bounds is skipped: the result is then
// partly or wholly empty, never an error.
TPhotoTags ReadPhotoTags(const uint8_t* data, size_t size);
// Tags of an Exif block as a decoder hands it over: a TIFF-structured block, with or without the
// "Exif" name and its two zero bytes in front.
TPhotoTags ReadExifTags(const uint8_t* data, size_t size);

// The picture size that the header of a PNG, JPEG, GIF (its first frame), TIFF or Windows bitmap
// file claims, read before any decoder sees the file (some decoders allocate the whole picture as
// they open it). False for other formats and for a header that cannot be read.
bool ReadClaimedSize(const uint8_t* data, size_t size, uint64_t& width, uint64_t& height);

// What the header of a JPEG, PNG, GIF, TIFF or WebP file tells without decoding: size, bits per
// pixel as stored (8 for every GIF, as its colours are indexes; 32 for a WebP with alpha, else
// 24), density in dots per inch (0 when not given; JPEG, PNG and TIFF only).
struct THeaderInfo {
    uint64_t Width = 0, Height = 0;
    int BitsPerPixel = 0;
    double DpiX = 0, DpiY = 0;
};

// False for other formats and for a header without a frame (JPEG), image header (PNG), logical
// screen (GIF), first directory giving the size (TIFF) or image chunk (WebP).
bool ReadHeaderInfo(const uint8_t* data, size_t size, THeaderInfo& info);

// Keeps printable ASCII of an Exif text: stops at the first NUL, drops other bytes, trims
// spaces at the end and keeps at most kMaxTagText characters.
std::string CleanTagText(const char* text, size_t size);

}  // namespace velmira::wic
