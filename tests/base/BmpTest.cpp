/*
 * Tests BMP reading and writing on files generated in memory, comparing bitmaps pixel by pixel
 * with known pictures. TBmpFile lays out the headers, masks, colour table and pixel data; the
 * Store functions encode pixels, and Indexed, Direct, Masked and Rle join the two. Tables of cases
 * then feed parameterised tests, which read from memory and through a stream and expect the same
 * result. Refused input must raise an error and leave the bitmap's earlier picture in place. The
 * palettes and pictures must stay defined above the tables built from them, since globals in one
 * source file are initialised in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "TestPictures.h"
#include "base/Bmp.h"
#include "base/Classes.h"
#include "base/Graphics.h"

namespace velmira {
namespace {

using Bytes = std::vector<uint8_t>;
using test::Pixel;  // blue, green, red
using TIndexes = std::vector<std::vector<int>>;  // top row first

// ---- Pictures ----

struct TPixels {
    int Width = 0;
    int Height = 0;
    std::vector<Pixel> Data;  // top row first
    // Rows lie one after another without padding, so (1, 2) in a picture 5 wide is entry 11. There
    // is no bounds check.
    Pixel At(int x, int y) const { return Data[static_cast<size_t>(y * Width + x)]; }
};

// Takes the width from the first row, so there must be at least one row and all must be equally
// long; every index must lie inside the palette.
TPixels Coloured(const TIndexes& indexes, const std::vector<Pixel>& palette) {
    TPixels p{static_cast<int>(indexes[0].size()), static_cast<int>(indexes.size()), {}};
    for (const auto& row : indexes)
        for (int index : row) p.Data.push_back(palette[static_cast<size_t>(index)]);
    return p;
}

// Sixteen colours that differ in every channel; colour 0 is not black, so that pixels an RLE
// stream leaves unset show as colour 0 and not as zero bytes.
const std::vector<Pixel> kPalette16 = {
    {0x10, 0x20, 0x30}, {0xF1, 0x02, 0x13}, {0x04, 0xE5, 0x26}, {0x37, 0x08, 0xD9},
    {0x4A, 0x5B, 0x6C}, {0x7D, 0x8E, 0x9F}, {0xA0, 0xB1, 0xC2}, {0xD3, 0xC4, 0xB5},
    {0xE6, 0xF7, 0x08}, {0x19, 0x2A, 0xFB}, {0x3C, 0xFD, 0x4E}, {0xFF, 0x60, 0x71},
    {0x82, 0x93, 0xA4}, {0xB5, 0x46, 0x57}, {0x68, 0x79, 0x8A}, {0x9B, 0xAC, 0x0D},
};
// Black, white and the six mixes of full channels: exact in masks of any width.
const std::vector<Pixel> kPrimaries = {
    {0, 0, 0}, {255, 255, 255}, {0, 0, 255}, {0, 255, 0},
    {255, 0, 0}, {255, 255, 0}, {255, 0, 255}, {0, 255, 255},
};

// 5 × 3 pictures whose rows and columns all differ, so that a flip or a shift shows.
const TIndexes kIndexes16 = {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, {10, 11, 12, 13, 14}};
// Indexes stay below 8, so the picture can be coloured from the eight primaries.
const TIndexes kIndexes8 = {{0, 1, 2, 3, 4}, {5, 6, 7, 1, 3}, {2, 4, 6, 0, 7}};
// Indexes stay below 4, to fit in 2 bits.
const TIndexes kIndexes4 = {{0, 1, 2, 3, 0}, {3, 2, 1, 0, 1}, {2, 2, 3, 1, 0}};
const TIndexes kIndexes2 = {{1, 0, 0, 1, 1}, {0, 1, 0, 0, 0}, {1, 1, 0, 1, 0}};

// ---- A builder of bitmap files ----

enum class THeader { Core, Os2Short, Info, InfoMasks, InfoAlpha, Os2, V4, V5 };

// Build writes this number as the header's first field, which is how a reader tells the kinds of
// header apart.
uint32_t HeaderBytes(THeader header) {
    switch (header) {
        case THeader::Core: return 12;
        case THeader::Os2Short: return 16;
        case THeader::Info: return 40;
        case THeader::InfoMasks: return 52;
        case THeader::InfoAlpha: return 56;
        case THeader::Os2: return 64;
        case THeader::V4: return 108;
        case THeader::V5: return 124;
    }
    return 0;
}

// Stores the low byte first, as BMP fields are. Both bytes must already exist in b, since nothing
// is grown here.
void Poke16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Poke32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The value 3 depends on the header: it means colour masks in the Windows headers but Huffman
// coding in the 64-byte OS/2 one, and the refused cases use both meanings.
constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kJpeg = 4, kPng = 5, kAlphaBitfields = 6;

// A bitmap file put together field by field. What is not set takes the value a sound writer
// would use; PixelOffset and FileSize default to the true ones.
struct TBmpFile {
    THeader Header = THeader::Info;
    int32_t Width = 1;
    int32_t Height = 1;  // stored as given: negative for top-down
    uint16_t Planes = 1;
    uint16_t BitCount = 24;
    uint32_t Compression = kRgb;
    uint32_t ColoursUsed = 0;
    // When unset, Build stores the true number of pixel bytes; a value here lets a case declare a
    // wrong one without changing the data.
    std::optional<uint32_t> SizeImage;
    std::vector<Pixel> Palette;    // three bytes an entry after a core header, four otherwise
    std::vector<uint32_t> Masks;   // inside the header from 52 bytes on, after a 40-byte one
    Bytes Pixels;                  // the pixel data as stored
    std::optional<uint32_t> PixelOffset;
    std::optional<uint32_t> FileSize;

    // Appends the parts in file order: file header, info header, masks, colour table, any gap,
    // pixels. The offset and size in the file header are poked in at the end, because they are
    // known only once the other parts are in place.
    Bytes Build() const {
        Bytes f(14, 0);
        f[0] = 'B', f[1] = 'M';
        const uint32_t headerBytes = HeaderBytes(Header);
        Bytes h(headerBytes, 0);
        Poke32(h, 0, headerBytes);
        if (Header == THeader::Core) {
            // A core header has 16-bit sizes, so a negative or larger value would lose its upper
            // half here.
            Poke16(h, 4, static_cast<uint16_t>(Width));
            Poke16(h, 6, static_cast<uint16_t>(Height));
            Poke16(h, 8, Planes);
            Poke16(h, 10, BitCount);
        } else {
            // The cast keeps the bit pattern, so a height of -3 is stored as 0xFFFFFFFD and reads
            // back as -3.
            Poke32(h, 4, static_cast<uint32_t>(Width));
            Poke32(h, 8, static_cast<uint32_t>(Height));
            Poke16(h, 12, Planes);
            Poke16(h, 14, BitCount);
        }
        // The 12 and 16-byte headers end before these fields, so Compression, SizeImage and
        // ColoursUsed have no effect with them.
        if (headerBytes >= 40) {
            Poke32(h, 16, Compression);
            Poke32(h, 20, SizeImage.value_or(static_cast<uint32_t>(Pixels.size())));
            Poke32(h, 24, 2835);  // 72 dpi
            Poke32(h, 28, 2835);
            Poke32(h, 32, ColoursUsed);
        }
        // The OS/2 header is long enough but uses the bytes from 40 on for other fields, so masks
        // must not be written there.
        const bool masksInHeader = headerBytes >= 52 && Header != THeader::Os2;
        for (size_t i = 0; i < Masks.size(); ++i) {
            // Drops masks that do not fit: a 52-byte header has room for three at 40, 44 and 48,
            // and a fourth would need 56 bytes.
            if (masksInHeader && 40 + 4 * i + 4 <= headerBytes) Poke32(h, 40 + 4 * i, Masks[i]);
        }
        f.insert(f.end(), h.begin(), h.end());
        // Only the 40-byte header is followed by separate masks. All those given are written,
        // three or four, and they push the colour table and the pixels further back.
        if (Header == THeader::Info)
            for (uint32_t mask : Masks)
                for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(mask >> (8 * i)));
        for (const Pixel& c : Palette) {
            f.insert(f.end(), c.begin(), c.end());
            // The fourth, unused byte of an entry; core headers have entries of three bytes, so
            // adding it there would shift every colour after the first.
            if (Header != THeader::Core) f.push_back(0);
        }
        // By default the pixels start right after what has been written so far.
        const uint32_t offset = PixelOffset.value_or(static_cast<uint32_t>(f.size()));
        // A larger offset is met with a gap of zeros. A smaller one moves nothing: only the stored
        // number changes, which is how the cases with an offset inside the header are made.
        if (offset > f.size()) f.resize(offset, 0);
        f.insert(f.end(), Pixels.begin(), Pixels.end());
        // Has to follow the insertion of the pixels, or the size would leave them out.
        Poke32(f, 2, FileSize.value_or(static_cast<uint32_t>(f.size())));
        Poke32(f, 10, offset);
        return f;
    }
};

// Rows of an indexed picture as stored: bottom row first unless top-down, the leftmost pixel in
// the high bits of its byte, each row padded with zeros to four bytes.
Bytes StoreIndexes(const TIndexes& rows, int bitCount, bool topDown = false) {
    const int width = static_cast<int>(rows[0].size()), height = static_cast<int>(rows.size());
    // Rounds the row up to whole 32-bit units: 5 pixels of 4 bits are 20 bits, and (20 + 31) / 32
    // × 4 gives 4 bytes; 9 pixels are 36 bits and take 8.
    const size_t rowBytes = static_cast<size_t>((width * bitCount + 31) / 32 * 4);
    Bytes out;
    for (int i = 0; i < height; ++i) {
        const auto& row = rows[static_cast<size_t>(topDown ? i : height - 1 - i)];
        Bytes stored(rowBytes, 0);
        for (int x = 0; x < width; ++x) {
            const int bit = x * bitCount;
            const int index = row[static_cast<size_t>(x)];
            // Shifts the index to its place from the high end of the byte. With 4 bits, pixel 0 is
            // shifted by 4 and pixel 1 by 0; with 1 bit, pixel 2 is shifted by 5. The bits are
            // OR-ed in, so an index too wide for bitCount would spoil its neighbour.
            stored[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(index << (8 - bitCount - bit % 8));
        }
        out.insert(out.end(), stored.begin(), stored.end());
    }
    return out;
}

// The masks a reader assumes for 16-bit pixels when the file gives none.
constexpr std::array<uint32_t, 3> k555{0x7C00, 0x03E0, 0x001F};  // red, green, blue
constexpr std::array<uint32_t, 3> k565{0xF800, 0x07E0, 0x001F};
constexpr std::array<uint32_t, 3> k888{0xFF0000, 0x00FF00, 0x0000FF};

// Rows of a direct-colour picture as stored: 24 bits as blue, green, red bytes; 16 and 32 bits
// as little-endian words, each channel scaled to its mask (red, green, blue). Exact for 0 and
// 255 in any mask, and for any value in masks of 8 bits or more.
Bytes StoreDirect(const TPixels& p, int bitCount, std::array<uint32_t, 3> masks = k888, bool topDown = false) {
    // Same rounding as for indexed rows: 5 pixels of 24 bits are 120 bits, which gives 16 bytes.
    const size_t rowBytes = static_cast<size_t>((p.Width * bitCount + 31) / 32 * 4);
    Bytes out;
    for (int i = 0; i < p.Height; ++i) {
        const int y = topDown ? i : p.Height - 1 - i;
        Bytes stored;
        for (int x = 0; x < p.Width; ++x) {
            const Pixel c = p.At(x, y);
            if (bitCount == 24) {
                // Pixel already holds blue, green, red, the order of the file, and the masks play
                // no part at 24 bits.
                stored.insert(stored.end(), c.begin(), c.end());
                continue;
            }
            // The masks come red first while Pixel has blue first, so the channels are turned
            // round to share the index k.
            const uint8_t rgb[3] = {c[2], c[1], c[0]};
            uint32_t word = 0;
            for (int k = 0; k < 3; ++k) {
                // An empty mask has no set bit for the shift loop below to stop at. The refused
                // case with an empty green mask comes through here.
                if (masks[k] == 0) continue;
                int shift = 0;
                while (!((masks[k] >> shift) & 1)) ++shift;
                // Kept in 64 bits because 255 times the largest channel value passes 32 bits once
                // a mask has 25 bits or more.
                const uint64_t max = masks[k] >> shift;
                // Scales 0..255 to 0..max, rounded to the nearest. In a 10-bit channel 16 becomes
                // (16 · 1023 + 127) / 255 = 64, which the reader's scaling turns back into (64 ·
                // 255 + 511) / 1023 = 16.
                word |= static_cast<uint32_t>((rgb[k] * max + 127) / 255) << shift;
            }
            for (int b = 0; b < bitCount / 8; ++b) stored.push_back(static_cast<uint8_t>(word >> (8 * b)));
        }
        // Only ever lengthens the row, by up to 3 zero bytes, as rowBytes is the pixel bytes
        // rounded up.
        stored.resize(rowBytes, 0);
        out.insert(out.end(), stored.begin(), stored.end());
    }
    return out;
}

// The count must not exceed the palette's size; the iterators are not checked.
std::vector<Pixel> Take(const std::vector<Pixel>& palette, size_t count) {
    return {palette.begin(), palette.begin() + static_cast<ptrdiff_t>(count)};
}

TBmpFile Indexed(const TIndexes& indexes, int bitCount, THeader header = THeader::Info) {
    TBmpFile f;
    f.Header = header;
    f.Width = static_cast<int32_t>(indexes[0].size());
    f.Height = static_cast<int32_t>(indexes.size());
    f.BitCount = static_cast<uint16_t>(bitCount);
    // Gives 2, 4 and 16 entries for 1, 2 and 4 bits. At 8 bits there are 16 and not 256, so the
    // table ends early at the pixel offset and the indexes must stay below 16.
    f.Palette = Take(kPalette16, std::min<size_t>(16, size_t{1} << bitCount));
    f.Pixels = StoreIndexes(indexes, bitCount);
    return f;
}

TBmpFile Direct(const TPixels& picture, int bitCount, THeader header = THeader::Info) {
    TBmpFile f;
    f.Header = header;
    f.Width = picture.Width;
    f.Height = picture.Height;
    f.BitCount = static_cast<uint16_t>(bitCount);
    // Five-bit channels cannot hold most values exactly, so a picture stored at 16 bits has to use
    // channels of 0 and 255.
    f.Pixels = StoreDirect(picture, bitCount, bitCount == 16 ? k555 : k888);
    return f;
}

TBmpFile Masked(const TPixels& picture, int bitCount, std::vector<uint32_t> masks, THeader header = THeader::Info,
                uint32_t compression = kBitfields) {
    TBmpFile f = Direct(picture, bitCount, header);
    f.Compression = compression;
    // Replaces the pixels that Direct stored with its default masks. The first three masks must be
    // given; a fourth one, for alpha, is written to the file but leaves its bits in the pixels 0.
    f.Pixels = StoreDirect(picture, bitCount, {masks[0], masks[1], masks[2]});
    // Moved from last, because the line above still reads the vector.
    f.Masks = std::move(masks);
    return f;
}

// The stream is stored as given, without any check against the size, so the same helper serves
// sound and broken streams. The palette has 16 colours at either depth.
TBmpFile Rle(int bitCount, int width, int height, Bytes stream, THeader header = THeader::Info) {
    TBmpFile f;
    f.Header = header;
    f.Width = width;
    f.Height = height;
    f.BitCount = static_cast<uint16_t>(bitCount);
    f.Compression = bitCount == 8 ? kRle8 : kRle4;
    f.Palette = kPalette16;
    f.Pixels = std::move(stream);
    return f;
}

// The colours vary in every channel, so this picture goes with palettes and with channels of 8
// bits or more.
const TPixels kRich = Coloured(kIndexes16, kPalette16);
// Channels are only 0 or 255, so this picture survives the narrow masks of 16-bit pixels
// unchanged.
const TPixels kPlain = Coloured(kIndexes8, kPrimaries);

// ---- Checks ----

TPixels PixelsOf(const TBitmap& b) {
    TPixels p{b.Width(), b.Height(), {}};
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) p.Data.push_back(test::At(b, x, y));
    return p;
}

::testing::AssertionResult SamePixels(const TPixels& expected, const TBitmap& actual) {
    // The size is compared first, because the loop below reads both pictures at the expected
    // picture's coordinates.
    if (actual.Width() != expected.Width || actual.Height() != expected.Height)
        return ::testing::AssertionFailure() << "size " << actual.Width() << "x" << actual.Height() << ", expected "
                                             << expected.Width << "x" << expected.Height;
    const TPixels got = PixelsOf(actual);
    for (int y = 0; y < expected.Height; ++y)
        for (int x = 0; x < expected.Width; ++x)
            if (got.At(x, y) != expected.At(x, y)) {
                // Stops at the first difference and names its place and both colours, so that a
                // flip, a shift and swapped channels can be told apart in the output.
                const Pixel e = expected.At(x, y), a = got.At(x, y);
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is B,G,R " << int(a[0]) << "," << int(a[1]) << ","
                       << int(a[2]) << ", expected " << int(e[0]) << "," << int(e[1]) << "," << int(e[2]);
            }
    return ::testing::AssertionSuccess();
}

// A picture every failed read must leave in place.
const TPixels kSentinel{2, 2, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}};

// Makes a fresh bitmap each time, since a successful read replaces what it holds.
TBitmap SentinelBitmap() {
    TBitmap b;
    b.SetSize(2, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) test::Put(b, x, y, kSentinel.At(x, y));
    return b;
}

// A stream over bytes that is not a memory stream, so that the reader takes it block by block.
class TBytesStream : public TStream {
public:
    explicit TBytesStream(Bytes bytes) : FBytes(std::move(bytes)) {}
    int64_t Read(void* buffer, int64_t count) override {
        // The position may lie past the end after a seek, which makes the remainder negative; the
        // outer max turns that into a read of 0 bytes.
        const int64_t n = std::max<int64_t>(0, std::min(count, static_cast<int64_t>(FBytes.size()) - FPosition));
        if (n > 0) std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    // Takes nothing and reports 0 bytes written; these tests only read from it.
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                             : origin == TSeekOrigin::soCurrent ? FPosition
                                                                 : static_cast<int64_t>(FBytes.size());
        // Does not limit the position, so a seek past the end succeeds and the reads after it
        // return 0.
        return FPosition = base + offset;
    }

private:
    Bytes FBytes;
    int64_t FPosition = 0;
};

// Any number but 0 would do: a reader that took the file's offsets from the start of the stream
// would then land on the wrong bytes.
constexpr size_t kBytesBefore = 3;  // the file image starts this far into the stream

// Reads file through a stream that holds a few other bytes before it; returns the bytes the
// reader took (the stream's position after the read, counted from the image).
size_t ReadThroughStream(const Bytes& file, TBitmap& bitmap) {
    // The filler differs from the 'B' of a signature, so starting at the wrong byte cannot pass
    // unnoticed.
    Bytes bytes(kBytesBefore, 0xEE);
    bytes.insert(bytes.end(), file.begin(), file.end());
    TBytesStream stream(std::move(bytes));
    stream.SetPosition(kBytesBefore);
    bmp::ReadBitmapFile(stream, bitmap);
    // Counts what the reader consumed, so it must leave the stream right after the image even if
    // it fetched more in its last block.
    return static_cast<size_t>(stream.Position()) - kBytesBefore;
}

// A test name made of the words of a description.
std::string TestName(const std::string& text) {
    // GoogleTest accepts only letters, digits and underscores in these names. Each run of other
    // characters becomes one underscore, and none is left at either end: "CMYK compression (11)"
    // gives CMYK_compression_11. Descriptions in one table must still differ after this, or two
    // tests would have the same name.
    std::string name;
    for (char c : text) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can have outside ASCII.
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        else if (!name.empty() && name.back() != '_') name += '_';
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// ---- Files that read ----

struct TReadCase {
    const char* What;
    Bytes File;
    TPixels Expected;
    std::optional<size_t> End;  // the byte count the reader reports; the whole file when unset
};

// Lets GoogleTest print a case by its description and not as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const TReadCase& c) { return os << c.What; }

// The stream of RLE8 and RLE4 cases: bottom row first.
const Bytes kRle8AllEscapes = {
    0x00, 0x03, 3, 4, 5, 0x00,  // absolute run of 3, padded to an even count: 3 4 5
    0x02, 6,                    // run: 6 6
    0x00, 0x00,                 // end of line
    0x00, 0x02, 2, 0,           // delta: 2 right
    0x02, 5,                    // run: 5 5 (the rest of the row stays colour 0)
    0x00, 0x00,                 // end of line
    0x02, 1,                    // run: 1 1
    0x00, 0x03, 1, 7, 8, 0x00,  // absolute run: 1 7 8
    0x00, 0x01,                 // end of bitmap
};
// The stream starts with the bottom row, so its first line is the last one here. In the middle row
// the delta skips columns 0 and 1, the run fills 2 and 3, and column 4 is left at colour 0 by the
// end of line.
const TIndexes kRle8AllEscapesPicture = {{1, 1, 1, 7, 8}, {0, 0, 5, 5, 0}, {3, 4, 5, 6, 6}};

// After three pixels the position is column 3 of the bottom row; the delta moves it to column 4 of
// the row above, where the single 9 lands.
const Bytes kRle8DeltaUp = {
    0x03, 2,                // run: 2 2 2
    0x00, 0x02, 1, 1,       // delta: 1 right, 1 up
    0x01, 9,                // run: 9
    0x00, 0x01,             // end of bitmap: the top row stays colour 0
};
const TIndexes kRle8DeltaUpPicture = {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 9}, {2, 2, 2, 0, 0}};

const Bytes kRle4AllEscapes = {
    0x05, 0x12,                    // run alternating the nibbles: 1 2 1 2 1
    0x00, 0x00,                    // end of line
    0x00, 0x05, 0x34, 0x56, 0x70, 0x00,  // absolute run of 5 in 3 bytes, padded to 4
    0x00, 0x00,                    // end of line
    0x00, 0x03, 0xAB, 0xC0,        // absolute run of 3 in 2 bytes, no padding
    0x00, 0x02, 0x01, 0x00,        // delta: 1 right
    0x01, 0xD0,                    // run of 1: only the high nibble
    0x00, 0x01,                    // end of bitmap
};
// The top row shows the delta: 10, 11, 12 fill columns 0 to 2, one column is skipped and 13 lands
// in column 4.
const TIndexes kRle4AllEscapesPicture = {{10, 11, 12, 0, 13}, {3, 4, 5, 6, 7}, {1, 2, 1, 2, 1}};

// The first colour entries written by the file, the rest left out through biClrUsed.
TBmpFile ShortPalette(uint32_t coloursUsed) {
    TBmpFile f = Indexed(kIndexes16, 8);
    // The picture uses colours 0 to 14, so an entry can be left out of the table without making
    // any pixel invalid.
    f.Palette = Take(kPalette16, 15);
    // With 0 or 0xFFFFFFFF the declared table would run into the pixels, which start after 15
    // entries; the reader has to stop at the pixel offset.
    f.ColoursUsed = coloursUsed;
    return f;
}

Bytes WithoutLastPadding(const TBmpFile& f) {
    Bytes b = f.Build();
    // Fits only files whose last stored byte is padding; with any other file it would cut into a
    // pixel.
    b.pop_back();  // a 5-pixel 24-bit row has one padding byte
    return b;
}

// Each entry gives a description, the file, the picture expected and, where bytes follow the
// image, the count the reader should report. The description also becomes the test's name.
const TReadCase kReadCases[] = {
    {"24 bits bottom-up, rows of 15 bytes padded to 16", Direct(kRich, 24).Build(), kRich, {}},
    {"24 bits top-down from a negative height",
     [] {
         TBmpFile f = Direct(kRich, 24);
         f.Height = -3;
         // The sign of the height and the order of the stored rows have to change together, or the
         // expected picture would be upside down.
         f.Pixels = StoreDirect(kRich, 24, k888, true);
         return f.Build();
     }(),
     kRich, {}},
    {"core header, 8 bits, three-byte colour entries", Indexed(kIndexes16, 8, THeader::Core).Build(), kRich, {}},
    {"core header, 4 bits", Indexed(kIndexes16, 4, THeader::Core).Build(), kRich, {}},
    {"core header, 1 bit", Indexed(kIndexes2, 1, THeader::Core).Build(), Coloured(kIndexes2, kPalette16), {}},
    {"core header, 24 bits", Direct(kRich, 24, THeader::Core).Build(), kRich, {}},
    {"info header, 1 bit", Indexed(kIndexes2, 1).Build(), Coloured(kIndexes2, kPalette16), {}},
    {"info header, 2 bits", Indexed(kIndexes4, 2).Build(), Coloured(kIndexes4, kPalette16), {}},
    {"info header, 4 bits", Indexed(kIndexes16, 4).Build(), kRich, {}},
    {"info header, 8 bits with all 256 colours",
     [] {
         TBmpFile f = Indexed(kIndexes16, 8);
         // Fills the table up with a colour no pixel uses, so a wrong index into the added entries
         // shows at once.
         f.Palette.resize(256, Pixel{0xEE, 0xEE, 0xEE});
         return f.Build();
     }(),
     kRich, {}},
    {"8 bits with a 15-colour table given by biClrUsed", ShortPalette(15).Build(), kRich, {}},
    {"8 bits with biClrUsed 0xFFFFFFFF taken as 256, the table cut short by the pixel offset",
     ShortPalette(0xFFFFFFFF).Build(), kRich, {}},
    {"8 bits with biClrUsed 0 meaning 256, the table cut short by the pixel offset", ShortPalette(0).Build(),
     kRich, {}},
    {"1 bit written out by hand: leftmost pixel in the high bit, bottom row first",
     [] {
         TBmpFile f;
         f.Width = 3;
         f.Height = 2;
         f.BitCount = 1;
         f.Palette = {{0, 0, 0}, {255, 255, 255}};
         // Two rows of four bytes. The first is the bottom row, bits 010, black, white, black; the
         // second is the top row, bits 101, white, black, white.
         f.Pixels = {0b01000000, 0, 0, 0, 0b10100000, 0, 0, 0};
         return f.Build();
     }(),
     TPixels{3, 2, {{255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}, {255, 255, 255}, {0, 0, 0}}}, {}},
    {"4 bits written out by hand: high nibble first",
     [] {
         TBmpFile f = Indexed({{1, 2, 3}}, 4);
         // The third pixel sits in the high nibble of the second byte; the low nibble and two more
         // bytes are padding.
         f.Pixels = {0x12, 0x30, 0, 0};
         return f.Build();
     }(),
     Coloured({{1, 2, 3}}, kPalette16), {}},
    {"16 bits 5-5-5 by default", Direct(kPlain, 16).Build(), kPlain, {}},
    {"16 bits 5-6-5 from masks after a 40-byte header",
     Masked(kPlain, 16, {k565[0], k565[1], k565[2]}).Build(), kPlain, {}},
    {"16 bits 4-4-4 from masks in a 52-byte header",
     Masked(kPlain, 16, {0x0F00, 0x00F0, 0x000F}, THeader::InfoMasks).Build(), kPlain, {}},
    {"16 bits 1-5-5-5 with four masks after a 40-byte header (alpha bitfields)",
     Masked(kPlain, 16, {0x7C00, 0x03E0, 0x001F, 0x8000}, THeader::Info, kAlphaBitfields).Build(), kPlain, {}},
    {"16 bits with blue in the high bits (masks 0x001F, 0x07E0, 0xF800)",
     Masked(kPlain, 16, {0x001F, 0x07E0, 0xF800}).Build(), kPlain, {}},
    {"32 bits B,G,R,x with the fourth byte ignored",
     [] {
         TBmpFile f = Direct(kRich, 32);
         // Puts a value other than 0 in the unused byte of each pixel, so that mistaking it for a
         // colour would show.
         for (size_t i = 3; i < f.Pixels.size(); i += 4) f.Pixels[i] = 0xA5;
         return f.Build();
     }(),
     kRich, {}},
    {"32 bits R,G,B,x from masks after a 40-byte header", Masked(kRich, 32, {0xFF, 0xFF00, 0xFF0000}).Build(),
     kRich, {}},
    {"32 bits 10-10-10 from masks in a V5 header", Masked(kRich, 32, {0x3FF00000, 0xFFC00, 0x3FF}, THeader::V5).Build(),
     kRich, {}},
    {"32 bits with an alpha mask in a 56-byte header",
     Masked(kRich, 32, {0xFF00, 0xFF0000, 0xFF000000, 0xFF}, THeader::InfoAlpha).Build(), kRich, {}},
    {"32 bits alpha bitfields in a V4 header",
     Masked(kRich, 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, THeader::V4, kAlphaBitfields).Build(), kRich, {}},
    {"32 bits plain RGB in a V4 header whose masks are ignored",
     [] {
         TBmpFile f = Direct(kRich, 32, THeader::V4);
         // These masks would swap red and blue if the reader applied them, but without a bitfields
         // compression they must have no effect.
         f.Masks = {0xFF, 0xFF00, 0xFF0000};
         return f.Build();
     }(),
     kRich, {}},
    {"24 bits in a V4 header", Direct(kRich, 24, THeader::V4).Build(), kRich, {}},
    {"8 bits in a V5 header", Indexed(kIndexes16, 8, THeader::V5).Build(), kRich, {}},
    {"4 bits in a 64-byte OS/2 header", Indexed(kIndexes16, 4, THeader::Os2).Build(), kRich, {}},
    {"24 bits in a 16-byte OS/2 header", Direct(kRich, 24, THeader::Os2Short).Build(), kRich, {}},
    {"RLE8 with absolute runs, runs, end of line, delta and end of bitmap; skipped pixels take colour 0",
     Rle(8, 5, 3, kRle8AllEscapes).Build(), Coloured(kRle8AllEscapesPicture, kPalette16), {}},
    {"RLE8 with a delta up and an early end of bitmap; the rows left take colour 0",
     Rle(8, 5, 3, kRle8DeltaUp).Build(), Coloured(kRle8DeltaUpPicture, kPalette16), {}},
    {"RLE4 with nibble runs, odd absolute runs with and without padding, delta and end of bitmap",
     Rle(4, 5, 3, kRle4AllEscapes).Build(), Coloured(kRle4AllEscapesPicture, kPalette16), {}},
    {"RLE8 in a V5 header", Rle(8, 5, 3, kRle8DeltaUp, THeader::V5).Build(),
     Coloured(kRle8DeltaUpPicture, kPalette16), {}},
    {"RLE8 ending after the last end of line without an end-of-bitmap mark",
     Rle(8, 2, 2, {0x02, 3, 0x00, 0x00, 0x02, 4, 0x00, 0x00}).Build(), Coloured({{4, 4}, {3, 3}}, kPalette16), {}},
    {"RLE8 ending right after the last pixel of the last row",
     Rle(8, 2, 2, {0x02, 3, 0x00, 0x00, 0x02, 4}).Build(), Coloured({{4, 4}, {3, 3}}, kPalette16), {}},
    {"RLE8 whose data goes on after the end-of-bitmap mark reports the end of the mark",
     [] {
         // The run and the mark take 4 bytes, so the reader must report 122 bytes and leave the
         // three that follow, though they belong to the same data.
         Bytes b = Rle(8, 2, 1, {0x02, 5, 0x00, 0x01, 0xEE, 0xEE, 0xEE}).Build();
         return b;
     }(),
     Coloured({{5, 5}}, kPalette16), size_t{14 + 40 + 16 * 4 + 4}},
    {"a 2-byte RLE8 stream for a 1000 x 600 picture, all of it colour 0", Rle(8, 1000, 600, {0x00, 0x01}).Build(),
     Coloured(TIndexes(600, std::vector<int>(1000, 0)), kPalette16), {}},
    {"RLE8 run past the end of a row is cut there", Rle(8, 5, 3, {0x06, 1, 0x00, 0x01}).Build(),
     Coloured({{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}}, kPalette16), {}},
    {"RLE8 runs past the end of a row after other pixels are cut, later ones dropped until the end of line",
     Rle(8, 5, 2, {0x03, 1, 0x03, 2, 0x02, 3, 0x00, 0x00, 0x01, 4, 0x00, 0x01}).Build(),
     Coloured({{4, 0, 0, 0, 0}, {1, 1, 1, 2, 2}}, kPalette16), {}},
    {"RLE8 absolute run past the end of a row is cut there, the colours past it unchecked",
     Rle(8, 2, 1, {0x00, 0x03, 1, 2, 200, 0, 0x00, 0x01}).Build(), Coloured({{1, 2}}, kPalette16), {}},
    {"RLE8 odd width padded by a run past the row end in every row, without an end-of-bitmap mark",
     Rle(8, 3, 2, {0x04, 5, 0x00, 0x00, 0x00, 0x03, 6, 7, 8, 0, 0x02, 9}).Build(),
     Coloured({{6, 7, 8}, {5, 5, 5}}, kPalette16), {}},
    {"RLE4 run past the end of a row is cut there", Rle(4, 3, 1, {0x04, 0x12, 0x00, 0x01}).Build(),
     Coloured({{1, 2, 1}}, kPalette16), {}},
    {"RLE4 absolute run past the end of a row is cut there",
     Rle(4, 3, 2, {0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x03, 0x78, 0x00, 0x01}).Build(),
     Coloured({{7, 8, 7}, {1, 2, 3}}, kPalette16), {}},
    {"biPlanes 0 is not checked",
     [] {
         TBmpFile f = Direct(kRich, 24);
         f.Planes = 0;
         return f.Build();
     }(),
     kRich, {}},
    {"a wrong bfSize and biSizeImage are not used",
     [] {
         TBmpFile f = Direct(kRich, 24);
         // Smaller than the headers themselves, and the image size below is close to 4 GiB; a
         // reader that relied on either would refuse this sound file.
         f.FileSize = 7;
         f.SizeImage = 0xFFFFFFF0;
         return f.Build();
     }(),
     kRich, {}},
    {"the padding of the last row may be missing", WithoutLastPadding(Direct(kRich, 24)), kRich, {}},
    {"data after the pixels is not part of the image",
     [] {
         Bytes b = Direct(kRich, 24).Build();
         // The image takes 54 bytes of headers and 48 of pixels, so 102 must be reported and not
         // 109.
         b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7});
         return b;
     }(),
     kRich, size_t{14 + 40 + 3 * 16}},
    {"a pixel offset past the end of the colour table",
     [] {
         TBmpFile f = Indexed(kIndexes16, 4);
         // The table ends at byte 118 and the pixels start at 128. Build fills the 10 bytes
         // between with zeros, so a reader that ignored the offset would see them as pixels.
         f.PixelOffset = 14 + 40 + 16 * 4 + 10;
         return f.Build();
     }(),
     kRich, {}},
};

class BmpRead : public ::testing::TestWithParam<TReadCase> {};

// Starting from the sentinel shows that a read replaces both the old size and the old pixels. The
// reported count is checked as well, because a caller relies on it to find what follows the image.
TEST_P(BmpRead, GivesThePicturePixelExact) {
    const TReadCase& c = GetParam();
    for (bool fromStream : {false, true}) {
        const char* how = fromStream ? "from a stream" : "from memory";
        TBitmap bitmap = SentinelBitmap();
        const size_t used = fromStream ? ReadThroughStream(c.File, bitmap)
                                       : bmp::ReadBitmapFile(c.File.data(), c.File.size(), bitmap);
        EXPECT_TRUE(SamePixels(c.Expected, bitmap)) << how;
        EXPECT_EQ(used, c.End.value_or(c.File.size())) << how;
        // The padding of the rows the reader filled is zero.
        for (int y = 0; y < bitmap.Height(); ++y)
            for (size_t i = static_cast<size_t>(bitmap.Width()) * 3; i < bitmap.RowBytes(); ++i)
                EXPECT_EQ(bitmap.ScanLine(y)[i], 0) << how << ", row " << y;
    }
}

// Files larger than the reader's block, rows wider than the pieces it decodes a row in, and RLE
// commands that straddle blocks read from a stream exactly as from memory.
TEST(BmpRead, LargeFilesReadBlockByBlockAsFromMemory) {
    // Makes files of repeatable pseudo-random pixels: the seed is fixed, so a failure comes back
    // on each run.
    auto noise = [](int width, int height, int bitCount) {
        TBmpFile f;
        f.Width = width;
        f.Height = height;
        f.BitCount = static_cast<uint16_t>(bitCount);
        if (bitCount <= 8) f.Palette = Take(kPalette16, std::min<size_t>(16, size_t{1} << bitCount));
        // The product is formed in 64 bits, so a wide row cannot overflow int before the division.
        const size_t rowBytes = static_cast<size_t>((int64_t{width} * bitCount + 31) / 32 * 4);
        f.Pixels.resize(rowBytes * static_cast<size_t>(height));
        uint32_t state = 12345;
        for (uint8_t& b : f.Pixels) {
            // Unsigned arithmetic wraps by definition, which this kind of generator depends on.
            state = state * 1103515245 + 12345;
            // Takes bits 16 to 23, as the lowest bits of such a generator repeat after very few
            // steps.
            b = static_cast<uint8_t>(state >> 16);
            if (bitCount == 8) b &= 0x0F;  // inside the 16-colour table
        }
        return f.Build();
    };
    Bytes rle;  // 1000 x 1200: rows of four absolute runs of 250 pixels, 1.2 MB in all
    for (int y = 0; y < 1200; ++y) {
        for (int run = 0; run < 4; ++run) {
            // 250 is even, so the absolute run needs no padding byte. A row takes 4 · 252 + 2 =
            // 1010 bytes, a length that makes the commands fall at shifting places within any
            // block.
            rle.insert(rle.end(), {0x00, 250});
            for (int i = 0; i < 250; ++i) rle.push_back(static_cast<uint8_t>((y + run + i) % 16));
        }
        rle.insert(rle.end(), {0x00, 0x00});
    }
    // Some widths are chosen to end inside a byte: 20001 pixels of 1 bit leave one bit in the last
    // byte, and 8193 of 4 bits leave one nibble. The others give more than a megabyte of pixels or
    // long rows.
    const Bytes files[] = {
        noise(700, 600, 24), noise(20001, 3, 1), noise(8193, 5, 4), noise(9000, 40, 8), noise(513, 700, 32),
        Rle(8, 1000, 1200, rle).Build(),
    };
    for (const Bytes& file : files) {
        TBitmap fromMemory, fromStream;
        ASSERT_EQ(bmp::ReadBitmapFile(file.data(), file.size(), fromMemory), file.size());
        ASSERT_EQ(ReadThroughStream(file, fromStream), file.size());
        // The two reads are compared with each other and not with a known picture; the smaller
        // cases above check the colours.
        EXPECT_TRUE(SamePixels(PixelsOf(fromMemory), fromStream)) << fromMemory.Width() << " x " << fromMemory.Height();
    }
}

INSTANTIATE_TEST_SUITE_P(BmpVariants, BmpRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return TestName(info.param.What); });

// ---- Every width from 1 to 9 in every uncompressed format, both row orders ----

struct TPaddingCase {
    int BitCount;
    int Width;
    bool TopDown;
};

// Gives 7 · 9 · 2 = 126 cases. Width 9 takes 1-bit rows into a second byte, and nine widths go
// through each amount of padding at 24 bits.
std::vector<TPaddingCase> PaddingCases() {
    std::vector<TPaddingCase> cases;
    for (int bits : {1, 2, 4, 8, 16, 24, 32})
        for (int width = 1; width <= 9; ++width)
            for (bool topDown : {false, true}) cases.push_back({bits, width, topDown});
    return cases;
}

class BmpPadding : public ::testing::TestWithParam<TPaddingCase> {};

TEST_P(BmpPadding, RowsOfAnyWidthReadBack) {
    const TPaddingCase c = GetParam();
    const int height = 3;
    // Sixteen colours at most, because kPalette16 has no more even when 8 bits could index 256.
    const int colours = c.BitCount <= 8 ? std::min(16, 1 << c.BitCount) : 16;
    TIndexes indexes(height, std::vector<int>(static_cast<size_t>(c.Width)));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < c.Width; ++x) indexes[y][x] = (x * 5 + y * 3 + x * y) % colours;
    TBmpFile f;
    f.Width = c.Width;
    // The negative height declares the rows top-down; the Store calls below get the same flag, and
    // the two must agree.
    f.Height = c.TopDown ? -height : height;
    f.BitCount = static_cast<uint16_t>(c.BitCount);
    // Primaries survive 5-bit channels unchanged, while the richer palette would come back with
    // rounded values.
    const std::vector<Pixel>& palette = c.BitCount == 16 ? kPrimaries : kPalette16;
    // The primaries are eight colours, so indexes up to 15 are folded into 0 to 7 before use.
    if (c.BitCount == 16)
        for (auto& row : indexes)
            for (int& i : row) i %= 8;
    const TPixels expected = Coloured(indexes, palette);
    if (c.BitCount <= 8) {
        f.Palette = Take(kPalette16, static_cast<size_t>(colours));
        f.Pixels = StoreIndexes(indexes, c.BitCount, c.TopDown);
    } else {
        f.Pixels = StoreDirect(expected, c.BitCount, c.BitCount == 16 ? k555 : k888, c.TopDown);
    }
    const Bytes file = f.Build();
    TBitmap bitmap;
    EXPECT_EQ(bmp::ReadBitmapFile(file.data(), file.size(), bitmap), file.size());
    EXPECT_TRUE(SamePixels(expected, bitmap));
}

INSTANTIATE_TEST_SUITE_P(BmpWidths, BmpPadding, ::testing::ValuesIn(PaddingCases()), [](const auto& info) {
    // Depth, width and row order together identify a case, which keeps the names unique.
    return std::to_string(info.param.BitCount) + "bits_width" + std::to_string(info.param.Width) +
           (info.param.TopDown ? "_topdown" : "_bottomup");
});

// ---- Channels of 16 and 32-bit pixels scaled to 8 bits ----

// A channel of n bits holding v becomes (v · 255 + (2^n − 1) / 2) / (2^n − 1), rounded to the
// nearest: neither a plain shift (31 → 248) nor bit replication (5-bit 3 → 24) gives these.
struct TScaleCase {
    const char* What;
    int BitCount;
    std::vector<uint32_t> Masks;  // red, green, blue; none: the default of plain RGB
    // The whole pixel as one number, its channels already shifted into place.
    uint32_t Value;
    Pixel Expected;  // blue, green, red
};

// The values sit where rounding matters. The 20-bit case is the tightest: (524287 · 255 + 524287)
// / 1048575 is just under 128 and gives 127, so any loss of precision or rounding up shows. For
// 3-bit 5 the sum is (1275 + 3) / 7 = 182.
const TScaleCase kScaleCases[] = {
    {"5-bit red 31 of the default 5-5-5 gives 255", 16, {}, 31u << 10, {0, 0, 255}},
    {"5-bit red 16 gives (16 * 255 + 15) / 31 = 132", 16, {}, 16u << 10, {0, 0, 132}},
    {"5-bit green 3 gives 25", 16, {}, 3u << 5, {0, 25, 0}},
    {"5-bit blue 1 gives 8, the top bit of a 16-bit pixel ignored", 16, {}, 0x8000 | 1u, {8, 0, 0}},
    {"6-bit green 5 of 5-6-5 gives 20", 16, {0xF800, 0x07E0, 0x001F}, 5u << 5, {0, 20, 0}},
    {"6-bit green 32 gives 130", 16, {0xF800, 0x07E0, 0x001F}, 32u << 5, {0, 130, 0}},
    {"6-bit green 63 gives 255 and 5-bit red 30 gives 247", 16, {0xF800, 0x07E0, 0x001F}, 30u << 11 | 63u << 5,
     {0, 255, 247}},
    {"3-bit red 5 gives 182, 1-bit green 1 gives 255, 12-bit blue 2048 gives 128", 16, {0xE000, 0x1000, 0x0FFF},
     5u << 13 | 1u << 12 | 2048u, {128, 255, 182}},
    {"8-bit channels of plain 32-bit RGB keep their value", 32, {}, 0x00123456, {0x56, 0x34, 0x12}},
    {"10-bit red 512 gives 128 and 3 gives 1", 32, {0x3FF00000, 0xFFC00, 0x3FF}, 512u << 20 | 3u << 10, {0, 1, 128}},
    {"16-bit red 0x8000 gives 128, an empty blue and green give 0", 32, {0xFFFF0000, 0xFF00, 0xFF}, 0x80000000u,
     {0, 0, 128}},
    {"20-bit red 0x7FFFF, just under half, gives 127", 32, {0xFFFFF000, 0xF00, 0xFF}, 0x7FFFF000u | 0xFF,
     {255, 0, 127}},
};

std::ostream& operator<<(std::ostream& os, const TScaleCase& c) { return os << c.What; }

class BmpChannelScale : public ::testing::TestWithParam<TScaleCase> {};

TEST_P(BmpChannelScale, RoundsToTheNearest8BitValue) {
    const TScaleCase& c = GetParam();
    TBmpFile f;
    f.BitCount = static_cast<uint16_t>(c.BitCount);
    // Without masks the file stays plain RGB, so the case tests the reader's default layout;
    // setting the compression with no masks would be a different, broken file.
    if (!c.Masks.empty()) {
        f.Compression = kBitfields;
        f.Masks = c.Masks;
    }
    // Writes the pixel low byte first; a 16-bit value gives two bytes.
    for (int b = 0; b < c.BitCount / 8; ++b) f.Pixels.push_back(static_cast<uint8_t>(c.Value >> (8 * b)));
    // Fills the single row to four bytes, which adds two zeros at 16 bits and nothing at 32.
    f.Pixels.resize(4, 0);
    const Bytes file = f.Build();
    TBitmap bitmap;
    bmp::ReadBitmapFile(file.data(), file.size(), bitmap);
    EXPECT_TRUE(SamePixels(TPixels{1, 1, {c.Expected}}, bitmap));
}

INSTANTIATE_TEST_SUITE_P(BmpMasks, BmpChannelScale, ::testing::ValuesIn(kScaleCases),
                         [](const auto& info) { return TestName(info.param.What); });

// ---- Files that must not read ----

enum class TRefusal { Truncated, Invalid, Unsupported };

// The three kinds of refusal arrive as the same exception type, so the start of the message is
// what tells them apart.
const char* MessageStart(TRefusal refusal) {
    switch (refusal) {
        case TRefusal::Truncated: return "Bitmap image is truncated: ";
        case TRefusal::Invalid: return "Bitmap image is not valid: ";
        case TRefusal::Unsupported: return "Bitmap image is not supported: ";
    }
    return "";
}

struct TBadCase {
    const char* What;
    Bytes File;
    TRefusal Refusal;
    const char* MessagePart;  // a part of the message that names the fault
};

std::ostream& operator<<(std::ostream& os, const TBadCase& c) { return os << c.What; }

Bytes Cut(Bytes b, size_t size) {
    // Meant for sizes below the file's own; a larger one would add zeros instead of cutting.
    b.resize(size);
    return b;
}
// Overwrites a field of a finished file and leaves the rest as built, for values TBmpFile has no
// field for, such as an odd header size.
Bytes Patch32(Bytes b, size_t at, uint32_t v) {
    Poke32(b, at, v);
    return b;
}

template <class TChange>
Bytes Changed(TBmpFile f, TChange change) {
    // Changes the description before the file is built, so the offset and the file size follow the
    // change, unlike a patch of the finished bytes.
    change(f);
    return f.Build();
}

constexpr size_t kInfoAt = 14;  // where the header starts in a file

// Messages give pixel positions with row 0 at the top, though files are mostly read bottom row
// first: the first index past a 14-colour table is 14 at (4, 2), in the row stored first. Three
// rows of 16 bytes need 47 and not 48, because the padding of the last one may be missing. Where
// two faults could apply, the message part pins which one is reported.
const TBadCase kBadCases[] = {
    {"no data at all", {}, TRefusal::Truncated, "file header"},
    {"a single byte", {'B'}, TRefusal::Truncated, "file header"},
    {"another signature", Patch32(Direct(kRich, 24).Build(), 0, 0x0A0D474E), TRefusal::Invalid, "signature"},
    {"the file header alone", Cut(Direct(kRich, 24).Build(), 14), TRefusal::Truncated, "file header"},
    {"a header size of 0", Patch32(Direct(kRich, 24).Build(), kInfoAt, 0), TRefusal::Invalid, "header size 0"},
    {"a header size of no known kind", Patch32(Direct(kRich, 24).Build(), kInfoAt, 20), TRefusal::Unsupported,
     "20 bytes"},
    {"a header size of 4 GiB", Patch32(Direct(kRich, 24).Build(), kInfoAt, 0xFFFFFFFF), TRefusal::Unsupported,
     "4294967295"},
    {"a 40-byte header cut off", Cut(Direct(kRich, 24).Build(), 14 + 39), TRefusal::Truncated, "header"},
    {"a V5 header cut off", Cut(Direct(kRich, 24, THeader::V5).Build(), 14 + 100), TRefusal::Truncated, "header"},
    {"the masks after a 40-byte header cut off", Cut(Masked(kPlain, 16, {0xF800, 0x07E0, 0x001F}).Build(), 14 + 40 + 8),
     TRefusal::Truncated, "masks"},
    {"a pixel offset inside the header",
     Changed(Direct(kRich, 24), [](TBmpFile& f) { f.PixelOffset = 20; }), TRefusal::Invalid, "offset"},
    {"a pixel offset inside the masks after the header",
     Changed(Masked(kPlain, 16, {0xF800, 0x07E0, 0x001F}), [](TBmpFile& f) { f.PixelOffset = 14 + 40; }),
     TRefusal::Invalid, "offset"},
    {"a pixel offset past the end of the file",
     Patch32(Direct(kRich, 24).Build(), 10, 0x7FFFFFF0), TRefusal::Truncated, "offset"},
    {"a zero width", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Width = 0; }), TRefusal::Invalid, "width"},
    {"a negative width", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Width = -5; }), TRefusal::Invalid, "width"},
    {"a zero height", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Height = 0; }), TRefusal::Invalid, "height"},
    {"the height INT32_MIN, which cannot be negated",
     Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Height = INT32_MIN; }), TRefusal::Invalid, "height"},
    {"a zero width in a core header",
     Changed(Indexed(kIndexes16, 8, THeader::Core), [](TBmpFile& f) { f.Width = 0; }), TRefusal::Invalid, "width"},
    {"JPEG compression", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Compression = kJpeg; f.BitCount = 0; }),
     TRefusal::Unsupported, "JPEG"},
    {"PNG compression", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Compression = kPng; f.BitCount = 0; }),
     TRefusal::Unsupported, "PNG"},
    {"CMYK compression (11)", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Compression = 11; }),
     TRefusal::Unsupported, "compression 11"},
    {"Huffman compression in an OS/2 header",
     Changed(Indexed(kIndexes2, 1, THeader::Os2), [](TBmpFile& f) { f.Compression = 3; }), TRefusal::Unsupported,
     "OS/2"},
    {"0 bits per pixel without compression", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.BitCount = 0; }),
     TRefusal::Unsupported, "0 bits"},
    {"3 bits per pixel", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.BitCount = 3; }), TRefusal::Unsupported,
     "3 bits"},
    {"64 bits per pixel", Changed(Direct(kRich, 24), [](TBmpFile& f) { f.BitCount = 64; }), TRefusal::Unsupported,
     "64 bits"},
    {"RLE8 with 4 bits per pixel", Changed(Rle(4, 5, 3, kRle4AllEscapes), [](TBmpFile& f) { f.Compression = kRle8; }),
     TRefusal::Invalid, "RLE8"},
    {"RLE4 with 8 bits per pixel", Changed(Rle(8, 5, 3, kRle8AllEscapes), [](TBmpFile& f) { f.Compression = kRle4; }),
     TRefusal::Invalid, "RLE4"},
    {"RLE stored top-down", Changed(Rle(8, 5, 3, kRle8AllEscapes), [](TBmpFile& f) { f.Height = -3; }),
     TRefusal::Invalid, "top-down"},
    {"colour masks with 24 bits per pixel",
     Changed(Masked(kRich, 32, {0xFF0000, 0xFF00, 0xFF}), [](TBmpFile& f) { f.BitCount = 24; }), TRefusal::Invalid,
     "24 bits"},
    {"colour masks with 8 bits per pixel",
     Changed(Masked(kRich, 32, {0xFF0000, 0xFF00, 0xFF}), [](TBmpFile& f) { f.BitCount = 8; }), TRefusal::Invalid,
     "8 bits"},
    {"an empty green mask", Masked(kPlain, 16, {0xF800, 0, 0x001F}).Build(), TRefusal::Invalid, "green mask is empty"},
    {"a red mask outside the 16-bit pixel", Masked(kPlain, 16, {0x1F0000, 0x07E0, 0x001F}).Build(), TRefusal::Invalid,
     "outside"},
    {"a blue mask in two pieces", Masked(kPlain, 16, {0xF800, 0x07E0, 0x0015}).Build(), TRefusal::Invalid,
     "not one run"},
    {"overlapping red and green masks", Masked(kPlain, 16, {0xFC00, 0x07E0, 0x001F}).Build(), TRefusal::Invalid,
     "overlap"},
    {"overlapping masks in a V5 header", Masked(kRich, 32, {0xFF0000, 0xFF00, 0xFFFF}, THeader::V5).Build(),
     TRefusal::Invalid, "overlap"},
    {"30000 x 30000 pixels at 24 bits: more than the bitmap may hold",
     Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Width = 30000; f.Height = 30000; }), TRefusal::Invalid,
     "too large"},
    {"a width of 2^31 - 1 and a height of 2^31 - 1, whose size overflows 64 bits",
     Changed(Direct(kRich, 24), [](TBmpFile& f) { f.Width = INT32_MAX; f.Height = INT32_MAX; }), TRefusal::Invalid,
     "too large"},
    {"a width of 2^31 - 1 in one row",
     Changed(Direct(kRich, 32), [](TBmpFile& f) { f.Width = INT32_MAX; f.Height = 1; }), TRefusal::Invalid,
     "too large"},
    {"a tiny RLE8 file declaring 30000 x 30000 pixels", Rle(8, 30000, 30000, {0x00, 0x01}).Build(),
     TRefusal::Invalid, "too large"},
    {"8 bits with no colour table",
     Changed(Indexed(kIndexes16, 8), [](TBmpFile& f) { f.Palette.clear(); }), TRefusal::Invalid, "colour table"},
    {"RLE4 with no colour table", Changed(Rle(4, 5, 3, kRle4AllEscapes), [](TBmpFile& f) { f.Palette.clear(); }),
     TRefusal::Invalid, "colour table"},
    {"an 8-bit pixel using colour 14 when biClrUsed gives 14 colours and 16 are written",
     Changed(Indexed(kIndexes16, 8), [](TBmpFile& f) { f.ColoursUsed = 14; }),
     TRefusal::Invalid, "pixel (4, 2) uses colour 14 of a 14-colour table"},
    {"a 4-bit pixel using a colour cut off by the pixel offset",
     Changed(Indexed(kIndexes16, 4), [](TBmpFile& f) { f.Palette.resize(10); }), TRefusal::Invalid,
     "pixel (0, 2) uses colour 10 of a 10-colour table"},
    {"a 1-bit pixel using colour 1 of a 1-colour table",
     Changed(Indexed(kIndexes2, 1), [](TBmpFile& f) { f.ColoursUsed = 1; f.Palette.resize(1); }), TRefusal::Invalid,
     "uses colour 1 of a 1-colour table"},
    {"a whole row of pixels missing", Cut(Direct(kRich, 24).Build(), 14 + 40 + 32), TRefusal::Truncated,
     "pixel data needs 47 bytes, 32 are present"},
    {"the last row cut inside its pixels", Cut(Direct(kRich, 24).Build(), 14 + 40 + 46), TRefusal::Truncated,
     "pixel data"},
    {"1-bit pixels cut off", Cut(Indexed(kIndexes2, 1).Build(), 14 + 40 + 8 + 8), TRefusal::Truncated, "pixel data"},
    {"RLE8 delta past the right edge", Rle(8, 5, 3, {0x00, 0x02, 6, 0, 0x00, 0x01}).Build(), TRefusal::Invalid,
     "delta"},
    {"RLE8 delta past the top", Rle(8, 5, 3, {0x00, 0x02, 0, 4, 0x00, 0x01}).Build(), TRefusal::Invalid, "delta"},
    {"RLE8 end of line past the last row",
     Rle(8, 1, 2, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}).Build(), TRefusal::Invalid, "end-of-line"},
    {"RLE8 run after the last row", Rle(8, 1, 1, {0x00, 0x00, 0x01, 1, 0x00, 0x01}).Build(), TRefusal::Invalid,
     "past the last row"},
    {"RLE8 absolute run after the last row", Rle(8, 1, 1, {0x00, 0x00, 0x00, 0x03, 1, 1, 1, 0}).Build(),
     TRefusal::Invalid, "past the last row"},
    {"RLE8 run of a colour past the table",
     Changed(Rle(8, 5, 3, {0x02, 3, 0x00, 0x01}), [](TBmpFile& f) { f.Palette.resize(3); }), TRefusal::Invalid,
     "uses colour 3 of a 3-colour table"},
    {"RLE8 absolute run with a colour past the table",
     Changed(Rle(8, 5, 1, {0x00, 0x03, 0, 1, 200, 0, 0x00, 0x01}), [](TBmpFile& f) { f.ColoursUsed = 16; }),
     TRefusal::Invalid, "pixel (2, 0) uses colour 200"},
    {"RLE4 run whose second nibble is past the table",
     Changed(Rle(4, 5, 1, {0x02, 0x1F, 0x00, 0x01}), [](TBmpFile& f) { f.Palette.resize(15); }), TRefusal::Invalid,
     "pixel (1, 0) uses colour 15"},
    {"RLE8 absolute run cut at the row end whose shown part has a colour past the table",
     Rle(8, 2, 1, {0x00, 0x03, 1, 200, 3, 0, 0x00, 0x01}).Build(), TRefusal::Invalid, "pixel (1, 0) uses colour 200"},
    {"RLE8 run cut at the row end in the last row, then another row", Rle(8, 2, 1, {0x05, 1, 0x00, 0x00, 0x01, 2}).Build(),
     TRefusal::Invalid, "past the last row"},
    {"RLE8 ending in the middle of the picture", Rle(8, 5, 3, {0x05, 1, 0x00, 0x00}).Build(), TRefusal::Truncated,
     "end-of-bitmap"},
    {"RLE8 with no data at all", Rle(8, 5, 3, {}).Build(), TRefusal::Truncated, "end-of-bitmap"},
    {"RLE8 ending after half a pair", Rle(8, 1, 1, {0x01, 1, 0x00}).Build(), TRefusal::Truncated, "end-of-bitmap"},
    {"RLE8 absolute run cut off", Rle(8, 5, 1, {0x00, 0x04, 1, 2}).Build(), TRefusal::Truncated, "absolute run"},
    {"RLE8 absolute run without its padding byte", Rle(8, 5, 1, {0x00, 0x03, 1, 2, 3}).Build(), TRefusal::Truncated,
     "absolute run"},
    {"RLE4 absolute run cut off", Rle(4, 5, 1, {0x00, 0x05, 0x12, 0x34}).Build(), TRefusal::Truncated,
     "absolute run"},
    {"RLE8 delta cut off", Rle(8, 5, 3, {0x00, 0x02, 1}).Build(), TRefusal::Truncated, "delta"},
};

class BmpRefuse : public ::testing::TestWithParam<TBadCase> {};

TEST_P(BmpRefuse, RaisesAndLeavesTheBitmapAlone) {
    const TBadCase& c = GetParam();
    for (bool fromStream : {false, true}) {
        const char* how = fromStream ? "from a stream" : "from memory";
        TBitmap bitmap = SentinelBitmap();
        try {
            if (fromStream && c.File.empty()) {
                // An empty stream is refused before the reader looks at any byte.
                TBytesStream empty({});
                // The helper cannot be used here, since it would put its leading bytes into the
                // stream.
                bmp::ReadBitmapFile(empty, bitmap);
            } else if (fromStream) {
                ReadThroughStream(c.File, bitmap);
            } else {
                bmp::ReadBitmapFile(c.File.data(), c.File.size(), bitmap);
            }
            // Records the failure without leaving the test, so the sentinel check below still
            // runs.
            ADD_FAILURE() << how << ": the file was read";
        } catch (const EInvalidGraphic& e) {
            // An empty stream has its own message and counts as not valid, while empty memory is
            // reported as truncated like the other short inputs.
            if (fromStream && c.File.empty()) {
                EXPECT_EQ(e.Message(), "Bitmap image is not valid: the data is empty");
            } else {
                // Searching backwards from position 0 can match only at the very start, so this
                // tests for a prefix.
                EXPECT_EQ(e.Message().rfind(MessageStart(c.Refusal), 0), 0u) << how << ": " << e.Message();
                EXPECT_NE(e.Message().find(c.MessagePart), std::string::npos) << how << ": " << e.Message();
            }
        }
        // Stands after the try block so that it holds for every outcome. A reader that sized or
        // filled the bitmap before finding the fault would fail here, above all for streams broken
        // halfway through the pixels.
        EXPECT_TRUE(SamePixels(kSentinel, bitmap)) << how;
    }
}

INSTANTIATE_TEST_SUITE_P(BmpMalformed, BmpRefuse, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return TestName(info.param.What); });

TEST(BmpTruncation, NoShorterCopyOfASoundFileReads) {
    // Every cut of sound files of each encoding fails cleanly, except the few cuts that lose
    // nothing of the picture: the padding of the last row of an uncompressed file, and the
    // end-of-bitmap mark of an RLE stream that ends with its last row complete (half a mark is
    // still a cut command). The sanitizers see any read past a copy, which holds exactly the cut
    // bytes.
    struct TSoundFile {
        Bytes File;
        // Counted from the end: for the 5-6-5 file the last row has 2 bytes of padding, so cuts of
        // 1 and 2 bytes read and a cut of 3 reaches a pixel. For RLE a cut of 2 removes the whole
        // mark, while 1 leaves half a command and must fail.
        std::vector<size_t> Lost;  // byte counts cut off that still read
    };
    const TSoundFile files[] = {
        {Indexed(kIndexes16, 4, THeader::Core).Build(), {1}},  // rows of 3 bytes + 1 padding
        {Masked(kPlain, 16, {0xF800, 0x07E0, 0x001F}).Build(), {1, 2}},  // rows of 10 bytes + 2 padding
        {Rle(8, 5, 3, kRle8AllEscapes).Build(), {2}},
        {Rle(4, 5, 3, kRle4AllEscapes, THeader::V5).Build(), {2}},
    };
    for (const TSoundFile& f : files) {
        // Covers each shorter length from nothing up to one byte missing, so the cuts fall in the
        // middle of every field and command.
        for (size_t size = 0; size < f.File.size(); ++size) {
            // The size goes into each message (a scoped trace would start a thread in the
            // Windows test process, which the 32-bit emulator run does not survive).
            const Bytes cut(f.File.begin(), f.File.begin() + static_cast<ptrdiff_t>(size));
            TBitmap bitmap = SentinelBitmap();
            if (std::find(f.Lost.begin(), f.Lost.end(), f.File.size() - size) != f.Lost.end()) {
                EXPECT_EQ(bmp::ReadBitmapFile(cut.data(), cut.size(), bitmap), size) << "cut to " << size;
                // Reads over the picture the line above has just loaded, and the count again is
                // the length of the cut file.
                EXPECT_EQ(ReadThroughStream(cut, bitmap), size) << "cut to " << size;
                continue;
            }
            EXPECT_THROW(bmp::ReadBitmapFile(cut.data(), cut.size(), bitmap), EInvalidGraphic) << "cut to " << size;
            // At size 0 the stream would hold nothing after its leading bytes; BmpRefuse covers a
            // stream without data.
            if (size > 0) {
                EXPECT_THROW(ReadThroughStream(cut, bitmap), EInvalidGraphic) << "cut to " << size << ", from a stream";
            }
            EXPECT_TRUE(SamePixels(kSentinel, bitmap)) << "cut to " << size;
        }
    }
}

// ---- The writer ----

TBitmap BitmapOf(const TPixels& p) {
    // The inverse of PixelsOf: it makes a bitmap for the writer from a picture given top row
    // first.
    TBitmap b;
    b.SetSize(p.Width, p.Height);
    for (int y = 0; y < p.Height; ++y)
        for (int x = 0; x < p.Width; ++x) test::Put(b, x, y, p.At(x, y));
    return b;
}

// Copies the stream's whole content before the stream goes; a writer that wrote nothing gives an
// empty vector.
Bytes Written(const TBitmap& b) {
    TMemoryStream stream;
    bmp::WriteBitmapFile(b, stream);
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

TEST(BmpWrite, WritesTheExactBytesOfA24BitFile) {
    // 3 × 2: top row red, green, blue; bottom row white, black, grey.
    const TPixels picture{
        3, 2, {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}, {0, 0, 0}, {0x80, 0x81, 0x82}}};
    // The file is compared whole, so every header field is pinned, also those most readers skip.
    // The size 78 is 54 + 2 · 12, where 12 is 9 bytes of pixels and 3 of padding.
    const Bytes expected = {
        'B', 'M', 78, 0, 0, 0,  0, 0, 0, 0,  54, 0, 0, 0,  // file size 54 + 2 rows of 12 bytes; offset 54
        40, 0, 0, 0,  3, 0, 0, 0,  2, 0, 0, 0,             // header size, width, height (bottom-up)
        1, 0,  24, 0,  0, 0, 0, 0,  24, 0, 0, 0,           // planes, bits, BI_RGB, image size
        0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  // resolution, colours used and important
        255, 255, 255,  0, 0, 0,  0x80, 0x81, 0x82,  0, 0, 0,  // bottom row first, 3 padding zeros
        0, 0, 255,  0, 255, 0,  255, 0, 0,  0, 0, 0,
    };
    EXPECT_EQ(Written(BitmapOf(picture)), expected);
}

TEST(BmpWrite, ReadsBackEveryWidthAndPadsWithZeros) {
    for (int width = 1; width <= 5; ++width)
        for (int height = 1; height <= 3; ++height) {
            const std::string size = std::to_string(width) + "x" + std::to_string(height);
            TPixels picture{width, height, {}};
            // 7 and 16 have no common factor, so the 15 pixels of the largest picture all get
            // different colours.
            for (int i = 0; i < width * height; ++i)
                picture.Data.push_back(kPalette16[static_cast<size_t>(i * 7 % 16)]);
            const Bytes file = Written(BitmapOf(picture));
            // Rounds the row up to four bytes: width 3 gives (9 + 3) / 4 · 4 = 12, and width 4
            // stays at 12.
            const size_t rowBytes = static_cast<size_t>((width * 3 + 3) / 4 * 4);
            // An assertion that stops the test, because the padding loop below indexes the file by
            // this size.
            ASSERT_EQ(file.size(), 54 + rowBytes * static_cast<size_t>(height)) << size;
            for (int r = 0; r < height; ++r)
                for (size_t i = static_cast<size_t>(width) * 3; i < rowBytes; ++i)
                    EXPECT_EQ(file[54 + rowBytes * static_cast<size_t>(r) + i], 0) << size;
            TBitmap back;
            EXPECT_EQ(bmp::ReadBitmapFile(file.data(), file.size(), back), file.size()) << size;
            EXPECT_TRUE(SamePixels(picture, back)) << size;
        }
}

TEST(BmpWrite, AnEmptyBitmapWritesNothing) {
    TBitmap empty;
    EXPECT_TRUE(Written(empty).empty());
    TBitmap noRows;
    // A width without rows has no pixels either, and must be treated like a bitmap that was never
    // sized.
    noRows.SetSize(4, 0);
    EXPECT_TRUE(Written(noRows).empty());
}

// ---- Through TBitmap's loading ----

TEST(BmpLoad, LoadsFromAMemoryStreamAtItsPositionAndStopsAfterTheImage) {
    const Bytes file = Direct(kRich, 24).Build();
    TMemoryStream stream;
    const uint8_t before[5] = {9, 9, 9, 9, 9}, after[3] = {7, 7, 7};
    stream.WriteBuffer(before, sizeof before);
    stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
    stream.WriteBuffer(after, sizeof after);
    // Puts the stream at the image, past the five leading bytes; loading has to begin here and not
    // at the start.
    stream.SetPosition(sizeof before);
    TBitmap bitmap;
    bitmap.LoadFromStream(stream);
    EXPECT_TRUE(SamePixels(kRich, bitmap));
    // The position must be 5 + 102 = 107, which leaves the three bytes after the image for whoever
    // reads the stream next.
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(sizeof before + file.size()));
}

TEST(BmpLoad, LoadsFromAFileAndRefusesABadOne) {
    const test::ScratchDir folder;
    const std::string good = folder.File("good.bmp");
    const std::string bad = folder.File("bad.bmp");
    const Bytes file = Rle(4, 5, 3, kRle4AllEscapes).Build();
    {
        // The inner scope destroys both streams before the files are loaded, so that what was
        // written has reached them.
        TFileStream out(good, fmCreate);
        out.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
        TFileStream cut(bad, fmCreate);
        // Three bytes less removes the end mark and half of the run before it. Dropping only the
        // two bytes of the mark would leave a file that still reads, as the last row is complete
        // by then.
        cut.WriteBuffer(file.data(), static_cast<int64_t>(file.size() - 3));
    }
    TBitmap bitmap;
    bitmap.LoadFromFile(good);
    EXPECT_TRUE(SamePixels(Coloured(kRle4AllEscapesPicture, kPalette16), bitmap));

    TBitmap sentinel = SentinelBitmap();
    EXPECT_THROW(sentinel.LoadFromFile(bad), EInvalidGraphic);
    // Loading by file name has to keep the old picture on failure, just as the direct read does.
    EXPECT_TRUE(SamePixels(kSentinel, sentinel));
}

}  // namespace
}  // namespace velmira
