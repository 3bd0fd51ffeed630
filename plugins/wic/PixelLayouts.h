// Pixel layouts that the import filter converts itself, where the imaging component's format
// converter declines them: 16 bits a channel CMYK, premultiplied 16-bit RGBA and the
// floating-point RGB layouts. Portable: no Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmira::wic {

enum class TOwnLayout {
    None,
    Cmyk64,        // C, M, Y, K: 16 bits each, 0 = no ink
    Prgba64,       // R, G, B premultiplied by A: 16 bits each
    RgbFloat96,    // R, G, B: 32-bit floats, linear light, 1.0 = full
    RgbaFloat128,  // R, G, B, A: 32-bit floats, linear light, straight alpha
    PrgbaFloat128, // the same with R, G, B premultiplied by A
};

// Bytes of one pixel of the layout; 0 for None.
unsigned OwnLayoutBytes(TOwnLayout layout);

// Turns count pixels of the layout at row (16-bit and float samples in little-endian order) into
// 32-bit pixels B, G, R, A with straight alpha, in place from the start of row: every layout has
// at least 4 bytes a pixel, so no pixel is overwritten before it is read.
void ToBgra(TOwnLayout layout, uint8_t* row, size_t count);

}  // namespace velmira::wic
