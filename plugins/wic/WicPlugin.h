// The import filter built on the platform's imaging component: its result codes and limits,
// shared by the plug-in's sources and the tests that call it.
#pragma once

#include <cstdint>

namespace velmira::wic {

// Results of GetPictureInfo, GetPicture and GetPreview, as every host of the interface reads them.
enum TResult : int {
    kSuccess = 0,
    kNotImplemented = -1,  // an input kind other than a file or memory
    kAborted = 1,          // the progress callback asked to stop
    kUnknownFormat = 2,    // no decoder takes the data, or its pixel format cannot be converted
    kBrokenData = 3,       // a decoder took the data but it is malformed or truncated
    kNoMemory = 4,         // the bitmap would be too large, or memory ran out
    kMemoryError = 5,      // no data address
    kFileReadError = 6,    // the file cannot be opened or read, or the offset lies past its end
    kInternalError = 8,    // the imaging component could not be started
};

// The largest pixel block handed out: the host's own bitmap bound (1 GiB).
inline constexpr int64_t kMaxDibBytes = int64_t{1} << 30;

// The input kinds in the low three bits of the flag argument.
inline constexpr int kInputMask = 7;
inline constexpr int kInputFile = 0;    // the data argument is a file name, the length an offset
inline constexpr int kInputMemory = 1;  // the data argument is an address, the length a byte count

// IsSupported's data argument with no bits above these is a file handle, not an address: no
// address below 64 KiB is ever mapped.
inline constexpr uintptr_t kHandleBits = 0xFFFF;

// The bytes IsSupported looks at.
inline constexpr unsigned kHeadBytes = 2048;

}  // namespace velmira::wic
