// WebP photos through libwebp, which decodes a picture whole from the whole file in memory.
#include <webp/decode.h>

#include <cstring>

#include "PhotoPixels.h"
#include "PhotoReaders_posix.h"
#include "PhotoTags.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

// The largest file taken into memory: a RIFF file's size is a 32-bit number, and a picture at
// the bound compresses to far less than this.
constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

// The switch has no default, so a compiler can warn when the library gains a status. A value
// outside the enum falls through to the last return.
const char* StatusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK: return "no error";
        case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
        case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR: return "the picture data is damaged";
        case VP8_STATUS_UNSUPPORTED_FEATURE: return "it uses a feature the decoder does not support";
        case VP8_STATUS_SUSPENDED: return "decoding was suspended";
        case VP8_STATUS_USER_ABORT: return "decoding was stopped";
        case VP8_STATUS_NOT_ENOUGH_DATA: return "the file is cut short";
    }
    return "unknown error";
}

// The constructor loads the file and parses its header, and pixels are decoded only in ReadRows.
// ReadRows empties FData after a successful decode, so it can be called with success only once per
// object.
class TWebpSource final : public TPhotoSource {
public:
    TWebpSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override;

private:
    // Always throws, so callers go on without a return. The constructor may call it because
    // FFileName is set in the initializer list.
    [[noreturn]] void Fail(const std::string& reason) const {
        throw EDamagedGraphic(Format("The WebP file \"%s\" cannot be read: %s", {FFileName, reason}));
    }

    std::string FFileName;
    std::vector<uint8_t> FData;
    bool FAlpha = false;
};

TWebpSource::TWebpSource(std::unique_ptr<TStream> file, const std::string& fileName) : FFileName(fileName) {
    const int64_t size = file->Size();
    // Checked before the resize, so an oversized file costs no allocation. Exactly 1 GiB still
    // passes.
    if (size > kMaxFileBytes) Fail("the file is larger than 1 GiB");
    FData.resize(static_cast<size_t>(size));
    file->ReadBuffer(FData.data(), size);
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(FData.data(), FData.size(), &features);
    if (status != VP8_STATUS_OK) Fail(StatusText(status));
    if (features.has_animation) Fail("it is an animation, which this build does not read");
    FAlpha = features.has_alpha != 0;
    SetHeader(fileName, features.width, features.height, wic::ReadPhotoTags(FData.data(), FData.size()).Orientation);
}

void TWebpSource::ReadRows(const std::vector<int>& rows, const TRowSink& take) {
    const size_t width = static_cast<size_t>(Width());
    const size_t bytesPerPixel = FAlpha ? 4 : 3;
    // Rows are packed without padding: 1000 pixels take 4000 bytes with alpha and 3000 without.
    const size_t stride = width * bytesPerPixel;
    std::vector<uint8_t> picture(stride * static_cast<size_t>(Height()));
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) Fail("the decoder does not match its header");
    config.output.colorspace = FAlpha ? MODE_BGRA : MODE_BGR;
    // The decoder writes straight into picture, which must outlive the decode and stays owned by
    // the vector.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture.data();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = picture.size();
    const VP8StatusCode status = WebPDecode(FData.data(), FData.size(), &config);
    // Comes before the status check because Fail throws. It leaves external memory alone, so the
    // rows below are still valid.
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) Fail(StatusText(status));
    FData = {};
    for (int y : rows) {
        // With 3000-byte rows, row 2 starts at byte 6000. Nothing checks y here, so it must lie
        // from 0 to Height() - 1.
        uint8_t* row = picture.data() + stride * static_cast<size_t>(y);
        if (FAlpha) photo::BgraOverWhite(row, width);
        // The pointer leads into picture, which is gone once ReadRows returns, so take must copy
        // what it keeps.
        take(y, row);
    }
}

}  // namespace

std::unique_ptr<TPhotoSource> OpenWebp(std::unique_ptr<TStream> file, const std::string& fileName) {
    return std::make_unique<TWebpSource>(std::move(file), fileName);
}

}  // namespace velmira
