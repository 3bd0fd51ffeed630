/*
 * Decodes a PNG through libpng's simplified API into one packed buffer, then copies it into a
 * bitmap, reporting failures to the running test.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <vector>

#include "TestPng.h"

namespace velmira::test {

TBitmap ReadPngFile(const std::string& fileName) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    TBitmap bitmap;
    if (!png_image_begin_read_from_file(&image, fileName.c_str())) {
        ADD_FAILURE() << fileName << ": " << image.message;
        return bitmap;
    }
    // Checked before the next line overwrites the field, since libpng converts other formats to
    // BGR without an error.
    EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGB)) << fileName << ": 8-bit RGB";
    image.format = PNG_FORMAT_BGR;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << fileName << ": " << image.message;
        return bitmap;
    }
    const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    bitmap.SetSize(width, height);
    // Row by row, because bitmap rows are padded: 1001 pixels take 3003 bytes here, 3004 there.
    for (int y = 0; y < height; ++y)
        std::copy_n(pixels.data() + static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3,
                    bitmap.ScanLine(y));
    return bitmap;
}

}  // namespace velmira::test
