// What a library file is built for, read from its PE header without loading it: the search
// routes each plug-in file by it before anything of the file runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velmira {

// The DOS header that starts every Windows executable: "MZ", and at 0x3C the file offset of the
// PE header (e_lfanew).
inline constexpr size_t kDosHeaderBytes = 64;
inline constexpr size_t kPeOffsetField = 0x3C;
// The PE header's start: the signature "PE\0\0", then the machine field of the file header.
inline constexpr size_t kPeSignatureBytes = 4;
inline constexpr size_t kPeMachineBytes = kPeSignatureBytes + 2;

// Machine values of the PE file header.
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineAmd64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xAA64;

// The file offset of the PE header, from a file's first bytes; nothing when they are fewer than
// kDosHeaderBytes or do not start with "MZ".
std::optional<uint32_t> PeHeaderOffset(std::span<const uint8_t> fileStart);

// The machine value, from the kPeMachineBytes found at the PE header's offset; nothing when they
// are fewer or the signature is not "PE\0\0".
std::optional<uint16_t> PeMachine(std::span<const uint8_t> peHeaderStart);

// The usual name of a machine ("i386", "x86-64", "ARM64", ...), or "machine 0xNNNN".
std::string MachineName(uint16_t machine);

}  // namespace velmira
