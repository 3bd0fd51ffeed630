// PNG files written by the platform's own encoder, a row at a time.
#pragma once

#include <cstdint>
#include <functional>

namespace velmira {

class TStream;

// Fills out with row (0 = top) of a picture: its pixels, three bytes each, blue, green, red.
using TRowSource = std::function<void(int row, uint8_t* out)>;

// Writes a width × height picture to stream as an 8-bit RGB PNG. Rows are asked for from the top,
// each once, and handed to the encoder as they come, so that no more than a row or two is held.
// A failure of the stream passes on as the stream raised it; a failure of the encoder raises
// EWriteError.
void WritePngRows(TStream& stream, int width, int height, const TRowSource& rows);

}  // namespace velmira
