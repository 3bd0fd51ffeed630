// Writing a file so that a failure never leaves it truncated and never destroys the file that
// was there: the content goes to a temporary file in the same folder, which replaces the target
// only once it is complete.
#pragma once

#include <functional>
#include <string>

#include "Classes.h"

namespace velmira {

// Calls write with a stream on a temporary file beside fileName, then puts that file in place
// of fileName. When write or the replacement fails, the temporary file is removed, fileName is
// left as it was and the exception goes on to the caller; a file that cannot be created or
// written raises EFCreateError or EWriteError naming fileName (never the temporary name) with
// the system's reason.
void SaveFileSafely(const std::string& fileName, const std::function<void(TStream&)>& write);

// A name for the temporary file of fileName: in the same folder and no longer than fileName's
// own name, in characters of the wide file functions. Each call gives another name.
std::string TemporaryNameFor(const std::string& fileName);

// The platform part: replaces target by source (same folder) in one step; raises EFCreateError.
void ReplaceFileWith(const std::string& source, const std::string& target);
// True when something of that name exists.
bool FileExists(const std::string& fileName);
// Removes a file; failures are ignored.
void RemoveFileQuietly(const std::string& fileName);

}  // namespace velmira
