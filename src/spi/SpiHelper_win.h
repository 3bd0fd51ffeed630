// 32-bit plug-ins in the 64-bit program: the helper process velmira-spi32.exe, a 32-bit program
// beside this one, loads them and runs their calls; this side starts it, talks to it through a
// pipe and shared-memory sections, and wraps each plug-in it holds in the wrapper its kind calls
// for. Blocks the helper hands back become local-memory blocks of this process, so whoever called
// the entry point sees what an in-process plug-in would give.
//
// One helper runs per process, started when the first plug-in needs it and ended when the last
// wrapper of its plug-ins goes. It runs in a job object that ends it when this process ends, however
// that happens. A helper that ends in the middle of a call (a plug-in crashed it or called
// ExitProcess), that does not answer in time, or that breaks the messages' rules fails the call
// with ESPIPluginFault and is ended; the next call starts a fresh one, which loads the plug-in again.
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

// Loads the 32-bit library at fileName in the helper (starting the helper when none runs) and
// builds the wrapper its kind calls for. Null when the plug-in cannot be used, with refusal
// saying why; a fault inside the plug-in, or a helper that fails, raises ESPIPluginFault.
std::unique_ptr<TSPI> CreateHelperSPI(const std::string& fileName, std::string& refusal);

namespace spi_detail {

// The helper program to start: velmira-spi32.exe beside this program's executable, or path when
// one is set (tests start test builds of the helper); an empty path restores the default. Takes
// effect at the next start of a helper.
void SetHelperProgram(const std::string& path);

// The process id of the running helper; 0 when none runs.
unsigned long HelperProcessId();

}  // namespace spi_detail
}  // namespace velmira
