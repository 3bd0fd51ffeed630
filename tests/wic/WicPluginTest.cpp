// The bundled import filter, called through the host's wrapper: its format list and signature
// test, every format and every pixel layout decoded against ImageMagick's reading of the same
// picture, orientation, transparency, files with an offset, the progress callback, broken
// pictures, the size bound, COM apartments and the local-memory blocks it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../spi/SpiTestSupport.h"
#include "TestFiles.h"
#include "TestPictures.h"
#include "WicPlugin.h"
#include "WicTestSupport.h"
#include "base/Graphics.h"
#include "base/WinText.h"
#include "spi/Spis.h"
#include "spibmp/Spibmp.h"

namespace velmira {
namespace {

using namespace wictest;

// Both limits are compile-time constants, so a change to one of them stops the build here.
// Equality matters in both directions: a lower plug-in limit would refuse pictures the host can
// hold, and a higher one would let it decode pictures the host then has to reject.
static_assert(wic::kMaxDibBytes == TBitmap::kMaxPixelBytes, "the plug-in refuses what the host's bitmap cannot take");

// The EXIF tests write these two values into a JPEG and build the expected text from the same
// constants, so the input and the expectation change together. The date uses the EXIF form, with
// colons in the day part too, and is expected back unchanged.
const std::string kModel = "VelmiraCam X1";
const std::string kDate = "2024:05:06 07:08:09";

// Keeps empty parts: "a;;b" gives "a", "" and "b", and a text without the separator gives one
// part. A stray separator in the plug-in's combined pattern list therefore appears as an extra
// element and fails the comparison with the single patterns.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// ---- What it says about itself ----

TEST(WicPluginInfo, AnImportFilterWhoseFirstEntryListsEveryPatternOfTheOthers) {
    const TInSPI& spi = WicPlugin();
    EXPECT_EQ(spi.APIVersion(), "00IN");
    EXPECT_FALSE(spi.PluginName().empty());
    const TStringList& patterns = spi.GetExtNames();
    // Fatal, because entry 0 is read next and the loop below needs at least one single-extension
    // entry after it to prove anything.
    ASSERT_GE(patterns.Count(), 2);
    const std::vector<std::string> all = Split(patterns.Strings(0), ';');
    for (const char* needed : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.tif", "*.tiff", "*.ico"})
        EXPECT_NE(std::find(all.begin(), all.end(), needed), all.end()) << needed << " in " << patterns.Strings(0);
    for (const char* left : {"*.bmp", "*.dib", "*.rle"})
        EXPECT_EQ(std::find(all.begin(), all.end(), left), all.end())
            << left << " in " << patterns.Strings(0) << ": the program reads bitmaps itself";
    // Collected from entry 1 on, in list order, to be compared with the split form of entry 0.
    std::vector<std::string> single;
    for (int i = 1; i < patterns.Count(); ++i) {
        EXPECT_EQ(patterns.Strings(i).find(';'), std::string::npos)
            << "one extension per entry: " << patterns.Strings(i);
        EXPECT_EQ(patterns.Strings(i).rfind("*.", 0), 0u) << patterns.Strings(i);
        EXPECT_FALSE(spi.GetFileTypes().Strings(i).empty());
        single.push_back(patterns.Strings(i));
    }
    // Comparing the vectors checks count, order and duplicates in one step, which the searches
    // above do not.
    EXPECT_EQ(single, all) << "the first entry lists the others' patterns, in their order";
    EXPECT_LE(patterns.Strings(0).size(), size_t{kInfoBufferLength});
}

TEST(WicPluginInfo, TheCombinedPatternsAreCutAtAWholePatternInASmallBuffer) {
    char buffer[32];
    // The fill makes a missing terminator visible: the string read back would carry x's after the
    // last pattern.
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 12 leaves 11 characters and the terminator. "*.png;*.jpg" is 5 + 1 + 5 = 11, so it
    // fits exactly, and a further pattern would need at least its separator as well. The returned
    // length leaves the terminator out.
    const int n = WicPlugin().GetPluginInfo(2, buffer, 12);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer), "*.png;*.jpg") << "whole patterns only, within 11 characters";
    EXPECT_EQ(n, 11);
    EXPECT_EQ(WicPlugin().GetPluginInfo(1000, buffer, 255), 0) << "past the list";
}

// ---- IsSupported ----

struct HeadCase {
    std::string fixture;  // empty: the bytes below
    // Used when no fixture is named. If this is left empty too, the head stays all zeros, which is
    // how the "only zero bytes" case is made.
    std::vector<uint8_t> bytes;
    bool supported;
    const char* why;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the type. Without it, a failing case would be shown as a dump of the struct's
// bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.why; }

class WicIsSupported : public testing::TestWithParam<HeadCase> {};

TEST_P(WicIsSupported, DecidesFromTheFirstBytes) {
    const HeadCase& c = GetParam();
    // The plug-in is given a buffer of the full kIsSupportedBytes however short the case is.
    // Shorter input is padded with zeros and longer files are cut by the min below, so neither the
    // copy nor the plug-in's read leaves the buffer.
    std::vector<uint8_t> head(kIsSupportedBytes, 0);
    const std::vector<uint8_t> bytes = c.fixture.empty() ? c.bytes : Fixture(c.fixture);
    std::copy_n(bytes.begin(), std::min(bytes.size(), head.size()), head.begin());
    EXPECT_EQ(WicPlugin().IsSupported("", reinterpret_cast<uintptr_t>(head.data())) != 0, c.supported) << c.why;
}

// The refused rows are near misses. The PNG signature ends in 0x0D 0x0A 0x1A 0x0A, and the row
// here differs in the last byte alone, so a test of just the letters would wrongly accept it. The
// icon row has the right type but an image count of 0.
INSTANTIATE_TEST_SUITE_P(
    Table, WicIsSupported,
    testing::Values(HeadCase{"pic.png", {}, true, "PNG"}, HeadCase{"pic.jpg", {}, true, "JPEG"},
                    HeadCase{"pic.gif", {}, true, "GIF"}, HeadCase{"pic.tif", {}, true, "TIFF, little-endian"},
                    HeadCase{"", {'M', 'M', 0, 42}, true, "TIFF, big-endian"}, HeadCase{"pic.ico", {}, true, "icon"},
                    HeadCase{"pic.bmp", {}, false, "a Windows bitmap: the program reads those itself"},
                    HeadCase{"alpha.bmp", {}, false, "a 32-bit bitmap with the version 5 header"},
                    HeadCase{"", {}, false, "only zero bytes"},
                    HeadCase{"", {'B', 'M', 1, 2, 3, 4}, false, "BM without a known info header size"},
                    HeadCase{"", {0, 0, 1, 0, 0, 0}, false, "an icon directory without images"},
                    HeadCase{"", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0}, false, "PNG signature with a wrong byte"},
                    HeadCase{"", {'h', 'e', 'l', 'l', 'o'}, false, "text"}));

TEST(WicIsSupported, AFileHandleIsReadFromItsPositionWhichIsKept) {
    const std::string path = FixturePath("pic.png");
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The second argument of IsSupported carries either the address of the first bytes or a file
    // handle, and the value itself has to tell them apart. This test needs a handle with nothing
    // above its low 16 bits; a larger one would make the checks below meaningless, so the test
    // stops here.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(file) & ~uintptr_t{0xFFFF}, 0u) << "a handle value this test relies on";
    EXPECT_NE(WicPlugin().IsSupported(path.c_str(), reinterpret_cast<uintptr_t>(file)), 0);
    LARGE_INTEGER zero{}, position;
    // Moving by zero from the current position changes nothing and reports where the file pointer
    // stands, here after the plug-in has read from the handle.
    SetFilePointerEx(file, zero, &position, FILE_CURRENT);
    EXPECT_EQ(position.QuadPart, 0);
    // From byte 4 on, the PNG signature is no longer at the start of what is read. A refusal shows
    // that the plug-in reads from the current position and does not rewind to byte 0; the check
    // after it shows that it goes back to 4, not to 0.
    SetFilePointerEx(file, LARGE_INTEGER{.QuadPart = 4}, nullptr, FILE_BEGIN);
    EXPECT_EQ(WicPlugin().IsSupported(path.c_str(), reinterpret_cast<uintptr_t>(file)), 0) << "read from byte 4 on";
    SetFilePointerEx(file, zero, &position, FILE_CURRENT);
    EXPECT_EQ(position.QuadPart, 4);
    CloseHandle(file);
    // The number still looks like a handle, but reading from it fails. That failure has to come
    // out as "not supported".
    EXPECT_EQ(WicPlugin().IsSupported(path.c_str(), reinterpret_cast<uintptr_t>(file)), 0) << "a closed handle";
}

// ---- Every format ----

struct FormatCase {
    const char* fixture;
    const char* reference;
    // Largest difference allowed in one colour channel: 0 for the lossless formats, 3 for JPEG,
    // where two decoders may round differently.
    int tolerance;
    int colorDepth;  // 0: not compared
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.fixture; }

class WicFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(WicFormats, DecodesAsImageMagickReadsIt) {
    const FormatCase& c = GetParam();
    const TBitmap reference = Reference(c.reference);
    const std::vector<uint8_t> bytes = Fixture(c.fixture);
    const TDecoded decoded = Decode(bytes);
    ASSERT_EQ(decoded.Result, 0);
    // Checked before the pixels, so that a fault in the returned blocks is reported as such and
    // not as a picture that differs.
    ASSERT_TRUE(decoded.BlocksSound) << decoded.Fault;
    const int difference = MaxDifference(decoded.Bitmap, reference);
    // MaxDifference answers with a negative number when the pictures cannot be compared, as with
    // different sizes. This check must stay beside the upper bound below, because a negative value
    // would pass that one.
    ASSERT_GE(difference, 0) << "size " << decoded.Bitmap.Width() << " x " << decoded.Bitmap.Height();
    EXPECT_LE(difference, c.tolerance) << "the largest difference of one channel";

    TPictureInfo info{};
    // The third argument names the kind of input. With 1 the first argument is the address of the
    // picture and the second its length in bytes; with 0, as in the file tests, they are a file
    // name and the offset of the picture in it.
    ASSERT_EQ(WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
              0);
    EXPECT_EQ(info.Width, reference.Width());
    EXPECT_EQ(info.Height, reference.Height());
    EXPECT_EQ(info.Left, 0);
    EXPECT_EQ(info.Top, 0);
    if (c.colorDepth) {
        EXPECT_EQ(info.ColorDepth, c.colorDepth);
    }
    // Not fatal, so that the line below still runs on a failure: a text handle that was returned
    // belongs to the caller, who frees it with LocalFree.
    EXPECT_EQ(info.HInfo, nullptr) << "no camera model or date in these files";
    if (info.HInfo) LocalFree(info.HInfo);
}

// anim.gif and pages.tif are held to the same ref.bmp as the single pictures, so further frames or
// pages must not alter the result. The PNG and icon rows leave the colour depth uncompared.
INSTANTIATE_TEST_SUITE_P(
    Table, WicFormats,
    testing::Values(FormatCase{"pic.png", "ref.bmp", 0, 0}, FormatCase{"pic.gif", "ref.bmp", 0, 8},
                    FormatCase{"pic.tif", "ref.bmp", 0, 24},
                    FormatCase{"pic.ico", "ref.bmp", 0, 0}, FormatCase{"anim.gif", "ref.bmp", 0, 8},
                    FormatCase{"pages.tif", "ref.bmp", 0, 24}, FormatCase{"pic.jpg", "ref-jpg.bmp", 3, 24}));

// ---- Windows bitmaps are left to the program ----

TEST(WicBitmaps, NeitherTheInformationNorThePictureIsGivenForABitmap) {
    TLocalBlockCount count(WicPlugin().Handle());
    // Without the hook the count sees no blocks, and the empty list expected at the end would
    // prove nothing.
    ASSERT_TRUE(count.Hooked());
    for (const char* fixture : {"pic.bmp", "alpha.bmp"}) {
        const std::vector<uint8_t> bytes = Fixture(fixture);
        const char* data = reinterpret_cast<const char*>(bytes.data());
        TPictureInfo info{};
        EXPECT_EQ(WicPlugin().GetPictureInfo(data, intptr_t(bytes.size()), 1, info), wic::kUnknownFormat) << fixture;
        EXPECT_EQ(info.HInfo, nullptr);
        const TDecoded decoded = Decode(bytes);
        EXPECT_EQ(decoded.Result, wic::kUnknownFormat) << fixture;
        EXPECT_TRUE(decoded.Fault.empty()) << decoded.Fault;
    }
    // Taken once after the loop, so it covers the information call and the decoding of both
    // fixtures.
    EXPECT_TRUE(count.Kept().empty());
}

// ---- Every pixel layout ----

struct PixelFormatCase {
    const char* fixture;  // NAME.EXT; ImageMagick's reading of it is ref-NAME-EXT.bmp
    int tolerance;        // 0, 1 where 16 bits are rounded to 8, more for the lossy JPEG
    const char* what;
};

void PrintTo(const PixelFormatCase& c, std::ostream* os) { *os << c.fixture << " (" << c.what << ")"; }

// The extension goes into the reference's name because the same layout exists in two formats:
// fmt-grey8.png and fmt-grey8.tif need separate files. The last dot is the one that counts, so
// "fmt-grey1-fax.tif" becomes "ref-fmt-grey1-fax-tif.bmp".
std::string PixelFormatReference(const std::string& fixture) {
    const size_t dot = fixture.rfind('.');
    return "ref-" + fixture.substr(0, dot) + "-" + fixture.substr(dot + 1) + ".bmp";
}

class WicPixelFormats : public testing::TestWithParam<PixelFormatCase> {};

TEST_P(WicPixelFormats, OpensAndMatchesImageMagicksReadingOnWhite) {
    const PixelFormatCase& c = GetParam();
    const TBitmap reference = Reference(PixelFormatReference(c.fixture));
    const std::vector<uint8_t> bytes = Fixture(c.fixture);
    TPictureInfo info{};
    ASSERT_EQ(WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
              0)
        << c.what;
    // Freed at once, because the fatal checks further down leave the function and would keep the
    // block.
    if (info.HInfo) LocalFree(info.HInfo);
    EXPECT_EQ(info.Width, reference.Width());
    EXPECT_EQ(info.Height, reference.Height());
    const TDecoded decoded = Decode(bytes);
    // A host may show the information first and open the picture afterwards. A layout that passes
    // the first call and fails the second would be announced and then not open.
    ASSERT_EQ(decoded.Result, 0) << c.what << ": the information was given, so the picture must come too";
    ASSERT_TRUE(decoded.BlocksSound) << decoded.Fault;
    const int difference = MaxDifference(decoded.Bitmap, reference);
    ASSERT_GE(difference, 0) << "size " << decoded.Bitmap.Width() << " x " << decoded.Bitmap.Height();
    EXPECT_LE(difference, c.tolerance) << c.what << ": the largest difference of one channel";
}

// Greys below 8 bits widen exactly, so they get no tolerance: a 4-bit 7 becomes 7 x 17 = 119, and
// 15 becomes 255. From 16 bits the method matters: 0x12F0 is 18 if the high byte is taken, but
// 4848 / 257 = 18.9 rounds to 19, hence the 1. Laying alpha onto white rounds in the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, WicPixelFormats,
    testing::Values(
        PixelFormatCase{"fmt-grey1.png", 0, "PNG, grey at 1 bit (black and white)"},
        PixelFormatCase{"fmt-grey2.png", 0, "PNG, grey at 2 bits"},
        PixelFormatCase{"fmt-grey4.png", 0, "PNG, grey at 4 bits"},
        PixelFormatCase{"fmt-grey8.png", 0, "PNG, grey at 8 bits"},
        PixelFormatCase{"fmt-grey16.png", 1, "PNG, grey at 16 bits, rounded to 8"},
        PixelFormatCase{"fmt-greyalpha8.png", 1, "PNG, grey with alpha at 8 bits, laid onto white"},
        PixelFormatCase{"fmt-greyalpha16.png", 1, "PNG, grey with alpha at 16 bits, laid onto white"},
        PixelFormatCase{"fmt-rgb48.png", 1, "PNG, 48-bit RGB, rounded to 8 bits a channel"},
        PixelFormatCase{"fmt-rgba64.png", 1, "PNG, 64-bit RGBA, laid onto white"},
        PixelFormatCase{"fmt-palette4.png", 0, "PNG, a palette at 4 bits"},
        PixelFormatCase{"fmt-palette8.png", 0, "PNG, a palette at 8 bits"},
        PixelFormatCase{"fmt-palettealpha.png", 0, "PNG, a palette with a transparent entry"},
        PixelFormatCase{"fmt-grey.jpg", 3, "JPEG, grey"},
        PixelFormatCase{"fmt-cmyk.jpg", 3, "JPEG, CMYK"},
        PixelFormatCase{"fmt-grey1.tif", 0, "TIFF, black and white, black is 0"},
        PixelFormatCase{"fmt-grey1-fax.tif", 0, "TIFF, black and white, white is 0, fax coding"},
        PixelFormatCase{"fmt-grey4.tif", 0, "TIFF, grey at 4 bits"},
        PixelFormatCase{"fmt-grey8.tif", 0, "TIFF, grey at 8 bits"},
        PixelFormatCase{"fmt-grey16.tif", 1, "TIFF, grey at 16 bits, rounded to 8"},
        PixelFormatCase{"fmt-greyalpha8.tif", 1, "TIFF, grey with alpha, laid onto white"},
        PixelFormatCase{"fmt-rgb48.tif", 1, "TIFF, 48-bit RGB, rounded to 8 bits a channel"},
        PixelFormatCase{"fmt-rgba32.tif", 1, "TIFF, RGB with straight alpha, laid onto white"},
        PixelFormatCase{"fmt-rgba32-premultiplied.tif", 1, "TIFF, RGB with premultiplied alpha, laid onto white"},
        PixelFormatCase{"fmt-rgba64.tif", 1, "TIFF, 64-bit RGBA, laid onto white"},
        PixelFormatCase{"fmt-palette.tif", 0, "TIFF, a palette"},
        PixelFormatCase{"fmt-cmyk.tif", 1, "TIFF, CMYK at 8 bits"},
        PixelFormatCase{"fmt-cmyk64.tif", 1, "TIFF, CMYK at 16 bits"},
        PixelFormatCase{"fmt-rgba64-premultiplied.tif", 1, "TIFF, 64-bit RGBA with premultiplied alpha"},
        PixelFormatCase{"floatfmt-grey.tif", 1, "TIFF, grey in floating point, linear light"},
        PixelFormatCase{"floatfmt-rgb.tif", 1, "TIFF, RGB in floating point, linear light"},
        PixelFormatCase{"floatfmt-rgba.tif", 1, "TIFF, RGBA in floating point, linear light, laid onto white"},
        PixelFormatCase{"floatfmt-rgba-premultiplied.tif", 1, "TIFF, RGBA in floating point, premultiplied"}));

TEST(WicFormats, AnInstalledDecoderBeyondTheCommonOnesIsListedAndUsed) {
    const TStringList& patterns = WicPlugin().GetExtNames();
    // The installed decoders depend on the machine, so a missing one skips the test and does not
    // fail it. The list of patterns in the message shows what was found.
    if (patterns.IndexOf("*.dds") < 0)
        GTEST_SKIP() << "no DDS decoder is installed here (" << patterns.Strings(0) << ")";
    std::vector<uint8_t> head(kIsSupportedBytes, 0);
    const std::vector<uint8_t> bytes = Fixture("pic.dds");
    // Unlike the table test above, this copies the fixture whole, so pic.dds must be no longer
    // than kIsSupportedBytes.
    std::copy(bytes.begin(), bytes.end(), head.begin());
    EXPECT_NE(WicPlugin().IsSupported("", reinterpret_cast<uintptr_t>(head.data())), 0) << "by the decoder's signature";
    const TDecoded decoded = Decode(bytes);
    ASSERT_EQ(decoded.Result, 0);
    EXPECT_EQ(MaxDifference(decoded.Bitmap, Reference("ref.bmp")), 0);
}

// ---- Orientation ----

class WicOrientation : public testing::TestWithParam<int> {};

// The parameter runs over the eight orientation values of the TIFF tag, which EXIF shares. Each
// has its own stored file and its own upright reference.
TEST_P(WicOrientation, TiffComesOutUprightPixelForPixel) {
    const int orientation = GetParam();
    const std::string name = "orient" + std::to_string(orientation);
    const TBitmap reference = Reference("ref-" + name + ".bmp");
    const std::vector<uint8_t> bytes = Fixture(name + ".tif");
    const TDecoded decoded = Decode(bytes);
    ASSERT_EQ(decoded.Result, 0);
    ASSERT_TRUE(decoded.BlocksSound) << decoded.Fault;
    // TIFF is lossless and turning or mirroring just moves pixels, so nothing but 0 is accepted. A
    // size mismatch gives a negative value and fails here too, which is why the message prints
    // both sizes.
    EXPECT_EQ(MaxDifference(decoded.Bitmap, reference), 0)
        << decoded.Bitmap.Width() << " x " << decoded.Bitmap.Height() << " against " << reference.Width() << " x "
        << reference.Height();
    TPictureInfo info{};
    ASSERT_EQ(WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
              0);
    // Values 5 to 8 include a quarter turn, so width and height change places. The information has
    // to report the size after that swap, or a host would lay out a frame that does not fit the
    // decoded picture.
    EXPECT_EQ(info.Width, reference.Width()) << "the upright size";
    EXPECT_EQ(info.Height, reference.Height());
    if (info.HInfo) LocalFree(info.HInfo);
}

TEST_P(WicOrientation, JpegExifTagIsAppliedInEitherByteOrder) {
    const int orientation = GetParam();
    const TBitmap reference = Reference("ref-jpg-orient" + std::to_string(orientation) + ".bmp");
    // EXIF data states its own byte order, II for little-endian and MM for big-endian. A reader
    // that assumed one of them would misread the tag in the other, so both are run against the
    // same reference.
    for (bool bigEndian : {false, true}) {
        const TDecoded decoded = Decode(WithExif(Fixture("pic.jpg"), orientation, "", "", bigEndian));
        ASSERT_EQ(decoded.Result, 0);
        ASSERT_TRUE(decoded.BlocksSound) << decoded.Fault;
        const int difference = MaxDifference(decoded.Bitmap, reference);
        // Needed as well as the upper bound below: a picture that was not turned can have the
        // wrong size, and the negative result for that would pass a check for at most 3.
        EXPECT_GE(difference, 0) << (bigEndian ? "MM: " : "II: ") << decoded.Bitmap.Width() << " x "
                                 << decoded.Bitmap.Height();
        EXPECT_LE(difference, 3) << (bigEndian ? "MM" : "II");
        const std::vector<uint8_t> bytes = WithExif(Fixture("pic.jpg"), orientation, "", "", bigEndian);
        TPictureInfo info{};
        ASSERT_EQ(
            WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
            0);
        EXPECT_EQ(info.Width, reference.Width()) << "the upright size";
        EXPECT_EQ(info.Height, reference.Height());
    }
}

// The end of testing::Range is exclusive, so this yields 1 to 8.
INSTANTIATE_TEST_SUITE_P(AllEight, WicOrientation, testing::Range(1, 9));

TEST(WicOrientation, AnOutOfRangeTagLeavesThePictureAsStored) {
    const TBitmap reference = Reference("ref-jpg.bmp");
    // 9 is the first value past the defined ones and 0xFFFF the largest that the 16-bit tag can
    // hold.
    for (int orientation : {9, 0xFFFF}) {
        const TDecoded decoded = Decode(WithExif(Fixture("pic.jpg"), orientation, "", ""));
        ASSERT_EQ(decoded.Result, 0);
        // The cast folds two checks into one: a negative result, say -1 for a size mismatch,
        // becomes 4294967295 and fails the bound of 3.
        EXPECT_LE(unsigned(MaxDifference(decoded.Bitmap, reference)), 3u) << orientation;
    }
}

// ---- The picture text ----

std::string InfoTextOf(const std::vector<uint8_t>& bytes, int& result) {
    TPictureInfo info{};
    result = WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info);
    // Failure and a picture without text both return an empty string, so callers have to look at
    // result to tell them apart.
    if (result != 0 || !info.HInfo) return {};
    const char* text = static_cast<const char*>(LocalLock(info.HInfo));
    // The length is bounded by the size of the block, so a text without a terminator cannot lead
    // the read past its end. "(no lock)" matches none of the expected texts, so a failed lock
    // shows up as a failed comparison.
    std::string copy = text ? std::string(text, strnlen(text, LocalSize(info.HInfo))) : "(no lock)";
    LocalUnlock(info.HInfo);
    LocalFree(info.HInfo);
    return copy;
}

TEST(WicPictureText, CameraModelAndDateTakenWhenTheFileHasThem) {
    int result;
    std::string text = InfoTextOf(WithExif(Fixture("pic.jpg"), 6, kModel, kDate), result);
    // Fatal here, because an empty text caused by a refused picture would otherwise be reported as
    // a wrong text.
    ASSERT_EQ(result, 0);
    EXPECT_EQ(text, "Camera: " + kModel + "\r\nTaken: " + kDate + "\r\n");
    text = InfoTextOf(WithExif(Fixture("pic.jpg"), 0, kModel, "", true), result);
    EXPECT_EQ(text, "Camera: " + kModel + "\r\n");
    text = InfoTextOf(WithExif(Fixture("pic.jpg"), 0, "", kDate), result);
    EXPECT_EQ(text, "Taken: " + kDate + "\r\n");
    // The \xE9 escape ends before the r, which is no hex digit, so the model holds the bytes 0x01
    // and 0xE9 between "Cam" and "ra". Both are dropped and the three spaces at the end go too,
    // leaving "Camra".
    text = InfoTextOf(WithExif(Fixture("pic.jpg"), 0, "Cam\x01\xE9ra   ", ""), result);
    EXPECT_EQ(text, "Camera: Camra\r\n") << "printable ASCII only, trailing spaces trimmed";
}

TEST(WicPictureText, TheRecordIsLaidOutAsTheBuildsInterfaceSaysAndNothingPastItIsWritten) {
    // Straight through the export, as any host calls it: the 64-bit record is 32 bytes with the
    // text handle at 24, the 32-bit one 26 bytes with the handle at 22.
    const HMODULE module = LoadLibraryW(WideFromUtf8(WicPluginPath()).c_str());
    ASSERT_NE(module, nullptr);
    const auto getPictureInfo = reinterpret_cast<TGetPictureInfoProc>(reinterpret_cast<void*>(GetProcAddress(module, "GetPictureInfo")));
    ASSERT_NE(getPictureInfo, nullptr);
    const std::vector<uint8_t> bytes = WithExif(Fixture("pic.jpg"), 6, kModel, kDate);
    // Sixteen guard bytes follow the record. The alignment is needed because a plain byte array
    // could start at an address that does not suit the record it is cast to.
    alignas(8) unsigned char record[sizeof(TPictureInfo) + 16];
    std::memset(record, 0xA5, sizeof record);
    ASSERT_EQ(getPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1,
                             reinterpret_cast<TPictureInfo*>(record)),
              0);
    // A plug-in built with a larger record layout than the host's would write into the guard
    // bytes, and the fill value would be gone from at least one of them.
    for (size_t i = sizeof(TPictureInfo); i < sizeof record; ++i) EXPECT_EQ(record[i], 0xA5) << "byte " << i;
    HLOCAL text;
    // Copied byte by byte because, in the 32-bit record, the handle sits at offset 22, which is
    // not a multiple of its 4-byte size.
    std::memcpy(&text, record + offsetof(TPictureInfo, HInfo), sizeof text);
    ASSERT_NE(LocalSize(text), 0u);
    const char* locked = static_cast<const char*>(LocalLock(text));
    ASSERT_NE(locked, nullptr);
    EXPECT_EQ(std::string(locked, strnlen(locked, LocalSize(text))), "Camera: " + kModel + "\r\nTaken: " + kDate + "\r\n");
    LocalUnlock(text);
    LocalFree(text);
    FreeLibrary(module);
}

TEST(WicPictureText, ExifPointingOutsideItsSegmentIsIgnored) {
    std::vector<uint8_t> bytes = WithExif(Fixture("pic.jpg"), 6, kModel, kDate);
    // The model's offset (entry 0 of the first directory, value field) far past the segment.
    const size_t tiff = 2 + 10, modelValue = tiff + 8 + 2 + 8;
    // The TIFF data starts at 12: 2 bytes for the start marker, then 2 of segment marker, 2 of
    // length and 6 of "Exif" header. Adding 8 for the TIFF header, 2 for the entry count and 8 for
    // tag, type and count gives 30. The model is entry 0 because its tag, 0x0110, sorts before the
    // orientation, 0x0112. In little-endian order the bytes read 0x7FFFFFF0.
    bytes[modelValue] = 0xF0, bytes[modelValue + 1] = 0xFF, bytes[modelValue + 2] = 0xFF, bytes[modelValue + 3] = 0x7F;
    int result;
    const std::string text = InfoTextOf(bytes, result);
    ASSERT_EQ(result, 0);
    // The date has its own entry with a valid offset, so one bad entry costs its own line and not
    // the whole text.
    EXPECT_EQ(text, "Taken: " + kDate + "\r\n");
}

// ---- Transparency ----

TEST(WicTransparency, TransparentPixelsAreLaidOntoWhite) {
    const TDecoded png = Decode(Fixture("alpha.png"));
    ASSERT_EQ(png.Result, 0);
    ASSERT_TRUE(png.BlocksSound) << png.Fault;
    // Fatal, since the pixels in columns 0 to 2 are read next.
    ASSERT_EQ(png.Bitmap.Width(), 3);
    EXPECT_EQ(test::At(png.Bitmap, 0, 0), (test::Pixel{255, 255, 255})) << "red, fully transparent";
    // Channels come in the order blue, green, red. Over white, green is 255 x (255 - alpha) / 255:
    // alpha 128 gives 127 and alpha 127 gives 128, both within the tolerance of 1. Blue is 255 in
    // the pixel and in the background, so it stays 255 whatever the alpha.
    const test::Pixel half = test::At(png.Bitmap, 1, 0);
    EXPECT_EQ(half[0], 255) << "blue at half: its own blue over white's";
    EXPECT_NEAR(half[1], 127, 1) << "half of white's green";
    EXPECT_NEAR(half[2], 127, 1);
    EXPECT_EQ(test::At(png.Bitmap, 2, 0), (test::Pixel{0, 255, 0})) << "green, opaque";

    const TDecoded gif = Decode(Fixture("alpha.gif"));
    ASSERT_EQ(gif.Result, 0);
    ASSERT_EQ(gif.Bitmap.Width(), 2);
    EXPECT_EQ(test::At(gif.Bitmap, 0, 0), (test::Pixel{0, 0, 255}));
    EXPECT_EQ(test::At(gif.Bitmap, 1, 0), (test::Pixel{255, 255, 255})) << "the transparent index";
}

// ---- A file on disk ----

TEST(WicFileInput, AFileNameWithTheOffsetOfThePicture) {
    test::ScratchDir dir;
    const std::string path = dir.File("prefixed.dat");
    // The prefix matches no picture signature, so decoding can succeed only if the plug-in starts
    // at the offset. Reading from byte 0 gives the unknown-format result checked further down.
    std::vector<uint8_t> bytes(300, 'p');
    const std::vector<uint8_t> png = Fixture("pic.png");
    bytes.insert(bytes.end(), png.begin(), png.end());
    test::WriteAll(path, bytes);
    const TBitmap reference = Reference("ref.bmp");

    const TDecoded decoded = DecodeFile(path, 300);
    ASSERT_EQ(decoded.Result, 0);
    EXPECT_EQ(MaxDifference(decoded.Bitmap, reference), 0);
    TPictureInfo info{};
    // With input kind 0 the second argument is the offset, not a length.
    ASSERT_EQ(WicPlugin().GetPictureInfo(path.c_str(), 300, 0, info), 0);
    EXPECT_EQ(info.Width, 5);
    EXPECT_EQ(info.Height, 3);

    EXPECT_EQ(DecodeFile(path, 0).Result, wic::kUnknownFormat) << "the prefix is no picture";
    // An offset equal to the file size is still a valid position, with zero bytes after it, so the
    // answer is about the format. One byte further is outside the file and counts as a read error,
    // as the next check shows.
    EXPECT_EQ(DecodeFile(path, intptr_t(bytes.size())).Result, wic::kUnknownFormat) << "nothing after the offset";
    EXPECT_EQ(DecodeFile(path, intptr_t(bytes.size()) + 1).Result, wic::kFileReadError) << "offset past the end";
    EXPECT_EQ(DecodeFile(path, -1).Result, wic::kFileReadError) << "a negative offset";
    EXPECT_EQ(DecodeFile(dir.File("missing.png"), 0).Result, wic::kFileReadError) << "no such file";
}

TEST(WicFileInput, OtherInputKindsAreNotImplemented) {
    const std::vector<uint8_t> bytes = Fixture("pic.png");
    HLOCAL info = nullptr, bits = nullptr;
    // Valid picture bytes go in, so the refusal can only come from the input kind 2.
    EXPECT_EQ(WicPlugin().GetPicture(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 2, info, bits,
                                     nullptr, 0),
              wic::kNotImplemented);
    EXPECT_EQ(info, nullptr);
    // An address with a length of 0 is treated like a file offset at the very end: there is
    // nothing to recognise.
    EXPECT_EQ(WicPlugin().GetPicture(reinterpret_cast<const char*>(bytes.data()), 0, 1, info, bits, nullptr, 0),
              wic::kUnknownFormat)
        << "no bytes";
    // The length is 10 and not 0, so it is the null address that decides the result here.
    EXPECT_EQ(WicPlugin().GetPicture(nullptr, 10, 1, info, bits, nullptr, 0), wic::kMemoryError) << "no address";
}

// ---- Progress ----

struct ProgressLog {
    // The (num, denom) pairs in the order they arrived.
    std::vector<std::pair<int, int>> calls;
    int stopAt = -1;  // the call (from 0) that answers 1
    // The address of this log, which is also the value passed to the plug-in; the callback
    // compares the two.
    intptr_t self = 0;
    bool dataKept = true;
};

int __stdcall RecordProgress(int num, int denom, intptr_t data) {
    auto* log = reinterpret_cast<ProgressLog*>(data);
    if (log->self != data) log->dataKept = false;
    log->calls.emplace_back(num, denom);
    // The call has already been added, so size - 1 is its index from 0. The default stopAt of -1
    // equals no index, and such a log lets the decoding run to its end.
    return int(log->calls.size()) - 1 == log->stopAt ? 1 : 0;
}

TEST(WicProgress, CalledFromNoneToAllRowsWithTheHostsValue) {
    ProgressLog log;
    log.self = reinterpret_cast<intptr_t>(&log);
    const TDecoded decoded = Decode(Fixture("pic.jpg"), RecordProgress, log.self);
    ASSERT_EQ(decoded.Result, 0);
    // At least two calls, so that front and back below are different calls.
    ASSERT_GE(log.calls.size(), 2u);
    EXPECT_EQ(log.calls.front(), std::make_pair(0, 24));
    EXPECT_EQ(log.calls.back(), std::make_pair(24, 24));
    // Pairs compare by their first number before the second, so with an unchanged total this means
    // that the row count does not fall. Repeated values are allowed.
    EXPECT_TRUE(std::is_sorted(log.calls.begin(), log.calls.end()));
    EXPECT_TRUE(log.dataKept);
}

TEST(WicProgress, ANonZeroAnswerAbortsWithNothingKept) {
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    // 0 refuses at the opening call, before any row is reported done; 1 refuses at the call after
    // it, when the decoding is under way. The count stands outside the loop, so a block left by
    // the first round would also show in the second.
    for (int stopAt : {0, 1}) {
        ProgressLog log;
        log.self = reinterpret_cast<intptr_t>(&log);
        log.stopAt = stopAt;
        const TDecoded decoded = Decode(Fixture("pic.jpg"), RecordProgress, log.self);
        EXPECT_EQ(decoded.Result, wic::kAborted) << "stopped at call " << stopAt;
        EXPECT_TRUE(decoded.Fault.empty()) << decoded.Fault;
        EXPECT_EQ(log.calls.size(), size_t(stopAt + 1)) << "no call after the answer";
        EXPECT_TRUE(count.Kept().empty()) << "both blocks freed";
    }
}

// ---- Broken pictures ----

using Mutation = std::function<void(std::vector<uint8_t>&)>;

struct BrokenCase {
    const char* fixture;
    const char* why;
    Mutation mutate;
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.fixture << ": " << c.why; }

// The min matters because resize would otherwise lengthen a shorter file with zeros instead of
// leaving it alone.
Mutation KeepFirst(size_t n) {
    return [n](std::vector<uint8_t>& b) { b.resize(std::min(n, b.size())); };
}
// Integer division rounds down: 50 percent of 75 bytes keeps 37.
Mutation KeepFraction(int percent) {
    return [percent](std::vector<uint8_t>& b) { b.resize(b.size() * percent / 100); };
}
// Both values are captured by copy, since the mutation is stored in the test table and runs long
// after this call has returned. The file must reach at least to at + bytes.size().
Mutation Overwrite(size_t at, std::vector<uint8_t> bytes) {
    return [at, bytes](std::vector<uint8_t>& b) { std::copy(bytes.begin(), bytes.end(), b.begin() + at); };
}
// Bytes from the middle of the file on set to 0xFF.
Mutation ScrambleFrom(int percent) {
    return [percent](std::vector<uint8_t>& b) { std::fill(b.begin() + b.size() * percent / 100, b.end(), 0xFF); };
}

class WicBroken : public testing::TestWithParam<BrokenCase> {};

TEST_P(WicBroken, RefusedWithAnErrorCodeKeepingNothing) {
    VELMIRA_SKIP_IF_THREADS_BREAK_DISPATCH();
    const BrokenCase& c = GetParam();
    std::vector<uint8_t> bytes = Fixture(c.fixture);
    c.mutate(bytes);
    // Set up before the thread starts, so that blocks allocated from its first call on are
    // counted.
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    // The thread only gathers results; the checks run on the test's own thread.
    TDecoded decoded;
    // Runs the calls on a thread that has not initialised COM. The returned text describes a
    // change in the thread's COM state and is empty if there was none, also after a failure.
    std::string change = RunInApartment(TApartment::None, [&] {
        decoded = Decode(bytes);
        TPictureInfo info{};
        // A marker that is no real handle. The plug-in may leave the field alone on failure, and
        // the comparison below keeps the marker from reaching LocalFree. The result of this call
        // is not checked, since a file with damaged pixels can still have a readable header.
        info.HInfo = reinterpret_cast<HLOCAL>(uintptr_t{0x5EED});
        WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info);
        if (info.HInfo != reinterpret_cast<HLOCAL>(uintptr_t{0x5EED}) && info.HInfo) LocalFree(info.HInfo);
    });
    // Which code comes back depends on how far the decoding got, so a span of codes is accepted
    // instead of one named per case.
    EXPECT_GE(decoded.Result, wic::kUnknownFormat) << c.why;
    EXPECT_LE(decoded.Result, wic::kNoMemory) << c.why;
    EXPECT_TRUE(decoded.Fault.empty()) << decoded.Fault;
    EXPECT_EQ(change, "") << c.why;
    EXPECT_TRUE(count.Kept().empty()) << c.why << ": a local-memory block was neither handed over nor freed";
}

// The offsets follow the file formats. The PNG width is at 16, after 8 bytes of signature, 4 of
// chunk length and 4 of chunk type. A TIFF keeps the offset of its first directory at 4. In a
// bitmap the info header, which begins with its own size, starts at 14, right after the file
// header.
INSTANTIATE_TEST_SUITE_P(
    Table, WicBroken,
    testing::Values(
        BrokenCase{"pic.png", "signature only", KeepFirst(8)},
        BrokenCase{"pic.png", "cut in the header", KeepFirst(20)},
        BrokenCase{"pic.png", "cut in half", KeepFraction(50)},
        BrokenCase{"pic.png", "image data overwritten", ScrambleFrom(40)},
        BrokenCase{"pic.png", "width 0", Overwrite(16, {0, 0, 0, 0})},
        BrokenCase{"pic.jpg", "start marker only", KeepFirst(3)},
        BrokenCase{"pic.jpg", "cut in the tables", KeepFirst(100)},
        BrokenCase{"pic.jpg", "scan data overwritten", ScrambleFrom(60)},
        BrokenCase{"pic.gif", "header only", KeepFirst(13)}, BrokenCase{"pic.gif", "cut in half", KeepFraction(50)},
        BrokenCase{"pic.gif", "image data overwritten", ScrambleFrom(50)},
        BrokenCase{"pic.tif", "header only", KeepFirst(8)}, BrokenCase{"pic.tif", "cut in half", KeepFraction(50)},
        BrokenCase{"pic.tif", "first directory past the end", Overwrite(4, {0xFF, 0xFF, 0xFF, 0x7F})},
        BrokenCase{"pic.ico", "directory only", KeepFirst(22)}, BrokenCase{"pic.ico", "cut in half", KeepFraction(50)},
        BrokenCase{"pic.ico", "every image past the end",
                   [](std::vector<uint8_t>& b) {
                       // An icon file has a 6-byte header and then 16-byte entries whose last 4
                       // bytes are the image's offset. The entries start at 6, 22 and 38, so the
                       // writes go to 18, 34 and 50. All three are spoilt because a decoder could
                       // otherwise fall back on an intact image.
                       for (size_t entry = 6; entry + 16 <= 6 + 3 * 16; entry += 16)
                           Overwrite(entry + 12, {0xFF, 0xFF, 0xFF, 0x7F})(b);
                   }},
        BrokenCase{"pic.bmp", "file header only", KeepFirst(14)}, BrokenCase{"pic.bmp", "pixels cut", KeepFraction(70)},
        BrokenCase{"pic.bmp", "unknown info header size", Overwrite(14, {7, 0, 0, 0})}));

// ---- Size bound ----

// A Windows bitmap file header and info header claiming width x height at 24 bits, no pixels.
std::vector<uint8_t> BitmapHeaderOnly(int32_t width, int32_t height) {
    // 14 bytes of file header and 40 of info header.
    std::vector<uint8_t> b(54, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        // The shift count is 8 * i, as multiplication binds tighter, so the low byte comes first:
        // 18919 is 0x49E7 and is stored as E7 49 00 00.
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> 8 * i);
    };
    b[0] = 'B', b[1] = 'M';
    put32(2, 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    // One colour plane and 24 bits per pixel. Both are 16-bit fields whose high bytes stay 0.
    b[26] = 1, b[28] = 24;
    return b;
}

// The JPEG with its frame header saying width x height.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
    std::vector<uint8_t> b = Fixture("pic.jpg");
    // Starts after the 2-byte start marker and steps byte by byte rather than by segment, so it
    // takes the first matching pair in the fixture. The bound keeps the last write, at i + 8,
    // inside the file.
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) {
            // After the 2-byte marker come 2 bytes of segment length and 1 of sample precision, so
            // the height is at 5 and the width at 7. The height comes first, and both are stored
            // high byte first: 18919 becomes 49 E7.
            b[i + 5] = uint8_t(height >> 8), b[i + 6] = uint8_t(height);
            b[i + 7] = uint8_t(width >> 8), b[i + 8] = uint8_t(width);
            return b;
        }
    // Returning the JPEG unchanged would turn the size tests into a decode of an ordinary small
    // picture, so a fixture without such a header is reported instead.
    throw std::runtime_error("no frame header in pic.jpg");
}

TEST(WicSizeBound, PicturesPastTheHostsBitmapBoundAreRefusedBeforeAllocation) {
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    // 18919 x 18919 x 3 bytes is just past 1 GiB; 65535 x 65535 x 3 is 12 GiB.
    EXPECT_EQ(Decode(BitmapHeaderOnly(18919, 18919)).Result, wic::kNoMemory);
    EXPECT_EQ(Decode(BitmapHeaderOnly(0x7FFFFFFF, 2)).Result, wic::kNoMemory);
    // 18919 is the smallest square side past the limit: 18918 x 18918 x 3 is 1,073,672,172 bytes
    // and 18919 x 18919 x 3 is 1,073,785,683, with 1 GiB at 1,073,741,824 between them. 65535 is
    // the largest side that the 16-bit fields of a JPEG can claim.
    EXPECT_EQ(Decode(JpegClaiming(18919, 18919)).Result, wic::kNoMemory);
    EXPECT_EQ(Decode(JpegClaiming(65535, 65535)).Result, wic::kNoMemory);
    EXPECT_TRUE(count.Kept().empty());
}

// ---- COM on the calling thread ----

class WicApartments : public testing::TestWithParam<TApartment> {};

TEST_P(WicApartments, WorksAndLeavesTheThreadsCOMStateAsItWas) {
    VELMIRA_SKIP_IF_THREADS_BREAK_DISPATCH();
    const TBitmap reference = Reference("ref.bmp");
    const std::vector<uint8_t> png = Fixture("pic.png");
    // The thread only gathers results: the checks run here, on the test's own thread (the test
    // framework's per-thread state must not be touched from threads it does not know).
    TDecoded decoded, refused;
    // The starting values are failures, so if the calls did not run, the checks below would not
    // pass by accident.
    int infoResult = -1, supported = 0;
    const std::string change = RunInApartment(GetParam(), [&] {
        decoded = Decode(png);
        TPictureInfo info{};
        infoResult = WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(png.data()), intptr_t(png.size()), 1, info);
        if (info.HInfo) LocalFree(info.HInfo);
        // A refused picture leaves the plug-in by another path than a decoded one, and COM has to
        // be balanced on both.
        refused = Decode(JpegClaiming(65535, 65535));
        std::vector<uint8_t> head(kIsSupportedBytes, 0);
        std::copy(png.begin(), png.end(), head.begin());
        supported = WicPlugin().IsSupported("", reinterpret_cast<uintptr_t>(head.data()));
    });
    // One comparison covers the decoding, the information, the refusal and the signature test,
    // since they share the thread.
    EXPECT_EQ(change, "") << ApartmentName(GetParam());
    EXPECT_EQ(decoded.Result, 0);
    EXPECT_EQ(MaxDifference(decoded.Bitmap, reference), 0);
    EXPECT_EQ(infoResult, 0);
    EXPECT_EQ(refused.Result, wic::kNoMemory) << "a failure on the way";
    EXPECT_NE(supported, 0);
}

INSTANTIATE_TEST_SUITE_P(Each, WicApartments, testing::Values(TApartment::None, TApartment::Single, TApartment::Multi),
                         [](const testing::TestParamInfo<TApartment>& info) {
                             // These become part of the test names, where GoogleTest accepts
                             // letters and digits but no spaces or hyphens.
                             return info.param == TApartment::None     ? std::string("NoCOM")
                                    : info.param == TApartment::Single ? std::string("SingleThreaded")
                                                                       : std::string("MultiThreaded");
                         });

// ---- Blocks handed over ----

TEST(WicBlocks, ASuccessHandsOverExactlyItsBlocks) {
    const std::vector<uint8_t> bytes = WithExif(Fixture("pic.jpg"), 6, kModel, kDate);
    {
        // The inner block ends this count before the second one begins, so the two calls are
        // counted apart.
        TLocalBlockCount count(WicPlugin().Handle());
        ASSERT_TRUE(count.Hooked());
        HLOCAL info = nullptr, bits = nullptr;
        ASSERT_EQ(WicPlugin().GetPicture(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info,
                                         bits, nullptr, 0),
                  0);
        std::vector<HLOCAL> expected = {info, bits};
        // Sorted because the list from Kept() is compared element by element, while the order in
        // which the plug-in allocates its two blocks is of no interest here.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(count.Kept(), expected);
        // LocalFlags holds the lock count in its low bits, and this mask picks it out. The host
        // locks the blocks itself, so a lock left over from the plug-in would keep the count from
        // returning to zero.
        EXPECT_EQ(LocalFlags(info) & LMEM_LOCKCOUNT, 0u) << "handed over unlocked";
        EXPECT_EQ(LocalFlags(bits) & LMEM_LOCKCOUNT, 0u);
        LocalFree(info);
        LocalFree(bits);
    }
    TLocalBlockCount textCount(WicPlugin().Handle());
    TPictureInfo pictureInfo{};
    ASSERT_EQ(
        WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, pictureInfo),
        0);
    ASSERT_NE(pictureInfo.HInfo, nullptr);
    // Exactly one block: the text. Working memory that was still allocated would make the list
    // longer.
    EXPECT_EQ(textCount.Kept(), std::vector<HLOCAL>{pictureInfo.HInfo});
    LocalFree(pictureInfo.HInfo);
}

// ---- Found by the host's search ----

TEST(WicSearch, TheCollectionFindsItAndPutsItFirstForPhotos) {
    TSPIs spis;
    spis.Search(WicPluginFolder() + "\\" + std::string(kPluginFileMask));
    ASSERT_EQ(spis.Count(), 1);
    // The search has to recognise the file as an import filter; the cast gives null if it was
    // taken for another kind of plug-in.
    EXPECT_NE(dynamic_cast<TInSPI*>(&spis.GetPlugins(0)), nullptr);
    spis.Add(CreateSPI(spitest::PluginPath("vlm_basic")));
    TList<TSPI*> list;
    spis.FindPluginList({TSPIClass::Of<TInSPI>()}, "C:\\photos\\holiday.JPG", list);
    // Both filters stay in the list. A matching pattern moves a filter to the front but does not
    // drop the others. The file name ends in .JPG, so the match with *.jpg has to ignore case.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Get(0), &spis.GetPlugins(0)) << "the filter that lists *.jpg first";
}

// ---- Through the picture loader ----

struct LoadCase {
    const char* fixture;
    const char* reference;
    int tolerance;
};

TEST(WicSPIBitmap, PicturesOpenThroughTheLoaderWithTheSearchedPlugin) {
    TSPIs spis;
    // Nothing below hands spis to the bitmaps explicitly. It stays in scope until the end of the
    // test, while the pictures are loaded.
    spis.Search(WicPluginFolder() + "\\" + std::string(kPluginFileMask));
    ASSERT_EQ(spis.Count(), 1);
    for (const LoadCase& c : {LoadCase{"pic.png", "ref.bmp", 0}, LoadCase{"pic.gif", "ref.bmp", 0},
                              LoadCase{"pic.tif", "ref.bmp", 0}, LoadCase{"pic.ico", "ref.bmp", 0},
                              LoadCase{"orient6.tif", "ref-orient6.bmp", 0}, LoadCase{"pic.jpg", "ref-jpg.bmp", 3}}) {
        // A fresh bitmap for each file, so a load that did nothing cannot pass with the picture of
        // the round before.
        TSPIBitmap bitmap;
        bitmap.LoadFromFile(FixturePath(c.fixture));
        const int difference = MaxDifference(bitmap, Reference(c.reference));
        EXPECT_GE(difference, 0) << c.fixture << ": " << bitmap.Width() << " x " << bitmap.Height();
        EXPECT_LE(difference, c.tolerance) << c.fixture;
    }
    TSPIBitmap bitmap;
    std::vector<uint8_t> broken = Fixture("pic.png");
    // Half the file still begins with the PNG signature, so the picture is recognised and the
    // failure comes later, in the decoding. The plug-in's error code has to reach the caller as an
    // exception and not as a partly filled bitmap.
    broken.resize(broken.size() / 2);
    test::ScratchDir dir;
    test::WriteAll(dir.File("broken.png"), broken);
    EXPECT_THROW(bitmap.LoadFromFile(dir.File("broken.png")), EInvalidGraphic) << "a broken picture is no picture";
}

}  // namespace
}  // namespace velmira
