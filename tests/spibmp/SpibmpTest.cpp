// Picture loading through plug-ins: the order of the two roads, what a plug-in is given, the
// second try past a prefix, the picture's information and text, the blocks a plug-in hands over
// (always unlocked and freed), and the plug-in bitmap that reads the decoded pictures.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "spi/SpiTestSupport.h"
#include "TestFiles.h"
#include "TestPictures.h"
#include "base/Bmp.h"
#include "spi/Spis.h"
#if defined(_WIN64)
#include "spi/SpiHelper_win.h"
#endif
#include "spibmp/FileImage.h"
#include "spibmp/Spibmp.h"

namespace velmira {
namespace {

using namespace spitest;
using Bytes = std::vector<uint8_t>;

// ---- The test picture format ----


// A palette picture: colour i of the palette is (i, 255 - i, 3i), pixel (x, y) takes index
// (x + 2y) mod colours.
Bytes VtpPalette(int width, int height, uint8_t shape, int colours, TBitmap& expected) {
    Bytes b{'V', 'T', 'P', '1', uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8),
            shape, uint8_t(shape == VLM_SHAPE_PAL4 ? colours : 0), 0, 0};
    for (int i = 0; i < colours; ++i) b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(3 * i)});
    expected.SetSize(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int i = (x + 2 * y) % colours;
            b.push_back(uint8_t(i));
            test::Put(expected, x, y, {uint8_t(i), uint8_t(255 - i), uint8_t(3 * i)});
        }
    return b;
}

// A picture whose colours survive 5-6-5 bits: every channel 0 or 255.
TBitmap Primaries(int width, int height) {
    TBitmap b;
    b.SetSize(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int k = (x * 3 + y * 5) % 8;
            test::Put(b, x, y, {uint8_t(k & 1 ? 255 : 0), uint8_t(k & 2 ? 255 : 0), uint8_t(k & 4 ? 255 : 0)});
        }
    return b;
}

// Data that a test plug-in accepts (its magic) but cannot decode (a width of 0).
Bytes Undecodable(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + 3);
    std::memcpy(b.data(), "VTP1\0\0", std::min<size_t>(size, 6));
    return b;
}

// A memory stream holding bytes, positioned at its start.
class TBytesStream : public TMemoryStream {
public:
    explicit TBytesStream(const Bytes& bytes) {
        WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
        SetPosition(0);
    }
};

// ---- The collection and the blocks ----

// A collection of the given test plug-ins, in order.
class TTestPlugins {
public:
    explicit TTestPlugins(std::initializer_list<const char*> names) {
        for (const char* name : names) FSPIs.Add(std::make_unique<TInSPI>(PluginPath(name)));
    }
    TSPIs& SPIs() { return FSPIs; }
    VlmTestState& State(int index) { return StateOf(FSPIs.GetPlugins(index)); }

private:
    TSPIs FSPIs;
};

// A local-memory handle that has been freed: the system no longer knows it.
bool Freed(HLOCAL handle) { return handle && LocalFlags(handle) == LMEM_INVALID_HANDLE; }

// Every block the plug-in handed over in its last decode and picture information is freed.
void ExpectBlocksFreed(const VlmTestState& state, const std::string& why) {
    if (state.LastBitmapInfo) {
        EXPECT_TRUE(Freed(state.LastBitmapInfo)) << why << ": the info block";
    }
    if (state.LastBits) {
        EXPECT_TRUE(Freed(state.LastBits)) << why << ": the bits block";
    }
    if (state.LastInfoText) {
        EXPECT_TRUE(Freed(state.LastInfoText)) << why << ": the text block";
    }
}

std::string LoadError(const std::function<void()>& load) {
    try {
        load();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "(no exception)";
}

// ---- A loader whose graphic's reader and receiver the tests watch ----

struct TWatch {
    TInSPIAble* Loader = nullptr;
    VlmTestState* Plugin = nullptr;    // the plug-in whose calls are counted
    int PluginCallsAtPlatform = -1;    // its IsSupported calls when the graphic's reader ran
    std::string ExtAtPlatform, NameAtPlatform;
    int PlatformCalls = 0;
    std::vector<TPictureInfoRec> Received;
    bool Accept = true;
    bool Raise = false;
};
TWatch* gWatch = nullptr;

// A loader on a plain bitmap whose reader refuses everything, recording what it sees.
class TWatchedLoader {
public:
    TWatchedLoader() : FLoader(FGraphic) {
        gWatch = &FWatch;
        FWatch.Loader = &FLoader;
        FLoader.SetDefaultExt("BMP");
        FLoader.SetLoadFromFileProc([](TGraphic& g, const std::string& name) { g.TGraphic::LoadFromFile(name); });
        FLoader.SetLoadFromStreamProc([](TGraphic&, TStream&) {
            TWatch& w = *gWatch;
            ++w.PlatformCalls;
            w.PluginCallsAtPlatform = w.Plugin ? w.Plugin->IsSupportedCalls : 0;
            w.ExtAtPlatform = w.Loader->FileExt();
            w.NameAtPlatform = w.Loader->FileName();
            throw EInvalidGraphic("not a bitmap");
        });
        FLoader.SetLoadFromSPIProc([](std::span<const uint8_t>, std::span<const uint8_t>, const TPictureInfoRec& info,
                                      bool& done) {
            gWatch->Received.push_back(info);
            if (gWatch->Raise) throw EInvalidGraphic("the receiver refused");
            done = gWatch->Accept;
        });
    }
    ~TWatchedLoader() { gWatch = nullptr; }
    TInSPIAble& Loader() { return FLoader; }
    TWatch& Watch() { return FWatch; }

private:
    TBitmap FGraphic;
    TInSPIAble FLoader;
    TWatch FWatch;
};

// ---- The order of the roads ----

struct RoadCase {
    const char* name;  // null: a load of the stream alone
    bool platformFirst;
    const char* expectedExt;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << (c.name ? c.name : "(stream alone)"); }

class SPILoaderRoads : public testing::TestWithParam<RoadCase> {};

TEST_P(SPILoaderRoads, TheExtensionChoosesWhichRoadGoesFirstAndBothRunWhenNeitherReads) {
    const RoadCase& c = GetParam();
    TTestPlugins plugins{"vlm_decline"};
    TWatchedLoader watched;
    watched.Watch().Plugin = &plugins.State(0);
    TBytesStream stream(Undecodable(100));
    const std::string error = LoadError([&] {
        if (c.name)
            watched.Loader().LoadFromStreamWithName(stream, c.name);
        else
            watched.Loader().LoadFromStream(stream);
    });
    EXPECT_EQ(error, kUnknownPictureFormatMessage);
    EXPECT_EQ(watched.Watch().PlatformCalls, 1);
    EXPECT_EQ(plugins.State(0).IsSupportedCalls, 1);
    EXPECT_EQ(watched.Watch().PluginCallsAtPlatform, c.platformFirst ? 0 : 1);
    EXPECT_EQ(watched.Watch().ExtAtPlatform, c.expectedExt);
    EXPECT_EQ(watched.Watch().NameAtPlatform, c.name ? c.name : "");
    EXPECT_STREQ(plugins.State(0).LastFileName, c.name ? c.name : "");
    EXPECT_EQ(watched.Loader().FileExt(), "") << "cleared after the load";
    EXPECT_EQ(watched.Loader().FileName(), "") << "cleared after the load";
}

INSTANTIATE_TEST_SUITE_P(Names, SPILoaderRoads,
                         testing::Values(RoadCase{"photo.bmp", true, ".bmp"}, RoadCase{"photo.BMP", true, ".BMP"},
                                         RoadCase{"C:\\pics\\Photo.bMp", true, ".bMp"},
                                         RoadCase{"photo", true, ""}, RoadCase{nullptr, true, ""},
                                         RoadCase{"photo.", false, "."}, RoadCase{"photo.jpg", false, ".jpg"},
                                         RoadCase{"dir.bmp\\photo", true, ""}));

// ---- What a plug-in is given ----

struct DataCase {
    size_t size;
    bool inPlace;  // the stream's own memory, not a copy in a buffer of 2048 bytes
};

class SPILoaderData : public testing::TestWithParam<DataCase> {};

TEST_P(SPILoaderData, ShortDataComesInAZeroFilledBufferWithItsRealLength) {
    const DataCase& c = GetParam();
    TTestPlugins plugins{"vlm_basic"};
    TWatchedLoader watched;
    watched.Loader().SetPrefixRetry(false);
    const Bytes data = Undecodable(c.size);
    TBytesStream stream(data);
    EXPECT_EQ(LoadError([&] { watched.Loader().LoadFromStreamWithName(stream, "a.vtp"); }),
              kUnknownPictureFormatMessage);
    const VlmTestState& state = plugins.State(0);
    ASSERT_EQ(state.IsSupportedCalls, 1);
    EXPECT_EQ(state.LastData == reinterpret_cast<uintptr_t>(stream.Memory()), c.inPlace);
    EXPECT_EQ(state.LastBuffer, reinterpret_cast<const void*>(state.LastData)) << "one address for every call";
    EXPECT_EQ(state.LastLength, static_cast<intptr_t>(c.size));
    EXPECT_EQ(state.LastFlag, 1);
    EXPECT_EQ(state.GetPictureCalls, 1);
    Bytes expected(2048, 0);
    std::memcpy(expected.data(), data.data(), std::min<size_t>(c.size, 2048));
    EXPECT_EQ(Bytes(state.LastSeen, state.LastSeen + 2048), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SPILoaderData,
                         testing::Values(DataCase{100, false}, DataCase{2047, false}, DataCase{2048, true},
                                         DataCase{5000, true}),
                         [](const auto& info) { return std::to_string(info.param.size) + "bytes"; });

TEST(SPILoaderData, AnEmptyStreamStillGetsItsBuffer) {
    TTestPlugins plugins{"vlm_decline"};
    TWatchedLoader watched;
    TMemoryStream empty;
    EXPECT_EQ(LoadError([&] { watched.Loader().LoadFromStream(empty); }), kUnknownPictureFormatMessage);
    EXPECT_EQ(plugins.State(0).IsSupportedCalls, 1);
    EXPECT_EQ(Bytes(plugins.State(0).LastSeen, plugins.State(0).LastSeen + 2048), Bytes(2048, 0));
}

// ---- The second try past a prefix ----

TEST(SPILoaderPrefix, EachPluginIsTriedAgainPastThePrefixOfLongerData) {
    struct Case {
        size_t size;
        bool retry;
        int tries;
    } cases[] = {{128, true, 1}, {129, true, 2}, {129, false, 1}, {3000, true, 2}, {3000, false, 1}};
    for (const Case& c : cases) {
        const std::string why = std::to_string(c.size) + " bytes, retry " + (c.retry ? "on" : "off");
        TTestPlugins plugins{"vlm_decline", "vlm_nopreview"};
        TWatchedLoader watched;
        watched.Loader().SetPrefixRetry(c.retry);
        Bytes data = Undecodable(c.size);
        data[0] = 'X';  // neither plug-in takes the data
        TBytesStream stream(data);
        EXPECT_EQ(LoadError([&] { watched.Loader().LoadFromStreamWithName(stream, "a.vtp"); }),
                  kUnknownPictureFormatMessage)
            << why;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(plugins.State(i).IsSupportedCalls, c.tries) << why;
            if (c.tries == 2) {
                EXPECT_EQ(plugins.State(i).LastSeen[0], data[128]) << why << ": the second try starts at byte 128";
                if (c.size == 129) {
                    EXPECT_EQ(plugins.State(i).LastSeen[1], 0) << why << ": one byte, then zeros";
                }
            }
        }
    }
}

TEST(SPIBitmap, APictureBehindAPrefixLoadsOnlyWithTheRetry) {
    TTestPlugins plugins{"vlm_prefixed"};
    const TBitmap picture = test::RandomPicture(5, 4);
    Bytes file(128, 'p');
    const Bytes body = Vtp(picture, VLM_SHAPE_BOTTOM_UP_24, "VTPM");
    file.insert(file.end(), body.begin(), body.end());
    test::ScratchDir dir;
    const std::string path = dir.File("prefixed.vtm");
    test::WriteAll(path, file);

    TSPIBitmap bitmap;
    EXPECT_TRUE(bitmap.PrefixRetry());
    bitmap.LoadFromFile(path);
    EXPECT_TRUE(test::SamePixels(bitmap, picture));
    EXPECT_EQ(plugins.State(0).IsSupportedCalls, 2);

    TSPIBitmap strict;
    strict.SetPrefixRetry(false);
    EXPECT_EQ(LoadError([&] { strict.LoadFromFile(path); }), kUnknownPictureFormatMessage);
    EXPECT_TRUE(strict.Empty());
}

// ---- The picture's information ----

TEST(SPILoaderInfo, TheReceiverGetsTheReportedNumbersAndTheTextUpToItsFirstNul) {
    struct Case {
        const char* plugin;
        const char* magic;
        bool valid;
        const char* text;
    } cases[] = {{"vlm_basic", "VTP1", true, "abc"},
                 {"vlm_prefixed", "VTPM", true, "vtm-info"},
                 {"vlm_infofail", "VTP1", false, ""}};
    for (const Case& c : cases) {
        TTestPlugins plugins{c.plugin};
        TWatchedLoader watched;
        TBytesStream stream(Vtp(test::RandomPicture(7, 3), VLM_SHAPE_BOTTOM_UP_24, c.magic));
        watched.Loader().LoadFromStreamWithName(stream, "a.vtp");
        ASSERT_EQ(watched.Watch().Received.size(), 1u) << c.plugin;
        const TPictureInfoRec& info = watched.Watch().Received[0];
        EXPECT_EQ(info.InfoValid, c.valid) << c.plugin;
        EXPECT_EQ(info.InfoText, c.text) << c.plugin;
        if (c.valid) {
            EXPECT_EQ(info.Width, 7) << c.plugin;
            EXPECT_EQ(info.Height, 3) << c.plugin;
            EXPECT_EQ(info.XDensity, 72) << c.plugin;
            EXPECT_EQ(info.YDensity, 96) << c.plugin;
            EXPECT_EQ(info.ColorDepth, 24) << c.plugin;
        }
        EXPECT_EQ(plugins.State(0).GetPictureCalls, 1) << c.plugin << ": decoded whether or not the info came";
        ExpectBlocksFreed(plugins.State(0), c.plugin);
    }
}

// ---- How a try ends ----

TEST(SPILoaderTries, AReceiverThatRaisesEndsTheLoadAndTheBlocksAreStillFreed) {
    TTestPlugins plugins{"vlm_basic", "vlm_nopreview"};
    TWatchedLoader watched;
    watched.Watch().Raise = true;
    TBytesStream stream(Vtp(test::RandomPicture(4, 4), VLM_SHAPE_BOTTOM_UP_24));
    // An extension that no plug-in lists keeps the collection's order.
    EXPECT_EQ(LoadError([&] { watched.Loader().LoadFromStreamWithName(stream, "a.dat"); }), "the receiver refused");
    EXPECT_EQ(plugins.State(0).GetPictureCalls, 1);
    ExpectBlocksFreed(plugins.State(0), "the raising receiver");
    EXPECT_EQ(plugins.State(1).IsSupportedCalls, 0) << "no further plug-in";
    EXPECT_EQ(watched.Watch().PlatformCalls, 0) << "nor the other road";
    EXPECT_EQ(watched.Loader().FileName(), "");
}

TEST(SPILoaderTries, AReceiverThatDeclinesLetsTheNextTryGoOn) {
    TTestPlugins plugins{"vlm_basic", "vlm_nopreview"};
    TWatchedLoader watched;
    watched.Watch().Accept = false;
    watched.Loader().SetPrefixRetry(true);
    TBytesStream stream(Vtp(test::RandomPicture(9, 9), VLM_SHAPE_BOTTOM_UP_24));
    EXPECT_EQ(LoadError([&] { watched.Loader().LoadFromStreamWithName(stream, "a.vtp"); }),
              kUnknownPictureFormatMessage);
    // Each plug-in decodes the whole data; past the prefix the data is not theirs.
    EXPECT_EQ(watched.Watch().Received.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(plugins.State(i).IsSupportedCalls, 2);
        ExpectBlocksFreed(plugins.State(i), "a declining receiver");
    }
    EXPECT_EQ(watched.Watch().PlatformCalls, 1);
}

// Blocks that are not a whole bitmap fail the try: nothing is read from them, both are freed and
// the next plug-in is tried.
TEST(SPIBitmap, BlocksThatAreNotAWholeBitmapAreDeclined) {
    const struct {
        uint8_t shape;
        const char* why;
    } cases[] = {{VLM_SHAPE_SHORT_BITS, "a bits block one byte short"},
                 {VLM_SHAPE_NO_BITS, "no bits block"},
                 {VLM_SHAPE_ZERO_WIDTH, "a width of 0"}};
    for (const auto& c : cases) {
        TTestPlugins plugins{"vlm_basic", "vlm_nopreview"};
        TSPIBitmap bitmap;
        bitmap.SetPrefixRetry(false);
        TBytesStream stream(Vtp(test::RandomPicture(6, 5), c.shape));
        EXPECT_EQ(LoadError([&] { bitmap.LoadFromStreamWithName(stream, "a.vtp"); }), kUnknownPictureFormatMessage)
            << c.why;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(plugins.State(i).GetPictureCalls, 1) << c.why << ": the next plug-in goes on";
            ExpectBlocksFreed(plugins.State(i), c.why);
        }
        EXPECT_TRUE(bitmap.Empty()) << c.why;
    }
}

// ---- The plug-in bitmap ----

// Opens a picture of every shape of decoded bitmap through the plug-ins in place and checks its
// colours; then, once the bitmap is gone, check(why) for what else the shape must leave behind.
void LoadEveryShape(const std::function<void(const char* why)>& check) {
    const struct {
        uint8_t shape;
        const char* why;
    } shapes[] = {{VLM_SHAPE_BOTTOM_UP_24, "24 bits, bottom-up"},
                  {VLM_SHAPE_TOP_DOWN_24, "24 bits, top-down"},
                  {VLM_SHAPE_V5_24, "24 bits behind a V5 header"},
                  {VLM_SHAPE_BITFIELDS_16, "16 bits, 5-6-5 masks behind an info header"},
                  {VLM_SHAPE_PAL8, "8 bits, 256 colours"},
                  {VLM_SHAPE_PAL4, "4 bits, 11 colours"}};
    test::ScratchDir dir;
    for (const auto& s : shapes) {
        TBitmap expected = Primaries(13, 7);
        Bytes file = s.shape == VLM_SHAPE_PAL8   ? VtpPalette(13, 7, s.shape, 256, expected)
                     : s.shape == VLM_SHAPE_PAL4 ? VtpPalette(13, 7, s.shape, 11, expected)
                                                 : Vtp(expected, s.shape);
        const std::string path = dir.File("picture.vtp");
        test::WriteAll(path, file);
        {
            TSPIBitmap bitmap;
            bitmap.LoadFromFile(path);
            EXPECT_TRUE(test::SamePixels(bitmap, expected)) << s.why;
        }
        check(s.why);
    }
}

TEST(SPIBitmap, ReadsEveryShapeOfDecodedBitmapWithTheRightColours) {
    TTestPlugins plugins{"vlm_basic"};
    LoadEveryShape([&](const char* why) { ExpectBlocksFreed(plugins.State(0), why); });
}

// The test plug-in's LocalAlloc made to hand out blocks full of 0xA5 however it asks, as reused
// memory may be: what no pixel covers (the rows' padding) is whatever was there before.
class TGarbageBlocks {
public:
    explicit TGarbageBlocks(HMODULE plugin) : FSlot(ImportSlot(plugin, "KERNEL32.dll", "LocalAlloc")) {
        if (FSlot) gRealAlloc = reinterpret_cast<decltype(&LocalAlloc)>(SwapImportSlot(FSlot, reinterpret_cast<void*>(&Alloc)));
    }
    ~TGarbageBlocks() {
        if (FSlot) SwapImportSlot(FSlot, reinterpret_cast<void*>(gRealAlloc));
    }
    TGarbageBlocks(const TGarbageBlocks&) = delete;
    TGarbageBlocks& operator=(const TGarbageBlocks&) = delete;
    bool Hooked() const { return FSlot != nullptr; }

private:
    static HLOCAL WINAPI Alloc(UINT flags, SIZE_T bytes) {
        const HLOCAL block = gRealAlloc(flags & ~UINT{LMEM_ZEROINIT}, bytes);
        if (void* address = block ? LocalLock(block) : nullptr) {
            std::memset(address, 0xA5, LocalSize(block));
            LocalUnlock(block);
        }
        return block;
    }
    static inline decltype(&LocalAlloc) gRealAlloc = nullptr;
    void** FSlot;
};

// Where the bits block of a plug-in's last decode starts, or null when it is freed.
const uint8_t* BlockAddress(HLOCAL block) {
    if (Freed(block)) return nullptr;
    const auto* address = static_cast<const uint8_t*>(LocalLock(block));
    if (address) LocalUnlock(block);
    return address;
}

// Plain 24-bit rows from a plug-in in this process become the bitmap's own pixels where the
// plug-in left them, with no copy, whichever way up they are stored: the picture comes out whole,
// its padding zero though the plug-in left other bytes there, and the bits block lives as long as
// the bitmap and its copies, then is freed; the info block is freed at once. Other layouts are
// read into a bitmap of its own, and both blocks are freed at once.
TEST(SPIBitmap, PlainRowsFromAPluginInThisProcessBecomeTheBitmapsOwnWithNoCopy) {
    TTestPlugins plugins{"vlm_basic"};
    TGarbageBlocks garbage(plugins.SPIs().GetPlugins(0).Handle());
    ASSERT_TRUE(garbage.Hooked());
    test::ScratchDir dir;
    const struct {
        uint8_t shape;
        int width, height;
        bool adopted;
        const char* why;
    } cases[] = {{VLM_SHAPE_BOTTOM_UP_24, 1501, 2100, true, "bottom-up, padded rows"},
                 {VLM_SHAPE_BOTTOM_UP_24, 13, 7, true, "bottom-up, an odd number of rows"},
                 {VLM_SHAPE_TOP_DOWN_24, 1501, 2100, true, "top-down, padded rows"},
                 {VLM_SHAPE_V5_24, 2048, 1500, true, "bottom-up behind a V5 header"},
                 {VLM_SHAPE_BITFIELDS_16, 13, 7, false, "16 bits"}};
    unsigned seed = 7;
    for (const auto& c : cases) {
        const TBitmap expected = c.shape == VLM_SHAPE_BITFIELDS_16 ? Primaries(c.width, c.height)
                                                                   : test::RandomPicture(c.width, c.height, seed++);
        const std::string path = dir.File("large.vtp");
        test::WriteAll(path, Vtp(expected, c.shape));
        const VlmTestState& state = plugins.State(0);
        {
            TBitmap copy;
            {
                TSPIBitmap bitmap;
                bitmap.LoadFromFile(path);
                EXPECT_TRUE(test::SamePixels(bitmap, expected)) << c.why;
                int nonZero = 0;
                for (int y = 0; y < c.height; ++y) {
                    const uint8_t* row = std::as_const(bitmap).ScanLine(y);
                    for (size_t i = static_cast<size_t>(c.width) * 3; i < bitmap.RowBytes(); ++i) nonZero += row[i] != 0;
                }
                EXPECT_EQ(nonZero, 0) << c.why << ": padding bytes that are not zero";
                EXPECT_TRUE(Freed(state.LastBitmapInfo)) << c.why << ": the info block";
                const uint8_t* block = BlockAddress(state.LastBits);
                if (c.adopted) {
                    EXPECT_EQ(std::as_const(bitmap).ScanLine(0), block) << c.why << ": the rows are the bits block";
                } else {
                    EXPECT_EQ(block, nullptr) << c.why << ": the bits block is freed";
                }
                copy.Assign(bitmap);
            }
            EXPECT_TRUE(test::SamePixels(copy, expected)) << c.why << ": a copy";
            EXPECT_EQ(!Freed(state.LastBits), c.adopted) << c.why << ": the bits block lives with the copy";
        }
        ExpectBlocksFreed(state, c.why);
    }
}

TEST(SPIBitmap, LoadsStreamsFromTheirFirstByteWherePositioned) {
    TTestPlugins plugins{"vlm_basic"};
    const TBitmap picture = test::RandomPicture(30, 30);  // more than 2048 bytes: handed over in place
    const Bytes data = Vtp(picture, VLM_SHAPE_TOP_DOWN_24);
    // A memory stream at its end is read in place.
    TBytesStream memory(data);
    memory.Seek(0, TSeekOrigin::soEnd);
    TSPIBitmap fromMemory;
    fromMemory.LoadFromStream(memory);
    EXPECT_TRUE(test::SamePixels(fromMemory, picture));
    EXPECT_EQ(plugins.State(0).LastData, reinterpret_cast<uintptr_t>(memory.Memory()));
    // Any other stream is copied whole, whatever its position.
    test::ScratchDir dir;
    test::WriteAll(dir.File("p.vtp"), data);
    TFileStream file(dir.File("p.vtp"), fmOpenRead | fmShareDenyWrite);
    file.SetPosition(5);
    TSPIBitmap fromFile;
    fromFile.LoadFromStream(file);
    EXPECT_TRUE(test::SamePixels(fromFile, picture));
}

TEST(SPIBitmap, BitmapFilesGoToTheBitmapReaderFirst) {
    TTestPlugins plugins{"vlm_decline"};
    const TBitmap picture = test::RandomPicture(5, 6);
    test::ScratchDir dir;
    for (const char* name : {"a.bmp", "b.BMP", "c"}) {
        test::WriteAll(dir.File(name), test::FileImage(picture));
        TSPIBitmap bitmap;
        bitmap.LoadFromFile(dir.File(name));
        EXPECT_TRUE(test::SamePixels(bitmap, picture)) << name;
    }
    EXPECT_EQ(plugins.State(0).IsSupportedCalls, 0);
    // A bitmap file under another extension is offered to the plug-ins first, then read.
    test::WriteAll(dir.File("d.vtp"), test::FileImage(picture));
    TSPIBitmap bitmap;
    bitmap.LoadFromFile(dir.File("d.vtp"));
    EXPECT_TRUE(test::SamePixels(bitmap, picture));
    EXPECT_GE(plugins.State(0).IsSupportedCalls, 1);
}

TEST(SPIBitmap, LoadingAgainReplacesThePicture) {
    TTestPlugins plugins{"vlm_basic"};
    const TBitmap first = test::RandomPicture(9, 4, 1), second = test::RandomPicture(3, 11, 2);
    TSPIBitmap bitmap;
    TBytesStream a(Vtp(first, VLM_SHAPE_BOTTOM_UP_24));
    bitmap.LoadFromStreamWithName(a, "first.vtp");
    EXPECT_TRUE(test::SamePixels(bitmap, first));
    TBytesStream b(test::FileImage(second));
    bitmap.LoadFromStream(b);
    EXPECT_TRUE(test::SamePixels(bitmap, second));
}

TEST(SPIBitmap, WithoutACollectionOnlyBitmapFilesLoad) {
    ASSERT_EQ(SusiePlugins(), nullptr);
    const TBitmap picture = test::RandomPicture(4, 4);
    TSPIBitmap bitmap;
    TBytesStream bmp(test::FileImage(picture));
    bitmap.LoadFromStreamWithName(bmp, "x.vtp");
    EXPECT_TRUE(test::SamePixels(bitmap, picture));
    TBytesStream other(Vtp(picture, VLM_SHAPE_BOTTOM_UP_24));
    EXPECT_EQ(LoadError([&] { bitmap.LoadFromStreamWithName(other, "x.vtp"); }), kUnknownPictureFormatMessage);
    EXPECT_TRUE(test::SamePixels(bitmap, picture)) << "a failed load leaves the picture";
}

TEST(SPIBitmap, AFileThatCannotBeOpenedRaisesAndClearsTheRecordedName) {
    TSPIBitmap bitmap;
    test::ScratchDir dir;
    EXPECT_THROW(bitmap.LoadFromFile(dir.File("missing.vtp")), EFOpenError);
    EXPECT_EQ(bitmap.Loader().FileName(), "");
    EXPECT_EQ(bitmap.Loader().FileExt(), "");
}

TEST(SPIBitmap, AssignCopiesThePictureAndFromAPluginBitmapItsPrefixSetting) {
    TSPIBitmap strict;
    strict.SetPrefixRetry(false);
    const TBitmap picture = test::RandomPicture(3, 2);
    TSPIBitmap target;
    target.Assign(picture);
    EXPECT_TRUE(target.PrefixRetry()) << "a plain bitmap leaves the setting";
    EXPECT_TRUE(test::SamePixels(target, picture));
    target.Assign(strict);
    EXPECT_FALSE(target.PrefixRetry());
    EXPECT_TRUE(target.Empty());
    target.Assign(picture);
    EXPECT_FALSE(target.PrefixRetry());
}

TEST(SPIBitmap, IsTheClassThePluginFormatsAreRegisteredFor) {
    EXPECT_TRUE(TSPIs::GetDefaultGraphic() == TGraphicClass::Of<TSPIBitmap>());
    TTestPlugins plugins{"vlm_basic"};
    const TBitmap picture = test::RandomPicture(6, 2);
    test::ScratchDir dir;
    test::WriteAll(dir.File("pic.vtp"), Vtp(picture, VLM_SHAPE_BOTTOM_UP_24));
    TPicture registry;
    registry.LoadFromFile(dir.File("pic.vtp"));
    ASSERT_NE(dynamic_cast<TSPIBitmap*>(registry.Graphic()), nullptr);
    EXPECT_TRUE(test::SamePixels(*dynamic_cast<TSPIBitmap*>(registry.Graphic()), picture));
}

// What the reader rejects of a plug-in's result, or a header alone that claims a picture too
// large, is that plug-in's bad result: the try fails, and the next try and plug-in go on.
TEST(SPIBitmap, ABadResultDeclinesTheTryAndTheNextPluginGoesOn) {
    const struct {
        uint8_t shape;
        const char* why;
    } cases[] = {{VLM_SHAPE_HEADER_44, "a 44-byte header"},
                 {VLM_SHAPE_HUGE_HEADER, "a header of 30000 x 30000 pixels over a small bits block"}};
    for (const auto& c : cases) {
        TTestPlugins plugins{"vlm_basic", "vlm_nopreview"};
        TSPIBitmap bitmap;
        bitmap.SetPrefixRetry(false);
        TBytesStream stream(Vtp(test::RandomPicture(6, 5), c.shape));
        EXPECT_EQ(LoadError([&] { bitmap.LoadFromStreamWithName(stream, "a.vtp"); }), kUnknownPictureFormatMessage)
            << c.why;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(plugins.State(i).GetPictureCalls, 1) << c.why << ": the next plug-in goes on";
            ExpectBlocksFreed(plugins.State(i), c.why);
        }
        EXPECT_TRUE(bitmap.Empty()) << c.why;
    }
}

// The same, handed to the receiver directly: no exception, Done left false, the picture kept.
TEST(SPIBitmap, TheReceiverDeclinesWhatTheReaderRejects) {
    auto header = [](int32_t width, int32_t height, uint16_t bitCount, uint32_t compression, uint32_t size = 40) {
        // Two colours used; behind the header two colours, or the first two of three masks.
        Bytes b(size + 16, 0);
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
        };
        put32(0, size), put32(4, uint32_t(width)), put32(8, uint32_t(height));
        b[12] = 1, b[14] = uint8_t(bitCount), put32(16, compression), put32(32, 2);
        put32(size, 0x000000FF), put32(size + 4, 0x00FFFFFF);
        return b;
    };
    const struct {
        const char* why;
        Bytes info;
        size_t bitsBytes;
    } cases[] = {
        {"a 44-byte header", header(2, 2, 24, 0, 44), 16},
        {"a 64-byte OS/2 header with Huffman compression", header(8, 2, 1, 3, 64), 8},
        {"RLE8 stored top-down", header(2, -2, 8, 1), 8},
        {"JPEG compression", header(2, 2, 24, 4), 16},
        {"16 bits with bit fields, a mask wider than the pixel", header(2, 2, 16, 3), 8},
        {"a 20000 x 20000 header over 16 bytes of bits", header(20000, 20000, 24, 0), 16},
    };
    const TBitmap before = test::RandomPicture(3, 3);
    for (const auto& c : cases) {
        TSPIBitmap bitmap;
        bitmap.Assign(before);
        const Bytes bits(c.bitsBytes, 0);
        bool done = false;
        EXPECT_NO_THROW(bitmap.LoadFromSPI(c.info, bits, TPictureInfoRec{}, done)) << c.why;
        EXPECT_FALSE(done) << c.why;
        EXPECT_TRUE(test::SamePixels(bitmap, before)) << c.why;
    }
}

// The blocks of a test plug-in's decode, as the receiver sees them.
struct TDecoded {
    bool received = false;
    Bytes info, bits;
};

TDecoded DecodeWith(const char* plugin, const Bytes& data) {
    TTestPlugins plugins{plugin};
    TBitmap graphic;
    TInSPIAble loader(graphic);
    loader.SetLoadFromStreamProc([](TGraphic&, TStream&) { throw EInvalidGraphic("not a bitmap"); });
    TDecoded decoded;
    loader.SetLoadFromSPIProc(
        [&](std::span<const uint8_t> info, std::span<const uint8_t> bits, const TPictureInfoRec&, bool& done) {
            decoded = {true, Bytes(info.begin(), info.end()), Bytes(bits.begin(), bits.end())};
            done = true;
        });
    TBytesStream stream(data);
    try {
        loader.LoadFromStreamWithName(stream, "a.vtp");
    } catch (const EInvalidGraphic&) {
    }
    return decoded;
}

// The receiver reads every shape the test plug-ins hand over as the bitmap reader reads the
// blocks' file image: the same picture, or no picture from either.
TEST(SPIBitmap, TheReceiverReadsEveryTestPluginShapeAsTheFileImageOfItsBlocksReads) {
    for (uint8_t shape = VLM_SHAPE_BOTTOM_UP_24; shape <= VLM_SHAPE_HUGE_HEADER; ++shape) {
        const std::string why = "shape " + std::to_string(shape);
        TBitmap unused;
        const Bytes data = shape == VLM_SHAPE_PAL8   ? VtpPalette(13, 7, shape, 256, unused)
                           : shape == VLM_SHAPE_PAL4 ? VtpPalette(13, 7, shape, 11, unused)
                                                     : Vtp(Primaries(13, 7), shape);
        const TDecoded decoded = DecodeWith("vlm_basic", data);
        if (shape == VLM_SHAPE_NO_BITS) {
            EXPECT_FALSE(decoded.received) << why << ": no blocks to read";
            continue;
        }
        ASSERT_TRUE(decoded.received) << why;

        TSPIBitmap straight;
        bool done = false;
        straight.LoadFromSPI(decoded.info, decoded.bits, TPictureInfoRec{}, done);

        TBitmap throughImage;
        bool imageRead = false;
        spibmp::TFileImageLayout layout;
        if (spibmp::MeasureFileImage(decoded.info, decoded.bits.size(), layout) == spibmp::TFileImageFault::kNone) {
            TMemoryStream image;
            spibmp::WriteFileImage(decoded.info, decoded.bits, layout, image);
            try {
                bmp::ReadBitmapFile(image.Memory(), static_cast<size_t>(image.Size()), throughImage);
                imageRead = true;
            } catch (const EInvalidGraphic&) {
            }
        }
        EXPECT_EQ(done, imageRead) << why;
        EXPECT_EQ(done, shape < VLM_SHAPE_SHORT_BITS) << why << ": the sound shapes read";
        EXPECT_EQ(straight.Width(), throughImage.Width()) << why;
        EXPECT_EQ(straight.Height(), throughImage.Height()) << why;
        EXPECT_EQ(straight.PixelFormat(), throughImage.PixelFormat()) << why;
        EXPECT_TRUE(test::SamePixels(straight, throughImage)) << why;
    }
}

// A stream that is not a memory stream, over bytes, recording how it is read.
class TRecordingStream : public TStream {
public:
    explicit TRecordingStream(Bytes bytes) : FBytes(std::move(bytes)) {}
    int64_t Read(void* buffer, int64_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, Size() - FPosition));
        if (n > 0) std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        Largest = std::max(Largest, n);
        if (n == Size()) ++WholeReads;
        return n;
    }
    int64_t Write(const void*, int64_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                             : origin == TSeekOrigin::soCurrent ? FPosition
                                                                 : Size();
        return FPosition = base + offset;
    }
    int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }

    int64_t Largest = 0;  // the most bytes one Read handed over
    int WholeReads = 0;   // reads of the whole stream at once

private:
    Bytes FBytes;
    int64_t FPosition = 0;
};

// The bitmap reader reads a stream where it is, a block at a time; the bytes are read into memory
// only for the plug-ins, and once.
TEST(SPIBitmap, ReadsABitmapStreamInBlocksAndCopiesAStreamOnlyForThePlugins) {
    const TBitmap picture = test::RandomPicture(1200, 1000);  // 3.6 MB of pixels
    {
        TRecordingStream stream(test::FileImage(picture));
        stream.SetPosition(77);
        TSPIBitmap bitmap;
        bitmap.LoadFromStream(stream);
        EXPECT_TRUE(test::SamePixels(bitmap, picture));
        EXPECT_EQ(stream.WholeReads, 0) << "never read into memory";
        EXPECT_LE(stream.Largest, int64_t{1} << 20) << "read a block at a time";
    }
    {
        // Neither road reads these bytes: the reader looks at their start, and with no plug-in
        // nothing else reads them.
        ASSERT_EQ(SusiePlugins(), nullptr);
        TRecordingStream stream(Undecodable(5000000));
        TSPIBitmap bitmap;
        EXPECT_EQ(LoadError([&] { bitmap.LoadFromStreamWithName(stream, "a.vtp"); }), kUnknownPictureFormatMessage);
        EXPECT_EQ(stream.WholeReads, 0) << "no plug-in, no copy";
    }
    {
        // Two plug-ins, each tried twice, and then the reader: one copy serves them all.
        TTestPlugins plugins{"vlm_decline", "vlm_nopreview"};
        Bytes data = Undecodable(5000);
        data[0] = 'X';
        TRecordingStream stream(data);
        TSPIBitmap bitmap;
        EXPECT_EQ(LoadError([&] { bitmap.LoadFromStreamWithName(stream, "a.vtp"); }), kUnknownPictureFormatMessage);
        EXPECT_EQ(plugins.State(0).IsSupportedCalls + plugins.State(1).IsSupportedCalls, 4);
        EXPECT_EQ(stream.WholeReads, 1);
    }
}

// When no road reads a bitmap file, the bitmap reader says what is wrong with it; data of no
// known format keeps the common message.
TEST(SPIBitmap, ABrokenBitmapFileThatNoRoadReadsGivesTheReadersError) {
    Bytes truncated = test::FileImage(test::RandomPicture(40, 30));
    truncated.resize(truncated.size() - 500);
    Bytes badHeader = test::FileImage(test::RandomPicture(4, 3));
    badHeader[14] = 44;  // biSize
    const struct {
        const char* name;
        Bytes data;
        const char* message;  // the start of the error
    } cases[] = {
        {"cut.bmp", truncated, "Bitmap image is truncated: the pixel data needs "},
        {"cut.vtp", truncated, "Bitmap image is truncated: the pixel data needs "},
        {"header.bmp", badHeader, "Bitmap image is not supported: a header of 44 bytes"},
        {"other.bmp", Undecodable(300), kUnknownPictureFormatMessage},
    };
    TTestPlugins plugins{"vlm_decline"};
    test::ScratchDir dir;
    for (const auto& c : cases) {
        test::WriteAll(dir.File(c.name), c.data);
        TSPIBitmap bitmap;
        const std::string error = LoadError([&] { bitmap.LoadFromFile(dir.File(c.name)); });
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.name << ": " << error;
        EXPECT_GE(plugins.State(0).IsSupportedCalls, 1) << c.name << ": the plug-ins were asked too";
    }
}

// A plug-in call that faults is a failed try: the next plug-in reads the picture. Only when none
// does is the fault the load's error.
TEST(SPIBitmap, APluginFaultIsAFailedTryAndEndsTheLoadOnlyWhenNoPluginReadsThePicture) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    const TBitmap picture = test::RandomPicture(2, 2);
    {
        TTestPlugins plugins{"vlm_faultpicture", "vlm_basic"};
        TSPIBitmap bitmap;
        TBytesStream stream(Vtp(picture, VLM_SHAPE_BOTTOM_UP_24));
        EXPECT_NO_THROW(bitmap.LoadFromStreamWithName(stream, "a.dat"));
        EXPECT_EQ(plugins.State(1).IsSupportedCalls, 1) << "the next plug-in was tried";
        EXPECT_TRUE(test::SamePixels(bitmap, picture));
    }
    {
        TTestPlugins plugins{"vlm_faultpicture", "vlm_decline"};
        TSPIBitmap bitmap;
        TBytesStream stream(Vtp(picture, VLM_SHAPE_BOTTOM_UP_24));
        EXPECT_THROW(bitmap.LoadFromStreamWithName(stream, "a.dat"), ESPIPluginFault);
        EXPECT_EQ(plugins.State(1).IsSupportedCalls, 1);
        EXPECT_TRUE(bitmap.Empty());
    }
}

#if defined(_WIN64)
// ---- 32-bit plug-ins through the helper process ----

// A collection of 32-bit test plug-ins, each in the helper process.
class THelperPlugins {
public:
    explicit THelperPlugins(std::initializer_list<const char*> names) {
        KeepHelperRunning();
        for (const char* name : names) {
            std::string refusal;
            std::unique_ptr<TSPI> spi = CreateHelperSPI(Plugin32Path(name), refusal);
            EXPECT_TRUE(spi) << name << ": " << refusal;
            if (spi) FSPIs.Add(std::move(spi));
        }
    }

private:
    TSPIs FSPIs;
};

TEST(SPIBitmapHelper, ReadsEveryShapeWithTheRightColoursAndLeavesNoBlockBehind) {
    THelperPlugins plugins{"vlm_basic"};
    TLiveLocalBlocks host(GetModuleHandleW(nullptr));
    ASSERT_TRUE(host.Hooked());
    LoadEveryShape([&](const char* why) {
        EXPECT_EQ(host.Live(), 0) << why << ": the blocks made of the helper's answer are freed";
    });
}

TEST(SPIBitmapHelper, APictureBehindAPrefixLoadsWithTheRetry) {
    THelperPlugins plugins{"vlm_prefixed"};
    const TBitmap picture = test::RandomPicture(5, 4);
    Bytes file(128, 'p');
    const Bytes body = Vtp(picture, VLM_SHAPE_BOTTOM_UP_24, "VTPM");
    file.insert(file.end(), body.begin(), body.end());
    TBytesStream stream(file);
    TSPIBitmap bitmap;
    bitmap.LoadFromStreamWithName(stream, "prefixed.vtm");
    EXPECT_TRUE(test::SamePixels(bitmap, picture));
    TSPIBitmap strict;
    strict.SetPrefixRetry(false);
    TBytesStream again(file);
    EXPECT_EQ(LoadError([&] { strict.LoadFromStreamWithName(again, "prefixed.vtm"); }), kUnknownPictureFormatMessage);
}

TEST(SPIBitmapHelper, BlocksThatAreNotAWholeBitmapAreDeclinedAsInProcess) {
    const struct {
        uint8_t shape;
        const char* why;
    } cases[] = {{VLM_SHAPE_SHORT_BITS, "a bits block one byte short"},
                 {VLM_SHAPE_NO_BITS, "no bits block"},
                 {VLM_SHAPE_ZERO_WIDTH, "a width of 0"}};
    THelperPlugins plugins{"vlm_basic", "vlm_nopreview"};
    TLiveLocalBlocks host(GetModuleHandleW(nullptr));
    ASSERT_TRUE(host.Hooked());
    for (const auto& c : cases) {
        TSPIBitmap bitmap;
        bitmap.SetPrefixRetry(false);
        TBytesStream stream(Vtp(test::RandomPicture(6, 5), c.shape));
        EXPECT_EQ(LoadError([&] { bitmap.LoadFromStreamWithName(stream, "a.vtp"); }), kUnknownPictureFormatMessage)
            << c.why;
        EXPECT_TRUE(bitmap.Empty()) << c.why;
        EXPECT_EQ(host.Live(), 0) << c.why;
    }
}
#endif

}  // namespace
}  // namespace velmira
