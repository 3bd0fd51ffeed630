// Calls into plug-in code. An exception that a plug-in does not handle itself comes back as
// ESPIPluginFault instead of ending the program: a hardware fault (an access violation, an
// illegal instruction, a division by zero, ...), a language runtime's exception leaving the
// plug-in, an explicit RaiseException. Informational exceptions (debug output, thread names) go
// on to whoever handles them. And the floating-point control state (x87 control word and
// MXCSR) is the same after the call as before it, whatever the plug-in set.
//
// The call itself is made by the guard's own code from a list of machine words: in the 32-bit
// build an entry point that leaves its arguments on the stack (the C convention) returns as
// cleanly as one that removes them (stdcall).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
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

// One argument or result as the processor passes it: a machine word.
using TWord = uintptr_t;

// Whether an exception of this code that leaves plug-in code unhandled ends the call: every one
// but those of informational severity.
bool IsContainedException(unsigned long code);

// Calls the function at entry with args[0 .. count) as its arguments, in order, each one machine
// word, the first left-most; result is what it returned in the result register. Returns false
// when a contained exception escaped from it; fault says which. Faults that code inside the call
// handles itself are left to it.
bool CallGuarded(const void* entry, const TWord* args, size_t count, TWord& result, TFault& fault) noexcept;

// Runs body(context) the same way.
bool RunGuarded(void (*body)(void*), void* context, TFault& fault) noexcept;

[[noreturn]] void RaisePluginFault(const char* entryName, const std::string& fileName, const TFault& fault);

// Keeps the floating-point control state across a call that may change it (library loading and
// unloading run the plug-in's start-up and shut-down code).
using velmira::TFpuStateKeeper;

// An argument as the word the callee reads: integers widened by their sign, pointers by value.
template <class T>
TWord ToWord(T value) {
    static_assert(sizeof(T) <= sizeof(TWord), "every argument of a plug-in entry point fits a machine word");
    if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<TWord>(value);
    else if constexpr (std::is_signed_v<T>)
        return static_cast<TWord>(static_cast<intptr_t>(value));
    else
        return static_cast<TWord>(value);
}

}  // namespace spi_detail

// Calls the plug-in entry point proc with args; a fault inside it raises ESPIPluginFault naming
// entryName and fileName.
template <class Proc, class... Args>
auto CallPlugin(const char* entryName, const std::string& fileName, Proc proc, Args... args) {
    using Result = std::invoke_result_t<Proc, Args...>;
    static_assert(std::is_integral_v<Result> && sizeof(Result) <= sizeof(spi_detail::TWord),
                  "plug-in entry points return an integer in the result register");
    const std::array<spi_detail::TWord, sizeof...(Args)> words{spi_detail::ToWord(args)...};
    spi_detail::TWord result = 0;
    spi_detail::TFault fault;
    if (!spi_detail::CallGuarded(reinterpret_cast<const void*>(proc), words.data(), words.size(), result, fault))
        spi_detail::RaisePluginFault(entryName, fileName, fault);
    return static_cast<Result>(result);
}

}  // namespace velmira
