// The Windows programs read photos through import-filter plug-ins, not through readers of their own.
#include "PhotoSource.h"

namespace velmira {

bool ReadsPhotoFormat(TPhotoFormat format) { return format == TPhotoFormat::Bitmap; }

std::unique_ptr<TPhotoSource> OpenPhoto(const std::string&) { return nullptr; }

std::unique_ptr<TPhotoSource> OpenPhotoStream(std::unique_ptr<TStream>, const std::string&) { return nullptr; }

}  // namespace velmira
