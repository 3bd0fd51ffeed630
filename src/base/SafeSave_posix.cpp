#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "SafeSave.h"

namespace velmira {

void ReplaceFileWith(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0)
        throw EFCreateError("Cannot create file \"%s\". %s", {target, std::strerror(errno)});
}

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::lstat(fileName.c_str(), &st) == 0;
}

void RemoveFileQuietly(const std::string& fileName) { std::remove(fileName.c_str()); }

}  // namespace velmira
