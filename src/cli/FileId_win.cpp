#include <windows.h>

#include "FileId.h"
#include "base/WinText.h"

namespace velmira {

std::optional<TFileId> FileIdOf(const std::string& fileName) {
    // No access asked for: the id of a file that cannot be read, or is open elsewhere, is known
    // too. Backup semantics open folders as well.
    const HANDLE file = CreateFileW(WideFromUtf8(fileName).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!known) return std::nullopt;
    return TFileId{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

std::string NameKey(const std::string& name) {
    // Names are compared by their upper case, letter by letter, as the file systems do.
    std::wstring wide = WideFromUtf8(name);
    if (wide.empty()) return name;
    std::wstring upper(wide.size(), L'\0');
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(), static_cast<int>(wide.size()),
                                     upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
    if (length <= 0) return name;
    upper.resize(static_cast<size_t>(length));
    return Utf8FromWide(upper);
}

}  // namespace velmira
