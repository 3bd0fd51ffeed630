#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
        {"20000 x 20000 pixels", InfoBlock(20000, 20000, 24, 0, 0), 24, TFileImageFault::kTooLarge},
        {"width and height at their largest", InfoBlock(0x7FFFFFFF, -0x7FFFFFFF, 32, 0, 0), 24,
         TFileImageFault::kTooLarge},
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

}  // namespace
}  // namespace velmira::spibmp
