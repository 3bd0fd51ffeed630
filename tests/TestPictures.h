// Small pictures and pixel helpers for tests.
#pragma once

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "base/Graphics.h"

namespace velmira::test {

using Pixel = std::array<uint8_t, 3>;  // blue, green, red

inline Pixel At(const TBitmap& b, int x, int y) {
    const uint8_t* p = b.ScanLine(y) + x * 3;
    return {p[0], p[1], p[2]};
}

inline void Put(TBitmap& b, int x, int y, Pixel c) {
    uint8_t* p = b.ScanLine(y) + x * 3;
    p[0] = c[0], p[1] = c[1], p[2] = c[2];
}

// A picture of random bytes, the same for the same seed.
inline TBitmap RandomPicture(int w, int h, unsigned seed = 42) {
    std::mt19937 rng(seed);
    TBitmap b;
    b.SetSize(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) b.ScanLine(y)[x] = uint8_t(rng());
    return b;
}

// The bitmap as a 24-bit bitmap file.
inline std::vector<uint8_t> FileImage(const TBitmap& b) {
    TMemoryStream s;
    b.SaveToStream(s);
    return {s.Memory(), s.Memory() + s.Size()};
}

inline bool SamePixels(const TBitmap& a, const TBitmap& b) {
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.ScanLine(y), b.ScanLine(y), size_t(a.Width()) * 3) != 0) return false;
    return true;
}

}  // namespace velmira::test
