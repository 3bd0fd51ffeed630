/*
 * Finds a Windows executable's target machine in two steps: PeHeaderOffset says where in the file
 * the caller must read next, and PeMachine decodes the bytes found there.
 */
#include "PeImage.h"

#include <cstdio>

namespace velmira {

namespace {

// Little-endian, without a bounds check: callers test the size first.
uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at) {
    // The cast comes before the shift: a high half of 0x8000 or more would overflow a signed int.
    return static_cast<uint32_t>(ReadU16(bytes, at)) | static_cast<uint32_t>(ReadU16(bytes, at + 2)) << 16;
}

}  // namespace

std::optional<uint32_t> PeHeaderOffset(std::span<const uint8_t> fileStart) {
    if (fileStart.size() < kDosHeaderBytes || fileStart[0] != 'M' || fileStart[1] != 'Z') return std::nullopt;
    // May point past the file's end; the length is unknown here.
    return ReadU32(fileStart, kPeOffsetField);
}

std::optional<uint16_t> PeMachine(std::span<const uint8_t> peHeaderStart) {
    if (peHeaderStart.size() < kPeMachineBytes) return std::nullopt;
    if (peHeaderStart[0] != 'P' || peHeaderStart[1] != 'E' || peHeaderStart[2] != 0 || peHeaderStart[3] != 0)
        return std::nullopt;
    return ReadU16(peHeaderStart, kPeSignatureBytes);
}

std::string MachineName(uint16_t machine) {
    switch (machine) {
        case kMachineI386: return "i386";
        case kMachineAmd64: return "x86-64";
        case kMachineArm64: return "ARM64";
        case 0x01C4: return "ARM";
        case 0x0200: return "Itanium";
    }
    // The longest text, "machine 0xFFFF", takes 15 bytes with its NUL.
    char text[24];
    std::snprintf(text, sizeof text, "machine 0x%04X", static_cast<unsigned>(machine));
    return text;
}

}  // namespace velmira
