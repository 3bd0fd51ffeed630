// One helper process of the 64-bit program and its pipe: started with the handles of its end of
// the pipe and of a small section for its crash report, in a job object that ends it with this
// process, greeted, and talked to one message at a time, every wait also watching the process, the
// limits of the call and the user's stop. Internal to the plug-in host.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "HelperProtocol.h"
#include "SpiHelper_win.h"
#include "WinHandles.h"

namespace velmira::helperhost {

using TClock = std::chrono::steady_clock;

int Index(THelperArch arch);

// The limits of the calls (see PluginHangTimeout and the call limits), in milliseconds.
extern std::atomic<long long> gHangTimeoutMs;
extern std::atomic<long long> gPictureCallLimitMs;
extern std::atomic<long long> gCallLimitMs;
std::chrono::milliseconds CallLimit();
std::chrono::milliseconds PictureCallLimit();

// Why a call through the helper failed; the wrapper turns it into ESPIPluginFault.
struct THelperFailure {
    std::string Reason;
    bool Start = false;  // the helper did not start: no plug-in's doing
    bool Host = false;   // something failed on this side: no plug-in's doing either
};

// A failure of the helper or of what it sent.
[[noreturn]] void Fail(std::string reason);
// A failure on this side.
[[noreturn]] void FailHere(std::string reason);
// what, with the system's reason for the last error.
std::string SystemReason(const char* what);

// How long one exchange may wait: each transfer at most Hang, and the whole call no later than
// Deadline, which CallLimit (its length, for the message) set.
struct TLimits {
    std::chrono::milliseconds Hang;
    TClock::time_point Deadline;
    std::chrono::milliseconds CallLimit;
    // When a wait of the call first saw the user's stop: the call then has a second left.
    mutable std::optional<TClock::time_point> StopSeen;

    static TLimits For(std::chrono::milliseconds callLimit) {
        return {std::chrono::milliseconds(gHangTimeoutMs.load()), TClock::now() + callLimit, callLimit, {}};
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

}  // namespace velmira::helperhost
