// Feeds arbitrary bytes to the import filter's own readers of file bytes: the photo tags of a
// JPEG or TIFF file, the size a header claims and the picture information of a JPEG or PNG
// header. Any crash or sanitizer report is a fault; the texts must stay printable and bounded,
// the orientation within 0 to 8 and a header's size not zero.
//
// Built with VELMIRA_FUZZ_REPLAYER defined, it is a plain program that runs each file named on
// its command line once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "imagefile/PhotoTags.h"

namespace {

void CheckText(const std::string& text) {
    if (text.size() > velmira::wic::kMaxTagText) std::abort();
    for (char c : text)
        if (c < 0x20 || c > 0x7E) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const velmira::wic::TPhotoTags tags = velmira::wic::ReadPhotoTags(data, size);
    if (tags.Orientation < 0 || tags.Orientation > 8) std::abort();
    CheckText(tags.Model);
    CheckText(tags.DateTaken);
    uint64_t width, height;
    velmira::wic::ReadClaimedSize(data, size, width, height);
    velmira::wic::THeaderInfo header;
    if (velmira::wic::ReadHeaderInfo(data, size, header) && (header.Width == 0 || header.Height == 0)) std::abort();
    return 0;
}

#include "Replayer.h"
