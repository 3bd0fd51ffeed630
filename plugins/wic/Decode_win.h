// Reading a picture: what GetPictureInfo reports and the 24-bit bottom-up bitmap that GetPicture
// hands over. JPEG, PNG, WebP and GIF go through the program's photo readers, every other
// format through the imaging component's decoders.
#pragma once

#include <windows.h>

#include <cstdint>

#include "spi/SpiApi.h"

namespace velmira::wic {

// buffer, length and flag as the entry points get them. Every result code of WicPlugin.h.
int ReadPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo* info);
int ReadPicture(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo, HLOCAL* bits,
                TProgressCallback progress, intptr_t progressData);

// From now on (while refused is true) the imaging component's decoders are not asked: a picture
// that would need one is of an unknown format, as on a system without that decoder.
void SetImagingComponentRefused(bool refused);

}  // namespace velmira::wic
