// The entry points of the import filter. No exception leaves them: running out of memory
// answers kNoMemory, anything else kInternalError.
#include <windows.h>

#include <cstring>
#include <new>
#include <string>

#include "Decode_win.h"
#include "Formats_win.h"
#include "WicPlugin.h"
#include "spi/SpiApi.h"

namespace velmira::wic {
namespace {

constexpr char kDescription[] =
    "velmira WIC import filter 1.0 (PNG, JPEG, WebP, GIF, TIFF, ICO and installed decoders)";

// Copies text as the interface wants it: at most length - 1 bytes and a NUL; the bytes written.
int Answer(const std::string& text, char* buffer, int length) {
    if (!buffer || length <= 0) return 0;
    const size_t n = std::min(text.size(), static_cast<size_t>(length - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

template <class Body>
int Guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    } catch (...) {
        return kInternalError;
    }
}

// The first bytes behind a file handle, read from its current position, which is then restored.
size_t ReadHead(HANDLE file, uint8_t* head) {
    LARGE_INTEGER zero{}, position;
    if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) return 0;
    DWORD read = 0;
    if (!ReadFile(file, head, kHeadBytes, &read, nullptr)) read = 0;
    SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    return read;
}

}  // namespace
}  // namespace velmira::wic

using namespace velmira;
using namespace velmira::wic;

extern "C" {

__declspec(dllexport) int __stdcall GetPluginInfo(int infoNo, char* buffer, int length) {
    return Guarded([&] {
        if (infoNo == kInfoKind) return Answer(kKindImportFilter, buffer, length);
        if (infoNo == kInfoDescription) return Answer(kDescription, buffer, length);
        std::string text;
        if (length <= 1 || !FormatInfoText(infoNo, static_cast<size_t>(length - 1), text)) return 0;
        return Answer(text, buffer, length);
    });
}

// data is the address of the first bytes (at least 2048 readable), or, in hosts that pass one,
// a file handle: a value with no bits above the lowest 16.
__declspec(dllexport) int __stdcall IsSupported(const char* /*fileName*/, uintptr_t data) {
    const int known = Guarded([&] {
        if ((data & ~kHandleBits) == 0) {
            uint8_t head[kHeadBytes];
            const size_t read = ReadHead(reinterpret_cast<HANDLE>(data), head);
            return IsKnownHead(head, read) ? 1 : 0;
        }
        return IsKnownHead(reinterpret_cast<const uint8_t*>(data), kHeadBytes) ? 1 : 0;
    });
    return known == 1 ? 1 : 0;
}

__declspec(dllexport) int __stdcall GetPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo* info) {
    return Guarded([&] { return ReadPictureInfo(buffer, length, flag, info); });
}

__declspec(dllexport) int __stdcall GetPicture(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo,
                                               HLOCAL* bits, TProgressCallback progress, intptr_t progressData) {
    return Guarded([&] { return ReadPicture(buffer, length, flag, bitmapInfo, bits, progress, progressData); });
}

// For the tests: non-zero makes the filter leave the imaging component's decoders alone, so that
// only the photo readers' formats (JPEG, PNG, WebP, GIF) open; zero undoes it.
__declspec(dllexport) void __stdcall VlmWicRefuseImagingComponent(int refused) {
    SetImagingComponentRefused(refused != 0);
}

// The whole picture: a preview at full size serves every host that asks for one.
__declspec(dllexport) int __stdcall GetPreview(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo,
                                               HLOCAL* bits, TProgressCallback progress, intptr_t progressData) {
    return Guarded([&] { return ReadPicture(buffer, length, flag, bitmapInfo, bits, progress, progressData); });
}

}  // extern "C"
