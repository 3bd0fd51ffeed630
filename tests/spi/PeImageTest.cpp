// Reading a library's machine from its header, byte by byte, without loading it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "spi/PeImage.h"

namespace velmira {
namespace {

// A file start: a DOS header whose e_lfanew is peOffset, padded to size bytes.
std::vector<uint8_t> DosHeader(uint32_t peOffset, size_t size = kDosHeaderBytes) {
    // The filler is not zero, so a read from the wrong place gives a wrong offset instead of a
    // harmless 0. size must reach past the four offset bytes.
    std::vector<uint8_t> bytes(size, 0xCC);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Low byte first: 0x80 is stored as 80 00 00 00.
    for (int i = 0; i < 4; ++i) bytes[kPeOffsetField + i] = static_cast<uint8_t>(peOffset >> (8 * i));
    return bytes;
}

struct TOffsetCase {
    const char* why;
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> offset;
};

TEST(PeImage, TheHeaderOffsetComesFromAWholeDosHeaderOnly) {
    // The right two letters in the wrong order.
    std::vector<uint8_t> zm = DosHeader(0x80);
    zm[0] = 'Z';
    zm[1] = 'M';
    // The offset is the DOS header's last field, so the missing byte is the offset's highest.
    std::vector<uint8_t> shortHeader = DosHeader(0x80);
    shortHeader.pop_back();
    // An offset past the end of the given bytes is still returned, as 0x80 is for a bare DOS
    // header; checking it against the file is left to the caller.
    const TOffsetCase cases[] = {
        {"the usual offset", DosHeader(0x80), 0x80},
        {"an offset past 4 GiB's half is read unsigned", DosHeader(0xFFFFFFF0u), 0xFFFFFFF0u},
        {"a longer start reads the same field", DosHeader(0x100, 4096), 0x100},
        {"one byte short of the DOS header", shortHeader, std::nullopt},
        {"no MZ", zm, std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    for (const TOffsetCase& c : cases) EXPECT_EQ(PeHeaderOffset(c.bytes), c.offset) << c.why;
}

struct TMachineCase {
    const char* why;
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> machine;
};

TEST(PeImage, TheMachineFollowsTheSignature) {
    // The machine is the two bytes after the 4-byte signature, low byte first: 0x64, 0x86 is
    // 0x8664. Bytes after it are ignored, as the i386 case's 0xFF shows.
    const TMachineCase cases[] = {
        {"x86-64", {'P', 'E', 0, 0, 0x64, 0x86}, kMachineAmd64},
        {"i386", {'P', 'E', 0, 0, 0x4C, 0x01, 0xFF}, kMachineI386},
        {"ARM64", {'P', 'E', 0, 0, 0x64, 0xAA}, kMachineArm64},
        {"a truncated machine field", {'P', 'E', 0, 0, 0x64}, std::nullopt},
        {"a 16-bit NE header", {'N', 'E', 0, 0, 0x64, 0x86}, std::nullopt},
        {"PE without its two NULs", {'P', 'E', 'x', 0, 0x64, 0x86}, std::nullopt},
    };
    for (const TMachineCase& c : cases) EXPECT_EQ(PeMachine(c.bytes), c.machine) << c.why;
}

TEST(PeImage, MachinesHaveTheirUsualNamesAndOthersTheirNumber) {
    EXPECT_EQ(MachineName(kMachineI386), "i386");
    EXPECT_EQ(MachineName(kMachineAmd64), "x86-64");
    EXPECT_EQ(MachineName(kMachineArm64), "ARM64");
    // An unknown machine is shown as four upper-case hexadecimal digits, with leading zeros kept.
    EXPECT_EQ(MachineName(0x0EBC), "machine 0x0EBC");
}

}  // namespace
}  // namespace velmira
