#include "PluginGuard.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

// How a fault gets out of plug-in code. CallGuarded marks a resume point with __builtin_setjmp
// and makes the call through a small assembly trampoline that carries a frame-based exception
// handler, so the handler sees only faults that nothing inside the plug-in handled (plug-ins
// and system functions may catch their own faults on purpose). The handler records the fault,
// has the system unwind the plug-in's frames down to the trampoline's, so that the plug-in's own
// clean-up (its try/finally blocks, destructors of code built for asynchronous exceptions) gives
// back what it holds, and resumes the thread below the trampoline's frame, where only the dead
// frames of the plug-in call lay; from there LeaveFault jumps back to the resume point. None of
// our frames in between holds anything.
//
// A stack overflow is taken without the unwind: the handler runs on what is left of the stack,
// too little to run the plug-in's clean-up on. Once back from any fault, CallGuarded puts the
// stack's guard page back where it is gone, so that the thread's next overflow is caught the same
// way.
//
// The trampoline pushes the arguments itself and, after the call, takes its stack pointer back
// from its frame pointer: a callee that removed its arguments and one that left them both come
// back to the same state.
//
// 64-bit code finds frame handlers by walking the stack with the unwind data of each function.
// Plug-in code without unwind data (hand-written assembly, packers, old tools) can break that
// walk: the system takes whatever word lies at the stack pointer for the return address, and ends
// the process when that leads nowhere, or calls the handler of a frame that is not there. No guard
// in the process can tell such a walk from a sound one in every case, so the 64-bit program runs
// no third-party plug-in in its own process: they run in helper processes, where such a fault
// ends at most the helper. In process it runs only its own import filter, whose code has unwind
// data throughout.

namespace velmira {
namespace spi_detail {
namespace {

struct TGuardFrame {
    void* Jump[5];  // the __builtin_setjmp buffer: five words
    TGuardFrame* Outer;
    TFault Fault;
    // Set by the trampoline: its exception registration record (32-bit) or the base of its
    // frame (64-bit), the frame the handler resumes below.
    uintptr_t Establisher;
    void* SehOuter;  // 32-bit only: the exception-handler chain as it was before the call
};

// The innermost guarded call of this thread.
thread_local TGuardFrame* tInnermost = nullptr;

// How far below the trampoline's frame LeaveFault starts its stack: clear of the trampoline's
// own frame, whatever the plug-in did to the stack pointer.
constexpr uintptr_t kLandingGap = 64;
constexpr DWORD kDirectionFlag = 0x400;
constexpr DWORD kUnwinding = 0x2 | 0x4;  // EXCEPTION_UNWINDING, EXCEPTION_EXIT_UNWIND

}  // namespace
}  // namespace spi_detail
}  // namespace velmira

extern "C" [[noreturn]] __attribute__((noinline, used)) void VelmiraSpiLeaveFault() {
    __builtin_longjmp(velmira::spi_detail::tInnermost->Jump, 1);
}

namespace velmira {
namespace spi_detail {
namespace {

constexpr unsigned long kStackOverflow = 0xC00000FD;  // STATUS_STACK_OVERFLOW

// Whether the guard takes an exception that reached one of its handlers.
bool Takes(const TGuardFrame* frame, const EXCEPTION_RECORD& record) {
    return frame && frame->Establisher && !(record.ExceptionFlags & kUnwinding) &&
           IsContainedException(record.ExceptionCode);
}

// Records the fault and sets context to resume in LeaveFault, below the trampoline's frame.
void Land(TGuardFrame& frame, EXCEPTION_RECORD& record, CONTEXT& context) {
    // A non-continuable exception (a language runtime's throw, RaiseException with the flag)
    // leaves the plug-in the way a fault does: the dispatcher resumes the thread with the context
    // set below once the flag is gone, and nothing of the plug-in's call is resumed.
    record.ExceptionFlags &= ~static_cast<DWORD>(EXCEPTION_NONCONTINUABLE);
    frame.Fault = {record.ExceptionCode, record.ExceptionAddress};
    const uintptr_t stack = (frame.Establisher - kLandingGap) & ~uintptr_t{15};
#if defined(_WIN64)
    context.Rsp = stack - 8;  // as if LeaveFault had been called
    context.Rip = reinterpret_cast<DWORD64>(&VelmiraSpiLeaveFault);
#else
    context.Esp = stack - 4;
    context.Eip = reinterpret_cast<DWORD>(&VelmiraSpiLeaveFault);
#endif
    context.EFlags &= ~kDirectionFlag;
}

}  // namespace
}  // namespace spi_detail
}  // namespace velmira

extern "C" {
// Calls entry with count words from args; stores its frame's address in *establisher first.
velmira::spi_detail::TWord VelmiraSpiGuardTrampoline(const void* entry, const velmira::spi_detail::TWord* args,
                                                    size_t count, uintptr_t* establisher);
// A point in the trampoline after its call, where the 64-bit unwind lands; it goes on to
// VelmiraSpiLeaveFault.
void VelmiraSpiGuardLanding();

EXCEPTION_DISPOSITION VelmiraSpiFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                             CONTEXT* context, void* /*dispatcherContext*/) {
    using namespace velmira::spi_detail;
    TGuardFrame* frame = tInnermost;
    if (!Takes(frame, *record)) return ExceptionContinueSearch;
    // The handlers of the plug-in's frames run now, told that their frames are unwound: a
    // try/finally block in the plug-in gives back what it holds (a lock, say) before its frames
    // are left for good. A fault inside one of them comes back to this handler, whose unwind then
    // goes on past the handler that faulted (the 64-bit one calls that handler once more). Not
    // after a stack overflow: they would run on what is left of an exhausted stack.
    const bool unwind = record->ExceptionCode != kStackOverflow;
#if defined(_WIN64)
    if (unwind) {
        // The system resumes the thread at the landing with the trampoline's own registers and
        // never comes back here.
        frame->Fault = {record->ExceptionCode, record->ExceptionAddress};
        CONTEXT scratch;
        RtlUnwindEx(establisherFrame, reinterpret_cast<void*>(&VelmiraSpiGuardLanding), record, nullptr, &scratch,
                    nullptr);
    }
#else
    frame->SehOuter = *static_cast<void**>(establisherFrame);  // the record's link to the next one
    if (unwind) RtlUnwind(establisherFrame, nullptr, nullptr, nullptr);
#endif
    frame->Establisher = reinterpret_cast<uintptr_t>(establisherFrame);
    Land(*frame, *record, *context);
    return ExceptionContinueExecution;
}
}

// The trampoline: entry(args...) inside a frame whose exception handler is VelmiraSpiFaultHandler.
#if defined(_WIN64)
// The handler comes from the function's unwind information. The frame pointer rbp marks the
// frame; below it lie the arguments: at least four slots (the callee's home area), the stack
// 16-byte aligned at the call. The first four words go in rcx, rdx, r8, r9 as well. The unwind
// of a fault ends at the landing, inside this function, with the stack pointer as it was at the
// call.
asm(R"(
    .text
    .p2align 4
    .globl VelmiraSpiGuardTrampoline
    .def VelmiraSpiGuardTrampoline; .scl 2; .type 32; .endef
    .seh_proc VelmiraSpiGuardTrampoline
VelmiraSpiGuardTrampoline:
    .seh_handler VelmiraSpiFaultHandler, @except
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    movq %rbp, (%r9)
    movq %rcx, %r10
    movq %r8, %rax
    cmpq $4, %rax
    jae 1f
    movl $4, %eax
1:
    leaq 15(,%rax,8), %rax
    andq $-16, %rax
    subq %rax, %rsp
    xorl %eax, %eax
2:
    cmpq %r8, %rax
    jae 3f
    movq (%rdx,%rax,8), %r11
    movq %r11, (%rsp,%rax,8)
    incq %rax
    jmp 2b
3:
    movq (%rsp), %rcx
    movq 8(%rsp), %rdx
    movq 16(%rsp), %r8
    movq 24(%rsp), %r9
    callq *%r10
    nop
    leaq (%rbp), %rsp
    popq %rbp
    ret
    .globl VelmiraSpiGuardLanding
VelmiraSpiGuardLanding:
    andq $-16, %rsp
    callq VelmiraSpiLeaveFault
    ud2
    .seh_endproc
)");
#else
// The handler is a registration record pushed on the thread's handler chain at fs:0. The
// callee-saved registers are kept in the frame and the stack pointer comes back from the frame
// pointer, whatever the callee removed from the stack.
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
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%ebp), %eax
    leal -8(%ebp), %ecx
    movl %ecx, (%eax)
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
1:
    testl %ecx, %ecx
    jz 2f
    pushl -4(%esi,%ecx,4)
    decl %ecx
    jmp 1b
2:
    call *8(%ebp)
    cld
    movl -12(%ebp), %ebx
    movl -16(%ebp), %esi
    movl -20(%ebp), %edi
    movl -8(%ebp), %ecx
    movl %ecx, %fs:0
    movl %ebp, %esp
    popl %ebp
    ret
)");
#endif

namespace velmira {
namespace spi_detail {
namespace {

#if defined(_WIN64)
// The least stack the system's search for the trampoline's frame handler and its unwind are left
// with: a stack overflow inside them would leave the thread's exception handling in disorder.
constexpr DWORD64 kStackForTheSearch = 64 * 1024;

// Whether less than kStackForTheSearch is left between the stack pointer and the end of its stack.
bool LittleStackLeft(DWORD64 stackPointer) {
    MEMORY_BASIC_INFORMATION region{};
    if (!VirtualQuery(reinterpret_cast<const void*>(stackPointer), &region, sizeof region)) return true;
    return stackPointer - reinterpret_cast<DWORD64>(region.AllocationBase) < kStackForTheSearch;
}

// A stack overflow, and any fault with little stack left, is taken as soon as it is raised,
// before the system looks for frame handlers: what is left of the stack is too small for a search
// through the plug-in's frames, and the trampoline's handler would not unwind an overflow anyway.
// Every other fault is left to the system's search, which reaches the trampoline's frame handler
// through the unwind data of the frames in between.
LONG CALLBACK VectoredFaultHandler(EXCEPTION_POINTERS* pointers) {
    TGuardFrame* frame = tInnermost;
    if (!Takes(frame, *pointers->ExceptionRecord) ||
        (pointers->ExceptionRecord->ExceptionCode != kStackOverflow && !LittleStackLeft(pointers->ContextRecord->Rsp)))
        return EXCEPTION_CONTINUE_SEARCH;
    Land(*frame, *pointers->ExceptionRecord, *pointers->ContextRecord);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Added once, last in the list: vectored handlers that plug-ins add for their own faults before
// the first guarded call come first.
void AddVectoredFaultHandler() {
    static const void* const handler = AddVectoredExceptionHandler(0, &VectoredFaultHandler);
    (void)handler;
}
#else
void AddVectoredFaultHandler() {}
#endif

// After a stack overflow, whose exception took the guard page at the bottom of the thread's
// stack (also one met while another fault was handled), puts a guard page back, so that the
// thread's next overflow raises the same exception instead of an access violation with no stack
// left to handle it.
//
// The guard goes where the system's own guard stood when the overflow came. The system raises
// the overflow when the guard page it hits leaves no more than the room it keeps for handling it
// (the thread's stack guarantee, at least two pages in the 64-bit build and one in the 32-bit
// one), counting the guard page itself; that room is what the overflow committed and what lies
// above the stack's lowest usable page now. So the guard page is the top page of that room, and
// the handler of the next overflow gets the room the system keeps for it. The thread's stack limit,
// the lowest address usable without touching a guard page, is put above the new guard page: the
// system tells a guard page on the stack from a stray one by that limit. Nothing changes while a
// guard page is still in place, or when the stack pointer, at the guarded call's caller, is not
// well above the new guard.
void RestoreStackGuard() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const uintptr_t page = system.dwPageSize;
    ULONG guarantee = 0;
    SetThreadStackGuarantee(&guarantee);  // 0 asks for the guarantee without changing it
    const uintptr_t room = std::max<uintptr_t>((guarantee + page - 1) / page, sizeof(void*) == 8 ? 2 : 1) * page;
    MEMORY_BASIC_INFORMATION region{};
    const auto here = reinterpret_cast<uintptr_t>(&region);
    if (!VirtualQuery(&region, &region, sizeof region)) return;
    const auto base = reinterpret_cast<uintptr_t>(region.AllocationBase);
    for (uintptr_t at = base; at < here; at += region.RegionSize) {
        if (!VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) ||
            reinterpret_cast<uintptr_t>(region.AllocationBase) != base)
            return;
        if (region.State != MEM_COMMIT || region.Protect == PAGE_NOACCESS) continue;
        if (region.Protect & PAGE_GUARD) return;
        const uintptr_t guard = at + room - page;
        constexpr uintptr_t kClearance = 64 * 1024;  // the least stack left above the new guard
        DWORD old = 0;
        if (guard + page + kClearance > here ||
            !VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &old))
            return;
        NT_TIB* const thread = reinterpret_cast<NT_TIB*>(NtCurrentTeb());
        if (reinterpret_cast<uintptr_t>(thread->StackLimit) < guard + page)
            thread->StackLimit = reinterpret_cast<void*>(guard + page);
        return;
    }
}

}  // namespace

bool IsContainedException(unsigned long code) {
    // The top two bits of an exception code give its severity; 01 is informational.
    constexpr unsigned long kSeverityMask = 0xC0000000;
    constexpr unsigned long kInformational = 0x40000000;
    return (code & kSeverityMask) != kInformational;
}

__attribute__((noinline)) bool CallGuarded(const void* entry, const TWord* args, size_t count, TWord& result,
                                           TFault& fault) noexcept {
    AddVectoredFaultHandler();
    TFpuStateKeeper fpu;
    TGuardFrame frame{};
    frame.Outer = tInnermost;
    if (__builtin_setjmp(frame.Jump) == 0) {
        tInnermost = &frame;
        result = VelmiraSpiGuardTrampoline(entry, args, count, &frame.Establisher);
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
    // Not only after an overflow: a fault near the end of the stack may overflow it while it is
    // dispatched (the fault recorded is then the first one), which takes the guard page
    // as well. With the guard page in place this changes nothing.
    RestoreStackGuard();
    return false;
}

bool RunGuarded(void (*body)(void*), void* context, TFault& fault) noexcept {
    const TWord argument = reinterpret_cast<TWord>(context);
    TWord ignored = 0;
    return CallGuarded(reinterpret_cast<const void*>(body), &argument, 1, ignored, fault);
}

void RaisePluginFault(const char* entryName, const std::string& fileName, const TFault& fault) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", fault.Code);
    throw ESPIPluginFault(Format("%s:%s failed inside the Susie plug-in (exception %s)", {fileName, entryName, code}),
                          fault.Code, fault.Address);
}

}  // namespace spi_detail
}  // namespace velmira
