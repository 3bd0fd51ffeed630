#include "HelperProcess_win.h"

// After windows.h:
#include <ntsecapi.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/WinText.h"

namespace velmira::helperhost {

using namespace std::chrono_literals;

int Index(THelperArch arch) { return arch == THelperArch::X64 ? 1 : 0; }

std::atomic<long long> gHangTimeoutMs{30'000};
std::atomic<long long> gPictureCallLimitMs{10 * 60'000};
std::atomic<long long> gCallLimitMs{60'000};

std::chrono::milliseconds CallLimit() { return std::chrono::milliseconds(gCallLimitMs.load()); }
std::chrono::milliseconds PictureCallLimit() { return std::chrono::milliseconds(gPictureCallLimitMs.load()); }

[[noreturn]] void Fail(std::string reason) { throw THelperFailure{std::move(reason)}; }
[[noreturn]] void FailHere(std::string reason) { throw THelperFailure{std::move(reason), false, true}; }

std::string SystemReason(const char* what) { return std::string(what) + ": " + LastErrorText(); }

namespace {

// A helper starts in milliseconds on Windows; an emulated one can take minutes.
constexpr auto kStartTimeout = 5min;

const char* HelperFileName(THelperArch arch) { return arch == THelperArch::X64 ? "velmira-spi64.exe" : "velmira-spi32.exe"; }
uint32_t PointerBytes(THelperArch arch) { return arch == THelperArch::X64 ? 8 : 4; }

std::atomic<int> gJobAssignmentsToFail{0};  // the tests' stand-in for a system without nested jobs

bool JobAssignmentFails() {
    int left = gJobAssignmentsToFail.load();
    while (left > 0 && !gJobAssignmentsToFail.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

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

}  // namespace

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
    const TLimits greetingLimits{startLimit, TClock::now() + startLimit, startLimit, {}};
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
            // What is left of each limit; the nearest ends the wait once less than a millisecond is left.
            const auto toDeadline = limits.Deadline - now, toHang = started + limits.Hang - now;
            const auto toStop = limits.StopSeen ? *limits.StopSeen + kAfterStop - now : TClock::duration::max();
            const auto nearest = std::min({toDeadline, toHang, toStop});
            if (nearest < milliseconds(1)) {
                ranOut = nearest == toStop ? "stop" : nearest == toDeadline ? "deadline" : "hang";
                break;
            }
            milliseconds wait = std::chrono::ceil<milliseconds>(nearest);
            if (!limits.StopSeen && PluginStopWatched()) wait = std::min(wait, kStopLook);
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

}  // namespace velmira::helperhost

namespace velmira {

std::chrono::milliseconds PluginHangTimeout() { return std::chrono::milliseconds(helperhost::gHangTimeoutMs.load()); }
void SetPluginHangTimeout(std::chrono::milliseconds timeout) {
    helperhost::gHangTimeoutMs = std::max<long long>(timeout.count(), 1);
}
std::chrono::milliseconds PluginPictureCallLimit() { return helperhost::PictureCallLimit(); }
void SetPluginPictureCallLimit(std::chrono::milliseconds limit) {
    helperhost::gPictureCallLimitMs = std::max<long long>(limit.count(), 1);
}
std::chrono::milliseconds PluginCallLimit() { return helperhost::CallLimit(); }
void SetPluginCallLimit(std::chrono::milliseconds limit) { helperhost::gCallLimitMs = std::max<long long>(limit.count(), 1); }

namespace spi_detail {

void SetHelperProgram(const std::string& path, THelperArch arch) {
    const std::lock_guard<std::mutex> lock(helperhost::gProgramLock);
    helperhost::gHelperProgram[helperhost::Index(arch)] = path;
}

void FailJobAssignments(int count) { helperhost::gJobAssignmentsToFail = count; }

}  // namespace spi_detail
}  // namespace velmira
