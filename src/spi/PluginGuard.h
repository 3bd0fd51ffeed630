// Calls into plug-in code. An exception that a plug-in does not handle itself comes back as
// ESPIPluginFault instead of ending the program: a hardware fault (an access violation, an
// illegal instruction, a division by zero, ...), a language runtime's exception leaving the
// plug-in, an explicit RaiseException. Informational exceptions (debug output, thread names) go
// on to whoever handles them. And the floating-point control state (x87 control word and
// MXCSR) is the same after the call as before it, whatever the plug-in set.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/FpuState.h"
#include "base/SysUtils.h"

namespace velmira {

// A plug-in faulted inside one of its entry points.
class ESPIPluginFault : public Exception {
public:
    using Exception::Exception;
    // A contained exception: its code and where it was raised.
    ESPIPluginFault(std::string message, unsigned long code, const void* address)
        : Exception(std::move(message)), FCode(code), FAddress(address) {}

    // 0 and null when the call failed otherwise (a helper process that ended, say).
    unsigned long Code() const { return FCode; }
    const void* Address() const { return FAddress; }

private:
    unsigned long FCode = 0;
    const void* FAddress = nullptr;
};

namespace spi_detail {

struct TFault {
    unsigned long Code = 0;
    const void* Address = nullptr;
};

// Whether an exception of this code that leaves plug-in code unhandled ends the call: every one
// but those of informational severity.
bool IsContainedException(unsigned long code);

// Runs body(context). Returns false when a contained exception escaped from it; fault says which.
// Faults that code inside body handles itself are left to it.
bool RunGuarded(void (*body)(void*), void* context, TFault& fault) noexcept;

[[noreturn]] void RaisePluginFault(const char* entryName, const std::string& fileName, const TFault& fault);

// Keeps the floating-point control state across a call that may change it (library loading and
// unloading run the plug-in's start-up and shut-down code).
using velmira::TFpuStateKeeper;

}  // namespace spi_detail

// Calls the plug-in entry point proc with args; a fault inside it raises ESPIPluginFault naming
// entryName and fileName.
template <class Proc, class... Args>
auto CallPlugin(const char* entryName, const std::string& fileName, Proc proc, Args... args) {
    using Result = std::invoke_result_t<Proc, Args...>;
    struct TCall {
        Proc Entry;
        std::tuple<Args...> Arguments;
        Result Value{};
    } call{proc, {args...}, {}};
    spi_detail::TFault fault;
    const bool completed = spi_detail::RunGuarded(
        [](void* context) {
            TCall& c = *static_cast<TCall*>(context);
            c.Value = std::apply(c.Entry, c.Arguments);
        },
        &call, fault);
    if (!completed) spi_detail::RaisePluginFault(entryName, fileName, fault);
    return call.Value;
}

}  // namespace velmira
