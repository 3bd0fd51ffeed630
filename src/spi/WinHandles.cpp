#include "WinHandles.h"

#include <string_view>

#include "PluginGuard.h"
#include "base/WinText.h"

namespace velmira {

namespace {

// The full form of a path, for a load whose dependencies are looked for beside the library.
std::wstring FullPath(const std::wstring& path) {
    std::wstring buffer(kLongestPath + 1, L'\0');
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (length == 0 || length >= buffer.size()) return path;
    buffer.resize(length);
    return buffer;
}

thread_local DWORD tLastLoadError = 0;

// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, which the headers give
// only for newer systems than the program's oldest.
constexpr DWORD kSearchBesideAndDefault = 0x00000100 | 0x00001000;

// Sets the calling thread's error mode for a span and puts the old one back.
class TThreadErrorMode {
public:
    explicit TThreadErrorMode(DWORD mode) { FSet = SetThreadErrorMode(mode, &FOld) != FALSE; }
    ~TThreadErrorMode() {
        if (FSet) SetThreadErrorMode(FOld, nullptr);
    }
    TThreadErrorMode(const TThreadErrorMode&) = delete;
    TThreadErrorMode& operator=(const TThreadErrorMode&) = delete;

private:
    DWORD FOld = 0;
    bool FSet = false;
};

}  // namespace

TModule TModule::Load(const std::string& fileName) {
    // Libraries are never looked for in the current folder, which is often a folder of
    // pictures from elsewhere. Process-wide, and the same every time: set before each load.
    SetDllDirectoryW(L"");
    // A plug-in whose dependency is missing fails to load without a system error box.
    TThreadErrorMode quiet(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    spi_detail::TFpuStateKeeper fpu;  // the library's start-up code runs here
    const std::wstring path = FullPath(WideFromUtf8(fileName));
    // The plug-in's own dependencies are looked for beside it first, then in the program's
    // folder and the system's; never in the current folder nor along PATH. Systems without
    // these search flags refuse them as an invalid parameter: there the plug-in's folder goes
    // first in the classic order, with the current folder taken out above.
    HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, kSearchBesideAndDefault);
    if (!handle && GetLastError() == ERROR_INVALID_PARAMETER)
        handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!handle) tLastLoadError = GetLastError();
    TModule module;
    module.FHandle = TUniqueHandle<Traits>(handle);
    return module;
}

unsigned long TModule::LastLoadError() { return tLastLoadError; }

void TModule::Traits::Close(HMODULE module) {
    spi_detail::TFpuStateKeeper fpu;  // and its shut-down code here, on the last release
    FreeLibrary(module);
}

std::string TModule::FileName() const {
    // Room for the longest path the system handles (32767 characters and a NUL).
    std::wstring buffer(kLongestPath + 1, L'\0');
    const DWORD length = GetModuleFileNameW(FHandle.Get(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return {};
    return Utf8FromWide(std::wstring_view(buffer.data(), length));
}

}  // namespace velmira
