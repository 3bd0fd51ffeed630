#include "WinHandles.h"

#include <string_view>

#include "PluginGuard.h"
#include "base/WinText.h"

namespace velmira {

TModule TModule::Load(const std::string& fileName) {
    spi_detail::TFpuStateKeeper fpu;  // the library's start-up code runs here
    TModule module;
    module.FHandle = TUniqueHandle<Traits>(LoadLibraryW(WideFromUtf8(fileName).c_str()));
    return module;
}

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
