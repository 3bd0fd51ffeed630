/*
 * Implements TFileStream on Win32 file handles, kept in FHandle as an integer, with
 * INVALID_HANDLE_VALUE meaning closed. The constructor either stores an open handle or throws.
 * Read and Write split a request into chunks and loop until it is met; Read throws on an error,
 * while Write records the reason in FWriteError and returns the bytes written so far. FlushToDisk
 * and Close return an error text, empty on success, and the flush must come first because Close
 * gives up the handle.
 */
#include <windows.h>

#include "Classes.h"
#include "WinText.h"

namespace velmira {

TFileStream::TFileStream(const std::string& fileName, unsigned mode) : FFileName(fileName) {
    std::wstring wide = WideFromUtf8(fileName);
    HANDLE handle;
    if (mode == fmCreate || mode == fmCreateNew) {
        // Other openers may read the file while it is being written. CREATE_NEW fails if the name
        // exists, CREATE_ALWAYS empties the old file.
        handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             mode == fmCreateNew ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            throw EFCreateError("Cannot create file \"%s\". %s", {fileName, LastErrorText(fileName)});
    } else {
        DWORD access = (mode & 3) == fmOpenWrite       ? GENERIC_WRITE
                       : (mode & 3) == fmOpenReadWrite ? GENERIC_READ | GENERIC_WRITE
                                                       : GENERIC_READ;
        // Only fmShareDenyNone lets others write; every other sharing value falls back to readers
        // only. FILE_SHARE_DELETE is never given, so the file cannot be renamed or deleted until
        // the stream is closed.
        DWORD share = (mode & 0xF0) == fmShareDenyWrite ? FILE_SHARE_READ
                      : (mode & 0xF0) == fmShareDenyNone ? FILE_SHARE_READ | FILE_SHARE_WRITE
                                                         : FILE_SHARE_READ;
        handle = CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            throw EFOpenError("Cannot open file \"%s\". %s", {fileName, LastErrorText(fileName)});
    }
    FHandle = reinterpret_cast<intptr_t>(handle);
}

TFileStream::~TFileStream() {
    if (FHandle != reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) CloseHandle(reinterpret_cast<HANDLE>(FHandle));
}

std::string TFileStream::FlushToDisk() {
    // FlushFileBuffers needs write access, so a stream opened only for reading gets an error text
    // here.
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(FHandle))) return LastErrorText(FFileName);
    return {};
}

std::string TFileStream::Close() {
    const HANDLE handle = reinterpret_cast<HANDLE>(FHandle);
    if (handle == INVALID_HANDLE_VALUE) return {};
    // Cleared before CloseHandle, so that neither the destructor nor a second Close closes the
    // handle again.
    FHandle = reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
    return CloseHandle(handle) ? std::string() : LastErrorText(FFileName);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
    int64_t total = 0;
    auto* out = static_cast<char*>(buffer);
    while (total < count) {
        // ReadFile counts in 32 bits. Chunks of at most 1 GiB keep the cast exact: 5 GiB cast
        // directly would become 1 GiB, whereas here it takes five full reads.
        DWORD chunk = static_cast<DWORD>(std::min<int64_t>(count - total, 1 << 30));
        DWORD got = 0;
        // A failing disk is no end of the file: its reason is raised, not a short read.
        if (!ReadFile(reinterpret_cast<HANDLE>(FHandle), out + total, chunk, &got, nullptr))
            throw EReadError("Cannot read file \"%s\". %s", {FFileName, LastErrorText(FFileName)});
        // A successful read of no bytes is the end of the file, so the count returned may be below
        // the one asked for.
        if (got == 0) break;
        total += got;
    }
    return total;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
    int64_t total = 0;
    auto* in = static_cast<const char*>(buffer);
    while (total < count) {
        DWORD chunk = static_cast<DWORD>(std::min<int64_t>(count - total, 1 << 30));
        DWORD put = 0;
        // A write that succeeds with no bytes also ends the loop, which would otherwise make no
        // progress.
        if (!WriteFile(reinterpret_cast<HANDLE>(FHandle), in + total, chunk, &put, nullptr) || put == 0) {
            FWriteError = LastErrorText();
            break;
        }
        total += put;
    }
    return total;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    DWORD method = origin == TSeekOrigin::soBeginning ? FILE_BEGIN
                   : origin == TSeekOrigin::soCurrent ? FILE_CURRENT
                                                       : FILE_END;
    // The 64-bit form of the call is used so that offsets and positions beyond 4 GiB survive.
    LARGE_INTEGER distance, position;
    distance.QuadPart = offset;
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(FHandle), distance, &position, method))
        throw EStreamError("Cannot seek in \"%s\"", {FFileName});
    return position.QuadPart;
}

}  // namespace velmira
