// The bundled import filter on the program's photo readers: each layout of JPEG, PNG, WebP, GIF
// and TIFF comes out as the readers' own whole picture, in every orientation, from memory and from
// a file; the photo formats open with the imaging component's decoders refused, and a TIFF the
// readers do not take opens through them; a large picture costs about one bitmap, and a small
// file that declares a huge one only what was decoded of it, through the filter and the loader;
// damaged photos are broken data; the filter and the readers open the same files.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HeapCount.h"
#include "TestFiles.h"
#include "WicPlugin.h"
#include "WicTestSupport.h"
#include "base/Classes.h"
#include "base/Graphics.h"
#include "imagefile/PhotoSource.h"
#include "spi/Spis.h"
#include "spibmp/Spibmp.h"

namespace velmira {
namespace {

using namespace wictest;

// The readers' whole upright picture of bytes.
TBitmap ReadersPicture(const std::vector<uint8_t>& bytes) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream->SetPosition(0);
    const std::unique_ptr<TPhotoSource> source = OpenPhotoStream(std::move(stream), "test picture");
    return ReadWholePhoto(*source);
}

// Where two bitmaps first differ, or empty when they are the same size and the same bytes.
std::string FirstDifference(const TBitmap& got, const TBitmap& expected) {
    if (got.Width() != expected.Width() || got.Height() != expected.Height())
        return "size " + std::to_string(got.Width()) + " x " + std::to_string(got.Height()) + ", expected " +
               std::to_string(expected.Width()) + " x " + std::to_string(expected.Height());
    for (int y = 0; y < got.Height(); ++y)
        if (std::memcmp(got.ScanLine(y), expected.ScanLine(y), size_t(got.Width()) * 3) != 0)
            return "row " + std::to_string(y) + " differs";
    return {};
}

struct PhotoCase {
    const char* fixture;
    const char* what;
};

void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.fixture << " (" << c.what << ")"; }

class WicPhotoReaders : public testing::TestWithParam<PhotoCase> {};

TEST_P(WicPhotoReaders, GetPictureIsTheReadersWholePictureFromMemoryAndFromAFile) {
    const PhotoCase& c = GetParam();
    const TBitmap expected = ReadWholePhoto(*OpenPhoto(FixturePath(c.fixture)));
    ASSERT_FALSE(expected.Empty());
    const std::vector<uint8_t> bytes = Fixture(c.fixture);
    const TDecoded decoded = Decode(bytes);
    ASSERT_EQ(decoded.Result, 0) << c.what;
    ASSERT_TRUE(decoded.BlocksSound) << decoded.Fault;
    EXPECT_EQ(FirstDifference(decoded.Bitmap, expected), "") << c.what;

    const TDecoded fromFile = DecodeFile(FixturePath(c.fixture), 0);
    ASSERT_EQ(fromFile.Result, 0) << c.what;
    EXPECT_EQ(FirstDifference(fromFile.Bitmap, expected), "") << c.what << ", from the file";

    TPictureInfo info{};
    ASSERT_EQ(WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
              0);
    EXPECT_EQ(info.Width, expected.Width());
    EXPECT_EQ(info.Height, expected.Height());
    EXPECT_GT(info.ColorDepth, 0);
    if (info.HInfo) LocalFree(info.HInfo);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WicPhotoReaders,
    testing::Values(PhotoCase{"photo-444.jpg", "JPEG, full colour resolution"},
                    PhotoCase{"photo-420.jpg", "JPEG, colour halved both ways"},
                    PhotoCase{"photo-progressive.jpg", "JPEG, progressive"}, PhotoCase{"photo-grey.jpg", "JPEG, grey"},
                    PhotoCase{"photo-cmyk.jpg", "JPEG, CMYK"}, PhotoCase{"photo-8.png", "PNG, 8 bits a channel"},
                    PhotoCase{"photo-16.png", "PNG, 16 bits a channel"},
                    PhotoCase{"photo-alpha.png", "PNG, alpha laid onto white"},
                    PhotoCase{"photo-palette.png", "PNG, a palette"},
                    PhotoCase{"photo-interlaced.png", "PNG, interlaced"},
                    PhotoCase{"fmt-greyalpha16.png", "PNG, grey with alpha at 16 bits"},
                    PhotoCase{"photo-lossy.webp", "WebP, lossy"}, PhotoCase{"photo-lossless.webp", "WebP, lossless"},
                    PhotoCase{"photo-alpha.webp", "WebP, lossy with alpha"}, PhotoCase{"photo.gif", "GIF"},
                    PhotoCase{"alpha.gif", "GIF with a transparent index"},
                    PhotoCase{"photo.tif", "TIFF, LZW"}));

// ---- Orientation ----

// The upright pixel (x, y) of the filter's bitmap is the stored pixel StoredPixel names: the
// stored picture is the readers' reading of the same file tagged 1.
void ExpectTurnedFrom(const TBitmap& upright, const TBitmap& stored, int orientation) {
    const bool swaps = orientation >= 5;
    ASSERT_EQ(upright.Width(), swaps ? stored.Height() : stored.Width());
    ASSERT_EQ(upright.Height(), swaps ? stored.Width() : stored.Height());
    for (int y = 0; y < upright.Height(); ++y)
        for (int x = 0; x < upright.Width(); ++x) {
            const TPixelPosition at = StoredPixel(orientation, stored.Width(), stored.Height(), x, y);
            ASSERT_EQ(std::memcmp(upright.ScanLine(y) + 3 * x, stored.ScanLine(at.y) + 3 * at.x, 3), 0)
                << "orientation " << orientation << ", upright pixel " << x << ", " << y;
        }
}

class WicPhotoOrientation : public testing::TestWithParam<int> {};

TEST_P(WicPhotoOrientation, EachTurnIsTheReadersAndPlacesEveryStoredPixel) {
    const int orientation = GetParam();
    const TBitmap stored = ReadersPicture(WithExif(Fixture("photo-420.jpg"), 1, "", ""));
    for (bool bigEndian : {false, true}) {
        const std::vector<uint8_t> bytes = WithExif(Fixture("photo-420.jpg"), orientation, "", "", bigEndian);
        const TDecoded decoded = Decode(bytes);
        ASSERT_EQ(decoded.Result, 0);
        ASSERT_TRUE(decoded.BlocksSound) << decoded.Fault;
        EXPECT_EQ(FirstDifference(decoded.Bitmap, ReadersPicture(bytes)), "") << "JPEG, orientation " << orientation;
        ExpectTurnedFrom(decoded.Bitmap, stored, orientation);
        TPictureInfo info{};
        ASSERT_EQ(
            WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
            0);
        EXPECT_EQ(info.Width, decoded.Bitmap.Width()) << "the upright size";
        EXPECT_EQ(info.Height, decoded.Bitmap.Height());
    }
    const std::string tiff = "orient" + std::to_string(orientation) + ".tif";
    const TDecoded decoded = Decode(Fixture(tiff));
    ASSERT_EQ(decoded.Result, 0);
    EXPECT_EQ(FirstDifference(decoded.Bitmap, ReadWholePhoto(*OpenPhoto(FixturePath(tiff)))), "") << tiff;
    ExpectTurnedFrom(decoded.Bitmap, ReadWholePhoto(*OpenPhoto(FixturePath("orient1.tif"))), orientation);
}

INSTANTIATE_TEST_SUITE_P(AllEight, WicPhotoOrientation, testing::Range(1, 9));

// ---- Without the imaging component's decoders ----

// Refuses the imaging component's decoders for its span, through the filter's test switch.
class TImagingComponentRefused {
public:
    TImagingComponentRefused() : FSwitch(reinterpret_cast<TSwitch>(reinterpret_cast<void*>(
                                     GetProcAddress(WicPlugin().Handle(), "VlmWicRefuseImagingComponent")))) {
        if (FSwitch) FSwitch(1);
    }
    ~TImagingComponentRefused() {
        if (FSwitch) FSwitch(0);
    }
    TImagingComponentRefused(const TImagingComponentRefused&) = delete;
    TImagingComponentRefused& operator=(const TImagingComponentRefused&) = delete;
    bool Found() const { return FSwitch != nullptr; }

private:
    using TSwitch = void(__stdcall*)(int);
    TSwitch FSwitch;
};

TEST(WicPhotoReadersAlone, PhotosOpenWithTheImagingComponentsDecodersRefused) {
    std::vector<uint8_t> head(kIsSupportedBytes, 0);
    const std::vector<uint8_t> webp = Fixture("photo-lossless.webp");
    std::copy(webp.begin(), webp.end(), head.begin());
    EXPECT_NE(WicPlugin().IsSupported("", reinterpret_cast<uintptr_t>(head.data())), 0) << "WebP is always listed";
    {
        TImagingComponentRefused refused;
        ASSERT_TRUE(refused.Found());
        for (const char* fixture : {"photo-lossless.webp", "photo-alpha.webp", "photo-420.jpg", "photo-8.png",
                                    "photo.gif", "photo.tif"}) {
            const std::vector<uint8_t> bytes = Fixture(fixture);
            const TDecoded decoded = Decode(bytes);
            ASSERT_EQ(decoded.Result, 0) << fixture;
            EXPECT_EQ(FirstDifference(decoded.Bitmap, ReadersPicture(bytes)), "") << fixture;
            TPictureInfo info{};
            EXPECT_EQ(
                WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
                0)
                << fixture;
            if (info.HInfo) LocalFree(info.HInfo);
        }
        EXPECT_EQ(Decode(Fixture("pic.ico")).Result, wic::kUnknownFormat) << "an icon needs the imaging component";
    }
    EXPECT_EQ(Decode(Fixture("pic.ico")).Result, 0) << "the switch undone";
}

// A TIFF whose layout or coding the readers do not take goes to the imaging component, which
// opens it.
TEST(WicPhotoReadersAlone, ATiffTheReadersDoNotTakeOpensThroughTheImagingComponent) {
    for (const char* fixture : {"fmt-cmyk64.tif", "floatfmt-rgb.tif", "fmt-grey1-fax.tif"}) {
        EXPECT_THROW(OpenPhoto(FixturePath(fixture)), EInvalidGraphic) << fixture << ": the readers take it";
        const TDecoded decoded = Decode(Fixture(fixture));
        EXPECT_EQ(decoded.Result, 0) << fixture;
        EXPECT_TRUE(decoded.BlocksSound) << fixture << ": " << decoded.Fault;
        TImagingComponentRefused refused;
        EXPECT_NE(Decode(Fixture(fixture)).Result, 0) << fixture << ": read without the imaging component";
    }
}

// ---- Memory ----

PROCESS_MEMORY_COUNTERS_EX MemoryCounters() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return counters;
}

// The highest private bytes of the process while it lives, sampled every millisecond, and the
// system's own peak where it keeps one that an earlier test did not leave higher.
class TPrivatePeak {
public:
    TPrivatePeak()
        : FBefore(MemoryCounters()), FPeak(int64_t(FBefore.PrivateUsage)), FThread([this] {
              while (!FStop) {
                  FPeak = std::max<int64_t>(FPeak, int64_t(MemoryCounters().PrivateUsage));
                  Sleep(1);
              }
          }) {}
    ~TPrivatePeak() { Stop(); }
    TPrivatePeak(const TPrivatePeak&) = delete;
    TPrivatePeak& operator=(const TPrivatePeak&) = delete;

    // The growth of the private bytes above what they were at the start.
    int64_t Stop() {
        if (FThread.joinable()) {
            FStop = true;
            FThread.join();
        }
        const PROCESS_MEMORY_COUNTERS_EX after = MemoryCounters();
        int64_t peak = std::max<int64_t>(FPeak, int64_t(after.PrivateUsage));
        if (FBefore.PeakPagefileUsage <= FBefore.PagefileUsage && after.PeakPagefileUsage > FBefore.PeakPagefileUsage)
            peak = std::max<int64_t>(peak, int64_t(after.PeakPagefileUsage) - int64_t(FBefore.PagefileUsage) +
                                               int64_t(FBefore.PrivateUsage));
        return peak - int64_t(FBefore.PrivateUsage);
    }

private:
    const PROCESS_MEMORY_COUNTERS_EX FBefore;
    std::atomic<bool> FStop{false};
    std::atomic<int64_t> FPeak;
    std::thread FThread;
};

struct ProgressCalls {
    std::vector<std::pair<int, int>> calls;
    int stopAt = -1;
};

int __stdcall CountProgress(int num, int denom, intptr_t data) {
    auto* calls = reinterpret_cast<ProgressCalls*>(data);
    calls->calls.emplace_back(num, denom);
    return int(calls->calls.size()) - 1 == calls->stopAt ? 1 : 0;
}

TEST(WicPhotoMemory, ALargeJpegCostsAboutOneBitmap) {
    const std::vector<uint8_t> bytes = Fixture("big.jpg");
    TPictureInfo pictureInfo{};
    ASSERT_EQ(WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1,
                                         pictureInfo),
              0);
    const int64_t width = pictureInfo.Width, height = pictureInfo.Height;
    ASSERT_GE(width * height, int64_t{3000} * 4000) << "a picture large enough to tell one bitmap from two";
    const int64_t dibBytes = ((width * 3 + 3) & ~int64_t{3}) * height;
    // The decoder's own state (a few rows, its tables) and the heap's keeping.
    constexpr int64_t kSlack = int64_t{6} << 20;
    ProgressCalls progress;
    HLOCAL info = nullptr, bits = nullptr;
    TPrivatePeak peak;
    const int result = WicPlugin().GetPicture(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1,
                                              info, bits, CountProgress, reinterpret_cast<intptr_t>(&progress));
    const int64_t growth = peak.Stop();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(LocalSize(bits), SIZE_T(dibBytes));
    LocalFree(info);
    LocalFree(bits);
    EXPECT_LE(growth, dibBytes * 115 / 100 + kSlack)
        << "private bytes grew by " << (growth >> 20) << " MiB for a bitmap of " << (dibBytes >> 20) << " MiB";
    EXPECT_GE(growth, dibBytes) << "the measure sees the bitmap itself";
    printf("[ memory   ] GetPicture of %lld x %lld: private bytes +%.1f MiB, bitmap %.1f MiB (%.3fx)\n",
           static_cast<long long>(width), static_cast<long long>(height), double(growth) / (1 << 20),
           double(dibBytes) / (1 << 20), double(growth) / double(dibBytes));

    ASSERT_GT(progress.calls.size(), 3u) << "a call per band of rows";
    EXPECT_EQ(progress.calls.front(), std::make_pair(0, int(height)));
    EXPECT_EQ(progress.calls.back(), std::make_pair(int(height), int(height)));
    EXPECT_TRUE(std::is_sorted(progress.calls.begin(), progress.calls.end()));
}

TEST(WicPhotoMemory, AStopAskedForInTheMiddleEndsTheDecodeThere) {
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    ProgressCalls progress;
    progress.stopAt = 2;
    const TDecoded decoded = Decode(Fixture("big.jpg"), CountProgress, reinterpret_cast<intptr_t>(&progress));
    EXPECT_EQ(decoded.Result, wic::kAborted);
    ASSERT_EQ(progress.calls.size(), 3u) << "no call after the answer";
    EXPECT_LT(progress.calls.back().first, progress.calls.back().second) << "stopped before the last row";
    EXPECT_TRUE(count.Kept().empty()) << "both blocks freed";
}

// The padding at the end of each row of the bitmap handed over is zero, though the block was
// handed to the filter full of other bytes: on the readers' road in every orientation (rows that
// stay rows, rows that become columns) and on the imaging component's (an icon).
TEST(WicPhotoPadding, EveryRowsPaddingIsZero) {
    struct Picture {
        std::string what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Picture> pictures;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        pictures.push_back({"a JPEG of 37 x 29, orientation " + std::to_string(orientation),
                            WithExif(Fixture("photo-420.jpg"), orientation, "", "")});
        pictures.push_back({"orient" + std::to_string(orientation) + ".tif",
                            Fixture("orient" + std::to_string(orientation) + ".tif")});
    }
    pictures.push_back({"pic.ico", Fixture("pic.ico")});
    pictures.push_back({"photo-alpha.png", Fixture("photo-alpha.png")});
    for (const Picture& p : pictures) {
        TLocalBlockCount count(WicPlugin().Handle());
        ASSERT_TRUE(count.Hooked());
        count.FillNewBlocks(0xA5);
        HLOCAL info = nullptr, bits = nullptr;
        ASSERT_EQ(WicPlugin().GetPicture(reinterpret_cast<const char*>(p.bytes.data()), intptr_t(p.bytes.size()), 1,
                                         info, bits, nullptr, 0),
                  0)
            << p.what;
        const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(info));
        const auto* pixels = static_cast<const uint8_t*>(LocalLock(bits));
        ASSERT_TRUE(header && pixels) << p.what;
        const size_t used = size_t(header->biWidth) * 3, stride = (used + 3) & ~size_t{3};
        ASSERT_NE(used, stride) << p.what << ": a width whose rows have padding";
        int nonZero = 0;
        for (LONG y = 0; y < header->biHeight; ++y)
            for (size_t i = used; i < stride; ++i) nonZero += pixels[size_t(y) * stride + i] != 0;
        EXPECT_EQ(nonZero, 0) << p.what << ": padding bytes that are not zero";
        LocalUnlock(bits);
        LocalUnlock(info);
        LocalFree(info);
        LocalFree(bits);
    }
}

// ---- A small file that declares a huge picture ----

void PutBe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
    }
    return ~crc;
}

// A PNG of 8-bit RGB whose header says width x height and whose picture data stops after a few
// bytes of its first chunk: libpng takes the header, then fails at the first row.
std::vector<uint8_t> PngCutAfterItsHeader(uint32_t width, uint32_t height) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PutBe32(b, 13);
    const size_t header = b.size();
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    PutBe32(b, width);
    PutBe32(b, height);
    b.insert(b.end(), {8, 2, 0, 0, 0});  // 8 bits, colour, deflate, no filter choice, not interlaced
    PutBe32(b, Crc32(b.data() + header, b.size() - header));
    PutBe32(b, 4096);  // the picture data's chunk, cut in a stored deflate block
    b.insert(b.end(), {'I', 'D', 'A', 'T', 0x78, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00});
    return b;
}

// The small JPEG of 40 x 24 with its frame header saying width x height.
std::vector<uint8_t> JpegClaimingSize(uint16_t width, uint16_t height) {
    std::vector<uint8_t> b = Fixture("pic.jpg");
    for (size_t i = 2; i + 9 < b.size(); ++i)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) {
            b[i + 5] = uint8_t(height >> 8), b[i + 6] = uint8_t(height);
            b[i + 7] = uint8_t(width >> 8), b[i + 8] = uint8_t(width);
            return b;
        }
    ADD_FAILURE() << "no frame header in pic.jpg";
    return b;
}

struct HugeClaimCase {
    const char* what;
    std::vector<uint8_t> (*make)();
    int uprightWidth, uprightHeight;
};

void PrintTo(const HugeClaimCase& c, std::ostream* os) { *os << c.what; }

// Well below what any of these declares (240 MiB to 1 GiB), well above what their few bytes and
// the decoders' rows take.
constexpr int64_t kSmallGrowth = int64_t{64} << 20;

const HugeClaimCase kHugeClaims[] = {
    {"a 51-byte PNG of 1365 x 262143", [] { return PngCutAfterItsHeader(1365, 262143); }, 1365, 262143},
    {"a PNG of 1 x 60000000", [] { return PngCutAfterItsHeader(1, 60000000); }, 1, 60000000},
    {"a JPEG of 5463 x 65500", [] { return JpegClaimingSize(5463, 65500); }, 5463, 65500},
    {"a JPEG of 65500 x 5463 turned a quarter", [] { return WithExif(JpegClaimingSize(65500, 5463), 6, "", ""); },
     5463, 65500},
};

int __stdcall SampleWorkingSet(int, int, intptr_t data) {
    reinterpret_cast<TWorkingSetPeak*>(data)->Sample();
    return 0;
}

class WicHugeClaim : public testing::TestWithParam<HugeClaimCase> {};

// The bitmap's pages come into memory only as rows are decoded: the memory is measured at each
// progress call and before each block the filter frees, while what it wrote is still in memory.
TEST_P(WicHugeClaim, CostsOnlyWhatWasDecodedThroughTheFilter) {
    const HugeClaimCase& c = GetParam();
    const std::vector<uint8_t> bytes = c.make();
    ASSERT_LT(bytes.size(), 2048u);
    TPictureInfo info{};
    ASSERT_EQ(WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info),
              0);
    EXPECT_EQ(info.Width, c.uprightWidth) << "the size declared";
    EXPECT_EQ(info.Height, c.uprightHeight);
    if (info.HInfo) LocalFree(info.HInfo);

    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    TWorkingSetPeak peak;
    count.BeforeEachFree([&] { peak.Sample(); });
    const TDecoded decoded = Decode(bytes, SampleWorkingSet, reinterpret_cast<intptr_t>(&peak));
    const int64_t growth = peak.Growth();
    EXPECT_EQ(decoded.Result, wic::kBrokenData);
    EXPECT_TRUE(count.Kept().empty());
    EXPECT_LT(growth, kSmallGrowth) << "the working set grew by " << (growth >> 20) << " MiB";
    printf("[ memory   ] %s through the filter: working set +%.1f MiB\n", c.what, double(growth) / (1 << 20));
}

// The same picture opened as the window opens it: the loader with the filter its search found.
TEST_P(WicHugeClaim, CostsOnlyWhatWasDecodedThroughTheLoader) {
    const HugeClaimCase& c = GetParam();
    test::ScratchDir dir;
    const std::string path = dir.File("huge.jpg");
    test::WriteAll(path, c.make());
    // In this process, as the window runs the filter it brings.
    TSPIs spis;
    spis.Add(CreateSPI(WicPluginPath()));
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    TWorkingSetPeak peak;
    count.BeforeEachFree([&] { peak.Sample(); });
    TSPIBitmap bitmap;
    EXPECT_THROW(bitmap.LoadFromFile(path), EInvalidGraphic);
    const int64_t growth = peak.Growth();
    EXPECT_TRUE(bitmap.Empty());
    EXPECT_LT(growth, kSmallGrowth) << "the working set grew by " << (growth >> 20) << " MiB";
    printf("[ memory   ] %s through the loader: working set +%.1f MiB\n", c.what, double(growth) / (1 << 20));
}

INSTANTIATE_TEST_SUITE_P(Table, WicHugeClaim, testing::ValuesIn(kHugeClaims));

// The measure above sees what a decode writes: half of a large JPEG, which fails where it is cut,
// leaves more than a third of its bitmap in memory until the block is freed.
TEST(WicPhotoMemory, TheMeasureSeesTheRowsThatADecodeWrote) {
    std::vector<uint8_t> bytes = Fixture("big.jpg");
    bytes.resize(bytes.size() / 2);
    const int64_t dibBytes = int64_t{3000 * 3} * 4000;
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    TWorkingSetPeak peak;
    count.BeforeEachFree([&] { peak.Sample(); });
    const TDecoded decoded = Decode(bytes);
    EXPECT_EQ(decoded.Result, wic::kBrokenData);
    EXPECT_GT(peak.Growth(), dibBytes / 3);
}

// The readers read every row without a list of them: the program's own heap does not grow with
// the rows a picture declares.
TEST(WicPhotoMemory, ReadingEveryRowKeepsNothingForRowsNotDecoded) {
    for (const HugeClaimCase& c : kHugeClaims) {
        const std::vector<uint8_t> bytes = c.make();
        auto stream = std::make_unique<TMemoryStream>();
        stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        stream->SetPosition(0);
        const int64_t before = test::HeapBytes();
        test::ResetHeapPeak();
        EXPECT_THROW(ReadWholePhoto(*OpenPhotoStream(std::move(stream), "huge")), EInvalidGraphic) << c.what;
        const int64_t peak = test::HeapPeakBytes() - before;
        EXPECT_LT(peak, kSmallGrowth) << c.what << ": the heap held " << (peak >> 20) << " MiB";
    }
}

// ---- Damaged photos ----

struct DamageCase {
    const char* fixture;
    int percentKept;    // the file cut to this share of its bytes
    int scrambledFrom;  // 0, or the share from which every byte is 0xFF
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.fixture << " cut to " << c.percentKept << "%, scrambled from " << c.scrambledFrom << "%";
}

class WicPhotoDamaged : public testing::TestWithParam<DamageCase> {};

TEST_P(WicPhotoDamaged, IsBrokenDataWithNothingKept) {
    const DamageCase& c = GetParam();
    std::vector<uint8_t> bytes = Fixture(c.fixture);
    if (c.scrambledFrom) std::fill(bytes.begin() + bytes.size() * c.scrambledFrom / 100, bytes.end(), 0xFF);
    bytes.resize(bytes.size() * c.percentKept / 100);
    TLocalBlockCount count(WicPlugin().Handle());
    ASSERT_TRUE(count.Hooked());
    const TDecoded decoded = Decode(bytes);
    EXPECT_EQ(decoded.Result, wic::kBrokenData);
    EXPECT_TRUE(decoded.Fault.empty()) << decoded.Fault;
    EXPECT_TRUE(count.Kept().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WicPhotoDamaged,
                         testing::Values(DamageCase{"photo-420.jpg", 60, 0}, DamageCase{"photo-progressive.jpg", 70, 0},
                                         DamageCase{"photo-8.png", 50, 0}, DamageCase{"photo-8.png", 100, 40},
                                         DamageCase{"photo-lossy.webp", 60, 0},
                                         DamageCase{"photo-lossless.webp", 60, 0}, DamageCase{"photo.gif", 50, 0},
                                         DamageCase{"photo.tif", 50, 0}, DamageCase{"big.jpg", 50, 0}));

// ---- One rule for what opens ----

void PutLe(std::vector<uint8_t>& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// An uncompressed BigTIFF of 8-bit RGB, one strip: pixel (x, y) is (10 + 40x, 20 + 90y, 7x + 31y).
std::vector<uint8_t> BigTiff(int width, int height) {
    std::vector<uint8_t> b = {'I', 'I', 43, 0, 8, 0, 0, 0};
    PutLe(b, 16, 8);  // the first directory
    struct Entry {
        uint16_t tag, type;
        uint64_t count, value;
    };
    constexpr uint16_t kShort = 3, kLong = 4;
    const uint64_t pixelBytes = uint64_t(width) * height * 3;
    const std::vector<Entry> entries = {
        {256, kShort, 1, uint64_t(width)},
        {257, kShort, 1, uint64_t(height)},
        {258, kShort, 3, 8 | 8 << 16 | uint64_t{8} << 32},  // 8 bits for each of the three samples
        {259, kShort, 1, 1},                                 // no compression
        {262, kShort, 1, 2},                                 // RGB
        {273, kLong, 1, 16 + 8 + 10 * 20 + 8},               // the strip, after the directory
        {277, kShort, 1, 3},
        {278, kShort, 1, uint64_t(height)},
        {279, kLong, 1, pixelBytes},
        {284, kShort, 1, 1},  // samples of a pixel together
    };
    PutLe(b, entries.size(), 8);
    for (const Entry& e : entries) {
        PutLe(b, e.tag, 2);
        PutLe(b, e.type, 2);
        PutLe(b, e.count, 8);
        PutLe(b, e.value, 8);
    }
    PutLe(b, 0, 8);  // no next directory
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) b.insert(b.end(), {uint8_t(10 + 40 * x), uint8_t(20 + 90 * y), uint8_t(7 * x + 31 * y)});
    return b;
}

// Where the first frame's image descriptor of a GIF starts (its separator byte).
size_t GifFrameAt(const std::vector<uint8_t>& b) {
    size_t at = 13;
    if (b[10] & 0x80) at += 3 * (size_t{2} << (b[10] & 7));  // the global colour table
    while (at < b.size() && b[at] == 0x21) {                  // extensions: label, then sub-blocks
        at += 2;
        while (at < b.size() && b[at] != 0) at += size_t{b[at]} + 1;
        ++at;
    }
    if (at >= b.size() || b[at] != 0x2C) ADD_FAILURE() << "no image descriptor";
    return at;
}

std::vector<uint8_t> GifWithScreen(uint16_t width, uint16_t height) {
    std::vector<uint8_t> b = Fixture("photo.gif");
    b[6] = uint8_t(width), b[7] = uint8_t(width >> 8), b[8] = uint8_t(height), b[9] = uint8_t(height >> 8);
    return b;
}

std::vector<uint8_t> GifWithFrameAndScreen(uint16_t width, uint16_t height) {
    std::vector<uint8_t> b = GifWithScreen(width, height);
    const size_t frame = GifFrameAt(b);
    b[frame + 5] = uint8_t(width), b[frame + 6] = uint8_t(width >> 8);
    b[frame + 7] = uint8_t(height), b[frame + 8] = uint8_t(height >> 8);
    return b;
}

struct RoadCase {
    const char* what;
    std::vector<uint8_t> (*make)();
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.what; }

class WicRoads : public testing::TestWithParam<RoadCase> {};

// What the readers open (the console tool's road), the filter takes for its own by its first bytes
// and opens as the same picture, alone and through the loader (the window's road); what they refuse
// as too large, it refuses as too large.
TEST_P(WicRoads, TheFilterOpensWhatTheReadersOpen) {
    const RoadCase& c = GetParam();
    const std::vector<uint8_t> bytes = c.make();
    TBitmap expected;
    bool tooLarge = false;
    try {
        expected = ReadersPicture(bytes);
    } catch (const EOutOfMemory&) {
        tooLarge = true;
    }
    ASSERT_TRUE(tooLarge || !expected.Empty()) << c.what;

    std::vector<uint8_t> head(kIsSupportedBytes, 0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), head.size()), head.begin());
    EXPECT_NE(WicPlugin().IsSupported("", reinterpret_cast<uintptr_t>(head.data())), 0) << c.what;
    TPictureInfo info{};
    const int infoResult =
        WicPlugin().GetPictureInfo(reinterpret_cast<const char*>(bytes.data()), intptr_t(bytes.size()), 1, info);
    if (info.HInfo) LocalFree(info.HInfo);
    const TDecoded decoded = Decode(bytes);
    if (tooLarge) {
        EXPECT_EQ(infoResult, wic::kNoMemory) << c.what;
        EXPECT_EQ(decoded.Result, wic::kNoMemory) << c.what;
        return;
    }
    ASSERT_EQ(infoResult, 0) << c.what;
    EXPECT_EQ(info.Width, expected.Width()) << c.what;
    EXPECT_EQ(info.Height, expected.Height()) << c.what;
    ASSERT_EQ(decoded.Result, 0) << c.what;
    EXPECT_EQ(FirstDifference(decoded.Bitmap, expected), "") << c.what;

    test::ScratchDir dir;
    test::WriteAll(dir.File("picture.pic"), bytes);
    TSPIs spis;
    spis.Add(CreateSPI(WicPluginPath()));
    TSPIBitmap bitmap;
    bitmap.LoadFromFile(dir.File("picture.pic"));
    EXPECT_EQ(FirstDifference(bitmap, expected), "") << c.what << ", through the loader";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WicRoads,
    testing::Values(RoadCase{"a classic TIFF", [] { return Fixture("photo.tif"); }},
                    RoadCase{"a BigTIFF", [] { return BigTiff(5, 3); }},
                    RoadCase{"a GIF whose logical screen passes the bound, its frame small",
                             [] { return GifWithScreen(20000, 20000); }},
                    RoadCase{"a GIF whose frame passes the bound", [] { return GifWithFrameAndScreen(20000, 20000); }},
                    RoadCase{"a JPEG past the bound and past libjpeg's own limit",
                             [] { return JpegClaimingSize(65535, 65535); }}));

// The BigTIFF's pixels are the ones written.
TEST(WicRoadsBigTiff, ComesOutAsWritten) {
    const TDecoded decoded = Decode(BigTiff(5, 3));
    ASSERT_EQ(decoded.Result, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const uint8_t* p = decoded.Bitmap.ScanLine(y) + 3 * x;
            EXPECT_EQ(p[2], uint8_t(10 + 40 * x)) << x << ", " << y;
            EXPECT_EQ(p[1], uint8_t(20 + 90 * y)) << x << ", " << y;
            EXPECT_EQ(p[0], uint8_t(7 * x + 31 * y)) << x << ", " << y;
        }
}

}  // namespace
}  // namespace velmira
