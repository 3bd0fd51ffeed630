/*
 * Answers two questions about a picture file without opening it: whether its size fits a JPEG, and
 * which format its name selects.
 */
#include "ImageWriter.h"

#include "base/SysUtils.h"

namespace velmira {

void CheckJpegSize(int width, int height) {
    // Both limits are inclusive: 65500 × 1 passes, while 65501 × 1 and 0 × 10 raise.
    if (width > 0 && height > 0 && width <= kMaxJpegSide && height <= kMaxJpegSide) return;
    throw EInvalidGraphicOperation(
        "A JPEG file cannot hold a picture of %d × %d pixels: JPEG takes at most 65,500 pixels a side; save it as "
        "PNG or as a bitmap file",
        {std::to_string(width), std::to_string(height)});
}

TImageFileType ImageFileTypeOf(const std::string& fileName) {
    const std::string extension = ExtractFileExt(fileName);
    if (SameTextAscii(extension, ".png")) return TImageFileType::Png;
    if (SameTextAscii(extension, ".jpg") || SameTextAscii(extension, ".jpeg")) return TImageFileType::Jpeg;
    return TImageFileType::Bitmap;
}

}  // namespace velmira
