// The x87 control word for the mosaic's size arithmetic.
#pragma once

#if !defined(__i386__) && !defined(__x86_64__)
#error "the mosaic's sizes are computed in the 80-bit extended precision of the x87 unit, which only x86 processors (i386, x86-64) have"
#endif

#include <cstdint>

#include "base/FpuState.h"

namespace velmira {

// Sets the x87 unit to a 64-bit significand with rounding to nearest for its lifetime, and puts
// the caller's control state back afterwards. The sizes of a mosaic depend on that precision
// (91 × 91 gives 23, not 24), and the starting control word differs between systems: 64-bit
// Windows threads start with a 53-bit significand.
class X87ExtendedPrecision {
public:
    X87ExtendedPrecision() noexcept {
        LoadX87ControlWord(static_cast<uint16_t>((FSaved.ControlWord() & ~0x0F00u) | 0x0300u));  // PC = 11, RC = 00
    }
    ~X87ExtendedPrecision() { FSaved.Load(); }
    X87ExtendedPrecision(const X87ExtendedPrecision&) = delete;
    X87ExtendedPrecision& operator=(const X87ExtendedPrecision&) = delete;

private:
    TFpuState FSaved;
};

}  // namespace velmira
