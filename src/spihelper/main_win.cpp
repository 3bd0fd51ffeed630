// velmira-spi32.exe and velmira-spi64.exe: run the plug-ins of their architecture for the 64-bit
// program, which starts one with the handles of a small section for a crash report and of its end
// of a pipe ("--report N --pipe M") and sends one request at a time: load a plug-in, call an entry
// point. Picture bytes come in a section the program made; decoded blocks go back in a section made
// here, whose handle the program takes over; a section of either kind that is not too large stays
// mapped on both sides for the next call whose bytes fit it. A plug-in's fault is contained here as in the program
// and answered as a fault; a fault that nothing handles (on a thread of a plug-in's own, or one the
// guard cannot reach) ends this process with the exception's code, after it has written into the
// report which plug-in's library holds the faulting address; anything that breaks the messages'
// rules, or a pipe that closes, ends this process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spi/DecodedBlocks.h"
#include "spi/HelperProtocol.h"
#include "spi/Spi.h"

namespace {

using namespace velmira;

// Exit codes: the program sees them when this process ends on its own.
constexpr UINT kExitBadCommandLine = 2;
constexpr UINT kExitPipeClosed = 3;
constexpr UINT kExitBadMessage = 4;

class THelper {
public:
    explicit THelper(HANDLE pipe) : FPipe(pipe) {}
    void Run();

    // The progress callback the plug-ins get: the program answers.
    static int __stdcall Progress(int num, int denom, intptr_t data);

private:
    void Send(const helper::TMessage& message);
    helper::TMessage Receive();
    [[noreturn]] static void Quit(UINT code) { ExitProcess(code); }

    void Load(const helper::TLoad& request);
    TInSPI& ImportFilter(int32_t plugin);
    void IsSupported(const helper::TIsSupported& request);
    void GetPictureInfo(const helper::TGetPictureInfo& request);
    void GetPicture(const helper::TGetPicture& request);
    void SendFault(const ESPIPluginFault& fault);
    uint8_t* DataView(const helper::TSection& data, TMappedView& callOnly);

    HANDLE FPipe;
    std::vector<std::unique_ptr<TSPI>> FPlugins;
    // A section's view here and its size. FData: the last section of picture bytes the program
    // handed over; FBlocks: the last one of decoded blocks made here. Each is kept mapped when at
    // most helper::kKeptSectionBytes, as the program keeps its own views of them.
    struct TMappedSection {
        TMappedView View;
        uint64_t Bytes = 0;
    };
    TMappedSection FData, FBlocks;
};

void THelper::Send(const helper::TMessage& message) {
    const std::optional<std::vector<uint8_t>> bytes = helper::Encode(message);
    if (!bytes) Quit(kExitBadMessage);
    size_t at = 0;
    while (at < bytes->size()) {
        DWORD written = 0;
        if (!WriteFile(FPipe, bytes->data() + at, static_cast<DWORD>(bytes->size() - at), &written, nullptr) || written == 0)
            Quit(kExitPipeClosed);
        at += written;
    }
}

helper::TMessage THelper::Receive() {
    std::vector<uint8_t> bytes(helper::kHeaderBytes);
    auto readInto = [&](size_t from) {
        while (from < bytes.size()) {
            DWORD read = 0;
            if (!ReadFile(FPipe, bytes.data() + from, static_cast<DWORD>(bytes.size() - from), &read, nullptr) || read == 0)
                Quit(kExitPipeClosed);
            from += read;
        }
    };
    readInto(0);
    const std::optional<uint32_t> size = helper::MessageSize(bytes);
    if (!size) Quit(kExitBadMessage);
    bytes.resize(*size);
    readInto(helper::kHeaderBytes);
    helper::TDecoded decoded = helper::Decode(bytes);
    if (!decoded.Message) Quit(kExitBadMessage);
    return std::move(*decoded.Message);
}

THelper* gHelper = nullptr;  // for the progress callback

// The libraries of the loaded plug-ins, by the numbers the program knows them by, for the crash
// report: read by whichever thread faults, so kept apart from the plug-in objects, in a fixed
// table that only grows. Plug-ins past its end are reported as modules of no plug-in.
constexpr int32_t kMaxReportedPlugins = 4096;
std::atomic<HMODULE> gPluginModules[kMaxReportedPlugins];
std::atomic<int32_t> gPluginCount{0};
// The report's view; null when the program gave none.
void* gReport = nullptr;

int __stdcall THelper::Progress(int num, int denom, intptr_t) {
    gHelper->Send(helper::TProgress{num, denom});
    const helper::TMessage answer = gHelper->Receive();
    const auto* reply = std::get_if<helper::TProgressAnswer>(&answer);
    if (!reply) Quit(kExitBadMessage);
    return reply->Answer;
}

void THelper::SendFault(const ESPIPluginFault& fault) {
    Send(helper::TFault{fault.Code(), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fault.Address()))});
}

void THelper::Load(const helper::TLoad& request) {
    helper::TLoaded loaded;
    std::unique_ptr<TSPI> spi;
    try {
        spi = CreateSPI(request.Path, loaded.Refusal);
    } catch (const ESPIPluginFault& fault) {
        SendFault(fault);
        return;
    }
    if (spi) {
        loaded.Plugin = static_cast<int32_t>(FPlugins.size());
        if (loaded.Plugin < kMaxReportedPlugins) {
            gPluginModules[loaded.Plugin].store(spi->Handle());
            gPluginCount.store(loaded.Plugin + 1);
        }
        loaded.Kind = spi->APIVersion();
        loaded.Description = spi->PluginName();
        const TStringList& patterns = spi->GetExtNames();
        const TStringList& types = spi->GetFileTypes();
        for (int i = 0; i < patterns.Count() && i < static_cast<int>(helper::kMaxFormats); ++i)
            loaded.Formats.emplace_back(patterns[i], types[i]);
        FPlugins.push_back(std::move(spi));
    }
    Send(loaded);
}

TInSPI& THelper::ImportFilter(int32_t plugin) {
    if (plugin < 0 || static_cast<size_t>(plugin) >= FPlugins.size()) Quit(kExitBadMessage);
    auto* filter = dynamic_cast<TInSPI*>(FPlugins[static_cast<size_t>(plugin)].get());
    if (!filter) Quit(kExitBadMessage);
    return *filter;
}

void THelper::IsSupported(const helper::TIsSupported& request) {
    TInSPI& spi = ImportFilter(request.Plugin);
    // The plug-in may write to what it reads; it gets a copy.
    std::vector<uint8_t> head = request.Head;
    try {
        Send(helper::TResult{spi.IsSupported(request.FileName.c_str(), reinterpret_cast<uintptr_t>(head.data()))});
    } catch (const ESPIPluginFault& fault) {
        SendFault(fault);
    }
}

// The program's section of picture bytes, mapped here for at least the bytes the plug-in may read:
// Handle 0 names the kept one; a new one's handle is this process's, made by the program, and
// closed here once mapped, and a view too large to keep goes to callOnly. Null when there is no
// room for the view, or the kept section is missing or too small.
uint8_t* THelper::DataView(const helper::TSection& data, TMappedView& callOnly) {
    const uint64_t bytes = std::max<uint64_t>(data.Bytes, kIsSupportedBytes);
    if (data.Handle == 0) return FData.View && bytes <= FData.Bytes ? static_cast<uint8_t*>(FData.View.Get()) : nullptr;
    FData = {};
    const TKernelHandle section(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(data.Handle)));
    if (bytes > 0x7FFFFFFF) return nullptr;
    TMappedView view(MapViewOfFile(section.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(bytes)));
    auto* const base = static_cast<uint8_t*>(view.Get());
    if (bytes <= helper::kKeptSectionBytes)
        FData = {std::move(view), bytes};
    else
        callOnly = std::move(view);
    return base;
}

void THelper::GetPictureInfo(const helper::TGetPictureInfo& request) {
    TInSPI& spi = ImportFilter(request.Plugin);
    TMappedView callOnly;
    const uint8_t* const data = DataView(request.Data, callOnly);
    helper::TPictureInfo reply;
    if (!data) {
        // No room in this process for the picture: an answer, as a plug-in short of memory gives.
        reply.Result = kResultOutOfMemory;
        Send(reply);
        return;
    }
    TPictureInfo info{};
    try {
        reply.Result = spi.GetPictureInfo(reinterpret_cast<const char*>(data), static_cast<intptr_t>(request.Data.Bytes),
                                          kDataInMemory, info);
    } catch (const ESPIPluginFault& fault) {
        SendFault(fault);
        return;
    }
    reply.Left = info.Left;
    reply.Top = info.Top;
    reply.Width = info.Width;
    reply.Height = info.Height;
    reply.XDensity = info.XDensity;
    reply.YDensity = info.YDensity;
    reply.ColorDepth = info.ColorDepth;
    // The text of a call that failed is freed unread: the program takes a text only with a result of 0.
    if (info.HInfo) {
        // The text up to its first NUL, as the program reads it, at most the limit of a message.
        const TLocalMemory block(info.HInfo);
        const TLocalLock lock(block.Get());
        if (const auto* text = static_cast<const uint8_t*>(lock.Address())) {
            const size_t size = std::min<size_t>(LocalSize(block.Get()), helper::kMaxPictureTextBytes);
            if (reply.Result == 0) reply.Text.emplace(text, text + strnlen(reinterpret_cast<const char*>(text), size));
        }
    }
    Send(reply);
}

void THelper::GetPicture(const helper::TGetPicture& request) {
    TInSPI& spi = ImportFilter(request.Plugin);
    TMappedView callOnly;
    const uint8_t* const data = DataView(request.Data, callOnly);
    if (!data) {
        Send(helper::TPicture{kResultOutOfMemory, {}, 0, 0});
        return;
    }
    HLOCAL infoHandle = nullptr, bitsHandle = nullptr;
    helper::TPicture reply;
    try {
        reply.Result = spi.GetPicture(reinterpret_cast<const char*>(data), static_cast<intptr_t>(request.Data.Bytes),
                                      kDataInMemory, infoHandle, bitsHandle, &Progress, 0);
    } catch (const ESPIPluginFault& fault) {
        SendFault(fault);
        return;
    }
    callOnly.Reset();
    if (reply.Result != 0) {
        Send(reply);
        return;
    }
    // The blocks are judged by the rule the program applies in process: what it refuses there
    // goes back as no blocks, and the program declines the try as it does in process.
    TDecodedBlocks decoded(infoHandle, bitsHandle);
    if (!decoded.Lock()) {
        Send(reply);
        return;
    }
    reply.InfoBytes = decoded.Info().size();
    reply.BitsBytes = decoded.Bits().size();
    const uint64_t bytes = helper::PixelOffset(reply.InfoBytes) + reply.BitsBytes;
#if defined(VELMIRA_HELPER_LIES)
    // The tests' lying build, with VELMIRA_HELPER_LIE=reserve: a section whose pages are reserved
    // and never committed, said to hold the blocks.
    if (const char* lie = std::getenv("VELMIRA_HELPER_LIE"); lie && std::string_view(lie) == "reserve") {
        const HANDLE reserved = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                                   static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes), nullptr);
        reply.Blocks = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(reserved)), bytes};
        Send(reply);
        return;
    }
    // With VELMIRA_HELPER_LIE=kept: the blocks are said to lie in a kept section there is none of.
    if (const char* lie = std::getenv("VELMIRA_HELPER_LIE"); lie && std::string_view(lie) == "kept") {
        reply.Blocks = {0, bytes};
        Send(reply);
        return;
    }
#endif
    // The kept section when the blocks fit it, otherwise a new one.
    TKernelHandle section;
    TMappedView blocksOnly;
    uint8_t* base = nullptr;
    if (FBlocks.View && bytes <= FBlocks.Bytes) {
        base = static_cast<uint8_t*>(FBlocks.View.Get());
    } else {
        FBlocks = {};
        section.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                         static_cast<DWORD>(bytes), nullptr));
        TMappedView view(section ? MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(bytes)) : nullptr);
        if (!view) {
            Send(helper::TPicture{kResultOutOfMemory, {}, 0, 0});
            return;
        }
        base = static_cast<uint8_t*>(view.Get());
        if (bytes <= helper::kKeptSectionBytes)
            FBlocks = {std::move(view), bytes};
        else
            blocksOnly = std::move(view);
    }
    std::memcpy(base, decoded.Info().data(), static_cast<size_t>(reply.InfoBytes));
    std::memcpy(base + helper::PixelOffset(reply.InfoBytes), decoded.Bits().data(), static_cast<size_t>(reply.BitsBytes));
    // The program takes a new section's handle over and closes it here; 0 names the kept one.
    reply.Blocks = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(section.Release())), bytes};
#if defined(VELMIRA_HELPER_LIES)
    if (const char* lie = std::getenv("VELMIRA_HELPER_LIE"); lie && std::string_view(lie) == "grow") {
        // With VELMIRA_HELPER_LIE=grow: honest until the blocks go in the kept section, which they
        // are then said to run a page past.
        if (reply.Blocks.Handle == 0) {
            const uint64_t more = FBlocks.Bytes + 4096 - reply.Blocks.Bytes;
            reply.Blocks.Bytes += more;
            reply.BitsBytes += more;
        }
    } else {
        // Otherwise: the blocks are said to be a mebibyte longer than the section holds.
        reply.Blocks.Bytes += 1 << 20;
        reply.BitsBytes += 1 << 20;
    }
#endif
    Send(reply);
}

void THelper::Run() {
    gHelper = this;
    Send(helper::THello{helper::kProtocolVersion, sizeof(void*)});
    const helper::TMessage hello = Receive();
    const auto* greeting = std::get_if<helper::THello>(&hello);
    if (!greeting || greeting->Version != helper::kProtocolVersion) Quit(kExitBadMessage);
    for (;;) {
        const helper::TMessage request = Receive();
        if (const auto* m = std::get_if<helper::TLoad>(&request))
            Load(*m);
        else if (const auto* m = std::get_if<helper::TIsSupported>(&request))
            IsSupported(*m);
        else if (const auto* m = std::get_if<helper::TGetPictureInfo>(&request))
            GetPictureInfo(*m);
        else if (const auto* m = std::get_if<helper::TGetPicture>(&request))
            GetPicture(*m);
        else
            Quit(kExitBadMessage);
    }
}

// Whose library holds address: a plug-in's number, or kInNoPlugin / kInNoModule.
int32_t PluginAt(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        !module)
        return helper::kInNoModule;
    const int32_t count = gPluginCount.load();
    for (int32_t i = 0; i < count; ++i)
        if (gPluginModules[i].load() == module) return i;
    return helper::kInNoPlugin;
}

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    if (gReport) {
        helper::TCrashReport report;
        report.Code = record.ExceptionCode;
        report.Address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record.ExceptionAddress));
        report.Plugin = PluginAt(record.ExceptionAddress);
        helper::EncodeCrashReport(report, std::span<uint8_t, helper::kCrashReportBytes>(static_cast<uint8_t*>(gReport),
                                                                                         helper::kCrashReportBytes));
    }
    TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The handle given after option (" --pipe ") on the command line, up to the next space or the end;
// null when it has none.
HANDLE HandleFromCommandLine(std::wstring_view option) {
    const std::wstring_view line = GetCommandLineW();
    const size_t at = line.rfind(option);
    if (at == std::wstring_view::npos) return nullptr;
    const std::wstring_view rest = line.substr(at + option.size());
    const std::wstring number(rest.substr(0, rest.find(L' ')));
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(number.c_str(), &end, 10);
    if (end == number.c_str() || *end != L'\0' || value == 0) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A library that cannot be loaded is reported to the program, not to the user in a box; a
    // fault that nothing handles (on a thread a plug-in started) ends this process at once with the
    // exception's code, which the program reports, with no crash dialog or debugger to wait for.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(&EndOnUnhandledException);
    const HANDLE pipe = HandleFromCommandLine(L" --pipe ");
    if (!pipe || GetFileType(pipe) != FILE_TYPE_PIPE) return kExitBadCommandLine;
    if (const HANDLE report = HandleFromCommandLine(L" --report "))
        gReport = MapViewOfFile(report, FILE_MAP_WRITE, 0, 0, helper::kCrashReportBytes);
    THelper(pipe).Run();
    return 0;
}
