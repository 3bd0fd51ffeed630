#include <sys/stat.h>

#include "FileId.h"

namespace velmira {

std::optional<TFileId> FileIdOf(const std::string& fileName) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) return std::nullopt;
    return TFileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string NameKey(const std::string& name) {
#if defined(__APPLE__)
    // The system's volumes ignore the case of names by default; ASCII letters are folded here.
    std::string key = name;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
#else
    return name;
#endif
}

}  // namespace velmira
