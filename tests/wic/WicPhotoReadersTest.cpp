// The bundled import filter on the program's photo readers: each layout of JPEG, PNG, WebP, GIF
// and TIFF comes out as the readers' own whole picture, in every orientation, from memory and from
// a file; the photo formats open with the imaging component's decoders refused, and a TIFF the
// readers do not take opens through them; a large picture costs about one bitmap; damaged photos
// are broken data.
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

#include "WicPlugin.h"
#include "WicTestSupport.h"
#include "base/Classes.h"
#include "base/Graphics.h"
#include "imagefile/PhotoSource.h"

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

}  // namespace
}  // namespace velmira
