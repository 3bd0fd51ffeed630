// The pixel rules every photo reader follows, the same as the bundled import filter's: samples of
// 16 bits rounded to 8, transparency laid onto white, CMYK ink taken off white. Portable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmira::photo {

// A 16-bit sample to 8 bits, rounded to nearest.
inline uint8_t To8(unsigned sample16) { return static_cast<uint8_t>((sample16 * 255 + 32767) / 65535); }

// A colour sample with straight alpha laid onto white, rounded to nearest.
inline uint8_t OverWhite(unsigned sample, unsigned alpha) {
    return static_cast<uint8_t>((sample * alpha + 255 * (255 - alpha) + 127) / 255);
}

// A CMYK pixel, each ink 0 (none) to 255, as blue, green, red: no colour management, each ink
// takes its share of what the black leaves.
inline void CmykToBgr(unsigned c, unsigned m, unsigned y, unsigned k, uint8_t* out) {
    const unsigned white = 255 - k;
    out[0] = static_cast<uint8_t>(((255 - y) * white + 127) / 255);
    out[1] = static_cast<uint8_t>(((255 - m) * white + 127) / 255);
    out[2] = static_cast<uint8_t>(((255 - c) * white + 127) / 255);
}

// count pixels B, G, R, A with straight alpha to B, G, R over white, in place from the start.
inline void BgraOverWhite(uint8_t* row, size_t count) {
    for (size_t x = 0; x < count; ++x) {
        const uint8_t* in = row + 4 * x;
        uint8_t* out = row + 3 * x;
        const unsigned a = in[3];
        const uint8_t b = OverWhite(in[0], a), g = OverWhite(in[1], a), r = OverWhite(in[2], a);
        out[0] = b, out[1] = g, out[2] = r;
    }
}

}  // namespace velmira::photo
