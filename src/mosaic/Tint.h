// The tinting kernel: out[i] = colours[i] × greys[i] ÷ 255, remainder discarded.
#pragma once

#include <cstdint>

namespace velmira {

using TintKernel = void (*)(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes);

// The plain kernel, for every processor.
void TintPortable(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes);
// The same loop compiled for AVX2; call only where AvxAvailable() says so.
void TintAvx2(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes);
bool Avx2Available();
// The fastest kernel this processor runs.
TintKernel BestTintKernel();

}  // namespace velmira
