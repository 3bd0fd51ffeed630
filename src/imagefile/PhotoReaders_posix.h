// The photo readers of the native build, one file each; OpenPhoto picks one by the first bytes.
#pragma once

#include <memory>
#include <string>

#include "PhotoSource.h"

namespace velmira {

std::unique_ptr<TPhotoSource> OpenJpeg(const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenPng(const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenWebp(const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenGif(const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenTiff(const std::string& fileName);

}  // namespace velmira
