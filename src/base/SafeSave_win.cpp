#include <windows.h>

#include "SafeSave.h"
#include "WinText.h"

namespace velmira {

void ReplaceFileWith(const std::string& source, const std::string& target) {
    // MoveFileEx replaces an existing target in one step within a folder.
    if (!MoveFileExW(WideFromUtf8(source).c_str(), WideFromUtf8(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw EFCreateError("Cannot create file \"%s\". %s", {target, LastErrorText(target)});
}

bool FileExists(const std::string& fileName) {
    return GetFileAttributesW(WideFromUtf8(fileName).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveFileQuietly(const std::string& fileName) { DeleteFileW(WideFromUtf8(fileName).c_str()); }

}  // namespace velmira
