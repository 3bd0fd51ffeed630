// 32-bit plug-ins in the 64-bit program: the helper process velmira-spi32.exe, a 32-bit program
// beside this one, loads them and runs their calls; this side starts it, talks to it through a
// pipe and shared-memory sections, and wraps each plug-in it holds in the wrapper its kind calls
// for. Blocks the helper hands back become local-memory blocks of this process, so whoever called
// the entry point sees what an in-process plug-in would give.
//
// One helper runs per process, started when the first plug-in needs it and ended when the last
// wrapper of its plug-ins goes. It runs in a job object that ends it when this process ends, however
// that happens (where this process runs in a job that cannot nest one, outside it or without a job).
// One rule for a helper that fails: one that ends in the middle of a call (a plug-in crashed it,
// on any of its threads, or called ExitProcess), that does not answer in time or not within the
// call's limit, that breaks the messages' rules or whose sections cannot be read fails the call with
// ESPIPluginFault and is ended; the next call starts a fresh one, which loads the plug-in again, as
// it does when the helper ended between calls. A plug-in whose calls ended the helper three times in
// a row is set aside for the rest of the run.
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

// Loads the 32-bit library at fileName in the helper (starting the helper when none runs) and
// builds the wrapper its kind calls for. Null when the plug-in cannot be used, with refusal
// saying why; a fault inside the plug-in, or a helper that fails, raises ESPIPluginFault.
std::unique_ptr<TSPI> CreateHelperSPI(const std::string& fileName, std::string& refusal);

namespace spi_detail {

// The helper program to start: velmira-spi32.exe beside this program's executable, or path when
// one is set (tests start test builds of the helper); an empty path restores the default. Takes
// effect at the next start of a helper.
void SetHelperProgram(const std::string& path);

// A helper that fails to start is not started again until this is called: each search of
// plug-ins calls it first, so that a failed start costs one wait per search, not one per 32-bit
// plug-in.
void ForgetFailedHelperStart();

// Makes the next count attempts to put a helper in its job fail, as they do on a system without
// nested jobs when this program runs in a job already; and whether the running helper is in a job.
void FailJobAssignments(int count);
bool HelperInJob();

// The process id of the running helper; 0 when none runs.
unsigned long HelperProcessId();

// The name of the running helper's pipe, who may open it (its access list as SDDL, such as
// "D:P(A;;FA;;;S-1-5-21-...)(A;;RC;;;OW)") and its owner ("O:S-1-5-21-..."); empty when no helper
// runs. HelperPipeSecurity gives the parts asked for (the SECURITY_INFORMATION bits) as SDDL.
std::string HelperPipeName();
std::string HelperPipeAccess();
std::string HelperPipeOwner();
std::string HelperPipeSecurity(unsigned long parts);

}  // namespace spi_detail
}  // namespace velmira
