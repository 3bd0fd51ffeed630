// The x87 control word for the mosaic's size arithmetic.
#pragma once

#include <cstdint>

namespace velmira {

// Sets the x87 unit to a 64-bit significand with rounding to nearest for its lifetime, and puts
// the caller's control word back afterwards. The sizes of a mosaic depend on that precision
// (91 × 91 gives 23, not 24), and the starting control word differs between systems: 64-bit
// Windows threads start with a 53-bit significand.
class X87ExtendedPrecision {
public:
    X87ExtendedPrecision() {
        __asm__ volatile("fnstcw %0" : "=m"(FSaved));
        uint16_t word = static_cast<uint16_t>((FSaved & ~0x0F00u) | 0x0300u);  // PC = 11, RC = 00
        __asm__ volatile("fldcw %0" : : "m"(word));
    }
    ~X87ExtendedPrecision() { __asm__ volatile("fldcw %0" : : "m"(FSaved)); }
    X87ExtendedPrecision(const X87ExtendedPrecision&) = delete;
    X87ExtendedPrecision& operator=(const X87ExtendedPrecision&) = delete;

    // The control word in force now (for tests).
    static uint16_t ControlWord() {
        uint16_t word;
        __asm__ volatile("fnstcw %0" : "=m"(word));
        return word;
    }

private:
    uint16_t FSaved;
};

}  // namespace velmira
