// The calling interface of Susie plug-in libraries (*.spi): the entry points the host looks up,
// the picture-information record and the progress callback.
//
// Every entry point and the callback use the stdcall convention. In the 32-bit build every
// argument is 32 bits wide, as the plug-ins expect. The 64-bit build talks to 64-bit plug-ins
// built the same way: data addresses, memory handles, lengths and the callback's value are
// pointer-sized there.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace velmira {

// Info numbers of GetPluginInfo.
inline constexpr int kInfoKind = 0;          // interface kind: "00IN", "00AM", "00XN"
inline constexpr int kInfoDescription = 1;   // the plug-in's own description
inline constexpr int kInfoFirstPattern = 2;  // 2k+2: extension pattern k; 2k+3: its file-type name

// The interface kinds that choose a wrapper class.
inline constexpr char kKindImportFilter[] = "00IN";
inline constexpr char kKindArchive[] = "00AM";
inline constexpr char kKindExport[] = "00XN";

// Text buffers handed to GetPluginInfo: 256 bytes, of which the plug-in is told 255.
inline constexpr int kInfoBufferBytes = 256;
inline constexpr int kInfoBufferLength = 255;

// The flag value of GetPictureInfo and GetPicture that says the data lies in memory.
inline constexpr int kDataInMemory = 1;

// Results of the entry points besides 0 (done) that the host itself gives.
inline constexpr int kResultNotImplemented = -1;
inline constexpr int kResultOutOfMemory = 4;

// The bytes a plug-in may read at the data address that IsSupported gets.
inline constexpr size_t kIsSupportedBytes = 2048;

#pragma pack(push, 1)
// What GetPictureInfo reports about a picture. HInfo, when not 0, is a local-memory block with
// a text about the picture; the caller owns it once the call returns 0. The 32-bit record is
// packed, 26 bytes; the 64-bit interface puts two bytes of padding after ColorDepth, so that the
// handle is aligned: 32 bytes.
struct TPictureInfo {
    int32_t Left;
    int32_t Top;
    int32_t Width;
    int32_t Height;
    uint16_t XDensity;
    uint16_t YDensity;
    int16_t ColorDepth;
#if defined(_WIN64)
    uint16_t Padding;
#endif
    HLOCAL HInfo;
};
#pragma pack(pop)

static_assert(offsetof(TPictureInfo, XDensity) == 16);
static_assert(offsetof(TPictureInfo, ColorDepth) == 20);
#if defined(_WIN64)
static_assert(offsetof(TPictureInfo, HInfo) == 24);
static_assert(sizeof(TPictureInfo) == 32, "22 bytes of fields, 2 of padding and an 8-byte handle");
// Some 64-bit plug-ins pack the record as the 32-bit one is packed: 30 bytes, the handle at 22.
inline constexpr size_t kPackedInfoHandleOffset = 22;
// The record a 64-bit plug-in is given to fill: zeroed, with room to spare for one that writes
// more than it should.
inline constexpr size_t kPictureInfoRoom = 64;
#else
static_assert(offsetof(TPictureInfo, HInfo) == 22);
static_assert(sizeof(TPictureInfo) == 26, "the 26-byte record of the 32-bit interface");
#endif

// The progress callback given to GetPicture: (done so far, total, the value passed to GetPicture).
// A result of 0 lets the plug-in go on.
using TProgressCallback = int(__stdcall*)(int num, int denom, intptr_t data);

using TGetPluginInfoProc = int(__stdcall*)(int infoNo, char* buffer, int bufferLength);
// fileName may be empty; data is the address of at least kIsSupportedBytes readable bytes.
using TIsSupportedProc = int(__stdcall*)(const char* fileName, uintptr_t data);
using TGetPictureInfoProc = int(__stdcall*)(const char* buffer, intptr_t length, int flag,
                                            TPictureInfo* info);
// On 0 both handles are set: the BITMAPINFO block and the pixel bits, owned by the caller.
using TGetPictureProc = int(__stdcall*)(const char* buffer, intptr_t length, int flag,
                                        HLOCAL* bitmapInfo, HLOCAL* bits,
                                        TProgressCallback progress, intptr_t progressData);

// Who needs an entry point: a wrapper cannot be built without a required one.
enum class TEntryNeed { EveryPlugin, ImportFilter, Optional };

template <class Proc>
struct TEntryPoint {
    using Type = Proc;
    const char* Name;
    TEntryNeed Need;
};

// Every entry point the host looks up, with its type and who needs it. GetPreview takes the
// arguments of GetPicture; nothing in the program calls it.
inline constexpr TEntryPoint<TGetPluginInfoProc> kGetPluginInfo{"GetPluginInfo", TEntryNeed::EveryPlugin};
inline constexpr TEntryPoint<TIsSupportedProc> kIsSupported{"IsSupported", TEntryNeed::ImportFilter};
inline constexpr TEntryPoint<TGetPictureInfoProc> kGetPictureInfo{"GetPictureInfo", TEntryNeed::ImportFilter};
inline constexpr TEntryPoint<TGetPictureProc> kGetPicture{"GetPicture", TEntryNeed::ImportFilter};
inline constexpr TEntryPoint<TGetPictureProc> kGetPreview{"GetPreview", TEntryNeed::Optional};

}  // namespace velmira
