#include "SpiHelper_win.h"

#include <windows.h>
// After windows.h:
#include <ntsecapi.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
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

int Index(THelperArch arch) { return arch == THelperArch::X64 ? 1 : 0; }
const char* HelperFileName(THelperArch arch) { return arch == THelperArch::X64 ? "velmira-spi64.exe" : "velmira-spi32.exe"; }
uint32_t PointerBytes(THelperArch arch) { return arch == THelperArch::X64 ? 8 : 4; }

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
std::string gHelperProgram[2];  // by architecture; empty: the default

std::string HelperProgram(THelperArch arch) {
    {
        const std::lock_guard<std::mutex> lock(gProgramLock);
        if (!gHelperProgram[Index(arch)].empty()) return gHelperProgram[Index(arch)];
    }
    std::wstring path(kLongestPath + 1, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // Never a bare name: that would be looked for in the current folder.
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    return Utf8FromWide(path.substr(0, slash == std::wstring::npos ? 0 : slash + 1)) + HelperFileName(arch);
}

// Why a call through the helper failed; the wrapper turns it into ESPIPluginFault.
struct THelperFailure {
    std::string Reason;
    bool Start = false;  // the helper did not start: no plug-in's doing
    bool Host = false;   // something failed on this side: no plug-in's doing either
};

[[noreturn]] void Fail(std::string reason) { throw THelperFailure{std::move(reason)}; }
[[noreturn]] void FailHere(std::string reason) { throw THelperFailure{std::move(reason), false, true}; }

std::string SystemReason(const char* what) { return std::string(what) + ": " + LastErrorText(); }

// ---- One helper process and its pipe ----

using TClock = std::chrono::steady_clock;

// How long one exchange may wait: each transfer at most Hang, and the whole call no later than
// Deadline, which CallLimit (its length, for the message) set.
struct TLimits {
    std::chrono::milliseconds Hang;
    TClock::time_point Deadline;
    std::chrono::milliseconds CallLimit;
    // When a wait of the call first saw the user's stop: the call then has a second left.
    mutable std::optional<TClock::time_point> StopSeen;

    static TLimits For(std::chrono::milliseconds callLimit) {
        return {std::chrono::milliseconds(gHangTimeoutMs.load()), TClock::now() + callLimit, callLimit};
    }
};

class THelperProcess {
public:
    // Starts the helper of the architecture and exchanges the greetings; raises THelperFailure
    // when it cannot.
    explicit THelperProcess(THelperArch arch);
    ~THelperProcess() { End(); }
    THelperProcess(const THelperProcess&) = delete;
    THelperProcess& operator=(const THelperProcess&) = delete;

    HANDLE Process() const { return FProcess.Get(); }
    unsigned long Id() const { return FId; }
    HANDLE Pipe() const { return FPipe.Get(); }
    const std::wstring& PipeName() const { return FPipeName; }
    // Whether the process still runs: one that ended between calls is not talked to.
    bool Alive() const { return FProcess && WaitForSingleObject(FProcess.Get(), 0) == WAIT_TIMEOUT; }
    // What the helper reported as a fault that nothing handled ended it; nothing when it wrote no
    // report (it still runs, hung, exited or was ended).
    std::optional<helper::TCrashReport> CrashReport() const;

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

    THelperArch FArch;
    TKernelHandle FJob;
    TKernelHandle FProcess;
    TKernelHandle FPipe;
    TKernelHandle FEvent;
    TKernelHandle FReport;  // the crash report's section, shared with the helper
    TMappedView FReportView;
    std::wstring FPipeName;
    unsigned long FId = 0;
};

// A name for the pipe that no other program can foresee, and so take first: 128 random bits.
std::wstring RandomPipeName(THelperArch arch) {
    unsigned char bits[16];
    if (!RtlGenRandom(bits, sizeof bits)) Fail(SystemReason("a random name for the pipe"));
    std::wstring name = arch == THelperArch::X64 ? L"\\\\.\\pipe\\velmira-spi64-" : L"\\\\.\\pipe\\velmira-spi32-";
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

THelperProcess::THelperProcess(THelperArch arch) : FArch(arch), FEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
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
    FPipeName = RandomPipeName(FArch);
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
    // The crash report: a page of its own, inherited by the helper as its end of the pipe is.
    FReport.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, &inherited, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(helper::kCrashReportBytes), nullptr));
    if (!FReport) Fail(SystemReason("a section for the helper's crash report"));
    FReportView.Reset(MapViewOfFile(FReport.Get(), FILE_MAP_READ, 0, 0, helper::kCrashReportBytes));
    if (!FReportView) Fail(SystemReason("a view of the helper's crash report"));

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
    HANDLE inheritedHandles[] = {client.Get(), FReport.Get()};
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inheritedHandles, sizeof inheritedHandles,
                                   nullptr, nullptr))
        Fail(SystemReason("UpdateProcThreadAttribute"));

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = list;
    const std::wstring program = WideFromUtf8(HelperProgram(FArch));
    if (program.empty()) Fail("the program's own folder is unknown");
    const auto number = [](HANDLE handle) {
        return std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    };
    std::wstring commandLine = L"\"" + program + L"\" --report " + number(FReport.Get()) + L" --pipe " + number(client.Get());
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
    if (!greeting || greeting->Version != helper::kProtocolVersion || greeting->PointerBytes != PointerBytes(FArch))
        Fail(std::string("the helper program is of another version or not the ") +
             (FArch == THelperArch::X64 ? "64-bit" : "32-bit") + " helper");
}

std::optional<helper::TCrashReport> THelperProcess::CrashReport() const {
    if (!FReportView || Alive()) return std::nullopt;
    // The helper's plug-ins can write to the section too: a report counts only when the helper
    // ended as the report says, with an exception's code (or the abort's) for its exit code.
    WaitForSingleObject(FProcess.Get(), 5000);
    DWORD code = 0;
    if (!GetExitCodeProcess(FProcess.Get(), &code) || code == STILL_ACTIVE || code < 0x40000000) return std::nullopt;
    std::array<uint8_t, helper::kCrashReportBytes> bytes;
    std::memcpy(bytes.data(), FReportView.Get(), bytes.size());
    std::optional<helper::TCrashReport> report = helper::DecodeCrashReport(bytes);
    if (!report || report->Code != code) return std::nullopt;
    return report;
}

void THelperProcess::End() {
    if (FProcess) {
        TerminateProcess(FProcess.Get(), ERROR_PROCESS_ABORTED);
        WaitForSingleObject(FProcess.Get(), 5000);
    }
    FPipe.Reset();
    FProcess.Reset();
    FJob.Reset();  // ends whatever is left in the job
    FReportView.Reset();
    FReport.Reset();
}

// The exit code of a helper that ended, in words where it is one of the helper's own.
std::string ExitCodeText(DWORD code) {
    char number[32];
    std::snprintf(number, sizeof number, "exit code 0x%08lX", code);
    const char* meaning = code == helper::kExitPipeClosed       ? "it quit as its pipe to the program closed"
                          : code == helper::kExitBadMessage     ? "it quit on a message that breaks the rules"
                          : code == helper::kExitBadCommandLine ? "it quit: it was started without its pipe"
                          : code == helper::kAbortCode          ? "the C runtime's abort"
                                                                : nullptr;
    return meaning ? std::string(meaning) + ", " + number : std::string(number);
}

std::string EndedReason(HANDLE process) {
    // The helper's end of the pipe closes as it ends: its exit code comes a moment later.
    WaitForSingleObject(process, 5000);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return "the helper process ended (" + ExitCodeText(code) + ")";
}

void THelperProcess::Transfer(bool write, void* data, DWORD bytes, const TLimits& limits) {
    using std::chrono::milliseconds;
    // How often a wait looks at the user's stop, and how long a call has once it has seen one.
    constexpr milliseconds kStopLook{100}, kAfterStop{1000};
    auto* cursor = static_cast<unsigned char*>(data);
    while (bytes > 0) {
        if (!FPipe) Fail("the helper process was ended");
        OVERLAPPED overlapped{};
        overlapped.hEvent = FEvent.Get();
        ResetEvent(FEvent.Get());
        const BOOL done = write ? WriteFile(FPipe.Get(), cursor, bytes, nullptr, &overlapped)
                                : ReadFile(FPipe.Get(), cursor, bytes, nullptr, &overlapped);
        if (!done && GetLastError() != ERROR_IO_PENDING) Fail(EndedReason(FProcess.Get()));
        const TClock::time_point started = TClock::now();
        const HANDLE waited[] = {FEvent.Get(), FProcess.Get()};
        DWORD which = WAIT_TIMEOUT;
        const char* ranOut = nullptr;  // which limit ended the wait
        while (which == WAIT_TIMEOUT && !ranOut) {
            const TClock::time_point now = TClock::now();
            if (!limits.StopSeen && PluginStopAsked()) limits.StopSeen = now;
            milliseconds wait = std::min(std::chrono::duration_cast<milliseconds>(limits.Deadline - now),
                                         limits.Hang - std::chrono::duration_cast<milliseconds>(now - started));
            if (limits.StopSeen) wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*limits.StopSeen + kAfterStop - now));
            else if (PluginStopWatched()) wait = std::min(wait, kStopLook);
            if (wait <= milliseconds(0)) {
                ranOut = limits.StopSeen && now >= *limits.StopSeen + kAfterStop ? "stop"
                         : now >= limits.Deadline                                 ? "deadline"
                                                                                  : "hang";
                break;
            }
            which = WaitForMultipleObjects(2, waited, FALSE, static_cast<DWORD>(wait.count()));
        }
        if (which != WAIT_OBJECT_0) {
            CancelIoEx(FPipe.Get(), &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(FPipe.Get(), &overlapped, &ignored, TRUE);
            if (which == WAIT_OBJECT_0 + 1) Fail(EndedReason(FProcess.Get()));
            char text[128];
            if (std::string_view(ranOut) == "stop")
                FailHere("stopped: the plug-in did not return within a second of the stop, so the helper process was ended");
            if (std::string_view(ranOut) == "deadline")
                std::snprintf(text, sizeof text, "the call took longer than its limit of %lld ms: the helper process was ended",
                              static_cast<long long>(limits.CallLimit.count()));
            else
                std::snprintf(text, sizeof text, "no answer for %lld ms: the helper process was ended",
                              static_cast<long long>(limits.Hang.count()));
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

// How many requests went out whose picture bytes ([0]), and how many answers came whose decoded
// blocks ([1]), crossed in a section kept from an earlier call.
std::atomic<int> gKeptSectionUses[2];

// A section of at least bytes bytes, zero-filled, with data copied to its start; view is left
// mapped on it.
TKernelHandle SectionWith(const void* data, uint64_t length, uint64_t bytes, TMappedView& view) {
    TKernelHandle section(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                                             static_cast<DWORD>(bytes), nullptr));
    if (!section) FailHere(SystemReason("a section for the picture's bytes"));
    view.Reset(MapViewOfFile(section.Get(), FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(bytes)));
    if (!view) FailHere(SystemReason("a view of the picture's bytes"));
    if (length > 0) std::memcpy(view.Get(), data, static_cast<size_t>(length));
    return section;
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

// Whether a section holds memory of its own (backed by the paging file), as the helper makes them:
// the pages of a section backed by a file (one on a share that goes away, say) can fail to read,
// which would end this process. A system that cannot say is taken at its word.
bool BackedByMemory(HANDLE section) {
    struct TSectionBasics {
        void* Base;
        ULONG Attributes;
        LARGE_INTEGER Size;
    } basics{};
    using TQuerySection = LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
    static const auto query = reinterpret_cast<TQuerySection>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySection")));
    constexpr int kSectionBasicInformation = 0;
    if (!query || query(section, kSectionBasicInformation, &basics, sizeof basics, nullptr) != 0) return true;
    return (basics.Attributes & (SEC_FILE | SEC_IMAGE)) == 0;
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

// ---- The connections: a helper per architecture and worker ----

// What a call sends, built once the plug-in is loaded in the running helper, with its number.
using TRequest = std::variant<helper::TIsSupported, helper::TGetPictureInfo, helper::TGetPicture>;

// Why the last start of a helper of each architecture failed, and when: no other start is tried
// before its back-off has passed (a second after the first failure, twice as long after each
// failure in a row, at most a minute), or the next search of plug-ins begins. A run's next picture
// after that tries again, so that a helper that failed once does not fail the rest of the run.
struct TFailedStart {
    std::string Reason;
    TClock::time_point At;
    std::chrono::milliseconds Backoff;
};
std::optional<TFailedStart> gFailedStart[2];
constexpr std::chrono::milliseconds kFirstStartBackoff{1000}, kLongestStartBackoff{60'000};

// The one connection to a helper: the process, when one runs, and the plug-ins loaded in it. Its
// calls are made one at a time, under CallLock.
class TSpiHelper {
public:
    explicit TSpiHelper(THelperArch arch) : FArch(arch) {}

    std::mutex& CallLock() { return FCallLock; }
    THelperArch Arch() const { return FArch; }

    helper::TLoaded Load(const std::string& path);
    // Loads the plug-in at path in the running helper unless it is loaded there (starting a fresh
    // helper when none runs or the last one ended), builds the request with the plug-in's number,
    // sends it and returns the answer; progress messages in between go to progress, and its
    // answers back. The whole exchange ends within callLimit.
    helper::TMessage Call(const std::string& path, const std::function<TRequest(int32_t plugin)>& build,
                          std::chrono::milliseconds callLimit, const std::function<int(int, int)>& progress = nullptr);
    // The picture's bytes for a request, in a section of at least bytes bytes, zero-filled past
    // length: the kept one when they fit it (named by Handle 0), otherwise a new one handed to the
    // running helper, which both sides keep when it is small enough. One too large to keep is
    // kept here alone with keepLarge, for the next request of the same bytes (GetPicture after
    // GetPictureInfo), which hands it over again instead of a copy of its own.
    helper::TSection SectionForHelper(const void* data, uint64_t length, uint64_t bytes, bool keepLarge);
    // A helper that had no room for the picture's bytes keeps no section of them.
    void LetDataSectionGo() {
        FData = {};
        FLarge = {};
    }
    // The decoded blocks of a reply, mapped here: a new section is taken over from the helper (its
    // handle closed there) and kept when small enough; Handle 0 names the kept one. A section that
    // is not there, is smaller than the reply says or whose pages are not committed fails.
    struct TBlocksView {
        const uint8_t* Base = nullptr;  // good until the next call, or while CallOnly lives
        TMappedView CallOnly;           // the view of a section too large to keep
    };
    TBlocksView BlocksOf(const helper::TPicture& reply);
    HANDLE Process() const { return FProcess ? FProcess->Process() : nullptr; }
    unsigned long Id() const { return FProcess && FProcess->Process() ? FProcess->Id() : 0; }
    const THelperProcess* Current() const { return FProcess && FProcess->Process() ? &*FProcess : nullptr; }
    // Whether a request went out and its answer has not come: the helper is in the middle of a call.
    bool InCall() const { return FInCall; }
    // Ends the helper after a failure of the call to the plug-in at running (empty: between
    // calls) and returns whom the ending is charged to: the path of a plug-in, or empty for none.
    std::string EndAndBlame(const std::string& running, bool anyone);
    // Ends the helper; the next call starts a fresh one.
    void End() {
        FProcess.reset();
        FPlugins.clear();
        FInCall = false;
        FData = {};
        FBlocks = {};
        FLarge = {};
    }

private:
    THelperProcess& Running();
    int32_t PluginNumber(const std::string& path);

    const THelperArch FArch;
    std::mutex FCallLock;
    std::optional<THelperProcess> FProcess;
    std::map<std::string, int32_t> FPlugins;  // the running helper's numbers, by path
    bool FInCall = false;
    // A section and its view here. FData: the last picture bytes handed to the helper; FBlocks: the
    // last decoded blocks taken from it; both kept when at most helper::kKeptSectionBytes.
    struct TMappedSection {
        TKernelHandle Section;
        TMappedView View;
        uint64_t Bytes = 0;
    };
    TMappedSection FData, FBlocks;
    // A section of picture bytes too large to keep in both processes, kept here for the next request
    // of the same bytes at the same address.
    struct TLargeData {
        TMappedSection Mapped;
        const void* Data = nullptr;
        uint64_t Length = 0;
    } FLarge;
};

// A worker's number, while a THelperWorker lives on the thread; 0 elsewhere.
thread_local int tWorker = 0;

// The helpers of one architecture: one per worker that has made a call, the program's own as
// worker 0. Held by the wrappers of the plug-ins of that architecture; when the last of them goes,
// every helper of the architecture ends.
class THelperPool {
public:
    explicit THelperPool(THelperArch arch) : FArch(arch) {}

    // The pool of the architecture; made when no wrapper holds one.
    static std::shared_ptr<THelperPool> Acquire(THelperArch arch);
    // The pool of the architecture when one exists.
    static std::shared_ptr<THelperPool> Existing(THelperArch arch);

    // The helper of the calling thread's worker, made (not yet started) when it has none. It
    // stays while the pool does, or until EndWorker of its worker: on the worker's own thread.
    TSpiHelper& ForThisThread() {
        const std::lock_guard<std::mutex> lock(FLock);
        std::unique_ptr<TSpiHelper>& helper = FHelpers[tWorker];
        if (!helper) helper = std::make_unique<TSpiHelper>(FArch);
        return *helper;
    }
    TSpiHelper* Find(int worker) {
        const std::lock_guard<std::mutex> lock(FLock);
        const auto found = FHelpers.find(worker);
        return found == FHelpers.end() ? nullptr : found->second.get();
    }
    int Running() {
        const std::lock_guard<std::mutex> lock(FLock);
        int running = 0;
        for (const auto& [worker, helper] : FHelpers) {
            const std::lock_guard<std::mutex> call(helper->CallLock());
            running += helper->Current() && helper->Current()->Alive() ? 1 : 0;
        }
        return running;
    }
    void EndWorker(int worker) {
        std::unique_ptr<TSpiHelper> ended;
        const std::lock_guard<std::mutex> lock(FLock);
        const auto found = FHelpers.find(worker);
        if (found == FHelpers.end()) return;
        ended = std::move(found->second);
        FHelpers.erase(found);
    }

private:
    const THelperArch FArch;
    std::mutex FLock;  // guards FHelpers
    std::map<int, std::unique_ptr<TSpiHelper>> FHelpers;
};

std::mutex gPoolsLock;
std::weak_ptr<THelperPool> gPools[2];

std::shared_ptr<THelperPool> THelperPool::Acquire(THelperArch arch) {
    const std::lock_guard<std::mutex> lock(gPoolsLock);
    std::shared_ptr<THelperPool> pool = gPools[Index(arch)].lock();
    if (!pool) {
        pool = std::make_shared<THelperPool>(arch);
        gPools[Index(arch)] = pool;
    }
    return pool;
}

std::shared_ptr<THelperPool> THelperPool::Existing(THelperArch arch) {
    const std::lock_guard<std::mutex> lock(gPoolsLock);
    return gPools[Index(arch)].lock();
}

// ---- Charging the endings ----

// A plug-in that ended a helper in this many pictures in a row is set aside for the rest of the run:
// each of them costs a helper start, and a hang the hang limit.
constexpr int kEndingsToSetAside = 3;

// What a plug-in's calls did to the helpers, counted by picture: any call that ended a helper (or a
// thread of the plug-in's that ended one later) counts one, and only a picture that its GetPicture
// decoded without an ending clears the count. IsSupported and GetPictureInfo, which precede every
// GetPicture, clear nothing: a plug-in that ends the helper in GetPicture every time is set aside.
struct TEndings {
    int InARow = 0;
    // Taken back by a crash charged to the plug-in outside its own call: a thread it left running
    // after its last picture ended a helper, so that picture ended it after all.
    int BeforeLastPicture = 0;
    bool PictureTakenBackable = false;
};

std::mutex gStateLock;  // guards gEndings and gFailedStart
std::map<std::string, TEndings> gEndings;  // by path

bool SetAside(const std::string& path) {
    const std::lock_guard<std::mutex> lock(gStateLock);
    const auto found = gEndings.find(path);
    return found != gEndings.end() && found->second.InARow >= kEndingsToSetAside;
}

void NotePicture(const std::string& path) {
    const std::lock_guard<std::mutex> lock(gStateLock);
    TEndings& endings = gEndings[path];
    endings.BeforeLastPicture = endings.InARow;
    endings.InARow = 0;
    endings.PictureTakenBackable = true;
}

void Charge(const std::string& path, bool inItsOwnCall) {
    if (path.empty()) return;
    const std::lock_guard<std::mutex> lock(gStateLock);
    TEndings& endings = gEndings[path];
    endings.InARow = (!inItsOwnCall && endings.PictureTakenBackable ? endings.BeforeLastPicture : endings.InARow) + 1;
    endings.PictureTakenBackable = false;
}

// ---- TSpiHelper ----

std::string TSpiHelper::EndAndBlame(const std::string& running, bool anyone) {
    std::string culprit;
    if (anyone && FProcess) {
        // Without a report (a hang, an exit, an end the helper could not see coming): the plug-in
        // whose call was running, if any.
        culprit = running;
        if (const std::optional<helper::TCrashReport> report = FProcess->CrashReport()) {
            // The plug-in the helper held responsible; on the call's own thread the one whose call
            // ran (the helper's number of one still loading is none of this side's yet).
            culprit.clear();
            if (report->Blame == helper::TBlame::CallThread) culprit = running;
            if (culprit.empty())
                for (const auto& [path, number] : FPlugins)
                    if (number == report->Plugin && report->Blame != helper::TBlame::None) culprit = path;
        }
    }
    End();
    return culprit;
}

THelperProcess& TSpiHelper::Running() {
    // A helper that ended since the last call (a plug-in's thread crashed it, someone ended it) is
    // replaced before anything is sent: the call goes to a fresh one. Its crash, if it reported
    // one, is charged to the plug-in the report names.
    if (!FProcess || !FProcess->Alive()) {
        Charge(EndAndBlame({}, true), false);
        {
            const std::lock_guard<std::mutex> lock(gStateLock);
            if (const std::optional<TFailedStart>& failed = gFailedStart[Index(FArch)];
                failed && TClock::now() < failed->At + failed->Backoff)
                throw THelperFailure{failed->Reason + " (not tried again for " + std::to_string(failed->Backoff.count()) +
                                         " ms after it failed)",
                                     true};
        }
        try {
            FProcess.emplace(FArch);
        } catch (const THelperFailure& failure) {
            const std::lock_guard<std::mutex> lock(gStateLock);
            std::optional<TFailedStart>& failed = gFailedStart[Index(FArch)];
            const std::chrono::milliseconds backoff =
                failed ? std::min(failed->Backoff * 2, kLongestStartBackoff) : kFirstStartBackoff;
            failed = TFailedStart{failure.Reason, TClock::now(), backoff};
            throw;
        }
        const std::lock_guard<std::mutex> lock(gStateLock);
        gFailedStart[Index(FArch)].reset();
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

helper::TSection TSpiHelper::SectionForHelper(const void* data, uint64_t length, uint64_t bytes, bool keepLarge) {
    if (FData.View && bytes <= FData.Bytes) {
        auto* view = static_cast<uint8_t*>(FData.View.Get());
        if (length > 0) std::memcpy(view, data, static_cast<size_t>(length));
        // The plug-in may read up to bytes, and may have written to the section in an earlier call.
        std::memset(view + length, 0, static_cast<size_t>(bytes - length));
        gKeptSectionUses[0].fetch_add(1);
        return {0, length};
    }
    FData = {};
    // The same bytes as the large section's, at the same address: the caller's buffer has not
    // changed since, nor has the plug-in written to the section.
    TLargeData large = std::exchange(FLarge, {});
    TMappedSection mapped;
    if (large.Mapped.View && large.Data == data && large.Length == length && large.Mapped.Bytes == bytes &&
        (length == 0 || std::memcmp(large.Mapped.View.Get(), data, static_cast<size_t>(length)) == 0))
        mapped = std::move(large.Mapped);
    else {
        mapped.Section = SectionWith(data, length, bytes, mapped.View);
        mapped.Bytes = bytes;
    }
    HANDLE theirs = nullptr;
    if (!FProcess || !DuplicateHandle(GetCurrentProcess(), mapped.Section.Get(), FProcess->Process(), &theirs,
                                      FILE_MAP_READ | FILE_MAP_WRITE, FALSE, 0))
        FailHere(SystemReason("handing the picture's bytes to the helper process"));
    if (bytes <= helper::kKeptSectionBytes)
        FData = std::move(mapped);
    else if (keepLarge)
        FLarge = {std::move(mapped), data, length};
    return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(theirs)), length};
}

TSpiHelper::TBlocksView TSpiHelper::BlocksOf(const helper::TPicture& reply) {
    if (reply.Blocks.Handle == 0) {
        if (!FBlocks.View || reply.Blocks.Bytes > FBlocks.Bytes)
            Fail("decoded blocks said to lie in a kept section that is not there or is too small");
        gKeptSectionUses[1].fetch_add(1);
        return {static_cast<const uint8_t*>(FBlocks.View.Get()), {}};
    }
    FBlocks = {};
    HANDLE mine = nullptr;
    if (!FProcess || !DuplicateHandle(FProcess->Process(), reinterpret_cast<HANDLE>(static_cast<uintptr_t>(reply.Blocks.Handle)),
                                      GetCurrentProcess(), &mine, FILE_MAP_READ | SECTION_QUERY, FALSE, DUPLICATE_CLOSE_SOURCE))
        FailHere(SystemReason("decoded blocks that cannot be taken from the helper process"));
    TKernelHandle section(mine);
    if (!BackedByMemory(section.Get())) Fail("decoded blocks in a section backed by a file");
    if (reply.Blocks.Bytes > SIZE_MAX) Fail("decoded blocks larger than this process can map");
    TMappedView view(MapViewOfFile(section.Get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(reply.Blocks.Bytes)));
    if (!view) FailHere(SystemReason("decoded blocks that cannot be mapped"));
    if (!Committed(view.Get(), reply.Blocks.Bytes)) Fail("decoded blocks beyond the committed pages of their section");
    if (reply.Blocks.Bytes > helper::kKeptSectionBytes) {
        const auto* base = static_cast<const uint8_t*>(view.Get());
        return {base, std::move(view)};
    }
    FBlocks = {std::move(section), std::move(view), reply.Blocks.Bytes};
    return {static_cast<const uint8_t*>(FBlocks.View.Get()), {}};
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

// Who an ending was charged to, for a message.
std::string ChargedText(const std::string& culprit, const std::string& fileName) {
    if (culprit.empty()) return "charged to no plug-in";
    if (culprit == fileName) return "charged to this plug-in";
    return "charged to " + culprit;
}

// Runs body with the calling thread's helper of the pool, under that helper's lock. The one rule
// for a helper that fails: whatever the failure (a start that did not greet, a transfer that broke
// or ran out of time, a malformed answer or one of the wrong kind, a section that could not be
// handed over or read), the helper is ended here, the ending is charged to the plug-in that caused
// it, and the call raises ESPIPluginFault, saying whom it was charged to; so is a helper that
// anything else left in the middle of a call. A call that an ending charged to another plug-in
// interrupted is made once more, in a fresh helper: it was not this plug-in's doing. A fault that
// the helper contained leaves it running. picture: a GetPicture, whose return without an ending
// clears the plug-in's count of endings.
template <class Body>
auto ThroughHelper(THelperPool& pool, const char* entryName, const std::string& fileName, bool picture, Body body) {
    TSpiHelper& connection = pool.ForThisThread();
    const std::lock_guard<std::mutex> lock(connection.CallLock());
    if (SetAside(fileName))
        throw ESPIPluginFault(FailureText(entryName, fileName,
                                          "set aside for the rest of the run: it ended the helper process in " +
                                              std::to_string(kEndingsToSetAside) + " pictures in a row"));
    for (int attempt = 1;; ++attempt) {
        try {
            auto result = body(connection);
            if (picture) NotePicture(fileName);
            return result;
        } catch (const THelperFailure& failure) {
            const std::string culprit = connection.EndAndBlame(fileName, !failure.Start && !failure.Host);
            Charge(culprit, culprit == fileName);
            if (attempt == 1 && !culprit.empty() && culprit != fileName) continue;
            std::string reason = failure.Reason;
            if (!failure.Start) reason += "; " + ChargedText(culprit, fileName);
            throw ESPIPluginFault(FailureText(entryName, fileName, reason));
        } catch (...) {
            if (connection.InCall()) connection.End();
            throw;
        }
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

// What a fault message says, raised as the in-process guard raises it.
void RaiseIfFault(const helper::TMessage& answer, const char* entryName, const std::string& fileName) {
    if (const auto* fault = std::get_if<helper::TFault>(&answer))
        spi_detail::RaisePluginFault(entryName, fileName,
                                     {fault->Code, reinterpret_cast<const void*>(static_cast<uintptr_t>(fault->Address))});
}

class THelperInSPI final : public TInSPI {
public:
    THelperInSPI(TSPIDescription description, std::shared_ptr<THelperPool> pool)
        : TInSPI(std::move(description)), FPool(std::move(pool)) {}

    int IsSupported(const char* fileName, uintptr_t data) const override {
        helper::TIsSupported request;
        request.FileName = fileName ? fileName : "";
        const auto* head = reinterpret_cast<const uint8_t*>(data);
        request.Head.assign(head, head + helper::kHeadBytes);
        // A plug-in set aside declines, so that the next candidate is tried.
        if (SetAside(FileName())) return 0;
        return ThroughHelper(*FPool, kIsSupported.Name, FileName(), false, [&](TSpiHelper& connection) {
            const helper::TMessage answer = connection.Call(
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
        return ThroughHelper(*FPool, kGetPictureInfo.Name, FileName(), false, [&](TSpiHelper& connection) {
            const helper::TMessage answer = connection.Call(
                FileName(),
                [&](int32_t plugin) {
                    return TRequest(helper::TGetPictureInfo{plugin, DataSection(connection, buffer, length, true)});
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
            return DataResult(connection, reply->Result);
        });
    }

    int GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL& bitmapInfo, HLOCAL& bits,
                   TProgressCallback progress, intptr_t progressData) const override {
        if (!InMemory(flag, length)) return kResultNotImplemented;
        bitmapInfo = nullptr;
        bits = nullptr;
        // The blocks as local-memory blocks of this process, as a plug-in in process gives them.
        return PictureThroughHelper(buffer, length, progress, progressData,
                                    [&](std::span<const uint8_t> info, std::span<const uint8_t> pixels) {
                                        TLocalMemory infoBlock(LocalBlockWith(info.data(), info.size()));
                                        TLocalMemory pixelBlock(LocalBlockWith(pixels.data(), pixels.size()));
                                        if (!infoBlock || !pixelBlock) return kResultOutOfMemory;
                                        bitmapInfo = infoBlock.Release();
                                        bits = pixelBlock.Release();
                                        return 0;
                                    });
    }

    int GetPictureBlocks(const char* buffer, intptr_t length, TProgressCallback progress, intptr_t progressData,
                         const TTakeBlocks& take) const override {
        if (length < 0) return kResultNotImplemented;
        return PictureThroughHelper(buffer, length, progress, progressData,
                                    [&](std::span<const uint8_t> info, std::span<const uint8_t> pixels) {
                                        take(info, pixels, false);
                                        return 0;
                                    });
    }

    int GetPreview(const char*, intptr_t, int, HLOCAL&, HLOCAL&, TProgressCallback, intptr_t) const override {
        // The helper runs the entry points the program uses; previews are not among them.
        throw ESPIInvalidAPI(kSPIInvalidAPIFormat, {kGetPreview.Name, FileName()});
    }

private:
    // Only data in memory goes to the helper: a file name would be read by another process.
    static bool InMemory(int flag, intptr_t length) { return (flag & 7) == kDataInMemory && length >= 0; }

    // keepLarge: for GetPictureInfo, which the loader follows with GetPicture of the same bytes.
    static helper::TSection DataSection(TSpiHelper& connection, const char* buffer, intptr_t length, bool keepLarge) {
        // The plug-in may read kIsSupportedBytes at the address it gets, as it may in process.
        const uint64_t bytes = std::max<uint64_t>(static_cast<uint64_t>(length), kIsSupportedBytes);
        return connection.SectionForHelper(buffer, static_cast<uint64_t>(length), bytes, keepLarge);
    }

    // A result of the plug-in's, after a call that carried the picture's bytes.
    static int DataResult(TSpiHelper& connection, int32_t result) {
        if (result == kResultOutOfMemory) connection.LetDataSectionGo();
        return static_cast<int>(result);
    }

    // GetPicture through the helper, and use(info, pixels) of the two blocks where the helper left
    // them, in a section of its own; use's result is the call's. A plug-in that gave no blocks
    // gives 0 and no use: the caller declines the picture.
    template <class Use>
    int PictureThroughHelper(const char* buffer, intptr_t length, TProgressCallback progress, intptr_t progressData,
                             Use use) const {
        return ThroughHelper(*FPool, kGetPicture.Name, FileName(), true, [&](TSpiHelper& connection) {
            const helper::TMessage answer = connection.Call(
                FileName(),
                [&](int32_t plugin) {
                    return TRequest(helper::TGetPicture{plugin, DataSection(connection, buffer, length, false)});
                },
                PictureCallLimit(),
                [&](int num, int denom) {
                    if (PluginStopAsked()) return 1;
                    return progress ? progress(num, denom, progressData) : 0;
                });
            RaiseIfFault(answer, kGetPicture.Name, FileName());
            const auto* reply = std::get_if<helper::TPicture>(&answer);
            if (!reply) WrongAnswer();
            if (reply->Result != 0) return DataResult(connection, reply->Result);
            if (reply->Blocks.Bytes == 0) return 0;
            const TSpiHelper::TBlocksView view = connection.BlocksOf(*reply);
            // The helper keeps its own view of a kept section, so its bytes may change while they
            // are read here. What is parsed is copied first: the BITMAPINFO block, and compressed
            // pixel data, which is walked command by command. Uncompressed pixels are read in place,
            // where a byte that changes changes only its pixel.
            const std::vector<uint8_t> info(view.Base, view.Base + reply->InfoBytes);
            const std::span<const uint8_t> pixels(view.Base + helper::PixelOffset(reply->InfoBytes),
                                                  static_cast<size_t>(reply->BitsBytes));
            if (Uncompressed(info)) return use(std::span<const uint8_t>(info), pixels);
            const std::vector<uint8_t> data(pixels.begin(), pixels.end());
            return use(std::span<const uint8_t>(info), std::span<const uint8_t>(data));
        });
    }

    // Whether a BITMAPINFO block says its pixels are stored uncompressed (as plain or masked
    // values); a block too short to say is read as a copy.
    static bool Uncompressed(const std::vector<uint8_t>& info) {
        constexpr size_t kCompressionAt = 16;
        if (info.size() < kCompressionAt + 4) return false;
        const uint32_t compression = uint32_t{info[kCompressionAt]} | uint32_t{info[kCompressionAt + 1]} << 8 |
                                     uint32_t{info[kCompressionAt + 2]} << 16 | uint32_t{info[kCompressionAt + 3]} << 24;
        return compression == BI_RGB || compression == BI_BITFIELDS || compression == 6 /* BI_ALPHABITFIELDS */;
    }

    std::shared_ptr<THelperPool> FPool;
};

// The other kinds: only their description is used.
template <class Base>
class THelperSPI final : public Base {
public:
    THelperSPI(TSPIDescription description, std::shared_ptr<THelperPool> pool)
        : Base(std::move(description)), FPool(std::move(pool)) {}

private:
    std::shared_ptr<THelperPool> FPool;
};

}  // namespace

std::chrono::milliseconds PluginHangTimeout() { return std::chrono::milliseconds(gHangTimeoutMs.load()); }

void SetPluginHangTimeout(std::chrono::milliseconds timeout) { gHangTimeoutMs = std::max<long long>(timeout.count(), 1); }

std::chrono::milliseconds PluginPictureCallLimit() { return PictureCallLimit(); }
void SetPluginPictureCallLimit(std::chrono::milliseconds limit) { gPictureCallLimitMs = std::max<long long>(limit.count(), 1); }
std::chrono::milliseconds PluginCallLimit() { return CallLimit(); }
void SetPluginCallLimit(std::chrono::milliseconds limit) { gCallLimitMs = std::max<long long>(limit.count(), 1); }

std::unique_ptr<TSPI> CreateHelperSPI(const std::string& fileName, std::string& refusal, THelperArch arch) {
    std::shared_ptr<THelperPool> pool = THelperPool::Acquire(arch);
    const helper::TLoaded loaded =
        ThroughHelper(*pool, kGetPluginInfo.Name, fileName, false, [&](TSpiHelper& connection) { return connection.Load(fileName); });
    if (loaded.Plugin < 0) {
        refusal = loaded.Refusal;
        return nullptr;
    }
    TSPIDescription description;
    description.FileName = fileName;
    description.APIVersion = loaded.Kind;
    description.PluginName = loaded.Description;
    description.HelperBits = arch == THelperArch::X64 ? 64 : 32;
    for (const auto& [pattern, type] : loaded.Formats) {
        description.ExtNames.Add(pattern);
        description.FileTypes.Add(type);
    }
    if (description.APIVersion == kKindImportFilter)
        return std::make_unique<THelperInSPI>(std::move(description), std::move(pool));
    if (description.APIVersion == kKindArchive)
        return std::make_unique<THelperSPI<TAmSPI>>(std::move(description), std::move(pool));
    if (description.APIVersion == kKindExport)
        return std::make_unique<THelperSPI<TXnSPI>>(std::move(description), std::move(pool));
    return std::make_unique<THelperSPI<TSPI>>(std::move(description), std::move(pool));
}

THelperWorker::THelperWorker(int worker) : FOuter(tWorker) { tWorker = worker; }

THelperWorker::~THelperWorker() {
    // The program's helpers (worker 0) stay for the program's later calls.
    if (tWorker != 0)
        for (const THelperArch arch : {THelperArch::X86, THelperArch::X64})
            if (const std::shared_ptr<THelperPool> pool = THelperPool::Existing(arch)) pool->EndWorker(tWorker);
    tWorker = FOuter;
}

namespace spi_detail {

namespace {

// Runs look on the calling thread's helper of the architecture, under its lock, when it has one;
// otherwise gives empty.
template <class Look>
auto WithThisThreadsHelper(THelperArch arch, Look look) -> decltype(look(std::declval<TSpiHelper&>())) {
    const std::shared_ptr<THelperPool> pool = THelperPool::Existing(arch);
    TSpiHelper* helper = pool ? pool->Find(tWorker) : nullptr;
    if (!helper) return {};
    const std::lock_guard<std::mutex> lock(helper->CallLock());
    return look(*helper);
}

}  // namespace

void SetHelperProgram(const std::string& path, THelperArch arch) {
    const std::lock_guard<std::mutex> lock(gProgramLock);
    gHelperProgram[Index(arch)] = path;
}

unsigned long HelperProcessId(THelperArch arch) {
    return WithThisThreadsHelper(arch, [](TSpiHelper& helper) { return helper.Id(); });
}

int RunningHelpers(THelperArch arch) {
    const std::shared_ptr<THelperPool> pool = THelperPool::Existing(arch);
    return pool ? pool->Running() : 0;
}

void FailJobAssignments(int count) { gJobAssignmentsToFail = count; }

int KeptDataSectionUses() { return gKeptSectionUses[0].load(); }
int KeptBlocksSectionUses() { return gKeptSectionUses[1].load(); }

bool HelperInJob(THelperArch arch) {
    return WithThisThreadsHelper(arch, [](TSpiHelper& helper) {
        const THelperProcess* process = helper.Current();
        BOOL inJob = FALSE;
        return process && IsProcessInJob(process->Process(), nullptr, &inJob) && inJob;
    });
}

void ForgetFailedHelperStart() {
    const std::lock_guard<std::mutex> lock(gStateLock);
    for (std::optional<TFailedStart>& failed : gFailedStart) failed.reset();
}

std::string HelperPipeName(THelperArch arch) {
    return WithThisThreadsHelper(arch, [](TSpiHelper& helper) {
        const THelperProcess* process = helper.Current();
        return process ? Utf8FromWide(process->PipeName()) : std::string();
    });
}

std::string HelperPipeAccess(THelperArch arch) { return HelperPipeSecurity(DACL_SECURITY_INFORMATION, arch); }

std::string HelperPipeOwner(THelperArch arch) { return HelperPipeSecurity(OWNER_SECURITY_INFORMATION, arch); }

std::string HelperPipeSecurity(unsigned long parts, THelperArch arch) {
    return WithThisThreadsHelper(arch, [parts](TSpiHelper& helper) {
        const THelperProcess* process = helper.Current();
        if (!process) return std::string();
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (GetSecurityInfo(process->Pipe(), SE_KERNEL_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
            ERROR_SUCCESS)
            return std::string();
        wchar_t* text = nullptr;
        std::string result;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) {
            result = Utf8FromWide(text);
            LocalFree(text);
        }
        LocalFree(descriptor);
        return result;
    });
}

}  // namespace spi_detail
}  // namespace velmira
