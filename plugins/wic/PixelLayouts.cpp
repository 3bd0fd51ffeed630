/*
 * Converts rows of high-depth pixels to 8-bit B, G, R, A in place. ToBgra steps through the row by
 * the layout's pixel size, reads the samples, removes premultiplication or applies the black ink
 * where needed, and narrows the result through the rounding helpers. Float colours also pass
 * through the sRGB curve, while the 16-bit layouts are scaled as they stand.
 */
#include "PixelLayouts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmira::wic {

namespace {

constexpr unsigned kMax16 = 65535;

unsigned Sample16(const uint8_t* p) { return p[0] | unsigned{p[1]} << 8; }

// Copying the bytes avoids a misaligned float access, so the row needs no special alignment.
float SampleFloat(const uint8_t* p) {
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// A 16-bit sample to 8 bits, rounded to nearest.
uint8_t To8(unsigned sample16) { return static_cast<uint8_t>((sample16 * 255 + kMax16 / 2) / kMax16); }

// A sample in 0..1 to 8 bits, rounded to nearest; outside the range (and not a number) clamped.
uint8_t Unit8(float value) {
    // Written as a negation because every ordered comparison with a NaN is false, which sends it
    // to 0 here instead of on to lround.
    if (!(value > 0)) return 0;
    if (value >= 1) return 255;
    return static_cast<uint8_t>(std::lround(value * 255));
}

// Linear light to the sRGB curve, as the 8-bit layouts are stored.
float ToSrgb(float linear) {
    if (!(linear > 0)) return 0;
    if (linear >= 1) return 1;
    // Linear 0.5 becomes about 0.735, which Unit8 stores as 188.
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
}

// Takes values, not pointers into the row, because for the first pixel out and in are the same
// address.
void Put(uint8_t* out, uint8_t r, uint8_t g, uint8_t b, uint8_t a) { out[0] = b, out[1] = g, out[2] = r, out[3] = a; }

}  // namespace

unsigned OwnLayoutBytes(TOwnLayout layout) {
    switch (layout) {
        case TOwnLayout::None: return 0;
        case TOwnLayout::Cmyk64:
        case TOwnLayout::Prgba64: return 8;
        case TOwnLayout::RgbFloat96: return 12;
        case TOwnLayout::RgbaFloat128:
        case TOwnLayout::PrgbaFloat128: return 16;
    }
    return 0;
}

void ToBgra(TOwnLayout layout, uint8_t* row, size_t count) {
    const unsigned bytes = OwnLayoutBytes(layout);
    for (size_t x = 0; x < count; ++x) {
        // Reading runs ahead of writing: with 8-byte pixels, pixel 3 is read from byte 24 and
        // written at byte 12. The row must hold count pixels of the source size.
        const uint8_t* in = row + x * bytes;
        uint8_t* out = row + x * 4;
        switch (layout) {
            case TOwnLayout::None: return;
            case TOwnLayout::Cmyk64: {
                // No colour management: each ink takes its share of what the black leaves.
                const unsigned k = kMax16 - Sample16(in + 6);
                // The largest product, 65535 * 65535, still fits in 32 unsigned bits. With no cyan
                // and K at 32768, k is 32767 and red comes out as 127.
                auto channel = [&](unsigned ink) { return To8((kMax16 - ink) * k / kMax16); };
                const uint8_t r = channel(Sample16(in)), g = channel(Sample16(in + 2)), b = channel(Sample16(in + 4));
                Put(out, r, g, b, 255);
                break;
            }
            case TOwnLayout::Prgba64: {
                const unsigned a = Sample16(in + 6);
                // Capping c at a keeps the quotient within 65535, so To8 cannot wrap. Zero alpha
                // gives black and avoids the division. For c 16384 and a 32768 the result is 127.
                auto channel = [&](unsigned c) { return a == 0 ? uint8_t{0} : To8(std::min(c, a) * kMax16 / a); };
                const uint8_t r = channel(Sample16(in)), g = channel(Sample16(in + 2)), b = channel(Sample16(in + 4));
                Put(out, r, g, b, To8(a));
                break;
            }
            case TOwnLayout::RgbFloat96: {
                const float r = SampleFloat(in), g = SampleFloat(in + 4), b = SampleFloat(in + 8);
                Put(out, Unit8(ToSrgb(r)), Unit8(ToSrgb(g)), Unit8(ToSrgb(b)), 255);
                break;
            }
            case TOwnLayout::RgbaFloat128:
            case TOwnLayout::PrgbaFloat128: {
                float r = SampleFloat(in), g = SampleFloat(in + 4), b = SampleFloat(in + 8);
                const float a = SampleFloat(in + 12);
                if (layout == TOwnLayout::PrgbaFloat128) {
                    // The division must come before ToSrgb, since premultiplied values are linear:
                    // 0.25 at alpha 0.5 is 0.5 again.
                    const float unpremultiply = a > 0 ? 1 / a : 0;
                    r *= unpremultiply, g *= unpremultiply, b *= unpremultiply;
                }
                // Alpha skips the curve, so 0.5 is stored as 128.
                Put(out, Unit8(ToSrgb(r)), Unit8(ToSrgb(g)), Unit8(ToSrgb(b)), Unit8(a));
                break;
            }
        }
    }
}

}  // namespace velmira::wic
