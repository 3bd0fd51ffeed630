// PNG files read back for tests, by the platform's own decoder (libpng, or the imaging component
// on Windows).
#pragma once

#include <string>

#include "base/Graphics.h"

namespace velmira::test {

// The pixels of a PNG file as a 24-bit bitmap. Fails the test and returns an empty bitmap when
// the file is no PNG or not 8-bit RGB.
TBitmap ReadPngFile(const std::string& fileName);

}  // namespace velmira::test
