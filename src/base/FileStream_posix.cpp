/*
 * Implements TFileStream on POSIX descriptors, with a negative FHandle meaning closed. The
 * constructor either leaves an open descriptor or throws. Read and Write repeat partial transfers
 * and calls interrupted by a signal, but part ways on failure: Read throws, while Write keeps the
 * reason in FWriteError and returns the shorter count. FlushToDisk has to come before Close, since
 * a closed stream answers it with the EBADF text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Classes.h"

namespace velmira {

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : FFileName(fileName) {
    if (mode == fmCreate || mode == fmCreateNew) {
        // O_EXCL makes open fail when the name already exists, so fmCreateNew never takes over a
        // file; O_TRUNC empties an existing one.
        const int disposition = mode == fmCreateNew ? O_EXCL : O_TRUNC;
        FHandle = ::open(fileName.c_str(), O_RDWR | O_CREAT | disposition | O_CLOEXEC, 0666);
        if (FHandle < 0)
            throw EFCreateError("Cannot create file \"%s\". %s", {fileName, std::strerror(errno)});
        return;
    }
    // Only the low two bits choose the access; sharing bits in mode have no effect here.
    int access = (mode & 3) == fmOpenWrite ? O_WRONLY : (mode & 3) == fmOpenReadWrite ? O_RDWR : O_RDONLY;
    FHandle = ::open(fileName.c_str(), access | O_CLOEXEC);
    if (FHandle >= 0) {
        // open() accepts a directory for reading, so one is turned away here. errno is set after
        // close(), which could change it.
        struct stat st {};
        if (::fstat(static_cast<int>(FHandle), &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(static_cast<int>(FHandle));
            FHandle = -1;
            errno = EISDIR;
        }
    }
    if (FHandle < 0)
        throw EFOpenError("Cannot open file \"%s\". %s", {fileName, std::strerror(errno)});
}

// The result of close() is dropped here; a caller that needs it calls Close first.
TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(static_cast<int>(FHandle));
}

std::string TFileStream::FlushToDisk() {
    if (FHandle < 0) return std::strerror(EBADF);
    while (::fsync(static_cast<int>(FHandle)) != 0)
        if (errno != EINTR) return std::strerror(errno);
    return {};
}

std::string TFileStream::Close() {
    if (FHandle < 0) return {};
    const int handle = static_cast<int>(FHandle);
    // Cleared before closing, so that the destructor or a second Close finds nothing left to
    // close.
    FHandle = -1;
    // The descriptor is gone whatever close() answers, even EINTR: it is not closed again.
    return ::close(handle) == 0 ? std::string() : std::strerror(errno);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t total = 0;
    auto* out = static_cast<char*>(buffer);
    while (total < count) {
        ssize_t n = ::read(static_cast<int>(FHandle), out + total, static_cast<size_t>(count - total));
        if (n < 0 && errno == EINTR) continue;
        // A failing disk is no end of the file: its reason is raised, not a short read.
        if (n < 0) throw EReadError("Cannot read file \"%s\". %s", {FFileName, std::strerror(errno)});
        // End of file: with 4 bytes left, a request for 10 reads 4, then 0, and returns 4.
        if (n == 0) break;
        total += n;
    }
    return total;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    int64_t total = 0;
    auto* in = static_cast<const char*>(buffer);
    while (total < count) {
        ssize_t n = ::write(static_cast<int>(FHandle), in + total, static_cast<size_t>(count - total));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, as repeating a write that makes no progress might never
        // end.
        if (n <= 0) {
            FWriteError = n < 0 ? std::strerror(errno) : "Nothing was written";
            break;
        }
        total += n;
    }
    return total;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                     : SEEK_END;
    off_t position = ::lseek(static_cast<int>(FHandle), static_cast<off_t>(offset), whence);
    if (position < 0) throw EStreamError("Cannot seek in \"%s\"", {FFileName});
    return position;
}

}  // namespace velmira
