/*
 * Tints byte rows with a plain loop, and picks between it and the AVX2 kernel once, on first
 * request.
 */
#include "Tint.h"

namespace velmira {

void TintPortable(const uint8_t* colours, const uint8_t* greys, uint8_t* out, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(DivideBy255(static_cast<uint16_t>(colours[i] * greys[i])));
}

TintKernel BestTintKernel() {
    static const TintKernel kernel = Avx2Available() ? TintAvx2 : TintPortable;
    return kernel;
}

}  // namespace velmira
