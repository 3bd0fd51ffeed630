// WebP photos through libwebp, which decodes a picture whole from the whole file in memory.
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "PhotoPixels.h"
#include "PhotoReaders.h"
#include "PhotoTags.h"
#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

// The largest file taken into memory: a RIFF file's size is a 32-bit number, and a picture at
// the bound compresses to far less than this.
constexpr int64_t kMaxFileBytes = int64_t{1} << 30;
// Bytes handed to the decoder at a time.
constexpr size_t kPieceBytes = size_t{256} << 10;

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

class TWebpSource final : public TPhotoSource {
public:
    TWebpSource(std::unique_ptr<TStream> file, const std::string& fileName);
    void ReadRows(const std::vector<int>& rows, const TRowSink& take) override { Read(rows, take); }
    void ReadEveryRow(const TRowSink& take) override { Read(TEveryRow(Height()), take); }

private:
    // rows: the stored rows to hand over, ascending, each once.
    template <class TRows>
    void Read(const TRows& rows, const TRowSink& take);
    [[noreturn]] void Fail(const std::string& reason) const {
        throw EDamagedGraphic(Format("The WebP file \"%s\" cannot be read: %s", {FFileName, reason}));
    }

    std::string FFileName;
    std::vector<uint8_t> FData;
    bool FAlpha = false;
    bool FCutShort = false;  // the file holds less than its header says
};

TWebpSource::TWebpSource(std::unique_ptr<TStream> file, const std::string& fileName) : FFileName(fileName) {
    const int64_t size = file->Size();
    if (size > kMaxFileBytes) Fail("the file is larger than 1 GiB");
    FData.resize(static_cast<size_t>(size));
    file->ReadBuffer(FData.data(), size);
    // The RIFF header's size of what follows it tells a file cut short from damaged data, which
    // the decoder both reports as running out of data.
    if (FData.size() >= 8) {
        const uint32_t riffBytes = uint32_t{FData[4]} | uint32_t{FData[5]} << 8 | uint32_t{FData[6]} << 16 |
                                   uint32_t{FData[7]} << 24;
        FCutShort = int64_t{riffBytes} + 8 > size;
    }
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(FData.data(), FData.size(), &features);
    if (status != VP8_STATUS_OK) Fail(StatusText(status));
    if (features.has_animation) Fail("it is an animation, which this build does not read");
    FAlpha = features.has_alpha != 0;
    // The decoder writes into a whole picture of three or four bytes a pixel; a lossless one also
    // keeps the picture whole as four bytes a pixel while it decodes.
    const int64_t output = Bytes({features.width, features.height, FAlpha ? 4 : 3});
    const int64_t inside = features.format == 2 ? Bytes({features.width, features.height, 4}) : 0;
    SetHeader(fileName, features.width, features.height, wic::ReadPhotoTags(FData.data(), FData.size()).Orientation,
              std::max(output, inside));
}

template <class TRows>
void TWebpSource::Read(const TRows& rows, const TRowSink& take) {
    const size_t width = static_cast<size_t>(Width());
    const size_t bytesPerPixel = FAlpha ? 4 : 3;
    const size_t stride = width * bytesPerPixel;
    // The incremental decoder stops at the picture's last byte: a file that ends after it but
    // before its header's end is still cut short.
    if (FCutShort) Fail(StatusText(VP8_STATUS_NOT_ENOUGH_DATA));
    const size_t pictureBytes = stride * static_cast<size_t>(Height());
    const std::unique_ptr<uint8_t[]> picture = UnfilledBytes(pictureBytes);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) Fail("the decoder does not match its header");
    config.output.colorspace = FAlpha ? MODE_BGRA : MODE_BGR;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = picture.get();
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = pictureBytes;
    // Fed a piece at a time, so that a stop is seen between pieces.
    struct TDecoder {
        WebPIDecoder* Value;
        ~TDecoder() { WebPIDelete(Value); }
    } decoder{WebPIDecode(nullptr, 0, &config)};
    if (!decoder.Value) throw EOutOfMemory("Out of memory");
    VP8StatusCode status = VP8_STATUS_SUSPENDED;
    for (size_t fed = 0; status == VP8_STATUS_SUSPENDED && fed < FData.size();) {
        if (Stopped()) throw EAbort("Stopped");
        fed = std::min(FData.size(), fed + kPieceBytes);
        status = WebPIUpdate(decoder.Value, FData.data(), fed);
    }
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_SUSPENDED) status = VP8_STATUS_NOT_ENOUGH_DATA;
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && !FCutShort) Fail("the picture data is damaged: it ends before the picture does");
    if (status != VP8_STATUS_OK) Fail(StatusText(status));
    FData = {};
    for (int y : rows) {
        uint8_t* row = picture.get() + stride * static_cast<size_t>(y);
        if (FAlpha) photo::BgraOverWhite(row, width);
        take(y, row);
    }
}

}  // namespace

std::unique_ptr<TPhotoSource> OpenWebp(std::unique_ptr<TStream> file, const std::string& fileName) {
    return std::make_unique<TWebpSource>(std::move(file), fileName);
}

}  // namespace velmira
