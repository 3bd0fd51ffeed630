/* A library that test plug-ins depend on (vlm_needsdep, vlm_latedep), to show where the
   dependencies of a plug-in are looked for, and whom a fault in one is charged to. */
#include <windows.h>

__declspec(dllexport) int VlmDependencyValue(void) { return 42; }

static void (*lateWait)(void);

static DWORD WINAPI FaultInTheDependency(void* unused) {
    (void)unused;
    lateWait();
    __builtin_trap(); /* an illegal instruction in this library, on a thread it started */
    return 0;
}

/* Starts a thread of this library's that waits with wait, then faults. */
__declspec(dllexport) void VlmDependencyFaultLater(void (*wait)(void)) {
    HANDLE thread;
    lateWait = wait;
    thread = CreateThread(NULL, 0, FaultInTheDependency, NULL, 0, NULL);
    if (thread) CloseHandle(thread);
}
