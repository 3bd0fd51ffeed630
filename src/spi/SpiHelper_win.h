// Third-party plug-ins of the 64-bit program run out of its process: a helper process of the
// plug-in's architecture (velmira-spi32.exe for 32-bit plug-ins, velmira-spi64.exe for 64-bit
// ones, beside this program) loads them and runs their calls; this side starts it, talks to it
// through a pipe and shared-memory sections, and wraps each plug-in it holds in the wrapper its kind
// calls for. Blocks the helper hands back become local-memory blocks of this process, so whoever
// called the entry point sees what an in-process plug-in would give.
//
// Each architecture has one helper for the program, started when the first plug-in needs it and
// ended when the last wrapper of its plug-ins goes, and a worker of a run of many pictures has
// helpers of its own while it works (THelperWorker); calls through one helper are made one at a
// time, calls through different helpers at once. A helper runs in a job object that ends it when
// this process ends, however that happens (where this process runs in a job that cannot nest one,
// outside it or without a job).
//
// One rule for a helper that fails: one that ends in the middle of a call (a plug-in crashed it,
// on any of its threads, or called ExitProcess), that does not answer in time or not within the
// call's limit, that breaks the messages' rules or whose sections cannot be read fails the call with
// ESPIPluginFault and is ended; the next call starts a fresh one, which loads the plug-in again, as
// it does when the helper ended between calls. Each ending is charged to the plug-in that caused
// it: the plug-in the helper's report holds responsible (the one whose library, or a library
// loaded for it, held the faulting address; else on the call's own thread the one called; else
// the one whose library started the thread or lies on its stack), when the helper ended as its
// report says; else the one whose call was running. A failure on this side (a section that cannot
// be made, say, or the user's stop) is charged to nobody. A call that an ending charged to another
// plug-in interrupted is made again once in a fresh helper. A plug-in that ended a helper in three
// pictures in a row, across every helper of the program, is set aside for the rest of the run: it
// declines every file, and its other calls fail at once; a crash charged to it after one of its
// pictures takes that picture back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "Spi.h"

namespace velmira {

// How long a plug-in in the helper may go without answering or calling its progress callback
// before the helper is ended and the call fails: 30 seconds unless set otherwise.
std::chrono::milliseconds PluginHangTimeout();
void SetPluginHangTimeout(std::chrono::milliseconds timeout);

// The longest a whole call through the helper may take, however often the plug-in reports
// progress or however slowly its answer comes: 10 minutes for GetPicture, 1 minute for the other
// calls (loading a plug-in, IsSupported, GetPictureInfo) unless set otherwise. Past it the helper
// is ended and the call fails as for a hang.
std::chrono::milliseconds PluginPictureCallLimit();
void SetPluginPictureCallLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds PluginCallLimit();
void SetPluginCallLimit(std::chrono::milliseconds limit);

// The architecture of a helper, and of the plug-ins it runs.
enum class THelperArch { X86, X64 };

// Loads the library at fileName, of the architecture given, in the helper (starting the helper
// when none runs) and builds the wrapper its kind calls for. Null when the plug-in cannot be used,
// with refusal saying why; a fault inside the plug-in, or a helper that fails, raises
// ESPIPluginFault.
std::unique_ptr<TSPI> CreateHelperSPI(const std::string& fileName, std::string& refusal,
                                      THelperArch arch = THelperArch::X86);

// While one lives on a thread, that thread is worker number `worker` of a run of many pictures:
// its plug-in calls go to helpers of that worker's own, which end when it goes. Worker 0 shares
// the program's helpers, so a run never has more helpers of an architecture than workers.
class THelperWorker {
public:
    explicit THelperWorker(int worker);
    ~THelperWorker();
    THelperWorker(const THelperWorker&) = delete;
    THelperWorker& operator=(const THelperWorker&) = delete;

private:
    int FOuter;
};

namespace spi_detail {

// The helper program to start for an architecture: velmira-spi32.exe or velmira-spi64.exe beside
// this program's executable, or path when one is set (tests start test builds of the helper); an
// empty path restores the default. Takes effect at the next start of a helper.
void SetHelperProgram(const std::string& path, THelperArch arch = THelperArch::X86);

// A helper that fails to start is not started again until this is called: each search of
// plug-ins calls it first, so that a failed start costs one wait per search, not one per
// plug-in.
void ForgetFailedHelperStart();

// Makes the next count attempts to put a helper in its job fail, as they do on a system without
// nested jobs when this program runs in a job already; and whether the running helper is in a job.
void FailJobAssignments(int count);
bool HelperInJob(THelperArch arch = THelperArch::X86);

// The process id of the running helper of the calling thread (of its worker, or the program's);
// 0 when none runs.
unsigned long HelperProcessId(THelperArch arch = THelperArch::X86);
// How many helpers of the architecture run in this process.
int RunningHelpers(THelperArch arch);
// How many requests of this process had their picture bytes, and how many answers their decoded
// blocks, cross in a section kept from an earlier call.
int KeptDataSectionUses();
int KeptBlocksSectionUses();

// The name of the running helper's pipe, who may open it (its access list as SDDL, such as
// "D:P(A;;FA;;;S-1-5-21-...)(A;;RC;;;OW)") and its owner ("O:S-1-5-21-..."); empty when no helper
// runs. HelperPipeSecurity gives the parts asked for (the SECURITY_INFORMATION bits) as SDDL.
std::string HelperPipeName(THelperArch arch = THelperArch::X86);
std::string HelperPipeAccess(THelperArch arch = THelperArch::X86);
std::string HelperPipeOwner(THelperArch arch = THelperArch::X86);
std::string HelperPipeSecurity(unsigned long parts, THelperArch arch = THelperArch::X86);

}  // namespace spi_detail
}  // namespace velmira
