// Reading a picture through the imaging component: what GetPictureInfo reports and the
// 24-bit bottom-up bitmap that GetPicture hands over.
#pragma once

#include <windows.h>

#include <cstdint>

#include "spi/SpiApi.h"

namespace velmira::wic {

// buffer, length and flag as the entry points get them. Every result code of WicPlugin.h.
int ReadPictureInfo(const char* buffer, intptr_t length, int flag, TPictureInfo* info);
int ReadPicture(const char* buffer, intptr_t length, int flag, HLOCAL* bitmapInfo, HLOCAL* bits,
                TProgressCallback progress, intptr_t progressData);

}  // namespace velmira::wic
