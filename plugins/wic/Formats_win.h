// The formats the import filter reads: the common ones it always lists (the photo formats it
// decodes itself, and icons), then what other decoders the imaging component has installed, except Windows bitmaps, which the program reads itself. Each has its file extensions and the signature by which
// IsSupported knows it from the first bytes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmira::wic {

// Bytes at a position that must match under a mask.
struct TSignature {
    uint32_t Position = 0;
    std::vector<uint8_t> Pattern;
    std::vector<uint8_t> Mask;
};

struct TFormat {
    std::string TypeName;
    std::vector<std::string> Extensions;  // small letters, without the dot
    GUID Container{};
    // The common formats test their first bytes with a function; other decoders bring
    // signatures of their own.
    bool (*Matches)(const uint8_t* head, size_t size) = nullptr;
    std::vector<TSignature> Signatures;
};

// The most formats and extensions taken from the installed decoders beyond the common ones.
inline constexpr size_t kMaxOtherFormats = 8;
inline constexpr size_t kMaxExtensionsPerFormat = 4;

// Every format, the common ones first; the installed decoders are asked once per process.
const std::vector<TFormat>& Formats();

// True when the first bytes carry the signature of a format listed.
bool IsKnownHead(const uint8_t* head, size_t size);

// GetPluginInfo's text for an info number from 2 on: the first pair lists every pattern
// ("*.png;*.jpg;..." as many whole patterns as fit in maxChars), then one pair per extension.
// False when the number gives nothing.
bool FormatInfoText(int infoNo, size_t maxChars, std::string& text);

}  // namespace velmira::wic
