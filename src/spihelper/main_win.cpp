// velmira-spi32.exe and velmira-spi64.exe: run the plug-ins of their architecture for the 64-bit
// program, which starts one with the handles of a small section for a crash report and of its end
// of a pipe ("--report N --pipe M") and sends one request at a time: load a plug-in, call an entry
// point. Picture bytes come in a section the program made; decoded blocks go back in a section made
// here, whose handle the program takes over; a section of either kind that is not too large stays
// mapped on both sides for the next call whose bytes fit it. A plug-in's fault is contained here as in the program
// and answered as a fault; a fault that nothing handles (on a thread of a plug-in's own, or one the
// guard cannot reach), and an abort of the C runtime, end this process with the exception's code
// (or kAbortCode), after it has written into the report which plug-in it holds responsible;
// anything that breaks the messages' rules, or a pipe that closes, ends this process with a code
// of its own. The blame: the plug-in whose library, or a library loaded while it was loaded or
// called, holds the faulting address; else, on the thread running a call, the plug-in called;
// else the plug-in such a library starts the thread in, or returns to on the thread's stack.
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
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

using helper::kExitBadCommandLine;
using helper::kExitBadMessage;
using helper::kExitPipeClosed;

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

// The libraries in this process and whom each counts as: a plug-in's own library, and every library
// that appeared while a plug-in was loaded or called, count as that plug-in's; those that were
// there before any plug-in (the system's, this program's) as no plug-in's. Read by whichever thread
// faults, without a lock or a call to the system, so kept in a fixed table that only grows;
// libraries past its end count as no plug-in's.
struct TModuleOwner {
    std::atomic<uintptr_t> Base{0};
    std::atomic<uintptr_t> End{0};
    std::atomic<int32_t> Plugin{helper::kInNoPlugin};
};
constexpr int32_t kMaxModules = 8192;
TModuleOwner gModules[kMaxModules];
std::atomic<int32_t> gModuleCount{0};

// The plug-in whose library, or a library loaded for it, holds address; kInNoPlugin for any other.
int32_t OwnerOf(uintptr_t address) {
    const int32_t count = gModuleCount.load();
    for (int32_t i = 0; i < count; ++i)
        if (address >= gModules[i].Base.load() && address < gModules[i].End.load()) return gModules[i].Plugin.load();
    return helper::kInNoPlugin;
}

// Notes every library that is not in the table yet as plug-in's (kInNoPlugin: no plug-in's).
void NoteNewModules(int32_t plugin) {
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    for (;;) {
        if (!K32EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                   &needed))
            return;
        if (needed <= modules.size() * sizeof(HMODULE)) break;
        modules.resize(needed / sizeof(HMODULE) + 16);
    }
    modules.resize(needed / sizeof(HMODULE));
    for (const HMODULE module : modules) {
        const auto base = reinterpret_cast<uintptr_t>(module);
        const int32_t count = gModuleCount.load();
        if (std::any_of(gModules, gModules + count, [&](const TModuleOwner& m) { return m.Base.load() == base; })) continue;
        MODULEINFO info{};
        if (count >= kMaxModules || !K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) continue;
        gModules[count].Base.store(base);
        gModules[count].End.store(base + info.SizeOfImage);
        gModules[count].Plugin.store(plugin);
        gModuleCount.store(count + 1);
    }
}

// The thread that runs the plug-ins' calls, and the plug-in whose call runs on it (kInNoPlugin
// between calls).
DWORD gCallThread = 0;
std::atomic<int32_t> gRunningPlugin{helper::kInNoPlugin};
// The report's view; null when the program gave none.
void* gReport = nullptr;

// Only the call's own thread, while the call runs, crosses the pipe with a progress report, one
// exchange at a time. A report from any other thread (a plug-in's workers, or a thread it left
// running after its call, perhaps in the middle of another plug-in's call) gets the program's last
// answer here without crossing: the pipe carries one conversation, and a report of another
// plug-in's thread is not the running call's.
std::mutex gProgressLock;
bool gCallRunning = false;  // guarded by gProgressLock
std::atomic<int> gLastProgressAnswer{0};

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* pointers);
void EndOnAbort(int);

// While one lives, the call of plug-in runs on this thread. When it goes, the libraries that came
// meanwhile count as the plug-in's, and the handlers that end this process with a report are put
// back in place, should the plug-in have replaced them.
class TRunningCall {
public:
    explicit TRunningCall(int32_t plugin) : FPlugin(plugin) {
        {
            const std::lock_guard<std::mutex> lock(gProgressLock);
            gCallRunning = true;
            gLastProgressAnswer = 0;
        }
        gRunningPlugin.store(plugin);
    }
    ~TRunningCall() {
        {
            const std::lock_guard<std::mutex> lock(gProgressLock);
            gCallRunning = false;
        }
        gRunningPlugin.store(helper::kInNoPlugin);
        NoteNewModules(FPlugin);
        SetUnhandledExceptionFilter(&EndOnUnhandledException);
        std::signal(SIGABRT, &EndOnAbort);
    }
    TRunningCall(const TRunningCall&) = delete;
    TRunningCall& operator=(const TRunningCall&) = delete;

private:
    int32_t FPlugin;
};

int __stdcall THelper::Progress(int num, int denom, intptr_t) {
    const std::lock_guard<std::mutex> lock(gProgressLock);
    if (!gCallRunning || GetCurrentThreadId() != gCallThread) return gLastProgressAnswer.load();
    gHelper->Send(helper::TProgress{num, denom});
    const helper::TMessage answer = gHelper->Receive();
    const auto* reply = std::get_if<helper::TProgressAnswer>(&answer);
    if (!reply) Quit(kExitBadMessage);
    gLastProgressAnswer = reply->Answer;
    return reply->Answer;
}

void THelper::SendFault(const ESPIPluginFault& fault) {
    Send(helper::TFault{fault.Code(), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(fault.Address()))});
}

void THelper::Load(const helper::TLoad& request) {
    helper::TLoaded loaded;
    std::unique_ptr<TSPI> spi;
    // The number the plug-in gets once it loads: what its library loads counts as its own.
    const auto number = static_cast<int32_t>(FPlugins.size());
    try {
        const TRunningCall running(number);
        spi = CreateSPI(request.Path, loaded.Refusal);
    } catch (const ESPIPluginFault& fault) {
        SendFault(fault);
        return;
    }
    if (spi) {
        loaded.Plugin = number;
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
    int result = 0;
    try {
        const TRunningCall running(request.Plugin);
        result = spi.IsSupported(request.FileName.c_str(), reinterpret_cast<uintptr_t>(head.data()));
    } catch (const ESPIPluginFault& fault) {
        SendFault(fault);
        return;
    }
    Send(helper::TResult{result});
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
        const TRunningCall running(request.Plugin);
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
        const TRunningCall running(request.Plugin);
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
    if (const char* lie = std::getenv("VELMIRA_HELPER_LIE"); lie && std::string_view(lie) == "file") {
        // With VELMIRA_HELPER_LIE=file: the same blocks, in a section backed by a file.
        wchar_t folder[MAX_PATH], name[MAX_PATH];
        if (GetTempPathW(MAX_PATH, folder) && GetTempFileNameW(folder, L"vlm", 0, name)) {
            const HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            DWORD written = 0;
            if (file != INVALID_HANDLE_VALUE && WriteFile(file, base, static_cast<DWORD>(bytes), &written, nullptr)) {
                if (reply.Blocks.Handle != 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.Blocks.Handle)));
                const HANDLE mapped = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
                reply.Blocks = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(mapped)), bytes};
            }
        }
    } else if (const char* lie = std::getenv("VELMIRA_HELPER_LIE"); lie && std::string_view(lie) == "grow") {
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

// The start address of the calling thread, as the system keeps it; 0 when it cannot say.
using TQueryThread = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
TQueryThread gQueryThread = nullptr;  // found at the start: nothing is looked up while a crash ends us
constexpr ULONG kThreadStartAddressClass = 9;  // ThreadQuerySetWin32StartAddress

uintptr_t ThreadStartAddress() {
    uintptr_t start = 0;
    if (!gQueryThread || gQueryThread(GetCurrentThread(), kThreadStartAddressClass, &start, sizeof start, nullptr) != 0)
        return 0;
    return start;
}

// The plug-in that a return address on the calling thread's stack, from stackPointer up, leads
// into first; kInNoPlugin when none does. Only the committed pages below the stack's base are read.
int32_t OwnerOnTheStack(uintptr_t stackPointer) {
    const auto* tib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    const uintptr_t base = reinterpret_cast<uintptr_t>(tib->StackBase);
    const uintptr_t limit = reinterpret_cast<uintptr_t>(tib->StackLimit);
    if (stackPointer < limit || stackPointer >= base) return helper::kInNoPlugin;
    constexpr uintptr_t kMostScanned = 512 * 1024;
    const uintptr_t end = std::min(base, stackPointer + kMostScanned);
    for (uintptr_t at = stackPointer & ~(sizeof(uintptr_t) - 1); at + sizeof(uintptr_t) <= end; at += sizeof(uintptr_t))
        if (const int32_t owner = OwnerOf(*reinterpret_cast<const uintptr_t*>(at)); owner != helper::kInNoPlugin) return owner;
    return helper::kInNoPlugin;
}

// Writes the report of an ending on the calling thread, of the code given at address, with the
// thread's stack from stackPointer, and ends this process with the code.
[[noreturn]] void ReportAndEnd(uint32_t code, uintptr_t address, uintptr_t stackPointer) {
    if (gReport) {
        helper::TCrashReport report;
        report.Code = code;
        report.Address = address;
        report.Thread = GetCurrentThreadId();
        const int32_t running = gRunningPlugin.load();
        if (const int32_t owner = OwnerOf(address); owner != helper::kInNoPlugin) {
            report = {code, address, owner, report.Thread, helper::TBlame::Address};
        } else if (report.Thread == gCallThread && running != helper::kInNoPlugin) {
            report = {code, address, running, report.Thread, helper::TBlame::CallThread};
        } else if (const int32_t starter = OwnerOf(ThreadStartAddress()); starter != helper::kInNoPlugin) {
            report = {code, address, starter, report.Thread, helper::TBlame::ThreadStart};
        } else if (const int32_t caller = OwnerOnTheStack(stackPointer); caller != helper::kInNoPlugin) {
            report = {code, address, caller, report.Thread, helper::TBlame::Stack};
        }
        helper::EncodeCrashReport(report, std::span<uint8_t, helper::kCrashReportBytes>(static_cast<uint8_t*>(gReport),
                                                                                         helper::kCrashReportBytes));
    }
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
#if defined(__x86_64__)
    const uintptr_t stackPointer = pointers->ContextRecord->Rsp;
#else
    const uintptr_t stackPointer = pointers->ContextRecord->Esp;
#endif
    ReportAndEnd(record.ExceptionCode, reinterpret_cast<uintptr_t>(record.ExceptionAddress), stackPointer);
}

// The C runtime's abort, on any thread: reported as a fault at the address abort returns to.
void EndOnAbort(int) {
    volatile uintptr_t here = 0;
    ReportAndEnd(helper::kAbortCode, reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                 reinterpret_cast<uintptr_t>(&here));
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
    std::signal(SIGABRT, &EndOnAbort);
    gCallThread = GetCurrentThreadId();
    gQueryThread = reinterpret_cast<TQueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    NoteNewModules(helper::kInNoPlugin);  // what is here before any plug-in is no plug-in's
    const HANDLE pipe = HandleFromCommandLine(L" --pipe ");
    if (!pipe || GetFileType(pipe) != FILE_TYPE_PIPE) return kExitBadCommandLine;
    if (const HANDLE report = HandleFromCommandLine(L" --report "))
        gReport = MapViewOfFile(report, FILE_MAP_WRITE, 0, 0, helper::kCrashReportBytes);
    THelper(pipe).Run();
    return 0;
}
