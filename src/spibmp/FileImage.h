// The bitmap file image of a picture that an import-filter plug-in decoded. A plug-in hands over
// a device-independent bitmap in two memory blocks: the BITMAPINFO (info header, colour masks,
// colour table) and the pixel bits. Putting a 14-byte file header in front of them gives a
// bitmap file that the program's own reader takes; the reader also reads the blocks straight,
// as if from that image. Pure arithmetic over bytes, no platform calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmira {

class TBitmap;
class TMemoryStream;

namespace spibmp {

// Why a pair of blocks gives no file image. Everything but kTooLarge means the plug-in handed
// over something that is not a bitmap, or not all of one; kTooLarge is a real picture beyond
// what a bitmap may hold.
enum class TFileImageFault {
    kNone,
    kShortHeader,        // the info block ends inside the header, or before biSize bytes
    kUnknownHeaderSize,  // biSize not one the bitmap reader knows, or shorter than an info header
    kBadWidth,           // zero or less
    kBadHeight,          // zero, or no magnitude in 32 bits
    kBadBitCount,        // not 1, 4, 8, 16, 24 or 32
    kTooLarge,           // past the bound of every bitmap
    kShortColours,       // the info block ends inside the colour masks or the colour table
    kShortBits,          // the bits block is shorter than the picture's pixel data (checked first)
    kSizeOverflow,       // the file image would not fit the file header's 32-bit sizes
};

// Where the parts of a file image lie and how large they are, in bytes.
struct TFileImageLayout {
    int32_t Width = 0;
    int32_t Height = 0;          // as stored: negative for rows from the top
    uint16_t BitCount = 0;
    uint32_t HeaderBytes = 0;    // the info header, as long as its biSize says
    uint32_t MaskBytes = 0;      // colour masks behind a 40-byte header with bit fields
    uint32_t ColourBytes = 0;    // the colour table: 4 bytes a colour
    uint32_t ImageBytes = 0;     // the pixel data taken from the bits block
    uint32_t OffBits() const;    // bfOffBits: file header, info header, masks, colour table
    uint32_t FileBytes() const;  // bfSize: all of it
};

// Checks the two blocks in a fixed order and fills layout; returns the first rule broken. The
// blocks are checked before the size bound, so that a header alone never passes for a picture
// too large. Takes exactly the headers, bit counts of the info-header kind and colour counts
// that the bitmap reader takes. Reads only info; bitsBytes is the size of the bits block.
TFileImageFault MeasureFileImage(std::span<const uint8_t> info, size_t bitsBytes, TFileImageLayout& layout);

// Appends the file image of the blocks to image. layout is what MeasureFileImage gave for them.
void WriteFileImage(std::span<const uint8_t> info, std::span<const uint8_t> bits, const TFileImageLayout& layout,
                    TMemoryStream& image);

// Reads the picture of the blocks into bitmap straight from them, with the result and the error
// that reading their file image gives (bmp::ReadBitmapParts). layout is what MeasureFileImage
// gave for them.
void ReadFileImageParts(std::span<const uint8_t> info, std::span<const uint8_t> bits, const TFileImageLayout& layout,
                        TBitmap& bitmap);

// A short English description of a fault, for messages and test output.
const char* Describe(TFileImageFault fault);

}  // namespace spibmp
}  // namespace velmira
