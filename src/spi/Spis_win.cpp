#include <windows.h>

#include <array>
#include <cwchar>
#include <span>

#include "PeImage.h"
#include "SpisFolders.h"
#include "WinHandles.h"
#include "base/WinText.h"

namespace velmira::spi_detail {

namespace {

// The volume-label attribute of old directory entries; such entries are never plug-ins.
constexpr DWORD kVolumeLabelAttribute = 0x8;
constexpr DWORD kSkippedAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY | kVolumeLabelAttribute;

// A folder path from a Win32 call that fills a buffer and returns the length it wrote, or the
// size it needs when the buffer is too small; empty when the call fails.
template <class Call>
std::string FolderFromCall(Call call) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) return Utf8FromWide(std::wstring_view(buffer.data(), length));
        buffer.assign(length + 1, L'\0');
    }
    return {};
}

// The folder of the program's executable, without a final backslash.
std::string ExeFolder() {
    std::wstring path(kLongestPath + 1, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return {};
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::string() : Utf8FromWide(path.substr(0, slash));
}

// The "Path" value of the Susie viewer's key. A missing key or value, and a value that is not
// a string, give empty text. An expandable string is taken as stored.
std::string ReadSusiePluginPath() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSusiePluginKey, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return {};
    const TRegKey key(opened);
    for (int attempt = 0; attempt < 4; ++attempt) {  // the value may change between the two reads
        DWORD type = 0;
        DWORD bytes = 0;
        if (RegQueryValueExW(key.Get(), kSusiePluginPathValue, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS)
            return {};
        if (type != REG_SZ && type != REG_EXPAND_SZ) return {};
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = bytes;
        const LONG result =
            RegQueryValueExW(key.Get(), kSusiePluginPathValue, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
        if (result == ERROR_MORE_DATA) continue;
        if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
        // Up to the first NUL; a stored string need not end in one.
        text.resize(wcsnlen(text.data(), size / sizeof(wchar_t)));
        return Utf8FromWide(text);
    }
    return {};
}

}  // namespace

std::string SearchedFolder(TSPISearchOption option) {
    switch (option) {
        case TSPISearchOption::spsSusieDir:
            return ReadSusiePluginPath();
        case TSPISearchOption::spsAppPluginDir:
            return ExeFolder() + '\\' + kAppPluginFolder;
        case TSPISearchOption::spsAppDir:
            return ExeFolder();
        case TSPISearchOption::spsCurrentDir:
            return FolderFromCall([](wchar_t* b, UINT n) { return GetCurrentDirectoryW(n, b); });
        case TSPISearchOption::spsSystemDir:
            return FolderFromCall([](wchar_t* b, UINT n) { return GetSystemDirectoryW(b, n); });
        case TSPISearchOption::spsWindowsDir:
            return FolderFromCall([](wchar_t* b, UINT n) { return GetWindowsDirectoryW(b, n); });
    }
    return {};
}

std::vector<std::string> PluginFileNames(const std::string& folder, const std::string& mask) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW entry;
    const TFindHandle find(FindFirstFileW(WideFromUtf8(folder + mask).c_str(), &entry));
    if (!find) return names;
    do {
        if (entry.dwFileAttributes & kSkippedAttributes) continue;
        names.push_back(Utf8FromWide(entry.cFileName));
    } while (FindNextFileW(find.Get(), &entry));
    return names;
}

namespace {

// Reads exactly buffer.size() bytes at offset; false at the end of the file or on an error.
bool ReadAt(HANDLE file, uint64_t offset, std::span<uint8_t> buffer) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) return false;
    DWORD read = 0;
    return ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) && read == buffer.size();
}

}  // namespace

std::optional<uint16_t> LibraryMachine(const std::string& path, std::string& reason) {
    const TFileHandle file(CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        reason = LastErrorText();
        return std::nullopt;
    }
    constexpr char kNotWindowsLibrary[] = "not a Windows library";
    std::array<uint8_t, kDosHeaderBytes> dosHeader{};
    std::optional<uint32_t> offset;
    if (ReadAt(file.Get(), 0, dosHeader)) offset = PeHeaderOffset(dosHeader);
    std::array<uint8_t, kPeMachineBytes> peHeader{};
    std::optional<uint16_t> machine;
    if (offset && ReadAt(file.Get(), *offset, peHeader)) machine = PeMachine(peHeader);
    if (!machine) reason = kNotWindowsLibrary;
    return machine;
}

}  // namespace velmira::spi_detail
