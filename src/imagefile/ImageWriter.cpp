#include "ImageWriter.h"

#include "base/SysUtils.h"

namespace velmira {

TImageFileType ImageFileTypeOf(const std::string& fileName) {
    const std::string extension = ExtractFileExt(fileName);
    if (SameTextAscii(extension, ".png")) return TImageFileType::Png;
    if (SameTextAscii(extension, ".jpg") || SameTextAscii(extension, ".jpeg")) return TImageFileType::Jpeg;
    return TImageFileType::Bitmap;
}

}  // namespace velmira
