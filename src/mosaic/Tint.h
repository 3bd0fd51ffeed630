// The tinting kernel: out[i] = colours[i] × greys[i] ÷ 255, remainder discarded.
#pragma once

#include <cstdint>

namespace velmira {

// x ÷ 255, remainder discarded, for 0 <= x <= 255 × 255, without a division: every step fits
// 16 bits (255 × 255 + 1 + 254 = 65280), so a compiler can work on 16-bit lanes.
inline uint16_t DivideBy255(uint16_t x) { return static_cast<uint16_t>(static_cast<uint16_t>(x + 1 + (x >> 8)) >> 8); }

using TintKernel = void (*)(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes);

// The plain kernel, for every processor.
void TintPortable(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes);
// The same loop compiled for AVX2; call only where AvxAvailable() says so.
void TintAvx2(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes);
bool Avx2Available();
// The fastest kernel this processor runs.
TintKernel BestTintKernel();

}  // namespace velmira
