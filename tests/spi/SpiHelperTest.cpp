// 32-bit plug-ins in the 64-bit program: wrapped from what the helper process answers, their
// entry points answer as the plug-in would in process, and whatever ends or stalls the helper
// fails only the call. The tests share one helper where they can (a 32-bit process takes a
// minute to start under the emulation here); the ones that end it come last.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SpiTestSupport.h"
#include "TestPictures.h"
#include "spi/SpiHelper_win.h"
#include "spi/Spis.h"

#if defined(_WIN64)

namespace velmira {
namespace {

using namespace spitest;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A wrapper of the 32-bit test plug-in through the shared helper.
std::unique_ptr<TSPI> InHelper(const std::string& name) {
    KeepHelperRunning();
    std::string refusal;
    std::unique_ptr<TSPI> spi = CreateHelperSPI(Plugin32Path(name), refusal);
    EXPECT_TRUE(spi) << name << ": " << refusal;
    return spi;
}

TInSPI& Filter(const std::unique_ptr<TSPI>& spi) { return dynamic_cast<TInSPI&>(*spi); }

std::vector<std::string> Items(const TStringList& list) { return {list.begin(), list.end()}; }

std::string Info(const TSPI& spi, int infoNo) {
    char buffer[kInfoBufferBytes] = {};
    const int length = spi.GetPluginInfo(infoNo, buffer, kInfoBufferLength);
    return length > 0 ? std::string(buffer) : std::string("(nothing)");
}

// Whether the process of that id has ended (or never was).
bool Ended(unsigned long id) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return true;
    const bool ended = WaitForSingleObject(process, 10'000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool Running(unsigned long id) {
    const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

struct TProgressLog {
    int Calls = 0;
    int Answer = 0;
    intptr_t Data = 0;
};

int __stdcall LoggingProgress(int, int, intptr_t data) {
    auto* log = reinterpret_cast<TProgressLog*>(data);
    ++log->Calls;
    log->Data = data;
    return log->Answer;
}

// ---- What a plug-in says of itself ----

TEST(SPIHelper, EachKindIsWrappedAsInProcessWithTheSameTexts) {
    const char* names[] = {"vlm_basic", "vlm_multi", "vlm_half", "vlm_lowerkind", "vlm_am", "vlm_xn", "vlm_nokind"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::unique_ptr<TSPI> helper = InHelper(name);
        const std::unique_ptr<TSPI> local = CreateSPI(PluginPath(name));  // the 64-bit build of the same source
        ASSERT_TRUE(helper && local);
        EXPECT_TRUE(helper->RunsInHelper());
        EXPECT_FALSE(local->RunsInHelper());
        EXPECT_EQ(helper->Handle(), nullptr);
        EXPECT_EQ(helper->FileName(), Plugin32Path(name));
        EXPECT_EQ(helper->APIVersion(), local->APIVersion());
        EXPECT_EQ(helper->PluginName(), local->PluginName());
        EXPECT_EQ(Items(helper->GetExtNames()), Items(local->GetExtNames()));
        EXPECT_EQ(Items(helper->GetFileTypes()), Items(local->GetFileTypes()));
        EXPECT_EQ(dynamic_cast<TInSPI*>(helper.get()) != nullptr, dynamic_cast<TInSPI*>(local.get()) != nullptr);
        EXPECT_EQ(dynamic_cast<TAmSPI*>(helper.get()) != nullptr, dynamic_cast<TAmSPI*>(local.get()) != nullptr);
        EXPECT_EQ(dynamic_cast<TXnSPI*>(helper.get()) != nullptr, dynamic_cast<TXnSPI*>(local.get()) != nullptr);
        // The kind, the description and the listed formats; nothing past the lists.
        for (int infoNo = 0; infoNo < kInfoFirstPattern + 2 * local->GetExtNames().Count(); ++infoNo)
            EXPECT_EQ(Info(*helper, infoNo), Info(*local, infoNo)) << infoNo;
        EXPECT_EQ(Info(*helper, kInfoFirstPattern + 2 * local->GetExtNames().Count()), "(nothing)");
    }
}

TEST(SPIHelper, APluginThatCannotBeUsedIsRefusedWithItsReason) {
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {{"vlm_nogetplugininfo", "認識できないSusie Pluginです"},
                 {"vlm_noissupported", "認識できないSusie Pluginです"},
                 {"vlm_nosuchfile", "Susie Pluginがロードできませんでした"}};
    KeepHelperRunning();
    for (const auto& c : cases) {
        std::string refusal;
        EXPECT_EQ(CreateHelperSPI(Plugin32Path(c.name), refusal), nullptr) << c.name;
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(c.name), std::string::npos) << refusal;
    }
}

TEST(SPIHelper, AFaultInsideThePluginIsContainedInTheHelper) {
    KeepHelperRunning();
    const unsigned long helper = spi_detail::HelperProcessId();
    ASSERT_NE(helper, 0u);
    std::string refusal;
    try {
        CreateHelperSPI(Plugin32Path("vlm_faultinfo"), refusal);
        ADD_FAILURE() << "no exception";
    } catch (const ESPIPluginFault& e) {
        EXPECT_NE(e.Message().find(":GetPluginInfo failed inside the Susie plug-in (exception 0xC"),
                  std::string::npos)
            << e.Message();
    }
    const std::unique_ptr<TSPI> faulting = InHelper("vlm_faultpicture");
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    HLOCAL info = nullptr, bits = nullptr;
    try {
        Filter(faulting).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                                    kDataInMemory, info, bits, nullptr, 0);
        ADD_FAILURE() << "no exception";
    } catch (const ESPIPluginFault& e) {
        EXPECT_EQ(e.Message().rfind(Plugin32Path("vlm_faultpicture") + ":GetPicture failed inside", 0), 0u)
            << e.Message();
    }
    EXPECT_EQ(spi_detail::HelperProcessId(), helper) << "the same helper goes on";
    const std::unique_ptr<TSPI> basic = InHelper("vlm_basic");
    EXPECT_EQ(Filter(basic).IsSupported("a.vtp", reinterpret_cast<uintptr_t>(Bytes(2048, 'V').data())), 0);
}

// ---- The entry points ----

TEST(SPIHelper, IsSupportedGetsTheFileNameAndTheFirst2048Bytes) {
    const std::unique_ptr<TSPI> echo = InHelper("vlm_echohead");
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
    const struct {
        const char* name;
        size_t changed;  // a byte changed before the call
    } cases[] = {{"a.vtp", 0}, {"", 5}, {"C:\\pictures\\b.vtp", 2047}};
    for (const auto& c : cases) {
        data[c.changed] ^= 0x5A;
        EXPECT_EQ(Filter(echo).IsSupported(c.name, reinterpret_cast<uintptr_t>(data.data())),
                  VlmHeadHash(c.name, data.data()))
            << c.name;
    }
    const std::unique_ptr<TSPI> basic = InHelper("vlm_basic");
    Bytes picture = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    picture.resize(2048);
    EXPECT_EQ(Filter(basic).IsSupported("a.vtp", reinterpret_cast<uintptr_t>(picture.data())), VLM_SUPPORTED);
    picture[0] = 'X';
    EXPECT_EQ(Filter(basic).IsSupported("a.vtp", reinterpret_cast<uintptr_t>(picture.data())), 0);
}

TEST(SPIHelper, GetPictureInfoGivesTheNumbersAndTheTextAsALocalBlock) {
    const struct {
        const char* name;
        const char* magic;
        const char* text;
    } cases[] = {{"vlm_basic", "VTP1", "abc"}, {"vlm_prefixed", "VTPM", "vtm-info"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<TSPI> spi = InHelper(c.name);
        const Bytes data = Vtp(test::RandomPicture(5, 3), VLM_SHAPE_BOTTOM_UP_24, c.magic);
        const char* buffer = reinterpret_cast<const char*>(data.data());
        TLiveLocalBlocks host(GetModuleHandleW(nullptr));
        ASSERT_TRUE(host.Hooked());
        TPictureInfo info{};
        ASSERT_EQ(Filter(spi).GetPictureInfo(buffer, static_cast<intptr_t>(data.size()), kDataInMemory, info), 0);
        EXPECT_EQ(info.Width, 5);
        EXPECT_EQ(info.Height, 3);
        EXPECT_EQ(info.ColorDepth, 24);
        ASSERT_NE(info.HInfo, nullptr);
        EXPECT_EQ(host.Live(), 1) << "the text, a block of this process";
        EXPECT_EQ(TakePictureText(info.HInfo), c.text);
        EXPECT_EQ(host.Live(), 0);
        EXPECT_EQ(Filter(spi).GetPictureInfo(buffer, 11, kDataInMemory, info), VLM_BROKEN) << "cut short";
        EXPECT_EQ(Filter(spi).GetPictureInfo(buffer, static_cast<intptr_t>(data.size()), 0, info), kResultNotImplemented)
            << "a file name is not handed to another process";
    }
}

TEST(SPIHelper, GetPictureHandsOverTheBlocksOfThePluginAndForwardsProgress) {
    const std::unique_ptr<TSPI> helper = InHelper("vlm_basic");
    const TInSPI local(PluginPath("vlm_basic"));
    const Bytes data = Vtp(test::RandomPicture(7, 5), VLM_SHAPE_TOP_DOWN_24);
    const char* buffer = reinterpret_cast<const char*>(data.data());
    const intptr_t length = static_cast<intptr_t>(data.size());

    HLOCAL expectedInfo = nullptr, expectedBits = nullptr;
    ASSERT_EQ(local.GetPicture(buffer, length, kDataInMemory, expectedInfo, expectedBits, nullptr, 0), 0);
    const TLocalMemory ownedExpectedInfo(expectedInfo), ownedExpectedBits(expectedBits);

    TLiveLocalBlocks host(GetModuleHandleW(nullptr));
    ASSERT_TRUE(host.Hooked());
    TProgressLog log;
    HLOCAL info = nullptr, bits = nullptr;
    ASSERT_EQ(Filter(helper).GetPicture(buffer, length, kDataInMemory, info, bits, &LoggingProgress,
                                        reinterpret_cast<intptr_t>(&log)),
              0);
    EXPECT_EQ(log.Calls, 2) << "before and after decoding";
    EXPECT_EQ(log.Data, reinterpret_cast<intptr_t>(&log));
    EXPECT_EQ(host.Live(), 2);
    {
        const TLocalMemory ownedInfo(info), ownedBits(bits);
        for (const auto& [got, expected] : {std::pair{info, expectedInfo}, std::pair{bits, expectedBits}}) {
            ASSERT_EQ(LocalSize(got), LocalSize(expected));
            const TLocalLock a(got), b(expected);
            ASSERT_TRUE(a.Address() && b.Address());
            EXPECT_EQ(std::memcmp(a.Address(), b.Address(), LocalSize(got)), 0);
        }
    }
    EXPECT_EQ(host.Live(), 0);

    log = TProgressLog{0, 1, 0};
    EXPECT_EQ(Filter(helper).GetPicture(buffer, length, kDataInMemory, info, bits, &LoggingProgress,
                                        reinterpret_cast<intptr_t>(&log)),
              VLM_ABORTED)
        << "the host's answer reaches the plug-in";
    EXPECT_EQ(log.Calls, 1);
    EXPECT_EQ(host.Live(), 0);
}

// ---- A helper that ends, stalls or lies (each starts a helper of its own) ----

TEST(SPIHelperEnds, APluginThatEndsTheHelperFailsTheCallAndTheNextPictureOpensInAFreshHelper) {
    const struct {
        const char* name;
        const char* why;
    } cases[] = {{"vlm_killprocess", "a crash that nothing contains"}, {"vlm_exitprocess", "ExitProcess"}};
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    const char* buffer = reinterpret_cast<const char*>(data.data());
    const intptr_t length = static_cast<intptr_t>(data.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::unique_ptr<TSPI> ending = InHelper(c.name);
        const std::unique_ptr<TSPI> basic = InHelper("vlm_basic");
        const unsigned long first = spi_detail::HelperProcessId();
        HLOCAL info = nullptr, bits = nullptr;
        try {
            Filter(ending).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0);
            ADD_FAILURE() << "no exception";
        } catch (const ESPIPluginFault& e) {
            EXPECT_NE(e.Message().find("GetPicture failed in the plug-in's helper process (the helper process ended"),
                      std::string::npos)
                << e.Message();
        }
        EXPECT_TRUE(Ended(first));
        ASSERT_EQ(Filter(basic).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0), 0);
        const TLocalMemory ownedInfo(info), ownedBits(bits);
        EXPECT_NE(spi_detail::HelperProcessId(), first);
        EXPECT_NE(spi_detail::HelperProcessId(), 0u);
    }
}

TEST(SPIHelperEnds, APluginThatHangsIsEndedAfterTheTimeout) {
    const std::unique_ptr<TSPI> hanging = InHelper("vlm_hang");
    const unsigned long helper = spi_detail::HelperProcessId();
    const auto saved = PluginHangTimeout();
    SetPluginHangTimeout(3s);
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    HLOCAL info = nullptr, bits = nullptr;
    try {
        Filter(hanging).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                                   kDataInMemory, info, bits, nullptr, 0);
        ADD_FAILURE() << "no exception";
    } catch (const ESPIPluginFault& e) {
        EXPECT_NE(e.Message().find("no answer for 3000 ms: the helper process was ended"), std::string::npos)
            << e.Message();
    }
    SetPluginHangTimeout(saved);
    EXPECT_TRUE(Ended(helper));
    EXPECT_EQ(spi_detail::HelperProcessId(), 0u);
}

TEST(SPIHelperEnds, AHelperThatLiesAboutTheSizeOfItsBlocksFailsTheCall) {
    LetHelperGo();  // the next helper is the lying one
    ASSERT_EQ(spi_detail::HelperProcessId(), 0u);
    spi_detail::SetHelperProgram(TestBinaryFolder() + "\\velmira-spi32-liar.exe");
    std::string refusal;
    std::unique_ptr<TSPI> spi = CreateHelperSPI(Plugin32Path("vlm_basic"), refusal);
    ASSERT_TRUE(spi) << refusal;
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    TLiveLocalBlocks host(GetModuleHandleW(nullptr));
    ASSERT_TRUE(host.Hooked());
    HLOCAL info = nullptr, bits = nullptr;
    try {
        Filter(spi).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                               kDataInMemory, info, bits, nullptr, 0);
        ADD_FAILURE() << "no exception";
    } catch (const ESPIPluginFault& e) {
        EXPECT_NE(e.Message().find("failed in the plug-in's helper process"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(host.Live(), 0);
    spi.reset();
    spi_detail::SetHelperProgram("");
}

TEST(SPIHelperEnds, NoHelperIsLeftOnceTheCollectionIsDestroyed) {
    LetHelperGo();
    unsigned long helper = 0;
    {
        TSPIs spis;
        std::string refusal;
        spis.Add(CreateHelperSPI(Plugin32Path("vlm_basic"), refusal));
        spis.Add(CreateHelperSPI(Plugin32Path("vlm_am"), refusal));
        helper = spi_detail::HelperProcessId();
        ASSERT_NE(helper, 0u);
        EXPECT_TRUE(Running(helper));
    }
    EXPECT_TRUE(Ended(helper));
    EXPECT_EQ(spi_detail::HelperProcessId(), 0u);
}

}  // namespace
}  // namespace velmira

#endif
