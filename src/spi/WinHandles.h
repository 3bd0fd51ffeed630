// Owners of the Win32 handles the plug-in host holds: one loaded library, one file enumeration,
// one open file, one open registry key, one kernel object, one mapped view, one local-memory block
// and a lock of it. Each is move-only and releases its handle exactly once.
#pragma once

#include <windows.h>

#include <string>

#include "base/UniqueHandle.h"

namespace velmira {

// The longest path the wide file functions take, in characters.
inline constexpr size_t kLongestPath = 32767;

struct TFindHandleTraits {
    using Handle = HANDLE;
    static Handle Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle handle) { FindClose(handle); }
};
// A FindFirstFileW enumeration.
using TFindHandle = TUniqueHandle<TFindHandleTraits>;

struct TFileHandleTraits {
    using Handle = HANDLE;
    static Handle Empty() { return INVALID_HANDLE_VALUE; }
    static void Close(Handle handle) { CloseHandle(handle); }
};
// A file opened with CreateFileW.
using TFileHandle = TUniqueHandle<TFileHandleTraits>;

struct TRegKeyTraits {
    using Handle = HKEY;
    static Handle Empty() { return nullptr; }
    static void Close(Handle key) { RegCloseKey(key); }
};
using TRegKey = TUniqueHandle<TRegKeyTraits>;

// A kernel object's handle that CloseHandle closes (a process, an event, a section, a pipe).
using TKernelHandle = TUniqueHandle<THandleTraits<HANDLE, &CloseHandle>>;

struct TMappedViewTraits {
    using Handle = void*;
    static Handle Empty() { return nullptr; }
    static void Close(Handle view) { UnmapViewOfFile(view); }
};
// A view of a section mapped into this process.
using TMappedView = TUniqueHandle<TMappedViewTraits>;

// A local-memory block the program owns, such as one a plug-in handed over: LocalFree when
// destroyed.
using TLocalMemory = TUniqueHandle<THandleTraits<HLOCAL, &LocalFree>>;

// A lock of a local-memory block for the span of the object.
class TLocalLock {
public:
    explicit TLocalLock(HLOCAL block) : FBlock(block), FAddress(block ? LocalLock(block) : nullptr) {}
    ~TLocalLock() {
        if (FAddress) LocalUnlock(FBlock);
    }
    TLocalLock(const TLocalLock&) = delete;
    TLocalLock& operator=(const TLocalLock&) = delete;

    // The block's address; null when it gives none.
    const void* Address() const { return FAddress; }

private:
    HLOCAL FBlock;
    void* FAddress;
};

// One load of a library: LoadLibraryW when made, FreeLibrary when destroyed.
class TModule {
public:
    TModule() = default;
    // An empty module when the library cannot be loaded; LastLoadError() then says why.
    static TModule Load(const std::string& fileName);
    // The system's error code of the calling thread's last failed Load.
    static unsigned long LastLoadError();

    HMODULE Handle() const { return FHandle.Get(); }
    explicit operator bool() const { return static_cast<bool>(FHandle); }
    // The library's path as the system reports it; empty when it reports nothing.
    std::string FileName() const;
    // The address of an export; null when the library has none of that name.
    FARPROC Proc(const char* name) const { return GetProcAddress(FHandle.Get(), name); }

private:
    struct Traits {
        using Handle = HMODULE;
        static Handle Empty() { return nullptr; }
        static void Close(Handle module);
    };
    TUniqueHandle<Traits> FHandle;
};

}  // namespace velmira
