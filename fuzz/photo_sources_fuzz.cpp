// Feeds arbitrary bytes to the native photo readers, through our code and each format's library:
// the header, the whole picture, and the sampled stretches a mosaic takes. A picture that does
// not read must raise one of the program's errors; any crash, sanitizer report or other
// exception is a fault. Pictures of more than a million pixels are opened but not decoded,
// so that a small input cannot spend the fuzzer's memory.
//
// Built with VELMIRA_FUZZ_REPLAYER defined, it is a plain program that runs each file named on
// its command line once.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Classes.h"
#include "base/SysUtils.h"
#include "imagefile/PhotoSource.h"

namespace {

constexpr int64_t kMaxFuzzPixels = int64_t{1} << 20;

std::unique_ptr<velmira::TStream> Stream(const uint8_t* data, size_t size) {
    auto stream = std::make_unique<velmira::TMemoryStream>();
    stream->WriteBuffer(data, static_cast<int64_t>(size));
    stream->SetPosition(0);
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        std::unique_ptr<velmira::TPhotoSource> whole = velmira::OpenPhotoStream(Stream(data, size), "fuzz");
        if (int64_t{whole->Width()} * whole->Height() > kMaxFuzzPixels) return 0;
        velmira::ReadWholePhoto(*whole);
    } catch (const velmira::Exception&) {
    }
    try {
        std::unique_ptr<velmira::TPhotoSource> sampled = velmira::OpenPhotoStream(Stream(data, size), "fuzz");
        if (int64_t{sampled->Width()} * sampled->Height() > kMaxFuzzPixels) return 0;
        velmira::TBitmap pattern, grid;
        velmira::StretchPhoto(*sampled, pattern, 7, 5, grid, 13, 11);
    } catch (const velmira::Exception&) {
    }
    return 0;
}

#include "Replayer.h"
