/* The GetPicture of the test plug-in vlm_staleword (TestPlugin.c built with STALE_WORD, which
   leaves out its own GetPicture), for the 64-bit build, where frames are found by unwind data. */
#if !defined(__x86_64__)
#error "StaleWord.c is for the 64-bit build"
#endif

#include <windows.h>

#include <stdint.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

/* GetPicture itself has no unwind data: it pushes a register, reserves 48 bytes of stack, fills
   them with zeros but for the word at the stack pointer, and reads address 0. The word at the
   stack pointer, where a walk that takes GetPicture for a leaf function looks for its return
   address, is VlmStaleWord, or with VlmStaleIsReturnAddress the call's real return address.
   VlmPhantomFrameBody and VlmPhantomLargeFrameBody lie in functions whose unwind data names a
   frame handler, which declines every exception; no such frame is ever on the stack. The first's
   unwind data (a 24-byte frame) leads on to a zero that GetPicture left; the second's (a 512-byte
   frame) leads past the frames of the call, into its caller's. */
uintptr_t VlmStaleWord;
int VlmStaleIsReturnAddress;
EXCEPTION_DISPOSITION VlmPhantomHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)record;
    (void)frame;
    (void)context;
    (void)dispatcher;
    return ExceptionContinueSearch;
}
void VlmPhantomFrameBody(void);
void VlmPhantomLargeFrameBody(void);
__asm__(
    "    .text\n"
    "    .p2align 4\n"
    "    .seh_proc VlmPhantomFrame\n"
    "VlmPhantomFrame:\n"
    "    .seh_handler VlmPhantomHandler, @except\n"
    "    subq $24, %rsp\n"
    "    .seh_stackalloc 24\n"
    "    .seh_endprologue\n"
    "    nop\n"
    "VlmPhantomFrameBody:\n"
    "    nop\n"
    "    addq $24, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n"
    "    .p2align 4\n"
    "    .seh_proc VlmPhantomLargeFrame\n"
    "VlmPhantomLargeFrame:\n"
    "    .seh_handler VlmPhantomHandler, @except\n"
    "    subq $0x200, %rsp\n"
    "    .seh_stackalloc 0x200\n"
    "    .seh_endprologue\n"
    "    nop\n"
    "VlmPhantomLargeFrameBody:\n"
    "    nop\n"
    "    addq $0x200, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n"
    "    .p2align 4\n"
    "    .globl GetPicture\n"
    "GetPicture:\n"
    "    pushq %rbx\n"
    "    subq $48, %rsp\n"
    "    pxor %xmm0, %xmm0\n"
    "    movups %xmm0, (%rsp)\n"
    "    movups %xmm0, 16(%rsp)\n"
    "    movups %xmm0, 32(%rsp)\n"
    "    movq VlmStaleWord(%rip), %rax\n"
    "    cmpl $0, VlmStaleIsReturnAddress(%rip)\n"
    "    je 1f\n"
    "    movq 56(%rsp), %rax\n"
    "1:\n"
    "    movq %rax, (%rsp)\n"
    "    xorl %eax, %eax\n"
    "    movl (%rax), %eax\n"
    "    addq $48, %rsp\n"
    "    popq %rbx\n"
    "    ret\n"
    "    .section .drectve\n"
    "    .ascii \" -export:GetPicture\"\n"
    "    .text\n");

/* The word GetPicture leaves at its stack pointer, chosen by the plug-in's own file name, so that a
   copy of it chooses in whatever process loads it: a name with "-phantomlarge" an address inside
   VlmPhantomLargeFrame, with "-phantom" one inside VlmPhantomFrame, with "-return" the call's own
   return address, any other zero. */
static void __attribute__((constructor)) ChooseStaleWord(void) {
    HMODULE self = NULL;
    char name[MAX_PATH] = "";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCSTR)(void*)&ChooseStaleWord, &self))
        GetModuleFileNameA(self, name, sizeof name);
    if (strstr(name, "-phantomlarge"))
        VlmStaleWord = (uintptr_t)&VlmPhantomLargeFrameBody;
    else if (strstr(name, "-phantom"))
        VlmStaleWord = (uintptr_t)&VlmPhantomFrameBody;
    else if (strstr(name, "-return"))
        VlmStaleIsReturnAddress = 1;
}
