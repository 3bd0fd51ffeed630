#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "SafeSave.h"

namespace velmira {

namespace {

constexpr int kMostLinks = 40;  // links followed before the chain counts as a loop, as the system's

std::string FolderOf(const std::string& fileName) {
    const size_t slash = fileName.find_last_of('/');
    return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

}  // namespace

std::string SaveTargetOf(const std::string& fileName) {
    std::string target = fileName;
    for (int link = 0; link <= kMostLinks; ++link) {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
        std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t length = ::readlink(target.c_str(), buffer.data(), buffer.size());
        if (length < 0 || static_cast<size_t>(length) >= buffer.size())
            throw EFCreateError("Cannot create file \"%s\". %s", {fileName, std::strerror(length < 0 ? errno : EIO)});
        const std::string holds(buffer.data(), static_cast<size_t>(length));
        // A relative link is read from the link's own folder.
        target = !holds.empty() && holds.front() == '/' ? holds : FolderOf(target) + holds;
    }
    throw EFCreateError("Cannot create file \"%s\". %s", {fileName, std::strerror(ELOOP)});
}

void KeepPermissions(const std::string& target, const std::string& temporary) {
    // The new file is the user's own, so the user can give it any permission bits; the owner and
    // group stay the user's, which only the system's administrator could change. A failure leaves
    // the bits the user's file-creation mask gave.
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(temporary.c_str(), st.st_mode & 07777);
}

void ReplaceFileWith(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0)
        throw EFCreateError("Cannot create file \"%s\". %s", {target, std::strerror(errno)});
    // The folder's new entry goes to the disk too. The file itself already is there, as is the
    // old one until the entry changes: whatever this gives, a power cut leaves one of them whole,
    // so a folder that cannot be written through (some file systems refuse) fails nothing.
    const std::string folder = FolderOf(target);
    const int handle = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle >= 0) {
        ::fsync(handle);
        ::close(handle);
    }
}

bool FileExists(const std::string& fileName) {
    struct stat st {};
    return ::lstat(fileName.c_str(), &st) == 0;
}

void RemoveFileQuietly(const std::string& fileName) { std::remove(fileName.c_str()); }

}  // namespace velmira
