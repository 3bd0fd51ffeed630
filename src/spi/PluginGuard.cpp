#include "PluginGuard.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

// How a fault gets out of plug-in code. RunGuarded marks a resume point with __builtin_setjmp
// and calls the body through a small assembly trampoline that carries a frame-based exception
// handler, so the handler sees only faults that nothing inside the plug-in handled (plug-ins
// and system functions may catch their own faults on purpose). The handler records the fault
// and resumes the thread in LeaveFault, on the stack below the trampoline, where only the dead
// frames of the plug-in call lay; LeaveFault jumps back to the resume point. No destructors run
// in between: the frames skipped are the plug-in's own and two of ours that hold nothing.

namespace velmira {
namespace spi_detail {
namespace {

struct TGuardFrame {
    void* Jump[5];  // the __builtin_setjmp buffer: five words
    TGuardFrame* Outer;
    TFault Fault;
    void* SehOuter;  // 32-bit only: the exception-handler chain as it was before the call
};

// The innermost guarded call of this thread.
thread_local TGuardFrame* tInnermost = nullptr;

// How far below the trampoline's frame LeaveFault starts its stack: clear of the trampoline's
// own frame, whatever the plug-in did to the stack pointer.
constexpr uintptr_t kLandingGap = 64;
constexpr DWORD kDirectionFlag = 0x400;

[[noreturn]] __attribute__((noinline)) void LeaveFault() { __builtin_longjmp(tInnermost->Jump, 1); }

}  // namespace
}  // namespace spi_detail
}  // namespace velmira

extern "C" {
void VelmiraSpiGuardTrampoline(void (*body)(void*), void* context);

EXCEPTION_DISPOSITION VelmiraSpiFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                             CONTEXT* context, void* /*dispatcherContext*/) {
    using namespace velmira::spi_detail;
    TGuardFrame* frame = tInnermost;
    constexpr DWORD kUnwinding = 0x2 | 0x4;  // unwinding, exit unwind
    if (!frame || (record->ExceptionFlags & kUnwinding) || !IsContainedException(record->ExceptionCode))
        return ExceptionContinueSearch;
    // A non-continuable exception (a language runtime's throw, RaiseException with the flag)
    // leaves the plug-in the way a fault does: the dispatcher resumes the thread with the context
    // set below once the flag is gone, and nothing of the plug-in's call is resumed.
    record->ExceptionFlags &= ~static_cast<DWORD>(EXCEPTION_NONCONTINUABLE);
    frame->Fault = {record->ExceptionCode, record->ExceptionAddress};
    const uintptr_t stack = (reinterpret_cast<uintptr_t>(establisherFrame) - kLandingGap) & ~uintptr_t{15};
#if defined(_WIN64)
    context->Rsp = stack - 8;  // as if LeaveFault had been called
    context->Rip = reinterpret_cast<DWORD64>(&LeaveFault);
#else
    frame->SehOuter = *static_cast<void**>(establisherFrame);  // the record's link to the next one
    context->Esp = stack - 4;
    context->Eip = reinterpret_cast<DWORD>(&LeaveFault);
#endif
    context->EFlags &= ~kDirectionFlag;
    return ExceptionContinueExecution;
}
}

// The trampoline: body(context) inside a frame whose exception handler is VelmiraSpiFaultHandler.
#if defined(_WIN64)
// The handler comes from the function's unwind information.
asm(R"(
    .text
    .p2align 4
    .globl VelmiraSpiGuardTrampoline
    .def VelmiraSpiGuardTrampoline; .scl 2; .type 32; .endef
    .seh_proc VelmiraSpiGuardTrampoline
VelmiraSpiGuardTrampoline:
    .seh_handler VelmiraSpiFaultHandler, @except
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    addq $40, %rsp
    ret
    .seh_endproc
)");
#else
// The handler is a registration record pushed on the thread's handler chain at fs:0. The frame
// pointer restores the stack even when a plug-in entry point removed the wrong number of
// argument bytes.
asm(R"(
    .text
    .p2align 4
    .globl _VelmiraSpiGuardTrampoline
    .def _VelmiraSpiGuardTrampoline; .scl 2; .type 32; .endef
_VelmiraSpiGuardTrampoline:
    pushl %ebp
    movl %esp, %ebp
    pushl $_VelmiraSpiFaultHandler
    pushl %fs:0
    movl %esp, %fs:0
    pushl 12(%ebp)
    call *8(%ebp)
    movl -8(%ebp), %eax
    movl %eax, %fs:0
    movl %ebp, %esp
    popl %ebp
    ret
)");
#endif

namespace velmira {
namespace spi_detail {

bool IsContainedException(unsigned long code) {
    // The top two bits of an exception code give its severity; 01 is informational.
    constexpr unsigned long kSeverityMask = 0xC0000000;
    constexpr unsigned long kInformational = 0x40000000;
    return (code & kSeverityMask) != kInformational;
}

__attribute__((noinline)) bool RunGuarded(void (*body)(void*), void* context, TFault& fault) noexcept {
    TFpuStateKeeper fpu;
    TGuardFrame frame{};
    frame.Outer = tInnermost;
    if (__builtin_setjmp(frame.Jump) == 0) {
        tInnermost = &frame;
        VelmiraSpiGuardTrampoline(body, context);
        tInnermost = frame.Outer;
        return true;
    }
    // Back from LeaveFault. Everything is read again through the thread's pointer: registers
    // hold nothing reliable after the jump.
    TGuardFrame* const self = tInnermost;
#if !defined(_WIN64)
    asm volatile("movl %0, %%fs:0" : : "r"(self->SehOuter) : "memory");
#endif
    tInnermost = self->Outer;
    fault = self->Fault;
    return false;
}

void RaisePluginFault(const char* entryName, const std::string& fileName, const TFault& fault) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", fault.Code);
    throw ESPIPluginFault(Format("%s:%s failed inside the Susie plug-in (exception %s)", {fileName, entryName, code}),
                          fault.Code, fault.Address);
}

}  // namespace spi_detail
}  // namespace velmira
