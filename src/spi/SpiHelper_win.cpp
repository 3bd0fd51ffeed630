#include "SpiHelper_win.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "HelperProtocol.h"
#include "base/WinText.h"

namespace velmira {

namespace {

using namespace std::chrono_literals;

// A helper starts in milliseconds on Windows; an emulated one can take minutes.
constexpr auto kStartTimeout = 5min;
constexpr char kHelperFileName[] = "velmira-spi32.exe";

std::atomic<long long> gHangTimeoutMs{30'000};

std::mutex gProgramLock;
std::string gHelperProgram;  // empty: the default

std::string HelperProgram() {
    {
        const std::lock_guard<std::mutex> lock(gProgramLock);
        if (!gHelperProgram.empty()) return gHelperProgram;
    }
    std::wstring path(kLongestPath + 1, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // Never a bare name: that would be looked for in the current folder.
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    return Utf8FromWide(path.substr(0, slash == std::wstring::npos ? 0 : slash + 1)) + kHelperFileName;
}

// Why a call through the helper failed; the wrapper turns it into ESPIPluginFault.
struct THelperFailure {
    std::string Reason;
};

[[noreturn]] void Fail(std::string reason) { throw THelperFailure{std::move(reason)}; }

std::string SystemReason(const char* what) { return std::string(what) + ": " + LastErrorText(); }

// ---- One helper process and its pipe ----

class THelperProcess {
public:
    // Starts the helper and exchanges the greetings; raises THelperFailure when it cannot.
    THelperProcess();
    ~THelperProcess() { End(); }
    THelperProcess(const THelperProcess&) = delete;
    THelperProcess& operator=(const THelperProcess&) = delete;

    HANDLE Process() const { return FProcess.Get(); }
    unsigned long Id() const { return FId; }

    void Send(const helper::TMessage& message);
    // The next message; waits at most timeout for each part of it.
    helper::TMessage Receive(std::chrono::milliseconds timeout);
    // Ends the helper at once.
    void End();

private:
    // Moves bytes through the pipe, waiting at most timeout for each transfer; raises
    // THelperFailure, and ends the helper, when it ended or time ran out.
    void Transfer(bool write, void* data, DWORD bytes, std::chrono::milliseconds timeout);

    TKernelHandle FJob;
    TKernelHandle FProcess;
    TKernelHandle FPipe;
    TKernelHandle FEvent;
    unsigned long FId = 0;
};

// A name for the pipe that nothing else uses: the process, a counter and the time.
std::wstring UniquePipeName() {
    static std::atomic<unsigned> counter{0};
    wchar_t name[96];
    std::swprintf(name, std::size(name), L"\\\\.\\pipe\\velmira-spi32-%lu-%u-%llu", GetCurrentProcessId(),
                  counter.fetch_add(1), static_cast<unsigned long long>(GetTickCount64()));
    return name;
}

THelperProcess::THelperProcess() : FEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!FEvent) Fail(SystemReason("CreateEvent"));
    // The pipe: this end overlapped, so that every wait also watches the helper's process; the
    // helper's end inherited by it alone, opened here before the helper runs, so that no other
    // process can take the pipe's one instance.
    const std::wstring pipeName = UniquePipeName();
    const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                         64 * 1024, 64 * 1024, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Fail(SystemReason("CreateNamedPipe"));
    FPipe.Reset(pipe);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE clientEnd = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
    if (clientEnd == INVALID_HANDLE_VALUE) Fail(SystemReason("opening the helper's end of the pipe"));
    const TKernelHandle client(clientEnd);

    FJob.Reset(CreateJobObjectW(nullptr, nullptr));
    if (!FJob) Fail(SystemReason("CreateJobObject"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(FJob.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        Fail(SystemReason("SetInformationJobObject"));

    // Only the helper's end of the pipe is inherited, whatever else this process holds.
    SIZE_T listBytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listBytes);
    std::vector<unsigned char> listMemory(listBytes);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listBytes)) Fail(SystemReason("InitializeProcThreadAttributeList"));
    struct TListOwner {
        LPPROC_THREAD_ATTRIBUTE_LIST List;
        ~TListOwner() { DeleteProcThreadAttributeList(List); }
    } listOwner{list};
    HANDLE inheritedHandles[] = {client.Get()};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritedHandles, sizeof inheritedHandles,
                                   nullptr, nullptr))
        Fail(SystemReason("UpdateProcThreadAttribute"));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    const std::wstring program = WideFromUtf8(HelperProgram());
    if (program.empty()) Fail("the program's own folder is unknown");
    std::wstring commandLine = L"\"" + program + L"\" --pipe " +
                               std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(client.Get())));
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &started))
        Fail(SystemReason(("starting " + Utf8FromWide(program)).c_str()));
    FProcess.Reset(started.hProcess);
    const TKernelHandle thread(started.hThread);
    FId = started.dwProcessId;
    if (!AssignProcessToJobObject(FJob.Get(), FProcess.Get())) {
        const std::string reason = SystemReason("AssignProcessToJobObject");
        End();
        Fail(reason);
    }
    ResumeThread(thread.Get());

    Send(helper::THello{helper::kProtocolVersion, sizeof(void*)});
    const helper::TMessage hello = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    const auto* greeting = std::get_if<helper::THello>(&hello);
    if (!greeting || greeting->Version != helper::kProtocolVersion || greeting->PointerBytes != 4) {
        End();
        Fail("the helper program is of another version or not the 32-bit helper");
    }
}

void THelperProcess::End() {
    if (FProcess) {
        TerminateProcess(FProcess.Get(), ERROR_PROCESS_ABORTED);
        WaitForSingleObject(FProcess.Get(), 5000);
    }
    FPipe.Reset();
    FProcess.Reset();
    FJob.Reset();  // ends whatever is left in the job
}

void THelperProcess::Transfer(bool write, void* data, DWORD bytes, std::chrono::milliseconds timeout) {
    auto* cursor = static_cast<unsigned char*>(data);
    while (bytes > 0) {
        if (!FPipe) Fail("the helper process was ended");
        OVERLAPPED overlapped{};
        overlapped.hEvent = FEvent.Get();
        ResetEvent(FEvent.Get());
        const BOOL done = write ? WriteFile(FPipe.Get(), cursor, bytes, nullptr, &overlapped)
                                : ReadFile(FPipe.Get(), cursor, bytes, nullptr, &overlapped);
        if (!done && GetLastError() != ERROR_IO_PENDING) {
            // The helper's end is closed: it ended, or is ending.
            WaitForSingleObject(FProcess.Get(), 5000);
            DWORD code = 0;
            GetExitCodeProcess(FProcess.Get(), &code);
            End();
            char text[64];
            std::snprintf(text, sizeof text, "the helper process ended (exit code 0x%08lX)", code);
            Fail(text);
        }
        const HANDLE waited[] = {FEvent.Get(), FProcess.Get()};
        const DWORD which = WaitForMultipleObjects(2, waited, FALSE, static_cast<DWORD>(timeout.count()));
        if (which != WAIT_OBJECT_0) {
            CancelIoEx(FPipe.Get(), &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(FPipe.Get(), &overlapped, &ignored, TRUE);
            DWORD code = 0;
            if (which == WAIT_OBJECT_0 + 1) GetExitCodeProcess(FProcess.Get(), &code);
            End();
            if (which == WAIT_TIMEOUT) {
                char text[96];
                std::snprintf(text, sizeof text, "no answer for %lld ms: the helper process was ended",
                              static_cast<long long>(timeout.count()));
                Fail(text);
            }
            char text[64];
            std::snprintf(text, sizeof text, "the helper process ended (exit code 0x%08lX)", code);
            Fail(text);
        }
        DWORD moved = 0;
        if (!GetOverlappedResult(FPipe.Get(), &overlapped, &moved, FALSE) || moved == 0) {
            End();
            Fail("the helper process ended");
        }
        cursor += moved;
        bytes -= moved;
    }
}

void THelperProcess::Send(const helper::TMessage& message) {
    std::optional<std::vector<uint8_t>> bytes = helper::Encode(message);
    if (!bytes) Fail("a request that breaks the messages' limits");
    Transfer(true, bytes->data(), static_cast<DWORD>(bytes->size()), std::chrono::milliseconds(gHangTimeoutMs.load()));
}

helper::TMessage THelperProcess::Receive(std::chrono::milliseconds timeout) {
    std::vector<uint8_t> bytes(helper::kHeaderBytes);
    Transfer(false, bytes.data(), static_cast<DWORD>(bytes.size()), timeout);
    const std::optional<uint32_t> size = helper::MessageSize(bytes);
    if (!size) {
        End();
        Fail("a malformed answer from the helper process (its size)");
    }
    bytes.resize(*size);
    Transfer(false, bytes.data() + helper::kHeaderBytes, static_cast<DWORD>(*size - helper::kHeaderBytes), timeout);
    helper::TDecoded decoded = helper::Decode(bytes);
    if (!decoded.Message) {
        End();
        Fail(std::string("a malformed answer from the helper process (") + decoded.Error + ")");
    }
    return std::move(*decoded.Message);
}

// ---- Sections ----

// A section of at least bytes bytes, zero-filled, with data copied to its start.
TKernelHandle SectionWith(const void* data, uint64_t length, uint64_t bytes) {
    TKernelHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                             static_cast<DWORD>(bytes), nullptr));
    if (!section) Fail(SystemReason("a section for the picture's bytes"));
    const TMappedView view(MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(bytes)));
    if (!view) Fail(SystemReason("a view of the picture's bytes"));
    if (length > 0) std::memcpy(view.Get(), data, static_cast<size_t>(length));
    return section;
}

// A local-memory block of this process holding bytes; null when there is no memory for it.
HLOCAL LocalBlockWith(const unsigned char* bytes, uint64_t size) {
    if (size > SIZE_MAX) return nullptr;
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE, static_cast<SIZE_T>(std::max<uint64_t>(size, 1)));
    if (!block) return nullptr;
    if (void* address = LocalLock(block)) {
        if (size > 0) std::memcpy(address, bytes, static_cast<size_t>(size));
        LocalUnlock(block);
        return block;
    }
    LocalFree(block);
    return nullptr;
}

// ---- The connection: the helper of this process ----

// What a call sends: the plug-in's number is filled in by the connection.
using TRequest = std::variant<helper::TIsSupported, helper::TGetPictureInfo, helper::TGetPicture>;

class TSpiHelper {
public:
    // The helper of this process; made (not yet started) when no wrapper holds one.
    static std::shared_ptr<TSpiHelper> Acquire();
    ~TSpiHelper() = default;

    helper::TLoaded Load(const std::string& path);
    // Sends request for the plug-in at path (loading it in a fresh helper first) and returns the
    // answer; progress messages in between go to progress, and its answers back.
    helper::TMessage Call(const std::string& path, TRequest request,
                          const std::function<int(int, int)>& progress = nullptr);
    // The section's handle as the helper's, for a request.
    uint64_t SectionForHelper(const void* data, uint64_t length, uint64_t bytes, TKernelHandle& section);
    HANDLE Process() const { return FProcess ? FProcess->Process() : nullptr; }
    unsigned long Id() const { return FProcess && FProcess->Process() ? FProcess->Id() : 0; }

private:
    THelperProcess& Running();
    int32_t PluginNumber(const std::string& path);

    std::optional<THelperProcess> FProcess;
    std::map<std::string, int32_t> FPlugins;  // the running helper's numbers, by path
};

std::mutex gConnectionLock;  // one call at a time through the helper
std::weak_ptr<TSpiHelper> gConnection;

std::shared_ptr<TSpiHelper> TSpiHelper::Acquire() {
    std::shared_ptr<TSpiHelper> connection = gConnection.lock();
    if (!connection) {
        connection = std::make_shared<TSpiHelper>();
        gConnection = connection;
    }
    return connection;
}

THelperProcess& TSpiHelper::Running() {
    if (!FProcess || !FProcess->Process()) {
        FProcess.reset();
        FPlugins.clear();
        FProcess.emplace();
    }
    return *FProcess;
}

helper::TLoaded TSpiHelper::Load(const std::string& path) {
    THelperProcess& process = Running();
    process.Send(helper::TLoad{path});
    helper::TMessage answer = process.Receive(std::chrono::milliseconds(gHangTimeoutMs.load()));
    if (auto* fault = std::get_if<helper::TFault>(&answer)) {
        spi_detail::RaisePluginFault(kGetPluginInfo.Name, path,
                                     {fault->Code, reinterpret_cast<const void*>(static_cast<uintptr_t>(fault->Address))});
    }
    auto* loaded = std::get_if<helper::TLoaded>(&answer);
    if (!loaded) {
        process.End();
        Fail("an answer of the wrong kind from the helper process");
    }
    if (loaded->Plugin >= 0) FPlugins[path] = loaded->Plugin;
    return std::move(*loaded);
}

int32_t TSpiHelper::PluginNumber(const std::string& path) {
    Running();
    const auto found = FPlugins.find(path);
    if (found != FPlugins.end()) return found->second;
    // A fresh helper: the plug-in is loaded again.
    const helper::TLoaded loaded = Load(path);
    if (loaded.Plugin < 0) Fail("the plug-in no longer loads in the helper process: " + loaded.Refusal);
    return loaded.Plugin;
}

uint64_t TSpiHelper::SectionForHelper(const void* data, uint64_t length, uint64_t bytes, TKernelHandle& section) {
    section = SectionWith(data, length, bytes);
    HANDLE theirs = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), section.Get(), Running().Process(), &theirs, FILE_MAP_READ | FILE_MAP_WRITE,
                         FALSE, 0))
        Fail(SystemReason("handing the picture's bytes to the helper process"));
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(theirs));
}

helper::TMessage TSpiHelper::Call(const std::string& path, TRequest request, const std::function<int(int, int)>& progress) {
    const int32_t plugin = PluginNumber(path);
    THelperProcess& process = Running();
    std::visit(
        [&](auto& r) {
            r.Plugin = plugin;
            process.Send(r);
        },
        request);
    for (;;) {
        helper::TMessage answer = process.Receive(std::chrono::milliseconds(gHangTimeoutMs.load()));
        auto* step = std::get_if<helper::TProgress>(&answer);
        if (!step) return answer;
        const int reply = progress ? progress(step->Num, step->Denom) : 0;
        process.Send(helper::TProgressAnswer{reply});
    }
}

// ---- The wrappers ----

std::string FailureText(const char* entryName, const std::string& fileName, const std::string& reason) {
    return fileName + ":" + entryName + " failed in the plug-in's helper process (" + reason + ")";
}

// Runs body under the connection's lock; a failure of the helper raises ESPIPluginFault.
template <class Body>
auto ThroughHelper(const char* entryName, const std::string& fileName, Body body) {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    try {
        return body();
    } catch (const THelperFailure& failure) {
        throw ESPIPluginFault(FailureText(entryName, fileName, failure.Reason));
    }
}

[[noreturn]] void WrongAnswer(THelperProcess* process) {
    if (process) process->End();
    Fail("an answer of the wrong kind from the helper process");
}

// What a fault message says, raised as the in-process guard raises it.
void RaiseIfFault(const helper::TMessage& answer, const char* entryName, const std::string& fileName) {
    if (const auto* fault = std::get_if<helper::TFault>(&answer))
        spi_detail::RaisePluginFault(entryName, fileName,
                                     {fault->Code, reinterpret_cast<const void*>(static_cast<uintptr_t>(fault->Address))});
}

class THelperInSPI final : public TInSPI {
public:
    THelperInSPI(TSPIDescription description, std::shared_ptr<TSpiHelper> connection)
        : TInSPI(std::move(description)), FConnection(std::move(connection)) {}

    int IsSupported(const char* fileName, uintptr_t data) const override {
        helper::TIsSupported request;
        request.FileName = fileName ? fileName : "";
        const auto* head = reinterpret_cast<const uint8_t*>(data);
        request.Head.assign(head, head + helper::kHeadBytes);
        return ThroughHelper(kIsSupported.Name, FileName(), [&] {
            const helper::TMessage answer = FConnection->Call(FileName(), request);
            RaiseIfFault(answer, kIsSupported.Name, FileName());
            const auto* result = std::get_if<helper::TResult>(&answer);
            if (!result) WrongAnswer(nullptr);
            return static_cast<int>(result->Value);
        });
    }

    int GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo& info) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        return ThroughHelper(kGetPictureInfo.Name, FileName(), [&] {
            TKernelHandle section;
            helper::TGetPictureInfo request;
            request.Data = DataSection(buffer, length, section);
            const helper::TMessage answer = FConnection->Call(FileName(), request);
            RaiseIfFault(answer, kGetPictureInfo.Name, FileName());
            const auto* reply = std::get_if<helper::TPictureInfo>(&answer);
            if (!reply) WrongAnswer(nullptr);
            info = TPictureInfo{};
            info.Left = reply->Left;
            info.Top = reply->Top;
            info.Width = reply->Width;
            info.Height = reply->Height;
            info.XDensity = reply->XDensity;
            info.YDensity = reply->YDensity;
            info.ColorDepth = reply->ColorDepth;
            if (reply->Text) info.HInfo = LocalBlockWith(reply->Text->data(), reply->Text->size());
            return static_cast<int>(reply->Result);
        });
    }

    int GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                   TProgressCallback progress, intptr_t progressData) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        return ThroughHelper(kGetPicture.Name, FileName(), [&] {
            TKernelHandle section;
            helper::TGetPicture request;
            request.Data = DataSection(buffer, length, section);
            const helper::TMessage answer =
                FConnection->Call(FileName(), request, [&](int num, int denom) {
                    return progress ? progress(num, denom, progressData) : 0;
                });
            section.Reset();
            RaiseIfFault(answer, kGetPicture.Name, FileName());
            const auto* reply = std::get_if<helper::TPicture>(&answer);
            if (!reply) WrongAnswer(nullptr);
            if (reply->Result != 0) return static_cast<int>(reply->Result);
            return TakeBlocks(*reply, bitmapInfo, bits);
        });
    }

    int GetPreview(const char*, intptr_t, int, HLOCAL&, HLOCAL&, TProgressCallback, intptr_t) const override {
        // The helper runs the entry points the program uses; previews are not among them.
        throw ESPIInvalidAPI(kSPIInvalidAPIFormat, {kGetPreview.Name, FileName()});
    }

private:
    // Only data in memory goes to the helper: a file name would be read by another process.
    static bool InMemory(int flag, intptr_t length) { return (flag & 7) == kDataInMemory && length >= 0; }

    helper::TSection DataSection(const char* buffer, intptr_t length, TKernelHandle& section) const {
        // The plug-in may read kIsSupportedBytes at the address it gets, as it may in process.
        const uint64_t bytes = std::max<uint64_t>(static_cast<uint64_t>(length), kIsSupportedBytes);
        return {FConnection->SectionForHelper(buffer, static_cast<uint64_t>(length), bytes, section),
                static_cast<uint64_t>(length)};
    }

    // The decoded blocks the helper left in a section of its own, as local-memory blocks of this
    // process. The section's handle is the helper's: it is taken over (closed there), and a section
    // smaller than the answer says fails the view.
    int TakeBlocks(const helper::TPicture& reply, HLOCAL& bitmapInfo, HLOCAL& bits) const {
        bitmapInfo = nullptr;
        bits = nullptr;
        if (reply.Blocks.Bytes == 0) return 0;  // a plug-in that gave no blocks: the caller declines
        HANDLE mine = nullptr;
        if (!DuplicateHandle(FConnection->Process(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.Blocks.Handle)),
                             GetCurrentProcess(), &mine, FILE_MAP_READ, FALSE, DUPLICATE_CLOSE_SOURCE))
            Fail(SystemReason("taking the decoded picture from the helper process"));
        const TKernelHandle section(mine);
        if (reply.Blocks.Bytes > SIZE_MAX) Fail("decoded blocks larger than this process can map");
        const TMappedView view(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(reply.Blocks.Bytes)));
        if (!view) Fail(SystemReason("a view of the decoded picture"));
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(view.Get(), &region, sizeof region) == 0 || region.RegionSize < reply.Blocks.Bytes)
            Fail("decoded blocks larger than their section");
        const auto* base = static_cast<const unsigned char*>(view.Get());
        TLocalMemory info(LocalBlockWith(base, reply.InfoBytes));
        TLocalMemory pixels(LocalBlockWith(base + helper::PixelOffset(reply.InfoBytes), reply.BitsBytes));
        if (!info || !pixels) return kResultOutOfMemory;
        bitmapInfo = info.Release();
        bits = pixels.Release();
        return 0;
    }

    std::shared_ptr<TSpiHelper> FConnection;
};

// The other kinds: only their description is used.
template <class Base>
class THelperSPI final : public Base {
public:
    THelperSPI(TSPIDescription description, std::shared_ptr<TSpiHelper> connection)
        : Base(std::move(description)), FConnection(std::move(connection)) {}

private:
    std::shared_ptr<TSpiHelper> FConnection;
};

}  // namespace

std::chrono::milliseconds PluginHangTimeout() { return std::chrono::milliseconds(gHangTimeoutMs.load()); }

void SetPluginHangTimeout(std::chrono::milliseconds timeout) { gHangTimeoutMs = std::max<long long>(timeout.count(), 1); }

std::unique_ptr<TSPI> CreateHelperSPI(const std::string& fileName, std::string& refusal) {
    std::shared_ptr<TSpiHelper> connection;
    const helper::TLoaded loaded = ThroughHelper(kGetPluginInfo.Name, fileName, [&] {
        connection = TSpiHelper::Acquire();
        return connection->Load(fileName);
    });
    if (loaded.Plugin < 0) {
        refusal = loaded.Refusal;
        return nullptr;
    }
    TSPIDescription description;
    description.FileName = fileName;
    description.APIVersion = loaded.Kind;
    description.PluginName = loaded.Description;
    for (const auto& [pattern, type] : loaded.Formats) {
        description.ExtNames.Add(pattern);
        description.FileTypes.Add(type);
    }
    if (description.APIVersion == kKindImportFilter)
        return std::make_unique<THelperInSPI>(std::move(description), std::move(connection));
    if (description.APIVersion == kKindArchive)
        return std::make_unique<THelperSPI<TAmSPI>>(std::move(description), std::move(connection));
    if (description.APIVersion == kKindExport)
        return std::make_unique<THelperSPI<TXnSPI>>(std::move(description), std::move(connection));
    return std::make_unique<THelperSPI<TSPI>>(std::move(description), std::move(connection));
}

namespace spi_detail {

void SetHelperProgram(const std::string& path) {
    const std::lock_guard<std::mutex> lock(gProgramLock);
    gHelperProgram = path;
}

unsigned long HelperProcessId() {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    const std::shared_ptr<TSpiHelper> connection = gConnection.lock();
    return connection ? connection->Id() : 0;
}

}  // namespace spi_detail
}  // namespace velmira
