#include "PluginGuard.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

// How a fault gets out of plug-in code. CallGuarded marks a resume point with __builtin_setjmp
// and makes the call through a small assembly trampoline that carries a frame-based exception
// handler, so the handler sees only faults that nothing inside the plug-in handled (plug-ins
// and system functions may catch their own faults on purpose). The handler records the fault
// and resumes the thread in LeaveFault, on the stack below the trampoline, where only the dead
// frames of the plug-in call lay; LeaveFault jumps back to the resume point. In the 32-bit build
// the handler first has the system unwind the chain of frame handlers down to the trampoline's
// record, so that the plug-in's own handlers (its try/finally blocks) release what they hold. The
// 64-bit build leaves the frames as they are: code built by g++ runs no clean-up for a fault, so
// an unwind there gave nothing back. None of our frames in between holds anything.
//
// The trampoline pushes the arguments itself and, after the call, takes its stack pointer back
// from its frame pointer: a callee that removed its arguments and one that left them both come
// back to the same state.
//
// 64-bit code finds frame handlers by walking the stack with the unwind data of each function.
// Plug-in code without unwind data (hand-written assembly, packers, old tools) breaks that walk
// as soon as it has a stack frame: the system never reaches the trampoline's handler and ends
// the process. A vectored handler covers that case, and only that one: while the thread is
// inside a guarded call, it walks the frames from the fault as the system will and takes the
// fault only when the walk gets lost before it meets a frame handler or the trampoline.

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

[[noreturn]] __attribute__((noinline)) void LeaveFault() { __builtin_longjmp(tInnermost->Jump, 1); }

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
    context.Rip = reinterpret_cast<DWORD64>(&LeaveFault);
#else
    context.Esp = stack - 4;
    context.Eip = reinterpret_cast<DWORD>(&LeaveFault);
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

EXCEPTION_DISPOSITION VelmiraSpiFaultHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                             CONTEXT* context, void* /*dispatcherContext*/) {
    using namespace velmira::spi_detail;
    TGuardFrame* frame = tInnermost;
    if (!Takes(frame, *record)) return ExceptionContinueSearch;
#if !defined(_WIN64)
    frame->SehOuter = *static_cast<void**>(establisherFrame);  // the record's link to the next one
    // The handlers that the plug-in put on the chain below the trampoline's record run now, told
    // that their frames are unwound: a try/finally block in the plug-in gives back what it holds
    // (a lock, say) before its frames are left for good. A fault inside one of them comes back to
    // this handler, whose unwind then goes on past the handler that faulted.
    RtlUnwind(establisherFrame, nullptr, nullptr, nullptr);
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
// 16-byte aligned at the call. The first four words go in rcx, rdx, r8, r9 as well.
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
// The most frames the vectored handler walks before it calls the walk lost.
constexpr int kMaxFramesWalked = 256;

enum class TWalk {
    ReachesGuard,     // the trampoline's frame handler will see the exception
    HandlerOnTheWay,  // a frame handler below the guard sees it first and may handle it
    Lost,             // the walk leaves the stack, or passes the guard's frame without meeting it
};

bool IsTrampoline(DWORD64 functionStart) {
    return functionStart == reinterpret_cast<DWORD64>(&VelmiraSpiGuardTrampoline);
}

// Walks the frames from the faulting context as the system's dispatcher does: by the unwind
// data of each function, and a function without unwind data as a leaf, whose return address
// lies at the stack pointer.
TWalk WalkFromFault(const CONTEXT& fault, uintptr_t guardFrame) {
    // The thread's stack: StackBase and StackLimit of its information block at gs:8 and gs:16.
    DWORD64 high, low;
    asm("movq %%gs:8, %0" : "=r"(high));
    asm("movq %%gs:16, %0" : "=r"(low));
    auto onStack = [&](DWORD64 address) { return address >= low && address + 8 <= high && !(address & 7); };
    CONTEXT context = fault;
    for (int depth = 0; depth < kMaxFramesWalked; ++depth) {
        if (!onStack(context.Rsp)) return TWalk::Lost;
        DWORD64 imageBase = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
        DWORD64 establisher = 0;
        if (function) {
            if (IsTrampoline(imageBase + function->BeginAddress)) return TWalk::ReachesGuard;
            void* handlerData = nullptr;
            const PEXCEPTION_ROUTINE handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, imageBase, context.Rip, function,
                                                                &context, &handlerData, &establisher, nullptr);
            if (handler) return TWalk::HandlerOnTheWay;
        } else {
            establisher = context.Rsp;
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        }
        if (!onStack(establisher) || establisher > guardFrame || context.Rip == 0) return TWalk::Lost;
    }
    return TWalk::Lost;
}

// The walk reads what it takes for frames, which may be anything: a fault of the walk itself
// comes back to the handler, which resumes the thread in LeaveWalk, and the walk is lost.
thread_local bool tWalking = false;
thread_local void* tWalkJump[5];

[[noreturn]] __attribute__((noinline)) void LeaveWalk() { __builtin_longjmp(tWalkJump, 1); }

__attribute__((noinline)) TWalk WalkSafely(const CONTEXT& fault, uintptr_t guardFrame) {
    if (__builtin_setjmp(tWalkJump) != 0) {
        tWalking = false;
        return TWalk::Lost;
    }
    tWalking = true;
    const TWalk walk = WalkFromFault(fault, guardFrame);
    tWalking = false;
    return walk;
}

LONG CALLBACK VectoredFaultHandler(EXCEPTION_POINTERS* pointers) {
    if (tWalking) {
        CONTEXT& context = *pointers->ContextRecord;
        context.Rsp = ((context.Rsp - kLandingGap) & ~DWORD64{15}) - 8;
        context.Rip = reinterpret_cast<DWORD64>(&LeaveWalk);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    TGuardFrame* frame = tInnermost;
    if (!Takes(frame, *pointers->ExceptionRecord)) return EXCEPTION_CONTINUE_SEARCH;
    if (WalkSafely(*pointers->ContextRecord, frame->Establisher) != TWalk::Lost) return EXCEPTION_CONTINUE_SEARCH;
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
