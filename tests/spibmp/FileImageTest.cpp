#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "TestFiles.h"
#include "TestPictures.h"
#include "base/Bmp.h"
#include "base/Classes.h"
#include "base/Graphics.h"
#include "spibmp/FileImage.h"

namespace velmira::spibmp {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// A BITMAPINFO block: a header of headerBytes (its fields at the info header's offsets), then
// extra bytes (masks, colour table), each extra byte numbered so that a shift shows.
Bytes InfoBlock(int32_t width, int32_t height, uint16_t bitCount, uint32_t coloursUsed, size_t extra,
                uint32_t headerBytes = 40, uint32_t compression = 0, uint32_t sizeImage = 0) {
    Bytes b(headerBytes + extra, 0);
    Put32(b, 0, headerBytes);
    Put32(b, 4, uint32_t(width));
    Put32(b, 8, uint32_t(height));
    Put16(b, 12, 1);
    Put16(b, 14, bitCount);
    Put32(b, 16, compression);
    Put32(b, 20, sizeImage);
    Put32(b, 32, coloursUsed);
    for (size_t i = headerBytes; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 1);
    return b;
}

Bytes Numbered(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + 5);
    return b;
}

Bytes Image(const Bytes& info, const Bytes& bits, const TFileImageLayout& layout) {
    TMemoryStream stream;
    WriteFileImage(info, bits, layout, stream);
    return {stream.Memory(), stream.Memory() + stream.Size()};
}

// A plain info header without bit fields: the file header, the first 40 + 4c bytes of the info
// block and the first image-size bytes of the bits, nothing else.
struct PlainCase {
    const char* why;
    int32_t width, height;
    uint16_t bitCount;
    uint32_t coloursUsed;
    uint32_t headerBytes;  // 40 + 4c
    uint32_t offBits, rowBytes, imageBytes, fileBytes;
};

class FileImagePlain : public testing::TestWithParam<PlainCase> {};

TEST_P(FileImagePlain, IsTheHeaderTheColoursAndTheBitsBehindAFileHeader) {
    const PlainCase& c = GetParam();
    // The blocks are longer than needed: only what the picture needs is copied.
    const Bytes info = InfoBlock(c.width, c.height, c.bitCount, c.coloursUsed, c.headerBytes - 40 + 9);
    const Bytes bits = Numbered(c.imageBytes + 11);
    TFileImageLayout layout;
    ASSERT_EQ(MeasureFileImage(info, bits.size(), layout), TFileImageFault::kNone);
    EXPECT_EQ(layout.OffBits(), c.offBits);
    EXPECT_EQ(layout.ImageBytes, c.imageBytes);
    EXPECT_EQ(layout.FileBytes(), c.fileBytes);
    const Bytes image = Image(info, bits, layout);
    ASSERT_EQ(image.size(), c.fileBytes);
    EXPECT_EQ(image[0], 'B');
    EXPECT_EQ(image[1], 'M');
    EXPECT_EQ(Get32(&image[2]), c.fileBytes);
    EXPECT_EQ(Get32(&image[6]), 0u) << "both reserved fields";
    EXPECT_EQ(Get32(&image[10]), c.offBits);
    EXPECT_TRUE(std::equal(info.begin(), info.begin() + c.headerBytes, image.begin() + 14));
    EXPECT_TRUE(std::equal(bits.begin(), bits.begin() + c.imageBytes, image.begin() + c.offBits));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileImagePlain,
    testing::Values(PlainCase{"24 bits, 3 x -2", 3, -2, 24, 0, 40, 54, 12, 24, 78},
                    PlainCase{"1 bit, 1 x 1: two colours", 1, 1, 1, 0, 48, 62, 4, 4, 66},
                    PlainCase{"4 bits, 17 x 3: sixteen colours", 17, 3, 4, 0, 104, 118, 12, 36, 154},
                    PlainCase{"8 bits, 100 x 50: 256 colours", 100, 50, 8, 0, 1064, 1078, 100, 5000, 6078},
                    PlainCase{"8 bits, 10 x 10, five colours used", 10, 10, 8, 5, 60, 74, 12, 120, 194},
                    PlainCase{"16 bits, 5 x 5: no table, no masks", 5, 5, 16, 0, 40, 54, 12, 60, 114}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Headers longer than 40 bytes and masks behind a 40-byte header reach the reader whole.
TEST(FileImage, CopiesALongHeaderWholeAndTheMasksBehindAnInfoHeader) {
    struct Case {
        const char* why;
        uint32_t headerBytes, compression;
        uint16_t bitCount;
        uint32_t extraBytes;  // masks and colours copied behind the header
    } cases[] = {
        {"V5 header, 24 bits", 124, 0, 24, 0},
        {"V4 header, 8 bits: the table follows it", 108, 0, 8, 1024},
        {"52-byte header with its masks inside", 52, 3, 16, 0},
        {"info header, bit fields: three masks", 40, 3, 16, 12},
        {"info header, alpha bit fields: four masks", 40, 6, 32, 16},
        {"info header, 32 bits with bit fields and two colours", 40, 3, 32, 12 + 8},
    };
    for (const Case& c : cases) {
        Bytes info = InfoBlock(4, 2, c.bitCount, 0, c.extraBytes + 20, c.headerBytes, c.compression);
        if (std::string(c.why).find("two colours") != std::string::npos) Put32(info, 32, 2);
        const Bytes bits = Numbered(4 * 4 * 2);
        TFileImageLayout layout;
        ASSERT_EQ(MeasureFileImage(info, bits.size(), layout), TFileImageFault::kNone) << c.why;
        EXPECT_EQ(layout.OffBits(), 14 + c.headerBytes + c.extraBytes) << c.why;
        const Bytes image = Image(info, bits, layout);
        EXPECT_TRUE(std::equal(info.begin(), info.begin() + c.headerBytes + c.extraBytes, image.begin() + 14)) << c.why;
        EXPECT_EQ(image.size(), layout.OffBits() + size_t(layout.ImageBytes)) << c.why;
    }
}

TEST(FileImage, CompressedBitsTakeTheirStatedSize) {
    const Bytes info = InfoBlock(64, 64, 8, 2, 8, 40, /*RLE8*/ 1, /*sizeImage*/ 6);
    const Bytes bits = {0x02, 0x01, 0x00, 0x01, 0xEE, 0xEE};
    TFileImageLayout layout;
    ASSERT_EQ(MeasureFileImage(info, bits.size(), layout), TFileImageFault::kNone);
    EXPECT_EQ(layout.ImageBytes, 6u);
    EXPECT_EQ(MeasureFileImage(info, 5, layout), TFileImageFault::kShortBits);
}

// Blocks that are not a whole bitmap give no image, and say why.
TEST(FileImage, RefusesBlocksThatAreNotAWholeBitmap) {
    struct Case {
        const char* why;
        Bytes info;
        size_t bitsBytes;
        TFileImageFault expected;
    };
    auto with = [](Bytes b, size_t at, uint32_t v) {
        Put32(b, at, v);
        return b;
    };
    const Bytes sound = InfoBlock(3, 2, 24, 0, 0);
    const Case cases[] = {
        {"info block of 39 bytes", Bytes(sound.begin(), sound.begin() + 39), 24, TFileImageFault::kShortHeader},
        {"empty info block", Bytes{}, 24, TFileImageFault::kShortHeader},
        {"core header size 12", with(sound, 0, 12), 24, TFileImageFault::kUnknownHeaderSize},
        {"header size 125", with(sound, 0, 125), 24, TFileImageFault::kUnknownHeaderSize},
        {"V5 header in a 40-byte block", with(sound, 0, 124), 24, TFileImageFault::kShortHeader},
        {"width 0", with(sound, 4, 0), 24, TFileImageFault::kBadWidth},
        {"width -3", with(sound, 4, uint32_t(-3)), 24, TFileImageFault::kBadWidth},
        {"height 0", with(sound, 8, 0), 24, TFileImageFault::kBadHeight},
        {"height INT32_MIN", with(sound, 8, 0x80000000u), 24, TFileImageFault::kBadHeight},
        {"bit count 2", InfoBlock(3, 2, 2, 0, 16), 24, TFileImageFault::kBadBitCount},
        {"bit count 0", InfoBlock(3, 2, 0, 0, 0), 24, TFileImageFault::kBadBitCount},
        {"bit count 15", InfoBlock(3, 2, 15, 0, 0), 24, TFileImageFault::kBadBitCount},
        {"8 bits with the table cut short", InfoBlock(3, 2, 8, 0, 1020), 16, TFileImageFault::kShortColours},
        {"five colours used, four given", InfoBlock(3, 2, 8, 5, 16), 16, TFileImageFault::kShortColours},
        {"colours used 2^32 - 1", InfoBlock(3, 2, 8, 0xFFFFFFFF, 64), 16, TFileImageFault::kShortColours},
        {"bit fields without their masks", InfoBlock(3, 2, 16, 0, 8, 40, 3), 16, TFileImageFault::kShortColours},
        {"bits one byte short", sound, 23, TFileImageFault::kShortBits},
        {"no bits", sound, 0, TFileImageFault::kShortBits},
        {"20000 x 20000 pixels with all their bits", InfoBlock(20000, 20000, 24, 0, 0), size_t{60000} * 20000,
         TFileImageFault::kTooLarge},
        {"20000 x 20000 pixels claimed with a 1-byte bits block: the blocks come before the bound",
         InfoBlock(20000, 20000, 24, 0, 0), 1, TFileImageFault::kShortBits},
        {"width and height at their largest, 24 bytes of bits: no overflow, the bits fall short",
         InfoBlock(0x7FFFFFFF, -0x7FFFFFFF, 32, 0, 0), 24, TFileImageFault::kShortBits},
        {"a 44-byte header, a size the reader does not know", InfoBlock(3, 2, 24, 0, 0, 44), 24,
         TFileImageFault::kUnknownHeaderSize},
        {"a 100-byte header", InfoBlock(3, 2, 24, 0, 0, 100), 24, TFileImageFault::kUnknownHeaderSize},
    };
    for (const Case& c : cases) {
        TFileImageLayout layout;
        EXPECT_EQ(MeasureFileImage(c.info, c.bitsBytes, layout), c.expected)
            << c.why << ": " << Describe(MeasureFileImage(c.info, c.bitsBytes, layout));
    }
}

// What the reader makes of the image: the right colours for a V5 header and for 16-bit bit
// fields behind an info header, where the reader would otherwise take pixels for header fields
// or masks.
TEST(FileImage, ReadsBackWithTheRightColours) {
    // 2 x 2, bottom-up. 5-6-5 bit fields: red 0xF800, green 0x07E0, blue 0x001F.
    Bytes info565 = InfoBlock(2, 2, 16, 0, 12, 40, 3);
    Put32(info565, 40, 0xF800), Put32(info565, 44, 0x07E0), Put32(info565, 48, 0x001F);
    const Bytes bits565 = {0x00, 0xF8, 0xE0, 0x07,   // bottom row: red, green
                           0x1F, 0x00, 0xFF, 0xFF};  // top row: blue, white
    // V5 header, 24 bits, with non-zero bytes in the fields past 40 (masks, colour space).
    Bytes infoV5 = InfoBlock(2, 2, 24, 0, 0, 124);
    for (size_t i = 40; i < 124; ++i) infoV5[i] = 0;
    Put32(infoV5, 56, 0x73524742);  // "sRGB"
    const Bytes bitsV5 = {0, 0, 255, 0, 255, 0, 0, 0,  // bottom row: red, green, padding
                          255, 0, 0, 255, 255, 255, 0, 0};  // top row: blue, white, padding
    for (const auto& [info, bits] : {std::pair{info565, bits565}, std::pair{infoV5, bitsV5}}) {
        TFileImageLayout layout;
        ASSERT_EQ(MeasureFileImage(info, bits.size(), layout), TFileImageFault::kNone);
        const Bytes image = Image(info, bits, layout);
        TBitmap bitmap;
        bmp::ReadBitmapFile(image.data(), image.size(), bitmap);
        ASSERT_EQ(bitmap.Width(), 2);
        ASSERT_EQ(bitmap.Height(), 2);
        const char* const name = info.size() == 124 ? "V5 header: " : "5-6-5 bit fields: ";
        EXPECT_EQ(test::At(bitmap, 0, 0), (test::Pixel{255, 0, 0})) << name << "blue, top left";
        EXPECT_EQ(test::At(bitmap, 1, 0), (test::Pixel{255, 255, 255})) << name << "white, top right";
        EXPECT_EQ(test::At(bitmap, 0, 1), (test::Pixel{0, 0, 255})) << name << "red, bottom left";
        EXPECT_EQ(test::At(bitmap, 1, 1), (test::Pixel{0, 255, 0})) << name << "green, bottom right";
    }
}

// ---- One set of rules: the blocks read straight, and their file image read ----

// The outcome of reading a decoded picture one way: the picture, or the error and its kind.
struct Outcome {
    TBitmap bitmap;
    std::string error;  // empty when the picture was read
    bool damaged = false;
};

// A bitmap that a failed read must leave as it was.
TBitmap Sentinel() {
    TBitmap b;
    b.SetSize(2, 1);
    return b;
}

template <class TRead>
Outcome ReadOneWay(TRead&& read) {
    Outcome o;
    o.bitmap = Sentinel();
    try {
        read(o.bitmap);
    } catch (const EInvalidGraphic& e) {
        o.error = e.Message();
        o.damaged = dynamic_cast<const EDamagedGraphic*>(&e) != nullptr;
    }
    return o;
}

Outcome ReadStraight(const Bytes& info, const Bytes& bits, const TFileImageLayout& layout) {
    return ReadOneWay([&](TBitmap& b) { ReadFileImageParts(info, bits, layout, b); });
}

Outcome ReadThroughImage(const Bytes& info, const Bytes& bits, const TFileImageLayout& layout) {
    const Bytes image = Image(info, bits, layout);
    return ReadOneWay([&](TBitmap& b) { bmp::ReadBitmapFile(image.data(), image.size(), b); });
}

// Both ways give the same: size, format and every byte of every row, or the same error with the
// bitmap left as it was.
void ExpectSameBothWays(const Outcome& straight, const Outcome& image, const std::string& why) {
    EXPECT_EQ(straight.error, image.error) << why;
    EXPECT_EQ(straight.damaged, image.damaged) << why;
    ASSERT_EQ(straight.bitmap.Width(), image.bitmap.Width()) << why;
    ASSERT_EQ(straight.bitmap.Height(), image.bitmap.Height()) << why;
    EXPECT_EQ(straight.bitmap.PixelFormat(), image.bitmap.PixelFormat()) << why;
    ASSERT_EQ(straight.bitmap.RowBytes(), image.bitmap.RowBytes()) << why;
    for (int y = 0; y < straight.bitmap.Height(); ++y)
        ASSERT_EQ(std::memcmp(straight.bitmap.ScanLine(y), image.bitmap.ScanLine(y), straight.bitmap.RowBytes()), 0)
            << why << ": row " << y;
    if (!straight.error.empty()) {
        EXPECT_TRUE(test::SamePixels(straight.bitmap, Sentinel())) << why << ": a failed read leaves the bitmap";
    }
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ShapeCase {
    const char* why;
    Bytes info, bits;
    bool reads;  // whether the reader takes it; either way both ways agree
};

// Masks or a colour table written into a block made by InfoBlock, at the given offset.
Bytes WithWords(Bytes b, size_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) Put32(b, at, w), at += 4;
    return b;
}

// A colour table of n colours, colour i being (i, 255 - i, 7i).
Bytes Table(size_t n) {
    Bytes t;
    for (size_t i = 0; i < n; ++i) t.insert(t.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(7 * i), 0});
    return t;
}

// Header only: the colour table follows through Concat.
Bytes Header(int32_t width, int32_t height, uint16_t bitCount, uint32_t coloursUsed = 0, uint32_t headerBytes = 40,
             uint32_t compression = 0, uint32_t sizeImage = 0) {
    return InfoBlock(width, height, bitCount, coloursUsed, 0, headerBytes, compression, sizeImage);
}

// Indexes below n: every byte of the bits a valid index of a table of n colours (n a power of
// two), so that the picture reads.
Bytes Indexes(size_t bytes, unsigned bitCount, unsigned colours) {
    Bytes b(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        uint8_t v = 0;
        for (unsigned k = 0; k < 8 / bitCount; ++k)
            v = uint8_t(v << bitCount | ((i * 5 + k * 3) % colours));
        b[i] = v;
    }
    return b;
}

std::vector<ShapeCase> Shapes() {
    const Bytes rle8 = {0x03, 0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x01};  // 3 x 2
    const Bytes rle4 = {0x03, 0x12, 0x00, 0x00, 0x00, 0x03, 0x30, 0x10, 0x00, 0x01};               // 3 x 2
    return {
        {"1 bit, 9 x 3, two colours", Concat(Header(9, 3, 1), Table(2)), Numbered(12), true},
        {"4 bits, 17 x 3, sixteen colours", Concat(Header(17, 3, 4), Table(16)), Numbered(36), true},
        {"4 bits, five colours used, indexes past them", Concat(Header(7, 2, 4, 5), Table(5)), Numbered(8), false},
        {"8 bits, 100 x 5, 256 colours", Concat(Header(100, 5, 8), Table(256)), Numbered(500), true},
        {"8 bits, 300 colours used and a 256-colour table", Concat(Header(10, 4, 8, 300), Table(256)), Numbered(48),
         true},
        {"8 bits, four colours used", Concat(Header(10, 4, 8, 4), Table(4)), Indexes(48, 8, 4), true},
        {"8 bits top-down", Concat(Header(5, -3, 8), Table(256)), Numbered(24), true},
        {"16 bits, 5-5-5, no masks", Header(5, 5, 16), Numbered(60), true},
        {"16 bits, 5-6-5 masks behind an info header", WithWords(Concat(Header(6, 2, 16, 0, 40, 3), Bytes(12)), 40,
                                                                 {0xF800, 0x07E0, 0x001F}),
         Numbered(24), true},
        {"16 bits, overlapping masks", WithWords(Concat(Header(6, 2, 16, 0, 40, 3), Bytes(12)), 40,
                                                 {0xFF00, 0x0FF0, 0x000F}),
         Numbered(24), false},
        {"24 bits, 3 x -2", Header(3, -2, 24), Numbered(24), true},
        {"24 bits, 256 colours used and no table", Header(3, 2, 24, 256), Numbered(24), true},
        {"24 bits, 9000 x 2: rows longer than a span", Header(9000, 2, 24), Numbered(54000), true},
        {"24 bits, 1 x 1, bits block far longer than the pixels", Header(1, 1, 24), Numbered(5000), true},
        {"32 bits, no masks", Header(4, 3, 32), Numbered(48), true},
        {"32 bits, alpha bit fields behind an info header",
         WithWords(Concat(Header(4, 3, 32, 0, 40, 6), Bytes(16)), 40, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
         Numbered(48), true},
        {"32 bits, two colours of a hint table behind the masks",
         Concat(WithWords(Concat(Header(4, 3, 32, 2, 40, 3), Bytes(12)), 40, {0xFF0000, 0xFF00, 0xFF}), Table(2)),
         Numbered(48), true},
        {"52-byte header with its masks inside", WithWords(Header(4, 2, 16, 0, 52, 3), 40, {0x7C00, 0x03E0, 0x001F}),
         Numbered(16), true},
        {"56-byte header, alpha bit fields inside",
         WithWords(Header(4, 2, 32, 0, 56, 6), 40, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}), Numbered(32), true},
        {"64-byte OS/2 header, 8 bits", Concat(Header(4, 2, 8, 0, 64), Table(256)), Numbered(8), true},
        {"64-byte OS/2 header, compression 3 (Huffman)", Concat(Header(4, 2, 1, 0, 64, 3), Table(2)), Numbered(8),
         false},
        {"V4 header, 8 bits", Concat(Header(6, 2, 8, 0, 108), Table(256)), Numbered(16), true},
        {"V5 header, 24 bits", Header(2, 2, 24, 0, 124), Numbered(16), true},
        {"V5 header, 4 bits, three colours used", Concat(Header(4, 2, 4, 3, 124), Table(3)), Indexes(8, 4, 2), true},
        {"RLE8 with its size", Concat(Header(3, 2, 8, 4, 40, 1, uint32_t(rle8.size())), Table(4)), rle8, true},
        {"RLE8 with biSizeImage 0: the bits block's size", Concat(Header(3, 2, 8, 4, 40, 1, 0), Table(4)), rle8, true},
        {"RLE4 with biSizeImage 0", Concat(Header(3, 2, 4, 4, 40, 2, 0), Table(4)), rle4, true},
        {"RLE8 top-down", Concat(Header(3, -2, 8, 4, 40, 1, 0), Table(4)), rle8, false},
        {"RLE8 cut short", Concat(Header(3, 2, 8, 4, 40, 1, 0), Table(4)), Bytes(rle8.begin(), rle8.begin() + 5),
         false},
        {"JPEG compression", Header(3, 2, 24, 0, 40, 4, 10), Numbered(10), false},
        {"compression 9", Header(3, 2, 24, 0, 40, 9, 10), Numbered(10), false},
    };
}

TEST(FileImageBothWays, EveryShapeReadsStraightFromTheBlocksAsItsFileImageReads) {
    for (const ShapeCase& c : Shapes()) {
        TFileImageLayout layout;
        ASSERT_EQ(MeasureFileImage(c.info, c.bits.size(), layout), TFileImageFault::kNone) << c.why;
        const Outcome straight = ReadStraight(c.info, c.bits, layout);
        EXPECT_EQ(straight.error.empty(), c.reads) << c.why << ": " << straight.error;
        ExpectSameBothWays(straight, ReadThroughImage(c.info, c.bits, layout), c.why);
    }
}

// Every seed of the file-image fuzz target whose blocks make an image: the two blocks behind the
// two-byte length of the first.
TEST(FileImageBothWays, EverySeedOfTheFuzzCorpusReadsTheSameBothWays) {
    int seeds = 0, read = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELMIRA_FILE_IMAGE_FIXTURES)) {
        const Bytes data = test::ReadAll(entry.path().string());
        const std::string why = entry.path().filename().string();
        ASSERT_GE(data.size(), 2u) << why;
        const size_t infoBytes = std::min<size_t>(data[0] | data[1] << 8, data.size() - 2);
        const Bytes info(data.begin() + 2, data.begin() + 2 + static_cast<ptrdiff_t>(infoBytes));
        const Bytes bits(data.begin() + 2 + static_cast<ptrdiff_t>(infoBytes), data.end());
        ++seeds;
        TFileImageLayout layout;
        if (MeasureFileImage(info, bits.size(), layout) != TFileImageFault::kNone) continue;
        const Outcome straight = ReadStraight(info, bits, layout);
        if (straight.error.empty()) ++read;
        ExpectSameBothWays(straight, ReadThroughImage(info, bits, layout), why);
    }
    EXPECT_GT(seeds, 10) << VELMIRA_FILE_IMAGE_FIXTURES;
    EXPECT_GT(read, 10) << "sound pictures among the seeds";
}

// Pictures that were lost between the builder and the reader: the builder now takes what the
// reader takes, so each of these reads, the same both ways.
TEST(FileImageBothWays, PicturesTheReaderTakesAreNotRefusedByTheBuilder) {
    const Bytes rle8 = {0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01};  // 2 x 2: colour 1 below, 0 above
    const struct {
        const char* why;
        Bytes info, bits;
        uint32_t colourBytes, imageBytes;
    } cases[] = {
        {"8 bits, biClrUsed 300 and a 256-colour table: 256 colours", Concat(Header(4, 2, 8, 300), Table(256)),
         Numbered(8), 1024, 8},
        {"24 bits, biClrUsed 256 and no table: none needed", Header(4, 2, 24, 256), Numbered(24), 0, 24},
        {"1 bit, biClrUsed 3: two colours", Concat(Header(4, 2, 1, 3), Table(2)), Numbered(8), 8, 8},
        {"RLE8, biSizeImage 0: the bits block's size", Concat(Header(2, 2, 8, 2, 40, 1, 0), Table(2)), rle8, 8, 8},
    };
    for (const auto& c : cases) {
        TFileImageLayout layout;
        const TFileImageFault fault = MeasureFileImage(c.info, c.bits.size(), layout);
        if (fault != TFileImageFault::kNone) {
            ADD_FAILURE() << c.why << ": " << Describe(fault);
            continue;
        }
        EXPECT_EQ(layout.ColourBytes, c.colourBytes) << c.why;
        EXPECT_EQ(layout.ImageBytes, c.imageBytes) << c.why;
        const Outcome straight = ReadStraight(c.info, c.bits, layout);
        EXPECT_EQ(straight.error, "") << c.why;
        ExpectSameBothWays(straight, ReadThroughImage(c.info, c.bits, layout), c.why);
    }
    // The RLE picture's colours: 1 in the bottom row, 0 above.
    TFileImageLayout layout;
    const Bytes info = Concat(Header(2, 2, 8, 2, 40, 1, 0), Table(2));
    ASSERT_EQ(MeasureFileImage(info, rle8.size(), layout), TFileImageFault::kNone);
    TBitmap bitmap;
    ReadFileImageParts(info, rle8, layout, bitmap);
    EXPECT_EQ(test::At(bitmap, 0, 1), (test::Pixel{1, 254, 7}));
    EXPECT_EQ(test::At(bitmap, 1, 0), (test::Pixel{0, 255, 0}));
}

}  // namespace
}  // namespace velmira::spibmp
