// Writing a file so that a failure never leaves it truncated and never destroys the file that
// was there, not even a power cut just after the save: the content goes to a temporary file in
// the same folder, which is written through to the disk and only then replaces the target.
#pragma once

#include <functional>
#include <string>

#include "Classes.h"

namespace velmira {

// Calls write with a stream on a temporary file beside fileName, writes the file through to the
// disk, closes it and then puts it in place of fileName. When write, the flush, the close or the
// replacement fails, the temporary file is removed, fileName is left as it was and the exception
// goes on to the caller; a file that cannot be created or written raises EFCreateError or
// EWriteError naming fileName (never the temporary name) with the system's reason.
//
// On POSIX systems a fileName that is a symbolic link has the file it leads to replaced, and the
// link stays; the new file keeps the permission bits of the one it replaces.
void SaveFileSafely(const std::string& fileName, const std::function<void(TStream&)>& write);

// A name for the temporary file of fileName: in the same folder and no longer than fileName's
// own name, in characters of the wide file functions. Each call gives another name.
std::string TemporaryNameFor(const std::string& fileName);

namespace safe_save_detail {

// How the temporary file is finished before it replaces the target; tests put failing steps in.
// Each returns the system's reason for a failure, or an empty text.
struct TFinishSteps {
    std::string (*Flush)(TFileStream&) = [](TFileStream& file) { return file.FlushToDisk(); };
    std::string (*Close)(TFileStream&) = [](TFileStream& file) { return file.Close(); };
};

void SaveFileSafely(const std::string& fileName, const std::function<void(TStream&)>& write,
                    const TFinishSteps& steps);

}  // namespace safe_save_detail

// The platform part.
// The file that saving under fileName replaces: fileName itself, or on POSIX systems the end of
// the chain of symbolic links it starts (raises EFCreateError naming fileName for a loop).
std::string SaveTargetOf(const std::string& fileName);
// Gives the file temporary the permission bits of target, where target exists (POSIX systems).
void KeepPermissions(const std::string& target, const std::string& temporary);
// Replaces target by source (same folder) in one step, and has the folder's new entry written
// through to the disk where the system can; raises EFCreateError.
void ReplaceFileWith(const std::string& source, const std::string& target);
// True when something of that name exists.
bool FileExists(const std::string& fileName);
// Removes a file; failures are ignored.
void RemoveFileQuietly(const std::string& fileName);

}  // namespace velmira
