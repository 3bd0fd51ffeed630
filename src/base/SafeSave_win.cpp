#include <windows.h>

#include "SafeSave.h"
#include "WinText.h"

namespace velmira {

// A link as the chosen name is replaced by the new file, as the system's own replacement does.
std::string SaveTargetOf(const std::string& fileName) { return fileName; }

// The new file takes the folder's inherited permissions, as any new file there does.
void KeepPermissions(const std::string&, const std::string&) {}

void ReplaceFileWith(const std::string& source, const std::string& target) {
    // MoveFileEx replaces an existing target in one step within a folder, and with
    // MOVEFILE_WRITE_THROUGH returns only once the change is on the disk.
    if (!MoveFileExW(WideFromUtf8(source).c_str(), WideFromUtf8(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw EFCreateError("Cannot create file \"%s\". %s", {target, LastErrorText(target)});
}

bool FileExists(const std::string& fileName) {
    return GetFileAttributesW(WideFromUtf8(fileName).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void RemoveFileQuietly(const std::string& fileName) { DeleteFileW(WideFromUtf8(fileName).c_str()); }

}  // namespace velmira
