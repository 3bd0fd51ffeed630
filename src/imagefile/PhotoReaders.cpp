/*
 * Picks the reader for a picture by its first bytes and hands it the stream. OpenPhoto opens the
 * file and passes it to OpenPhotoStream, which looks the sniffed format up in kReaders.
 * ReadsPhotoFormat answers from the same table.
 */
#include "PhotoReaders.h"

#include <algorithm>
#include <vector>

#include "base/Classes.h"
#include "base/SysUtils.h"

namespace velmira {

namespace {

using TOpen = std::unique_ptr<TPhotoSource> (*)(std::unique_ptr<TStream>, const std::string&);

struct TReader {
    TPhotoFormat Format;
    TOpen Open;
};
const TReader kReaders[] = {
    {TPhotoFormat::Jpeg, OpenJpeg}, {TPhotoFormat::Png, OpenPng},   {TPhotoFormat::Webp, OpenWebp},
    {TPhotoFormat::Gif, OpenGif},   {TPhotoFormat::Tiff, OpenTiff},
};

}  // namespace

bool ReadsPhotoFormat(TPhotoFormat format) {
    // A bitmap counts as read though kReaders has no row for it: OpenPhotoStream raises
    // EInvalidGraphic on one.
    if (format == TPhotoFormat::Bitmap) return true;
    for (const TReader& reader : kReaders)
        if (reader.Format == format) return true;
    return false;
}

std::unique_ptr<TPhotoSource> OpenPhotoStream(std::unique_ptr<TStream> stream, const std::string& name) {
    uint8_t head[kSniffBytes];
    const int64_t got = stream->Read(head, sizeof head);
    // Sniffing moved the stream, and the size check below needs the data from byte 0.
    stream->SetPosition(0);
    const TPhotoFormat format = SniffPhotoFormat(head, static_cast<size_t>(std::max<int64_t>(got, 0)));
    for (const TReader& reader : kReaders) {
        if (reader.Format != format) continue;
        std::vector<uint8_t> first(static_cast<size_t>(std::clamp<int64_t>(stream->Size(), 0, kClaimBytes)));
        first.resize(static_cast<size_t>(std::max<int64_t>(stream->Read(first.data(), static_cast<int64_t>(first.size())), 0)));
        stream->SetPosition(0);
        uint64_t width, height;
        // Checked before a reader is made, so an oversized claim costs no decoder. Data in which
        // no size is found passes.
        if (ClaimsPastBound(first.data(), first.size(), width, height)) RaisePictureTooLarge(name, width, height);
        return reader.Open(std::move(stream), name);
    }
    throw EInvalidGraphic(UnreadableFormatMessage(name, format));
}

std::unique_ptr<TPhotoSource> OpenPhoto(const std::string& fileName) {
    return OpenPhotoStream(std::make_unique<TFileStream>(fileName, fmOpenRead | fmShareDenyWrite), fileName);
}

}  // namespace velmira
