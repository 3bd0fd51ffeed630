/*
 * Picks a reader by the file's first bytes and gives it the file's name, not an open stream: the
 * one SniffPhotoFile read from is gone when it returns.
 */
#include "PhotoReaders_posix.h"

#include "base/SysUtils.h"

namespace velmira {

namespace {

using TOpen = std::unique_ptr<TPhotoSource> (*)(const std::string&);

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
    // Answered apart from kReaders, which has no row for bitmaps: OpenPhoto raises EInvalidGraphic
    // on one.
    if (format == TPhotoFormat::Bitmap) return true;
    for (const TReader& reader : kReaders)
        if (reader.Format == format) return true;
    return false;
}

std::unique_ptr<TPhotoSource> OpenPhoto(const std::string& fileName) {
    const TPhotoFormat format = SniffPhotoFile(fileName);
    for (const TReader& reader : kReaders)
        if (reader.Format == format) return reader.Open(fileName);
    throw EInvalidGraphic(UnreadableFormatMessage(fileName, format));
}

}  // namespace velmira
