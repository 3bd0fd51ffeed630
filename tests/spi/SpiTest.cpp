// The plug-in wrappers: kinds and classes, format lists, missing entry points, the forwarding
// calls, shared modules, and plug-ins that fault or change the floating-point state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "SpiTestSupport.h"
#include "spi/Spi.h"

namespace velmira {
namespace {

using namespace spitest;

// ---- Kinds and the classes chosen ----

struct KindCase {
    const char* plugin;
    std::type_index expectedClass;
    const char* expectedKind;
    const char* expectedDescription;
    const char* why;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.why; }

class SPIKinds : public testing::TestWithParam<KindCase> {};

constexpr const char* kDescription = "velmira test plug-in";
const std::string kFullBufferText(kInfoBufferBytes, 'D');
const char* const kFullBuffer = kFullBufferText.c_str();

TEST_P(SPIKinds, CreateSPIChoosesTheClassByTheExactKindText) {
    const KindCase& c = GetParam();
    const std::unique_ptr<TSPI> spi = CreateSPI(PluginPath(c.plugin));
    ASSERT_NE(spi, nullptr) << c.why;
    EXPECT_EQ(std::string(typeid(*spi).name()), c.expectedClass.name()) << c.why;
    EXPECT_EQ(spi->APIVersion(), c.expectedKind) << c.why;
    EXPECT_EQ(spi->PluginName(), c.expectedDescription) << c.why;
    EXPECT_EQ(spi->FileName(), PluginPath(c.plugin)) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIKinds,
    testing::Values(
        KindCase{"vlm_basic", typeid(TInSPI), "00IN", kDescription, "the import-filter kind gives an import filter"},
        KindCase{"vlm_lowerkind", typeid(TSPI), "00in", kDescription, "the kind in small letters is no import filter"},
        KindCase{"vlm_am", typeid(TAmSPI), "00AM", kDescription, "archive kind, with GetPluginInfo as its only export"},
        KindCase{"vlm_xn", typeid(TXnSPI), "00XN", kDescription, "export kind, with GetPluginInfo as its only export"},
        KindCase{"vlm_nokind", typeid(TSPI), "", kDescription,
                 "no answer to info 0 gives a plain wrapper and an empty kind"},
        KindCase{"vlm_endless", typeid(TSPI), "0ZZ0", kFullBuffer, "an unknown kind gives a plain wrapper"}));

TEST(SPIKinds, ClassReferencesBuildEveryKindAndKnowDescendants) {
    const TSPIClass inClass = TSPIClass::Of<TInSPI>();
    const std::unique_ptr<TSPI> spi = inClass.Create(PluginPath("vlm_basic"));
    EXPECT_TRUE(typeid(*spi) == typeid(TInSPI));
    EXPECT_TRUE(TSPIClass::Of<TSPI>().IsInstance(spi.get()));
    EXPECT_TRUE(inClass.IsInstance(spi.get()));
    EXPECT_FALSE(TSPIClass::Of<TAmSPI>().IsInstance(spi.get()));
}

// ---- Format lists ----

struct FormatCase {
    const char* plugin;
    std::vector<std::string> patterns;
    std::vector<const char*> types;  // null: not compared here (a text in the ANSI code page)
    int firstUnanswered;             // the info number whose empty answer ended the list
    const char* why;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.why; }

class SPIFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(SPIFormats, ListsEndAtTheFirstPairWithAnEmptyAnswer) {
    const FormatCase& c = GetParam();
    const TSPI spi(PluginPath(c.plugin));
    const TStringList& patterns = spi.GetExtNames();
    const TStringList& types = spi.GetFileTypes();
    ASSERT_EQ(patterns.Count(), static_cast<int>(c.patterns.size())) << c.why;
    ASSERT_EQ(types.Count(), patterns.Count()) << c.why;
    for (int i = 0; i < patterns.Count(); ++i) {
        EXPECT_EQ(patterns[i], c.patterns[i]) << c.why;
        if (c.types[i]) {
            EXPECT_EQ(types[i], c.types[i]) << c.why;
        }
    }
    const VlmTestState& state = StateOf(spi);
    EXPECT_EQ(state.InfoAsked[c.firstUnanswered], 1) << c.why;
    EXPECT_EQ(state.HighestInfo, c.firstUnanswered) << c.why << ": nothing is asked after the empty answer";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIFormats,
    testing::Values(
        FormatCase{"vlm_basic", {"*.vtp"}, {"Velmira test picture"}, 4, "one format; info 5 is not asked"},
        FormatCase{"vlm_multi",
                   {"*.vm1", "*.vm2;*.vm3", "*.VM4"},
                   {"Multi one", "Multi two and three", nullptr},
                   8,
                   "answers 2 to 7 and not 8: three entries in each list"},
        FormatCase{"vlm_half", {}, {}, 3, "answers 2 but not 3: both lists empty"},
        FormatCase{"vlm_am", {"*.vtp"}, {"Velmira test picture"}, 4, "other kinds read their formats too"}));

TEST(SPIFormats, TextsAreConvertedFromTheAnsiCodePage) {
    if (GetACP() != 1252) GTEST_SKIP() << "the test text is in the Western code page; this system uses " << GetACP();
    const TSPI spi(PluginPath("vlm_multi"));
    EXPECT_EQ(spi.GetFileTypes()[2], "Multi caf\u00e9 four");
}

TEST(SPIFormats, AListThatNeverEndsIsCutAt1024Formats) {
    const TSPI spi(PluginPath("vlm_endless"));
    ASSERT_EQ(spi.GetExtNames().Count(), kMaxFormats);
    ASSERT_EQ(spi.GetFileTypes().Count(), kMaxFormats);
    EXPECT_EQ(spi.GetExtNames()[kMaxFormats - 1], "*.e1023");
    EXPECT_EQ(spi.GetFileTypes()[kMaxFormats - 1], "Endless 1023");
    EXPECT_EQ(StateOf(spi).HighestInfo, 2 * kMaxFormats + 1) << "no info number past the last pair is asked";
}

TEST(SPIFormats, AnAnswerThatFillsTheWholeBufferIsTakenWhole) {
    const TSPI spi(PluginPath("vlm_endless"));  // its description is 256 bytes with no NUL
    EXPECT_EQ(spi.PluginName(), std::string(kInfoBufferBytes, 'D'));
}

// ---- Libraries that cannot be wrapped ----

enum class Ctor { Plain, ImportFilter };

struct RefusalCase {
    const char* file;  // in the test binary's folder
    Ctor ctor;
    bool cannotLoad;  // ESPIFOpenErrorSPI with the name passed; otherwise ESPIInvalidSPI with the path
    const char* why;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.why; }

class SPIRefused : public testing::TestWithParam<RefusalCase> {};

TEST_P(SPIRefused, RaisesWithTheQuotedMessageAndKeepsNoLoad) {
    const RefusalCase& c = GetParam();
    const std::string path = PluginFolder() + '\\' + c.file;
    auto build = [&] {
        if (c.ctor == Ctor::Plain)
            TSPI spi(path);
        else
            TInSPI spi(path);
    };
    try {
        build();
        ADD_FAILURE() << c.why << ": no exception";
    } catch (const ESPIFOpenErrorSPI& e) {
        EXPECT_TRUE(c.cannotLoad) << c.why;
        EXPECT_EQ(e.Message(), path + ":Susie Pluginがロードできませんでした") << c.why;
    } catch (const ESPIInvalidSPI& e) {
        EXPECT_FALSE(c.cannotLoad) << c.why;
        EXPECT_EQ(e.Message(), path + ":認識できないSusie Pluginです") << c.why;
    }
    EXPECT_FALSE(IsLoaded(path)) << c.why << ": the library must be released";
    EXPECT_EQ(CreateSPI(path), nullptr) << c.why;
    EXPECT_FALSE(IsLoaded(path)) << c.why << ": CreateSPI must release it too";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIRefused,
    testing::Values(
        RefusalCase{"vlm_nogetplugininfo.spi", Ctor::Plain, false, "no GetPluginInfo"},
        RefusalCase{"vlm_noissupported.spi", Ctor::ImportFilter, false, "import filter without IsSupported"},
        RefusalCase{"vlm_nogetpictureinfo.spi", Ctor::ImportFilter, false, "import filter without GetPictureInfo"},
        RefusalCase{"vlm_nogetpicture.spi", Ctor::ImportFilter, false, "import filter without GetPicture"},
        RefusalCase{"vlm_notlib.spi", Ctor::Plain, true, "a file that is no library"},
        RefusalCase{"vlm_no_such_file.spi", Ctor::Plain, true, "a file that does not exist"}));

TEST(SPIRefused, AnImportFilterWithoutGetPreviewIsAcceptedButItsCallRaises) {
    const std::unique_ptr<TSPI> built = CreateSPI(PluginPath("vlm_nopreview"));
    auto* spi = dynamic_cast<TInSPI*>(built.get());
    ASSERT_NE(spi, nullptr);
    HLOCAL info = nullptr, bits = nullptr;
    char data[kIsSupportedBytes] = "VTP1";
    try {
        spi->GetPreview(data, 4, kDataInMemory, info, bits, nullptr, 0);
        ADD_FAILURE() << "GetPreview did not raise";
    } catch (const ESPIInvalidAPI& e) {
        EXPECT_EQ(e.Message(), "GetPreviewは[" + spi->FileName() + "]では使えないSusie Plugin APIです");
        EXPECT_EQ(e.Message().rfind("GetPreview", 0), 0u);
    }
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(bits, nullptr);
    // The wrapper stays usable.
    EXPECT_EQ(spi->IsSupported("", reinterpret_cast<uintptr_t>(data)), VLM_SUPPORTED);
}

// ---- Modules shared between wrappers ----

TEST(SPIModules, TwoWrappersOfOneFileShareOneModuleAndUnloadItTogether) {
    const std::string path = PluginPath("vlm_basic");
    ASSERT_FALSE(IsLoaded(path));
    std::unique_ptr<TSPI> first = CreateSPI(path);
    std::unique_ptr<TSPI> second = CreateSPI(path);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Handle(), second->Handle());
    EXPECT_EQ(&StateOf(*first), &StateOf(*second));
    EXPECT_EQ(StateOf(*first).InfoAsked[0], 4) << "a probe and a wrapper for each CreateSPI";

    first.reset();
    ASSERT_TRUE(IsLoaded(path)) << "the second wrapper still holds the library";
    char kind[kInfoBufferBytes] = {};
    EXPECT_EQ(second->GetPluginInfo(kInfoKind, kind, kInfoBufferLength), 4);
    EXPECT_STREQ(kind, "00IN");

    second.reset();
    EXPECT_FALSE(IsLoaded(path)) << "each wrapper holds exactly one load; the probes hold none";
}

// ---- Forwarding calls ----

int __stdcall CountingProgress(int, int, intptr_t data) {
    ++*reinterpret_cast<int*>(data);
    return 0;
}

int __stdcall StoppingProgress(int, int, intptr_t) { return 7; }

// A 2 x 1 test picture of 24 bits.
std::vector<char> TinyPicture() {
    std::vector<char> data = {'V', 'T', 'P', '1', 2, 0, 1, 0, VLM_SHAPE_BOTTOM_UP_24, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    data.resize(kIsSupportedBytes);  // IsSupported may read this much
    return data;
}

TEST(SPIForwarding, IsSupportedPassesTheNameAndAddressAndReturnsTheResultUnchanged) {
    TInSPI spi(PluginPath("vlm_basic"));
    std::vector<char> data = TinyPicture();
    const uintptr_t address = reinterpret_cast<uintptr_t>(data.data());
    EXPECT_EQ(spi.IsSupported("C:\\pictures\\tiny.vtp", address), VLM_SUPPORTED);
    EXPECT_STREQ(StateOf(spi).LastFileName, "C:\\pictures\\tiny.vtp");
    EXPECT_EQ(StateOf(spi).LastData, address);
    data[0] = 'X';
    EXPECT_EQ(spi.IsSupported("", address), 0);
    EXPECT_EQ(StateOf(spi).IsSupportedCalls, 2);
}

TEST(SPIForwarding, GetPictureInfoFillsTheRecordAndHandsOverTheText) {
    TInSPI spi(PluginPath("vlm_basic"));
    const std::vector<char> data = TinyPicture();
    TPictureInfo info{};
    ASSERT_EQ(spi.GetPictureInfo(data.data(), 18, kDataInMemory, info), 0);
    EXPECT_EQ(StateOf(spi).LastBuffer, data.data());
    EXPECT_EQ(StateOf(spi).LastLength, 18);
    EXPECT_EQ(StateOf(spi).LastFlag, kDataInMemory);
    EXPECT_EQ(info.Width, 2);
    EXPECT_EQ(info.Height, 1);
    EXPECT_EQ(info.XDensity, 72);
    EXPECT_EQ(info.YDensity, 96);
    EXPECT_EQ(info.ColorDepth, 24);
    ASSERT_NE(info.HInfo, nullptr);
    EXPECT_EQ(info.HInfo, StateOf(spi).LastInfoText);
    EXPECT_EQ(LocalSize(info.HInfo), 5u);
    LocalFree(info.HInfo);
    // Results other than 0 come back as the plug-in gave them.
    EXPECT_EQ(spi.GetPictureInfo(data.data(), 18, 0, info), VLM_NOT_IN_MEMORY);
    EXPECT_EQ(spi.GetPictureInfo(data.data(), 17, kDataInMemory, info), VLM_BROKEN);
}

// The caller's record with guard bytes on both sides: a plug-in that writes a larger record than
// the host's must not reach them.
struct TGuardedPictureInfo {
    unsigned char Before[32];
    TPictureInfo Info;
    unsigned char After[32];
};

TEST(SPIForwarding, EitherLayoutOfThe64BitRecordGivesItsTextAndNothingPastTheRecord) {
    const struct {
        const char* plugin;
        const char* why;
    } cases[] = {
        {"vlm_basic", "the handle at 24 behind two bytes of padding (at 22 in the 32-bit record)"},
        {"vlm_packedrecord", "a 64-bit record packed to 30 bytes, the handle at 22"},
    };
    for (const auto& c : cases) {
        TInSPI spi(PluginPath(c.plugin));
        const std::vector<char> data = TinyPicture();
        TGuardedPictureInfo guarded;
        std::memset(&guarded, 0xA5, sizeof guarded);
        ASSERT_EQ(spi.GetPictureInfo(data.data(), 18, kDataInMemory, guarded.Info), 0) << c.why;
        EXPECT_EQ(guarded.Info.Width, 2) << c.why;
        EXPECT_EQ(guarded.Info.ColorDepth, 24) << c.why;
        EXPECT_EQ(guarded.Info.HInfo, StateOf(spi).LastInfoText) << c.why;
        EXPECT_EQ(LocalSize(guarded.Info.HInfo), 5u) << c.why;
        for (unsigned char b : guarded.Before) ASSERT_EQ(b, 0xA5) << c.why;
        for (unsigned char b : guarded.After) ASSERT_EQ(b, 0xA5) << c.why;
        LocalFree(guarded.Info.HInfo);
    }
}

// The 32-bit record has one layout; its handle is taken as given.
#if defined(_WIN64)
TEST(SPIForwarding, A64BitTextHandleThatIsNoLocalBlockIsNotHandedOn) {
    TInSPI spi(PluginPath("vlm_bogusinfo"));
    const std::vector<char> data = TinyPicture();
    TPictureInfo info{};
    ASSERT_EQ(spi.GetPictureInfo(data.data(), 18, kDataInMemory, info), 0);
    ASSERT_NE(StateOf(spi).LastInfoText, nullptr);
    EXPECT_EQ(info.HInfo, nullptr);
    EXPECT_EQ(info.Width, 2);
}
#endif

TEST(SPIForwarding, GetPictureHandsOverBothBlocksAndPassesTheCallbackItsValue) {
    TInSPI spi(PluginPath("vlm_basic"));
    const std::vector<char> data = TinyPicture();
    HLOCAL info = nullptr, bits = nullptr;
    int progressCalls = 0;
    ASSERT_EQ(spi.GetPicture(data.data(), 18, kDataInMemory, info, bits, CountingProgress,
                             reinterpret_cast<intptr_t>(&progressCalls)),
              0);
    EXPECT_EQ(progressCalls, 2);
    EXPECT_EQ(StateOf(spi).LastProgressData, reinterpret_cast<intptr_t>(&progressCalls));
    ASSERT_NE(info, nullptr);
    ASSERT_NE(bits, nullptr);
    EXPECT_EQ(info, StateOf(spi).LastBitmapInfo);
    EXPECT_EQ(bits, StateOf(spi).LastBits);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(info));
    EXPECT_EQ(header->biWidth, 2);
    EXPECT_EQ(header->biHeight, 1);
    EXPECT_EQ(header->biBitCount, 24);
    LocalUnlock(info);
    const auto* pixels = static_cast<const unsigned char*>(LocalLock(bits));
    EXPECT_EQ(pixels[0], 1);
    EXPECT_EQ(pixels[5], 6);
    LocalUnlock(bits);
    LocalFree(info);
    LocalFree(bits);

    info = bits = nullptr;
    EXPECT_EQ(spi.GetPicture(data.data(), 18, kDataInMemory, info, bits, StoppingProgress, 0), VLM_ABORTED);
    EXPECT_EQ(StateOf(spi).LastProgressResult, 7);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(bits, nullptr);
}

TEST(SPIForwarding, GetPreviewGoesToItsOwnEntryPoint) {
    TInSPI spi(PluginPath("vlm_basic"));
    const std::vector<char> data = TinyPicture();
    HLOCAL info = nullptr, bits = nullptr;
    ASSERT_EQ(spi.GetPreview(data.data(), 18, kDataInMemory, info, bits, nullptr, 0), 0);
    EXPECT_EQ(StateOf(spi).GetPreviewCalls, 1);
    EXPECT_EQ(StateOf(spi).GetPictureCalls, 0);
    LocalFree(info);
    LocalFree(bits);
}

// ---- The picture text ----

std::string Converted(std::string_view text) { return std::string(text); }
std::string ConversionFails(std::string_view) { throw std::bad_alloc(); }

struct PictureTextCase {
    const char* plugin;
    char magic;  // the last letter of the picture's magic: '1' for "VTP1", 'M' for "VTPM"
    std::string (*convert)(std::string_view);
    const char* text;  // null: the conversion raises
    const char* why;
};

void PrintTo(const PictureTextCase& c, std::ostream* os) { *os << c.why; }

class SPIPictureText : public testing::TestWithParam<PictureTextCase> {};

TEST_P(SPIPictureText, TheTextIsReadAndItsBlockFreedHoweverTheReadEnds) {
    const PictureTextCase& c = GetParam();
    TInSPI spi(PluginPath(c.plugin));
    std::vector<char> data = TinyPicture();
    data[3] = c.magic;
    TLiveLocalBlocks blocks(spi.Handle());
    ASSERT_TRUE(blocks.Hooked());
    TPictureInfo info{};
    ASSERT_EQ(spi.GetPictureInfo(data.data(), 18, kDataInMemory, info), 0) << c.why;
    ASSERT_NE(info.HInfo, nullptr) << c.why;
    ASSERT_EQ(blocks.Live(), 1) << c.why << ": the count sees the plug-in's text block";
    if (c.text) {
        EXPECT_EQ(spi_detail::TakePictureText(info.HInfo, c.convert), c.text) << c.why;
    } else {
        EXPECT_THROW(spi_detail::TakePictureText(info.HInfo, c.convert), std::bad_alloc) << c.why;
    }
    EXPECT_EQ(blocks.Live(), 0) << c.why << ": the text block is freed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIPictureText,
    testing::Values(
        PictureTextCase{"vlm_basic", '1', Converted, "abc", "the text ends at its first NUL"},
        PictureTextCase{"vlm_prefixed", 'M', Converted, "vtm-info", "a text without a NUL is the whole block"},
        PictureTextCase{"vlm_basic", '1', ConversionFails, nullptr,
                        "a conversion that raises still frees the block"}));

TEST(SPIPictureText, TheProgramsConversionReadsTheAnsiText) {
    TInSPI spi(PluginPath("vlm_basic"));
    const std::vector<char> data = TinyPicture();
    TPictureInfo info{};
    ASSERT_EQ(spi.GetPictureInfo(data.data(), 18, kDataInMemory, info), 0);
    EXPECT_EQ(TakePictureText(info.HInfo), "abc");
}

// ---- Entry points of the C calling convention ----

// The plug-in's entry points leave their arguments on the stack (in the 32-bit build; the
// 64-bit build has one convention). Every call must come back with the caller's stack and
// registers as they were, and with the entry point's result, call after call.
TEST(SPICdecl, EntryPointsOfTheCConventionWorkCallAfterCall) {
    constexpr int kLoads = 8;
    constexpr int kRounds = 64;
    for (int load = 0; load < kLoads; ++load) {
        const std::unique_ptr<TSPI> built = CreateSPI(PluginPath("vlm_cdecl"));
        ASSERT_NE(dynamic_cast<TInSPI*>(built.get()), nullptr) << "load " << load;
        ASSERT_EQ(built->GetExtNames().Count(), 1);
        EXPECT_EQ(built->GetExtNames()[0], "*.vtp");
        EXPECT_EQ(built->PluginName(), kDescription);
    }
    TInSPI spi(PluginPath("vlm_cdecl"));
    std::vector<char> data = TinyPicture();
    const uintptr_t address = reinterpret_cast<uintptr_t>(data.data());
    int progressCalls = 0;
    // Each check names its round itself: SCOPED_TRACE would have googletest start a thread (see
    // FaultsCanReachTheirHandlers), and the 32-bit fault tests after this one could not run.
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(spi.IsSupported("tiny.vtp", address), VLM_SUPPORTED) << "round " << round;
        EXPECT_STREQ(StateOf(spi).LastFileName, "tiny.vtp") << "round " << round;
        TPictureInfo info{};
        ASSERT_EQ(spi.GetPictureInfo(data.data(), 18, kDataInMemory, info), 0) << "round " << round;
        EXPECT_EQ(info.Width, 2) << "round " << round;
        EXPECT_EQ(info.ColorDepth, 24) << "round " << round;
        EXPECT_EQ(TakePictureText(info.HInfo), "abc") << "round " << round;
        EXPECT_EQ(spi.GetPictureInfo(data.data(), 17, kDataInMemory, info), VLM_BROKEN) << "round " << round;
        HLOCAL bitmapInfo = nullptr, bits = nullptr;
        ASSERT_EQ(spi.GetPicture(data.data(), 18, kDataInMemory, bitmapInfo, bits, CountingProgress,
                                 reinterpret_cast<intptr_t>(&progressCalls)),
                  0)
            << "round " << round;
        const TLocalMemory ownedInfo(bitmapInfo), ownedBits(bits);
        const TLocalLock pixels(bits);
        ASSERT_NE(pixels.Address(), nullptr) << "round " << round;
        EXPECT_EQ(static_cast<const unsigned char*>(pixels.Address())[5], 6) << "round " << round;
        EXPECT_EQ(spi.GetPicture(data.data(), 18, 0, bitmapInfo, bits, nullptr, 0), VLM_NOT_IN_MEMORY)
            << "round " << round;
    }
    EXPECT_EQ(progressCalls, 2 * kRounds) << "the host's stdcall callback, called by the plug-in";
    EXPECT_EQ(StateOf(spi).GetPictureCalls, 2 * kRounds);
}

// ---- A plug-in's own clean-up ----

// vlm_lockfault faults in GetPicture while it holds a lock of its own; a frame handler of its own
// releases the lock when its frame is unwound. IsSupported says whether the lock is free.
class TLockFault {
public:
    TLockFault()
        : Spi(PluginPath("vlm_lockfault")),
          UnwindCalls(reinterpret_cast<LONG(__cdecl*)()>(
              reinterpret_cast<void*>(GetProcAddress(Spi.Handle(), "VlmUnwindCalls")))),
          FaultWhileUnwinding(reinterpret_cast<void(__cdecl*)(int)>(
              reinterpret_cast<void*>(GetProcAddress(Spi.Handle(), "VlmFaultWhileUnwinding")))),
          Data(TinyPicture()) {}
    bool LockIsFree() { return Spi.IsSupported("", reinterpret_cast<uintptr_t>(Data.data())) == VLM_SUPPORTED; }
    // GetPicture; true when it raised the plug-in fault.
    bool FaultingCallRaises() {
        HLOCAL info = nullptr, bits = nullptr;
        try {
            Spi.GetPicture(Data.data(), 18, kDataInMemory, info, bits, nullptr, 0);
        } catch (const ESPIPluginFault& e) {
            return e.Message().rfind(Spi.FileName() + ":GetPicture ", 0) == 0;
        }
        return false;
    }

    TInSPI Spi;
    LONG(__cdecl* const UnwindCalls)();
    void(__cdecl* const FaultWhileUnwinding)(int);
    std::vector<char> Data;
};

TEST(SPIFaultCleanUp, ThePluginsHandlersRunAsTheGuardUnwindsAndItsLockIsFreeForTheNextCall) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    TLockFault plugin;
    ASSERT_TRUE(plugin.UnwindCalls && plugin.FaultWhileUnwinding);
    for (int round = 1; round <= 3; ++round) {
        EXPECT_TRUE(plugin.FaultingCallRaises()) << "round " << round;
        EXPECT_EQ(plugin.UnwindCalls(), round) << "the handler of the plug-in's frame ran, told it is unwound";
        EXPECT_TRUE(plugin.LockIsFree()) << "round " << round;
    }
}

TEST(SPIFaultCleanUp, AFaultInsideThePluginsHandlerWhileUnwindingIsContainedToo) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    TLockFault plugin;
    ASSERT_TRUE(plugin.UnwindCalls && plugin.FaultWhileUnwinding);
    plugin.FaultWhileUnwinding(1);
    EXPECT_TRUE(plugin.FaultingCallRaises());
#if defined(_WIN64)
    // The unwind that the second fault starts meets the first one at the handler that faulted and
    // calls it again, as the system's unwind by tables does; this time it releases the lock.
    EXPECT_EQ(plugin.UnwindCalls(), 2);
    EXPECT_TRUE(plugin.LockIsFree());
#else
    // The unwind goes on past the handler that faulted.
    EXPECT_EQ(plugin.UnwindCalls(), 1);
#endif
    char kind[kInfoBufferBytes] = {};
    EXPECT_EQ(plugin.Spi.GetPluginInfo(kInfoKind, kind, kInfoBufferLength), 4) << "the guard still works";
    // A guarded call still leaves a fault that is handled inside it to its handler.
    BOOL bad = FALSE;
    spi_detail::TFault fault;
    EXPECT_TRUE(spi_detail::RunGuarded(
        [](void* result) { *static_cast<BOOL*>(result) = IsBadReadPtr(nullptr, 4); }, &bad, fault));
    EXPECT_TRUE(bad);
}

// ---- A stack overflow ----

// vlm_overflow's GetPicture calls itself until the stack overflows. The guard takes the overflow
// without running anything more on the exhausted stack and gives the thread its guard page back:
// the next overflow on the same thread is a stack overflow again, not an access violation that
// ends the program, and the thread goes on. The emulated 32-bit Wine here is the strict case: it
// takes a fault for a stack overflow only below the thread's stack limit and on the page where the
// system's own last guard stood; a guard page anywhere else ends the process at the second
// overflow.
TEST(SPIStackOverflow, OverflowAfterOverflowOnOneThreadIsContainedAndTheThreadGoesOn) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    TInSPI spi(PluginPath("vlm_overflow"));
    const std::vector<char> data = TinyPicture();
    for (int round = 1; round <= 3; ++round) {
        HLOCAL info = nullptr, bits = nullptr;
        unsigned long code = 0;
        try {
            spi.GetPicture(data.data(), 18, kDataInMemory, info, bits, nullptr, 0);
        } catch (const ESPIPluginFault& e) {
            code = e.Code();
        }
        EXPECT_EQ(code, static_cast<unsigned long>(EXCEPTION_STACK_OVERFLOW)) << "overflow " << round;
        char kind[kInfoBufferBytes] = {};
        EXPECT_EQ(spi.GetPluginInfo(kInfoKind, kind, kInfoBufferLength), 4) << "after overflow " << round;
    }
}

// Whether this thread's stack has a guard page anywhere between its end and here.
__attribute__((noinline)) bool StackHasGuardPage() {
    MEMORY_BASIC_INFORMATION region{};
    if (!VirtualQuery(&region, &region, sizeof region)) return false;
    const auto base = reinterpret_cast<uintptr_t>(region.AllocationBase);
    const auto here = reinterpret_cast<uintptr_t>(&region);
    for (uintptr_t at = base; at < here; at += region.RegionSize) {
        if (!VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) ||
            reinterpret_cast<uintptr_t>(region.AllocationBase) != base)
            return false;
        if (region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD)) return true;
    }
    return false;
}

int (*volatile gRecurse)(int);
int RecurseForEver(int depth) {
    volatile char frame[512];
    frame[depth & 511] = static_cast<char>(depth);
    return gRecurse(depth + 1) + frame[(depth * 7) & 511];
}
void OverflowTheStack(void*) {
    gRecurse = RecurseForEver;
    gRecurse(0);
}

__attribute__((noinline)) void TouchThenWriteThroughNull(volatile char* block) {
    block[0] = 1;
    *static_cast<volatile int*>(nullptr) = 1;
}
// Writes through a null pointer with only context's number of bytes of stack left above the
// thread's stack limit, whose pages are all committed after an overflow; the guard page lies
// right below them.
void FaultWithLittleStackLeft(void* context) {
    const uintptr_t room = *static_cast<const uintptr_t*>(context);
    const auto limit = reinterpret_cast<uintptr_t>(reinterpret_cast<NT_TIB*>(NtCurrentTeb())->StackLimit);
    volatile char marker = 0;
    const auto here = reinterpret_cast<uintptr_t>(&marker);
    volatile char* block = here > limit + room ? static_cast<volatile char*>(__builtin_alloca(here - limit - room))
                                               : &marker;
    TouchThenWriteThroughNull(block);
}

// A fault so near the end of the stack that dispatching it, or the guard's handling of it,
// overflows the stack takes the guard page too: the guard puts it back after every fault it
// contains, not only after one that is a stack overflow itself, so that the thread's next overflow
// is caught as well. The room left is swept from a fault that overflows while it is dispatched to
// one whose dispatch fits and whose handling overflows.
TEST(SPIStackOverflow, AFaultNearTheEndOfTheStackLeavesTheThreadItsGuardPage) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    std::vector<unsigned long> codes;
    // (In the 64-bit build a fault with less than 64 KiB of stack left is taken before the system
    // searches the frames, whose search and unwind would overflow the stack themselves.)
    constexpr uintptr_t kMostRoom = sizeof(void*) == 8 ? 4608 : 16384;
    for (uintptr_t room = 64; room <= kMostRoom; room += 128) {
        spi_detail::TFault fault;
        ASSERT_FALSE(spi_detail::RunGuarded(OverflowTheStack, nullptr, fault));
        ASSERT_EQ(fault.Code, static_cast<unsigned long>(EXCEPTION_STACK_OVERFLOW)) << room;
        ASSERT_TRUE(StackHasGuardPage()) << "after an overflow";
        ASSERT_FALSE(spi_detail::RunGuarded(FaultWithLittleStackLeft, &room, fault));
        codes.push_back(fault.Code);
        ASSERT_TRUE(StackHasGuardPage()) << "after a fault with " << room << " bytes of stack left (exception 0x"
                                         << std::hex << fault.Code << ")";
    }
    // The fault itself, once its dispatch fits: an access violation (the 32-bit Wine under QEMU here
    // reports the write through a null pointer as an illegal instruction).
    const auto overflow = static_cast<unsigned long>(EXCEPTION_STACK_OVERFLOW);
    EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [&](unsigned long code) { return code != overflow; }))
        << "the sweep reaches faults whose dispatch fits";
    EXPECT_NE(std::find(codes.begin(), codes.end(), static_cast<unsigned long>(EXCEPTION_STACK_OVERFLOW)), codes.end())
        << "the sweep starts at faults that overflow the stack";
    // The thread goes on, and its next overflow is contained.
    spi_detail::TFault fault;
    EXPECT_FALSE(spi_detail::RunGuarded(OverflowTheStack, nullptr, fault));
    EXPECT_EQ(fault.Code, static_cast<unsigned long>(EXCEPTION_STACK_OVERFLOW));
}

// ---- Plug-ins that fault ----

TEST(SPIFaults, AFaultInGetPluginInfoRaisesAndReleasesTheLibrary) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    const std::string path = PluginPath("vlm_faultinfo");
    try {
        TSPI spi(path);
        ADD_FAILURE() << "no exception";
    } catch (const ESPIPluginFault& e) {
        EXPECT_EQ(e.Message().rfind(path + ":GetPluginInfo", 0), 0u) << e.Message();
    }
    EXPECT_FALSE(IsLoaded(path));
    EXPECT_THROW(CreateSPI(path), ESPIPluginFault) << "CreateSPI swallows only the two refusals";
    EXPECT_FALSE(IsLoaded(path));
}

struct FaultCase {
    const char* entry;
    std::function<void(TInSPI&, char*)> call;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.entry; }

class SPIFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SPIFaults, AFaultInAPictureEntryPointRaisesAndTheWrapperStaysUsable) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    const FaultCase& c = GetParam();
    TInSPI spi(PluginPath("vlm_faultpicture"));
    char data[kIsSupportedBytes] = "VTP1";
    try {
        c.call(spi, data);
        ADD_FAILURE() << c.entry << ": no exception";
    } catch (const ESPIPluginFault& e) {
        EXPECT_EQ(e.Message().rfind(spi.FileName() + ":" + c.entry + " ", 0), 0u) << e.Message();
    }
    // Again: the fault handling must be ready for the next call.
    EXPECT_THROW(c.call(spi, data), ESPIPluginFault) << c.entry;
    char kind[kInfoBufferBytes] = {};
    EXPECT_EQ(spi.GetPluginInfo(kInfoKind, kind, kInfoBufferLength), 4) << c.entry;
    EXPECT_STREQ(kind, "00IN");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SPIFaults,
    testing::Values(
        FaultCase{"IsSupported", [](TInSPI& s, char* d) { s.IsSupported("", reinterpret_cast<uintptr_t>(d)); }},
        FaultCase{"GetPictureInfo",
                  [](TInSPI& s, char* d) {
                      TPictureInfo info{};
                      s.GetPictureInfo(d, 4, kDataInMemory, info);
                  }},
        FaultCase{"GetPicture",
                  [](TInSPI& s, char* d) {
                      HLOCAL a = nullptr, b = nullptr;
                      s.GetPicture(d, 4, kDataInMemory, a, b, nullptr, 0);
                  }},
        FaultCase{"GetPreview", [](TInSPI& s, char* d) {
                      HLOCAL a = nullptr, b = nullptr;
                      s.GetPreview(d, 4, kDataInMemory, a, b, nullptr, 0);
                  }}));

void WriteThroughNull(void*) {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

TEST(SPIFaults, AFaultHandledInsideTheCallIsLeftToItsHandler) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    // IsBadReadPtr catches the fault of its own probe; the guard must not take it away.
    BOOL bad = FALSE;
    spi_detail::TFault fault;
    const bool completed = spi_detail::RunGuarded(
        [](void* result) { *static_cast<BOOL*>(result) = IsBadReadPtr(nullptr, 4); }, &bad, fault);
    EXPECT_TRUE(completed);
    EXPECT_TRUE(bad);
}

TEST(SPIFaults, GuardedCallsNest) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    struct Outcome {
        bool innerCompleted = true;
    };
    // A fault in the inner call ends only the inner call.
    Outcome first;
    spi_detail::TFault fault;
    EXPECT_TRUE(spi_detail::RunGuarded(
        [](void* o) {
            spi_detail::TFault inner;
            static_cast<Outcome*>(o)->innerCompleted = spi_detail::RunGuarded(WriteThroughNull, nullptr, inner);
        },
        &first, fault));
    EXPECT_FALSE(first.innerCompleted);
    // A fault in the outer call after a completed inner one ends the outer call.
    Outcome second;
    EXPECT_FALSE(spi_detail::RunGuarded(
        [](void* o) {
            spi_detail::TFault inner;
            static_cast<Outcome*>(o)->innerCompleted = spi_detail::RunGuarded([](void*) {}, nullptr, inner);
            WriteThroughNull(nullptr);
        },
        &second, fault));
    EXPECT_TRUE(second.innerCompleted);
    // And the thread goes on with no guard left behind: a guarded call still completes.
    EXPECT_TRUE(spi_detail::RunGuarded([](void*) {}, nullptr, fault));
}

#if defined(_WIN64)
// ---- Plug-in code without unwind data ----

// A fault in such code the 64-bit program meets only in a helper process, where it ends at most the
// helper (see the helper's tests); one that the system handles itself works in process too.

TEST(SPINoUnwindData, AFaultTheSystemHandlesBelowSuchAFrameIsLeftToIt) {
    // IsBadReadPtr, called from a frame without unwind data, catches the fault of its own probe.
    TInSPI spi(PluginPath("vlm_nounwind"));
    const std::vector<char> data = TinyPicture();
    EXPECT_NE(spi.IsSupported("", reinterpret_cast<uintptr_t>(data.data())), 0);
}

#endif

// ---- Exceptions other than faults ----

TEST(SPIFaults, EveryExceptionButAnInformationalOneIsContained) {
    const struct {
        unsigned long code;
        bool contained;
        const char* why;
    } cases[] = {
        {EXCEPTION_ACCESS_VIOLATION, true, "an access violation"},
        {EXCEPTION_DATATYPE_MISALIGNMENT, true, "a misaligned access (warning severity)"},
        {EXCEPTION_BREAKPOINT, true, "a breakpoint with no debugger"},
        {0xE06D7363, true, "a C++ exception of another compiler's runtime"},
        {0x20474343, true, "a C++ exception of this compiler's runtime (success severity)"},
        {0x0EEDFADE, true, "another language's exception"},
        {0xE0000001, true, "an application's own RaiseException"},
        {0x40010006, false, "debug output"},
        {0x4001000A, false, "wide debug output"},
        {0x406D1388, false, "a thread name for the debugger"},
    };
    for (const auto& c : cases) EXPECT_EQ(spi_detail::IsContainedException(c.code), c.contained) << c.why;
}

struct RaiseCase {
    const char* plugin;
    const char* code;
};

void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.plugin; }

class SPIRaised : public testing::TestWithParam<RaiseCase> {};

TEST_P(SPIRaised, AnExceptionLeavingAPluginRaisesAndTheWrapperStaysUsable) {
    VELMIRA_SKIP_UNLESS_FAULTS_DISPATCH();
    const RaiseCase& c = GetParam();
    TInSPI spi(PluginPath(c.plugin));
    char data[kIsSupportedBytes] = "VTP1";
    for (int round = 0; round < 2; ++round) {
        HLOCAL info = nullptr, bits = nullptr;
        try {
            spi.GetPicture(data, 4, kDataInMemory, info, bits, nullptr, 0);
            ADD_FAILURE() << c.plugin << ": no exception";
        } catch (const ESPIPluginFault& e) {
            EXPECT_EQ(e.Message().rfind(spi.FileName() + ":GetPicture ", 0), 0u) << e.Message();
            EXPECT_NE(e.Message().find(c.code), std::string::npos) << e.Message();
        }
    }
    char kind[kInfoBufferBytes] = {};
    EXPECT_EQ(spi.GetPluginInfo(kInfoKind, kind, kInfoBufferLength), 4) << c.plugin;
}

INSTANTIATE_TEST_SUITE_P(Table, SPIRaised,
                         testing::Values(RaiseCase{"vlm_raisecxx", "0xE06D7363"},
                                         RaiseCase{"vlm_raiseerror", "0xE0000001"},
                                         RaiseCase{"vlm_raiselanguage", "0x0EEDFADE"}
#if defined(_WIN64)
                                         ,
                                         RaiseCase{"vlm_throwcxx", "0x20474343"}
#endif
                                         ));

// ---- Calls from several threads ----

struct TTimedCall {
    std::chrono::steady_clock::time_point Inside, End;
};

// Notes when the plug-in first reports progress, inside its call, and stops it after half a second.
int __stdcall StopSlowCall(int num, int, intptr_t data) {
    if (num == 0) reinterpret_cast<TTimedCall*>(data)->Inside = std::chrono::steady_clock::now();
    return num >= 5 ? 1 : 0;
}

// Plug-ins promise nothing about threads: two threads' calls into one library come one after the
// other, into two libraries (two files of the same plug-in) at once.
TEST(SPIThreads, CallsIntoOneLibraryAreMadeOneAtATimeAndIntoTwoAtOnce) {
    TScratchFolder folder;
    const TInSPI first(folder.Copy("vlm_slow", "vlm_slow_a.spi"));
    const TInSPI second(folder.Copy("vlm_slow", "vlm_slow_b.spi"));
    const std::vector<char> data = TinyPicture();
    for (const bool twoLibraries : {false, true}) {
        SCOPED_TRACE(twoLibraries ? "two libraries" : "one library");
        TTimedCall calls[2];
        const auto run = [&](int i) {
            const TInSPI& spi = i == 1 && twoLibraries ? second : first;
            HLOCAL info = nullptr, bits = nullptr;
            EXPECT_EQ(spi.GetPicture(data.data(), static_cast<intptr_t>(data.size()), kDataInMemory, info, bits,
                                     &StopSlowCall, reinterpret_cast<intptr_t>(&calls[i])),
                      VLM_ABORTED);
            calls[i].End = std::chrono::steady_clock::now();
        };
        std::thread a(run, 0), b(run, 1);
        a.join();
        b.join();
        const bool overlapped = std::max(calls[0].Inside, calls[1].Inside) < std::min(calls[0].End, calls[1].End);
        EXPECT_EQ(overlapped, twoLibraries);
    }
}

// ---- Loading a library ----

TEST(SPILoading, CriticalErrorBoxesAreOffWhileAPluginLoads) {
    TScratchFolder folder;
    const std::string path = folder.Copy("vlm_basic", "errormode.spi");  // a fresh load: its start-up runs
    const UINT before = GetThreadErrorMode();
    const TInSPI spi(path);
    EXPECT_NE(StateOf(spi).ErrorModeAtLoad & SEM_FAILCRITICALERRORS, 0u);
    EXPECT_EQ(GetThreadErrorMode(), before) << "the thread's own mode comes back";
}

TEST(SPILoading, APluginsLibrariesAreFoundBesideItAndNeverInTheCurrentFolder) {
    const std::string withDependency = PluginFolder() + "\\withdep";
    {
        // The plug-in alone, the library it needs in the current folder only.
        TScratchFolder lone;
        const std::string path = lone.Copy("withdep\\vlm_needsdep", "needsdep.spi");
        TCurrentDirectory current(withDependency);
        EXPECT_EQ(CreateSPI(path), nullptr);
        EXPECT_FALSE(IsLoaded(path));
    }
    TScratchFolder elsewhere;
    TCurrentDirectory current(elsewhere.Path());
    const std::unique_ptr<TSPI> spi = CreateSPI(withDependency + "\\vlm_needsdep.spi");
    ASSERT_NE(spi, nullptr) << "the library beside the plug-in";
    EXPECT_EQ(spi->APIVersion(), "00IN");
}

TEST(SPIFpu, APluginCannotChangeTheFloatingPointControlState) {
    const unsigned short controlWord = X87ControlWord();
    const unsigned mxcsr = Mxcsr();
    const std::unique_ptr<TSPI> spi = CreateSPI(PluginPath("vlm_fpu"));
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(X87ControlWord(), controlWord);
    EXPECT_EQ(Mxcsr(), mxcsr);
    char kind[kInfoBufferBytes] = {};
    spi->GetPluginInfo(kInfoKind, kind, kInfoBufferLength);
    EXPECT_EQ(X87ControlWord(), controlWord);
    EXPECT_EQ(Mxcsr(), mxcsr);
    // Extended precision still holds: 1 + 2^-60 differs from 1 only with a 64-bit significand.
    volatile long double tiny = 0x1p-60L;
    EXPECT_NE(1.0L + tiny, 1.0L);
}

}  // namespace
}  // namespace velmira
