// PNG and JPEG files written by a format library, a row at a time: libpng and libjpeg on every
// build, so that the same mosaic gives the same bytes everywhere. The window and the console tool
// both write through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmira {

class TStream;

// Fills out with row (0 = top) of a picture: its pixels, three bytes each, blue, green, red.
using TRowSource = std::function<void(int row, uint8_t* out)>;

// Writes a width × height picture to stream as an 8-bit RGB PNG. Rows are asked for from the top,
// each once, and handed to the encoder as they come, so that no more than a row or two is held.
// A failure of the stream passes on as the stream raised it; a failure of the encoder raises
// EWriteError.
void WritePngRows(TStream& stream, int width, int height, const TRowSource& rows);

// The JPEG files written: baseline, this quality (of 100), colour at full resolution (4:4:4).
inline constexpr int kJpegQuality = 92;

// The largest width and height of a JPEG file written. The format holds sizes up to 65,535, but
// libjpeg-based encoders and decoders stop at 65,500, so a file within this opens everywhere.
inline constexpr int kMaxJpegSide = 65500;
// Raises EInvalidGraphicOperation, naming the limit and the size, when a width × height picture
// cannot be written as a JPEG file: for a check before anything is written.
void CheckJpegSize(int width, int height);

// Writes a width × height picture to stream as a baseline JPEG of kJpegQuality with full-resolution
// chroma, the rows asked for and handed over as WritePngRows does, with the same failures. A size
// CheckJpegSize refuses is refused first, before any row is asked for or any byte written.
void WriteJpegRows(TStream& stream, int width, int height, const TRowSource& rows);

// The file formats a picture is written in, and the one a file's name asks for: its extension,
// in any case, ".png" for PNG, ".jpg" or ".jpeg" for JPEG, anything else a Windows bitmap.
enum class TImageFileType { Bitmap, Png, Jpeg };
TImageFileType ImageFileTypeOf(const std::string& fileName);

}  // namespace velmira
