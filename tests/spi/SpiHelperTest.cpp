// Third-party plug-ins in the 64-bit program: wrapped from what their helper process answers,
// their entry points answer as the plug-in would in process, and whatever ends or stalls the
// helper fails only the call, charged to the plug-in that caused it. Most tests take the 32-bit
// helper and share it where they can; the ones that end it come last. The 64-bit helper runs the
// 64-bit builds of the same test plug-ins, and each worker of a run has helpers of its own.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SpiTestSupport.h"
#include "TestPictures.h"
#include "spi/SpiHelper_win.h"
#include "spi/Spis.h"
#include "base/WinText.h"
#include "spibmp/Spibmp.h"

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

// The message of the ESPIPluginFault that GetPicture raises for data in memory; a failure, and an
// empty message, when the call returns. info and bits keep what the call left in them.
std::string GetPictureFault(const std::unique_ptr<TSPI>& spi, const Bytes& data, HLOCAL& info, HLOCAL& bits,
                            TProgressLog* log = nullptr) {
    try {
        Filter(spi).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                               kDataInMemory, info, bits, log ? &LoggingProgress : nullptr,
                               reinterpret_cast<intptr_t>(log));
        ADD_FAILURE() << "GetPicture returned instead of failing";
    } catch (const ESPIPluginFault& e) {
        return e.Message();
    }
    return {};
}

// The two blocks a GetPicture gave, as bytes; the blocks are freed.
std::pair<Bytes, Bytes> TakeBlocks(HLOCAL info, HLOCAL bits) {
    const TLocalMemory ownedInfo(info), ownedBits(bits);
    std::pair<Bytes, Bytes> taken;
    for (auto [block, bytes] : {std::pair{info, &taken.first}, std::pair{bits, &taken.second}}) {
        const TLocalLock lock(block);
        const auto* at = static_cast<const uint8_t*>(lock.Address());
        if (at) bytes->assign(at, at + LocalSize(block));
    }
    return taken;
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
    const std::string message = GetPictureFault(faulting, data, info, bits);
    EXPECT_EQ(message.rfind(Plugin32Path("vlm_faultpicture") + ":GetPicture failed inside", 0), 0u) << message;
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
        {
            // Up to the plug-in's first NUL, and a NUL of its own: an empty text is one NUL.
            const TLocalLock text(info.HInfo);
            const size_t length = std::strlen(c.text);
            ASSERT_EQ(LocalSize(info.HInfo), length + 1);
            EXPECT_EQ(std::memcmp(text.Address(), c.text, length + 1), 0);
        }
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

TEST(SPIHelper, APictureWhoseTwoBlocksAreOneIsRefusedAsInProcess) {
    const std::unique_ptr<TSPI> helper = InHelper("vlm_sameblock");
    const std::unique_ptr<TSPI> local = CreateSPI(PluginPath("vlm_sameblock"));
    ASSERT_TRUE(helper && local);
    const unsigned long helperId = spi_detail::HelperProcessId();
    const Bytes data = Vtp(test::RandomPicture(4, 3), VLM_SHAPE_BOTTOM_UP_24);
    TMemoryStream stream;
    stream.Write(data.data(), static_cast<int64_t>(data.size()));
    const struct {
        const char* road;
        TSPI* spi;
        HMODULE allocator;  // whose blocks the loader gets
    } cases[] = {{"in process", local.get(), local->Handle()}, {"in the helper", helper.get(), GetModuleHandleW(nullptr)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        TBitmap graphic;
        TInSPIAble loader(graphic);
        int received = 0;
        loader.SetLoadFromSPIProc([&](std::span<const uint8_t>, std::span<const uint8_t>, const TPictureInfoRec&,
                                      bool& done) {
            ++received;
            done = true;
        });
        TLiveLocalBlocks blocks(c.allocator);
        ASSERT_TRUE(blocks.Hooked());
        EXPECT_FALSE(loader.LoadFromStreamBySPI(stream, dynamic_cast<TInSPI&>(*c.spi)));
        EXPECT_EQ(received, 0) << "the header read as pixels";
        EXPECT_EQ(blocks.Live(), 0);
    }
    EXPECT_EQ(spi_detail::HelperProcessId(), helperId) << "the helper goes on";
}

TEST(SPIHelper, AFailedGetPictureInfoLeavesNoTextBlockOnEitherRoad) {
    const std::unique_ptr<TSPI> helper = InHelper("vlm_textfail");
    const std::unique_ptr<TSPI> local = CreateSPI(PluginPath("vlm_textfail"));
    ASSERT_TRUE(helper && local);
    const Bytes data = Vtp(test::RandomPicture(4, 3), VLM_SHAPE_BOTTOM_UP_24);
    {
        TLiveLocalBlocks host(GetModuleHandleW(nullptr));
        ASSERT_TRUE(host.Hooked());
        TPictureInfo info{};
        EXPECT_EQ(Filter(helper).GetPictureInfo(reinterpret_cast<const char*>(data.data()),
                                                static_cast<intptr_t>(data.size()), kDataInMemory, info),
                  VLM_BROKEN);
        EXPECT_EQ(info.HInfo, nullptr) << "no text for a call that failed";
        EXPECT_EQ(host.Live(), 0);
    }
    TMemoryStream stream;
    stream.Write(data.data(), static_cast<int64_t>(data.size()));
    const struct {
        const char* road;
        TSPI* spi;
        HMODULE allocator;
    } cases[] = {{"in process", local.get(), local->Handle()}, {"in the helper", helper.get(), GetModuleHandleW(nullptr)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.road);
        TBitmap graphic;
        TInSPIAble loader(graphic);
        bool infoValid = true;
        loader.SetLoadFromSPIProc([&](std::span<const uint8_t>, std::span<const uint8_t>, const TPictureInfoRec& info,
                                      bool& done) {
            infoValid = info.InfoValid;
            done = true;
        });
        TLiveLocalBlocks blocks(c.allocator);
        ASSERT_TRUE(blocks.Hooked());
        EXPECT_TRUE(loader.LoadFromStreamBySPI(stream, dynamic_cast<TInSPI&>(*c.spi)));
        EXPECT_FALSE(infoValid);
        EXPECT_EQ(blocks.Live(), 0) << "the text block of the failed call is freed";
    }
}

// The current user's security identifier as text ("S-1-5-21-...").
std::string UserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const TKernelHandle owned(token);
    DWORD bytes = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &bytes);
    std::vector<unsigned char> user(bytes + sizeof(TOKEN_USER));
    if (!GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &bytes)) return {};
    char* text = nullptr;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
    std::string sid(text);
    LocalFree(text);
    return sid;
}

// Whether the pipe's name is the fixed stem and 32 hexadecimal digits, nothing of this process.
bool RandomPipeName(const std::string& name) {
    const std::string stem = "\\\\.\\pipe\\velmira-spi32-";
    if (name.size() != stem.size() + 32 || name.compare(0, stem.size(), stem) != 0) return false;
    return name.find_first_not_of("0123456789abcdef", stem.size()) == std::string::npos;
}

TEST(SPIHelper, ThePipeHasARandomNameAndOnlyTheCurrentUserMayOpenIt) {
    KeepHelperRunning();
    const std::string name = spi_detail::HelperPipeName();
    EXPECT_TRUE(RandomPipeName(name)) << name;
    const std::string sid = UserSid();
    ASSERT_FALSE(sid.empty());
    const std::string access = spi_detail::HelperPipeAccess();
    // Protected from inheritance, two entries: the first allows the user, the second allows the
    // owner (OWNER RIGHTS, "OW" or S-1-3-4) only to read the descriptor, which the user's entry
    // allows already, in place of the owner's implicit right to change the access list.
    EXPECT_EQ(access.rfind("D:P(A;;", 0), 0u) << access;
    const size_t second = access.find("(", access.find("(") + 1);
    ASSERT_NE(second, std::string::npos) << access;
    EXPECT_EQ(access.find("(", second + 1), std::string::npos) << access;
    EXPECT_NE(access.find(";;;" + sid + ")"), std::string::npos) << access << " for " << sid;
    EXPECT_LT(access.find(";;;" + sid + ")"), second) << access;
    const std::string ownerEntry = access.substr(second);
    EXPECT_TRUE(ownerEntry == "(A;;RC;;;OW)" || ownerEntry == "(A;;RC;;;S-1-3-4)") << access;
    // The user owns it, not the token's default owner (Administrators, when elevated).
    EXPECT_EQ(spi_detail::HelperPipeOwner(), "O:" + sid);
}

// ---- A helper that ends, stalls or lies (each starts a helper of its own) ----

TEST(SPIHelperEnds, AHelperThatEndedBetweenCallsIsReplacedAtTheNextCall) {
    const std::unique_ptr<TSPI> basic = InHelper("vlm_basic");
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    const char* buffer = reinterpret_cast<const char*>(data.data());
    const intptr_t length = static_cast<intptr_t>(data.size());
    Bytes head = data;
    head.resize(2048);
    const struct {
        const char* call;
        std::function<void()> run;
    } cases[] = {
        {"IsSupported",
         [&] { EXPECT_EQ(Filter(basic).IsSupported("a.vtp", reinterpret_cast<uintptr_t>(head.data())), VLM_SUPPORTED); }},
        {"GetPicture", [&] {
             HLOCAL info = nullptr, bits = nullptr;
             EXPECT_EQ(Filter(basic).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0), 0);
             const TLocalMemory ownedInfo(info), ownedBits(bits);
             EXPECT_TRUE(info && bits);
         }}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const unsigned long first = spi_detail::HelperProcessId();
        ASSERT_NE(first, 0u);
        const TKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, first));
        ASSERT_TRUE(process);
        ASSERT_TRUE(TerminateProcess(process.Get(), 9));
        ASSERT_EQ(WaitForSingleObject(process.Get(), 10'000), WAIT_OBJECT_0);
        const std::string pipe = spi_detail::HelperPipeName();
        try {
            c.run();
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message();
        }
        EXPECT_NE(spi_detail::HelperProcessId(), first);
        EXPECT_NE(spi_detail::HelperProcessId(), 0u);
        EXPECT_NE(spi_detail::HelperPipeName(), pipe) << "each helper has a pipe of its own name";
        EXPECT_TRUE(RandomPipeName(spi_detail::HelperPipeName())) << spi_detail::HelperPipeName();
    }
}

TEST(SPIHelperEnds, AnUnhandledFaultOnAThreadOfThePluginEndsTheHelperWithTheFaultsCode) {
    const std::unique_ptr<TSPI> faulting = InHelper("vlm_threadfault");
    const unsigned long helper = spi_detail::HelperProcessId();
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    HLOCAL info = nullptr, bits = nullptr;
    const std::string message = GetPictureFault(faulting, data, info, bits);
    EXPECT_NE(message.find("GetPicture failed in the plug-in's helper process (the helper process ended "
                           "(exit code 0xC000001D)"),
              std::string::npos)
        << message;
    EXPECT_TRUE(Ended(helper));
    EXPECT_EQ(spi_detail::HelperProcessId(), 0u);
}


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
        const std::string message = GetPictureFault(ending, data, info, bits);
        EXPECT_NE(message.find("GetPicture failed in the plug-in's helper process (the helper process ended"),
                  std::string::npos)
            << message;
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
    const std::string message = GetPictureFault(hanging, data, info, bits);
    EXPECT_NE(message.find("no answer for 3000 ms: the helper process was ended"), std::string::npos) << message;
    SetPluginHangTimeout(saved);
    EXPECT_TRUE(Ended(helper));
    EXPECT_EQ(spi_detail::HelperProcessId(), 0u);
}

TEST(SPIHelperEnds, ACallThatGoesOnPastItsLimitIsEndedThoughThePluginReportsProgress) {
    const std::unique_ptr<TSPI> slow = InHelper("vlm_slow");
    const unsigned long helper = spi_detail::HelperProcessId();
    const auto saved = PluginPictureCallLimit();
    SetPluginPictureCallLimit(3s);
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    TProgressLog log;
    HLOCAL info = nullptr, bits = nullptr;
    const std::string message = GetPictureFault(slow, data, info, bits, &log);
    EXPECT_NE(message.find("(the call took longer than its limit of 3000 ms: the helper process was ended; charged to this plug-in)"),
              std::string::npos)
        << message;
    SetPluginPictureCallLimit(saved);
    EXPECT_GT(log.Calls, 0) << "the plug-in reported progress all along";
    EXPECT_TRUE(Ended(helper));
    EXPECT_EQ(spi_detail::HelperProcessId(), 0u);
}

TEST(SPIHelperEnds, AHelperThatLiesAboutItsBlocksFailsTheCallAndIsEnded) {
    const struct {
        const wchar_t* lie;  // the lying helper's VELMIRA_HELPER_LIE
        const char* why;
        bool honestFirst;  // a picture comes through before the lie
    } cases[] = {{L"", "the blocks are said to be longer than their section", false},
                 {L"reserve", "a section whose pages were never committed", false},
                 {L"kept", "the blocks are said to lie in a kept section there is none of", false},
                 {L"grow", "the blocks are said to run past the kept section", true},
                 {L"file", "the blocks lie in a section backed by a file, whose pages may fail to read", false}};
    LetHelperGo();  // the next helpers are the lying one
    ASSERT_EQ(spi_detail::HelperProcessId(), 0u);
    spi_detail::SetHelperProgram(TestBinaryFolder() + "\\velmira-spi32-liar.exe");
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SetEnvironmentVariableW(L"VELMIRA_HELPER_LIE", *c.lie ? c.lie : nullptr);
        std::string refusal;
        std::unique_ptr<TSPI> spi = CreateHelperSPI(Plugin32Path("vlm_basic"), refusal);
        ASSERT_TRUE(spi) << refusal;
        const unsigned long liar = spi_detail::HelperProcessId();
        if (c.honestFirst) {
            HLOCAL blocks[2] = {};
            ASSERT_EQ(Filter(spi).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                                             kDataInMemory, blocks[0], blocks[1], nullptr, 0),
                      0);
            EXPECT_FALSE(TakeBlocks(blocks[0], blocks[1]).second.empty());
        }
        TLiveLocalBlocks host(GetModuleHandleW(nullptr));
        ASSERT_TRUE(host.Hooked());
        HLOCAL info = nullptr, bits = nullptr;
        const std::string message = GetPictureFault(spi, data, info, bits);
        EXPECT_NE(message.find("GetPicture failed in the plug-in's helper process (decoded blocks"), std::string::npos)
            << message;
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(bits, nullptr);
        EXPECT_EQ(host.Live(), 0);
        EXPECT_TRUE(Ended(liar)) << "a helper that lied is not talked to again";
        spi.reset();
    }
    SetEnvironmentVariableW(L"VELMIRA_HELPER_LIE", nullptr);
    spi_detail::SetHelperProgram("");
}

TEST(SPIHelperEnds, APluginThatEndsTheHelperThreeTimesInARowIsSetAside) {
    // A copy of its own, so that no other test's calls count.
    const test::ScratchDir folder;
    const std::string path = folder.File("vlm_killagain.spi");
    ASSERT_TRUE(CopyFileW(WideFromUtf8(Plugin32Path("vlm_killprocess")).c_str(), WideFromUtf8(path).c_str(), FALSE));
    KeepHelperRunning();
    std::string refusal;
    const std::unique_ptr<TSPI> ending = CreateHelperSPI(path, refusal);
    ASSERT_TRUE(ending) << refusal;
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    for (int call = 1; call <= 4; ++call) {
        SCOPED_TRACE(call);
        const unsigned long before = spi_detail::HelperProcessId();
        HLOCAL info = nullptr, bits = nullptr;
        const std::string message = GetPictureFault(ending, data, info, bits);
        const char* expected = call <= 3 ? "GetPicture failed in the plug-in's helper process (the helper process ended"
                                         : "GetPicture failed in the plug-in's helper process (set aside for the rest "
                                           "of the run: it ended the helper process in 3 pictures in a row)";
        EXPECT_NE(message.find(expected), std::string::npos) << message;
        if (call == 4) {
            EXPECT_EQ(spi_detail::HelperProcessId(), before) << "no helper was started for it";
        }
    }
}

// A helper that does not start is not tried again for every plug-in of a picture: only once its
// back-off has passed (a second the first time), as at a run's next picture, or a search began.
TEST(SPIHelperEnds, AHelperThatDoesNotStartIsTriedAgainAfterItsBackOffOrAtTheNextSearch) {
    LetHelperGo();
    ASSERT_EQ(spi_detail::HelperProcessId(), 0u);
    spi_detail::SetHelperProgram(TestBinaryFolder() + "\\no-such-helper.exe");
    std::vector<std::string> messages;
    const auto attempt = [&] {
        std::string refusal;
        try {
            CreateHelperSPI(Plugin32Path("vlm_basic"), refusal);
            ADD_FAILURE() << "no exception";
        } catch (const ESPIPluginFault& e) {
            messages.push_back(e.Message());
        }
    };
    attempt();
    attempt();  // at once: the back-off
    spi_detail::ForgetFailedHelperStart();
    attempt();  // a search began
    attempt();  // at once again
    std::this_thread::sleep_for(1200ms);
    attempt();  // the back-off has passed
    spi_detail::ForgetFailedHelperStart();  // the tests after this one start the real helper
    spi_detail::SetHelperProgram("");
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_NE(messages[0].find("no-such-helper.exe"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find("not tried again"), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("no-such-helper.exe: "), std::string::npos) << messages[1];
    EXPECT_NE(messages[1].find("(not tried again for 1000 ms after it failed)"), std::string::npos) << messages[1];
    EXPECT_EQ(messages[2], messages[0]) << "tried again after a search began";
    EXPECT_NE(messages[3].find("not tried again"), std::string::npos) << messages[3];
    EXPECT_EQ(messages[4], messages[0]) << "tried again once the back-off passed";
}

TEST(SPIHelperEnds, AHelperThatCannotJoinItsJobRunsOutsideItAndEndsWithTheLastWrapper) {
    const struct {
        int failures;  // attempts to put the helper in its job that fail
        bool inJob;
        const char* why;
    } cases[] = {{1, true, "started again outside the program's job, then put in its own"},
                 {2, false, "no job: ended when the last wrapper goes"}};
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LetHelperGo();
        ASSERT_EQ(spi_detail::HelperProcessId(), 0u);
        spi_detail::FailJobAssignments(c.failures);
        std::string refusal;
        std::unique_ptr<TSPI> spi;
        try {
            spi = CreateHelperSPI(Plugin32Path("vlm_basic"), refusal);
        } catch (const Exception& e) {
            ADD_FAILURE() << e.Message();
        }
        spi_detail::FailJobAssignments(0);
        ASSERT_TRUE(spi) << refusal;
        const unsigned long helper = spi_detail::HelperProcessId();
        EXPECT_EQ(spi_detail::HelperInJob(), c.inJob);
        HLOCAL info = nullptr, bits = nullptr;
        EXPECT_EQ(Filter(spi).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                                         kDataInMemory, info, bits, nullptr, 0),
                  0);
        const TLocalMemory ownedInfo(info), ownedBits(bits);
        spi.reset();
        EXPECT_TRUE(Ended(helper));
    }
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

// ---- 64-bit plug-ins in the 64-bit helper ----

// A wrapper of the 64-bit build of a test plug-in through the 64-bit helper.
std::unique_ptr<TSPI> In64BitHelper(const std::string& path) {
    std::string refusal;
    std::unique_ptr<TSPI> spi = CreateHelperSPI(path, refusal, THelperArch::X64);
    EXPECT_TRUE(spi) << path << ": " << refusal;
    return spi;
}

TEST(SPIHelper64, APluginInTheHelperGivesWhatItGivesInProcess) {
    const std::unique_ptr<TSPI> helper = In64BitHelper(PluginPath("vlm_basic"));
    const TInSPI local(PluginPath("vlm_basic"));
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->HelperBits(), 64);
    EXPECT_EQ(helper->Handle(), nullptr);
    EXPECT_EQ(Items(helper->GetExtNames()), Items(local.GetExtNames()));
    EXPECT_EQ(helper->PluginName(), local.PluginName());
    EXPECT_NE(spi_detail::HelperProcessId(THelperArch::X64), 0u);
    EXPECT_NE(spi_detail::HelperProcessId(THelperArch::X64), spi_detail::HelperProcessId(THelperArch::X86));
    const Bytes data = Vtp(test::RandomPicture(7, 5), VLM_SHAPE_TOP_DOWN_24);
    const char* buffer = reinterpret_cast<const char*>(data.data());
    HLOCAL info = nullptr, bits = nullptr, localInfo = nullptr, localBits = nullptr;
    ASSERT_EQ(Filter(helper).GetPicture(buffer, static_cast<intptr_t>(data.size()), kDataInMemory, info, bits, nullptr, 0), 0);
    ASSERT_EQ(local.GetPicture(buffer, static_cast<intptr_t>(data.size()), kDataInMemory, localInfo, localBits, nullptr, 0), 0);
    EXPECT_EQ(TakeBlocks(info, bits), TakeBlocks(localInfo, localBits));
}

// GetPicture after GetPictureInfo of the same bytes crosses in the section the first call used (a
// kept one, or for a picture too large to keep, the one GetPictureInfo made); bytes changed in
// between, at the same address, are the ones it decodes.
TEST(SPIHelper64, GetPictureDecodesTheBytesAsTheyAreAtItsCall) {
    const std::unique_ptr<TSPI> helper = In64BitHelper(PluginPath("vlm_basic"));
    const TInSPI local(PluginPath("vlm_basic"));
    ASSERT_TRUE(helper);
    for (const int side : {6, 4096}) {
        SCOPED_TRACE(side == 6 ? "a small picture" : "a picture too large to keep");
        const Bytes first = Vtp(test::RandomPicture(side, side, 1), VLM_SHAPE_TOP_DOWN_24);
        const Bytes second = Vtp(test::RandomPicture(side, side, 2), VLM_SHAPE_TOP_DOWN_24);
        ASSERT_EQ(first.size(), second.size());
        ASSERT_NE(first, second);
        Bytes buffer = first;
        const char* address = reinterpret_cast<const char*>(buffer.data());
        const intptr_t length = static_cast<intptr_t>(buffer.size());
        for (const bool changed : {false, true}) {
            SCOPED_TRACE(changed ? "changed in between" : "the same bytes");
            buffer = first;
            TPictureInfo info{};
            ASSERT_EQ(Filter(helper).GetPictureInfo(address, length, kDataInMemory, info), 0);
            TakePictureText(info.HInfo);
            if (changed) std::copy(second.begin(), second.end(), buffer.begin());
            HLOCAL blocks[2] = {}, expected[2] = {};
            ASSERT_EQ(Filter(helper).GetPicture(address, length, kDataInMemory, blocks[0], blocks[1], nullptr, 0), 0);
            ASSERT_EQ(local.GetPicture(address, length, kDataInMemory, expected[0], expected[1], nullptr, 0), 0);
            EXPECT_TRUE(TakeBlocks(blocks[0], blocks[1]) == TakeBlocks(expected[0], expected[1]));
        }
    }
}

// The sections that the picture's bytes and its blocks cross in stay mapped from call to call and
// are used again when the next picture fits them. Pictures smaller and larger than the last, and one
// too large to keep (whose sections are let go), each decode as in process, on both roads.
TEST(SPIHelper64, PicturesOfEverySizeInTurnDecodeAsInProcess) {
    const std::unique_ptr<TSPI> helper = In64BitHelper(PluginPath("vlm_basic"));
    const TInSPI local(PluginPath("vlm_basic"));
    ASSERT_TRUE(helper);
    const struct {
        int width, height;
        int kept;  // of the picture's two calls, how many cross in kept sections, each way (-1: any)
        const char* what;
    } steps[] = {
        {300, 200, -1, "the first picture: new sections unless earlier tests left larger ones"},
        {6, 4, 2, "a smaller one, in the kept sections"},
        {5, 3, 2, "smaller again"},
        {400, 300, 1, "a larger one: new sections, kept for the second call"},
        {4096, 4096, 0, "one too large to keep"},
        {7, 5, 1, "a small one after it: new sections again"},
    };
    unsigned seed = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const Bytes data = Vtp(test::RandomPicture(step.width, step.height, seed++), VLM_SHAPE_BOTTOM_UP_24);
        const char* buffer = reinterpret_cast<const char*>(data.data());
        const intptr_t length = static_cast<intptr_t>(data.size());
        HLOCAL expected[2] = {};
        ASSERT_EQ(local.GetPicture(buffer, length, kDataInMemory, expected[0], expected[1], nullptr, 0), 0);
        const std::pair<Bytes, Bytes> wanted = TakeBlocks(expected[0], expected[1]);
        const int dataUses = spi_detail::KeptDataSectionUses(), blocksUses = spi_detail::KeptBlocksSectionUses();
        std::pair<Bytes, Bytes> taken;
        ASSERT_EQ(Filter(helper).GetPictureBlocks(buffer, length, nullptr, 0,
                                                  [&](std::span<const uint8_t> info, std::span<const uint8_t> bits,
                                                      bool spendable) {
                                                      taken = {Bytes(info.begin(), info.end()), Bytes(bits.begin(), bits.end())};
                                                      EXPECT_FALSE(spendable) << "a view of the helper's section";
                                                  }),
                  0);
        EXPECT_TRUE(taken == wanted) << "the blocks a loader takes";
        HLOCAL blocks[2] = {};
        ASSERT_EQ(Filter(helper).GetPicture(buffer, length, kDataInMemory, blocks[0], blocks[1], nullptr, 0), 0);
        EXPECT_TRUE(TakeBlocks(blocks[0], blocks[1]) == wanted) << "the blocks GetPicture hands over";
        if (step.kept >= 0) {
            EXPECT_EQ(spi_detail::KeptDataSectionUses() - dataUses, step.kept) << "the picture's bytes";
            EXPECT_EQ(spi_detail::KeptBlocksSectionUses() - blocksUses, step.kept) << "the decoded blocks";
        }
    }
}

// Every kind of fault of a 64-bit plug-in fails the call and nothing else: the test process goes
// on, and a good plug-in's next picture comes through a helper (a fresh one where the fault ended
// the last). A stack overflow comes twice in a row. vlm_staleword's GetPicture has no unwind data
// and leaves a word at its stack pointer that a walk of the frames takes for its return address,
// chosen by the name of its copy: zero, an address in a function of the plug-in whose frame
// handler is not on the stack (with unwind data that leads on, or past the call's frames), or the
// call's own return address.
TEST(SPIHelper64, EveryFaultOfAPluginFailsOnlyTheCallAndTheNextPictureOpens) {
    const struct {
        const char* name;
        const char* copyAs;  // the file name of a copy to load in its place, or null
        const char* why;
    } cases[] = {{"vlm_faultpicture", nullptr, "an illegal instruction, with unwind data"},
                 {"vlm_raisecxx", nullptr, "a language runtime's exception"},
                 {"vlm_nounwind", nullptr, "an access violation in code without unwind data"},
                 {"vlm_staleword", nullptr, "without unwind data, zero at the stack pointer"},
                 {"vlm_staleword", "vlm_staleword-phantom.spi", "without unwind data, a phantom frame's address"},
                 {"vlm_staleword", "vlm_staleword-phantomlarge.spi", "without unwind data, a large phantom frame's"},
                 {"vlm_staleword", "vlm_staleword-return.spi", "without unwind data, the call's return address"},
                 {"vlm_overflow", nullptr, "a stack overflow"},
                 {"vlm_overflow", nullptr, "a second stack overflow"},
                 {"vlm_exitprocess", nullptr, "ExitProcess"},
                 {"vlm_killprocess", nullptr, "a crash that nothing contains"},
                 {"vlm_threadfault", nullptr, "a fault on the plug-in's own thread"},
                 {"vlm_hang", nullptr, "a hang"}};
    const test::ScratchDir folder;
    const std::unique_ptr<TSPI> basic = In64BitHelper(PluginPath("vlm_basic"));
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    const char* buffer = reinterpret_cast<const char*>(data.data());
    const intptr_t length = static_cast<intptr_t>(data.size());
    const auto saved = PluginHangTimeout();
    SetPluginHangTimeout(3s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string path = c.copyAs ? folder.File(c.copyAs) : PluginPath(c.name);
        if (c.copyAs) ASSERT_TRUE(CopyFileW(WideFromUtf8(PluginPath(c.name)).c_str(), WideFromUtf8(path).c_str(), FALSE));
        const std::unique_ptr<TSPI> faulting = In64BitHelper(path);
        ASSERT_TRUE(faulting && basic);
        HLOCAL info = nullptr, bits = nullptr;
        const std::string message = GetPictureFault(faulting, data, info, bits);
        EXPECT_EQ(message.rfind(path + ":GetPicture failed", 0), 0u) << message;
        EXPECT_EQ(info, nullptr);
        ASSERT_EQ(Filter(basic).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0), 0);
        const TLocalMemory ownedInfo(info), ownedBits(bits);
        EXPECT_NE(spi_detail::HelperProcessId(THelperArch::X64), 0u);
    }
    SetPluginHangTimeout(saved);
}

// ---- Whom an ending is charged to ----

// The path of a test plug-in of the architecture.
std::string PathFor(THelperArch arch, const std::string& name) {
    return arch == THelperArch::X64 ? PluginPath(name) : Plugin32Path(name);
}

std::string ArchName(const testing::TestParamInfo<THelperArch>& info) {
    return info.param == THelperArch::X64 ? std::string("Helper64") : std::string("Helper32");
}

// A plug-in whose thread ends the helper after its call has returned, in the middle of another
// plug-in's call: each ending is charged to the first, never to the plug-in whose call it ended,
// whose call is made again in a fresh helper and succeeds. After three the first is set aside; the
// other never is. The thread faults in the plug-in's code, calls into freed memory, calls abort(),
// faults after the plug-in replaced the unhandled-exception filter, or faults in a library the
// plug-in loaded with it.
class SPIHelperBlame : public testing::TestWithParam<THelperArch> {};

int __stdcall SetTheEventAndWaitForTheHelper(int, int, intptr_t data) {
    const auto* handles = reinterpret_cast<const HANDLE*>(data);
    SetEvent(handles[0]);
    WaitForSingleObject(handles[1], 10'000);
    return 0;
}

TEST_P(SPIHelperBlame, AnEndingIsChargedToThePluginWhoseThreadCausedIt) {
    const THelperArch arch = GetParam();
    const struct {
        const char* name;
        const char* code;  // the helper's exit code (null: whichever the system gives)
        const char* why;
    } cases[] = {{"vlm_latefault", "0xC000001D", "an illegal instruction in the plug-in"},
                 {"vlm_latedangling", nullptr, "a call into memory that is no module's"},
                 {"vlm_lateabort", "0x40000015", "abort()"},
                 {"vlm_latefilter", "0xC000001D", "after the plug-in replaced the unhandled-exception filter"},
                 {"withdep\\vlm_latedep", "0xC000001D", "in a library the plug-in loaded"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Copies of their own, so that no other test's calls count (a dependency beside its plug-in).
        const test::ScratchDir folder;
        const std::string late = folder.File("vlm_late.spi"), good = folder.File("vlm_good.spi");
        ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, c.name)).c_str(), WideFromUtf8(late).c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, "vlm_basic")).c_str(), WideFromUtf8(good).c_str(), FALSE));
        // The library vlm_latedep loads, beside its copy.
        const std::string dependency = PathFor(arch, "withdep\\vlm_needsdep");
        CopyFileW(WideFromUtf8(dependency.substr(0, dependency.rfind('\\') + 1) + "vlm_dep.dll").c_str(),
                  WideFromUtf8(folder.File("vlm_dep.dll")).c_str(), FALSE);
        const std::wstring eventName = WideFromUtf8(UniqueName("velmira-late-fault"));
        const TKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
        ASSERT_TRUE(event);
        // The helper takes the variable with the rest of this process's environment when it starts.
        LetHelperGo();
        SetEnvironmentVariableW(L"VLM_LATE_FAULT_EVENT", eventName.c_str());
        std::string refusal;
        const std::unique_ptr<TSPI> crashing = CreateHelperSPI(late, refusal, arch);
        ASSERT_TRUE(crashing) << refusal;
        const std::unique_ptr<TSPI> innocent = CreateHelperSPI(good, refusal, arch);
        ASSERT_TRUE(innocent) << refusal;
        const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
        const char* buffer = reinterpret_cast<const char*>(data.data());
        const intptr_t length = static_cast<intptr_t>(data.size());
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            ResetEvent(event.Get());
            HLOCAL info = nullptr, bits = nullptr;
            ASSERT_EQ(Filter(crashing).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0), 0)
                << "its call itself succeeds";
            TakeBlocks(info, bits);
            const unsigned long helper = spi_detail::HelperProcessId(arch);
            const TKernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, helper));
            ASSERT_TRUE(process);
            // The innocent plug-in's progress callback lets the thread end the helper, and waits for
            // the end; the call is made again in a fresh helper, where nothing ends it.
            HANDLE handles[] = {event.Get(), process.Get()};
            info = bits = nullptr;
            try {
                EXPECT_EQ(Filter(innocent).GetPicture(buffer, length, kDataInMemory, info, bits,
                                                      &SetTheEventAndWaitForTheHelper, reinterpret_cast<intptr_t>(handles)),
                          0);
                TakeBlocks(info, bits);
            } catch (const ESPIPluginFault& e) {
                ADD_FAILURE() << "the innocent plug-in's picture was lost: " << e.Message();
            }
            EXPECT_TRUE(Ended(helper));
            DWORD code = 0;
            GetExitCodeProcess(process.Get(), &code);
            char text[16];
            std::snprintf(text, sizeof text, "0x%08lX", code);
            if (c.code) EXPECT_STREQ(text, c.code) << "the helper ended as the case has it";
            EXPECT_NE(spi_detail::HelperProcessId(arch), helper) << "the repeat ran in a fresh helper";
        }
        HLOCAL info = nullptr, bits = nullptr;
        const std::string message = GetPictureFault(crashing, data, info, bits);
        EXPECT_NE(message.find("set aside for the rest of the run: it ended the helper process in 3 pictures in a row"),
                  std::string::npos)
            << message;
        EXPECT_EQ(Filter(innocent).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0), 0)
            << "the plug-in whose calls the endings interrupted is not set aside";
        TakeBlocks(info, bits);
        SetEnvironmentVariableW(L"VLM_LATE_FAULT_EVENT", nullptr);
    }
}

// A plug-in that writes a report blaming another plug-in's library, then exits: the report does not
// agree with how the helper ended, so the exit is charged to the plug-in whose call ran.
TEST_P(SPIHelperBlame, AForgedReportFramesNobody) {
    const THelperArch arch = GetParam();
    const test::ScratchDir folder;
    const std::string framed = folder.File("vlm_framed.spi"), forger = folder.File("vlm_forger.spi");
    ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, "vlm_basic")).c_str(), WideFromUtf8(framed).c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, "vlm_forger")).c_str(), WideFromUtf8(forger).c_str(), FALSE));
    LetHelperGo();
    std::string refusal;
    const std::unique_ptr<TSPI> victim = CreateHelperSPI(framed, refusal, arch);
    const std::unique_ptr<TSPI> liar = CreateHelperSPI(forger, refusal, arch);
    ASSERT_TRUE(victim && liar) << refusal;
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    Bytes head = data;
    head.resize(2048);
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // The victim first, so that in each fresh helper it is plug-in number 0.
        EXPECT_EQ(Filter(victim).IsSupported("a.vtp", reinterpret_cast<uintptr_t>(head.data())), VLM_SUPPORTED);
        HLOCAL info = nullptr, bits = nullptr;
        const std::string message = GetPictureFault(liar, data, info, bits);
        EXPECT_NE(message.find("(the helper process ended (exit code 0x00000007); charged to this plug-in)"),
                  std::string::npos)
            << message;
    }
    HLOCAL info = nullptr, bits = nullptr;
    EXPECT_NE(GetPictureFault(liar, data, info, bits).find("set aside"), std::string::npos);
    for (int picture = 0; picture < 2; ++picture) {
        info = bits = nullptr;
        try {
            EXPECT_EQ(Filter(victim).GetPicture(reinterpret_cast<const char*>(data.data()),
                                                static_cast<intptr_t>(data.size()), kDataInMemory, info, bits, nullptr, 0),
                      0);
            TakeBlocks(info, bits);
        } catch (const ESPIPluginFault& e) {
            ADD_FAILURE() << "the framed plug-in was charged: " << e.Message();
        }
    }
}

// Progress reported from a plug-in's worker threads at once, and from a thread it left running
// after its call returned, keeps the helper's messages in order: those reports are answered in the
// helper, and only the call's own thread's cross to the program. Every picture decodes in the same
// helper, and another plug-in's calls in the middle of the late reports too.
std::atomic<int> gProgressCalls{0};
int __stdcall CountProgress(int, int, intptr_t) {
    ++gProgressCalls;
    return 0;
}

TEST_P(SPIHelperBlame, ProgressFromThePluginsThreadsCrossesOneAtATime) {
    const THelperArch arch = GetParam();
    LetHelperGo();
    std::string refusal;
    const std::unique_ptr<TSPI> threads = CreateHelperSPI(PathFor(arch, "vlm_threadprogress"), refusal, arch);
    const std::unique_ptr<TSPI> basic = CreateHelperSPI(PathFor(arch, "vlm_basic"), refusal, arch);
    ASSERT_TRUE(threads && basic) << refusal;
    const unsigned long helper = spi_detail::HelperProcessId(arch);
    const Bytes data = Vtp(test::RandomPicture(5, 4), VLM_SHAPE_BOTTOM_UP_24);
    const char* buffer = reinterpret_cast<const char*>(data.data());
    const intptr_t length = static_cast<intptr_t>(data.size());
    for (int picture = 1; picture <= 3; ++picture) {
        SCOPED_TRACE(picture);
        gProgressCalls = 0;
        HLOCAL info = nullptr, bits = nullptr;
        try {
            EXPECT_EQ(Filter(threads).GetPicture(buffer, length, kDataInMemory, info, bits, &CountProgress, 0), 0);
            TakeBlocks(info, bits);
        } catch (const ESPIPluginFault& e) {
            ADD_FAILURE() << e.Message();
        }
        EXPECT_EQ(gProgressCalls.load(), 2) << "the call's own thread reports before and after it decodes";
        for (int other = 0; other < 3; ++other) {  // while the left thread reports
            info = bits = nullptr;
            try {
                EXPECT_EQ(Filter(basic).GetPicture(buffer, length, kDataInMemory, info, bits, nullptr, 0), 0);
                TakeBlocks(info, bits);
            } catch (const ESPIPluginFault& e) {
                ADD_FAILURE() << e.Message();
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(spi_detail::HelperProcessId(arch), helper) << "the helper went on";
    }
}

// The user's stop: a plug-in that reports progress hears "stop" at its next report and returns; one
// that never reports has its helper ended a second after the stop, charged to nobody.
TEST_P(SPIHelperBlame, AStopReachesTheDecodeOrEndsItsHelper) {
    const THelperArch arch = GetParam();
    const auto savedHang = PluginHangTimeout();
    SetPluginHangTimeout(120s);  // only the stop can end the hanging one within the test
    std::atomic<bool> stop{false};
    SetPluginStop(&stop);
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    for (const char* name : {"vlm_slow", "vlm_hang"}) {
        SCOPED_TRACE(name);
        const test::ScratchDir folder;
        const std::string path = folder.File(std::string(name) + ".spi");
        ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, name)).c_str(), WideFromUtf8(path).c_str(), FALSE));
        std::string refusal;
        const std::unique_ptr<TSPI> spi = CreateHelperSPI(path, refusal, arch);
        ASSERT_TRUE(spi) << refusal;
        stop = false;
        std::thread user([&] {
            std::this_thread::sleep_for(500ms);
            stop = true;
        });
        HLOCAL info = nullptr, bits = nullptr;
        std::string message;
        int result = -1;
        try {
            result = Filter(spi).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                                            kDataInMemory, info, bits, nullptr, 0);
        } catch (const ESPIPluginFault& e) {
            message = e.Message();
        }
        user.join();
        if (std::string_view(name) == "vlm_slow") {
            EXPECT_EQ(result, VLM_ABORTED) << message;
        } else {
            EXPECT_NE(message.find("stopped: the plug-in did not return within a second of the stop"), std::string::npos)
                << message;
            EXPECT_NE(message.find("charged to no plug-in"), std::string::npos) << message;
        }
    }
    SetPluginStop(nullptr);
    SetPluginHangTimeout(savedHang);
}

// A plug-in that crashes, exits or hangs in GetPicture, after IsSupported and GetPictureInfo
// succeeded, fails only its own try: the next plug-in reads each picture. After three pictures it
// is set aside, and passed over as one that declines: no helper ends for it again.
TEST_P(SPIHelperBlame, APluginThatEndsTheHelperInEveryPictureIsSetAsideAndTheNextReadsThem) {
    const THelperArch arch = GetParam();
    const auto savedHang = PluginHangTimeout();
    SetPluginHangTimeout(2s);
    for (const char* name : {"vlm_killprocess", "vlm_exitprocess", "vlm_hang"}) {
        SCOPED_TRACE(name);
        const test::ScratchDir folder;
        const std::string bad = folder.File("vlm_bad.spi"), good = folder.File("vlm_good.spi");
        ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, name)).c_str(), WideFromUtf8(bad).c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(WideFromUtf8(PathFor(arch, "vlm_basic")).c_str(), WideFromUtf8(good).c_str(), FALSE));
        TSPIs spis;
        std::string refusal;
        // Each matching plug-in goes to the front of the candidates: the bad one, added last, is tried first.
        spis.Add(CreateHelperSPI(good, refusal, arch));
        spis.Add(CreateHelperSPI(bad, refusal, arch));
        ASSERT_EQ(spis.Count(), 2) << refusal;
        for (int picture = 1; picture <= 5; ++picture) {
            SCOPED_TRACE(picture);
            const TBitmap expected = test::RandomPicture(4 + picture, 3, picture);
            const std::string file = folder.File("picture" + std::to_string(picture) + ".vtp");
            test::WriteAll(file, Vtp(expected, VLM_SHAPE_BOTTOM_UP_24));
            const unsigned long before = spi_detail::HelperProcessId(arch);
            TSPIBitmap bitmap;
            try {
                bitmap.LoadFromFile(file);
            } catch (const Exception& e) {
                ADD_FAILURE() << "the picture did not open: " << e.Message();
            }
            EXPECT_TRUE(test::SamePixels(bitmap, expected));
            if (picture > 3) EXPECT_EQ(spi_detail::HelperProcessId(arch), before) << "set aside: nothing ended the helper";
            if (picture <= 3) EXPECT_NE(spi_detail::HelperProcessId(arch), before) << "the bad plug-in ended its helper";
        }
    }
    SetPluginHangTimeout(savedHang);
}

INSTANTIATE_TEST_SUITE_P(EachArchitecture, SPIHelperBlame, testing::Values(THelperArch::X86, THelperArch::X64), ArchName);

TEST(SPIHelperCharges, AFailureOnThisSideIsChargedToNoPlugin) {
    // A picture larger than any section fails on this side, before the helper sees it.
    const test::ScratchDir folder;
    const std::string path = folder.File("vlm_innocent.spi");
    ASSERT_TRUE(CopyFileW(WideFromUtf8(PluginPath("vlm_basic")).c_str(), WideFromUtf8(path).c_str(), FALSE));
    const std::unique_ptr<TSPI> spi = In64BitHelper(path);
    ASSERT_TRUE(spi);
    const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
    for (int call = 0; call < 4; ++call) {
        HLOCAL info = nullptr, bits = nullptr;
        try {
            Filter(spi).GetPicture(reinterpret_cast<const char*>(data.data()), INTPTR_MAX, kDataInMemory, info, bits,
                                   nullptr, 0);
            ADD_FAILURE() << "no exception";
        } catch (const ESPIPluginFault& e) {
            EXPECT_NE(e.Message().find("a section for the picture's bytes"), std::string::npos) << e.Message();
            EXPECT_EQ(e.Message().find("set aside"), std::string::npos) << e.Message();
        }
    }
}

// ---- A helper per worker ----

// Two threads each open a picture through a plug-in that takes half a second: as two workers
// their calls go to two helpers and run at once, as the program's own threads (one helper) they
// run one after the other. A run never has more helpers than workers, and when the workers go,
// the helpers of all but the first end.
struct TSlowCall {
    std::chrono::steady_clock::time_point FirstProgress, End;
};

// Notes when the plug-in first reports progress, inside the call, and stops it after half a second.
int __stdcall StopAfterHalfASecond(int num, int, intptr_t data) {
    if (num == 0) reinterpret_cast<TSlowCall*>(data)->FirstProgress = std::chrono::steady_clock::now();
    return num >= 5 ? 1 : 0;
}

TEST(SPIHelperWorkers, EachWorkerHasAHelperOfItsOwnAndTheirCallsRunAtOnce) {
    for (const THelperArch arch : {THelperArch::X86, THelperArch::X64}) {
        SCOPED_TRACE(arch == THelperArch::X64 ? "64-bit" : "32-bit");
        std::string refusal;
        const std::unique_ptr<TSPI> slow =
            CreateHelperSPI(arch == THelperArch::X64 ? PluginPath("vlm_slow") : Plugin32Path("vlm_slow"), refusal, arch);
        ASSERT_TRUE(slow) << refusal;
        const Bytes data = Vtp(test::RandomPicture(3, 2), VLM_SHAPE_BOTTOM_UP_24);
        for (const bool asWorkers : {true, false}) {
            SCOPED_TRACE(asWorkers ? "two workers" : "two threads of the program");
            TSlowCall calls[2];
            unsigned long helper[2] = {};
            int helpersDuring = 0;
            std::atomic<int> inside{0}, ready{0};
            const auto run = [&](int i) {
                // Numbered as a run numbers them: worker 0 shares the program's helper.
                std::optional<THelperWorker> worker;
                if (asWorkers) worker.emplace(i);
                // Each helper started first, so that both slow calls begin together.
                Bytes head = data;
                head.resize(2048);
                EXPECT_EQ(Filter(slow).IsSupported("a.vtp", reinterpret_cast<uintptr_t>(head.data())), VLM_SUPPORTED);
                ++ready;
                while (ready < 2) std::this_thread::yield();
                HLOCAL info = nullptr, bits = nullptr;
                const int result =
                    Filter(slow).GetPicture(reinterpret_cast<const char*>(data.data()), static_cast<intptr_t>(data.size()),
                                            kDataInMemory, info, bits, &StopAfterHalfASecond,
                                            reinterpret_cast<intptr_t>(&calls[i]));
                calls[i].End = std::chrono::steady_clock::now();
                EXPECT_EQ(result, VLM_ABORTED);
                helper[i] = spi_detail::HelperProcessId(arch);
                if (++inside == 2) helpersDuring = spi_detail::RunningHelpers(arch);
                while (inside < 2) std::this_thread::yield();  // both workers still hold their helpers
            };
            std::thread a(run, 0), b(run, 1);
            a.join();
            b.join();
            const bool overlapped =
                std::max(calls[0].FirstProgress, calls[1].FirstProgress) < std::min(calls[0].End, calls[1].End);
            EXPECT_EQ(overlapped, asWorkers);
            EXPECT_EQ(helper[0] != helper[1], asWorkers);
            EXPECT_NE(helper[0], 0u);
            EXPECT_LE(spi_detail::RunningHelpers(arch), 1) << "the workers' helpers ended with them";
            if (asWorkers) EXPECT_EQ(helpersDuring, 2);
        }
    }
}

}  // namespace
}  // namespace velmira

#endif