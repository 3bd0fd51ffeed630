// The photo readers of the native build, one file each; OpenPhoto picks one by the first bytes.
#pragma once

#include <memory>
#include <string>

#include "PhotoSource.h"

namespace velmira {

// Each reads the picture from file, from its start; fileName names it in messages.

std::unique_ptr<TPhotoSource> OpenJpeg(std::unique_ptr<TStream> file, const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenPng(std::unique_ptr<TStream> file, const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenWebp(std::unique_ptr<TStream> file, const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenGif(std::unique_ptr<TStream> file, const std::string& fileName);
std::unique_ptr<TPhotoSource> OpenTiff(std::unique_ptr<TStream> file, const std::string& fileName);

// Whether a message of libjpeg's (as another library passes it on) says that it made data up
// where the file's was missing or damaged.
bool IsMadeUpJpegData(const std::string& message);

}  // namespace velmira
