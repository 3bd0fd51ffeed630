#include <cerrno>
#include <cstdio>
#include <cstring>

#include "SafeSave.h"

namespace velmira {

void ReplaceFileWith(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0)
        throw EFCreateError("Cannot create file \"%s\". %s", {target, std::strerror(errno)});
}

void RemoveFileQuietly(const std::string& fileName) { std::remove(fileName.c_str()); }

}  // namespace velmira
