/* The test plug-ins: one source, built once per variant with the switches below. By default it
   is a working import filter (kind "00IN") for the test picture format of TestPluginState.h,
   extension pattern "*.vtp".

   Kind (info 0):     KIND_LOWER "00in", KIND_AM "00AM", KIND_XN "00XN", KIND_OTHER "0ZZ0",
                      KIND_NONE gives nothing.
   Formats:           FORMATS_MULTI three, the second with two patterns; FORMATS_HALF a pattern
                      without a type name; FORMATS_ENDLESS never ends its list, and its
                      description fills the whole 256-byte buffer with no NUL; PREFIXED the
                      "*.vtm" files (magic "VTPM"), which carry a 128-byte prefix before the
                      picture that the plug-in does not skip itself.
   Missing exports:   NO_GETPLUGININFO, NO_ISSUPPORTED, NO_GETPICTUREINFO, NO_GETPICTURE,
                      NO_GETPREVIEW; INFO_ONLY exports GetPluginInfo alone.
   Behaviour:         DECLINE refuses every picture; INFO_FAILS fails GetPictureInfo only;
                      FAULT_IN_INFO writes through a null pointer when asked for info 1;
                      FAULT_IN_PICTURE faults in every picture entry point; SCRAMBLE_FPU leaves
                      the x87 control word and MXCSR changed after GetPluginInfo;
                      RAISE_CODE (with RAISE_FLAGS) raises that exception in GetPicture;
                      THROW_CXX throws a C++ exception through GetPicture (with Throw.cpp);
                      NEEDS_DEP imports from the library vlm_dep.dll (Dependency.c);
                      PACKED_RECORD fills a 64-bit picture-information record packed to 30 bytes;
                      BOGUS_INFO_HANDLE gives an address in its own data as the text handle;
                      TEXT_ON_FAILURE fills the record and hands over its text block as the
                      default does, then fails GetPictureInfo with VLM_BROKEN;
                      NO_UNWIND_DATA (64-bit) faults in GetPicture inside assembly that has a stack
                      frame but no unwind data, and in IsSupported answers, from such assembly,
                      what IsBadReadPtr says of a null pointer (a fault the system handles itself);
                      STALE_WORD (64-bit) takes its GetPicture from StaleWord.c: assembly without
                      unwind data, which leaves a chosen word at its stack pointer and reads
                      address 0;
                      LOCK_IN_PICTURE faults in GetPicture while holding a lock that a handler of
                      its own releases when the frame is unwound (see below);
                      OVERFLOW_IN_PICTURE overflows the stack in GetPicture.
   Convention:        CDECL_ENTRIES exports every entry point with the C calling convention, which
                      leaves the arguments on the stack for the caller to remove, in place of stdcall
                      (the same thing in the 64-bit build).
   Ending the process (for the helper process that runs 32-bit plug-ins): in GetPicture,
                      EXIT_IN_PICTURE calls ExitProcess(7); KILL_IN_PICTURE ends the process at
                      once with an access violation's code, as a crash that nothing contains
                      does; HANG_IN_PICTURE never returns and never calls its progress callback;
                      SLOW_IN_PICTURE first writes an empty file named as the plug-in with
                      ".started" added, then calls its progress callback every 100 ms for a
                      minute before it decodes; FAULT_ON_THREAD executes an illegal instruction on
                      a thread it starts in GetPicture, where no handler of the host is, and waits
                      for that thread; FAULT_ON_THREAD_LATER decodes as the default does, but first
                      starts a thread that executes an illegal instruction once the named event
                      that the environment variable VLM_LATE_FAULT_EVENT names is set (after
                      200 ms without one), long after GetPicture has returned; with LATE_DANGLING
                      that thread calls an address in no module instead, with LATE_ABORT it calls
                      abort(), and with LATE_FILTER GetPicture first puts an unhandled-exception
                      filter of its own in place (one that lets the fault go on to the system);
                      LATE_IN_DEPENDENCY (with NEEDS_DEP) has its library vlm_dep.dll start such a
                      thread, which faults in that library;
                      PROGRESS_FROM_THREADS reports progress from four threads at once in
                      GetPicture, and from a thread it leaves running, 20 times over a second after
                      the call has returned;
                      FORGE_REPORT writes a crash report into the helper's report section (its
                      handle on the command line) that blames the helper's plug-in number 0, then
                      calls ExitProcess(7).
   Blocks:            SAME_BLOCK decodes as the default does and hands over the BITMAPINFO
                      block as both handles (the pixel block freed).
   Echo:              ECHO_HEAD answers IsSupported with VlmHeadHash (TestPluginState.h) of the
                      file name and the 2048 bytes it was given, so that another process sees
                      what arrived.

   GetPictureInfo's text (HInfo): "abc", a NUL and "d" (5 bytes); PREFIXED: "vtm-info" without a
   NUL (8 bytes). GetPicture calls the progress callback before and after decoding and stops
   with VLM_ABORTED when it answers anything but 0. */

#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <wchar.h>
#include <string.h>

#include "TestPluginState.h"

#define EXPORT __declspec(dllexport)
#if defined(CDECL_ENTRIES)
#define ENTRY __cdecl
#else
#define ENTRY __stdcall
#endif
/* Helpers that a variant without some entry points leaves unused. */
#define HELPER static __attribute__((unused))
#define DATA static const __attribute__((unused))

/* The behaviour switches as constants, so that every variant compiles the same code. */
#if defined(DECLINE)
enum { kDecline = 1 };
#else
enum { kDecline = 0 };
#endif
#if defined(INFO_FAILS)
enum { kInfoFails = 1 };
#else
enum { kInfoFails = 0 };
#endif
#if defined(FAULT_IN_INFO)
enum { kFaultInInfo = 1 };
#else
enum { kFaultInInfo = 0 };
#endif
#if defined(FAULT_IN_PICTURE)
enum { kFaultInPicture = 1 };
#else
enum { kFaultInPicture = 0 };
#endif
#if defined(SCRAMBLE_FPU)
enum { kScrambleFpu = 1 };
#else
enum { kScrambleFpu = 0 };
#endif
#if defined(FORMATS_ENDLESS)
enum { kEndless = 1 };
#else
enum { kEndless = 0 };
#endif

#if defined(KIND_LOWER)
DATA char* const kind = "00in";
#elif defined(KIND_AM)
DATA char* const kind = "00AM";
#elif defined(KIND_XN)
DATA char* const kind = "00XN";
#elif defined(KIND_OTHER)
DATA char* const kind = "0ZZ0";
#elif defined(KIND_NONE)
DATA char* const kind = 0;
#else
DATA char* const kind = "00IN";
#endif

/* Pattern and type name of each format; a null type name gives nothing for that number. */
DATA char* const formats[][2] = {
#if defined(FORMATS_MULTI)
    {"*.vm1", "Multi one"},
    {"*.vm2;*.vm3", "Multi two and three"},
    {"*.VM4", "Multi caf\xe9 four"}, /* é in the Western code page */
#elif defined(FORMATS_HALF)
    {"*.vth", 0},
#elif defined(PREFIXED)
    {"*.vtm", "Velmira test picture behind a prefix"},
#else
    {"*.vtp", "Velmira test picture"},
#endif
};
#define FORMAT_COUNT ((int)(sizeof formats / sizeof formats[0]))

#if defined(PREFIXED)
DATA char magic[4] = {'V', 'T', 'P', 'M'};
DATA char infoText[] = {'v', 't', 'm', '-', 'i', 'n', 'f', 'o'};
#else
DATA char magic[4] = {'V', 'T', 'P', '1'};
DATA char infoText[] = {'a', 'b', 'c', '\0', 'd'};
#endif

/* The plug-in's side of the interface: the picture-information record, packed, with a
   pointer-sized text handle, and the progress callback. The 64-bit record has two bytes of
   padding before the handle, unless PACKED_RECORD packs it to 30 bytes as some 64-bit plug-ins
   do. */
#pragma pack(push, 1)
typedef struct PictureInfo {
    int32_t Left, Top, Width, Height;
    uint16_t XDensity, YDensity;
    int16_t ColorDepth;
#if defined(_WIN64) && !defined(PACKED_RECORD)
    uint16_t Padding;
#endif
    HLOCAL HInfo;
} PictureInfo;
#pragma pack(pop)

typedef int(__stdcall* ProgressCallback)(int num, int denom, intptr_t data);

static VlmTestState state;
static HMODULE module; /* this library */

#if defined(NEEDS_DEP)
__declspec(dllimport) int VlmDependencyValue(void); /* Dependency.c, vlm_dep.dll */
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        state.ErrorModeAtLoad = GetThreadErrorMode();
        module = instance;
    }
#if defined(NEEDS_DEP)
    if (reason == DLL_PROCESS_ATTACH && VlmDependencyValue() != 42) return FALSE;
#endif
    return TRUE;
}

#if defined(THROW_CXX)
void VlmThrowCxx(void); /* Throw.cpp */
#endif

#if defined(NO_UNWIND_DATA)
#if !defined(__x86_64__)
#error "NO_UNWIND_DATA is for the 64-bit build, where frames are found by unwind data"
#endif
/* Hand-written functions without unwind data (no .seh directives), each with a stack frame:
   VlmFaultWithoutUnwindData writes through a null pointer; VlmProbeWithoutUnwindData returns what
   IsBadReadPtr(0, 4) says. A walk that takes the first for a leaf function reads its return
   address at the stack pointer, where VlmFaultWithoutUnwindData keeps a code address, as a stale
   return address would be: one inside VlmLargeFrame, whose unwind data (a 256 MiB frame) leads the
   walk out of the stack. */
int VlmFaultWithoutUnwindData(void);
int VlmProbeWithoutUnwindData(void);
__asm__(
    "    .text\n"
    "    .p2align 4\n"
    "    .seh_proc VlmLargeFrame\n"
    "VlmLargeFrame:\n"
    "    subq $0x10000000, %rsp\n"
    "    .seh_stackalloc 0x10000000\n"
    "    .seh_endprologue\n"
    "    nop\n"
    "VlmLargeFrameBody:\n"
    "    nop\n"
    "    addq $0x10000000, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n"
    "    .p2align 4\n"
    "VlmFaultWithoutUnwindData:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    subq $48, %rsp\n"
    "    leaq VlmLargeFrameBody(%rip), %rax\n"
    "    movq %rax, (%rsp)\n"
    "    xorl %eax, %eax\n"
    "    movl $1, (%rax)\n"
    "    leave\n"
    "    ret\n"
    "    .p2align 4\n"
    "VlmProbeWithoutUnwindData:\n"
    "    pushq %rbp\n"
    "    movq %rsp, %rbp\n"
    "    subq $48, %rsp\n"
    "    xorl %ecx, %ecx\n"
    "    movl $4, %edx\n"
    "    callq *__imp_IsBadReadPtr(%rip)\n"
    "    leave\n"
    "    ret\n");
#endif

EXPORT VlmTestState* __cdecl VlmTestGetState(void) { return &state; }

/* ---- Helpers ---- */

/* Copies text as a well-behaved plug-in does: at most length - 1 bytes and a NUL. */
HELPER int Answer(const char* text, char* buffer, int length) {
    int n = (int)strlen(text);
    if (length <= 0) return 0;
    if (n > length - 1) n = length - 1;
    memcpy(buffer, text, (size_t)n);
    buffer[n] = '\0';
    return n;
}

HELPER void WriteToNull(void) {
    volatile int* volatile nowhere = 0;
    *nowhere = 1;
}

HELPER int ReadFromNull(void) {
    volatile int* volatile nowhere = 0;
    return *nowhere;
}

HELPER int DivideByZero(void) {
    volatile int numerator = 7, zero = 0; /* both read at run time: a real idiv */
    return numerator / zero;
}

HELPER void ScrambleFpu(void) {
    /* single precision, rounding toward zero, division by zero unmasked */
    unsigned short controlWord = 0x0C7B;
    unsigned mxcsr = 0x7D80;
    __asm__ volatile("fldcw %0" : : "m"(controlWord));
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

/* ---- The test picture format ---- */

typedef struct Picture {
    int Width, Height, Shape, Colours;
    const unsigned char* Palette; /* Colours entries of blue, green, red */
    const unsigned char* Pixels;
} Picture;

HELPER int Get16(const unsigned char* p) { return p[0] | p[1] << 8; }

HELPER int Parse(const char* buffer, intptr_t length, Picture* picture) {
    const unsigned char* data = (const unsigned char*)buffer;
    intptr_t need;
    if (length < 4 || memcmp(data, magic, 4) != 0) return VLM_NOT_MINE;
    if (length < VLM_HEADER_BYTES) return VLM_BROKEN;
    picture->Width = Get16(data + 4);
    picture->Height = Get16(data + 6);
    picture->Shape = data[8];
    if (picture->Width < 1 || picture->Width > 4096 || picture->Height < 1 || picture->Height > 4096)
        return VLM_BROKEN;
    switch (picture->Shape) {
        case VLM_SHAPE_BOTTOM_UP_24:
        case VLM_SHAPE_TOP_DOWN_24:
        case VLM_SHAPE_V5_24:
        case VLM_SHAPE_BITFIELDS_16:
        case VLM_SHAPE_SHORT_BITS:
        case VLM_SHAPE_NO_BITS:
        case VLM_SHAPE_ZERO_WIDTH:
        case VLM_SHAPE_HEADER_44:
        case VLM_SHAPE_HUGE_HEADER: picture->Colours = 0; break;
        case VLM_SHAPE_PAL8: picture->Colours = 256; break;
        case VLM_SHAPE_PAL4:
            picture->Colours = data[9];
            if (picture->Colours < 1 || picture->Colours > 16) return VLM_BROKEN;
            break;
        default: return VLM_BROKEN;
    }
    need = VLM_HEADER_BYTES + (intptr_t)picture->Colours * 3 +
           (intptr_t)picture->Width * picture->Height * (picture->Colours ? 1 : 3);
    if (length < need) return VLM_BROKEN;
    picture->Palette = data + VLM_HEADER_BYTES;
    picture->Pixels = picture->Palette + picture->Colours * 3;
    return 0;
}

HELPER int BitCount(const Picture* picture) {
    switch (picture->Shape) {
        case VLM_SHAPE_PAL8: return 8;
        case VLM_SHAPE_PAL4: return 4;
        case VLM_SHAPE_BITFIELDS_16: return 16;
        default: return 24;
    }
}

/* The header's size and what follows it before the colour table. */
HELPER int HeaderBytes(const Picture* picture) {
    if (picture->Shape == VLM_SHAPE_HEADER_44) return (int)sizeof(BITMAPINFOHEADER) + 4;
    return picture->Shape == VLM_SHAPE_V5_24 ? (int)sizeof(BITMAPV5HEADER) : (int)sizeof(BITMAPINFOHEADER);
}
HELPER int MaskBytes(const Picture* picture) { return picture->Shape == VLM_SHAPE_BITFIELDS_16 ? 12 : 0; }

/* Builds the two blocks of a device-independent bitmap: BITMAPINFO and the pixel bits. */
HELPER int Decode(const Picture* picture, HLOCAL* bitmapInfo, HLOCAL* bits) {
    const int bitCount = BitCount(picture);
    const int stride = (picture->Width * bitCount + 31) / 32 * 4;
    const int infoBytes = HeaderBytes(picture) + MaskBytes(picture) + picture->Colours * (int)sizeof(RGBQUAD);
    const SIZE_T bitsBytes = (SIZE_T)stride * picture->Height - (picture->Shape == VLM_SHAPE_SHORT_BITS ? 1 : 0);
    HLOCAL infoHandle = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, (SIZE_T)infoBytes);
    HLOCAL bitsHandle = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, (SIZE_T)stride * picture->Height);
    BITMAPINFOHEADER* header;
    RGBQUAD* colours;
    unsigned char* out;
    int x, y, i;
    if (!infoHandle || !bitsHandle) {
        if (infoHandle) LocalFree(infoHandle);
        if (bitsHandle) LocalFree(bitsHandle);
        return VLM_NO_MEMORY;
    }
    header = (BITMAPINFOHEADER*)LocalLock(infoHandle);
    out = (unsigned char*)LocalLock(bitsHandle);
    header->biSize = (DWORD)HeaderBytes(picture);
    header->biWidth = picture->Shape == VLM_SHAPE_ZERO_WIDTH ? 0 : picture->Width;
    header->biHeight = picture->Shape == VLM_SHAPE_TOP_DOWN_24 ? -picture->Height : picture->Height;
    if (picture->Shape == VLM_SHAPE_HUGE_HEADER) header->biWidth = header->biHeight = 30000;
    header->biPlanes = 1;
    header->biBitCount = (WORD)bitCount;
    header->biCompression = picture->Shape == VLM_SHAPE_BITFIELDS_16 ? BI_BITFIELDS : BI_RGB;
    if (picture->Shape == VLM_SHAPE_V5_24) ((BITMAPV5HEADER*)header)->bV5CSType = 0x73524742; /* "sRGB" */
    if (picture->Shape == VLM_SHAPE_BITFIELDS_16) {
        DWORD* masks = (DWORD*)(header + 1);
        masks[0] = 0xF800, masks[1] = 0x07E0, masks[2] = 0x001F;
    }
    header->biSizeImage = (DWORD)(stride * picture->Height);
    header->biClrUsed = picture->Shape == VLM_SHAPE_PAL4 ? (DWORD)picture->Colours : 0;
    colours = (RGBQUAD*)((unsigned char*)header + HeaderBytes(picture) + MaskBytes(picture));
    for (i = 0; i < picture->Colours; ++i) {
        colours[i].rgbBlue = picture->Palette[3 * i];
        colours[i].rgbGreen = picture->Palette[3 * i + 1];
        colours[i].rgbRed = picture->Palette[3 * i + 2];
    }
    for (y = 0; y < picture->Height; ++y) {
        /* y counts rows from the top; a bottom-up bitmap stores the top row last */
        const int stored = picture->Shape == VLM_SHAPE_TOP_DOWN_24 ? y : picture->Height - 1 - y;
        unsigned char* row = out + (intptr_t)stored * stride;
        if (bitCount == 24) {
            memcpy(row, picture->Pixels + (intptr_t)y * picture->Width * 3, (size_t)picture->Width * 3);
        } else if (bitCount == 16) {
            const unsigned char* in = picture->Pixels + (intptr_t)y * picture->Width * 3;
            for (x = 0; x < picture->Width; ++x, in += 3) {
                const unsigned v = (unsigned)(in[2] >> 3) << 11 | (unsigned)(in[1] >> 2) << 5 | (unsigned)(in[0] >> 3);
                row[2 * x] = (unsigned char)v;
                row[2 * x + 1] = (unsigned char)(v >> 8);
            }
        } else {
            const unsigned char* in = picture->Pixels + (intptr_t)y * picture->Width;
            for (x = 0; x < picture->Width; ++x) {
                if (bitCount == 8)
                    row[x] = in[x];
                else
                    row[x / 2] |= (unsigned char)((in[x] & 0x0F) << (x % 2 == 0 ? 4 : 0));
            }
        }
    }
    LocalUnlock(bitsHandle);
    LocalUnlock(infoHandle);
    if (picture->Shape == VLM_SHAPE_SHORT_BITS) {
        HLOCAL shorter = LocalAlloc(LMEM_MOVEABLE, bitsBytes);
        if (shorter) {
            memcpy(LocalLock(shorter), LocalLock(bitsHandle), bitsBytes);
            LocalUnlock(shorter);
            LocalUnlock(bitsHandle);
        }
        LocalFree(bitsHandle);
        bitsHandle = shorter;
    }
    if (picture->Shape == VLM_SHAPE_NO_BITS) {
        LocalFree(bitsHandle);
        bitsHandle = 0;
    }
    *bitmapInfo = infoHandle;
    *bits = bitsHandle;
    return 0;
}

/* GetPicture and GetPreview. */
HELPER int DecodeCall(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo, HLOCAL* bits,
                      ProgressCallback progress, intptr_t progressData) {
    Picture picture;
    int result;
    state.LastBuffer = buffer;
    state.LastLength = length;
    state.LastFlag = flag;
    state.LastProgressData = progressData;
    if (kDecline) return VLM_NOT_MINE;
    if ((flag & 7) != 1) return VLM_NOT_IN_MEMORY;
    result = Parse(buffer, length, &picture);
    if (result != 0) return result;
    if (progress && (state.LastProgressResult = progress(0, picture.Height, progressData)) != 0) return VLM_ABORTED;
    result = Decode(&picture, bitmapInfo, bits);
    if (result != 0) return result;
    state.LastBitmapInfo = *bitmapInfo;
    state.LastBits = *bits;
    if (progress) state.LastProgressResult = progress(picture.Height, picture.Height, progressData);
    return 0;
}

#if defined(FAULT_ON_THREAD)
static DWORD WINAPI TrapOnThread(void* unused) {
    (void)unused;
    __builtin_trap(); /* an illegal instruction, with no handler on this thread but the system's */
    return 0;
}
#endif

#if defined(FAULT_ON_THREAD_LATER) || defined(LATE_IN_DEPENDENCY)
/* Waits for the event that VLM_LATE_FAULT_EVENT names, or 200 ms without one. */
static void WaitForTheLateFault(void) {
    char name[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA("VLM_LATE_FAULT_EVENT", name, sizeof name);
    HANDLE event = length > 0 && length < sizeof name ? OpenEventA(SYNCHRONIZE, FALSE, name) : NULL;
    if (event) {
        WaitForSingleObject(event, INFINITE);
        CloseHandle(event);
    } else {
        Sleep(200);
    }
}
#endif

#if defined(LATE_FILTER)
static LONG WINAPI PassOnEverything(EXCEPTION_POINTERS* pointers) {
    (void)pointers;
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

#if defined(LATE_IN_DEPENDENCY)
__declspec(dllimport) void VlmDependencyFaultLater(void (*wait)(void)); /* Dependency.c */
#endif

#if defined(PROGRESS_FROM_THREADS)
typedef struct ProgressJob {
    ProgressCallback Progress;
    intptr_t Data;
    int Calls, SleepMs;
} ProgressJob;

static DWORD WINAPI ReportProgress(void* argument) {
    const ProgressJob* job = (const ProgressJob*)argument;
    int i;
    for (i = 0; i < job->Calls; ++i) {
        if (job->SleepMs) Sleep((DWORD)job->SleepMs);
        job->Progress(i, job->Calls, job->Data);
    }
    return 0;
}
#endif

#if defined(FORGE_REPORT)
/* Writes a report as the helper writes one, blaming plug-in number 0 for a fault in its library. */
static void ForgeReport(void) {
    const wchar_t* line = GetCommandLineW();
    const wchar_t* at = wcsstr(line, L" --report ");
    unsigned long long handle = 0;
    unsigned char* view;
    static const unsigned char report[32] = {
        0x56, 0x52, 0x43, 0x52,                         /* the mark */
        0x05, 0x00, 0x00, 0xC0,                         /* an access violation */
        0x00, 0x10, 0x40, 0x00, 0, 0, 0, 0,             /* its address */
        0, 0, 0, 0,                                     /* plug-in 0 */
        1, 0, 0, 0,                                     /* a thread */
        1, 0, 0, 0,                                     /* blamed by its address */
        0, 0, 0, 0};
    if (!at) return;
    for (at += 10; *at >= L'0' && *at <= L'9'; ++at) handle = handle * 10 + (unsigned)(*at - L'0');
    view = (unsigned char*)MapViewOfFile((HANDLE)(uintptr_t)handle, FILE_MAP_WRITE, 0, 0, sizeof report);
    if (view) memcpy(view, report, sizeof report);
}
#endif

#if defined(FAULT_ON_THREAD_LATER)
static DWORD WINAPI TrapLater(void* unused) {
    (void)unused;
    WaitForTheLateFault();
#if defined(LATE_DANGLING)
    {
        /* A callback into memory that is no module's any more: freed. */
        void* page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        void (*volatile callback)(void) = (void (*)(void))page;
        VirtualFree(page, 0, MEM_RELEASE);
        callback();
    }
#elif defined(LATE_ABORT)
    abort();
#endif
    __builtin_trap();
    return 0;
}
#endif

#if defined(LOCK_IN_PICTURE)
/* GetPicture takes a lock of the plug-in's own and faults while holding it. A frame handler of the
   plug-in releases the lock when the system unwinds its frame, as the try/finally blocks of
   compilers with frame-based exception handling do; after VlmFaultWhileUnwinding(1) the handler
   faults instead, once. IsSupported answers whether the lock is free. In the 32-bit build the
   handler is a record on the thread's chain at fs:0; in the 64-bit build the unwind data of
   VlmHoldLockAndFault names it as the handler to call while its frame is unwound. */
static volatile LONG lockHeld = 0;
static LONG unwindCalls = 0;
static int faultWhileUnwinding = 0;

EXCEPTION_DISPOSITION __cdecl VlmReleaseLockOnUnwind(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                                     void* dispatcher) {
    (void)frame;
    (void)context;
    (void)dispatcher;
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        ++unwindCalls;
        if (faultWhileUnwinding) {
            faultWhileUnwinding = 0;
            WriteToNull();
        }
        InterlockedExchange(&lockHeld, 0);
    }
    return ExceptionContinueSearch;
}

#if defined(__i386__)
typedef struct VlmRegistration {
    struct VlmRegistration* Next;
    void* Handler;
} VlmRegistration;

static int FaultHoldingTheLock(void) {
    VlmRegistration registration;
    if (InterlockedCompareExchange(&lockHeld, 1, 0) != 0) return VLM_NO_MEMORY;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(registration.Next));
    registration.Handler = (void*)&VlmReleaseLockOnUnwind;
    __asm__ volatile("movl %0, %%fs:0" : : "r"(&registration) : "memory");
    WriteToNull();
    __asm__ volatile("movl %0, %%fs:0" : : "r"(registration.Next) : "memory");
    InterlockedExchange(&lockHeld, 0);
    return 0;
}
#else
int VlmTakeLockAndFault(void) {
    if (InterlockedCompareExchange(&lockHeld, 1, 0) != 0) return VLM_NO_MEMORY;
    WriteToNull();
    InterlockedExchange(&lockHeld, 0);
    return 0;
}
int VlmHoldLockAndFault(void);
__asm__(
    "    .text\n"
    "    .p2align 4\n"
    "    .seh_proc VlmHoldLockAndFault\n"
    "VlmHoldLockAndFault:\n"
    "    .seh_handler VlmReleaseLockOnUnwind, @unwind\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    callq VlmTakeLockAndFault\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
static int FaultHoldingTheLock(void) { return VlmHoldLockAndFault(); }
#endif

/* How often the handler saw its frame unwound. */
EXPORT LONG __cdecl VlmUnwindCalls(void) { return unwindCalls; }
EXPORT void __cdecl VlmFaultWhileUnwinding(int on) { faultWhileUnwinding = on; }
#endif

#if defined(OVERFLOW_IN_PICTURE)
/* Calls itself for ever, each call with a frame of its own: the stack overflows. */
static int (*volatile recurse)(int);
static int Recurse(int depth) {
    volatile char frame[512];
    frame[depth & 511] = (char)depth;
    return recurse(depth + 1) + frame[(depth * 7) & 511];
}
#endif

/* ---- Entry points ---- */

#if !defined(NO_GETPLUGININFO)
EXPORT int ENTRY GetPluginInfo(int infoNo, char* buffer, int length) {
    int k;
    ++state.InfoCalls;
    if (infoNo > state.HighestInfo) state.HighestInfo = infoNo;
    if (infoNo >= 0 && infoNo < VLM_TEST_INFO_SLOTS) ++state.InfoAsked[infoNo];
    if (kScrambleFpu) ScrambleFpu();
    if (infoNo == 0) return kind ? Answer(kind, buffer, length) : 0;
    if (infoNo == 1) {
        if (kFaultInInfo) WriteToNull();
        if (kEndless) {
            memset(buffer, 'D', 256); /* the whole buffer, ignoring the length it was told */
            return 256;
        }
        return Answer("velmira test plug-in", buffer, length);
    }
    if (infoNo < 2) return 0;
    k = (infoNo - 2) / 2;
    if (kEndless) {
        char text[32];
        wsprintfA(text, infoNo % 2 == 0 ? "*.e%d" : "Endless %d", k);
        return Answer(text, buffer, length);
    }
    if (k >= FORMAT_COUNT || !formats[k][infoNo % 2]) return 0;
    return Answer(formats[k][infoNo % 2], buffer, length);
}
#endif

#if !defined(INFO_ONLY)

#if !defined(NO_ISSUPPORTED)
EXPORT int ENTRY IsSupported(const char* fileName, uintptr_t data) {
    ++state.IsSupportedCalls;
#if defined(LOCK_IN_PICTURE)
    return lockHeld ? 0 : VLM_SUPPORTED;
#endif
#if defined(NO_UNWIND_DATA)
    return VlmProbeWithoutUnwindData();
#endif
    state.LastData = data;
    state.LastFileName[0] = '\0';
    if (fileName) lstrcpynA(state.LastFileName, fileName, (int)sizeof state.LastFileName);
    memcpy(state.LastSeen, (const void*)data, sizeof state.LastSeen);
#if defined(ECHO_HEAD)
    return VlmHeadHash(fileName, (const unsigned char*)data);
#endif
    if (kFaultInPicture) WriteToNull();
    if (kDecline) return 0;
    return memcmp((const void*)data, magic, 4) == 0 ? VLM_SUPPORTED : 0;
}
#endif

#if !defined(NO_GETPICTUREINFO)
EXPORT int ENTRY GetPictureInfo(const char* buffer, intptr_t length, int flag, PictureInfo* info) {
    Picture picture;
    int result;
    ++state.GetPictureInfoCalls;
    state.LastBuffer = buffer;
    state.LastLength = length;
    state.LastFlag = flag;
    if (kFaultInPicture) return DivideByZero();
    if (kDecline) return VLM_NOT_MINE;
    if (kInfoFails) return VLM_BROKEN;
    if ((flag & 7) != 1) return VLM_NOT_IN_MEMORY;
    result = Parse(buffer, length, &picture);
    if (result != 0) return result;
    info->Left = 0;
    info->Top = 0;
    info->Width = picture.Width;
    info->Height = picture.Height;
    info->XDensity = 72;
    info->YDensity = 96;
    info->ColorDepth = (int16_t)BitCount(&picture);
#if defined(BOGUS_INFO_HANDLE)
    info->HInfo = (HLOCAL)infoText; /* no local-memory block at all */
    state.LastInfoText = info->HInfo;
    return 0;
#endif
    info->HInfo = LocalAlloc(LMEM_MOVEABLE, sizeof infoText);
    if (info->HInfo) {
        memcpy(LocalLock(info->HInfo), infoText, sizeof infoText);
        LocalUnlock(info->HInfo);
    }
    state.LastInfoText = info->HInfo;
#if defined(TEXT_ON_FAILURE)
    return VLM_BROKEN;
#endif
    return 0;
}
#endif

#if !defined(NO_GETPICTURE) && !defined(STALE_WORD)
EXPORT int ENTRY GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo, HLOCAL* bits,
                            ProgressCallback progress, intptr_t progressData) {
    ++state.GetPictureCalls;
    if (kFaultInPicture) __builtin_trap(); /* an illegal instruction */
#if defined(EXIT_IN_PICTURE)
    ExitProcess(7);
#elif defined(KILL_IN_PICTURE)
    TerminateProcess(GetCurrentProcess(), (UINT)EXCEPTION_ACCESS_VIOLATION);
#elif defined(HANG_IN_PICTURE)
    Sleep(INFINITE);
#elif defined(FAULT_ON_THREAD)
    {
        const HANDLE thread = CreateThread(NULL, 0, TrapOnThread, NULL, 0, NULL);
        if (thread) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
#elif defined(FAULT_ON_THREAD_LATER)
    {
#if defined(LATE_FILTER)
        SetUnhandledExceptionFilter(PassOnEverything);
#endif
        const HANDLE thread = CreateThread(NULL, 0, TrapLater, NULL, 0, NULL);
        if (thread) CloseHandle(thread);
    }
#elif defined(LATE_IN_DEPENDENCY)
    VlmDependencyFaultLater(WaitForTheLateFault);
#elif defined(PROGRESS_FROM_THREADS)
    if (progress) {
        static ProgressJob late;
        ProgressJob now = {progress, progressData, 50, 0};
        HANDLE threads[4];
        int i, started = 0;
        HANDLE left;
        for (i = 0; i < 4; ++i)
            if ((threads[started] = CreateThread(NULL, 0, ReportProgress, &now, 0, NULL)) != NULL) ++started;
        WaitForMultipleObjects((DWORD)started, threads, TRUE, INFINITE);
        for (i = 0; i < started; ++i) CloseHandle(threads[i]);
        late.Progress = progress;
        late.Data = progressData;
        late.Calls = 20;
        late.SleepMs = 50;
        left = CreateThread(NULL, 0, ReportProgress, &late, 0, NULL);
        if (left) CloseHandle(left);
    }
#elif defined(FORGE_REPORT)
    ForgeReport();
    ExitProcess(7);
#elif defined(SLOW_IN_PICTURE)
    {
        char marker[MAX_PATH + 16];
        int step;
        const DWORD length = GetModuleFileNameA(module, marker, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            lstrcatA(marker, ".started");
            CloseHandle(CreateFileA(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        }
        for (step = 0; step < 600; ++step) {
            Sleep(100);
            if (progress && progress(step, 600, progressData) != 0) return VLM_ABORTED;
        }
    }
#endif
#if defined(RAISE_CODE)
    RaiseException(RAISE_CODE, RAISE_FLAGS, 0, 0);
#endif
#if defined(THROW_CXX)
    VlmThrowCxx();
#endif
#if defined(NO_UNWIND_DATA)
    return VlmFaultWithoutUnwindData();
#endif
#if defined(LOCK_IN_PICTURE)
    return FaultHoldingTheLock();
#endif
#if defined(SAME_BLOCK)
    {
        const int result = DecodeCall(buffer, length, flag, bitmapInfo, bits, progress, progressData);
        if (result == 0) {
            LocalFree(*bits);
            *bits = *bitmapInfo;
            state.LastBits = *bits;
        }
        return result;
    }
#endif
#if defined(OVERFLOW_IN_PICTURE)
    recurse = Recurse;
    return recurse(0);
#endif
    return DecodeCall(buffer, length, flag, bitmapInfo, bits, progress, progressData);
}
#endif

#if !defined(NO_GETPREVIEW)
EXPORT int ENTRY GetPreview(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo, HLOCAL* bits,
                            ProgressCallback progress, intptr_t progressData) {
    ++state.GetPreviewCalls;
    if (kFaultInPicture) return ReadFromNull();
    return DecodeCall(buffer, length, flag, bitmapInfo, bits, progress, progressData);
}
#endif

#endif /* !INFO_ONLY */
