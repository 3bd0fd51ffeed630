#include "SpiHelper_win.h"

#include <windows.h>
// After windows.h:
#include <ntsecapi.h>
#include <aclapi.h>
#include <sddl.h>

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
std::atomic<int> gJobAssignmentsToFail{0};  // the tests' stand-in for a system without nested jobs

bool JobAssignmentFails() {
    int left = gJobAssignmentsToFail.load();
    while (left > 0 && !gJobAssignmentsToFail.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}
std::atomic<long long> gPictureCallLimitMs{10 * 60'000};
std::atomic<long long> gCallLimitMs{60'000};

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
    bool Start = false;  // the helper did not start: no plug-in's doing
};

[[noreturn]] void Fail(std::string reason) { throw THelperFailure{std::move(reason)}; }

std::string SystemReason(const char* what) { return std::string(what) + ": " + LastErrorText(); }

// ---- One helper process and its pipe ----

using TClock = std::chrono::steady_clock;

// How long one exchange may wait: each transfer at most Hang, and the whole call no later than
// Deadline, which CallLimit (its length, for the message) set.
struct TLimits {
    std::chrono::milliseconds Hang;
    TClock::time_point Deadline;
    std::chrono::milliseconds CallLimit;

    static TLimits For(std::chrono::milliseconds callLimit) {
        return {std::chrono::milliseconds(gHangTimeoutMs.load()), TClock::now() + callLimit, callLimit};
    }
};

class THelperProcess {
public:
    // Starts the helper and exchanges the greetings; raises THelperFailure when it cannot.
    THelperProcess();
    ~THelperProcess() { End(); }
    THelperProcess(const THelperProcess&) = delete;
    THelperProcess& operator=(const THelperProcess&) = delete;

    HANDLE Process() const { return FProcess.Get(); }
    unsigned long Id() const { return FId; }
    HANDLE Pipe() const { return FPipe.Get(); }
    const std::wstring& PipeName() const { return FPipeName; }
    // Whether the process still runs: one that ended between calls is not talked to.
    bool Alive() const { return FProcess && WaitForSingleObject(FProcess.Get(), 0) == WAIT_TIMEOUT; }

    void Send(const helper::TMessage& message, const TLimits& limits);
    // The next message.
    helper::TMessage Receive(const TLimits& limits);
    // Ends the helper at once.
    void End();

private:
    void Start();
    // Moves bytes through the pipe, waiting at most the hang limit for each transfer and never
    // past the call's deadline; raises THelperFailure when the helper ended or time ran out.
    void Transfer(bool write, void* data, DWORD bytes, const TLimits& limits);

    TKernelHandle FJob;
    TKernelHandle FProcess;
    TKernelHandle FPipe;
    TKernelHandle FEvent;
    std::wstring FPipeName;
    unsigned long FId = 0;
};

// A name for the pipe that no other program can foresee, and so take first: 128 random bits.
std::wstring RandomPipeName() {
    unsigned char bits[16];
    if (!RtlGenRandom(bits, sizeof bits)) Fail(SystemReason("a random name for the pipe"));
    std::wstring name = L"\\\\.\\pipe\\velmira-spi32-";
    for (const unsigned char b : bits) {
        name += L"0123456789abcdef"[b >> 4];
        name += L"0123456789abcdef"[b & 15];
    }
    return name;
}

// A security descriptor that grants the current user alone access, nobody else any. The user
// owns the object too: by default its owner would be the token's default owner, the
// Administrators group in an elevated process, and an owner may always change the access list.
// The entry for OWNER RIGHTS grants the owner nothing beyond what the user's entry does, in place
// of the rights an owner has implicitly.
class TUserOnlySecurity {
    // OWNER RIGHTS ("OW" in SDDL), by its number, which every version's SDDL parser reads.
    static constexpr const wchar_t* kOwnerRightsSid = L"S-1-3-4";

public:
    TUserOnlySecurity() {
        TKernelHandle token;
        HANDLE opened = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) Fail(SystemReason("OpenProcessToken"));
        token.Reset(opened);
        DWORD bytes = 0;
        GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &bytes);
        std::vector<unsigned char> user(std::max<DWORD>(bytes, sizeof(TOKEN_USER)));
        if (!GetTokenInformation(token.Get(), TokenUser, user.data(), static_cast<DWORD>(user.size()), &bytes))
            Fail(SystemReason("GetTokenInformation"));
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
            Fail(SystemReason("ConvertSidToStringSid"));
        const std::wstring descriptor =
            L"O:" + std::wstring(sid) + L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;RC;;;" + kOwnerRightsSid + L")";
        LocalFree(sid);
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &FDescriptor, nullptr))
            Fail(SystemReason("a security descriptor for the pipe"));
    }
    ~TUserOnlySecurity() { LocalFree(FDescriptor); }
    TUserOnlySecurity(const TUserOnlySecurity&) = delete;
    TUserOnlySecurity& operator=(const TUserOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* Attributes() {
        FAttributes = {sizeof FAttributes, FDescriptor, FALSE};
        return &FAttributes;
    }

private:
    PSECURITY_DESCRIPTOR FDescriptor = nullptr;
    SECURITY_ATTRIBUTES FAttributes{};
};

THelperProcess::THelperProcess() : FEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // A helper that started but does not greet is ended here: no one else holds it yet.
    try {
        Start();
    } catch (THelperFailure& failure) {
        End();
        failure.Start = true;
        throw;
    } catch (...) {
        End();
        throw;
    }
}

void THelperProcess::Start() {
    if (!FEvent) Fail(SystemReason("CreateEvent"));
    // The pipe: this end overlapped, so that every wait also watches the helper's process; the
    // helper's end inherited by it alone, opened here before the helper runs, so that no other
    // process can take the pipe's one instance.
    // Its name is random and only the current user may open it.
    FPipeName = RandomPipeName();
    const std::wstring& pipeName = FPipeName;
    TUserOnlySecurity security;
    const HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                         64 * 1024, 64 * 1024, 0, security.Attributes());
    if (pipe == INVALID_HANDLE_VALUE) Fail(SystemReason("CreateNamedPipe"));
    FPipe.Reset(pipe);
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE clientEnd = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
    if (clientEnd == INVALID_HANDLE_VALUE) Fail(SystemReason("opening the helper's end of the pipe"));
    const TKernelHandle client(clientEnd);

    FJob.Reset(CreateJobObjectW(nullptr, nullptr));
    if (!FJob) Fail(SystemReason("CreateJobObject"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // An unhandled fault in the helper ends it at once, with no crash handling that waits.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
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
    TKernelHandle thread;
    // Starts the helper suspended; false when it cannot be started.
    const auto create = [&](DWORD flags) {
        PROCESS_INFORMATION started{};
        if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | flags, nullptr, nullptr,
                            &startup.StartupInfo, &started))
            return false;
        FProcess.Reset(started.hProcess);
        thread.Reset(started.hThread);
        FId = started.dwProcessId;
        return true;
    };
    const auto assign = [&] { return !JobAssignmentFails() && AssignProcessToJobObject(FJob.Get(), FProcess.Get()); };
    if (!create(0)) Fail(SystemReason(("starting " + Utf8FromWide(program)).c_str()));
    if (!assign()) {
        // A program that runs in a job already cannot put a process in a job of its own where jobs
        // do not nest (Windows 7). The helper starts again outside that job where the job lets it;
        // otherwise it runs without a job, and End() ends it when the program lets it go.
        TerminateProcess(FProcess.Get(), ERROR_PROCESS_ABORTED);
        WaitForSingleObject(FProcess.Get(), 5000);
        FProcess.Reset();
        if (create(CREATE_BREAKAWAY_FROM_JOB)) {
            if (!assign()) FJob.Reset();
        } else {
            if (!create(0)) Fail(SystemReason(("starting " + Utf8FromWide(program)).c_str()));
            FJob.Reset();
        }
    }
    ResumeThread(thread.Get());

    const auto startLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout);
    const TLimits greetingLimits{startLimit, TClock::now() + startLimit, startLimit};
    Send(helper::THello{helper::kProtocolVersion, sizeof(void*)}, greetingLimits);
    const helper::TMessage hello = Receive(greetingLimits);
    const auto* greeting = std::get_if<helper::THello>(&hello);
    if (!greeting || greeting->Version != helper::kProtocolVersion || greeting->PointerBytes != 4)
        Fail("the helper program is of another version or not the 32-bit helper");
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

std::string EndedReason(HANDLE process) {
    // The helper's end of the pipe closes as it ends: its exit code comes a moment later.
    WaitForSingleObject(process, 5000);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    char text[64];
    std::snprintf(text, sizeof text, "the helper process ended (exit code 0x%08lX)", code);
    return text;
}

void THelperProcess::Transfer(bool write, void* data, DWORD bytes, const TLimits& limits) {
    auto* cursor = static_cast<unsigned char*>(data);
    while (bytes > 0) {
        if (!FPipe) Fail("the helper process was ended");
        OVERLAPPED overlapped{};
        overlapped.hEvent = FEvent.Get();
        ResetEvent(FEvent.Get());
        const BOOL done = write ? WriteFile(FPipe.Get(), cursor, bytes, nullptr, &overlapped)
                                : ReadFile(FPipe.Get(), cursor, bytes, nullptr, &overlapped);
        if (!done && GetLastError() != ERROR_IO_PENDING) Fail(EndedReason(FProcess.Get()));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.Deadline - TClock::now());
        const bool deadlineFirst = left < limits.Hang;
        const auto wait = std::max<std::chrono::milliseconds>(std::min(left, limits.Hang), std::chrono::milliseconds(0));
        const HANDLE waited[] = {FEvent.Get(), FProcess.Get()};
        const DWORD which = WaitForMultipleObjects(2, waited, FALSE, static_cast<DWORD>(wait.count()));
        if (which != WAIT_OBJECT_0) {
            CancelIoEx(FPipe.Get(), &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(FPipe.Get(), &overlapped, &ignored, TRUE);
            char text[96];
            if (which == WAIT_TIMEOUT && deadlineFirst)
                std::snprintf(text, sizeof text, "the call took longer than its limit of %lld ms: the helper process was ended",
                              static_cast<long long>(limits.CallLimit.count()));
            else if (which == WAIT_TIMEOUT)
                std::snprintf(text, sizeof text, "no answer for %lld ms: the helper process was ended",
                              static_cast<long long>(limits.Hang.count()));
            else
                Fail(EndedReason(FProcess.Get()));
            Fail(text);
        }
        DWORD moved = 0;
        if (!GetOverlappedResult(FPipe.Get(), &overlapped, &moved, FALSE) || moved == 0) Fail(EndedReason(FProcess.Get()));
        cursor += moved;
        bytes -= moved;
    }
}

void THelperProcess::Send(const helper::TMessage& message, const TLimits& limits) {
    std::optional<std::vector<uint8_t>> bytes = helper::Encode(message);
    if (!bytes) Fail("a request that breaks the messages' limits");
    Transfer(true, bytes->data(), static_cast<DWORD>(bytes->size()), limits);
}

helper::TMessage THelperProcess::Receive(const TLimits& limits) {
    std::vector<uint8_t> bytes(helper::kHeaderBytes);
    Transfer(false, bytes.data(), static_cast<DWORD>(bytes.size()), limits);
    const std::optional<uint32_t> size = helper::MessageSize(bytes);
    if (!size) Fail("a malformed answer from the helper process (its size)");
    bytes.resize(*size);
    Transfer(false, bytes.data() + helper::kHeaderBytes, static_cast<DWORD>(*size - helper::kHeaderBytes), limits);
    helper::TDecoded decoded = helper::Decode(bytes);
    if (!decoded.Message) Fail(std::string("a malformed answer from the helper process (") + decoded.Error + ")");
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

// What a call sends, built once the plug-in is loaded in the running helper, with its number.
using TRequest = std::variant<helper::TIsSupported, helper::TGetPictureInfo, helper::TGetPicture>;

class TSpiHelper {
public:
    // The helper of this process; made (not yet started) when no wrapper holds one.
    static std::shared_ptr<TSpiHelper> Acquire();
    ~TSpiHelper() = default;

    helper::TLoaded Load(const std::string& path);
    // Loads the plug-in at path in the running helper unless it is loaded there (starting a fresh
    // helper when none runs or the last one ended), builds the request with the plug-in's number,
    // sends it and returns the answer; progress messages in between go to progress, and its
    // answers back. The whole exchange ends within callLimit.
    helper::TMessage Call(const std::string& path, const std::function<TRequest(int32_t plugin)>& build,
                          std::chrono::milliseconds callLimit, const std::function<int(int, int)>& progress = nullptr);
    // A section holding the bytes, and its handle as the running helper's, for a request.
    uint64_t SectionForHelper(const void* data, uint64_t length, uint64_t bytes, TKernelHandle& section);
    HANDLE Process() const { return FProcess ? FProcess->Process() : nullptr; }
    unsigned long Id() const { return FProcess && FProcess->Process() ? FProcess->Id() : 0; }
    const THelperProcess* Current() const { return FProcess && FProcess->Process() ? &*FProcess : nullptr; }
    // Whether a request went out and its answer has not come: the helper is in the middle of a call.
    bool InCall() const { return FInCall; }
    // Ends the helper; the next call starts a fresh one.
    void End() {
        FProcess.reset();
        FPlugins.clear();
        FInCall = false;
    }

private:
    THelperProcess& Running();
    int32_t PluginNumber(const std::string& path);

    std::optional<THelperProcess> FProcess;
    std::map<std::string, int32_t> FPlugins;  // the running helper's numbers, by path
    bool FInCall = false;
};

std::mutex gConnectionLock;  // one call at a time through the helper; guards what follows too
std::weak_ptr<TSpiHelper> gConnection;
// Why the last start of a helper failed; no other start is tried until the next search.
std::optional<std::string> gFailedStart;
// A plug-in whose calls ended the helper this many times in a row is set aside for the rest of
// the run: each of them costs a helper start.
constexpr int kEndingsToSetAside = 3;
std::map<std::string, int> gEndings;  // by path: the plug-in's calls that ended the helper in a row

std::shared_ptr<TSpiHelper> TSpiHelper::Acquire() {
    std::shared_ptr<TSpiHelper> connection = gConnection.lock();
    if (!connection) {
        connection = std::make_shared<TSpiHelper>();
        gConnection = connection;
    }
    return connection;
}

THelperProcess& TSpiHelper::Running() {
    // A helper that ended since the last call (a plug-in's thread crashed it, someone ended it) is
    // replaced before anything is sent: the call goes to a fresh one.
    if (!FProcess || !FProcess->Alive()) {
        End();
        if (gFailedStart) throw THelperFailure{*gFailedStart + " (not tried again before the next search)", true};
        try {
            FProcess.emplace();
        } catch (const THelperFailure& failure) {
            gFailedStart = failure.Reason;
            throw;
        }
    }
    return *FProcess;
}

helper::TLoaded TSpiHelper::Load(const std::string& path) {
    THelperProcess& process = Running();
    const TLimits limits = TLimits::For(std::chrono::milliseconds(gCallLimitMs.load()));
    FInCall = true;
    process.Send(helper::TLoad{path}, limits);
    helper::TMessage answer = process.Receive(limits);
    FInCall = false;
    if (auto* fault = std::get_if<helper::TFault>(&answer)) {
        spi_detail::RaisePluginFault(kGetPluginInfo.Name, path,
                                     {fault->Code, reinterpret_cast<const void*>(static_cast<uintptr_t>(fault->Address))});
    }
    auto* loaded = std::get_if<helper::TLoaded>(&answer);
    if (!loaded) Fail("an answer of the wrong kind from the helper process");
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
    if (!FProcess || !DuplicateHandle(GetCurrentProcess(), section.Get(), FProcess->Process(), &theirs,
                                      FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0))
        Fail(SystemReason("handing the picture's bytes to the helper process"));
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(theirs));
}

helper::TMessage TSpiHelper::Call(const std::string& path, const std::function<TRequest(int32_t plugin)>& build,
                                  std::chrono::milliseconds callLimit, const std::function<int(int, int)>& progress) {
    const int32_t plugin = PluginNumber(path);
    THelperProcess& process = *FProcess;
    // Made after the plug-in is loaded: a plug-in that faults while it is loaded again leaves no
    // section behind in the helper.
    const TRequest request = build(plugin);
    const TLimits limits = TLimits::For(callLimit);
    FInCall = true;
    std::visit([&](const auto& r) { process.Send(r, limits); }, request);
    for (;;) {
        helper::TMessage answer = process.Receive(limits);
        auto* step = std::get_if<helper::TProgress>(&answer);
        if (!step) {
            FInCall = false;
            return answer;
        }
        const int reply = progress ? progress(step->Num, step->Denom) : 0;
        process.Send(helper::TProgressAnswer{reply}, limits);
    }
}

// ---- The wrappers ----

std::string FailureText(const char* entryName, const std::string& fileName, const std::string& reason) {
    return fileName + ":" + entryName + " failed in the plug-in's helper process (" + reason + ")";
}

// Runs body under the connection's lock. The one rule for a helper that fails: whatever the
// failure (a start that did not greet, a transfer that broke or ran out of time, a malformed answer
// or one of the wrong kind, a section that could not be handed over or read), the helper is ended
// here and the call raises ESPIPluginFault; so is a helper that anything else left in the middle of
// a call. A fault that the helper contained leaves it running.
template <class Body>
auto ThroughHelper(const char* entryName, const std::string& fileName, Body body) {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    const auto endHelper = [](bool always) {
        if (const std::shared_ptr<TSpiHelper> connection = gConnection.lock(); connection && (always || connection->InCall()))
            connection->End();
    };
    if (const auto endings = gEndings.find(fileName); endings != gEndings.end() && endings->second >= kEndingsToSetAside)
        throw ESPIPluginFault(FailureText(entryName, fileName,
                                          "set aside for the rest of the run: its calls ended the helper process " +
                                              std::to_string(kEndingsToSetAside) + " times in a row"));
    try {
        auto result = body();
        gEndings.erase(fileName);
        return result;
    } catch (const THelperFailure& failure) {
        endHelper(true);
        if (!failure.Start) ++gEndings[fileName];
        throw ESPIPluginFault(FailureText(entryName, fileName, failure.Reason));
    } catch (...) {
        endHelper(false);
        throw;
    }
}

[[noreturn]] void WrongAnswer() { Fail("an answer of the wrong kind from the helper process"); }

std::chrono::milliseconds CallLimit() { return std::chrono::milliseconds(gCallLimitMs.load()); }
std::chrono::milliseconds PictureCallLimit() { return std::chrono::milliseconds(gPictureCallLimitMs.load()); }

// A local-memory block of this process holding text and a NUL; null when there is no memory for it.
HLOCAL TextBlockWith(const std::vector<uint8_t>& text) {
    HLOCAL block = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, text.size() + 1);
    if (!block) return nullptr;
    if (void* address = LocalLock(block)) {
        if (!text.empty()) std::memcpy(address, text.data(), text.size());
        LocalUnlock(block);
        return block;
    }
    LocalFree(block);
    return nullptr;
}

// Whether every page of size bytes from address is committed. A section that the helper made may
// hold pages that were only reserved, and reading one of those would end this process.
bool Committed(const void* address, uint64_t size) {
    const auto* at = static_cast<const unsigned char*>(address);
    const auto* const end = at + size;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(at, &region, sizeof region) == 0 || region.State != MEM_COMMIT) return false;
        at = static_cast<const unsigned char*>(region.BaseAddress) + region.RegionSize;
    }
    return true;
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
            const helper::TMessage answer = FConnection->Call(
                FileName(),
                [&](int32_t plugin) {
                    request.Plugin = plugin;
                    return TRequest(std::move(request));
                },
                CallLimit());
            RaiseIfFault(answer, kIsSupported.Name, FileName());
            const auto* result = std::get_if<helper::TResult>(&answer);
            if (!result) WrongAnswer();
            return static_cast<int>(result->Value);
        });
    }

    int GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo& info) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        return ThroughHelper(kGetPictureInfo.Name, FileName(), [&] {
            TKernelHandle section;
            const helper::TMessage answer = FConnection->Call(
                FileName(),
                [&](int32_t plugin) {
                    return TRequest(helper::TGetPictureInfo{plugin, DataSection(buffer, length, section)});
                },
                CallLimit());
            RaiseIfFault(answer, kGetPictureInfo.Name, FileName());
            const auto* reply = std::get_if<helper::TPictureInfo>(&answer);
            if (!reply) WrongAnswer();
            info = TPictureInfo{};
            info.Left = reply->Left;
            info.Top = reply->Top;
            info.Width = reply->Width;
            info.Height = reply->Height;
            info.XDensity = reply->XDensity;
            info.YDensity = reply->YDensity;
            info.ColorDepth = reply->ColorDepth;
            // A text only with a result of 0: the loader takes it only then.
            if (reply->Text && reply->Result == 0) info.HInfo = TextBlockWith(*reply->Text);
            return static_cast<int>(reply->Result);
        });
    }

    int GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                   TProgressCallback progress, intptr_t progressData) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        return ThroughHelper(kGetPicture.Name, FileName(), [&] {
            TKernelHandle section;
            const helper::TMessage answer = FConnection->Call(
                FileName(),
                [&](int32_t plugin) {
                    return TRequest(helper::TGetPicture{plugin, DataSection(buffer, length, section)});
                },
                PictureCallLimit(),
                [&](int num, int denom) { return progress ? progress(num, denom, progressData) : 0; });
            section.Reset();
            RaiseIfFault(answer, kGetPicture.Name, FileName());
            const auto* reply = std::get_if<helper::TPicture>(&answer);
            if (!reply) WrongAnswer();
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
            Fail(SystemReason("decoded blocks that cannot be taken from the helper process"));
        const TKernelHandle section(mine);
        if (reply.Blocks.Bytes > SIZE_MAX) Fail("decoded blocks larger than this process can map");
        const TMappedView view(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(reply.Blocks.Bytes)));
        if (!view) Fail(SystemReason("decoded blocks that cannot be mapped"));
        if (!Committed(view.Get(), reply.Blocks.Bytes)) Fail("decoded blocks beyond the committed pages of their section");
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

std::chrono::milliseconds PluginPictureCallLimit() { return PictureCallLimit(); }
void SetPluginPictureCallLimit(std::chrono::milliseconds limit) { gPictureCallLimitMs = std::max<long long>(limit.count(), 1); }
std::chrono::milliseconds PluginCallLimit() { return CallLimit(); }
void SetPluginCallLimit(std::chrono::milliseconds limit) { gCallLimitMs = std::max<long long>(limit.count(), 1); }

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

void FailJobAssignments(int count) { gJobAssignmentsToFail = count; }

bool HelperInJob() {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    const std::shared_ptr<TSpiHelper> connection = gConnection.lock();
    const THelperProcess* process = connection ? connection->Current() : nullptr;
    BOOL inJob = FALSE;
    return process && IsProcessInJob(process->Process(), nullptr, &inJob) && inJob;
}

void ForgetFailedHelperStart() {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    gFailedStart.reset();
}

std::string HelperPipeName() {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    const std::shared_ptr<TSpiHelper> connection = gConnection.lock();
    const THelperProcess* process = connection ? connection->Current() : nullptr;
    return process ? Utf8FromWide(process->PipeName()) : std::string();
}

std::string HelperPipeAccess() { return HelperPipeSecurity(DACL_SECURITY_INFORMATION); }

std::string HelperPipeOwner() { return HelperPipeSecurity(OWNER_SECURITY_INFORMATION); }

std::string HelperPipeSecurity(unsigned long parts) {
    const std::lock_guard<std::mutex> lock(gConnectionLock);
    const std::shared_ptr<TSpiHelper> connection = gConnection.lock();
    const THelperProcess* process = connection ? connection->Current() : nullptr;
    if (!process) return {};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(process->Pipe(), SE_KERNEL_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
        ERROR_SUCCESS)
        return {};
    wchar_t* text = nullptr;
    std::string result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) {
        result = Utf8FromWide(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

}  // namespace spi_detail
}  // namespace velmira
